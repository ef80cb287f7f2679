/*
 * Gives the shell objects that look like UEFI file, text-output or text-input protocols but lead
 * elsewhere: to the consoles, an environment variable, a memory buffer, or an ASCII file presented
 * as UCS-2. Where an object has state, the protocol structure is the first member of a pool
 * record, and the member functions cast This back to that record; closing the object frees it.
 * NewFileConOut turns console strings into writes to a shell file and NewFileConIn turns file
 * content into key strokes, and that file can itself be one of these objects. Variable files
 * update both the firmware variable and the environment cache.
 */
#include "FileHandleWrappers.h"

#include <Guid/FileInfo.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "ShellCoreText.h"
#include "ShellEnvVar.h"
#include "ShellFileAccess.h"
#include "ShellInfo.h"

using namespace shell_core;

// StdInRead forwards to this function; while it is null, reading standard input gives
// EFI_NOT_READY.
EFI_FILE_READ gShellStdInReadLine = nullptr;
// Tells ConInReadKeyStroke how to count consumed bytes. It is one flag for the whole shell, so it
// has to agree with the kind of file that console input is being read from.
BOOLEAN mAsciiInputRedirection = FALSE;

namespace {

// ---------------------------------------------------------------------------------
// Shared member bodies.

EFI_STATUS EFIAPI FileOpenNotFound(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, CHAR16 *, UINT64, UINT64) {
  // The stubs from here on fill protocol slots that an object cannot serve, so a caller gets a
  // status instead of jumping through a null pointer.
  return EFI_NOT_FOUND;
}
// Serves wherever there is nothing to do but the caller should see success: closing or deleting a
// console file, and flushing.
EFI_STATUS EFIAPI FileNothing(EFI_FILE_PROTOCOL *) {
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FileReadUnsupported(EFI_FILE_PROTOCOL *, UINTN *, VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FileWriteUnsupported(EFI_FILE_PROTOCOL *, UINTN *, VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FileGetPositionUnsupported(EFI_FILE_PROTOCOL *, UINT64 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FileSetPositionUnsupported(EFI_FILE_PROTOCOL *, UINT64) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FileGetInfoUnsupported(EFI_FILE_PROTOCOL *, EFI_GUID *, UINTN *, VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FileSetInfoUnsupported(EFI_FILE_PROTOCOL *, EFI_GUID *, UINTN, VOID *) {
  return EFI_UNSUPPORTED;
}

// Writes the caller's text to a console. The text ends at its NUL but never beyond
// *BufferSize bytes: a text without a terminator inside the buffer is copied and
// terminated first. *BufferSize is left unchanged.
EFI_STATUS WriteToConsole(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console, UINTN *BufferSize, VOID *Buffer,
                          BOOLEAN SkipTag) {
  if (BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) return EFI_INVALID_PARAMETER;
  if (Console == nullptr) return EFI_UNSUPPORTED;
  auto *Text = (CHAR16 *)Buffer;
  UINTN Limit = *BufferSize / sizeof(CHAR16);
  UINTN Length = 0;
  while (Length < Limit && Text[Length] != 0) Length++;
  // A leading tag marks a file's encoding and is not text, so it is stepped over on request. A
  // write holding nothing but the tag then has Length == Start and prints nothing.
  UINTN Start = (SkipTag && Length > 0 && Text[0] == UNICODE_FILE_TAG) ? 1 : 0;
  if (Length == Start) return EFI_SUCCESS;
  // Length < Limit means that the scan stopped at a NUL inside the buffer, so the caller's own
  // text can be printed without a copy.
  if (Length < Limit) return Console->OutputString(Console, Text + Start);
  // Writes are mostly a line or part of one: those are terminated on the stack.
  CHAR16 Line[256];
  // One element is kept for the NUL: 255 characters still fit on the stack, 256 go to the pool.
  // Five characters in a 10-byte buffer without a NUL take the stack path and become six elements.
  BOOLEAN Short = Length - Start < ARRAY_SIZE(Line);
  auto *Copy = Short ? Line : (CHAR16 *)PoolAlloc((Length - Start + 1) * sizeof(CHAR16));
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  MemCopy(Copy, Text + Start, (Length - Start) * sizeof(CHAR16));
  Copy[Length - Start] = 0;
  EFI_STATUS Status = Console->OutputString(Console, Copy);
  if (!Short) PoolFree(Copy);
  return Status;
}

// Converts the UCS-2 text of a write (up to its NUL, within *BufferSize bytes) to one
// byte per character in a new zero-filled buffer; *Length receives its byte count.
CHAR8 *TextToAscii(UINTN BufferSize, CONST VOID *Buffer, UINTN *Length) {
  auto *Text = (CONST CHAR16 *)Buffer;
  UINTN Limit = BufferSize / sizeof(CHAR16);
  // The extra zeroed byte terminates the result even when the text fills the whole buffer;
  // MemoryWrite copies that byte along with the characters. The caller frees the result.
  auto *Ascii = (CHAR8 *)PoolAllocZeroed(Limit + 1);
  if (Ascii == nullptr) return nullptr;
  UINTN Count = 0;
  while (Count < Limit && Text[Count] != 0) {
    // Just the low byte survives, so a character above 0xFF is not preserved.
    Ascii[Count] = (CHAR8)(Text[Count] & 0xFF);
    Count++;
  }
  *Length = Count;
  return Ascii;
}

// ---------------------------------------------------------------------------------
// The console files and NUL.

EFI_STATUS EFIAPI StdInRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  // The reader is looked up at each call, so it can be set or replaced after ShellStdInFile has
  // been initialised.
  if (gShellStdInReadLine == nullptr) return EFI_NOT_READY;
  return gShellStdInReadLine(This, BufferSize, Buffer);
}

// The tag is skipped here, so text that starts with a file tag can be sent to the screen as it is.
// ConOut is fetched from the system table per write, which makes a replaced console take effect at
// once.
EFI_STATUS EFIAPI StdOutWrite(EFI_FILE_PROTOCOL *, UINTN *BufferSize, VOID *Buffer) {
  if ((gShellInfoObject.ShellInitSettings.OptionFlags & SHELL_OPTION_NO_CONSOLE_OUT) != 0)
    return EFI_UNSUPPORTED;
  return WriteToConsole(gST->ConOut, BufferSize, Buffer, TRUE);
}

// Unlike standard output, this ignores the no-console-output option and passes a leading tag on to
// the console.
EFI_STATUS EFIAPI StdErrWrite(EFI_FILE_PROTOCOL *, UINTN *BufferSize, VOID *Buffer) {
  return WriteToConsole(gST->StdErr, BufferSize, Buffer, FALSE);
}

// Zero bytes with success is how a UEFI file reports its end, so a reader of NUL stops at its
// first read.
EFI_STATUS EFIAPI NulRead(EFI_FILE_PROTOCOL *, UINTN *BufferSize, VOID *) {
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  *BufferSize = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NulWrite(EFI_FILE_PROTOCOL *, UINTN *, VOID *) {
  return EFI_SUCCESS;
}

// A file that opens nothing and has neither a position nor information: the console
// files, NUL and the variable files.
constexpr EFI_FILE_PROTOCOL PositionlessFile(EFI_FILE_CLOSE Close, EFI_FILE_DELETE Delete, EFI_FILE_READ Read,
                                             EFI_FILE_WRITE Write) {
  // The four null members are the asynchronous Ex functions, which belong to the later protocol
  // revision and not to the one announced here.
  return EFI_FILE_PROTOCOL{EFI_FILE_PROTOCOL_REVISION,
                           FileOpenNotFound,
                           Close,
                           Delete,
                           Read,
                           Write,
                           FileGetPositionUnsupported,
                           FileSetPositionUnsupported,
                           FileGetInfoUnsupported,
                           FileSetInfoUnsupported,
                           FileNothing,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr};
}

// Close and Delete do nothing because the console files are static objects: there is no record to
// free, and they stay usable afterwards.
constexpr EFI_FILE_PROTOCOL ConsoleFile(EFI_FILE_READ Read, EFI_FILE_WRITE Write) {
  return PositionlessFile(FileNothing, FileNothing, Read, Write);
}

// ---------------------------------------------------------------------------------
// The ASCII wrapper.

struct AsciiWrapperRecord {
  // Must stay the first member: Wrapper() casts the protocol pointer straight to the record.
  EFI_FILE_PROTOCOL File;
  // When set, AsciiRead and AsciiWrite hand the buffer to Orig without converting it.
  BOOLEAN Unicode;
  // The wrapped file belongs to the wrapper: closing or deleting the wrapper does the same to
  // Orig.
  EFI_FILE_PROTOCOL *Orig;
  // The tag that a read at position 0 puts in front of the data has been handed out;
  // the next read at position 0 delivers the file's first byte.
  BOOLEAN TagDelivered;
};

AsciiWrapperRecord *Wrapper(EFI_FILE_PROTOCOL *This) {
  return (AsciiWrapperRecord *)This;
}

// The new handle comes straight from Orig and is not wrapped, so its reads and writes are not
// converted.
EFI_STATUS EFIAPI AsciiOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *Name, UINT64 Mode,
                            UINT64 Attributes) {
  EFI_FILE_PROTOCOL *Orig = Wrapper(This)->Orig;
  return Orig->Open(Orig, NewHandle, Name, Mode, Attributes);
}

// Orig is fetched before the record is freed, and the record is freed even if closing Orig fails.
// The handle must not be used again after this call.
EFI_STATUS EFIAPI AsciiClose(EFI_FILE_PROTOCOL *This) {
  EFI_FILE_PROTOCOL *Orig = Wrapper(This)->Orig;
  EFI_STATUS Status = Orig->Close(Orig);
  PoolFree(This);
  return Status;
}

// Delete also ends the handle, as the UEFI file protocol has it, so the record goes here too and
// no Close may follow.
EFI_STATUS EFIAPI AsciiDelete(EFI_FILE_PROTOCOL *This) {
  EFI_FILE_PROTOCOL *Orig = Wrapper(This)->Orig;
  EFI_STATUS Status = Orig->Delete(Orig);
  PoolFree(This);
  return Status;
}

// Reads one byte of Orig per UCS-2 character asked for and widens it in the caller's buffer. At
// the start of the file the tag takes the first character: with a 9-byte buffer the size is
// rounded to 8, which is the tag plus up to three bytes, so a file "abc" returns 8 bytes. The
// position is that of Orig and counts single bytes.
EFI_STATUS EFIAPI AsciiRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  AsciiWrapperRecord *Record = Wrapper(This);
  EFI_FILE_PROTOCOL *Orig = Record->Orig;
  if (Record->Unicode) return Orig->Read(Orig, BufferSize, Buffer);
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  *BufferSize &= ~(UINTN)1;
  if (*BufferSize == 0) return EFI_SUCCESS;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  UINT64 Position = 0;
  EFI_STATUS Status = Orig->GetPosition(Orig, &Position);
  if (EFI_ERROR(Status)) return Status;
  auto *Out = (CHAR16 *)Buffer;
  UINTN Characters = *BufferSize / sizeof(CHAR16);
  UINTN TagCount = 0;
  // The position alone is not enough. A 2-byte read at the start returns just the tag and leaves
  // Orig at position 0, so without TagDelivered the next such read would return the tag again and
  // never reach the data.
  if (Position == 0 && !Record->TagDelivered) {
    Out[0] = UNICODE_FILE_TAG;
    TagCount = 1;
    Characters--;
  }
  UINTN BytesRead = Characters;
  if (Characters > 0) {
    // A separate byte buffer is needed because Out holds two bytes per character while Orig
    // delivers one.
    auto *Bytes = (UINT8 *)PoolAllocZeroed(Characters + 1);
    if (Bytes == nullptr) return EFI_OUT_OF_RESOURCES;
    Status = Orig->Read(Orig, &BytesRead, Bytes);
    if (EFI_ERROR(Status)) {
      PoolFree(Bytes);
      return Status;
    }
    // Keeps the widening loop inside the caller's buffer whatever count Orig reports.
    if (BytesRead > Characters) BytesRead = Characters;
    for (UINTN Index = 0; Index < BytesRead; Index++) Out[TagCount + Index] = Bytes[Index];
    PoolFree(Bytes);
  }
  // Set after the read has succeeded, so a failed first read leaves the tag to be delivered by the
  // next attempt.
  if (TagCount != 0) Record->TagDelivered = TRUE;
  // The tag counts: the reader gets every character it was handed.
  *BufferSize = (TagCount + BytesRead) * sizeof(CHAR16);
  return EFI_SUCCESS;
}

// Converts the text up to its NUL and writes one byte per character. Length counts those single
// bytes and is kept apart from the caller's *BufferSize, which counts UCS-2 bytes and stays
// unchanged.
EFI_STATUS EFIAPI AsciiWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  AsciiWrapperRecord *Record = Wrapper(This);
  EFI_FILE_PROTOCOL *Orig = Record->Orig;
  if (Record->Unicode) return Orig->Write(Orig, BufferSize, Buffer);
  if (BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) return EFI_INVALID_PARAMETER;
  UINTN Length = 0;
  CHAR8 *Ascii = TextToAscii(*BufferSize, Buffer, &Length);
  if (Ascii == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = Orig->Write(Orig, &Length, Ascii);
  PoolFree(Ascii);
  return Status;
}

EFI_STATUS EFIAPI AsciiGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  EFI_FILE_PROTOCOL *Orig = Wrapper(This)->Orig;
  return Orig->GetPosition(Orig, Position);
}

EFI_STATUS EFIAPI AsciiSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  EFI_FILE_PROTOCOL *Orig = Wrapper(This)->Orig;
  EFI_STATUS Status = Orig->SetPosition(Orig, Position);
  // Back at the start, a reader gets the tag again.
  if (!EFI_ERROR(Status) && Position == 0) Wrapper(This)->TagDelivered = FALSE;
  return Status;
}

EFI_STATUS EFIAPI AsciiGetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer) {
  EFI_FILE_PROTOCOL *Orig = Wrapper(This)->Orig;
  return Orig->GetInfo(Orig, Type, BufferSize, Buffer);
}

EFI_STATUS EFIAPI AsciiSetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN BufferSize, VOID *Buffer) {
  EFI_FILE_PROTOCOL *Orig = Wrapper(This)->Orig;
  return Orig->SetInfo(Orig, Type, BufferSize, Buffer);
}

