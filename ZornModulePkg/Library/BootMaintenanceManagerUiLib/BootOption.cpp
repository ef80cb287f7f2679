// The boot and driver option menus built from the order variables, the order and
// boot-next values filled from them, and the file explorer's handlers for new options
// and for booting a file.
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerRoutines.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/LoadOptionLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/SimpleTextOut.h>

#include "BootMaintenance.h"
#include "BootMaintenanceForms.h"
#include "BootMaintenanceStrings.h"

namespace bmm {

// Turns the boot and driver order variables into linked lists of menu entries, and turns those
// lists back into the order and boot-next values the forms show. A build first releases the
// previous menu, so entry pointers taken from a menu go stale on a rebuild. An entry owns its
// context and strings, and the release function picks what to free by the context's kind. The
// handlers for a chosen file work apart from the menus: they either store the path and open an add
// form, or boot the file at once. The heads link to themselves, so an unbuilt menu is a valid
// empty list.
BmmMenu BootOptionMenu = {MenuSignature, {&BootOptionMenu.Head, &BootOptionMenu.Head}, 0};
BmmMenu DriverOptionMenu = {MenuSignature, {&DriverOptionMenu.Head, &DriverOptionMenu.Head}, 0};

namespace {

constexpr UINT8 kBbsType = 5;
constexpr UINT8 kBbsSubType = 1;

// Reads through an unaligned load because the order is fetched into a plain byte buffer. The
// caller keeps Index below the number of whole UINT16 values.
UINT16 OrderAt(CONST VOID *Order, UINTN Index) {
  return LoadU16Unaligned(static_cast<CONST UINT16 *>(Order) + Index);
}

// One menu from an order variable and its option variables: active, shown options only
// for boot ("BootNext" marking one of them), every driver option.
EFI_STATUS MenuBuild(BmmCallbackData *CallbackData, BmmMenu *Menu, UINT32 Type) {
  // Released before anything can fail, so after a missing order variable the menu is empty rather
  // than out of date.
  BmmMenuRelease(Menu);
  BOOLEAN Boot = Type == LoadOptionTypeBoot;
  zorn::PoolPtr<UINT8[]> Order;
  UINTN OrderSize = 0;
  if (EFI_ERROR(GlobalVariableFetch(Boot ? u"BootOrder" : u"DriverOrder", Order.outVoid(), &OrderSize)))
    return EFI_NOT_FOUND;
  // One above the largest UINT16, so without a valid BootNext no option number can match it.
  UINT32 BootNext = 0x10000;
  if (Boot) {
    zorn::PoolPtr<UINT8[]> Next;
    UINTN NextSize = 0;
    if (!EFI_ERROR(GlobalVariableFetch(u"BootNext", Next.outVoid(), &NextSize)) && NextSize == sizeof(UINT16))
      BootNext = OrderAt(Next.get(), 0);
    // Drops order entries whose variable is gone.
    UINTN Count = 0;
    BmLoadOptionArrayRelease(BmBootOptionsFromOrder(&Count), Count);
  }
  // The division ignores an odd trailing byte: 5 bytes give two entries.
  for (UINTN Index = 0; Index < OrderSize / sizeof(UINT16); Index++) {
    UINT16 Number = OrderAt(Order.get(), Index);
    CHAR16 Name[16];
    LoadOptionVariableName(Type, Number, Name, sizeof(Name));
    zorn::PoolPtr<UINT8[]> Data;
    UINTN Size = 0;
    // A number without a readable variable is passed over here, so one bad entry does not cost the
    // rest of the menu.
    if (EFI_ERROR(GlobalVariableFetch(Name, Data.outVoid(), &Size))) continue;
    LoadOptionView View;
    if (!LoadOptionParse(Data.get(), Size, &View)) continue;
    // Skipped options leave no gap, so a menu index can differ from the position in the order
    // variable. With order 3, 1, 2 and option 1 hidden, option 2 is at menu index 1.
    if (Boot && ((View.Attributes & LOAD_OPTION_ACTIVE) == 0 || (View.Attributes & LoadOptionHidden) != 0))
      continue;
    BmmMenuEntry *Entry = BmmMenuEntryNew(ContextLoadOption);
    // Entries appended so far stay in the menu on this return; the next release of the menu frees
    // them.
    if (Entry == NULL) return EFI_OUT_OF_RESOURCES;
    auto *Context = static_cast<BmmLoadContext *>(Entry->Context);
    Entry->OptionNumber = Number;
    Context->IsBootNext = Boot && Number == BootNext;
    Context->IsLegacy =
        Boot && DevicePathType(View.FilePath) == kBbsType && DevicePathSubType(View.FilePath) == kBbsSubType;
    Context->Attributes = View.Attributes;
    Context->FilePathListLength = View.FilePathListLength;
    // The entry needs its own copies because Data goes away at the end of this pass while the
    // entry lives on in the menu.
    Context->Description = static_cast<CHAR16 *>(PoolAllocateCopy(View.DescriptionSize, View.Description));
    Context->FilePathList =
        static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAllocateCopy(View.FilePathListLength, View.FilePath));
    if (View.OptionalDataSize != 0) {
      Context->OptionalData =
          static_cast<UINT8 *>(PoolAllocateCopy(View.OptionalDataSize, View.OptionalData));
      Context->OptionalDataSize = View.OptionalDataSize;
    }
    Entry->HelpString = DevicePathAsText(View.FilePath, FALSE, TRUE);
    // The entry is not linked yet, so it must be released directly. Its context started zeroed, so
    // whichever copies failed or were not reached are NULL and are skipped by the release.
    if (Context->Description == NULL || Context->FilePathList == NULL ||
        (View.OptionalDataSize != 0 && Context->OptionalData == NULL)) {
      BmmMenuEntryRelease(Entry);
      return EFI_OUT_OF_RESOURCES;
    }
    // The description text ends inside the variable; shown without further checks.
    Context->Description[View.DescriptionSize / sizeof(CHAR16) - 1] = 0;
    // The same buffer under two names, not a copy. Giving the entry a separate display string
    // later is fine, since the release compares the two pointers before freeing.
    Entry->DisplayString = Context->Description;
    Entry->DisplayStringToken = HiiStringStore(CallbackData->BmmHiiHandle, 0, Entry->DisplayString);
    Entry->HelpStringToken = Entry->HelpString != NULL
                                 ? HiiStringStore(CallbackData->BmmHiiHandle, 0, Entry->HelpString)
                                 : Entry->DisplayStringToken;
    // The link and the count change together, because BmmMenuEntryAt bounds its index by
    // MenuNumber.
    ListAppend(&Menu->Head, &Entry->Link);
    Menu->MenuNumber++;
  }
  return EFI_SUCCESS;
}

// Fills Order, which must hold MaxMenuEntries values, with option numbers plus one, so that zero
// can mark an unused slot. Options 0 and 3 become 1, 4, 0, 0 and so on.
VOID OrderFromMenu(BmmMenu *Menu, UINT32 *Order) {
  MemClear(Order, MaxMenuEntries * sizeof(UINT32));
  UINTN Written = 0;
  BOOLEAN PreviousLegacy = FALSE;
  UINT16 PreviousType = 0;
  for (ListLink *Link = GetFirstNode(&Menu->Head); !ListIsHead(&Menu->Head, Link) && Written < MaxMenuEntries;
       Link = ListNext(&Menu->Head, Link)) {
    BmmMenuEntry *Entry = BASE_CR(Link, BmmMenuEntry, Link);
    auto *Context = static_cast<BmmLoadContext *>(Entry->Context);
    if (Context->IsLegacy) {
      // The device type is the two bytes after the 4-byte node header, so a path list shorter than
      // 6 bytes has none and counts as type 0.
      UINT16 DeviceType = Context->FilePathListLength >= 6
                              ? LoadU16Unaligned(reinterpret_cast<UINT16 *>(
                                    reinterpret_cast<UINT8 *>(Context->FilePathList) + 4))
                              : 0;
      // Compares with the last legacy entry written, even when other entries lie between. Legacy
      // types 2, 2, 3 write the first and third entries, while types 2, 3, 2 write all three.
      if (PreviousLegacy && DeviceType == PreviousType) continue;
      PreviousLegacy = TRUE;
      PreviousType = DeviceType;
    }
    // The sum can reach 0x10000 for option 0xFFFF, which is why the slots are 32 bits wide.
    Order[Written++] = (UINT32)(Entry->OptionNumber + 1);
  }
}

// The file's name as shown on the add page: its last path component, or string 2 (" ").
EFI_STRING_ID ChosenNameToken(BmmCallbackData *CallbackData, EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  zorn::PoolString Name(FilePath != NULL ? BmmFileNameFromPath(FilePath) : NULL);
  // A path that ends in a backslash gives an empty name, which is handled like a missing one.
  if (!Name || Name[0] == 0) return STR_BLANK;
  EFI_STRING_ID Token = HiiStringStore(CallbackData->BmmHiiHandle, 0, Name.get());
  return Token != 0 ? Token : STR_BLANK;
}

// Keeps a copy of the chosen file, shows its name on the add form and opens that form.
BOOLEAN FileChosen(EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN Boot) {
  BmmCallbackData *CallbackData = &mBmmCallbackInfo;
  // Cloned before the old path is freed, so the call also works when FilePath is the stored path
  // itself. A NULL path or a failed clone leaves no chosen file, and the form then shows the blank
  // name.
  EFI_DEVICE_PATH_PROTOCOL *Copy = FilePath != NULL ? CloneDevicePath(FilePath) : NULL;
  if (CallbackData->ChosenFilePath != NULL) PoolFree(CallbackData->ChosenFilePath);
  CallbackData->ChosenFilePath = Copy;
  EFI_STRING_ID NameToken = ChosenNameToken(CallbackData, Copy);
  BmmFakeNvData *Current = &CallbackData->BmmFakeNvData;
  BmmFakeNvData *Old = &CallbackData->BmmOldFakeNvData;
  BmmFakeNvData *Both[] = {Current, Old};
  // Text the user has already typed survives choosing another file. Otherwise both buffers are
  // cleared, which keeps these fields equal in the current and old values.
  if (Boot && !Current->NewBootOptionEdited) {
    for (BmmFakeNvData *Data : Both) {
      MemClear(Data->NewBootDescription, sizeof(Data->NewBootDescription));
      MemClear(Data->NewBootOptionalData, sizeof(Data->NewBootOptionalData));
    }
  } else if (!Boot && !Current->NewDriverOptionEdited) {
    for (BmmFakeNvData *Data : Both) {
      MemClear(Data->NewDriverDescription, sizeof(Data->NewDriverDescription));
      MemClear(Data->NewDriverOptionalData, sizeof(Data->NewDriverOptionalData));
    }
  }
  // The form id doubles as the number of the label where the file name is inserted; label 0xFFFF
  // closes the replaced range.
  EFI_FORM_ID FormId = Boot ? FormBootAdd : FormDriverAddFile;
  HiiOpCodeBuffer *Start = HiiOpBufferNew();
  HiiOpCodeBuffer *End = HiiOpBufferNew();
  // If an opcode cannot be built, the form keeps its former content but is still opened below.
  if (Start != NULL && End != NULL && IfrGuidLabelOpCode(Start, FormId) != NULL &&
      IfrGuidLabelOpCode(End, 0xFFFF) != NULL && CreateSubtitleOpCode(Start, NameToken, 0, 0, 0) != NULL) {
    EFI_GUID FormSetGuid = BootMaintenanceFormSetGuid;
    HiiFormLabelUpdate(CallbackData->BmmHiiHandle, &FormSetGuid, FormId, Start, End);
  }
  if (Start != NULL) HiiOpBufferRelease(Start);
  if (End != NULL) HiiOpBufferRelease(End);
  if (CallbackData->FormBrowser2 != NULL) {
    EFI_GUID FormSetGuid = BootMaintenanceFormSetGuid;
    CallbackData->FormBrowser2->SendForm(CallbackData->FormBrowser2, &CallbackData->BmmHiiHandle, 1,
                                         &FormSetGuid, FormId, NULL, NULL);
  }
  return TRUE;
}

}  // namespace

