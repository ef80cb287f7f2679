// The commit steps that RouteConfig runs for the options: the next boot option,
// deletions, the boot and driver orders, the time-out and new options from a file.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/LoadOptionLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "BootMaintenance.h"

namespace bmm {

namespace {

// Writes the choices held in the form's BmmFakeNvData to the UEFI global variables and keeps the
// in-memory option menus in step with them. The commits share BootOptionMenu and DriverOptionMenu:
// menu positions index the delete marks and the next-boot choice, while option numbers name the
// variables. Both order commits run through OrderCommit, which reads the stored order, merges the
// shown one into it with OrderMerge and writes the result. Marks are matched by position, so the
// menu must still match the form when the deletions run.
UINT16 OrderAt(CONST UINT16 *Order, UINTN Index) {
  return LoadU16Unaligned(Order + Index);
}

// The order to write: the shown entries (values 1 + option number, ended by 0, at most
// Shown of them) first in the order given, each only when the old order holds it, then
// the old order's other entries (hidden, inactive or past the first 100) in their order.
UINTN OrderMerge(CONST UINT16 *OldOrder, UINTN OldCount, CONST UINT32 *ShownOrder, UINTN Shown,
                 UINT16 *NewOrder) {
  // With an old order of 1, 4, 2, 7 and shown values 3, 2, 0, the first loop writes 2 and 1 and
  // the second adds 4 and 7, giving 2, 1, 4, 7. Each old position is written once, so NewOrder
  // needs room for OldCount entries.
  UINTN Written = 0;
  zorn::PoolPtr<BOOLEAN[]> Taken = zorn::PoolAllocArray<BOOLEAN>(OldCount + 1);
  if (!Taken) return MAX_UINTN;
  for (UINTN J = 0; J < Shown && ShownOrder[J] != 0; J++) {
    for (UINTN K = 0; K < OldCount; K++) {
      // A taken position is passed over, so a number stored twice is matched once per shown value
      // and the spare copy stays for the second loop.
      if (!Taken[K] && OrderAt(OldOrder, K) == ShownOrder[J] - 1) {
        Taken[K] = TRUE;
        NewOrder[Written++] = OrderAt(OldOrder, K);
        break;
      }
    }
  }
  for (UINTN K = 0; K < OldCount; K++) {
    if (!Taken[K]) NewOrder[Written++] = OrderAt(OldOrder, K);
  }
  return Written;
}

// An order that has entries is only rearranged: a shown option missing from it is not added. An
// order without entries is built from the shown options alone.
EFI_STATUS OrderCommit(BmmCallbackData *CallbackData, BOOLEAN Boot) {
  CONST CHAR16 *Name = Boot ? u"BootOrder" : u"DriverOrder";
  BmmMenu *Menu = Boot ? &BootOptionMenu : &DriverOptionMenu;
  CONST UINT32 *Shown =
      Boot ? CallbackData->BmmFakeNvData.BootOptionOrder : CallbackData->BmmFakeNvData.DriverOptionOrder;
  UINTN ShownCount = Menu->MenuNumber < MaxMenuEntries ? Menu->MenuNumber : MaxMenuEntries;
  zorn::PoolPtr<UINT16[]> Old;
  UINTN OldSize = 0;
  if (EFI_ERROR(GlobalVariableFetch(Name, Old.outVoid(), &OldSize))) {
    // Without "BootOrder" there is nothing to reorder; a driver order is written anew.
    if (Boot) return EFI_OUT_OF_RESOURCES;
    OldSize = 0;
  }
  UINTN OldCount = OldSize / sizeof(UINT16);
  // Room for either path: OldCount entries from a merge, or up to MaxMenuEntries from a fresh
  // list.
  zorn::PoolPtr<UINT16[]> New = zorn::PoolAllocArray<UINT16>(OldCount + MaxMenuEntries + 1);
  if (!New) return EFI_OUT_OF_RESOURCES;
  UINTN Count;
  if (OldCount == 0) {
    Count = 0;
    for (UINTN J = 0; J < ShownCount && Shown[J] != 0; J++) New[Count++] = (UINT16)(Shown[J] - 1);
  } else {
    Count = OrderMerge(Old.get(), OldCount, Shown, ShownCount, New.get());
    if (Count == MAX_UINTN) return EFI_OUT_OF_RESOURCES;
  }
  // Written over the old order in one write, so that a failed write loses nothing.
  return gRT->SetVariable(const_cast<CHAR16 *>(Name), &gEfiGlobalVariableGuid,
                          LOAD_OPTION_VARIABLE_ATTRIBUTES, Count * sizeof(UINT16), New.get());
}

}  // namespace

// A size of 0 makes SetVariable delete the variable. The status is dropped, so a variable that
// does not exist is no error for the callers.
VOID BmmDeleteGlobalVariable(CONST CHAR16 *Name) {
  gRT->SetVariable(const_cast<CHAR16 *>(Name), &gEfiGlobalVariableGuid, 0, 0, NULL);
}

// BootNextIndex is a position in the boot menu, and the entry found there supplies the option
// number to write. The flags are cleared first so that at most one entry carries IsBootNext, which
// BmmCommitDeletions reads to learn whether BootNext names an option it erases.
EFI_STATUS BmmCommitBootNext(BmmCallbackData *CallbackData) {
  UINT32 Index = CallbackData->BmmFakeNvData.BootNextIndex;
  for (ListLink *Link = GetFirstNode(&BootOptionMenu.Head); !ListIsHead(&BootOptionMenu.Head, Link);
       Link = ListNext(&BootOptionMenu.Head, Link))
    static_cast<BmmLoadContext *>(BASE_CR(Link, BmmMenuEntry, Link)->Context)->IsBootNext = FALSE;
  if (Index == NoBootNext) {
    BmmDeleteGlobalVariable(u"BootNext");
    return EFI_SUCCESS;
  }
  BmmMenuEntry *Entry = BmmMenuEntryAt(&BootOptionMenu, Index);
  if (Entry == NULL) return EFI_NOT_FOUND;
  UINT16 Number = (UINT16)Entry->OptionNumber;
  EFI_STATUS Status = gRT->SetVariable(const_cast<CHAR16 *>(u"BootNext"), &gEfiGlobalVariableGuid,
                                       LOAD_OPTION_VARIABLE_ATTRIBUTES, sizeof(Number), &Number);
  if (EFI_ERROR(Status)) return Status;
  static_cast<BmmLoadContext *>(Entry->Context)->IsBootNext = TRUE;
  return EFI_SUCCESS;
}

// If an erase fails, the return comes before the last pass: options erased until then stay linked
// with Erased set, and a later call skips their erasure and removes them.
EFI_STATUS BmmCommitDeletions(BmmCallbackData *CallbackData, BOOLEAN Boot) {
  BmmMenu *Menu = Boot ? &BootOptionMenu : &DriverOptionMenu;
  UINT8 *Marks =
      Boot ? CallbackData->BmmFakeNvData.BootOptionDel : CallbackData->BmmFakeNvData.DriverOptionDel;
  UINT8 *Touched = Boot ? CallbackData->BmmFakeNvData.BootOptionDelTouched
                        : CallbackData->BmmFakeNvData.DriverOptionDelTouched;
  UINTN Index = 0;
  for (ListLink *Link = GetFirstNode(&Menu->Head); !ListIsHead(&Menu->Head, Link) && Index < MaxMenuEntries;
       Link = ListNext(&Menu->Head, Link), Index++) {
    static_cast<BmmLoadContext *>(BASE_CR(Link, BmmMenuEntry, Link)->Context)->Deleted = Marks[Index];
    // The mark is used up here, so a later call cannot apply it to another entry that has moved to
    // this position.
    Marks[Index] = 0;
    Touched[Index] = 0;
  }
  for (ListLink *Link = GetFirstNode(&Menu->Head); !ListIsHead(&Menu->Head, Link);
       Link = ListNext(&Menu->Head, Link)) {
    BmmMenuEntry *Entry = BASE_CR(Link, BmmMenuEntry, Link);
    auto *Context = static_cast<BmmLoadContext *>(Entry->Context);
    if (!Context->Deleted || Context->Erased) continue;
    EFI_STATUS Status =
        BmLoadOptionErase(Entry->OptionNumber, Boot ? LoadOptionTypeBoot : LoadOptionTypeDriver);
    // An option whose variable is already gone is deleted all the same.
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) return Status;
    Context->Erased = 1;
    // BootNext would otherwise go on naming an erased number, which a new option could take over.
    if (Context->IsBootNext) BmmDeleteGlobalVariable(u"BootNext");
  }
  // Every mark is done: the erased entries leave the menu.
  ListLink *Link = GetFirstNode(&Menu->Head);
  while (!ListIsHead(&Menu->Head, Link)) {
    BmmMenuEntry *Entry = BASE_CR(Link, BmmMenuEntry, Link);
    // The next link is read before the entry is unlinked and released.
    Link = ListNext(&Menu->Head, Link);
    if (!static_cast<BmmLoadContext *>(Entry->Context)->Erased) continue;
    ListUnlink(&Entry->Link);
    BmmMenuEntryRelease(Entry);
    Menu->MenuNumber--;
  }
  return EFI_SUCCESS;
}