EFI_STATUS EFIAPI AsciiFlush(EFI_FILE_PROTOCOL *This) {
  EFI_FILE_PROTOCOL *Orig = Wrapper(This)->Orig;
  return Orig->Flush(Orig);
}

// ---------------------------------------------------------------------------------
// Memory files.

struct MemoryFileRecord {
  // Must stay the first member, because Memory() casts the protocol pointer to the record.
  EFI_FILE_PROTOCOL File;
  // Owned by the record. It stays null in an ASCII file until the first write.
  UINT8 *Buffer;
  // Byte offset of the next read or write. It never exceeds BufferSize, and the growth computation
  // in MemoryWrite relies on that.
  UINT64 Position;
  // Allocated bytes, usually more than the data; FileSize holds how many of them count as content.
  UINT64 BufferSize;
  // Chooses whether writes are stored as they come or reduced to one byte per character. Reads
  // return the stored bytes in both cases.
  BOOLEAN Unicode;
  UINT64 FileSize;
};

MemoryFileRecord *Memory(EFI_FILE_PROTOCOL *This) {
  return (MemoryFileRecord *)This;
}

// Makes room for Needed bytes at the record's buffer, growing it to NewSize.
EFI_STATUS GrowMemoryFile(MemoryFileRecord *Record, UINT64 Needed, UINT64 NewSize) {
  // NewSize has to be at least Needed. Both callers derive it from BufferSize plus the written
  // length plus spare room, which is enough because Position is at most BufferSize.
  if (Needed <= Record->BufferSize) return EFI_SUCCESS;
  // The record is changed after the allocation has succeeded, so on failure its buffer pointer and
  // sizes still belong together.
  auto *Grown = (UINT8 *)PoolRealloc(Record->BufferSize, NewSize, Record->Buffer);
  if (Grown == nullptr) return EFI_OUT_OF_RESOURCES;
  Record->Buffer = Grown;
  Record->BufferSize = NewSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MemoryClose(EFI_FILE_PROTOCOL *This) {
  FreeIfSet(Memory(This)->Buffer);
  PoolFree(This);
  return EFI_SUCCESS;
}

// Copies from the current position and shortens *BufferSize to what is left. At the end it returns
// success with zero bytes, which callers take as end of file.
EFI_STATUS EFIAPI MemoryRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  MemoryFileRecord *Record = Memory(This);
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  // A fresh UCS-2 file stands after its tag with no data yet: nothing to read.
  UINT64 Left = Record->Position < Record->FileSize ? Record->FileSize - Record->Position : 0;
  if (*BufferSize > Left) *BufferSize = (UINTN)Left;
  if (*BufferSize == 0) return EFI_SUCCESS;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  MemCopy(Buffer, Record->Buffer + Record->Position, *BufferSize);
  Record->Position += *BufferSize;
  return EFI_SUCCESS;
}