// Returns an unlinked entry that the caller owns, with a zeroed context sized for Kind. An unknown
// kind returns NULL before anything is allocated.
BmmMenuEntry *BmmMenuEntryNew(UINTN Kind) {
  UINTN ContextSize = Kind == ContextLoadOption ? sizeof(BmmLoadContext)
                      : Kind == ContextConsole  ? sizeof(BmmConsoleContext)
                      : Kind == ContextTerminal ? sizeof(BmmTerminalContext)
                                                : 0;
  if (ContextSize == 0) return NULL;
  zorn::PoolPtr<BmmMenuEntry> Entry = zorn::PoolAllocRecord<BmmMenuEntry>();
  if (!Entry) return NULL;
  Entry->Context = PoolAllocZeroed(ContextSize);
  // The owning pointer frees the entry on this return.
  if (Entry->Context == NULL) return NULL;
  Entry->Signature = EntrySignature;
  Entry->ContextKind = Kind;
  return Entry.release();
}

// Frees the entry with all it owns and accepts NULL. It does not touch the list, so a linked entry
// must be unlinked first, as BmmMenuRelease does.
VOID BmmMenuEntryRelease(BmmMenuEntry *Entry) {
  if (Entry == NULL) return;
  ASSERT(Entry->Signature == EntrySignature);
  if (Entry->ContextKind == ContextLoadOption && Entry->Context != NULL) {
    auto *Context = static_cast<BmmLoadContext *>(Entry->Context);
    if (Context->Description != NULL) PoolFree(Context->Description);
    if (Context->FilePathList != NULL) PoolFree(Context->FilePathList);
    if (Context->OptionalData != NULL) PoolFree(Context->OptionalData);
    // The description is also the display string.
    if (Entry->DisplayString == Context->Description) Entry->DisplayString = NULL;
  }
  if (Entry->ContextKind == ContextConsole && Entry->Context != NULL) {
    auto *Context = static_cast<BmmConsoleContext *>(Entry->Context);
    if (Context->DevicePath != NULL) PoolFree(Context->DevicePath);
  }
  if (Entry->ContextKind == ContextTerminal && Entry->Context != NULL) {
    auto *Context = static_cast<BmmTerminalContext *>(Entry->Context);
    if (Context->DevicePath != NULL) PoolFree(Context->DevicePath);
  }
  // Freed after the branches above, which still read the pointers held in it.
  if (Entry->Context != NULL) PoolFree(Entry->Context);
  if (Entry->DisplayString != NULL) PoolFree(Entry->DisplayString);
  if (Entry->HelpString != NULL) PoolFree(Entry->HelpString);
  Entry->Signature = 0;
  PoolFree(Entry);
}

