// Crash- and failure-safe replacement of a file's content (see SafeFileWriter.h).
#include "SafeFileWriter.h"

#include <Guid/FileInfo.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/FileHandleLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiLib.h>
#include <Protocol/SimpleFileSystem.h>

#include "EditorBars.h"

namespace {

// Writes new content into a spare file beside the target and swaps it in by renaming. A successful
// open is followed by the writes and ends with one commit or one abort; both give up the names and
// the handle, even when the commit fails. A failed write does not end the session, so the caller
// still has to abort. The commit moves the old file aside, gives its name to the new one and only
// then deletes the old content.
constexpr UINT64 kReadWriteCreate = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;

// The part after the last '\' or ':'.
CONST CHAR16 *LastComponent(CONST CHAR16 *Name) {
  CONST CHAR16 *Last = Name;
  for (CONST CHAR16 *Scan = Name; *Scan != 0; Scan++) {
    if (*Scan == u'\\' || *Scan == u':') Last = Scan + 1;
  }
  return Last;
}

// Name with Suffix and, from the second try, a number: the first that names nothing.
CHAR16 *UnusedSibling(CONST CHAR16 *Name, CONST CHAR16 *Suffix) {
  // For a.txt and .new~ this tries a.txt.new~, then a.txt.new~1 up to a.txt.new~999. Any result
  // but EFI_NOT_FOUND counts as taken, so an unclear check never picks a name in use. The caller
  // frees the result.
  for (UINTN Try = 0; Try < 1000; Try++) {
    CHAR16 *Candidate = Try == 0 ? AppendFormatted(nullptr, u"%s%s", Name, Suffix)
                                 : AppendFormatted(nullptr, u"%s%s%d", Name, Suffix, Try);
    if (Candidate == nullptr) return nullptr;
    if (PathExistsCheck(Candidate) == EFI_NOT_FOUND) return Candidate;
    EditorPoolFree(Candidate);
  }
  return nullptr;
}

// Gives the open file the name NewLeaf in its own directory.
EFI_STATUS RenameOpenFile(SHELL_FILE_HANDLE Handle, CONST CHAR16 *NewLeaf) {
  EFI_FILE_INFO *Info = InfoOfOpenFile(Handle);
  if (Info == nullptr) return EFI_DEVICE_ERROR;
  UINTN NameSize = (StrLen(NewLeaf) + 1) * sizeof(CHAR16);
  // EFI_FILE_INFO ends in a name of variable length, so a new block is built to fit: 80 fixed
  // bytes plus, for a.txt, 12 bytes of name with its zero make 92.
  UINTN Size = SIZE_OF_EFI_FILE_INFO + NameSize;
  EFI_FILE_INFO *Renamed = (EFI_FILE_INFO *)PoolAllocZeroed(Size);
  if (Renamed == nullptr) {
    EditorPoolFree(Info);
    return EFI_OUT_OF_RESOURCES;
  }
  MemCopy(Renamed, Info, SIZE_OF_EFI_FILE_INFO);
  MemCopy(Renamed->FileName, NewLeaf, NameSize);
  Renamed->Size = Size;
  // Leave the times alone: only the name changes.
  MemClear(&Renamed->CreateTime, sizeof(EFI_TIME));
  MemClear(&Renamed->LastAccessTime, sizeof(EFI_TIME));
  MemClear(&Renamed->ModificationTime, sizeof(EFI_TIME));
  EFI_STATUS Status = ShellMemberSetFileInfo(Handle, Renamed);
  EditorPoolFree(Renamed);
  EditorPoolFree(Info);
  return Status;
}

// Clears the handle without closing it, so the file must be closed or deleted before this call.
VOID Release(SafeFileWriter *Writer) {
  EditorPoolFree(Writer->Name);
  EditorPoolFree(Writer->TempName);
  Writer->Name = nullptr;
  Writer->TempName = nullptr;
  Writer->Handle = nullptr;
}

}  // namespace