// Stores the data at the current position, growing the buffer as needed, and ends the file right
// behind it. Writing after a seek back therefore also drops the old content that followed.
EFI_STATUS EFIAPI MemoryWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  MemoryFileRecord *Record = Memory(This);
  if (BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) return EFI_INVALID_PARAMETER;
  if (Record->Unicode) {
    UINT64 Size = *BufferSize;
    // Both sums in the call below could wrap in 64 bits, and a wrapped Needed would look as if it
    // fitted; these checks rule that out first.
    if (Size > MAX_UINT64 - Record->Position - 1024 || Size > MAX_UINT64 - Record->BufferSize - 1024) {
      return EFI_OUT_OF_RESOURCES;
    }
    // The spare 1024 bytes let later small writes go without a new allocation. A first 10-byte
    // write to a new UCS-2 file needs 12 bytes including the tag, so the buffer grows from 2 to
    // 1036 and the position ends at 12.
    EFI_STATUS Status = GrowMemoryFile(Record, Record->Position + Size, Record->BufferSize + Size + 1024);
    if (EFI_ERROR(Status)) return Status;
    MemCopy(Record->Buffer + Record->Position, Buffer, (UINTN)Size);
    Record->Position += Size;
    Record->FileSize = Record->Position;
    return EFI_SUCCESS;
  }
  UINTN Length = 0;
  CHAR8 *Ascii = TextToAscii(*BufferSize, Buffer, &Length);
  if (Ascii == nullptr) return EFI_OUT_OF_RESOURCES;
  // One byte more than in the UCS-2 case leaves room for the NUL. Writing "abc" to an empty file
  // needs 4 bytes, allocates 1028 and leaves position and size at 3, so the next write overwrites
  // the NUL.
  EFI_STATUS Status =
      GrowMemoryFile(Record, Record->Position + Length + 1, Record->BufferSize + Length + 1025);
  if (!EFI_ERROR(Status)) {
    MemCopy(Record->Buffer + Record->Position, Ascii, Length + 1);
    // The data ends with the converted characters; the NUL behind them is no data.
    Record->Position += Length;
    Record->FileSize = Record->Position;
  }
  PoolFree(Ascii);
  return Status;
}