VOID BmmMenuRelease(BmmMenu *Menu) {
  // Takes the first node afresh on each pass, so no link is read from an entry that was just
  // freed.
  while (!IsListEmpty(&Menu->Head)) {
    ListLink *Link = GetFirstNode(&Menu->Head);
    ListUnlink(Link);
    BmmMenuEntryRelease(BASE_CR(Link, BmmMenuEntry, Link));
  }
  Menu->MenuNumber = 0;
}

// Index is the position in the menu, not the option number. The result still belongs to the menu
// and is NULL when the index is out of range.
BmmMenuEntry *BmmMenuEntryAt(BmmMenu *Menu, UINTN Index) {
  if (Index >= Menu->MenuNumber) return NULL;
  ListLink *Link = GetFirstNode(&Menu->Head);
  for (UINTN At = 0; At < Index && !ListIsHead(&Menu->Head, Link); At++) Link = ListNext(&Menu->Head, Link);
  if (ListIsHead(&Menu->Head, Link)) return NULL;
  BmmMenuEntry *Entry = BASE_CR(Link, BmmMenuEntry, Link);
  ASSERT(Entry->Signature == EntrySignature);
  return Entry;
}

EFI_STATUS BmmBootMenuBuild(BmmCallbackData *CallbackData) {
  return MenuBuild(CallbackData, &BootOptionMenu, LoadOptionTypeBoot);
}

