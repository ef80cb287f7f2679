// The explorer's menus: the volume list and the listing of one directory, each entry with
// its file context, and the extension filter.
#include <Guid/FileInfo.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerLib.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "FileExplorerInternal.h"

namespace file_explorer {

namespace {

// The first size of a directory record buffer; a longer record grows it up to the
// largest record a name of 0x7FFF characters can make.
constexpr UINTN InfoBufferSize = 1112;
constexpr UINTN MaxInfoBufferSize = SIZE_OF_EFI_FILE_INFO + 0x8000 * sizeof(CHAR16);
// The volume line "label, [path]": 480 bytes.
constexpr UINTN VolumeLineSize = 480;

// The string ids of the entries: entry i of every page shows its text under the same
// id, written over for each new page, so that walking directories does not grow the
// package list without end.
EFI_STRING_ID *mEntryTokens = NULL;
UINTN mEntryTokenCount = 0;
UINTN mEntryTokenCapacity = 0;

EFI_STRING_ID EntryToken(UINTN Index, CONST CHAR16 *Text) {
  EFI_HII_HANDLE Handle = gFileExplorerPrivate.FeHiiHandle;
  if (Index < mEntryTokenCount) {
    EFI_STRING_ID Id = HiiStringStore(Handle, mEntryTokens[Index], Text);
    if (Id != 0) return Id;
  }
  EFI_STRING_ID Id = HiiStringStore(Handle, 0, Text);
  if (Id == 0 || Index != mEntryTokenCount) return Id;
  if (mEntryTokenCount == mEntryTokenCapacity) {
    UINTN Capacity = mEntryTokenCapacity == 0 ? 256 : mEntryTokenCapacity * 2;
    auto *Grown = static_cast<EFI_STRING_ID *>(PoolRealloc(mEntryTokenCapacity * sizeof(EFI_STRING_ID),
                                                           Capacity * sizeof(EFI_STRING_ID), mEntryTokens));
    if (Grown == NULL) return Id;
    mEntryTokens = Grown;
    mEntryTokenCapacity = Capacity;
  }
  mEntryTokens[mEntryTokenCount++] = Id;
  return Id;
}

CHAR16 Lower(CHAR16 C) {
  return (C >= u'A' && C <= u'Z') ? (CHAR16)(C - u'A' + u'a') : C;
}

VOID CloseHandle(EFI_FILE_PROTOCOL *Handle) {
  if (Handle != NULL) Handle->Close(Handle);
}

// The label of the volume behind Root: its label, or the texts for an empty label and
// for a volume that gives no label information.
CHAR16 *VolumeLabel(EFI_FILE_PROTOCOL *Root) {
  UINTN Size = 0;
  EFI_STATUS Status = Root->GetInfo(Root, &gEfiFileSystemVolumeLabelInfoIdGuid, &Size, NULL);
  zorn::PoolPtr<CHAR16[]> Info;
  if (Status == EFI_BUFFER_TOO_SMALL && Size >= sizeof(CHAR16) && Size <= 0x10000) {
    Info = zorn::PoolAllocArray<CHAR16>(Size / sizeof(CHAR16) + 1);
    if (!Info) return NULL;
    Status = Root->GetInfo(Root, &gEfiFileSystemVolumeLabelInfoIdGuid, &Size, Info.get());
  } else if (!EFI_ERROR(Status)) {
    Status = EFI_DEVICE_ERROR;
  }
  if (EFI_ERROR(Status)) return ExplorerStringDuplicate(u"NO FILE SYSTEM INFO");
  // The label is ended inside the record, whatever the volume wrote.
  Info[Size / sizeof(CHAR16) < 0x8000 ? Size / sizeof(CHAR16) : 0x7FFF] = 0;
  if (Info[0] == 0) return ExplorerStringDuplicate(u"NO VOLUME LABEL");
  return ExplorerStringDuplicate(Info.get());
}

// Fills a volume entry for Handle; FALSE when its volume cannot be opened (the entry is
// then left out), with *OutOfMemory set when that was the reason.
BOOLEAN VolumeEntryFill(MenuEntry *Entry, EFI_HANDLE Handle, BOOLEAN *OutOfMemory) {
  FileContext *Context = Entry->Context;
  Context->DeviceHandle = Handle;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&FileSystem)) ||
      FileSystem == NULL || EFI_ERROR(FileSystem->OpenVolume(FileSystem, &Context->FileHandle))) {
    Context->FileHandle = NULL;
    return FALSE;
  }
  Context->IsRoot = TRUE;
  Context->IsDir = TRUE;
  Entry->HelpString = DevicePathAsText(GetHandleDevicePath(Handle), FALSE, TRUE);
  if (Entry->HelpString == NULL) Entry->HelpString = ExplorerStringDuplicate(u"");
  Context->FileName = ExplorerStringDuplicate(u"\\");
  Context->DevicePath = BmFileDevicePath(Handle, u"\\");
  zorn::PoolString Label(VolumeLabel(Context->FileHandle));
  Entry->DisplayString = static_cast<CHAR16 *>(PoolAllocZeroed(VolumeLineSize));
  if (Entry->HelpString == NULL || Context->FileName == NULL || Context->DevicePath == NULL || !Label ||
      Entry->DisplayString == NULL) {
    *OutOfMemory = TRUE;
    return FALSE;
  }
  WideFormat(Entry->DisplayString, VolumeLineSize, u"%s, [%s]", Label.get(), Entry->HelpString);
  return TRUE;
}