EFI_STATUS EFIAPI MemoryGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  if (Position == nullptr) return EFI_INVALID_PARAMETER;
  *Position = Memory(This)->Position;
  return EFI_SUCCESS;
}

// The end of the data is a valid position, anything beyond it is not. This keeps gaps of unwritten
// bytes from arising.
EFI_STATUS EFIAPI MemorySetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  if (Position > Memory(This)->FileSize) return EFI_INVALID_PARAMETER;
  Memory(This)->Position = Position;
  return EFI_SUCCESS;
}

// Answers just the file-information request. The size is checked before the buffer pointer, so a
// caller may pass size 0 and a null buffer to learn how much room is needed.
EFI_STATUS EFIAPI MemoryGetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer) {
  if (Type == nullptr || !CompareGuid(Type, &gEfiFileInfoGuid)) return EFI_UNSUPPORTED;
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (*BufferSize < MEMORY_FILE_INFO_SIZE) {
    *BufferSize = MEMORY_FILE_INFO_SIZE;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Clearing first leaves the times, the attributes and the file name zero or empty.
  MemClear(Buffer, MEMORY_FILE_INFO_SIZE);
  auto *Info = (EFI_FILE_INFO *)Buffer;
  Info->Size = MEMORY_FILE_INFO_SIZE;
  Info->FileSize = Memory(This)->FileSize;
  Info->PhysicalSize = Memory(This)->FileSize;
  *BufferSize = MEMORY_FILE_INFO_SIZE;
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------
// Variable files.

struct VariableFileRecord {
  // Must stay the first member, because VariableFile() casts the protocol pointer to the record.
  EFI_FILE_PROTOCOL File;
  // Fixed when the file is created. It selects the write function there and the attributes used at
  // close, so both store the variable in the same way.
  BOOLEAN Volatile;
  // As standard input the value is read once, then input ends, so that a reader that
  // reads to the end stops; otherwise every read gives the whole value.
  BOOLEAN ReadOnce;
  // Takes effect together with ReadOnce, and is set by a read that has returned the value.
  BOOLEAN Delivered;
  CHAR16 Name[1];  // the variable's name, held in the record
};

VariableFileRecord *VariableFile(EFI_FILE_PROTOCOL *This) {
  return (VariableFileRecord *)This;
}

UINT32 AttributesOf(CONST VariableFileRecord *Record) {
  return Record->Volatile ? SHELL_VARIABLE_ATTRIBUTES_VOLATILE : SHELL_VARIABLE_ATTRIBUTES_NON_VOLATILE;
}

// Reads the whole value of Name into a new buffer with room for a terminator.
EFI_STATUS ReadWholeVariable(CHAR16 *Name, UINT8 **Value, UINTN *Size) {
  // The first call offers no room, so an existing value answers EFI_BUFFER_TOO_SMALL and puts its
  // size in DataSize. Other errors, including EFI_NOT_FOUND, go to the caller with *Value and
  // *Size untouched, which is why callers initialise both.
  UINTN DataSize = 0;
  EFI_STATUS Status = gRT->GetVariable(Name, &gEnvVarNamespaceGuid, nullptr, &DataSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL && !EFI_ERROR(Status))
    DataSize = 0;
  else if (EFI_ERROR(Status) && Status != EFI_BUFFER_TOO_SMALL)
    return Status;
  if (DataSize > MAX_UINTN - sizeof(CHAR16)) return EFI_OUT_OF_RESOURCES;
  // Firmware values carry no guaranteed terminator. The two zeroed bytes behind the data let
  // VariableClose use the value as text and pass it on with its NUL.
  auto *Buffer = (UINT8 *)PoolAllocZeroed(DataSize + sizeof(CHAR16));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  if (DataSize != 0) {
    UINTN ReadSize = DataSize;
    Status = gRT->GetVariable(Name, &gEnvVarNamespaceGuid, nullptr, &ReadSize, Buffer);
    if (EFI_ERROR(Status)) {
      PoolFree(Buffer);
      return Status;
    }
    DataSize = ReadSize;
  }
  *Value = Buffer;
  *Size = DataSize;
  return EFI_SUCCESS;
}

// Returns the tag followed by the whole value, never a part of it. If the value does not fit,
// *BufferSize becomes the size needed including the tag: an 8-byte value read into 6 bytes gives
// EFI_BUFFER_TOO_SMALL and 10. A size of 0 works as a size query and allows a null buffer.
EFI_STATUS EFIAPI VariableRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  VariableFileRecord *Record = VariableFile(This);
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  *BufferSize &= ~(UINTN)1;
  if (Record->ReadOnce && Record->Delivered) {
    *BufferSize = 0;
    return EFI_SUCCESS;
  }
  UINTN Offered = 0;
  UINT8 *ValueBuffer = nullptr;
  if (*BufferSize != 0) {
    if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
    *(CHAR16 *)Buffer = UNICODE_FILE_TAG;
    // Cannot go below zero: the size was made even and is not 0, so it is at least 2.
    Offered = *BufferSize - sizeof(CHAR16);
    ValueBuffer = (UINT8 *)Buffer + sizeof(CHAR16);
  }
  EFI_STATUS Status = gRT->GetVariable(Record->Name, &gEnvVarNamespaceGuid, nullptr, &Offered,
                                       Offered == 0 ? nullptr : ValueBuffer);
  if (!EFI_ERROR(Status) || Status == EFI_BUFFER_TOO_SMALL) {
    *BufferSize = Offered + sizeof(CHAR16);
  }
  // A size query or a read that was too small does not count as delivery, so a read-once reader
  // can come back with a larger buffer.
  if (!EFI_ERROR(Status) && ValueBuffer != nullptr) Record->Delivered = TRUE;
  return Status;
}

// Adds the written bytes to the variable's present value by reading it, joining both and storing
// the result. A variable that does not exist yet counts as empty.
EFI_STATUS VariableAppend(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer, UINT32 Attributes) {
  VariableFileRecord *Record = VariableFile(This);
  if (BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) return EFI_INVALID_PARAMETER;
  UINT8 *Old = nullptr;
  UINTN OldSize = 0;
  EFI_STATUS Status = ReadWholeVariable(Record->Name, &Old, &OldSize);
  if (Status == EFI_NOT_FOUND) {
    Old = nullptr;
    OldSize = 0;
  } else if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Written = *BufferSize;
  // ReadWholeVariable limits the old size to MAX_UINTN - 2, so the subtraction cannot wrap and
  // this test covers the allocation size below.
  if (Written > MAX_UINTN - OldSize - 2) {
    FreeIfSet(Old);
    return EFI_OUT_OF_RESOURCES;
  }
  auto *Joined = (UINT8 *)PoolAllocZeroed(OldSize + Written + 2);
  if (Joined == nullptr) {
    FreeIfSet(Old);
    return EFI_OUT_OF_RESOURCES;
  }
  if (OldSize != 0) MemCopy(Joined, Old, OldSize);
  if (Written != 0) MemCopy(Joined + OldSize, Buffer, Written);
  FreeIfSet(Old);
  // The cache gets the two terminating bytes and the firmware does not: 4 old and 4 new bytes give
  // a 10-byte cache entry and an 8-byte variable.
  Status = EnvCacheSet(Record->Name, Joined, OldSize + Written + 2, Attributes);
  if (!EFI_ERROR(Status)) {
    Status = gRT->SetVariable(Record->Name, &gEnvVarNamespaceGuid, Attributes, OldSize + Written, Joined);
    // The cache was changed first; when the firmware refuses the value, the entry is removed so
    // that the cache does not show a value that was never stored.
    if (EFI_ERROR(Status)) EnvCacheRemove(Record->Name);
  }
  PoolFree(Joined);
  return Status;
}

EFI_STATUS EFIAPI VariableWriteVolatile(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  return VariableAppend(This, BufferSize, Buffer, SHELL_VARIABLE_ATTRIBUTES_VOLATILE);
}

EFI_STATUS EFIAPI VariableWriteNonVolatile(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  return VariableAppend(This, BufferSize, Buffer, SHELL_VARIABLE_ATTRIBUTES_NON_VOLATILE);
}

// Tidies the value once writing is over: one trailing line end is cut off and the variable stored
// again. The record is freed whatever happens, so the handle ends here even when an error is
// returned, for instance because the variable does not exist.
EFI_STATUS EFIAPI VariableClose(EFI_FILE_PROTOCOL *This) {
  VariableFileRecord *Record = VariableFile(This);
  UINT8 *Value = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = ReadWholeVariable(Record->Name, &Value, &Size);
  if (!EFI_ERROR(Status)) {
    auto *Text = (CHAR16 *)Value;
    UINTN Length = Size / sizeof(CHAR16);
    // A command's output usually ends its line, which should not become part of the value. "ab"
    // with CR and LF has Length 4 and is cut to 2; just one such pair is removed.
    if (Length >= 2 && Text[Length - 2] == u'\r' && Text[Length - 1] == u'\n') {
      Length -= 2;
      Text[Length] = 0;
    }
    UINT32 Attributes = AttributesOf(Record);
    // With no text left, attributes 0 and size 0 make SetVariable delete the variable, and the
    // cache entry goes with it.
    Status = gRT->SetVariable(Record->Name, &gEnvVarNamespaceGuid, Length == 0 ? 0 : Attributes,
                              Length * sizeof(CHAR16), Value);
    if (!EFI_ERROR(Status)) {
      if (Length == 0) {
        EnvCacheRemove(Record->Name);
      } else {
        // The size includes the terminator, which is either the NUL written over the CR or the
        // zeroed room behind the value.
        Status = EnvCacheSet(Record->Name, Value, (Length + 1) * sizeof(CHAR16), Attributes);
      }
    }
    PoolFree(Value);
  }
  PoolFree(Record);
  return Status;
}

// Deletes the variable from firmware and cache and ends the handle. The result of SetVariable is
// ignored, so deleting a variable that does not exist also succeeds.
EFI_STATUS EFIAPI VariableDelete(EFI_FILE_PROTOCOL *This) {
  VariableFileRecord *Record = VariableFile(This);
  gRT->SetVariable(Record->Name, &gEnvVarNamespaceGuid, 0, 0, nullptr);
  EnvCacheRemove(Record->Name);
  PoolFree(Record);
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------
// Console output into a file.

struct FileConOutRecord {
  // Must stay the first member, because ConOutRecord() casts the protocol pointer to the record.
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut;
  // The record's own copy of the replaced console's mode; ConOut.Mode points here.
  SIMPLE_TEXT_OUTPUT_MODE Mode;
  // Borrowed: CloseFileConOut does not close it, so the creator still has to.
  SHELL_FILE_HANDLE FileHandle;
  EFI_HANDLE TheHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ReplacedConOut;
};

FileConOutRecord *ConOutRecord(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  return (FileConOutRecord *)This;
}

EFI_STATUS EFIAPI ConOutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) {
  return EFI_SUCCESS;
}

// Writes the characters without their NUL, so that successive strings join up in the file. Any
// conversion to ASCII is left to the file behind the handle.
EFI_STATUS EFIAPI ConOutOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  if (String == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Size = TextLength(String) * sizeof(CHAR16);
  if (Size == 0) return EFI_SUCCESS;
  return ShellFileWrite(ConOutRecord(This)->FileHandle, &Size, String);
}

EFI_STATUS EFIAPI ConOutTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *) {
  return EFI_SUCCESS;
}

