// bcfg add, addp, addh, rm and mv: options created and removed, and the order variable
// rewritten around them.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/HandleParsingLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "BcfgInternal.h"

namespace {

// Creates, deletes and reorders options by building a fresh order array and handing it to
// WriteOrder; Operation->Order itself is only read. Number1 and Number2 are positions in that
// order, not option numbers. BcfgAdd limits its position to the end of the order, while BcfgRemove
// and BcfgMove index with theirs directly, so the caller must have checked them. BcfgAdd writes
// the option before the order that lists it, and BcfgRemove deletes the option before dropping its
// entry.
BOOLEAN InOrder(CONST BcfgOperation *Operation, UINTN OrderCount, UINTN Number) {
  for (UINTN Index = 0; Index < OrderCount; Index++)
    if (Operation->Order[Index] == Number) return TRUE;
  return FALSE;
}

BOOLEAN OptionVariableExists(UINT32 Target, UINTN Number) {
  CHAR16 Name[32];
  BcfgOptionName(Target, Number, Name);
  UINTN Size = 0;
  // Only EFI_NOT_FOUND means the number is free. Every other answer counts as taken, so an unclear
  // result cannot lead to an overwrite.
  return gRT->GetVariable(Name, &gEfiGlobalVariableGuid, nullptr, &Size, nullptr) != EFI_NOT_FOUND;
}

// The new option's path: a handle's (addh) or a file's (add, addp).
SHELL_STATUS NewOptionPath(CONST BcfgOperation *Operation, EFI_DEVICE_PATH_PROTOCOL **Path) {
  *Path = nullptr;
  if (Operation->Type != BcfgTypeAddh)
    return BcfgFilePath(Operation->FileName, Operation->Type == BcfgTypeAddp, Path);
  EFI_HANDLE Handle = HandleOfIndex(Operation->HandleIndex);
  if (Handle == nullptr) {
    BcfgMessage(STR_BCFG_INVALID_ARG, u"Handle Number");
    return SHELL_INVALID_PARAMETER;
  }
  // A boot option needs a controller with a device path. The path is left out of the controller
  // test and fetched separately, so a handle that merely carries a path does not pass.
  if (Operation->Target == BcfgTargetBootOrder) {
    // Own still belongs to the handle. The caller frees the path it receives, so it must get a
    // clone.
    EFI_DEVICE_PATH_PROTOCOL *Own = nullptr;
    if (!BcfgHandleIsController(Handle, FALSE) ||
        EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, (VOID **)&Own)) ||
        Own == nullptr) {
      BcfgMessage(STR_BCFG_NO_DEVICE_PATH, Operation->HandleIndex);
      return SHELL_INVALID_PARAMETER;
    }
    *Path = CloneDevicePath(Own);
    return *Path == nullptr ? SHELL_OUT_OF_RESOURCES : SHELL_SUCCESS;
  }
  // For a driver option the test is reversed and stricter: a handle that merely carries a device
  // path already counts as a controller and is refused.
  if (BcfgHandleIsController(Handle, TRUE)) {
    BcfgMessage(STR_BCFG_INVALID_ARG, u"Handle Number");
    return SHELL_INVALID_PARAMETER;
  }
  // A handle that is no driver image: no option is written.
  if (EFI_ERROR(BcfgDriverImagePath(Handle, Path))) {
    BcfgMessage(STR_BCFG_INVALID_ARG, u"Handle Number");
    return SHELL_INVALID_PARAMETER;
  }
  return SHELL_SUCCESS;
}

SHELL_STATUS WriteOrder(CONST BcfgOperation *Operation, UINT16 *Order, UINTN Count) {
  // A Count of 0 gives a data size of 0, which makes SetVariable delete the order variable. That
  // is what happens when the last entry is removed.
  EFI_STATUS Status = gRT->SetVariable((CHAR16 *)BcfgOrderName(Operation->Target), &gEfiGlobalVariableGuid,
                                       LOAD_OPTION_VARIABLE_ATTRIBUTES, Count * sizeof(UINT16), Order);
  if (EFI_ERROR(Status)) {
    BcfgMessage(STR_BCFG_WRITE_FAILED, BcfgOrderName(Operation->Target));
    return SHELL_INVALID_PARAMETER;
  }
  return SHELL_SUCCESS;
}

}  // namespace