EFI_STATUS BmmCommitBootOrder(BmmCallbackData *CallbackData) {
  return OrderCommit(CallbackData, TRUE);
}

EFI_STATUS BmmCommitDriverOrder(BmmCallbackData *CallbackData) {
  return OrderCommit(CallbackData, FALSE);
}

EFI_STATUS BmmCommitTimeout(BmmCallbackData *CallbackData) {
  UINT16 Timeout = CallbackData->BmmFakeNvData.AutoBootTimeout;
  return gRT->SetVariable(const_cast<CHAR16 *>(u"Timeout"), &gEfiGlobalVariableGuid,
                          LOAD_OPTION_VARIABLE_ATTRIBUTES, sizeof(Timeout), &Timeout);
}

EFI_STATUS BmmCommitNewOption(BmmCallbackData *CallbackData, BOOLEAN Boot) {
  BmmFakeNvData *Data = &CallbackData->BmmFakeNvData;
  UINT32 Type = Boot ? LoadOptionTypeBoot : LoadOptionTypeDriver;
  CHAR16 *Description = Boot ? Data->NewBootDescription : Data->NewDriverDescription;
  CHAR16 *Optional = Boot ? Data->NewBootOptionalData : Data->NewDriverOptionalData;
  // The fields are ended inside their arrays whatever the configuration wrote.
  Description[ARRAY_SIZE(Data->NewBootDescription) - 1] = 0;
  Optional[ARRAY_SIZE(Data->NewBootOptionalData) - 1] = 0;
  if (CallbackData->ChosenFilePath == NULL) return EFI_NOT_FOUND;
  UINT16 Number = 0;
  EFI_STATUS Status = BmFindFreeOptionNumber(Type, &Number);
  if (EFI_ERROR(Status)) return Status;
  // Holds the longer form: "Driver" and four digits make 10 characters and a terminator. Option
  // 0x1A without a description becomes "Boot001a" or "Driver001a".
  CHAR16 Generated[16];
  CONST CHAR16 *UsedDescription = Description;
  if (Description[0] == 0) {
    WideFormat(Generated, sizeof(Generated), Boot ? u"Boot%04x" : u"Driver%04x", (UINT32)Number);
    UsedDescription = Generated;
  }
  UINT32 Attributes = LOAD_OPTION_ACTIVE;
  if (!Boot && Data->NewDriverForceReconnect) Attributes |= LoadOptionForceReconnect;
  // StrSize counts the terminator, so "ab" gives 6 bytes. An empty field gives size 0 and a NULL
  // pointer instead of a lone terminator.
  UINT32 OptionalSize = Optional[0] == 0 ? 0 : (UINT32)StrSize(Optional);
  LoadOptionRecord Record = {};
  Status = BmLoadOptionInit(&Record, Number, Type, Attributes, UsedDescription, CallbackData->ChosenFilePath,
                            OptionalSize != 0 ? Optional : NULL, OptionalSize);
  if (EFI_ERROR(Status)) return Status;
  Status = BmLoadOptionAdd(&Record);
  BmLoadOptionRelease(&Record);
  if (Boot) {
    Data->NewBootOptionEdited = 0;
  } else {
    Data->NewDriverOptionEdited = 0;
    Data->NewDriverForceReconnect = 1;
  }
  return Status;
}

}  // namespace bmm