EFI_STATUS BmmDriverMenuBuild(BmmCallbackData *CallbackData) {
  return MenuBuild(CallbackData, &DriverOptionMenu, LoadOptionTypeDriver);
}

// Writes the current buffer and leaves the old one alone, so a caller that wants the two equal
// must copy the array itself.
VOID BmmBootOrderFromMenu(BmmCallbackData *CallbackData) {
  OrderFromMenu(&BootOptionMenu, CallbackData->BmmFakeNvData.BootOptionOrder);
}

VOID BmmDriverOrderFromMenu(BmmCallbackData *CallbackData) {
  OrderFromMenu(&DriverOptionMenu, CallbackData->BmmFakeNvData.DriverOptionOrder);
}

// Returns a menu position, so the third entry gives 2 whatever its option number. A BootNext
// naming an inactive or hidden option gives NoBootNext, since that option has no entry.
UINT32 BmmBootNextIndexFromMenu() {
  UINT32 Index = 0;
  for (ListLink *Link = GetFirstNode(&BootOptionMenu.Head); !ListIsHead(&BootOptionMenu.Head, Link);
       Link = ListNext(&BootOptionMenu.Head, Link), Index++) {
    if (static_cast<BmmLoadContext *>(BASE_CR(Link, BmmMenuEntry, Link)->Context)->IsBootNext) return Index;
  }
  return NoBootNext;
}

