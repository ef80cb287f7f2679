// The records of open files with the shell paths they were opened by. In a file of
// their own, so that a user of the records does not pull in the hex-row printer and
// the console output behind it.
#include <Library/ShellCommandLib.h>

#include "../UefiShellLib/FoundationLibs.h"

extern "C" SHELL_FILE_HANDLE EFIAPI AddOpenFileRecord(SHELL_FILE_HANDLE Handle, CONST CHAR16 *Path) {
  OpenFilePair *Pair = (OpenFilePair *)PoolAllocZeroed(sizeof(OpenFilePair));
  OpenFileRecord *Record = (OpenFileRecord *)PoolAllocZeroed(sizeof(OpenFileRecord));
  CHAR16 *PathCopy = (Path != nullptr) ? (CHAR16 *)PoolAllocateCopy(StrSize(Path), Path) : nullptr;
  if (Pair == nullptr || Record == nullptr || (Path != nullptr && PathCopy == nullptr)) {
    if (Pair != nullptr) PoolFree(Pair);
    if (Record != nullptr) PoolFree(Record);
    if (PathCopy != nullptr) PoolFree(PathCopy);
    return nullptr;
  }
  Pair->FileHandle = Handle;
  Pair->Path = PathCopy;
  Record->Pair = Pair;
  ListPrepend(&mOpenFileRecords, &Record->Link);
  return Handle;
}

namespace {
// Steps the links directly: a shell with a large directory's files open holds many
// records, and the checked list routines would walk the whole ring on every step.
OpenFileRecord *FindRecord(SHELL_FILE_HANDLE Handle) {
  for (ListLink *Link = mOpenFileRecords.ForwardLink; Link != nullptr && Link != &mOpenFileRecords;
       Link = Link->ForwardLink) {
    OpenFileRecord *Record = BASE_CR(Link, OpenFileRecord, Link);
    if (Record->Pair != nullptr && Record->Pair->FileHandle == Handle) return Record;
  }
  return nullptr;
}
}  // namespace

extern "C" BOOLEAN EFIAPI RemoveOpenFileRecord(SHELL_FILE_HANDLE Handle) {
  OpenFileRecord *Record = FindRecord(Handle);
  if (Record == nullptr) return FALSE;
  ListUnlink(&Record->Link);
  if (Record->Pair->Path != nullptr) PoolFree(Record->Pair->Path);
  PoolFree(Record->Pair);
  PoolFree(Record);
  return TRUE;
}

extern "C" CONST CHAR16 *EFIAPI PathOfOpenFile(SHELL_FILE_HANDLE Handle) {
  OpenFileRecord *Record = FindRecord(Handle);
  return Record != nullptr ? Record->Pair->Path : nullptr;
}