// A file has no columns or rows, so the replaced console answers and programs that format to the
// screen width keep working.
EFI_STATUS EFIAPI ConOutQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns,
                                  UINTN *Rows) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Replaced = ConOutRecord(This)->ReplacedConOut;
  if (Replaced == nullptr) return EFI_UNSUPPORTED;
  return Replaced->QueryMode(Replaced, ModeNumber, Columns, Rows);
}

EFI_STATUS EFIAPI ConOutSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN) {
  return EFI_UNSUPPORTED;
}
// Colours, cursor moves and screen clearing have no meaning in a file; they report success so that
// programs using them carry on.
EFI_STATUS EFIAPI ConOutSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN) {
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ConOutClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) {
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ConOutSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN, UINTN) {
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ConOutEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) {
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------
// Console input from a file.

struct FileConInRecord {
  // Must stay the first member, because ConInRecord() casts the protocol pointer to the record.
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL ConIn;
  SHELL_FILE_HANDLE FileHandle;
  EFI_HANDLE TheHandle;
  // Bytes still to be handed out, counted as they lie in the file or snapshot. Zero means that
  // input has ended.
  UINT64 RemainingBytes;
  // For a variable file, which has no position: its value, taken once at creation and
  // handed out key by key.
  UINT8 *Snapshot;
  UINT64 SnapshotPosition;
};

FileConInRecord *ConInRecord(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This) {
  return (FileConInRecord *)This;
}

EFI_STATUS EFIAPI ConInReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) {
  return EFI_SUCCESS;
}

