// The explorer's pages: start-up and exit, the choice a caller starts, the generated
// listing page and the callback that walks the directories and creates entries.
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerLib.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>

#include "FileExplorerForms.h"
#include "FileExplorerInternal.h"
#include "FileExplorerStrings.h"

namespace file_explorer {

// Lets a caller pick or create a file through the form browser. ExplorerChooseFile builds the
// volume menu, turns it into a page and waits in SendForm; meanwhile the browser calls
// FileExplorerFormAction, which maps question ids to menu entries, keeps the chosen path and opens
// directories. The path goes to the caller only if it counts as an answer. Everything shares the
// one gFileExplorerPrivate, so choices cannot overlap, and the library constructor has to register
// the pages first.
CHAR16 gNewFileName[NameCharacters + 1];
// Both name buffers have one element more than NameCharacters, for the terminator. They hold a
// typed name between its question and the create or discard question that empties them.
CHAR16 gNewFolderName[NameCharacters + 1];

namespace {

#pragma pack(push, 1)
// Packed because a device path is walked by node lengths: 4 bytes of header, 16 of GUID and the
// 4-byte end node must adjoin, 24 in all.
struct VendorDevicePath {
  EFI_DEVICE_PATH_PROTOCOL Vendor;
  EFI_GUID Guid;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(VendorDevicePath) == 24);

// The vendor node's length of 20 covers its header and GUID. The GUID stays zero here and is
// filled in on the pool copy.
CONST VendorDevicePath kVendorTemplate = {{0x01, 0x04, {20, 0}}, {}, {0x7F, 0xFF, {4, 0}}};
// Installed as the device path of the driver handle, so it has to live until the destructor has
// uninstalled the protocol.
VendorDevicePath *mVendorPath = NULL;

// Both op code buffers are owned here. They stay allocated after a page is built and are released
// by the next rebuild or by the destructor.
HiiOpCodeBuffer *mStartOpCodeHandle = NULL;
HiiOpCodeBuffer *mEndOpCodeHandle = NULL;

// The entry a question of the page names, or null for an id outside its entries.
MenuEntry *EntryOfQuestion(EFI_QUESTION_ID QuestionId) {
  // Reverses the numbering in ExplorerPageRebuild: with a base of 40, offset 43 is entry 3. An
  // offset below the base belongs to an earlier page and is rejected before the subtraction could
  // wrap around.
  UINTN Offset = (UINTN)(QuestionId & ~EntryQuestionBit);
  if ((QuestionId & EntryQuestionBit) == 0 || Offset < gFileExplorerPrivate.QuestionIdBase) return NULL;
  return ExplorerMenuEntryAt(gFileExplorerPrivate.CurrentMenu, Offset - gFileExplorerPrivate.QuestionIdBase);
}

// RetDevicePath = a copy of the entry's path.
VOID KeepChosenFileDevicePath(MenuEntry *Entry) {
  // The path is copied because the choice has to outlast the menu that owns the entry.
  EFI_DEVICE_PATH_PROTOCOL *Copy = CloneDevicePath(Entry->Context->DevicePath);
  if (gFileExplorerPrivate.RetDevicePath != NULL) PoolFree(gFileExplorerPrivate.RetDevicePath);
  gFileExplorerPrivate.RetDevicePath = Copy;
  // Only a file is an answer. A directory's path is kept as well, but leaving the explorer from
  // inside it returns nothing.
  gFileExplorerPrivate.RetIsAnswer = !Entry->Context->IsDir;
}

// Copies the typed name (a string id of the package list) into Name.
EFI_STATUS NameTake(EFI_STRING_ID StringId, CHAR16 *Name) {
  zorn::PoolString Typed(HiiStringFetch(gFileExplorerPrivate.FeHiiHandle, StringId, NULL));
  if (!Typed) return EFI_INVALID_PARAMETER;
  // Clearing the whole buffer first removes the rest of a longer earlier name and guarantees the
  // terminator, since at most NameCharacters characters are copied. Longer names are cut.
  MemClear(Name, (NameCharacters + 1) * sizeof(CHAR16));
  for (UINTN Index = 0; Index < NameCharacters && Typed[Index] != 0; Index++) Name[Index] = Typed[Index];
  return EFI_SUCCESS;
}

// An empty name creates nothing. A failure is only logged, and the buffer is emptied in either
// case so that the name is not used again.
VOID NameCreate(CHAR16 *Name, BOOLEAN CreateFile) {
  if (Name[0] != 0) {
    EFI_STATUS Status = ExplorerCreateEntry(Name, CreateFile);
    if (EFI_ERROR(Status)) DEBUG((DEBUG_INFO, "File explorer: creating %s: %r\n", Name, Status));
  }
  MemClear(Name, (NameCharacters + 1) * sizeof(CHAR16));
}

EFI_STATUS EFIAPI FileExplorerFormExtract(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                          CONST EFI_STRING Request, EFI_STRING *Progress,
                                          EFI_STRING *Results) {
  // The pages have no stored settings, so every request is answered with EFI_NOT_FOUND and
  // Progress at its start.
  if (Progress == NULL || Results == NULL) return EFI_INVALID_PARAMETER;
  *Progress = Request;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FileExplorerFormRoute(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                        CONST EFI_STRING Configuration, EFI_STRING *Progress) {
  if (Configuration == NULL || Progress == NULL) return EFI_INVALID_PARAMETER;
  *Progress = Configuration;
  return EFI_NOT_FOUND;
}

// The browser reports a selection as CHANGING and then as CHANGED. The first keeps the entry's
// path and opens a directory; the second takes typed names, creates or discards, and offers a
// chosen file to the handler.
EFI_STATUS EFIAPI FileExplorerFormAction(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                         EFI_BROWSER_ACTION Action, EFI_QUESTION_ID QuestionId, UINT8 Type,
                                         EFI_IFR_TYPE_VALUE *Value,
                                         EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  ASSERT(gFileExplorerPrivate.Signature == PrivateSignature);
  if (Action != EFI_BROWSER_ACTION_CHANGING && Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  if (Action == EFI_BROWSER_ACTION_CHANGING) {
    if (Value == NULL) return EFI_INVALID_PARAMETER;
    MenuEntry *Entry = EntryOfQuestion(QuestionId);
    // Questions that are not entries, such as the new-entry gotos, succeed so that the browser
    // carries on with them.
    if (Entry == NULL) return EFI_SUCCESS;
    KeepChosenFileDevicePath(Entry);
    // A directory's goto leads to the listing form itself, so the directory is opened here, before
    // the browser follows the goto.
    if (Entry->Context->IsDir) {
      return ExplorerDirectoryOpen((UINTN)(QuestionId & ~EntryQuestionBit) -
                                   gFileExplorerPrivate.QuestionIdBase);
    }
    return EFI_SUCCESS;
  }
  if (Value == NULL || ActionRequest == NULL) return EFI_INVALID_PARAMETER;
  switch (QuestionId) {
    case NewFileNameQuestion:
      return NameTake(Value->string, gNewFileName);
    case NewFolderNameQuestion:
      return NameTake(Value->string, gNewFolderName);
    case CreateFileQuestion:
      *ActionRequest = EFI_BROWSER_ACTION_REQUEST_EXIT;
      // On success ExplorerCreateEntry has stored the new path as the answer, and the exit request
      // set above then ends the choice with it.
      NameCreate(gNewFileName, TRUE);
      return EFI_SUCCESS;
    case CreateFolderQuestion:
      *ActionRequest = EFI_BROWSER_ACTION_REQUEST_EXIT;
      NameCreate(gNewFolderName, FALSE);
      return EFI_SUCCESS;
    case DiscardFileQuestion:
      MemClear(gNewFileName, sizeof(gNewFileName));
      *ActionRequest = EFI_BROWSER_ACTION_REQUEST_EXIT;
      return EFI_SUCCESS;
    case DiscardFolderQuestion:
      MemClear(gNewFolderName, sizeof(gNewFolderName));
      *ActionRequest = EFI_BROWSER_ACTION_REQUEST_EXIT;
      return EFI_SUCCESS;
    default:
      break;
  }
  MenuEntry *Entry = EntryOfQuestion(QuestionId);
  // Once a rebuild has advanced the base, the id of the directory just opened lies below it and
  // finds no entry, so the handler is not called for that directory.
  if (Entry == NULL) return EFI_SUCCESS;
  KeepChosenFileDevicePath(Entry);
  // Without a handler the first chosen file ends the explorer. With one, a false result keeps it
  // open for another choice. The handler is lent the path, which remains owned here.
  if (gFileExplorerPrivate.ChooseHandler == NULL ||
      gFileExplorerPrivate.ChooseHandler(gFileExplorerPrivate.RetDevicePath)) {
    *ActionRequest = EFI_BROWSER_ACTION_REQUEST_EXIT;
  }
  return EFI_SUCCESS;
}

UINT8 *BlankTextOpCode(HiiOpCodeBuffer *Buffer) {
  EFI_IFR_TEXT Text = {};
  Text.Statement.Prompt = STR_BLANK;
  Text.Statement.Help = STR_BLANK;
  return HiiOpAppend(Buffer, &Text, EFI_IFR_TEXT_OP, sizeof(Text));
}

}  // namespace

// Initialised by position, so the values must follow the order of the members of Private.
Private gFileExplorerPrivate = {PrivateSignature,
                                NULL,
                                NULL,
                                {FileExplorerFormExtract, FileExplorerFormRoute, FileExplorerFormAction},
                                NULL,
                                NULL,
                                NULL,
                                NULL,
                                NULL,
                                FALSE,
                                0,
                                0};

EFI_STATUS ExplorerPageRebuild() {
  // The old buffers go first. If an allocation below fails, whatever was created stays in these
  // variables for the next rebuild or the destructor to release.
  if (mStartOpCodeHandle != NULL) HiiOpBufferRelease(mStartOpCodeHandle);
  if (mEndOpCodeHandle != NULL) HiiOpBufferRelease(mEndOpCodeHandle);
  mStartOpCodeHandle = HiiOpBufferNew();
  mEndOpCodeHandle = HiiOpBufferNew();
  // The two labels bound the part of the form that the update replaces; what lies outside them
  // stays.
  if (mStartOpCodeHandle == NULL || mEndOpCodeHandle == NULL ||
      IfrGuidLabelOpCode(mStartOpCodeHandle, ListingLabel) == NULL ||
      IfrGuidLabelOpCode(mEndOpCodeHandle, EndLabel) == NULL)
    return EFI_OUT_OF_RESOURCES;
  Menu *TheMenu = gFileExplorerPrivate.CurrentMenu;
  // The base moves by at least the size of the previous page, so ids of consecutive pages do not
  // overlap: with a step constant below 40, a page of 40 entries at base 0 is followed by one at
  // base 40.
  UINTN Step =
      gFileExplorerPrivate.PageEntries > QuestionIdStep ? gFileExplorerPrivate.PageEntries : QuestionIdStep;
  UINTN Base = gFileExplorerPrivate.QuestionIdBase + Step;
  // Starts again at 0 when the page would run past MaxPageEntries, which bounds the offsets added
  // to EntryQuestionBit.
  if (Base + TheMenu->MenuNumber > MaxPageEntries) Base = 0;
  gFileExplorerPrivate.QuestionIdBase = Base;
  gFileExplorerPrivate.PageEntries = TheMenu->MenuNumber;
  // A directory listing offers to create entries even when the directory is empty.
  if (TheMenu->Directory != NULL) {
    CreateFormGotoOpCode(mStartOpCodeHandle, NewFileFormId, STR_NEW_FILE, STR_NEW_FILE_HELP,
                         EFI_IFR_FLAG_CALLBACK, NewFileGotoQuestion);
    CreateFormGotoOpCode(mStartOpCodeHandle, NewFolderFormId, STR_NEW_FOLDER, STR_NEW_FOLDER_HELP,
                         EFI_IFR_FLAG_CALLBACK, NewFolderGotoQuestion);
    BlankTextOpCode(mStartOpCodeHandle);
  }
  UINTN Index = 0;
  for (ListLink *Link = TheMenu->Head.ForwardLink; Link != &TheMenu->Head;
       Link = Link->ForwardLink, Index++) {
    MenuEntry *Entry = BASE_CR(Link, MenuEntry, Link);
    EFI_QUESTION_ID QuestionId = (EFI_QUESTION_ID)(EntryQuestionBit + Base + Index);
    // Directories become gotos back to this same form and files become actions. Both carry the
    // callback flag, without which FileExplorerFormAction would not hear of the selection.
    UINT8 *OpCode = Entry->Context->IsDir
                        ? CreateFormGotoOpCode(mStartOpCodeHandle, ListingFormId, Entry->DisplayStringToken,
                                               STR_BLANK, EFI_IFR_FLAG_CALLBACK, QuestionId)
                        : CreateActionOpCode(mStartOpCodeHandle, QuestionId, Entry->DisplayStringToken,
                                             STR_BLANK, EFI_IFR_FLAG_CALLBACK, 0);
    if (OpCode == NULL) return EFI_OUT_OF_RESOURCES;
  }
  EFI_GUID FormSetGuid = FileExplorerFormSetGuid;
  return HiiFormLabelUpdate(gFileExplorerPrivate.FeHiiHandle, &FormSetGuid, ListingFormId, mStartOpCodeHandle,
                            mEndOpCodeHandle);
}

EFI_STATUS ExplorerCreateEntry(CONST CHAR16 *Name, BOOLEAN CreateFile) {
  Menu *TheMenu = gFileExplorerPrivate.CurrentMenu;
  // The volume list has no open directory, so nothing can be created there.
  if (TheMenu == NULL || TheMenu->Directory == NULL) return EFI_NOT_FOUND;
  zorn::PoolString Path(JoinFilePathText(TheMenu->DirectoryName, Name));
  if (!Path) return EFI_OUT_OF_RESOURCES;
  EFI_FILE_PROTOCOL *Created = NULL;
  // The create mode opens an entry that already exists instead of failing, so typing an existing
  // name selects that entry.
  EFI_STATUS Status = TheMenu->Directory->Open(
      TheMenu->Directory, &Created, Path.get(),
      EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, CreateFile ? 0 : EFI_FILE_DIRECTORY);
  if (EFI_ERROR(Status)) return Status;
  Created->Close(Created);
  // The new path is built before the old one is freed, so a failure here leaves the earlier choice
  // intact.
  EFI_DEVICE_PATH_PROTOCOL *NewPath = BmFileDevicePath(TheMenu->DeviceHandle, Path.get());
  if (NewPath == NULL) return EFI_OUT_OF_RESOURCES;
  if (gFileExplorerPrivate.RetDevicePath != NULL) PoolFree(gFileExplorerPrivate.RetDevicePath);
  gFileExplorerPrivate.RetDevicePath = NewPath;
  // A created folder counts as an answer too, unlike a directory that was merely entered.
  gFileExplorerPrivate.RetIsAnswer = TRUE;
  return EFI_SUCCESS;
}

}  // namespace file_explorer

using namespace file_explorer;

extern "C" EFI_STATUS EFIAPI FileExplorerLibConstructor(EFI_HANDLE ImageHandle,
                                                        EFI_SYSTEM_TABLE *SystemTable) {
  mVendorPath = static_cast<VendorDevicePath *>(PoolAllocateCopy(sizeof(kVendorTemplate), &kVendorTemplate));
  ASSERT(mVendorPath != NULL);
  if (mVendorPath == NULL) return EFI_OUT_OF_RESOURCES;
  mVendorPath->Guid = gFileExplorerVendorGuid;
  EFI_HANDLE Handle = NULL;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathProtocolGuid,
                                                             mVendorPath, &gEfiHiiConfigAccessProtocolGuid,
                                                             &gFileExplorerPrivate.FeConfigAccess, NULL);
  // The device path is already installed in the system. The handles then stay null, so
  // ExplorerChooseFile returns EFI_NOT_READY and the destructor skips the uninstalling.
  if (Status == EFI_ALREADY_STARTED) return EFI_SUCCESS;
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  gFileExplorerPrivate.FeDriverHandle = Handle;
  EFI_GUID FormSetGuid = FileExplorerFormSetGuid;
  gFileExplorerPrivate.FeHiiHandle =
      HiiPackagesAdd(&FormSetGuid, Handle, FileExplorerHiiForms, FileExplorerHiiStrings, NULL);
  ASSERT(gFileExplorerPrivate.FeHiiHandle != NULL);
  // Without a form browser the pages stay registered and a choice answers EFI_NOT_READY:
  // the application decides what a platform without one gets.
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiFormBrowser2ProtocolGuid, NULL,
                                    (VOID **)&gFileExplorerPrivate.FormBrowser2)))
    gFileExplorerPrivate.FormBrowser2 = NULL;
  gFileExplorerPrivate.CurrentMenu = NULL;
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI FileExplorerLibDestructor(EFI_HANDLE ImageHandle,
                                                       EFI_SYSTEM_TABLE *SystemTable) {
  ASSERT(mVendorPath != NULL);
  if (gFileExplorerPrivate.FeDriverHandle != NULL) {
    // The interfaces come off the handle before the vendor path they refer to is freed below.
    EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
        gFileExplorerPrivate.FeDriverHandle, &gEfiDevicePathProtocolGuid, mVendorPath,
        &gEfiHiiConfigAccessProtocolGuid, &gFileExplorerPrivate.FeConfigAccess, NULL);
    ASSERT_EFI_ERROR(Status);
    if (gFileExplorerPrivate.FeHiiHandle != NULL) HiiPackagesRemove(gFileExplorerPrivate.FeHiiHandle);
    ExplorerEntryTokensForget();
    gFileExplorerPrivate.FeHiiHandle = NULL;
    gFileExplorerPrivate.FeDriverHandle = NULL;
  }
  if (mStartOpCodeHandle != NULL) HiiOpBufferRelease(mStartOpCodeHandle);
  if (mEndOpCodeHandle != NULL) HiiOpBufferRelease(mEndOpCodeHandle);
  mStartOpCodeHandle = mEndOpCodeHandle = NULL;
  if (mVendorPath != NULL) PoolFree(mVendorPath);
  mVendorPath = NULL;
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI ExplorerChooseFile(EFI_DEVICE_PATH_PROTOCOL *RootDirectory,
                                                CONST CHAR16 *FileType, EXPLORER_CHOOSE_HANDLER ChooseHandler,
                                                EFI_DEVICE_PATH_PROTOCOL **File) {
  // Cleared first, so that every early return leaves the caller with a null path.
  if (File != NULL) *File = NULL;
  if (RootDirectory != NULL) return EFI_UNSUPPORTED;
  if (gFileExplorerPrivate.FeHiiHandle == NULL || gFileExplorerPrivate.FormBrowser2 == NULL)
    return EFI_NOT_READY;
  gFileExplorerPrivate.ChooseHandler = ChooseHandler;
  // Nothing is lost by overwriting the pointer: the cleanup below frees the path at the end of
  // each choice or finds it already handed over.
  gFileExplorerPrivate.RetDevicePath = NULL;
  gFileExplorerPrivate.RetIsAnswer = FALSE;
  gFileExplorerPrivate.QuestionIdBase = 0;
  gFileExplorerPrivate.PageEntries = 0;
  MemClear(gNewFileName, sizeof(gNewFileName));
  MemClear(gNewFolderName, sizeof(gNewFolderName));
  zorn::PoolString Type;
  if (FileType != NULL) {
    Type.reset(ExplorerStringDuplicate(FileType));
    if (!Type) return EFI_OUT_OF_RESOURCES;
    // Only ASCII capitals are lowered, so "EFI" becomes "efi" and other characters stay as they
    // are.
    for (UINTN Index = 0; Type[Index] != 0; Index++) {
      if (Type[Index] >= u'A' && Type[Index] <= u'Z') Type[Index] = (CHAR16)(Type[Index] - u'A' + u'a');
    }
  }
  gFileExplorerPrivate.FileType = Type.get();
  // Runs on every return from here on. It is declared after Type and therefore runs before Type
  // frees the string, so FileType is never left pointing at freed memory.
  zorn::ScopeExit Forget([] {
    ExplorerMenuRelease(gFileExplorerPrivate.CurrentMenu);
    gFileExplorerPrivate.CurrentMenu = NULL;
    gFileExplorerPrivate.FileType = NULL;
    gFileExplorerPrivate.ChooseHandler = NULL;
    if (gFileExplorerPrivate.RetDevicePath != NULL) PoolFree(gFileExplorerPrivate.RetDevicePath);
    gFileExplorerPrivate.RetDevicePath = NULL;
  });
  EFI_STATUS Status = ExplorerVolumeMenuBuild(&gFileExplorerPrivate.CurrentMenu);
  if (EFI_ERROR(Status)) return Status;
  Status = ExplorerPageRebuild();
  if (EFI_ERROR(Status)) return Status;
  EFI_GUID FormSetGuid = FileExplorerFormSetGuid;
  // Returns when the browser leaves the form set; the callbacks that fill in the result run during
  // this call.
  Status = gFileExplorerPrivate.FormBrowser2->SendForm(
      gFileExplorerPrivate.FormBrowser2, &gFileExplorerPrivate.FeHiiHandle, 1, &FormSetGuid, 0, NULL, NULL);
  // Ownership passes to the caller, and clearing the pointer keeps the cleanup from freeing the
  // path. When File is null, the cleanup frees it.
  if (gFileExplorerPrivate.RetIsAnswer && File != NULL) {
    *File = gFileExplorerPrivate.RetDevicePath;
    gFileExplorerPrivate.RetDevicePath = NULL;
  }
  return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
}