// Reads the next directory record into *Buffer (grown when a record is longer); FALSE
// at the end of the directory, on an error and on a malformed record.
BOOLEAN NextRecord(EFI_FILE_PROTOCOL *Directory, zorn::PoolPtr<UINT8[]> &Buffer, UINTN &BufferSize) {
  UINTN Size = BufferSize;
  EFI_STATUS Status = Directory->Read(Directory, &Size, Buffer.get());
  if (Status == EFI_BUFFER_TOO_SMALL && Size > BufferSize && Size <= MaxInfoBufferSize) {
    zorn::PoolPtr<UINT8[]> Larger = zorn::PoolAllocArray<UINT8>(Size);
    if (!Larger) return FALSE;
    Buffer = zorn::Move(Larger);
    BufferSize = Size;
    Status = Directory->Read(Directory, &Size, Buffer.get());
  }
  if (EFI_ERROR(Status) || Size == 0) return FALSE;
  // The record must hold its fixed part and a name ended inside what was read.
  if (Size > BufferSize || Size < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16)) return FALSE;
  CONST CHAR16 *Name = reinterpret_cast<EFI_FILE_INFO *>(Buffer.get())->FileName;
  UINTN Characters = (Size - SIZE_OF_EFI_FILE_INFO) / sizeof(CHAR16);
  return StrnLenS(Name, Characters) < Characters;
}

// Appends the entry for one directory record to TheMenu.
EFI_STATUS ListedEntryAdd(Menu *TheMenu, CONST CHAR16 *DirectoryName, CONST EFI_FILE_INFO *Info) {
  BOOLEAN IsDir = (Info->Attribute & EFI_FILE_DIRECTORY) != 0;
  MenuEntry *Entry = ExplorerMenuEntryNew();
  if (Entry == NULL) return EFI_OUT_OF_RESOURCES;
  FileContext *Context = Entry->Context;
  Context->DeviceHandle = TheMenu->DeviceHandle;
  Context->FileHandle = TheMenu->Directory;
  Context->IsDir = IsDir;
  Context->FileName = JoinFilePathText(DirectoryName, Info->FileName);
  if (Context->FileName != NULL)
    Context->DevicePath = BmFileDevicePath(TheMenu->DeviceHandle, Context->FileName);
  if (IsDir) {
    UINTN Size = StrSize(Info->FileName) + 2 * sizeof(CHAR16);
    Entry->DisplayString = static_cast<CHAR16 *>(PoolAllocZeroed(Size));
    if (Entry->DisplayString != NULL) WideFormat(Entry->DisplayString, Size, u"<%s>", Info->FileName);
  } else {
    Entry->DisplayString = ExplorerStringDuplicate(Info->FileName);
  }
  if (Context->FileName == NULL || Context->DevicePath == NULL || Entry->DisplayString == NULL) {
    ExplorerMenuEntryRelease(Entry);
    return EFI_OUT_OF_RESOURCES;
  }
  Entry->DisplayStringToken = EntryToken(TheMenu->MenuNumber, Entry->DisplayString);
  MenuLinkAppend(TheMenu, &Entry->Link);
  return EFI_SUCCESS;
}