// Delivers one character per call with scan code 0. The end of the file appears as EFI_NOT_READY,
// the same answer a keyboard gives when no key is waiting.
EFI_STATUS EFIAPI ConInReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key) {
  if (This == nullptr || Key == nullptr) return EFI_INVALID_PARAMETER;
  FileConInRecord *Record = ConInRecord(This);
  if (Record->RemainingBytes == 0) return EFI_NOT_READY;
  Key->ScanCode = 0;
  Key->UnicodeChar = 0;
  if (Record->Snapshot != nullptr) {
    // An odd last byte is taken alone; UnicodeChar was cleared before, so its other byte stays 0.
    UINT64 Take = Record->RemainingBytes < 2 ? Record->RemainingBytes : 2;
    MemCopy(&Key->UnicodeChar, Record->Snapshot + Record->SnapshotPosition, (UINTN)Take);
    Record->SnapshotPosition += Take;
    Record->RemainingBytes -= Take;
    return EFI_SUCCESS;
  }
  UINTN Size = sizeof(CHAR16);
  EFI_STATUS Status = ShellFileRead(Record->FileHandle, &Size, &Key->UnicodeChar);
  if (EFI_ERROR(Status)) return Status;
  if (Size == 0) {
    // The file ended before the count said: nothing more to read.
    Record->RemainingBytes = 0;
    return EFI_NOT_READY;
  }
  // The bytes of the file this key used up: an ASCII file gives one byte per key, and
  // the tag that the ASCII wrapper puts in front of the data uses up none.
  UINT64 Used = Size;
  // For an ASCII file holding "ab" the count starts at 2: the tag leaves it at 2, then 'a' and 'b'
  // bring it to 0. Subtracting the 2 bytes read each time would end input too early.
  if (mAsciiInputRedirection) Used = Key->UnicodeChar == UNICODE_FILE_TAG ? 0 : 1;
  Record->RemainingBytes = Record->RemainingBytes > Used ? Record->RemainingBytes - Used : 0;
  return EFI_SUCCESS;
}

