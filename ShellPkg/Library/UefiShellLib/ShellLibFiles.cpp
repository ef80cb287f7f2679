// Opening, creating, deleting and testing files by name, and expanding file arguments.
#include <Library/ShellLib.h>
#include <Protocol/SimpleFileSystem.h>

#include "FoundationLibs.h"
#include "OlderShell.h"

namespace {

// The shell library's own collation instance, located on first need.
EFI_STATUS LocateLibraryCollation() {
  // The instance is kept in a global, so later calls return here without searching again.
  if (mShellLibCollation != nullptr) return EFI_SUCCESS;
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiUnicodeCollation2ProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) return Status;
  if (Interface == nullptr) return EFI_NOT_FOUND;
  mShellLibCollation = (EFI_UNICODE_COLLATION_PROTOCOL *)Interface;
  return EFI_SUCCESS;
}

// Needs mShellLibCollation to be set, so LocateLibraryCollation must succeed first. The comparison
// ignores case and covers the whole text: "nul" matches, "fs0:\NUL" does not.
BOOLEAN NamesTheNullFile(CONST CHAR16 *FileName) {
  return mShellLibCollation->StriColl(mShellLibCollation, (CHAR16 *)FileName, (CHAR16 *)u"NUL") == 0 ||
         mShellLibCollation->StriColl(mShellLibCollation, (CHAR16 *)FileName, (CHAR16 *)u"NULL") == 0;
}

// EFI_SUCCESS for a directory, EFI_NOT_FOUND for any other file, EFI_INVALID_PARAMETER
// when the file's information cannot be read.
EFI_STATUS OpenHandleIsDirectory(SHELL_FILE_HANDLE Handle) {
  // The information is a fresh allocation, so the status is worked out before it is freed.
  EFI_FILE_INFO *Info = InfoOfOpenFile(Handle);
  if (Info == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = (Info->Attribute & EFI_FILE_DIRECTORY) != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
  PoolFree(Info);
  return Status;
}

}  // namespace

