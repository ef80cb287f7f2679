// cp: copies files and directory trees to a new name or into an existing directory,
// asking before it overwrites. CopyOneFile is also the cross-volume half of mv.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>

#include "Level2Files.h"

namespace {

const ShellOptionSpec kCpOptions[] = {{u"-r", OptionFlag}, {u"-q", OptionFlag}, {nullptr, OptionTableEnd}};

// The copy buffer: one per copied file.
constexpr UINTN kCopyBlockSize = 4096;

// Suffix of the temporary file a replacement is written to before it takes the old
// file's place; a digit is added while the name is taken.
constexpr CHAR16 kReplacementSuffix[] = u".cp-new";
constexpr UINTN kReplacementNameTries = 10;

#define CpMessage(Id, ...) PrintHiiMessage(-1, -1, nullptr, (Id), mLevel2HiiHandle __VA_OPT__(, ) __VA_ARGS__)

BOOLEAN SameIgnoringCase(CONST CHAR16 *First, CONST CHAR16 *Second) {
  return mCollation->StriColl(mCollation, (CHAR16 *)First, (CHAR16 *)Second) == 0;
}

BOOLEAN HasMapName(CONST CHAR16 *Path) {
  return StrStr(Path, u":") != nullptr;
}

BOOLEAN EndsWithSeparator(CONST CHAR16 *Text) {
  UINTN Length = StrLen(Text);
  return Length > 0 && Text[Length - 1] == u'\\';
}

// Dir and Name joined by one "\\" (none added when either side supplies it).
CHAR16 *JoinPath(CONST CHAR16 *Dir, CONST CHAR16 *Name) {
  BOOLEAN Supplied = EndsWithSeparator(Dir) || Name[0] == u'\\';
  if (EndsWithSeparator(Dir) && Name[0] == u'\\') Name++;
  return JoinText(Dir, Supplied ? u"" : u"\\", Name);
}

// The root of the current directory's volume ("FS0:\\"), or null.
CHAR16 *CurrentVolumeRoot() {
  CONST CHAR16 *Cwd = CurrentDirectoryText(nullptr);
  if (Cwd == nullptr) return nullptr;
  CONST CHAR16 *Colon = StrStr(Cwd, u":");
  if (Colon == nullptr) return nullptr;
  CHAR16 *Root = (CHAR16 *)PoolAlloc((UINTN)(Colon - Cwd + 3) * sizeof(CHAR16));
  if (Root == nullptr) return nullptr;
  MemCopy(Root, Cwd, (UINTN)(Colon - Cwd + 1) * sizeof(CHAR16));
  Root[Colon - Cwd + 1] = u'\\';
  Root[Colon - Cwd + 2] = u'\0';
  return Root;
}

// Whether a destination exists. A name without wildcards is simply opened: expanding it
// as a pattern would list its whole directory for every copied file.
BOOLEAN DestinationExists(CONST CHAR16 *Name) {
  for (CONST CHAR16 *At = Name; *At != u'\0'; At++) {
    if (*At == u'*' || *At == u'?' || *At == u'[') return !EFI_ERROR(PathExistsCheck(Name));
  }
  SHELL_FILE_HANDLE Handle = nullptr;
  if (EFI_ERROR(OpenByPathName(Name, &Handle, EFI_FILE_MODE_READ, 0))) return FALSE;
  CloseOpenFile(&Handle);
  return TRUE;
}

// Asks before an existing destination is overwritten, keeping an All or a Cancel in
// the run's slot. Returns SHELL_SUCCESS to go on, SHELL_NOT_READY to skip the item,
// SHELL_ABORTED to stop.
constexpr SHELL_STATUS kSkipItem = SHELL_NOT_READY;
SHELL_STATUS AskBeforeOverwrite(VOID **Answer) {
  if (*Answer == nullptr) {
    VOID *Response = nullptr;
    AskForResponseHii(PromptYesNoAllCancel, STR_L2_OVERWRITE_PROMPT, mLevel2HiiHandle, &Response);
    if (Response == nullptr) return SHELL_ABORTED;
    UINT32 Kind = *(UINT32 *)Response;
    if (Kind == ResponseYes || Kind == ResponseNo) {
      PoolFree(Response);
      return Kind == ResponseYes ? SHELL_SUCCESS : kSkipItem;
    }
    if (Kind != ResponseAll) *(UINT32 *)Response = ResponseCancel;
    *Answer = Response;
  }
  return *(UINT32 *)*Answer == ResponseAll ? SHELL_SUCCESS : SHELL_ABORTED;
}

// Free space of the volume that holds an open file; FALSE when it cannot be read.
BOOLEAN ReadFreeSpace(SHELL_FILE_HANDLE Handle, UINT64 *FreeSpace) {
  EFI_FILE_PROTOCOL *File = (EFI_FILE_PROTOCOL *)Handle;
  UINTN Size = 0;
  if (File->GetInfo(File, &gEfiFileSystemInfoGuid, &Size, nullptr) != EFI_BUFFER_TOO_SMALL ||
      Size < SIZE_OF_EFI_FILE_SYSTEM_INFO)
    return FALSE;
  EFI_FILE_SYSTEM_INFO *Info = (EFI_FILE_SYSTEM_INFO *)PoolAllocZeroed(Size);
  if (Info == nullptr) return FALSE;
  BOOLEAN Read = !EFI_ERROR(File->GetInfo(File, &gEfiFileSystemInfoGuid, &Size, Info));
  if (Read) *FreeSpace = Info->FreeSpace;
  PoolFree(Info);
  return Read;
}

// Gives an open file a new name within its directory.
EFI_STATUS RenameOpenFile(SHELL_FILE_HANDLE Handle, CONST CHAR16 *NewName) {
  EFI_FILE_INFO *Old = InfoOfOpenFile(Handle);
  if (Old == nullptr) return EFI_DEVICE_ERROR;
  UINTN NameSize = StrSize(NewName);
  EFI_FILE_INFO *New = (EFI_FILE_INFO *)PoolAllocZeroed(SIZE_OF_EFI_FILE_INFO + NameSize);
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  if (New != nullptr) {
    MemCopy(New, Old, SIZE_OF_EFI_FILE_INFO);
    MemCopy(New->FileName, NewName, NameSize);
    New->Size = SIZE_OF_EFI_FILE_INFO + NameSize;
    Status = mShellFileFunctions.SetFileInfo(Handle, New);
    PoolFree(New);
  }
  PoolFree(Old);
  return Status;
}

// The last element of a path.
CONST CHAR16 *LeafOf(CONST CHAR16 *Path) {
  CONST CHAR16 *Leaf = Path;
  for (CONST CHAR16 *At = Path; *At != u'\0'; At++) {
    if (*At == u'\\' || *At == u':') Leaf = At + 1;
  }
  return Leaf;
}

// A name beside Destination that no file has yet, for the replacement to be written to
// (a file of that name may be the user's: it is never reused or deleted). Sets *Result
// when there is none.
CHAR16 *FreshReplacementName(CONST CHAR16 *Destination, CONST CHAR16 *CallerCommand, SHELL_STATUS *Result) {
  for (UINTN Try = 0; Try < kReplacementNameTries; Try++) {
    CHAR16 Digit[2] = {(CHAR16)(u'0' + Try), u'\0'};
    zorn::PoolString Name(JoinText(Destination, kReplacementSuffix, Try == 0 ? nullptr : Digit));
    if (!Name) {
      CpMessage(STR_L2_ALLOC_FAILED, CallerCommand);
      *Result = SHELL_OUT_OF_RESOURCES;
      return nullptr;
    }
    if (!DestinationExists(Name.get())) return Name.release();
  }
  CpMessage(STR_CP_DEST_CREATE_FAILED, CallerCommand, Destination);
  *Result = SHELL_ACCESS_DENIED;
  return nullptr;
}

// Copies the bytes of Source to Target in blocks of kCopyBlockSize.
SHELL_STATUS CopyBytes(SHELL_FILE_HANDLE Source, SHELL_FILE_HANDLE Target, CONST CHAR16 *SourceName,
                       CONST CHAR16 *DestinationName, CONST CHAR16 *CallerCommand) {
  VOID *Buffer = PoolAlloc(kCopyBlockSize);
  if (Buffer == nullptr) {
    CpMessage(STR_L2_ALLOC_FAILED, CallerCommand);
    return SHELL_OUT_OF_RESOURCES;
  }
  SHELL_STATUS Result = SHELL_SUCCESS;
  for (;;) {
    UINTN Size = kCopyBlockSize;
    EFI_STATUS Status = ReadOpenFile(Source, &Size, Buffer);
    if (EFI_ERROR(Status) || Size > kCopyBlockSize) {
      CpMessage(STR_CP_READ_ERROR, CallerCommand, SourceName);
      Result = EFI_ERROR(Status) ? ShellStatusFromEfi(Status) : SHELL_DEVICE_ERROR;
      break;
    }
    if (Size == 0) break;
    UINTN Written = Size;
    Status = WriteOpenFile(Target, &Written, Buffer);
    if (!EFI_ERROR(Status) && Written != Size) Status = EFI_DEVICE_ERROR;
    if (Status == EFI_VOLUME_FULL) {
      CpMessage(STR_CP_VOLUME_FULL, CallerCommand);
      Result = SHELL_VOLUME_FULL;
      break;
    }
    if (EFI_ERROR(Status)) {
      CpMessage(STR_CP_WRITE_ERROR, CallerCommand, DestinationName);
      Result = ShellStatusFromEfi(Status);
      break;
    }
    if (Size < kCopyBlockSize) break;
  }
  PoolFree(Buffer);
  return Result;
}

// Copies a regular file. An existing destination is replaced only once the whole new
// content is on the volume: the copy goes to a temporary file beside it first, so a
// failed copy leaves the old file as it was.
SHELL_STATUS CopyRegularFile(CONST CHAR16 *Source, CONST CHAR16 *Destination, BOOLEAN DestinationExists,
                             CONST CHAR16 *CallerCommand) {
  SHELL_FILE_HANDLE SourceHandle = nullptr;
  if (EFI_ERROR(OpenByPathName(Source, &SourceHandle, EFI_FILE_MODE_READ, 0))) {
    CpMessage(STR_CP_SOURCE_OPEN_FAILED, CallerCommand, Source);
    return SHELL_ACCESS_DENIED;
  }
  zorn::ScopeExit CloseSource([&] { CloseOpenFile(&SourceHandle); });
  SHELL_FILE_HANDLE OldHandle = nullptr;
  zorn::ScopeExit CloseOld([&] {
    if (OldHandle != nullptr) CloseOpenFile(&OldHandle);
  });
  zorn::PoolString TargetName;
  if (DestinationExists) {
    // The old file must be writable (so it can be replaced) and must not be a directory.
    EFI_STATUS Status = OpenByPathName(Destination, &OldHandle, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
    zorn::PoolPtr<EFI_FILE_INFO> Info(EFI_ERROR(Status) ? nullptr : InfoOfOpenFile(OldHandle));
    if (!Info || (Info->Attribute & EFI_FILE_DIRECTORY) != 0) {
      CpMessage(STR_CP_DEST_CREATE_FAILED, CallerCommand, Destination);
      return SHELL_ACCESS_DENIED;
    }
    SHELL_STATUS Result = SHELL_SUCCESS;
    TargetName.reset(FreshReplacementName(Destination, CallerCommand, &Result));
    if (!TargetName) return Result;
  }
  SHELL_FILE_HANDLE TargetHandle = nullptr;
  if (EFI_ERROR(OpenByPathName(TargetName ? TargetName.get() : Destination, &TargetHandle,
                               EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0))) {
    CpMessage(STR_CP_DEST_CREATE_FAILED, CallerCommand, Destination);
    return SHELL_ACCESS_DENIED;
  }
  // A partial file is never left looking complete: until the copy is kept, any exit
  // deletes it.
  BOOLEAN KeepTarget = FALSE;
  zorn::ScopeExit FinishTarget([&] {
    if (KeepTarget) {
      CloseOpenFile(&TargetHandle);
    } else {
      DeleteOpenFile(&TargetHandle);
    }
  });
  UINT64 SourceSize = 0, FreeSpace = 0;
  if (EFI_ERROR(FileSizeOf(SourceHandle, &SourceSize))) {
    CpMessage(STR_CP_READ_ERROR, CallerCommand, Source);
    return SHELL_DEVICE_ERROR;
  }
  // The whole new content needs room beside the old file: the old file's space is not
  // counted, because it comes back only once the new content is complete (freeing it
  // first would lose the old file whenever the copy then fails).
  if (ReadFreeSpace(TargetHandle, &FreeSpace) && FreeSpace < SourceSize) {
    CpMessage(STR_CP_VOLUME_FULL, CallerCommand);
    return SHELL_VOLUME_FULL;
  }
  SHELL_STATUS Result = CopyBytes(SourceHandle, TargetHandle, Source, Destination, CallerCommand);
  if (Result != SHELL_SUCCESS) return Result;
  if (OldHandle != nullptr) {
    // The new content is complete: the old file gives way to it. Once the old file is
    // gone the temporary file holds the only copy, so it stays even if the rename fails.
    EFI_STATUS Status = DeleteOpenFile(&OldHandle);
    OldHandle = nullptr;
    if (Status == EFI_SUCCESS) {
      KeepTarget = TRUE;
      Status = RenameOpenFile(TargetHandle, LeafOf(Destination));
    }
    if (Status != EFI_SUCCESS) {
      CpMessage(STR_CP_WRITE_ERROR, CallerCommand, Destination);
      return SHELL_ACCESS_DENIED;
    }
  }
  KeepTarget = TRUE;
  return SHELL_SUCCESS;
}

// Where one item of a list goes: a new name, or the item's name inside an existing
// directory. Null with *Result set when it cannot be worked out.
CHAR16 *DestinationPathFor(EFI_SHELL_FILE_INFO *Item, CONST CHAR16 *Destination, BOOLEAN IntoDirectory,
                           SHELL_STATUS *Result) {
  CONST CHAR16 *Cwd = CurrentDirectoryText(nullptr);
  CHAR16 *Directory = nullptr;
  if (HasMapName(Destination)) {
    Directory = JoinText(Destination, nullptr, nullptr);
  } else if (IntoDirectory && Destination[0] == u'\\') {
    CHAR16 *Root = CurrentVolumeRoot();
    if (Root != nullptr) {
      Directory = JoinText(Root, Destination + 1, nullptr);
      PoolFree(Root);
    } else if (Cwd != nullptr) {
      *Result = SHELL_OUT_OF_RESOURCES;
      return nullptr;
    }
  } else if (Cwd != nullptr) {
    Directory = JoinPath(Cwd, Destination);
  }
  if (Directory == nullptr) {
    if (Cwd == nullptr) {
      CpMessage(STR_L2_DIR_NOT_FOUND, u"cp", Destination);
      *Result = SHELL_INVALID_PARAMETER;
    } else {
      *Result = SHELL_OUT_OF_RESOURCES;
    }
    return nullptr;
  }
  if (!IntoDirectory) return Directory;
  CHAR16 *Path = JoinPath(Directory, Item->FileName);
  PoolFree(Directory);
  if (Path == nullptr) *Result = SHELL_OUT_OF_RESOURCES;
  return Path;
}

// Whether two paths name the same text up to Length characters, and both end there.
BOOLEAN SameLeadingText(CONST CHAR16 *First, CONST CHAR16 *Second, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    if (First[Index] != Second[Index] || First[Index] == u'\0') return FALSE;
  }
  return TRUE;
}

// Refusals that concern one item and its destination path. *CheckedParent is the
// destination directory whose parents this copy of a list has already found (null
// before the first): the items of one list mostly share it, and it is checked once.
SHELL_STATUS CheckItemAgainstDestination(EFI_SHELL_FILE_INFO *Item, CONST CHAR16 *DestPath,
                                         zorn::PoolString &CheckedParent) {
  CONST CHAR16 *Leaf = LeafOf(DestPath);
  UINTN ParentLength = (UINTN)(Leaf - DestPath);
  BOOLEAN Checked = CheckedParent && StrLen(CheckedParent.get()) == ParentLength &&
                    SameLeadingText(CheckedParent.get(), DestPath, ParentLength);
  if (!Checked) {
    if (EFI_ERROR(CheckParentDirectories(DestPath))) {
      CpMessage(STR_CP_PATH_MISSING, u"cp", DestPath);
      return SHELL_DEVICE_ERROR;
    }
    CHAR16 *Parent = (CHAR16 *)PoolAllocZeroed((ParentLength + 1) * sizeof(CHAR16));
    if (Parent != nullptr) MemCopy(Parent, DestPath, ParentLength * sizeof(CHAR16));
    CheckedParent.reset(Parent);
  }
  UINTN DestLength = StrLen(DestPath);
  UINTN SourceLength = StrLen(Item->FullName);
  if (FileEntryIsDirectory(Item) && !EFI_ERROR(PathIsDirectoryTest(DestPath)) &&
      (DestLength == 0 || CompareLeadingIgnoringCase(Item->FullName, DestPath, DestLength) == 0)) {
    CpMessage(STR_CP_DEST_PARENT, u"cp");
    return SHELL_INVALID_PARAMETER;
  }
  if (SameIgnoringCase(Item->FullName, DestPath) ||
      (DestLength >= SourceLength &&
       CompareLeadingIgnoringCase(DestPath, Item->FullName, SourceLength) == 0 &&
       (DestPath[SourceLength] == u'\0' || DestPath[SourceLength] == u'\\'))) {
    CpMessage(STR_CP_SAME, u"cp");
    return SHELL_INVALID_PARAMETER;
  }
  return SHELL_SUCCESS;
}

UINTN CountRealItems(EFI_SHELL_FILE_INFO *List) {
  UINTN Count = 0;
  for (EFI_SHELL_FILE_INFO *Item = FirstFileOfList(List); Item != nullptr;
       Item = NextFileOfList(List, Item)) {
    if (!IsDotEntryName(Item->FileName)) Count++;
  }
  return Count;
}

SHELL_STATUS CopyToDestination(EFI_SHELL_FILE_INFO *FileList, CONST CHAR16 *Destination, BOOLEAN Silent,
                               BOOLEAN Recursive) {
  EFI_SHELL_FILE_INFO *Matches = nullptr;
  if (EFI_ERROR(ExpandFileArgument(Destination, EFI_FILE_MODE_READ, &Matches)) || Matches == nullptr) {
    return CopyFileList(FileList, Destination, Silent, Recursive, nullptr, u"cp");
  }
  SHELL_STATUS Result;
  EFI_SHELL_FILE_INFO *Match = FirstFileOfList(Matches);
  if (CountFilesOfList(Matches) > 1) {
    CpMessage(STR_L2_AMBIGUOUS_DEST, u"cp", Destination);
    Result = SHELL_INVALID_PARAMETER;
  } else if (Match->Info != nullptr && (Match->Info->Attribute & EFI_FILE_READ_ONLY) != 0) {
    CpMessage(STR_CP_DEST_READ_ONLY, u"cp");
    Result = SHELL_ACCESS_DENIED;
  } else {
    Result = CopyFileList(FileList, Match->FullName, Silent, Recursive, nullptr, u"cp");
  }
  ReleaseFileList(&Matches);
  return Result;
}

// Whether Source is a directory: known from its list entry (IsDirectory TRUE or FALSE),
// or asked of the volume (any other value).
constexpr UINT8 kAskIfDirectory = 2;

SHELL_STATUS CopyOneItem(CONST CHAR16 *Source, CONST CHAR16 *Destination, VOID **Answer, BOOLEAN Silent,
                         CONST CHAR16 *CallerCommand, UINT8 IsDirectory) {
  if (Source == nullptr || Destination == nullptr || Answer == nullptr) return SHELL_INVALID_PARAMETER;
  if (WideCompare(Source, Destination) == 0) return SHELL_SUCCESS;
  BOOLEAN Exists = DestinationExists(Destination);
  if (Exists && !Silent) {
    SHELL_STATUS Asked = AskBeforeOverwrite(Answer);
    if (Asked == kSkipItem) return SHELL_SUCCESS;
    if (Asked != SHELL_SUCCESS) return Asked;
  }
  BOOLEAN SourceIsDirectory =
      IsDirectory == kAskIfDirectory ? !EFI_ERROR(PathIsDirectoryTest(Source)) : IsDirectory == TRUE;
  if (!SourceIsDirectory) return CopyRegularFile(Source, Destination, Exists, CallerCommand);

  SHELL_FILE_HANDLE Made = nullptr;
  if (EFI_ERROR(MakeDirectoryByName(Destination, &Made))) {
    CpMessage(STR_CP_DEST_DIR_FAILED, CallerCommand, Destination);
    return SHELL_ACCESS_DENIED;
  }
  if (Made != nullptr) CloseOpenFile(&Made);
  CHAR16 *Pattern = JoinText(Source, u"\\*", nullptr);
  CHAR16 *Into = JoinText(Destination, u"\\", nullptr);
  SHELL_STATUS Result = SHELL_OUT_OF_RESOURCES;
  if (Pattern != nullptr && Into != nullptr) {
    EFI_SHELL_FILE_INFO *List = nullptr;
    EFI_STATUS Status = ExpandFileArgument(Pattern, EFI_FILE_MODE_READ, &List);
    if (Status == EFI_NOT_FOUND) {
      Result = SHELL_SUCCESS;  // an empty directory
    } else if (EFI_ERROR(Status)) {
      // A listing that failed must not pass for an empty directory: mv would then
      // delete a source that was never copied.
      CpMessage(STR_CP_READ_ERROR, CallerCommand, Source);
      Result = ShellStatusFromEfi(Status);
    } else {
      Result = CopyFileList(List, Into, Silent, TRUE, Answer, CallerCommand);
    }
    ReleaseFileList(&List);
  } else {
    CpMessage(STR_L2_ALLOC_FAILED, CallerCommand);
  }
  if (Pattern != nullptr) PoolFree(Pattern);
  if (Into != nullptr) PoolFree(Into);
  return Result;
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI CopyOneFile(CONST CHAR16 *Source, CONST CHAR16 *Destination, VOID **Answer,
                                           BOOLEAN Silent, CONST CHAR16 *CallerCommand) {
  return CopyOneItem(Source, Destination, Answer, Silent, CallerCommand, kAskIfDirectory);
}

extern "C" SHELL_STATUS EFIAPI CopyFileList(EFI_SHELL_FILE_INFO *FileList, CONST CHAR16 *Destination,
                                            BOOLEAN Silent, BOOLEAN Recursive, VOID **Answer,
                                            CONST CHAR16 *CallerCommand) {
  CHAR16 *Dest = nullptr;
  EFI_STATUS Status = DuplicateWithoutQuotes(&Dest, Destination);
  if (EFI_ERROR(Status) || Dest == nullptr) {
    return Status == EFI_OUT_OF_RESOURCES ? SHELL_OUT_OF_RESOURCES : SHELL_INVALID_PARAMETER;
  }
  BOOLEAN TopLevel = Answer == nullptr;
  BOOLEAN DestIsDirectory = !EFI_ERROR(PathIsDirectoryTest(Dest));
  UINTN Count = CountRealItems(FileList);
  SHELL_STATUS Result = SHELL_SUCCESS;
  if (!DestIsDirectory && Count > 1) {
    CpMessage(STR_L2_NOT_A_DIR, CallerCommand, Dest);
    Result = SHELL_INVALID_PARAMETER;
  }
  for (EFI_SHELL_FILE_INFO *Item = FirstFileOfList(FileList); Result == SHELL_SUCCESS && Item != nullptr;
       Item = NextFileOfList(FileList, Item)) {
    if (IsDotEntryName(Item->FileName) || !FileEntryIsDirectory(Item)) continue;
    if (!Recursive) {
      CpMessage(STR_CP_DIRECTORY_NEEDS_R, CallerCommand);
      Result = SHELL_INVALID_PARAMETER;
    } else if (!DestIsDirectory) {
      CpMessage(STR_L2_NOT_A_DIR, CallerCommand, Dest);
      Result = SHELL_INVALID_PARAMETER;
    }
  }
  CHAR16 *CopyingText = HiiStringFetch(mLevel2HiiHandle, STR_CP_COPYING, nullptr);
  CHAR16 *OkText = HiiStringFetch(mLevel2HiiHandle, STR_L2_OK, nullptr);
  if (Result == SHELL_SUCCESS && (CopyingText == nullptr || OkText == nullptr))
    Result = SHELL_OUT_OF_RESOURCES;

  // This level's own copy of the lasting answer: what is answered below does not come up.
  VOID *Slot = nullptr;
  if (!TopLevel && *Answer != nullptr) {
    Slot = PoolAllocateCopy(sizeof(UINT32), *Answer);
    if (Slot == nullptr) Result = SHELL_OUT_OF_RESOURCES;
  }
  BOOLEAN IntoDirectory = DestIsDirectory || Count != 1;
  zorn::PoolString CheckedParent;
  for (EFI_SHELL_FILE_INFO *Item = FirstFileOfList(FileList); Result == SHELL_SUCCESS && Item != nullptr;
       Item = NextFileOfList(FileList, Item)) {
    if (IsDotEntryName(Item->FileName)) continue;
    if (BreakKeyPressed()) {
      // A walk cut short is not a complete copy (mv deletes its source only after one).
      Result = SHELL_ABORTED;
      break;
    }
    CHAR16 *DestPath = DestinationPathFor(Item, Dest, IntoDirectory, &Result);
    if (DestPath == nullptr) break;
    TidyPathText(DestPath);
    Result = CheckItemAgainstDestination(Item, DestPath, CheckedParent);
    if (Result == SHELL_SUCCESS) {
      if (!Silent) PrintColored(-1, -1, CopyingText, Item->FullName, DestPath);
      // The item's own record says whether it is a directory (a record without
      // information leaves it to the volume).
      UINT8 IsDirectory = Item->Info == nullptr ? kAskIfDirectory : (UINT8)FileEntryIsDirectory(Item);
      Result = CopyOneItem(Item->FullName, DestPath, &Slot, Silent, CallerCommand, IsDirectory);
    }
    PoolFree(DestPath);
  }
  if (Result == SHELL_SUCCESS && TopLevel) PrintColored(-1, -1, u"%s", OkText);
  if (Slot != nullptr) PoolFree(Slot);
  if (CopyingText != nullptr) PoolFree(CopyingText);
  if (OkText != nullptr) PoolFree(OkText);
  PoolFree(Dest);
  return Result;
}

extern "C" SHELL_STATUS EFIAPI RunCommandCp(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ListLink *Arguments = nullptr;
  SHELL_STATUS Result = Level2ParseCommandLine(u"cp", kCpOptions, &Arguments);
  if (Result != SHELL_SUCCESS) return Result;
  BOOLEAN Silent = mShellProtocol->BatchIsActive() || OptionIsPresent(Arguments, u"-q");
  BOOLEAN Recursive = OptionIsPresent(Arguments, u"-r");
  UINTN Count = CountPositionalArguments(Arguments);
  const UINT64 ReadWrite = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
  EFI_SHELL_FILE_INFO *Sources = nullptr;

  if (Count < 2) {
    CpMessage(STR_L2_TOO_FEW, u"cp");
    Result = SHELL_INVALID_PARAMETER;
  } else if (Count == 2) {
    CONST CHAR16 *Source = PositionalArgument(Arguments, 1);
    CONST CHAR16 *Cwd = CurrentDirectoryText(nullptr);
    if (Cwd == nullptr) {
      CpMessage(STR_L2_NO_CWD, u"cp");
      Result = SHELL_INVALID_PARAMETER;
    } else if (EFI_ERROR(ExpandFileArgument(Source, ReadWrite, &Sources)) || Sources == nullptr) {
      CpMessage(STR_L2_FILE_NOT_FOUND, u"cp", Source);
      Result = SHELL_NOT_FOUND;
    } else {
      CHAR16 *Here = JoinText(Cwd, nullptr, nullptr);
      if (Here == nullptr) {
        CpMessage(STR_L2_ALLOC_FAILED, u"cp");
        Result = SHELL_OUT_OF_RESOURCES;
      } else {
        Result = CopyToDestination(Sources, Here, Silent, Recursive);
        PoolFree(Here);
      }
    }
  } else {
    for (UINTN Index = 1; Index + 1 < Count && !BreakKeyPressed(); Index++) {
      CONST CHAR16 *Source = PositionalArgument(Arguments, Index);
      if (EFI_ERROR(ExpandFileArgument(Source, ReadWrite, &Sources)) || Sources == nullptr) {
        CpMessage(STR_L2_FILE_NOT_FOUND, u"cp", Source);
        Result = SHELL_NOT_FOUND;
        break;
      }
    }
    CHAR16 *Destination = JoinText(PositionalArgument(Arguments, Count - 1), nullptr, nullptr);
    if (Result == SHELL_SUCCESS && Destination == nullptr) Result = SHELL_OUT_OF_RESOURCES;
    if (Result == SHELL_SUCCESS) {
      TidyPathText(Destination);
      Result = CopyToDestination(Sources, Destination, Silent, Recursive);
    }
    if (Sources != nullptr && EFI_ERROR(ReleaseFileList(&Sources)) && Result == SHELL_SUCCESS) {
      CpMessage(STR_L2_FILE_ERROR, u"cp", Destination, EFI_ACCESS_DENIED);
      Result = SHELL_ACCESS_DENIED;
    }
    if (Destination != nullptr) PoolFree(Destination);
  }
  if (Sources != nullptr) ReleaseFileList(&Sources);
  ReleaseArgumentList(Arguments);
  if (BreakKeyPressed()) return SHELL_ABORTED;
  return Result;
}