// Two passes over the open directory: its directories, then the files that pass the
// filter. A directory that cannot be read gives what was read so far.
EFI_STATUS DirectoryList(Menu *TheMenu) {
  UINTN BufferSize = InfoBufferSize;
  zorn::PoolPtr<UINT8[]> Buffer = zorn::PoolAllocArray<UINT8>(BufferSize);
  if (!Buffer) return EFI_OUT_OF_RESOURCES;
  for (UINTN Pass = 0; Pass < 2; Pass++) {
    if (EFI_ERROR(TheMenu->Directory->SetPosition(TheMenu->Directory, 0))) break;
    while (TheMenu->MenuNumber < MaxPageEntries && NextRecord(TheMenu->Directory, Buffer, BufferSize)) {
      CONST EFI_FILE_INFO *Info = reinterpret_cast<EFI_FILE_INFO *>(Buffer.get());
      BOOLEAN IsDir = (Info->Attribute & EFI_FILE_DIRECTORY) != 0;
      if (IsDir != (Pass == 0)) continue;
      if (!IsDir && !ExplorerFileMatches(Info->FileName, gFileExplorerPrivate.FileType)) continue;
      EFI_STATUS Status = ListedEntryAdd(TheMenu, TheMenu->DirectoryName, Info);
      if (EFI_ERROR(Status)) return Status;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

CHAR16 *ExplorerStringDuplicate(CONST CHAR16 *String) {
  if (String == NULL) return NULL;
  return static_cast<CHAR16 *>(PoolAllocateCopy(StrSize(String), String));
}

MenuEntry *ExplorerMenuEntryNew() {
  zorn::PoolPtr<MenuEntry> Entry = zorn::PoolAllocRecord<MenuEntry>();
  if (!Entry) return NULL;
  Entry->Context = static_cast<FileContext *>(PoolAllocZeroed(sizeof(FileContext)));
  if (Entry->Context == NULL) return NULL;
  Entry->Signature = EntrySignature;
  return Entry.release();
}

VOID ExplorerMenuEntryRelease(MenuEntry *Entry) {
  if (Entry == NULL) return;
  ASSERT(Entry->Signature == EntrySignature);
  FileContext *Context = Entry->Context;
  if (Context != NULL) {
    if (Context->IsRoot) CloseHandle(Context->FileHandle);
    if (Context->DevicePath != NULL) PoolFree(Context->DevicePath);
    if (Context->FileName != NULL) PoolFree(Context->FileName);
    PoolFree(Context);
  }
  if (Entry->DisplayString != NULL) PoolFree(Entry->DisplayString);
  if (Entry->HelpString != NULL) PoolFree(Entry->HelpString);
  Entry->Signature = 0;
  PoolFree(Entry);
}

Menu *ExplorerMenuNew() {
  Menu *TheMenu = static_cast<Menu *>(PoolAllocZeroed(sizeof(Menu)));
  if (TheMenu == NULL) return NULL;
  TheMenu->Signature = MenuSignature;
  ListInit(&TheMenu->Head);
  return TheMenu;
}

VOID ExplorerMenuRelease(Menu *TheMenu) {
  if (TheMenu == NULL) return;
  ASSERT(TheMenu->Signature == MenuSignature);
  ListLink *Link = TheMenu->Head.ForwardLink;
  while (Link != &TheMenu->Head) {
    ListLink *Next = Link->ForwardLink;
    ExplorerMenuEntryRelease(BASE_CR(Link, MenuEntry, Link));
    Link = Next;
  }
  ListInit(&TheMenu->Head);
  CloseHandle(TheMenu->Directory);
  if (TheMenu->DirectoryName != NULL) PoolFree(TheMenu->DirectoryName);
  TheMenu->Signature = 0;
  PoolFree(TheMenu);
}

MenuEntry *ExplorerMenuEntryAt(Menu *TheMenu, UINTN Index) {
  if (TheMenu == NULL || Index >= TheMenu->MenuNumber) return NULL;
  ListLink *Link = TheMenu->Head.ForwardLink;
  for (UINTN At = 0; At < Index && Link != &TheMenu->Head; At++) Link = Link->ForwardLink;
  if (Link == &TheMenu->Head) return NULL;
  MenuEntry *Entry = BASE_CR(Link, MenuEntry, Link);
  ASSERT(Entry->Signature == EntrySignature);
  return Entry;
}

BOOLEAN ExplorerFileMatches(CONST CHAR16 *FileName, CONST CHAR16 *FileType) {
  if (FileType == NULL || FileName[0] == 0) return TRUE;
  CONST CHAR16 *Dot = NULL;
  for (CONST CHAR16 *C = FileName + 1; *C != 0; C++) {
    if (*C == u'.') Dot = C;
  }
  if (Dot == NULL) return TRUE;
  // The extension must equal one of the filter's, each ended by ";" or the end.
  CONST CHAR16 *Type = FileType;
  while (*Type != 0) {
    UINTN Index = 0;
    while (Dot[Index] != 0 && Type[Index] != 0 && Type[Index] != u';' && Lower(Dot[Index]) == Type[Index])
      Index++;
    if (Dot[Index] == 0 && (Type[Index] == 0 || Type[Index] == u';')) return TRUE;
    while (*Type != 0 && *Type != u';') Type++;
    if (*Type == u';') Type++;
  }
  return FALSE;
}

EFI_STATUS ExplorerVolumeMenuBuild(Menu **Result) {
  *Result = NULL;
  Menu *TheMenu = ExplorerMenuNew();
  if (TheMenu == NULL) return EFI_OUT_OF_RESOURCES;
  zorn::ScopeExit ReleaseOnError([&] { ExplorerMenuRelease(TheMenu); });
  UINTN Count = 0;
  zorn::PoolPtr<EFI_HANDLE[]> Handles;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, NULL, &Count,
                                        Handles.out())))
    Count = 0;
  for (UINTN Index = 0; Index < Count && TheMenu->MenuNumber < MaxPageEntries; Index++) {
    MenuEntry *Entry = ExplorerMenuEntryNew();
    if (Entry == NULL) return EFI_OUT_OF_RESOURCES;
    BOOLEAN OutOfMemory = FALSE;
    if (!VolumeEntryFill(Entry, Handles[Index], &OutOfMemory)) {
      ExplorerMenuEntryRelease(Entry);
      if (OutOfMemory) return EFI_OUT_OF_RESOURCES;
      continue;
    }
    Entry->DisplayStringToken = EntryToken(TheMenu->MenuNumber, Entry->DisplayString);
    MenuLinkAppend(TheMenu, &Entry->Link);
  }
  ReleaseOnError.dismiss();
  *Result = TheMenu;
  return EFI_SUCCESS;
}