// This method and OpenByPathName call each other without looping: here the call is made only when
// there is no shell protocol, there only when there is one.
extern "C" EFI_STATUS EFIAPI MakeDirectoryByName(CONST CHAR16 *DirectoryName, SHELL_FILE_HANDLE *FileHandle) {
  if (DirectoryName == nullptr || FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  if (mShellProtocol != nullptr)
    return mShellProtocol->CreateFile(DirectoryName, EFI_FILE_DIRECTORY, FileHandle);
  if (!UsingOlderShell()) return EFI_UNSUPPORTED;
  return OpenByPathName(DirectoryName, FileHandle,
                        EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, EFI_FILE_DIRECTORY);
}

// With the shell protocol, creating a file takes more than opening it: the parent is made first
// and the attributes are written afterwards, because OpenFileByName takes none. The older route
// passes the attributes along with the open.
extern "C" EFI_STATUS EFIAPI OpenByPathName(CONST CHAR16 *FileName, SHELL_FILE_HANDLE *FileHandle,
                                            UINT64 OpenMode, UINT64 Attributes) {
  ASSERT(FileName != nullptr);
  if (FileName == nullptr || FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  if (mShellProtocol == nullptr) {
    if (!UsingOlderShell()) return EFI_UNSUPPORTED;
    return OpenThroughOlderShell(FileName, FileHandle, OpenMode, Attributes);
  }

  if ((OpenMode & EFI_FILE_MODE_CREATE) != 0) {
    if ((Attributes & EFI_FILE_DIRECTORY) != 0) return MakeDirectoryByName(FileName, FileHandle);
    // The parent directory is made first when it is missing.
    CHAR16 *Parent = (CHAR16 *)PoolAllocateCopy(StrSize(FileName), FileName);
    if (Parent == nullptr) return EFI_OUT_OF_RESOURCES;
    // The work is done on a copy because both path helpers change the text in place.
    TidyPathText(Parent);
    if (DropLastPathElement(Parent)) {
      SHELL_FILE_HANDLE ParentHandle = nullptr;
      // The result is not reported, since failure may just mean that the directory exists; the
      // open below decides. Only the immediate parent is tried, and its handle is closed at once.
      if (!EFI_ERROR(MakeDirectoryByName(Parent, &ParentHandle))) CloseOpenFile(&ParentHandle);
    }
    PoolFree(Parent);
  }

  EFI_STATUS Status = mShellProtocol->OpenFileByName(FileName, FileHandle, OpenMode);
  if (EFI_ERROR(Status)) return Status;

  Status = LocateLibraryCollation();
  if (EFI_ERROR(Status)) {
    // From here on the file is open, so an error must close it; callers do not expect a handle
    // along with a failure.
    CloseOpenFile(FileHandle);
    return Status;
  }
  // Attributes are written only for a real file opened with the create mode. A plain open, or the
  // null file, is finished here.
  if (NamesTheNullFile(FileName) || (OpenMode & EFI_FILE_MODE_CREATE) == 0) return EFI_SUCCESS;

  // SetFileInfo takes a whole record, so the current one is read, its attributes replaced and the
  // rest written back as it was. If it cannot be read, the open still counts as a success.
  EFI_FILE_INFO *Info = InfoOfOpenFile(*FileHandle);
  if (Info == nullptr) return EFI_SUCCESS;
  Info->Attribute = Attributes;
  Status = mShellFileFunctions.SetFileInfo(*FileHandle, Info);
  PoolFree(Info);
  if (EFI_ERROR(Status)) CloseOpenFile(FileHandle);
  return Status;
}

// Checking first lets a missing name return the expansion's own error before anything is opened
// for writing.
extern "C" EFI_STATUS EFIAPI DeleteByPathName(CONST CHAR16 *FileName) {
  EFI_STATUS Status = PathExistsCheck(FileName);
  if (EFI_ERROR(Status)) return Status;
  // The file exists: it is opened without the create mode so that its attributes (the
  // directory bit above all) are not rewritten just before the delete.
  SHELL_FILE_HANDLE Handle = nullptr;
  Status = OpenByPathName(FileName, &Handle, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  if (EFI_ERROR(Status)) return Status;
  return DeleteOpenFile(&Handle);
}

// A name exists when ExpandFileArgument succeeds. The list is needed only for that answer and is
// released at once, which also closes the files in it.
extern "C" EFI_STATUS EFIAPI PathExistsCheck(CONST CHAR16 *Name) {
  EFI_SHELL_FILE_INFO *List = nullptr;
  EFI_STATUS Status = ExpandFileArgument(Name, EFI_FILE_MODE_READ, &List);
  if (!EFI_ERROR(Status)) ReleaseFileList(&List);
  return Status;
}

extern "C" EFI_STATUS EFIAPI PathIsRegularFile(CONST CHAR16 *Name) {
  if (Name == nullptr) return EFI_INVALID_PARAMETER;
  SHELL_FILE_HANDLE Handle = nullptr;
  EFI_STATUS Status = OpenByPathName(Name, &Handle, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) return Status;
  Status = OpenHandleIsDirectory(Handle);
  CloseOpenFile(&Handle);
  // The helper answers the opposite question, so its two normal results are swapped; an unreadable
  // record keeps its own error.
  if (Status == EFI_SUCCESS) return EFI_NOT_FOUND;
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  return Status;
}

// Opening the name and reading its attributes settles most cases. Only when the open fails is the
// text of the name itself examined.
extern "C" EFI_STATUS EFIAPI PathIsDirectoryTest(CONST CHAR16 *Name) {
  if (Name == nullptr) return EFI_INVALID_PARAMETER;
  SHELL_FILE_HANDLE Handle = nullptr;
  EFI_STATUS Status = OpenByPathName(Name, &Handle, EFI_FILE_MODE_READ, 0);
  if (!EFI_ERROR(Status)) {
    Status = OpenHandleIsDirectory(Handle);
    CloseOpenFile(&Handle);
    return Status;
  }
  if (mShellProtocol == nullptr) {
    // Without the shell protocol, a name whose first "\" ends it names a directory.
    CONST CHAR16 *Separator = StrStr(Name, u"\\");
    // "fs0:\" passes, as its first separator is the last character. "fs0:\a\" does not, because
    // "a" follows the first one, and the open error is returned.
    if (Separator != nullptr && Separator[1] == 0) return EFI_SUCCESS;
    return Status;
  }
  // A bare mapping name ("fs0:" or "fs0:\") is a directory when the shell knows it.
  CONST CHAR16 *Colon = StrStr(Name, u":");
  // One character after the name other than a separator names a file ("fs0:a"), which
  // did not open above.
  if (Colon != nullptr && (Colon[1] == 0 || ((Colon[1] == u'\\' || Colon[1] == u'/') && Colon[2] == 0))) {
    // For "fs0:\" the colon is at index 3, so Length is 4 and the copy is "fs0:" without the
    // separator. The buffer holds five characters, and the zeroed fifth terminates it.
    UINTN Length = (UINTN)(Colon - Name) + 1;
    CHAR16 *Mapping = (CHAR16 *)PoolAllocZeroed((Length + 1) * sizeof(CHAR16));
    if (Mapping == nullptr) return EFI_OUT_OF_RESOURCES;
    MemCopy(Mapping, Name, Length * sizeof(CHAR16));
    // The device path is only tested for null here and is not freed.
    BOOLEAN Known = mShellProtocol->GetDevicePathFromMap(Mapping) != nullptr;
    PoolFree(Mapping);
    if (Known) return EFI_SUCCESS;
  }
  return Status;
}

// A null *ListHead asks for a new list; otherwise matches are added to the caller's. OpenMode
// matters only with the shell protocol, as the older expansion takes no mode.
extern "C" EFI_STATUS EFIAPI ExpandFileArgument(CONST CHAR16 *Argument, UINT64 OpenMode,
                                                EFI_SHELL_FILE_INFO **ListHead) {
  if (Argument == nullptr || ListHead == nullptr) return EFI_INVALID_PARAMETER;
  if (mShellProtocol == nullptr && !UsingOlderShell()) return EFI_UNSUPPORTED;
  CHAR16 *Unquoted = nullptr;
  // Quotes are removed in a copy, leaving the caller's text alone; each path below frees that
  // copy.
  EFI_STATUS Status = DuplicateWithoutQuotes(&Unquoted, Argument);
  if (EFI_ERROR(Status)) return Status;
  if (mShellProtocol == nullptr) {
    Status = ExpandThroughOlderShell(Unquoted, ListHead);
    PoolFree(Unquoted);
    return Status;
  }
  // The shell protocol appends to an existing head node; create it when the caller has none.
  BOOLEAN CreatedHead = FALSE;
  if (*ListHead == nullptr) {
    *ListHead = static_cast<EFI_SHELL_FILE_INFO *>(PoolAllocZeroed(sizeof(EFI_SHELL_FILE_INFO)));
    if (*ListHead == nullptr) {
      PoolFree(Unquoted);
      return EFI_OUT_OF_RESOURCES;
    }
    ListInit(&(*ListHead)->Link);
    CreatedHead = TRUE;
  }
  Status = mShellProtocol->OpenFileList(Unquoted, OpenMode, ListHead);
  PoolFree(Unquoted);
  if (EFI_ERROR(Status)) {
    // Only a head made here is cleaned up; a caller's list may hold earlier results and is left in
    // place. A bare head is simply freed, while a list with records goes to the shell, which also
    // has to release their contents.
    if (CreatedHead && *ListHead != nullptr) {
      if (IsListEmpty(&(*ListHead)->Link)) {
        PoolFree(*ListHead);
      } else {
        mShellProtocol->FreeFileList(ListHead);
      }
      *ListHead = nullptr;
    }
    return Status;
  }
  // Repeated calls can append to one list, so a file matched by two arguments would otherwise
  // appear twice.
  if (*ListHead != nullptr) mShellProtocol->RemoveDupInFileList(ListHead);
  // Success with no records is turned into "not found". The empty head is freed even if the caller
  // supplied it, so callers must read *ListHead again afterwards.
  if (*ListHead == nullptr || IsListEmpty(&(*ListHead)->Link)) {
    if (*ListHead != nullptr) mShellProtocol->FreeFileList(ListHead);
    *ListHead = nullptr;
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI ReleaseFileList(EFI_SHELL_FILE_INFO **ListHead) {
  if (ListHead == nullptr) return EFI_INVALID_PARAMETER;
  // A null list counts as released, so callers may call this after an expansion that left nothing.
  if (*ListHead == nullptr) return EFI_SUCCESS;
  if (mShellProtocol == nullptr) {
    if (!UsingOlderShell()) return EFI_UNSUPPORTED;
    // The list must go back through the same kind of shell that built it, since the older route's
    // records were allocated by this library.
    return ReleaseOlderShellList(ListHead);
  }
  EFI_STATUS Status = mShellProtocol->FreeFileList(ListHead);
  *ListHead = nullptr;
  return Status;
}
