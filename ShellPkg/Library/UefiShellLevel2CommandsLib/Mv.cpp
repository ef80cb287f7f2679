// mv: renames items within a volume through their file-information records, and moves
// them between volumes by copying and then deleting the source.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>

#include "Level2Files.h"

namespace {

// Expands each source argument into a list of open items and moves the list to one destination.
// MoveFileList resolves the destination once, then for each item builds a target path, applies the
// refusals, asks about an existing target, and either renames or copies and deletes. The overwrite
// answer is shared by all lists of one command, so a reply for all items also covers later source
// arguments. Most failures are recorded while the run goes on; an abort or a lack of memory ends
// the current list.
const ShellOptionSpec kMvOptions[] = {{nullptr, OptionTableEnd}};

// __VA_OPT__ drops the comma when a message takes no arguments, as in
// MvMessage(STR_MV_CURRENT_DIR).
#define MvMessage(Id, ...) PrintHiiMessage(-1, -1, nullptr, (Id), mLevel2HiiHandle __VA_OPT__(, ) __VA_ARGS__)

// Size of the record up to its FileName member. The name's own bytes, terminator included, are
// added on top wherever a record is built.
constexpr UINTN kFixedInfoSize = SIZE_OF_EFI_FILE_INFO;

BOOLEAN SameIgnoringCase(CONST CHAR16 *First, CONST CHAR16 *Second) {
  return mCollation->StriColl(mCollation, (CHAR16 *)First, (CHAR16 *)Second) == 0;
}

BOOLEAN EndsWithSeparator(CONST CHAR16 *Text) {
  UINTN Length = StrLen(Text);
  return Length > 0 && Text[Length - 1] == u'\\';
}

// Joins with a single separator at the seam: "fs0:\d" and "x" give "fs0:\d\x", and "fs0:\d\" with
// "\x" gives the same, because one of the two separators is skipped. The caller frees the result
// and must check it for null.
CHAR16 *JoinPath(CONST CHAR16 *Dir, CONST CHAR16 *Name) {
  BOOLEAN Supplied = EndsWithSeparator(Dir) || Name[0] == u'\\';
  if (EndsWithSeparator(Dir) && Name[0] == u'\\') Name++;
  return JoinText(Dir, Supplied ? u"" : u"\\", Name);
}

// Shortens the text in place, so "fs0:\" becomes "fs0:" and a text made up of separators becomes
// empty.
VOID DropTrailingSeparators(CHAR16 *Text) {
  UINTN Length = StrLen(Text);
  while (Length > 0 && Text[Length - 1] == u'\\') Text[--Length] = u'\0';
}

// The map name of a path (the text before ":"), or of Fallback when the path has none;
// a new string, or null when neither has one.
CHAR16 *MapNameOf(CONST CHAR16 *Path, CONST CHAR16 *Fallback) {
  CONST CHAR16 *Colon = StrStr(Path, u":");
  if (Colon == nullptr) {
    if (Fallback == nullptr) return nullptr;
    Path = Fallback;
    Colon = StrStr(Path, u":");
    if (Colon == nullptr) return nullptr;
  }
  // For "fs0:\a" the colon is at index 3, so four characters are allocated and "fs0" is stored
  // without its colon.
  UINTN Length = (UINTN)(Colon - Path);
  CHAR16 *Name = (CHAR16 *)PoolAlloc((Length + 1) * sizeof(CHAR16));
  if (Name == nullptr) return nullptr;
  MemCopy(Name, Path, Length * sizeof(CHAR16));
  Name[Length] = u'\0';
  return Name;
}

// A path without a map name counts as lying on the current directory's volume. If either name
// stays unknown, the answer is FALSE and the caller takes the rename route.
BOOLEAN IsOtherVolume(CONST CHAR16 *Source, CONST CHAR16 *Target, CONST CHAR16 *Cwd) {
  CHAR16 *SourceMap = MapNameOf(Source, Cwd);
  CHAR16 *TargetMap = MapNameOf(Target, Cwd);
  BOOLEAN Other = SourceMap != nullptr && TargetMap != nullptr && !SameIgnoringCase(SourceMap, TargetMap);
  if (SourceMap != nullptr) PoolFree(SourceMap);
  if (TargetMap != nullptr) PoolFree(TargetMap);
  return Other;
}

// The current directory equals the item or lies inside it (compared upper-cased).
BOOLEAN HoldsCurrentDirectory(EFI_SHELL_FILE_INFO *Item, CONST CHAR16 *Cwd, BOOLEAN *NoMemory) {
  CHAR16 *Here = JoinText(Cwd, nullptr, nullptr);
  CHAR16 *Name = JoinText(Item->FullName, nullptr, nullptr);
  BOOLEAN Holds = FALSE;
  *NoMemory = Here == nullptr || Name == nullptr;
  if (!*NoMemory) {
    // Cwd arrives with a separator appended and the item's name may end in one too. Both are
    // stripped so that equal directories compare equal.
    DropTrailingSeparators(Here);
    DropTrailingSeparators(Name);
    mCollation->StrUpr(mCollation, Here);
    mCollation->StrUpr(mCollation, Name);
    UINTN Length = StrLen(Name);
    // The character after the prefix must be a separator, otherwise a sibling would match:
    // "FS0:\AB" starts with "FS0:\A" but has "B" at index 6. Here[Length] is read after the prefix
    // has matched, so the index is within the string.
    Holds = WideCompare(Here, Name) == 0 || (WideCompareN(Here, Name, Length) == 0 && Here[Length] == u'\\');
  }
  if (Here != nullptr) PoolFree(Here);
  if (Name != nullptr) PoolFree(Name);
  return Holds;
}

// The target lies at or below the item itself.
BOOLEAN TargetInsideItem(CONST CHAR16 *Target, CONST CHAR16 *FullName) {
  CHAR16 *Bare = JoinText(Target[0] == u'\\' ? Target + 1 : Target, nullptr, nullptr);
  // Without memory the comparison cannot be made, so the move is refused rather than risked.
  if (Bare == nullptr) return TRUE;
  DropTrailingSeparators(Bare);
  UINTN Length = StrLen(FullName);
  // With FullName "fs0:\a", both "fs0:\A" and "fs0:\a\b" count as inside, while "fs0:\ab" does
  // not. Equality matters as well: it stops an item from being moved onto itself, where the old
  // target would be deleted before the rename.
  BOOLEAN Inside = SameIgnoringCase(Bare, FullName) ||
                   (StrLen(Bare) > Length && CompareLeadingIgnoringCase(Bare, FullName, Length) == 0 &&
                    Bare[Length] == u'\\');
  PoolFree(Bare);
  return Inside;
}

// Renames an item within its volume: Target without its map name becomes the new name.
EFI_STATUS RenameWithinVolume(EFI_SHELL_FILE_INFO *Item, CONST CHAR16 *Target) {
  CONST CHAR16 *Colon = StrStr(Target, u":");
  CONST CHAR16 *Path = Colon != nullptr ? Colon + 1 : Target;
  // The new name is given from the volume's root: "fs0:\dir\new" becomes "\dir\new", and a
  // separator is put in front if the path lacks one.
  CHAR16 *NewName = JoinText(Path[0] == u'\\' ? u"" : u"\\", Path, nullptr);
  // A trailing separator means the target is a directory to move into, so the item keeps its own
  // file name below it.
  if (NewName != nullptr && EndsWithSeparator(NewName)) {
    CHAR16 *Longer = JoinPath(NewName, Item->FileName);
    PoolFree(NewName);
    NewName = Longer;
  }
  EFI_FILE_INFO *Info = nullptr;
  if (NewName != nullptr && Item->Info != nullptr) {
    Info = (EFI_FILE_INFO *)PoolAllocZeroed(kFixedInfoSize + StrSize(NewName));
  }
  if (Info == nullptr) {
    if (NewName != nullptr) PoolFree(NewName);
    MvMessage(STR_L2_NO_MEMORY, u"mv");
    return EFI_OUT_OF_RESOURCES;
  }
  // The fixed part is copied from the item so that its attributes and times stay as they were.
  // Only the name and the Size that covers it change; for "\new" StrSize is 10 bytes, so Size is
  // kFixedInfoSize + 10.
  MemCopy(Info, Item->Info, kFixedInfoSize);
  MemCopy(Info->FileName, NewName, StrSize(NewName));
  Info->Size = kFixedInfoSize + StrSize(NewName);
  EFI_STATUS Status = mShellFileFunctions.SetFileInfo(Item->Handle, Info);
  PoolFree(Info);
  PoolFree(NewName);
  if (EFI_ERROR(Status)) MvMessage(STR_L2_STATUS, u"mv", Status);
  return Status;
}

SHELL_STATUS ItemResultOf(EFI_STATUS Status) {
  switch (Status) {
    case EFI_SECURITY_VIOLATION:
      return SHELL_SECURITY_VIOLATION;
    case EFI_WRITE_PROTECTED:
      return SHELL_WRITE_PROTECTED;
    case EFI_OUT_OF_RESOURCES:
      return SHELL_OUT_OF_RESOURCES;
    case EFI_DEVICE_ERROR:
      return SHELL_DEVICE_ERROR;
    case EFI_ACCESS_DENIED:
      return SHELL_ACCESS_DENIED;
    case EFI_VOLUME_FULL:
      return SHELL_VOLUME_FULL;
    default:
      return SHELL_INVALID_PARAMETER;
  }
}

// Carries a copy result into the EFI status that MoveFileList keeps for both routes, which
// ItemResultOf then turns back. A full volume survives the round trip as SHELL_VOLUME_FULL, while
// codes not listed become EFI_UNSUPPORTED and end as SHELL_INVALID_PARAMETER.
EFI_STATUS EfiStatusOfCopy(SHELL_STATUS Result) {
  switch (Result) {
    case SHELL_ABORTED:
      return EFI_ABORTED;
    case SHELL_ACCESS_DENIED:
      return EFI_ACCESS_DENIED;
    case SHELL_VOLUME_FULL:
      return EFI_VOLUME_FULL;
    default:
      return EFI_UNSUPPORTED;
  }
}

// Works out the directory or name the items go to. Null with *Result set on refusal.
CHAR16 *ResolveDestination(EFI_SHELL_FILE_INFO *FileList, BOOLEAN ManySources, CONST CHAR16 *Dest,
                           CONST CHAR16 *Cwd, UINT64 *DestAttributes, SHELL_STATUS *Result) {
  *DestAttributes = 0;
  if (Dest[0] == u'\\') {
    if (Cwd == nullptr) {
      *Result = SHELL_INVALID_PARAMETER;
      return nullptr;
    }
    CONST CHAR16 *Colon = StrStr(Cwd, u":");
    CHAR16 *Root = Colon == nullptr ? nullptr : JoinText(Cwd, nullptr, nullptr);
    CHAR16 *Path = nullptr;
    if (Root != nullptr) {
      // Cuts the copy just after the colon. With Cwd "fs0:\dir\" and Dest "\x" the colon is at 3,
      // Root becomes "fs0:" and Path "fs0:\x".
      Root[Colon - Cwd + 1] = u'\0';
      Path = JoinText(Root, u"\\", Dest + 1);
      PoolFree(Root);
    }
    if (Path == nullptr) *Result = SHELL_OUT_OF_RESOURCES;
    return Path;
  }
  EFI_SHELL_FILE_INFO *Matches = nullptr;
  CHAR16 *Path = nullptr;
  // Nothing matching is not an error here: the destination is then a new name, taken as it stands
  // if it has a map name and placed below the current directory otherwise.
  if (EFI_ERROR(ExpandFileArgument(Dest, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, &Matches)) ||
      Matches == nullptr) {
    if (StrStr(Dest, u":") != nullptr) {
      Path = JoinText(Dest, nullptr, nullptr);
    } else if (Cwd == nullptr) {
      MvMessage(STR_L2_NO_CWD, u"mv");
      *Result = SHELL_INVALID_PARAMETER;
      return nullptr;
    } else {
      Path = JoinPath(Cwd, Dest);
    }
    if (Path == nullptr) *Result = SHELL_OUT_OF_RESOURCES;
    return Path;
  }
  EFI_SHELL_FILE_INFO *Match = FirstFileOfList(Matches);
  if (CountFilesOfList(Matches) > 1) {
    MvMessage(STR_L2_AMBIGUOUS_DEST, u"mv", Dest);
    *Result = SHELL_INVALID_PARAMETER;
  } else {
    if (Match->Info != nullptr) *DestAttributes = Match->Info->Attribute;
    BOOLEAN MatchIsDirectory = (*DestAttributes & EFI_FILE_DIRECTORY) != 0;
    // A directory can take any number of items. An existing file is accepted for a single item
    // from a single source argument, since several items would replace one another.
    if (MatchIsDirectory || (!ManySources && CountFilesOfList(FileList) == 1)) {
      // Only a directory gets the separator: an existing file is replaced under its own
      // name, not used as a directory the item's name is appended to.
      Path = JoinText(Match->FullName, MatchIsDirectory ? u"\\" : u"", nullptr);
      if (Path == nullptr) *Result = SHELL_OUT_OF_RESOURCES;
    } else {
      MvMessage(STR_MV_DEST_IS_FILE, u"mv", Dest);
      *Result = SHELL_INVALID_PARAMETER;
    }
  }
  ReleaseFileList(&Matches);
  return Path;
}

// The overwrite question for an existing target. SHELL_SUCCESS: replace it;
// SHELL_NOT_READY: skip this item; SHELL_ABORTED: end the run.
SHELL_STATUS AskToReplace(VOID **Answer) {
  if (*Answer == nullptr) {
    VOID *Response = nullptr;
    AskForResponseHii(PromptYesNoAllCancel, STR_L2_OVERWRITE_PROMPT, mLevel2HiiHandle, &Response);
    if (Response == nullptr) return SHELL_ABORTED;
    UINT32 Kind = *(UINT32 *)Response;
    // Only a reply that also settles later questions is kept. The caller then owns it, and
    // RunCommandMv frees it at the end; a plain yes or no is freed here, so the next existing
    // target asks again.
    if (Kind == ResponseAll || Kind == ResponseCancel) {
      *Answer = Response;
    } else {
      PoolFree(Response);
    }
    if (Kind == ResponseYes || Kind == ResponseAll) return SHELL_SUCCESS;
    if (Kind == ResponseNo) return SHELL_NOT_READY;
    return SHELL_ABORTED;
  }
  return *(UINT32 *)*Answer == ResponseAll ? SHELL_SUCCESS : SHELL_ABORTED;
}

// ManySources: the command names more than one source argument, so an existing file
// cannot be the destination even when each argument matches one item.
SHELL_STATUS MoveFileList(EFI_SHELL_FILE_INFO *FileList, VOID **Answer, CONST CHAR16 *Destination,
                          BOOLEAN ManySources) {
  CONST CHAR16 *CurrentDir = CurrentDirectoryText(nullptr);
  // The separator is appended so that a relative destination can be joined on directly. Without a
  // current directory Cwd stays null, which the steps below allow for.
  CHAR16 *Cwd = CurrentDir != nullptr ? JoinText(CurrentDir, u"\\", nullptr) : nullptr;
  if (CurrentDir != nullptr && Cwd == nullptr) return SHELL_OUT_OF_RESOURCES;
  CHAR16 *Dest = nullptr;
  EFI_STATUS Status = DuplicateWithoutQuotes(&Dest, Destination);
  if (EFI_ERROR(Status) || Dest == nullptr) {
    if (Cwd != nullptr) PoolFree(Cwd);
    return Status == EFI_OUT_OF_RESOURCES ? SHELL_OUT_OF_RESOURCES : SHELL_INVALID_PARAMETER;
  }
  SHELL_STATUS Result = SHELL_SUCCESS;
  UINT64 DestAttributes = 0;
  CHAR16 *DestPath = ResolveDestination(FileList, ManySources, Dest, Cwd, &DestAttributes, &Result);
  CHAR16 *MovingText = HiiStringFetch(mLevel2HiiHandle, STR_MV_MOVING, nullptr);
  CHAR16 *OkText = HiiStringFetch(mLevel2HiiHandle, STR_L2_OK, nullptr);
  // Setting Result here keeps the loop from starting, so no item is moved without its texts, and
  // the cleanup below still runs.
  if (DestPath != nullptr && (MovingText == nullptr || OkText == nullptr)) Result = SHELL_OUT_OF_RESOURCES;
  if (DestPath != nullptr) TidyPathText(DestPath);
  BOOLEAN DestIsDirectory = DestPath != nullptr && !EFI_ERROR(PathIsDirectoryTest(DestPath));

  // Result is written on failure alone, so a later success does not hide an earlier failed item.
  for (EFI_SHELL_FILE_INFO *Item = FirstFileOfList(FileList);
       DestPath != nullptr && Result != SHELL_ABORTED && Result != SHELL_OUT_OF_RESOURCES && Item != nullptr;
       Item = NextFileOfList(FileList, Item)) {
    if (IsDotEntryName(Item->FileName)) continue;
    if (BreakKeyPressed()) break;
    CHAR16 *Target =
        DestIsDirectory ? JoinPath(DestPath, Item->FileName) : JoinText(DestPath, nullptr, nullptr);
    if (Target == nullptr) {
      Result = SHELL_OUT_OF_RESOURCES;
      break;
    }
    BOOLEAN NoMemory = FALSE;
    // DestAttributes describes an existing destination, so a read-only target directory refuses
    // the items just as a read-only source does.
    BOOLEAN ReadOnly = (Item->Info != nullptr && (Item->Info->Attribute & EFI_FILE_READ_ONLY) != 0) ||
                       (DestAttributes & EFI_FILE_READ_ONLY) != 0;
    // NoMemory counts as a match: if the check cannot be made, the directory is not moved.
    if (FileEntryIsDirectory(Item) && Cwd != nullptr &&
        (HoldsCurrentDirectory(Item, Cwd, &NoMemory) || NoMemory)) {
      MvMessage(STR_MV_CURRENT_DIR);
      Result = SHELL_INVALID_PARAMETER;
    } else if (Item->Status == EFI_WRITE_PROTECTED || ReadOnly) {
      MvMessage(STR_MV_READ_ONLY, Item->FullName);
      Result = SHELL_INVALID_PARAMETER;
    } else if (TargetInsideItem(Target, Item->FullName)) {
      MvMessage(STR_MV_INTO_ITSELF);
      Result = SHELL_INVALID_PARAMETER;
    } else if (Item->Handle == nullptr) {
      // An item that could not be opened for writing cannot be renamed or removed.
      MvMessage(STR_L2_STATUS, u"mv", EFI_ERROR(Item->Status) ? Item->Status : EFI_ACCESS_DENIED);
      Result = SHELL_ACCESS_DENIED;
    } else {
      PrintColored(-1, -1, MovingText, Item->FullName, Target);
      BOOLEAN OtherVolume = IsOtherVolume(Item->FullName, Target, Cwd);
      SHELL_STATUS Asked = SHELL_SUCCESS;
      // Skipping an item leaves Result unchanged. On the same volume the old target is removed
      // first, because a file cannot be renamed to a name already in use.
      if (!EFI_ERROR(PathExistsCheck(Target))) {
        Asked = AskToReplace(Answer);
        // Between volumes the copier replaces the old target only once the copy is
        // complete, so it is not deleted here.
        if (Asked == SHELL_SUCCESS && !OtherVolume) DeleteByPathName(Target);
      }
      if (Asked == SHELL_ABORTED) {
        Result = SHELL_ABORTED;
      } else if (Asked == SHELL_SUCCESS) {
        EFI_STATUS Moved = EFI_SUCCESS;
        if (OtherVolume) {
          // Here the target is the copy's own name rather than a directory to put it in, so
          // "fs1:\new\" is passed on as "fs1:\new".
          if (!DestIsDirectory) DropTrailingSeparators(Target);
          SHELL_STATUS Copied = CopyOneFile(Item->FullName, Target, Answer, TRUE, u"mv");
          if (Copied == SHELL_SUCCESS) {
            // The source goes only after a complete copy, and the move is reported only
            // when it went.
            SHELL_STATUS Deleted = DeleteTree(Item, TRUE);
            if (Deleted != SHELL_SUCCESS) Moved = EFI_ACCESS_DENIED;
          } else {
            Moved = EfiStatusOfCopy(Copied);
          }
        } else {
          Moved = RenameWithinVolume(Item, Target);
        }
        if (EFI_ERROR(Moved)) {
          Result = ItemResultOf(Moved);
        } else {
          PrintColored(-1, -1, u"%s", OkText);
        }
      }
    }
    PoolFree(Target);
  }
  if (DestPath != nullptr) PoolFree(DestPath);
  if (MovingText != nullptr) PoolFree(MovingText);
  if (OkText != nullptr) PoolFree(OkText);
  if (Cwd != nullptr) PoolFree(Cwd);
  PoolFree(Dest);
  return Result;
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandMv(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ListLink *Arguments = nullptr;
  SHELL_STATUS Result = Level2ParseCommandLine(u"mv", kMvOptions, &Arguments);
  if (Result != SHELL_SUCCESS) return Result;
  const UINT64 ReadWrite = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
  // The count includes position 0, so 2 means one source, moved into the current directory, and 3
  // means one source and a destination.
  UINTN Count = CountPositionalArguments(Arguments);
  VOID *Answer = nullptr;
  EFI_SHELL_FILE_INFO *Sources = nullptr;
  if (Count < 2) {
    MvMessage(STR_L2_TOO_FEW, u"mv");
    Result = SHELL_INVALID_PARAMETER;
  } else if (Count == 2) {
    CONST CHAR16 *Source = PositionalArgument(Arguments, 1);
    CONST CHAR16 *Cwd = CurrentDirectoryText(nullptr);
    if (Cwd == nullptr) {
      MvMessage(STR_L2_NO_CWD, u"mv");
      Result = SHELL_INVALID_PARAMETER;
    } else if (EFI_ERROR(ExpandFileArgument(Source, ReadWrite, &Sources)) || Sources == nullptr) {
      MvMessage(STR_L2_FILE_NOT_FOUND, u"mv", Source);
      Result = SHELL_NOT_FOUND;
    } else {
      CHAR16 *Here = JoinText(Cwd, u"\\", nullptr);
      if (Here == nullptr) {
        MvMessage(STR_L2_ALLOC_FAILED, u"mv");
        Result = SHELL_OUT_OF_RESOURCES;
      } else {
        Result = MoveFileList(Sources, &Answer, Here, FALSE);
        PoolFree(Here);
      }
    }
    if (Sources != nullptr) ReleaseFileList(&Sources);
  } else {
    CONST CHAR16 *Destination = PositionalArgument(Arguments, Count - 1);
    // Stops before the last argument, which is the destination: with a count of 4 the sources are
    // positions 1 and 2, and Count > 3 tells MoveFileList that there are several.
    for (UINTN Index = 1; Index + 1 < Count && !BreakKeyPressed(); Index++) {
      CONST CHAR16 *Source = PositionalArgument(Arguments, Index);
      if (EFI_ERROR(ExpandFileArgument(Source, ReadWrite, &Sources)) || Sources == nullptr) {
        MvMessage(STR_L2_FILE_NOT_FOUND, u"mv", Source);
        if (Result == SHELL_SUCCESS) Result = SHELL_NOT_FOUND;
        Sources = nullptr;
        continue;
      }
      SHELL_STATUS Moved = MoveFileList(Sources, &Answer, Destination, Count > 3);
      // The first failure is kept as the command's result, except that an abort replaces it and
      // ends the loop after the list is released.
      if (Result == SHELL_SUCCESS || Moved == SHELL_ABORTED) Result = Moved;
      if (EFI_ERROR(ReleaseFileList(&Sources)) && Result == SHELL_SUCCESS) {
        MvMessage(STR_L2_FILE_ERROR, u"mv", PositionalArgument(Arguments, 1), EFI_ACCESS_DENIED);
        Result = SHELL_ACCESS_DENIED;
      }
      Sources = nullptr;
      if (Moved == SHELL_ABORTED) break;
    }
  }
  if (Answer != nullptr) PoolFree(Answer);
  ReleaseArgumentList(Arguments);
  // A break overrides whatever result was gathered, and is tested after the answer and the
  // argument list have been freed.
  if (BreakKeyPressed()) return SHELL_ABORTED;
  return Result;
}