// Runs when someone waits on or checks the event, and signals it at once. Waiting for a key
// therefore never blocks, not even at the end of the file, where ReadKeyStroke reports that
// nothing is left.
VOID EFIAPI FileConInWaitNotify(EFI_EVENT Event, VOID *) {
  gBS->SignalEvent(Event);
}

}  // namespace

EFI_FILE_PROTOCOL ShellStdInFile = ConsoleFile(StdInRead, FileWriteUnsupported);
EFI_FILE_PROTOCOL ShellStdOutFile = ConsoleFile(FileReadUnsupported, StdOutWrite);
EFI_FILE_PROTOCOL ShellStdErrFile = ConsoleFile(FileReadUnsupported, StdErrWrite);
EFI_FILE_PROTOCOL ShellNulFile = ConsoleFile(NulRead, NulWrite);

// On success the wrapper takes over Orig; on a null return Orig is untouched and still the
// caller's to close.
EFI_FILE_PROTOCOL *NewAsciiFileWrapper(EFI_FILE_PROTOCOL *Orig) {
  if (Orig == nullptr) return nullptr;
  auto *Record = (AsciiWrapperRecord *)PoolAllocZeroed(sizeof(AsciiWrapperRecord));
  if (Record == nullptr) return nullptr;
  Record->File = {EFI_FILE_PROTOCOL_REVISION,
                  AsciiOpen,
                  AsciiClose,
                  AsciiDelete,
                  AsciiRead,
                  AsciiWrite,
                  AsciiGetPosition,
                  AsciiSetPosition,
                  AsciiGetInfo,
                  AsciiSetInfo,
                  AsciiFlush,
                  nullptr,
                  nullptr,
                  nullptr,
                  nullptr};
  Record->Unicode = FALSE;
  Record->Orig = Orig;
  return &Record->File;
}

// A UCS-2 file starts with its tag already stored and the position behind it, while its size stays
// 0 until the first write. An ASCII file starts with no buffer at all.
EFI_FILE_PROTOCOL *NewMemoryFile(BOOLEAN Unicode) {
  auto *Record = (MemoryFileRecord *)PoolAllocZeroed(sizeof(MemoryFileRecord));
  if (Record == nullptr) return nullptr;
  Record->File = {EFI_FILE_PROTOCOL_REVISION,
                  FileOpenNotFound,
                  MemoryClose,
                  FileNothing,
                  MemoryRead,
                  MemoryWrite,
                  MemoryGetPosition,
                  MemorySetPosition,
                  MemoryGetInfo,
                  FileSetInfoUnsupported,
                  FileNothing,
                  nullptr,
                  nullptr,
                  nullptr,
                  nullptr};
  Record->Unicode = Unicode;
  if (Unicode) {
    Record->Buffer = (UINT8 *)PoolAllocZeroed(sizeof(CHAR16));
    if (Record->Buffer == nullptr) {
      PoolFree(Record);
      return nullptr;
    }
    *(CHAR16 *)Record->Buffer = UNICODE_FILE_TAG;
    Record->BufferSize = sizeof(CHAR16);
    Record->Position = sizeof(CHAR16);
  }
  return &Record->File;
}

// Returns null for an empty name, when the volatility lookup fails, or when memory runs out. The
// variable itself is not touched here.
EFI_FILE_PROTOCOL *NewVariableFile(CONST CHAR16 *Name) {
  if (Name == nullptr || Name[0] == 0) return nullptr;
  BOOLEAN Volatile = TRUE;
  if (EFI_ERROR(ShellVariableIsVolatile(Name, &Volatile))) return nullptr;
  UINTN NameSize = TextSize(Name);
  // The structure already holds one character of the name, so adding the full name size leaves
  // spare zeroed room behind the copy.
  auto *Record = (VariableFileRecord *)PoolAllocZeroed(sizeof(VariableFileRecord) + NameSize);
  if (Record == nullptr) return nullptr;
  Record->File = PositionlessFile(VariableClose, VariableDelete, VariableRead,
                                  Volatile ? VariableWriteVolatile : VariableWriteNonVolatile);
  Record->Volatile = Volatile;
  MemCopy(Record->Name, Name, NameSize);
  return &Record->File;
}

// The read function serves as the type mark, so a variable file inside an ASCII wrapper is not
// recognised. Code that casts to VariableFileRecord depends on this test.
BOOLEAN IsVariableFile(SHELL_FILE_HANDLE File) {
  return File != nullptr && ((EFI_FILE_PROTOCOL *)File)->Read == VariableRead;
}

// Does nothing for other files, so it can be called on any input handle. There is no way back: the
// file stays read-once until it is closed.
VOID ReadVariableFileOnce(SHELL_FILE_HANDLE File) {
  if (IsVariableFile(File)) VariableFile((EFI_FILE_PROTOCOL *)File)->ReadOnce = TRUE;
}