// Overwrites the writer's fields without freeing them, so an earlier session must have ended.
// After a failure nothing is held.
EFI_STATUS SafeFileWriterOpen(SafeFileWriter *Writer, CONST CHAR16 *Name, UINT64 Attributes) {
  Writer->Name = nullptr;
  Writer->TempName = nullptr;
  Writer->Handle = nullptr;
  if (PathIsDirectoryTest(Name) == EFI_SUCCESS) return EFI_ACCESS_DENIED;
  Writer->Name = EditorTextCopy(Name);
  Writer->TempName = UnusedSibling(Name, u".new~");
  if (Writer->Name == nullptr || Writer->TempName == nullptr) {
    Release(Writer);
    return EFI_OUT_OF_RESOURCES;
  }
  // Archive with read-only, 0x21, becomes 0x20. The directory bit goes too, since creating with it
  // would make a directory.
  Attributes &= EFI_FILE_VALID_ATTR & ~(UINT64)(EFI_FILE_READ_ONLY | EFI_FILE_DIRECTORY);
  EFI_STATUS Status = OpenByPathName(Writer->TempName, &Writer->Handle, kReadWriteCreate, Attributes);
  if (EFI_ERROR(Status) || Writer->Handle == nullptr) {
    Release(Writer);
    return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SafeFileWriterWrite(SafeFileWriter *Writer, CONST VOID *Bytes, UINTN Size) {
  if (Size == 0) return EFI_SUCCESS;
  UINTN Written = Size;
  EFI_STATUS Status = WriteOpenFile(Writer->Handle, &Written, (VOID *)Bytes);
  // A short write can come with a success status; it is turned into an error so that cut content
  // is not committed.
  if (!EFI_ERROR(Status) && Written != Size) Status = EFI_VOLUME_FULL;
  return Status;
}

VOID SafeFileWriterAbort(SafeFileWriter *Writer) {
  // The handle is null after a failed open or a finished session, so an abort then does nothing.
  if (Writer->Handle != nullptr) DeleteOpenFile(&Writer->Handle);
  Release(Writer);
}

EFI_STATUS SafeFileWriterCommit(SafeFileWriter *Writer) {
  // Flushing first lets a late write error show up while the target is still untouched.
  EFI_STATUS Status = ShellMemberFlushFile(Writer->Handle);
  if (EFI_ERROR(Status)) {
    SafeFileWriterAbort(Writer);
    return Status;
  }
  // The old file steps aside under a spare name first, so that it can come back if the
  // new one cannot take its place.
  SHELL_FILE_HANDLE Old = nullptr;
  CHAR16 *OldSpare = nullptr;
  // An unclear check is treated as an existing target; if that cannot be opened, the commit fails
  // before anything is renamed.
  if (PathExistsCheck(Writer->Name) != EFI_NOT_FOUND) {
    Status = OpenByPathName(Writer->Name, &Old, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
    if (!EFI_ERROR(Status) && Old == nullptr) Status = EFI_DEVICE_ERROR;
    if (!EFI_ERROR(Status)) {
      OldSpare = UnusedSibling(Writer->Name, u".old~");
      Status = OldSpare == nullptr ? EFI_OUT_OF_RESOURCES : RenameOpenFile(Old, LastComponent(OldSpare));
    }
    if (EFI_ERROR(Status)) {
      if (Old != nullptr) CloseOpenFile(&Old);
      EditorPoolFree(OldSpare);
      SafeFileWriterAbort(Writer);
      return Status;
    }
  }
  // The name must be free by now, as UEFI refuses to rename a file to a name already present in
  // the directory.
  Status = RenameOpenFile(Writer->Handle, LastComponent(Writer->Name));
  if (EFI_ERROR(Status)) {
    if (Old != nullptr) {
      // The old file was kept open for this: its handle still reaches it under the spare name.
      RenameOpenFile(Old, LastComponent(Writer->Name));
      CloseOpenFile(&Old);
    }
    EditorPoolFree(OldSpare);
    SafeFileWriterAbort(Writer);
    return Status;
  }
  // The new content is in place; the old copy is no longer needed.
  if (Old != nullptr) DeleteOpenFile(&Old);
  EditorPoolFree(OldSpare);
  // Must come before Release, which would forget the handle while it is open.
  CloseOpenFile(&Writer->Handle);
  Release(Writer);
  return EFI_SUCCESS;
}