SHELL_STATUS BcfgAdd(CONST BcfgOperation *Operation, UINTN OrderCount) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  SHELL_STATUS Result = NewOptionPath(Operation, &Path);
  if (Result != SHELL_SUCCESS) return Result;

  // The lowest number that neither the order lists nor an existing variable holds: an
  // option that the order does not list is never overwritten.
  UINTN Number = 0;
  // With an order of 0 and 2 and an unlisted option variable 1, this stops at 3. Listed numbers
  // are skipped even when their variable is missing, or the new option would appear in the order
  // twice.
  while (Number <= 0xFFFF &&
         (InOrder(Operation, OrderCount, Number) || OptionVariableExists(Operation->Target, Number)))
    Number++;
  if (Number > 0xFFFF) {
    BcfgMessage(STR_BCFG_NO_FREE_NUMBER);
    PoolFree(Path);
    return SHELL_INVALID_PARAMETER;
  }
  BcfgPlainMessage(STR_BCFG_TARGET, Number);

  LoadOptionRecord Record{};
  Record.OptionNumber = Number;
  Record.OptionType = BcfgOptionType(Operation->Target);
  Record.Attributes = LOAD_OPTION_ACTIVE;
  // A missing description is stored as an empty string.
  Record.Description = Operation->Description != nullptr ? Operation->Description : (CHAR16 *)u"";
  Record.FilePath = Path;
  CHAR16 Name[32];
  BcfgOptionName(Operation->Target, Number, Name);
  // Written before the order, so the order does not list an option that failed to be stored. The
  // path is needed only for this call and is freed whatever the result.
  EFI_STATUS Status = LoadOptionRecordWrite(&Record);
  PoolFree(Path);
  if (EFI_ERROR(Status)) {
    BcfgMessage(STR_BCFG_SET_FAILED, Name);
    return SHELL_INVALID_PARAMETER;
  }

  // A position past the end appends: 9 in an order of three becomes 3.
  UINTN Position = Operation->Number1 < OrderCount ? Operation->Number1 : OrderCount;
  UINT16 *NewOrder = (UINT16 *)PoolAllocZeroed((OrderCount + 1) * sizeof(UINT16));
  if (NewOrder == nullptr) {
    // The option stays; the order could not grow, and that is a failure.
    BcfgMessage(STR_BCFG_ALLOC_FAILED);
    return SHELL_OUT_OF_RESOURCES;
  }
  // Copies the entries before the gap, then those after it. Adding 4 at position 1 to 1, 2, 3
  // gives 1, 4, 2, 3. With an empty order neither copy runs.
  if (Position != 0) MemCopy(NewOrder, Operation->Order, Position * sizeof(UINT16));
  NewOrder[Position] = (UINT16)Number;
  if (OrderCount > Position)
    MemCopy(NewOrder + Position + 1, Operation->Order + Position, (OrderCount - Position) * sizeof(UINT16));
  Result = WriteOrder(Operation, NewOrder, OrderCount + 1);
  PoolFree(NewOrder);
  if (Result == SHELL_SUCCESS) PrintToConsole(u"bcfg: Add %s as %x\n", Name, Position);
  return Result;
}

// Deletes the option variable by writing it with size 0, then writes the order without the entry
// at Number1. Number1 must be below OrderCount.
SHELL_STATUS BcfgRemove(CONST BcfgOperation *Operation, UINTN OrderCount) {
  CHAR16 Name[32];
  BcfgOptionName(Operation->Target, Operation->Order[Operation->Number1], Name);
  EFI_STATUS Status =
      gRT->SetVariable(Name, &gEfiGlobalVariableGuid, LOAD_OPTION_VARIABLE_ATTRIBUTES, 0, nullptr);
  if (Status == EFI_NOT_FOUND) {
    // The option is gone already: its order entry goes too, or it could never be removed.
    BcfgMessage(STR_BCFG_OPTION_MISSING, Name);
  } else if (EFI_ERROR(Status)) {
    BcfgMessage(STR_BCFG_WRITE_FAILED, Name);
    return SHELL_INVALID_PARAMETER;
  }
  UINT16 *NewOrder = (UINT16 *)PoolAllocZeroed(OrderCount * sizeof(UINT16));
  // The option is already deleted here but its entry remains. Running the command again takes the
  // EFI_NOT_FOUND branch above and can still drop the entry.
  if (NewOrder == nullptr) {
    BcfgMessage(STR_BCFG_WRITE_FAILED, BcfgOrderName(Operation->Target));
    return SHELL_INVALID_PARAMETER;
  }
  UINTN Kept = 0;
  // Skips by position, not by value: removing position 0 from 4, 7, 4 leaves 7, 4.
  for (UINTN Index = 0; Index < OrderCount; Index++)
    if (Index != Operation->Number1) NewOrder[Kept++] = Operation->Order[Index];
  SHELL_STATUS Result = WriteOrder(Operation, NewOrder, Kept);
  PoolFree(NewOrder);
  return Result;
}

// Moves one entry within a copy of the order. Both positions must be below OrderCount, which also
// rules out an empty order, where OrderCount - 1 would wrap.
SHELL_STATUS BcfgMove(CONST BcfgOperation *Operation, UINTN OrderCount) {
  UINT16 *NewOrder = (UINT16 *)PoolAllocateCopy(OrderCount * sizeof(UINT16), Operation->Order);
  if (NewOrder == nullptr) return SHELL_OUT_OF_RESOURCES;
  UINT16 Moved = NewOrder[Operation->Number1];
  // Closes the gap left by the moved entry. Moving position 0 to 2 in 1, 2, 3, 4 gives 2, 3, 4, 4
  // here, with the last slot now spare.
  for (UINTN Index = Operation->Number1; Index + 1 < OrderCount; Index++)
    NewOrder[Index] = NewOrder[Index + 1];
  // Opens a gap at Number2, working down from the end so that each entry is read before it is
  // overwritten.
  for (UINTN Index = OrderCount - 1; Index > Operation->Number2; Index--)
    NewOrder[Index] = NewOrder[Index - 1];
  // Number2 is the entry's final position: the example ends as 2, 3, 1, 4.
  NewOrder[Operation->Number2] = Moved;
  SHELL_STATUS Result = WriteOrder(Operation, NewOrder, OrderCount);
  PoolFree(NewOrder);
  return Result;
}