// Also publishes the new console on a handle of its own, returned through HandleOut.
// ReplacedConOut is kept and called later by ConOutQueryMode, so it must outlive this object.
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *NewFileConOut(SHELL_FILE_HANDLE File, EFI_HANDLE *HandleOut,
                                               EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ReplacedConOut) {
  if (File == nullptr || HandleOut == nullptr) return nullptr;
  auto *Record = (FileConOutRecord *)PoolAllocZeroed(sizeof(FileConOutRecord));
  if (Record == nullptr) return nullptr;
  Record->ConOut = {ConOutReset,        ConOutOutputString, ConOutTestString,  ConOutQueryMode,
                    ConOutSetMode,      ConOutSetAttribute, ConOutClearScreen, ConOutSetCursorPosition,
                    ConOutEnableCursor, &Record->Mode};
  if (ReplacedConOut != nullptr && ReplacedConOut->Mode != nullptr) {
    // Copied once, so later mode changes of the replaced console do not show here.
    Record->Mode = *ReplacedConOut->Mode;
  }
  Record->FileHandle = File;
  Record->ReplacedConOut = ReplacedConOut;
  // TheHandle is still null from the zeroed allocation, which makes the boot service create a new
  // handle instead of adding to an existing one.
  EFI_STATUS Status = gBS->InstallProtocolInterface(&Record->TheHandle, &gEfiSimpleTextOutProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, &Record->ConOut);
  if (EFI_ERROR(Status)) {
    PoolFree(Record);
    return nullptr;
  }
  *HandleOut = Record->TheHandle;
  return &Record->ConOut;
}

EFI_STATUS CloseFileConOut(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut) {
  if (ConOut == nullptr) return EFI_INVALID_PARAMETER;
  FileConOutRecord *Record = ConOutRecord(ConOut);
  EFI_STATUS Status =
      gBS->UninstallProtocolInterface(Record->TheHandle, &gEfiSimpleTextOutProtocolGuid, &Record->ConOut);
  PoolFree(Record);
  return Status;
}

// Recognises consoles made by NewFileConOut by their OutputString function; for other consoles the
// cast would read foreign memory, so they give null.
SHELL_FILE_HANDLE FileOfFileConOut(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut) {
  if (ConOut == nullptr || ConOut->OutputString != ConOutOutputString) return nullptr;
  return ConOutRecord(ConOut)->FileHandle;
}

// Works out how much input there is before creating the event and publishing the protocol. NUL and
// variable files are picked out first because they support neither a position nor file
// information.
EFI_SIMPLE_TEXT_INPUT_PROTOCOL *NewFileConIn(SHELL_FILE_HANDLE File, EFI_HANDLE *HandleOut) {
  if (File == nullptr || HandleOut == nullptr) return nullptr;
  auto *Record = (FileConInRecord *)PoolAllocZeroed(sizeof(FileConInRecord));
  if (Record == nullptr) return nullptr;
  Record->ConIn.Reset = ConInReset;
  Record->ConIn.ReadKeyStroke = ConInReadKeyStroke;
  Record->FileHandle = File;
  EFI_STATUS Status = EFI_SUCCESS;
  if (File == (SHELL_FILE_HANDLE)&ShellNulFile) {
    // NUL has nothing to read.
    Record->RemainingBytes = 0;
  } else if (IsVariableFile(File)) {
    // A variable has no position: its value is handed out once, then input ends.
    UINTN Size = 0;
    // A missing variable is treated as empty input: Snapshot stays null and the count 0, so the
    // first key read already finds the end.
    Status = ReadWholeVariable(VariableFile((EFI_FILE_PROTOCOL *)File)->Name, &Record->Snapshot, &Size);
    if (Status == EFI_NOT_FOUND) Status = EFI_SUCCESS;
    Record->RemainingBytes = Size;
  } else {
    UINT64 Size = 0;
    UINT64 Position = 0;
    Status = ShellFileGetSize(File, &Size);
    if (!EFI_ERROR(Status)) Status = ShellFileGetPosition(File, &Position);
    // Starts from the current position, so a file of 10 bytes standing at 2 has 8 left. A position
    // at or behind the end gives 0 instead of wrapping.
    if (!EFI_ERROR(Status)) Record->RemainingBytes = Size > Position ? Size - Position : 0;
  }
  if (!EFI_ERROR(Status)) {
    // The event comes before the protocol, so anyone who finds the interface already sees a usable
    // WaitForKey.
    Status = gBS->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, FileConInWaitNotify, nullptr,
                              &Record->ConIn.WaitForKey);
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->InstallProtocolInterface(&Record->TheHandle, &gEfiSimpleTextInProtocolGuid,
                                           EFI_NATIVE_INTERFACE, &Record->ConIn);
    if (EFI_ERROR(Status)) gBS->CloseEvent(Record->ConIn.WaitForKey);
  }
  if (EFI_ERROR(Status)) {
    // Undoes what was acquired before the failure; File is left open for the caller.
    FreeIfSet(Record->Snapshot);
    PoolFree(Record);
    return nullptr;
  }
  *HandleOut = Record->TheHandle;
  return &Record->ConIn;
}

// Frees the event, the snapshot and the record but not the file behind them. Both service calls
// are made even if the first fails, and an error from closing the event takes precedence in the
// result.
EFI_STATUS CloseFileConIn(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn) {
  if (ConIn == nullptr) return EFI_INVALID_PARAMETER;
  FileConInRecord *Record = ConInRecord(ConIn);
  EFI_STATUS EventStatus = gBS->CloseEvent(Record->ConIn.WaitForKey);
  EFI_STATUS Status =
      gBS->UninstallProtocolInterface(Record->TheHandle, &gEfiSimpleTextInProtocolGuid, &Record->ConIn);
  FreeIfSet(Record->Snapshot);
  PoolFree(Record);
  return EFI_ERROR(EventStatus) ? EventStatus : Status;
}