// Clears delete marks that are set without their touched flag, in both buffers so they stay equal.
// Marks of the delete form named by PreviousFormId are left as they are.
VOID BmmDropUntouchedDeletes(BmmCallbackData *CallbackData) {
  BmmFakeNvData *Current = &CallbackData->BmmFakeNvData;
  BmmFakeNvData *Old = &CallbackData->BmmOldFakeNvData;
  for (UINTN Index = 0; Index < MaxMenuEntries; Index++) {
    if (CallbackData->PreviousFormId != FormBootDelete && Current->BootOptionDel[Index] &&
        !Current->BootOptionDelTouched[Index])
      Current->BootOptionDel[Index] = Old->BootOptionDel[Index] = 0;
    if (CallbackData->PreviousFormId != FormDriverDelete && Current->DriverOptionDel[Index] &&
        !Current->DriverOptionDelTouched[Index])
      Current->DriverOptionDel[Index] = Old->DriverOptionDel[Index] = 0;
  }
}

CHAR16 *BmmFileNameFromPath(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  zorn::PoolString Text(DevicePathAsText(DevicePath, FALSE, TRUE));
  if (!Text) return NULL;
  CONST CHAR16 *Name = Text.get();
  for (CONST CHAR16 *C = Text.get(); *C != 0; C++) {
    if (*C == u'\\') Name = C + 1;
  }
  return static_cast<CHAR16 *>(PoolAllocateCopy(StrSize(Name), Name));
}

BOOLEAN EFIAPI BmmBootFileChosen(EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  return FileChosen(FilePath, TRUE);
}

BOOLEAN EFIAPI BmmDriverFileChosen(EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  return FileChosen(FilePath, FALSE);
}

// Boots the file through a temporary load option held on the stack. FALSE is returned both on
// failure and after the booted image comes back.
BOOLEAN EFIAPI BmmBootFromFile(EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  zorn::PoolString Name(BmmFileNameFromPath(FilePath));
  if (!Name) return FALSE;
  LoadOptionRecord Record = {};
  if (EFI_ERROR(BmLoadOptionInit(&Record, 0, LoadOptionTypeBoot, LOAD_OPTION_ACTIVE, Name.get(), FilePath,
                                 NULL, 0)))
    return FALSE;
  gST->ConOut->ClearScreen(gST->ConOut);
  // A change that needs a reset is applied before anything boots.
  if (BmmResetRequired()) ResetReminderThenReset();
  // The mode is switched for the boot and back afterwards, since control returns here when the
  // image exits or fails to start.
  ConsoleModeSwitchTo(&gBmmConsoleMode, FALSE);
  BmBootLoadOption(&Record);
  ConsoleModeSwitchTo(&gBmmConsoleMode, TRUE);
  BmLoadOptionRelease(&Record);
  return FALSE;
}

}  // namespace bmm
