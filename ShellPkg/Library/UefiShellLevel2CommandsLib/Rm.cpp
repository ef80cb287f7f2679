// rm: deletes files and directory trees, depth first, asking before a tree that holds
// anything is removed. DeleteTree is also how mv removes a source copied elsewhere.
#include <Library/BaseLib.h>
#include <Library/FileHandleLib.h>
#include <Library/MemoryAllocationLib.h>

#include "Level2Files.h"

namespace {

const ShellOptionSpec kRmOptions[] = {{u"-q", OptionFlag}, {nullptr, OptionTableEnd}};

#define RmMessage(Id, ...) PrintHiiMessage(-1, -1, nullptr, (Id), mLevel2HiiHandle __VA_OPT__(, ) __VA_ARGS__)

BOOLEAN IsReadOnlyEntry(CONST EFI_SHELL_FILE_INFO *Item) {
  return Item->Info != nullptr && (Item->Info->Attribute & EFI_FILE_READ_ONLY) != 0;
}

// TRUE when the open directory holds an entry other than "." and "..".
BOOLEAN DirectoryHoldsEntries(SHELL_FILE_HANDLE Handle) {
  EFI_FILE_INFO *Entry = nullptr;
  if (EFI_ERROR(ReadFirstDirectoryEntry(Handle, &Entry)) || Entry == nullptr) return FALSE;
  BOOLEAN Holds = FALSE;
  BOOLEAN NoFile = FALSE;
  while (!NoFile) {
    if (!IsDotEntryName(Entry->FileName)) {
      Holds = TRUE;
      break;
    }
    if (EFI_ERROR(ReadNextDirectoryEntry(Handle, Entry, &NoFile))) break;
  }
  if (!NoFile) PoolFree(Entry);
  return Holds;
}

// Opens an entry of a directory listing by its full name (retrying with the map name of
// the directory in front of it).
EFI_STATUS OpenListedEntry(EFI_SHELL_FILE_INFO *Entry, CONST CHAR16 *ParentName) {
  Entry->Status = mShellProtocol->OpenFileByName(Entry->FullName, &Entry->Handle,
                                                 EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
  if (!EFI_ERROR(Entry->Status)) return EFI_SUCCESS;
  Entry->Handle = nullptr;
  CONST CHAR16 *Colon = StrStr(ParentName, u":");
  if (Colon == nullptr) return Entry->Status;
  UINTN MapLength = (UINTN)(Colon - ParentName) + 1;
  CHAR16 *Prefixed = (CHAR16 *)PoolAlloc((MapLength + StrLen(Entry->FullName) + 1) * sizeof(CHAR16));
  if (Prefixed == nullptr) return EFI_OUT_OF_RESOURCES;
  for (UINTN Index = 0; Index < MapLength; Index++) Prefixed[Index] = ParentName[Index];
  Prefixed[MapLength] = u'\0';
  WideAppendChecked(Prefixed, MapLength + StrLen(Entry->FullName) + 1, Entry->FullName);
  PoolFree((VOID *)Entry->FullName);
  Entry->FullName = Prefixed;
  Entry->Status = mShellProtocol->OpenFileByName(Entry->FullName, &Entry->Handle,
                                                 EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
  if (EFI_ERROR(Entry->Status)) Entry->Handle = nullptr;
  return Entry->Status;
}

SHELL_STATUS DeleteDirectoryContents(EFI_SHELL_FILE_INFO *Item, BOOLEAN Quiet) {
  if (!Quiet && DirectoryHoldsEntries(Item->Handle)) {
    RmMessage(STR_RM_CONFIRM_TREE, Item->FullName);
    VOID *Response = nullptr;
    EFI_STATUS Status = AskForResponse(PromptYesNo, nullptr, &Response);
    BOOLEAN Yes = !EFI_ERROR(Status) && Response != nullptr && *(UINT32 *)Response == ResponseYes;
    if (Response != nullptr) PoolFree(Response);
    if (!Yes) return SHELL_ABORTED;
  }
  EFI_SHELL_FILE_INFO *List = nullptr;
  if (EFI_ERROR(mShellProtocol->FindFilesInDir(Item->Handle, &List))) return SHELL_DEVICE_ERROR;
  SHELL_STATUS Result = SHELL_SUCCESS;
  for (EFI_SHELL_FILE_INFO *Entry = FirstFileOfList(List); Entry != nullptr;
       Entry = NextFileOfList(List, Entry)) {
    if (IsDotEntryName(Entry->FileName)) continue;
    // A read-only entry cannot be opened for writing; it is refused by name (message
    // 121) before the open, instead of ending the deletion with a bare status.
    if (IsReadOnlyEntry(Entry)) {
      RmMessage(STR_RM_READ_ONLY, u"rm", Entry->FullName);
      Result = SHELL_ACCESS_DENIED;
      break;
    }
    EFI_STATUS Opened = OpenListedEntry(Entry, Item->FullName);
    if (EFI_ERROR(Opened)) {
      Result = ShellStatusFromEfi(Opened);
      break;
    }
    Result = DeleteTree(Entry, Quiet);
    if (Result != SHELL_SUCCESS) break;
  }
  if (List != nullptr) mShellProtocol->FreeFileList(&List);
  return Result;
}

// A target rm may delete: not a volume root, not the current directory or a directory
// that holds it.
BOOLEAN IsValidTarget(EFI_SHELL_FILE_INFO *Item) {
  if (Item->FullName == nullptr) return FALSE;
  CONST CHAR16 *Colon = StrStr(Item->FullName, u":");
  if (Colon != nullptr && StrLen(Colon) <= 2) return FALSE;
  CONST CHAR16 *Cwd = CurrentDirectoryText(nullptr);
  if (Cwd == nullptr) return TRUE;
  CHAR16 *Here = JoinText(Cwd, u"\\", nullptr);
  CHAR16 *Pattern = JoinText(Item->FullName, FileEntryIsDirectory(Item) ? u"\\*" : u"", nullptr);
  BOOLEAN Valid = FALSE;
  if (Here != nullptr && Pattern != nullptr) {
    TidyPathText(Here);
    Valid = !mCollation->MetaiMatch(mCollation, Here, Pattern);
  }
  if (Here != nullptr) PoolFree(Here);
  if (Pattern != nullptr) PoolFree(Pattern);
  return Valid;
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI DeleteTree(EFI_SHELL_FILE_INFO *Item, BOOLEAN Quiet) {
  if (Item == nullptr) return SHELL_INVALID_PARAMETER;
  if (IsReadOnlyEntry(Item)) {
    RmMessage(STR_RM_READ_ONLY, u"rm", Item->FullName);
    return SHELL_ACCESS_DENIED;
  }
  if (Item->Handle == nullptr) {
    RmMessage(STR_RM_OPEN_ERROR, EFI_ERROR(Item->Status) ? Item->Status : EFI_NOT_FOUND);
    return SHELL_ACCESS_DENIED;
  }
  if (FileEntryIsDirectory(Item)) {
    SHELL_STATUS Result = DeleteDirectoryContents(Item, Quiet);
    if (Result != SHELL_SUCCESS) return Result;
  }
  if (IsDotEntryName(Item->FileName)) return SHELL_SUCCESS;
  if (!Quiet) RmMessage(STR_RM_DELETING, Item->FullName);
  EFI_STATUS Status = mShellProtocol->DeleteFile(Item->Handle);
  Item->Handle = nullptr;
  // A delete that only warns (the file stays) is a failure too.
  if (Status != EFI_SUCCESS) {
    RmMessage(STR_RM_DELETE_ERROR, EFI_ERROR(Status) ? Status : EFI_ACCESS_DENIED);
    return SHELL_ACCESS_DENIED;
  }
  if (!Quiet) RmMessage(STR_RM_DELETED);
  return SHELL_SUCCESS;
}

extern "C" SHELL_STATUS EFIAPI RunCommandRm(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ListLink *Arguments = nullptr;
  SHELL_STATUS Result = Level2ParseCommandLine(u"rm", kRmOptions, &Arguments);
  if (Result != SHELL_SUCCESS) return Result;
  BOOLEAN Quiet = OptionIsPresent(Arguments, u"-q");
  UINTN Count = CountPositionalArguments(Arguments);
  EFI_SHELL_FILE_INFO *Items = nullptr;
  SHELL_STATUS FirstFailure = SHELL_SUCCESS;
  if (Count < 2) {
    RmMessage(STR_L2_TOO_FEW, u"rm");
    Result = SHELL_INVALID_PARAMETER;
  }
  for (UINTN Index = 1; Result == SHELL_SUCCESS && Index < Count; Index++) {
    CONST CHAR16 *Argument = PositionalArgument(Arguments, Index);
    if (EFI_ERROR(ExpandFileArgument(Argument, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, &Items)) ||
        Items == nullptr) {
      RmMessage(STR_L2_FILE_NOT_FOUND, u"rm", Argument);
      Result = SHELL_NOT_FOUND;
    }
  }
  for (EFI_SHELL_FILE_INFO *Item = FirstFileOfList(Items); Result == SHELL_SUCCESS && Item != nullptr;
       Item = NextFileOfList(Items, Item)) {
    if (IsDotEntryName(Item->FileName)) continue;
    if (BreakKeyPressed()) {
      Result = SHELL_ABORTED;
      break;
    }
    // A read-only item cannot be opened for writing; DeleteTree names it as read-only.
    if (!IsReadOnlyEntry(Item) && (EFI_ERROR(Item->Status) || Item->Handle == nullptr)) {
      RmMessage(STR_RM_OPEN_ERROR, EFI_ERROR(Item->Status) ? Item->Status : EFI_NOT_FOUND);
      Result = SHELL_ACCESS_DENIED;
      break;
    }
    if (!IsValidTarget(Item)) {
      RmMessage(STR_RM_INVALID_TARGET, Item->FullName);
      Result = SHELL_INVALID_PARAMETER;
      break;
    }
    // The first failure stays the command's result: a later success must not hide it.
    SHELL_STATUS ItemResult = DeleteTree(Item, Quiet);
    if (ItemResult != SHELL_SUCCESS && FirstFailure == SHELL_SUCCESS) FirstFailure = ItemResult;
  }
  if (Result == SHELL_SUCCESS) Result = FirstFailure;
  if (Items != nullptr) ReleaseFileList(&Items);
  ReleaseArgumentList(Arguments);
  return Result;
}
