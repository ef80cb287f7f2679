// Reading text lines from files in either encoding, and the growable string routines.
#include <Library/ShellLib.h>

#include "FoundationLibs.h"

// Turns file bytes into wide text lines and maintains pool strings that grow as text is added.
// ReadLineIntoNewBuffer runs the line reader twice, once without a buffer to learn the size and
// once to fill an allocation of that size, relying on the reader to rewind when the buffer is too
// small. The Ascii flag links successive calls: it is decided at file position 0 and taken from
// the caller elsewhere, so callers hand the same variable back for each line. AppendGrowString is
// also what the option parser uses to collect option values.
extern "C" EFI_STATUS EFIAPI ShellFileHandleReadLine(SHELL_FILE_HANDLE Handle, CHAR16 *Buffer, UINTN *Size,
                                                     BOOLEAN Truncate, BOOLEAN *Ascii) {
  if (Handle == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  if (mShellFileFunctions.ReadFile == nullptr || mShellFileFunctions.GetFilePosition == nullptr ||
      mShellFileFunctions.SetFilePosition == nullptr) {
    return EFI_UNSUPPORTED;
  }
  UINTN Capacity = *Size;
  if (Buffer == nullptr) {
    ASSERT(*Size == 0);
    Capacity = 0;
  } else if (Capacity >= sizeof(CHAR16)) {
    Buffer[0] = 0;
  }
  BOOLEAN LocalAscii = FALSE;
  if (Ascii == nullptr) Ascii = &LocalAscii;

  UINT64 LineStart = 0;
  EFI_STATUS Status = mShellFileFunctions.GetFilePosition(Handle, &LineStart);
  if (EFI_ERROR(Status)) return Status;
  // Only the start of the file can hold the byte order mark. Without one the position goes back to
  // 0, so the bytes just read become part of the first line.
  if (LineStart == 0) {
    UINT16 Mark = 0;
    UINTN MarkSize = sizeof(Mark);
    Status = mShellFileFunctions.ReadFile(Handle, &MarkSize, &Mark);
    if (!EFI_ERROR(Status) && MarkSize == sizeof(Mark) && Mark == 0xFEFF) {
      *Ascii = FALSE;
    } else {
      *Ascii = TRUE;
      mShellFileFunctions.SetFilePosition(Handle, 0);
    }
  }

  UINTN Count = 0;
  Status = EFI_SUCCESS;
  for (;;) {
    // Zeroed first because a one-byte read fills only the low byte.
    UINT16 Character = 0;
    UINTN CharacterSize = *Ascii ? 1 : 2;
    UINTN ReadSize = CharacterSize;
    EFI_STATUS ReadStatus = mShellFileFunctions.ReadFile(Handle, &ReadSize, &Character);
    if (EFI_ERROR(ReadStatus)) {
      Status = ReadStatus;
      break;
    }
    // A short read is the end of the file; an odd last byte in a two-byte file counts as the end
    // too.
    if (ReadSize < CharacterSize) {
      Status = EFI_END_OF_FILE;
      break;
    }
    if (Character == u'\n') break;
    // Room is needed for this character and its terminator. With 8 bytes, characters 0 to 2 are
    // stored; later ones are only counted, so the full size can be reported.
    if ((Count + 2) * sizeof(CHAR16) <= Capacity) {
      Buffer[Count] = (CHAR16)Character;
      Buffer[Count + 1] = 0;
    }
    Count++;
  }

  // This test comes before Status is returned, so a call without a buffer reports 2 bytes even for
  // an empty line or at the end of the file.
  if ((Count + 1) * sizeof(CHAR16) > Capacity) {
    *Size = (Count + 1) * sizeof(CHAR16);
    if (!Truncate) {
      // Back to the start of the line, so that a retry with the reported size reads the same text,
      // including the mark when the line is the first.
      mShellFileFunctions.SetFilePosition(Handle, LineStart);
    } else {
      DEBUG((DEBUG_WARN, "The line was truncated in ShellFileHandleReadLine"));
    }
    return EFI_BUFFER_TOO_SMALL;
  }
  // Count characters were stored (the buffer held them all); a line of any length is
  // measured by that count, not by a string routine with a length limit.
  for (UINTN Length = Count; Length > 0 && Buffer[Length - 1] == u'\r'; Length--) {
    Buffer[Length - 1] = 0;
  }
  return Status;
}

extern "C" CHAR16 *EFIAPI ReadLineIntoNewBuffer(SHELL_FILE_HANDLE Handle, BOOLEAN *Ascii) {
  UINTN Size = 0;
  EFI_STATUS Status = ShellFileHandleReadLine(Handle, nullptr, &Size, FALSE, Ascii);
  if (Status != EFI_BUFFER_TOO_SMALL) return nullptr;
  CHAR16 *Line = (CHAR16 *)PoolAllocZeroed(Size);
  if (Line == nullptr) return nullptr;
  Status = ShellFileHandleReadLine(Handle, Line, &Size, FALSE, Ascii);
  // A last line without a newline arrives with the end-of-file status and is still a line. An
  // empty line in mid-file comes back as an empty string, so null there is left for end of file or
  // failure.
  if (Status == EFI_END_OF_FILE && Line[0] != 0) return Line;
  if (EFI_ERROR(Status)) {
    PoolFree(Line);
    return nullptr;
  }
  return Line;
}

extern "C" CHAR16 *EFIAPI AppendGrowString(CHAR16 **Destination, UINTN *CurrentSize, CONST CHAR16 *Source,
                                           UINTN Count) {
  ASSERT(Destination != nullptr);
  if (Destination == nullptr) return nullptr;
  if (Source == nullptr) return *Destination;
  // A recorded size of 0 means there is no string yet, whatever the pointer holds.
  if (CurrentSize != nullptr && *CurrentSize == 0) *Destination = nullptr;
  UINTN DestinationSize = 0;
  if (*Destination != nullptr) {
    ASSERT(CurrentSize != nullptr);
    if (CurrentSize == nullptr) return nullptr;
    DestinationSize = StrSize(*Destination);
    ASSERT(*CurrentSize >= DestinationSize);
    if (*CurrentSize < DestinationSize) return nullptr;
  }
  if (Count == 0) Count = StrLen(Source);
  if (Count > PcdMaximumUnicodeStringLength) Count = StrLen(Source);

  UINTN BufferSize;
  if (CurrentSize != nullptr) {
    BufferSize = *CurrentSize;
    // DestinationSize already includes the terminator; a new string needs 2 bytes for it. Adding
    // "abc" to nothing needs 2 + 6 = 8 bytes.
    UINTN Needed = (DestinationSize != 0 ? DestinationSize : sizeof(CHAR16)) + 2 * Count;
    if (Needed > BufferSize || *Destination == nullptr) {
      UINTN NewSize = BufferSize;
      // Growing by four bytes per added character leaves room for later appends: "abc" gets 12
      // bytes, so a following blank, needing 10, fits. The lower bound keeps the loop moving when
      // Source is empty.
      UINTN Step = MAX(4 * Count, sizeof(CHAR16));
      while (NewSize < Needed) NewSize += Step;
      CHAR16 *Grown = (*Destination == nullptr) ? (CHAR16 *)PoolAllocZeroed(NewSize)
                                                : (CHAR16 *)PoolRealloc(BufferSize, NewSize, *Destination);
      if (Grown == nullptr) {
        // The old text is released rather than lost with its pointer.
        if (*Destination != nullptr) PoolFree(*Destination);
        *Destination = nullptr;
        return nullptr;
      }
      *Destination = Grown;
      *CurrentSize = BufferSize = NewSize;
    }
  } else {
    BufferSize = (Count + 1) * sizeof(CHAR16);
    *Destination = (CHAR16 *)PoolAllocZeroed(BufferSize);
    if (*Destination == nullptr) return nullptr;
  }
  WideAppendNChecked(*Destination, BufferSize / sizeof(CHAR16), Source, Count);
  return *Destination;
}

extern "C" EFI_STATUS EFIAPI DuplicateWithoutQuotes(CHAR16 **Copy, CONST CHAR16 *Text) {
  if (Copy == nullptr || Text == nullptr) return EFI_INVALID_PARAMETER;
  *Copy = (CHAR16 *)PoolAllocateCopy(StrSize(Text), Text);
  if (*Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  for (CHAR16 *Walker = *Copy; *Walker != 0; Walker++) {
    if (*Walker == u'"') {
      UINTN Rest = StrLen(Walker + 1);
      for (UINTN Index = 0; Index <= Rest; Index++) Walker[Index] = Walker[Index + 1];
      // Removing a final quote leaves Walker on the terminator; the loop's own step would carry it
      // past the end.
      if (*Walker == 0) break;
    }
  }
  return EFI_SUCCESS;
}