EFI_STATUS ExplorerDirectoryOpen(UINTN Index) {
  Menu *Current = gFileExplorerPrivate.CurrentMenu;
  MenuEntry *Entry = ExplorerMenuEntryAt(Current, Index);
  if (Entry == NULL || !Entry->Context->IsDir) return EFI_NOT_FOUND;
  FileContext *Context = Entry->Context;
  Menu *Listing = ExplorerMenuNew();
  if (Listing == NULL) return EFI_OUT_OF_RESOURCES;
  zorn::ScopeExit ReleaseOnError([&] { ExplorerMenuRelease(Listing); });
  Listing->DeviceHandle = Context->DeviceHandle;
  Listing->DirectoryName = ExplorerStringDuplicate(Context->FileName);
  if (Listing->DirectoryName == NULL) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = Context->FileHandle->Open(Context->FileHandle, &Listing->Directory, Context->FileName,
                                                EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) {
    Listing->Directory = NULL;
    return Status;
  }
  Status = DirectoryList(Listing);
  if (EFI_ERROR(Status)) return Status;
  ReleaseOnError.dismiss();
  // The old menu goes with its handles (the listing has its own).
  gFileExplorerPrivate.CurrentMenu = Listing;
  ExplorerMenuRelease(Current);
  return ExplorerPageRebuild();
}

VOID ExplorerEntryTokensForget() {
  if (mEntryTokens != NULL) PoolFree(mEntryTokens);
  mEntryTokens = NULL;
  mEntryTokenCount = mEntryTokenCapacity = 0;
}

}  // namespace file_explorer
