// "touch": sets the modification and last-access times of files (with "-r" of whole
// directory trees) to the current time.
#include <Library/BaseLib.h>
#include <Library/FileHandleLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/SimpleFileSystem.h>

#include "Level3Commands.h"

namespace {

CONST ShellOptionSpec kTouchOptions[] = {{u"-r", OptionFlag}, {nullptr, OptionTableEnd}};

VOID ReportCannotOpen(CONST CHAR16 *Name) {
  PrintHiiMessage(-1, -1, nullptr, STR_L3_CANNOT_OPEN, mLevel3HiiHandle, u"touch", Name);
}

BOOLEAN IsDotEntry(CONST CHAR16 *Name) {
  return Name != nullptr && (WideCompare(Name, u".") == 0 || WideCompare(Name, u"..") == 0);
}

EFI_STATUS TouchFileByHandle(CONST CHAR16 *Name, SHELL_FILE_HANDLE Handle, BOOLEAN Recursive);

// Touches every entry of an open directory but "." and "..", going on past an entry
// that fails, and returns the first failure. A read-only entry (reported, its times
// kept) is not a failure, as at the top level; an entry that cannot be opened is
// EFI_NOT_FOUND, so the caller never takes it for a read-only one.
EFI_STATUS TouchDirectoryEntries(SHELL_FILE_HANDLE Directory) {
  EFI_SHELL_FILE_INFO *List = nullptr;
  if (EFI_ERROR(mShellProtocol->FindFilesInDir(Directory, &List))) return EFI_INVALID_PARAMETER;
  EFI_STATUS First = EFI_SUCCESS;
  if (List != nullptr) {
    for (ListLink *Link = GetFirstNode(&List->Link); !ListIsHead(&List->Link, Link);
         Link = ListNext(&List->Link, Link)) {
      auto *Entry = BASE_CR(Link, EFI_SHELL_FILE_INFO, Link);
      if (IsDotEntry(Entry->FileName) || Entry->FullName == nullptr) continue;
      SHELL_FILE_HANDLE Child = nullptr;
      EFI_STATUS Status = EFI_NOT_FOUND;
      if (EFI_ERROR(mShellProtocol->OpenFileByName(Entry->FullName, &Child,
                                                   EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE))) {
        ReportCannotOpen(Entry->FullName);
      } else {
        Status = TouchFileByHandle(Entry->FullName, Child, TRUE);
        mShellProtocol->CloseFile(Child);
        if (Status == EFI_ACCESS_DENIED) Status = EFI_SUCCESS;
      }
      if (EFI_ERROR(Status) && !EFI_ERROR(First)) First = Status;
    }
    if (EFI_ERROR(mShellProtocol->FreeFileList(&List)) && !EFI_ERROR(First)) First = EFI_INVALID_PARAMETER;
  }
  return First;
}

EFI_STATUS TouchFileByHandle(CONST CHAR16 *Name, SHELL_FILE_HANDLE Handle, BOOLEAN Recursive) {
  EFI_FILE_INFO *Info = mShellProtocol->GetFileInfo(Handle);
  if (Info == nullptr) {
    ReportCannotOpen(Name);
    return EFI_DEVICE_ERROR;
  }
  if ((Info->Attribute & EFI_FILE_READ_ONLY) != 0) {
    ReportCannotOpen(Name);
    PoolFree(Info);
    return EFI_ACCESS_DENIED;
  }
  EFI_STATUS Status = gRT->GetTime(&Info->ModificationTime, nullptr);
  if (EFI_ERROR(Status)) {
    // The file keeps its times; the failure is reported and the command goes on.
    PrintHiiMessage(-1, -1, nullptr, STR_L3_STATUS, mLevel3HiiHandle, u"gRT->GetTime", Status);
    Status = EFI_SUCCESS;
  } else {
    Info->LastAccessTime = Info->ModificationTime;
    Status = mShellProtocol->SetFileInfo(Handle, Info);
    if (EFI_ERROR(Status)) {
      ReportCannotOpen(Name);
      PoolFree(Info);
      return Status;
    }
  }
  BOOLEAN Directory = (Info->Attribute & EFI_FILE_DIRECTORY) != 0;
  PoolFree(Info);
  if (Recursive && Directory) Status = TouchDirectoryEntries(Handle);
  return Status;
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandTouch(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ListLink *Arguments = nullptr;
  SHELL_STATUS Status = level3::ParseArguments(u"touch", kTouchOptions, FALSE, &Arguments);
  if (Status != SHELL_SUCCESS) return Status;
  if (CountPositionalArguments(Arguments) < 2) {
    PrintHiiMessage(-1, -1, nullptr, STR_L3_TOO_FEW, mLevel3HiiHandle, u"touch");
    ReleaseArgumentList(Arguments);
    return SHELL_INVALID_PARAMETER;
  }
  BOOLEAN Recursive = OptionIsPresent(Arguments, u"-r");
  BOOLEAN Broken = FALSE;
  for (UINTN Position = 1; !Broken; Position++) {
    CONST CHAR16 *Argument = PositionalArgument(Arguments, Position);
    if (Argument == nullptr) break;
    EFI_SHELL_FILE_INFO *List = nullptr;
    if (EFI_ERROR(ExpandFileArgument(Argument, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, &List))) {
      PrintHiiMessage(-1, -1, nullptr, STR_L3_INVALID_ARG, mLevel3HiiHandle, u"touch", Argument);
      Status = SHELL_NOT_FOUND;
      if (List != nullptr) ReleaseFileList(&List);
      break;
    }
    if (List == nullptr || IsListEmpty(&List->Link)) {
      PrintHiiMessage(-1, -1, nullptr, STR_L3_FILE_NOT_FOUND, mLevel3HiiHandle, u"touch", Argument);
    } else if (Status == SHELL_SUCCESS) {
      for (ListLink *Link = GetFirstNode(&List->Link); !ListIsHead(&List->Link, Link);
           Link = ListNext(&List->Link, Link)) {
        if (BreakKeyPressed()) {
          Broken = TRUE;
          break;
        }
        auto *Entry = BASE_CR(Link, EFI_SHELL_FILE_INFO, Link);
        if (EFI_ERROR(Entry->Status) || Entry->Handle == nullptr) {
          ReportCannotOpen(Entry->FullName);
          Status = SHELL_NOT_FOUND;
          continue;
        }
        EFI_STATUS Touched = TouchFileByHandle(Entry->FullName, Entry->Handle, Recursive);
        // A read-only file has been reported already and leaves the status alone.
        if (EFI_ERROR(Touched) && Touched != EFI_ACCESS_DENIED) {
          ReportCannotOpen(Entry->FullName);
          Status = SHELL_NOT_FOUND;
        }
      }
    }
    if (List != nullptr) ReleaseFileList(&List);
  }
  ReleaseArgumentList(Arguments);
  return Broken ? SHELL_ABORTED : Status;
}
