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
  // Linked directly: a shell may hold thousands of records (every file of a large
  // directory's list), and the checked list routines walk the whole ring on each call.
  Record->Link.ForwardLink = mOpenFileRecords.ForwardLink;
  Record->Link.BackLink = &mOpenFileRecords;
  mOpenFileRecords.ForwardLink->BackLink = &Record->Link;
  mOpenFileRecords.ForwardLink = &Record->Link;
  return Handle;
}

namespace {
// Steps the links directly, from both ends at once: a shell may hold thousands of
// records, a single file is usually closed soon after it was opened (near the head,
// newest first), a large list's files are closed in the order they were opened (near
// the tail), and the checked list routines would walk the whole ring on every step.
OpenFileRecord *FindRecord(SHELL_FILE_HANDLE Handle) {
  auto Matches = [Handle](ListLink *Link) {
    OpenFileRecord *Record = BASE_CR(Link, OpenFileRecord, Link);
    return Record->Pair != nullptr && Record->Pair->FileHandle == Handle;
  };
  ListLink *Front = mOpenFileRecords.ForwardLink;
  ListLink *Back = mOpenFileRecords.BackLink;
  for (UINTN Steps = 0;
       Front != nullptr && Back != nullptr && Front != &mOpenFileRecords && Steps < LIST_WALK_LIMIT;
       Steps++) {
    if (Matches(Front)) return BASE_CR(Front, OpenFileRecord, Link);
    if (Front == Back) break;
    if (Matches(Back)) return BASE_CR(Back, OpenFileRecord, Link);
    if (Front->ForwardLink == Back) break;
    Front = Front->ForwardLink;
    Back = Back->BackLink;
  }
  return nullptr;
}
}  // namespace

extern "C" BOOLEAN EFIAPI RemoveOpenFileRecord(SHELL_FILE_HANDLE Handle) {
  OpenFileRecord *Record = FindRecord(Handle);
  if (Record == nullptr) return FALSE;
  Record->Link.BackLink->ForwardLink = Record->Link.ForwardLink;
  Record->Link.ForwardLink->BackLink = Record->Link.BackLink;
  if (Record->Pair->Path != nullptr) PoolFree(Record->Pair->Path);
  PoolFree(Record->Pair);
  PoolFree(Record);
  return TRUE;
}

extern "C" CONST CHAR16 *EFIAPI PathOfOpenFile(SHELL_FILE_HANDLE Handle) {
  OpenFileRecord *Record = FindRecord(Handle);
  return Record != nullptr ? Record->Pair->Path : nullptr;
}
