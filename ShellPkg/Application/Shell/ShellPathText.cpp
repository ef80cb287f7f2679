/*
 * Cleans up shell paths in place, joins texts into new pool buffers, and reads file information
 * and directory entries through the file protocol. TidyPath asks MapNameLength for the prefix it
 * must leave alone. FileIsDirectory goes through FileInfoOf and frees the record itself, whereas
 * the results of JoinText, FileInfoOf and ReadDirectoryEntry belong to the caller. Nothing is
 * remembered between calls.
 */
#include "ShellPathText.h"

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>

#include "ShellCoreText.h"

namespace shell_core {

UINTN MapNameLength(CONST CHAR16 *Path) {
  if (Path == nullptr) return 0;
  CONST CHAR16 *Colon = FindText(Path, u":");
  // "FS0:\a" gives 4: the colon is at index 3, plus one to include it.
  return Colon == nullptr ? 0 : (UINTN)(Colon - Path) + 1;
}

// One buffer is enough because Out never overtakes In. "FS0:/a//b/../c" becomes "FS0:\a\c": "a\"
// and "b\" are written, ".." takes "b\" back, and "c" follows.
CHAR16 *TidyPath(CHAR16 *Path) {
  if (Path == nullptr) return nullptr;
  UINTN Length = TextLength(Path);
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Path[Index] == u'/') Path[Index] = u'\\';
  }
  // The map name (with its ":") stays; the rest is rebuilt element by element.
  UINTN Start = MapNameLength(Path);
  UINTN Out = Start;
  UINTN In = Start;
  BOOLEAN Rooted = In < Length && Path[In] == u'\\';
  if (Rooted) {
    Path[Out++] = u'\\';
    In++;
  }
  // ".." never removes anything before this point, so the root separator survives: "FS0:\..\a"
  // becomes "FS0:\a".
  UINTN BodyStart = Out;
  while (In < Length) {
    while (In < Length && Path[In] == u'\\') In++;
    UINTN ElementStart = In;
    while (In < Length && Path[In] != u'\\') In++;
    UINTN ElementLength = In - ElementStart;
    BOOLEAN Trailing = In < Length;  // a separator followed this element
    if (ElementLength == 0) break;
    if (ElementLength == 1 && Path[ElementStart] == u'.') continue;
    if (ElementLength == 2 && Path[ElementStart] == u'.' && Path[ElementStart + 1] == u'.') {
      // Drop the element written last, with its separator.
      if (Out > BodyStart) {
        // Steps over the closing separator first; the scan below would otherwise stop on it at
        // once and remove nothing.
        if (Path[Out - 1] == u'\\') Out--;
        while (Out > BodyStart && Path[Out - 1] != u'\\') Out--;
      }
      continue;
    }
    if (Out > BodyStart && Path[Out - 1] != u'\\') Path[Out++] = u'\\';
    for (UINTN Index = 0; Index < ElementLength; Index++) Path[Out++] = Path[ElementStart + Index];
    if (Trailing) Path[Out++] = u'\\';
  }
  Path[Out] = 0;
  return Path;
}

CHAR16 *JoinText(CONST CHAR16 *First, CONST CHAR16 *Second, CONST CHAR16 *Third) {
  UINTN A = TextLength(First), B = TextLength(Second), C = TextLength(Third);
  auto *Result = (CHAR16 *)PoolAlloc((A + B + C + 1) * sizeof(CHAR16));
  if (Result == nullptr) return nullptr;
  if (A != 0) MemCopy(Result, First, A * sizeof(CHAR16));
  if (B != 0) MemCopy(Result + A, Second, B * sizeof(CHAR16));
  if (C != 0) MemCopy(Result + A + B, Third, C * sizeof(CHAR16));
  Result[A + B + C] = 0;
  return Result;
}

EFI_FILE_INFO *FileInfoOf(EFI_FILE_PROTOCOL *File) {
  if (File == nullptr || File->GetInfo == nullptr) return nullptr;
  EFI_GUID InfoId = EFI_FILE_INFO_ID;
  UINTN Size = 0;
  // Asks for the size only. With no buffer, EFI_BUFFER_TOO_SMALL is the expected answer and Size
  // receives the bytes needed.
  EFI_STATUS Status = File->GetInfo(File, &InfoId, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL || Size < SIZE_OF_EFI_FILE_INFO) return nullptr;
  // The extra zeroed character ends the file name even if the file system's record does not.
  auto *Info = (EFI_FILE_INFO *)PoolAllocZeroed(Size + sizeof(CHAR16));
  if (Info == nullptr) return nullptr;
  if (EFI_ERROR(File->GetInfo(File, &InfoId, &Size, Info))) {
    PoolFree(Info);
    return nullptr;
  }
  return Info;
}

BOOLEAN FileIsDirectory(EFI_FILE_PROTOCOL *File) {
  EFI_FILE_INFO *Info = FileInfoOf(File);
  // FALSE also covers a handle whose information cannot be read.
  if (Info == nullptr) return FALSE;
  BOOLEAN Directory = (Info->Attribute & EFI_FILE_DIRECTORY) != 0;
  PoolFree(Info);
  return Directory;
}

EFI_STATUS ReadDirectoryEntry(EFI_FILE_PROTOCOL *Directory, EFI_FILE_INFO **Buffer, UINTN *Size) {
  for (UINTN Attempt = 0; Attempt < 2; Attempt++) {
    // Read overwrites the size it is given, so a copy is passed and *Size keeps the buffer's
    // capacity for the next call.
    UINTN ReadSize = *Size;
    EFI_STATUS Status = Directory->Read(Directory, &ReadSize, *Buffer);
    if (Status == EFI_BUFFER_TOO_SMALL && Attempt == 0) {
      // The old contents need no copying: a read that fails for lack of room delivers no entry and
      // does not advance, so the second attempt gets the same one.
      auto *Grown = (EFI_FILE_INFO *)PoolAllocZeroed(ReadSize + sizeof(CHAR16));
      if (Grown == nullptr) return EFI_OUT_OF_RESOURCES;
      if (*Buffer != nullptr) PoolFree(*Buffer);
      *Buffer = Grown;
      *Size = ReadSize;
      continue;
    }
    if (EFI_ERROR(Status)) return Status;
    if (ReadSize == 0) return EFI_NOT_FOUND;
    // A valid entry has at least the fixed fields and the terminator of its name.
    if (ReadSize < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16)) return EFI_VOLUME_CORRUPTED;
    return EFI_SUCCESS;
  }
  return EFI_VOLUME_CORRUPTED;
}

}  // namespace shell_core
