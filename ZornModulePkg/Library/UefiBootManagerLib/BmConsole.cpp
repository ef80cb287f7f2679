// Connecting the consoles named by "ConIn", "ConOut" and "ErrOut" and pointing the
// system table at working devices.
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerLib.h>
#include <Library/BootManagerRoutines.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/SimpleTextIn.h>
#include <Protocol/SimpleTextOut.h>

namespace {

constexpr UINTN kNodeHeaderSize = 4;

CONST CHAR16 *const kConsoleNames[BmConsoleKindMax] = {u"ConIn", u"ConOut", u"ErrOut"};

// TRUE when Size bytes hold whole nodes that end with an end-of-path node: a variable
// from outside is walked only after this.
BOOLEAN MultiPathFits(CONST VOID *Data, UINTN Size) {
  CONST UINT8 *Bytes = static_cast<CONST UINT8 *>(Data);
  UINTN Offset = 0;
  while (Size - Offset >= kNodeHeaderSize) {
    UINTN Length = (UINTN)Bytes[Offset + 2] | ((UINTN)Bytes[Offset + 3] << 8);
    if (Length < kNodeHeaderSize || Length > Size - Offset) return FALSE;
    if (Bytes[Offset] == END_DEVICE_PATH_TYPE && Bytes[Offset + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      return TRUE;
    Offset += Length;
  }
  return FALSE;
}

// The console variable, checked; EFI_NOT_FOUND when missing or not a device path.
EFI_STATUS FetchConsolePath(CONST CHAR16 *Name, zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> &Path) {
  UINTN Size = 0;
  EFI_STATUS Status = GlobalVariableFetch(Name, Path.outVoid(), &Size);
  if (EFI_ERROR(Status)) return Status;
  if (!MultiPathFits(Path.get(), Size)) {
    Path.reset();
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

// Drops the instances equal to Instance from the console variable Name: the rest is
// written back, nothing left deletes the variable.
VOID RemoveConsoleInstance(CONST CHAR16 *Name, CONST EFI_DEVICE_PATH_PROTOCOL *Instance) {
  zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Current;
  if (EFI_ERROR(FetchConsolePath(Name, Current))) return;
  zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Rest(BmRemoveMatchingInstances(Current.get(), Instance));
  UINTN Size = Rest ? DevicePathByteSize(Rest.get()) : 0;
  gRT->SetVariable(const_cast<CHAR16 *>(Name), &gEfiGlobalVariableGuid, LOAD_OPTION_VARIABLE_ATTRIBUTES, Size,
                   Rest.get());
}

// Cuts Instance (in place) before its ACPI address node, or before a controller node
// right in front of it, so that it names the video controller. FALSE when the instance
// holds no such node.
BOOLEAN CutBeforeDisplayOutput(EFI_DEVICE_PATH_PROTOCOL *Instance) {
  EFI_DEVICE_PATH_PROTOCOL *Before = NULL;
  for (EFI_DEVICE_PATH_PROTOCOL *Node = Instance; !NodeIsEndType(Node); Node = NodeNext(Node)) {
    if (DevicePathType(Node) == ACPI_DEVICE_PATH && DevicePathSubType(Node) == ACPI_ADR_DP) {
      EFI_DEVICE_PATH_PROTOCOL *Cut = Node;
      if (Before != NULL && DevicePathType(Before) == HARDWARE_DEVICE_PATH &&
          DevicePathSubType(Before) == HW_CONTROLLER_DP)
        Cut = Before;
      FillEndNode(Cut);
      return TRUE;
    }
    Before = Node;
  }
  return FALSE;
}

EFI_STATUS ConnectConsoleInstance(EFI_DEVICE_PATH_PROTOCOL *Instance) {
  if (CutBeforeDisplayOutput(Instance)) {
    EFI_HANDLE Controller = NULL;
    EFI_STATUS Status = BmConnectDevicePath(Instance, &Controller);
    if (EFI_ERROR(Status)) return Status;
    // Every output of the video controller.
    gBS->ConnectController(Controller, NULL, NULL, TRUE);
    return EFI_SUCCESS;
  }
  return BmConnectDevicePath(Instance, NULL);
}

}  // namespace

extern "C" {

EFI_STATUS EFIAPI BmConnectConsoleVariable(UINT32 Kind) {
  if (Kind >= BmConsoleKindMax) return EFI_INVALID_PARAMETER;
  CONST CHAR16 *Name = kConsoleNames[Kind];
  zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Variable;
  if (EFI_ERROR(FetchConsolePath(Name, Variable))) return EFI_UNSUPPORTED;
  BOOLEAN Connected = FALSE;
  EFI_DEVICE_PATH_PROTOCOL *Cursor = Variable.get();
  while (Cursor != NULL) {
    UINTN Size = 0;
    zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Instance(UtilNextDevicePathInstance(&Cursor, &Size));
    if (!Instance) break;
    if (DevicePathType(Instance.get()) == MESSAGING_DEVICE_PATH &&
        (DevicePathSubType(Instance.get()) == MSG_USB_CLASS_DP ||
         DevicePathSubType(Instance.get()) == MSG_USB_WWID_DP)) {
      // A USB console that is not plugged in now may be later: it stays.
      if (!EFI_ERROR(BmConnectUsbShortFormPath(Instance.get()))) Connected = TRUE;
      continue;
    }
    // Connecting may cut the instance: the variable is matched against a fresh copy.
    zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Original(CloneDevicePath(Instance.get()));
    if (!EFI_ERROR(ConnectConsoleInstance(Instance.get()))) {
      Connected = TRUE;
    } else if (Original) {
      RemoveConsoleInstance(Name, Original.get());
    }
  }
  return Connected ? EFI_SUCCESS : EFI_NOT_FOUND;
}

BOOLEAN EFIAPI BmAdoptConsoleHandle(CONST CHAR16 *VariableName, CONST EFI_GUID *InterfaceGuid,
                                    EFI_HANDLE *HandleField, VOID **InterfaceField) {
  EFI_GUID *Guid = const_cast<EFI_GUID *>(InterfaceGuid);
  if (*HandleField != NULL) {
    VOID *Interface = NULL;
    if (!EFI_ERROR(gBS->HandleProtocol(*HandleField, Guid, &Interface)) && Interface == *InterfaceField)
      return FALSE;
  }
  zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Variable;
  if (EFI_ERROR(FetchConsolePath(VariableName, Variable))) return FALSE;
  EFI_DEVICE_PATH_PROTOCOL *Cursor = Variable.get();
  while (Cursor != NULL) {
    UINTN Size = 0;
    zorn::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Instance(UtilNextDevicePathInstance(&Cursor, &Size));
    if (!Instance) break;
    EFI_DEVICE_PATH_PROTOCOL *Remaining = Instance.get();
    EFI_HANDLE Handle = NULL;
    if (EFI_ERROR(gBS->LocateDevicePath(Guid, &Remaining, &Handle))) continue;
    VOID *Interface = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Handle, Guid, &Interface))) continue;
    *HandleField = Handle;
    *InterfaceField = Interface;
    if (MemCompare(Guid, &gEfiSimpleTextOutProtocolGuid, sizeof(EFI_GUID)) == 0) {
      auto *Out = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(Interface);
      if (Out->Mode != NULL && Out->Mode->Mode == -1) Out->SetMode(Out, 0);
    }
    return TRUE;
  }
  DEBUG((DEBUG_ERROR, "[Bds] No valid console instance is found for %s!\n", VariableName));
  return FALSE;
}

EFI_STATUS EFIAPI BmConnectAllConsoles(VOID) {
  BOOLEAN Connected = FALSE;
  CONST UINT32 Order[] = {BmConsoleOut, BmConsoleIn, BmConsoleErr};
  for (UINT32 Kind : Order)
    if (!EFI_ERROR(BmConnectConsoleVariable(Kind))) Connected = TRUE;
  BOOLEAN Changed = BmAdoptConsoleHandle(u"ConIn", &gEfiSimpleTextInProtocolGuid, &gST->ConsoleInHandle,
                                         (VOID **)&gST->ConIn);
  Changed |= BmAdoptConsoleHandle(u"ConOut", &gEfiSimpleTextOutProtocolGuid, &gST->ConsoleOutHandle,
                                  (VOID **)&gST->ConOut);
  Changed |= BmAdoptConsoleHandle(u"ErrOut", &gEfiSimpleTextOutProtocolGuid, &gST->StandardErrorHandle,
                                  (VOID **)&gST->StdErr);
  if (Changed) {
    gST->Hdr.CRC32 = 0;
    gBS->CalculateCrc32(gST, gST->Hdr.HeaderSize, &gST->Hdr.CRC32);
  }
  return Connected ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

}  // extern "C"
