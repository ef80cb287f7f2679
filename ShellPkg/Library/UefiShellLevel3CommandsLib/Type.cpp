// "type" (alias "cat"): writes files to standard output as 8-bit or UCS-2 text, with
// control characters shown as "." and bare line feeds as line ends.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/FileHandleLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Protocol/SimpleFileSystem.h>

#include "Level3Commands.h"

namespace {

// Neither flag is needed: without one, ShowFile settles the form from the start of the file.
CONST ShellOptionSpec kTypeOptions[] = {{u"-a", OptionFlag}, {u"-u", OptionFlag}, {nullptr, OptionTableEnd}};

// The size is even, so a full block holds 2048 whole UCS-2 characters and none is split between
// two reads.
constexpr UINTN kBlockSize = 4096;
constexpr CHAR16 kByteOrderMark = 0xFEFF;

// Undecided lasts only until the first block has been read; the form chosen then holds for the
// rest of the file.
enum class TextForm { Undecided, Ascii, Ucs2 };

// Converts one block's characters into Out (room for two characters per input
// character and the terminator): a line feed not after a carriage return becomes
// "\r\n", other control characters ".".
struct BlockWriter {
  CHAR16 *Out;
  // ShowFile makes a new writer for each block, so the count starts again at 0 and the same Out
  // buffer is filled from its beginning.
  UINTN Length = 0;
  CHAR16 Previous = 0;
  BOOLEAN First = TRUE;

  // "a\nb" comes out as "a\r\nb", while "\r\n" passes unchanged. A tab or a NUL becomes ".", so
  // Out never holds a zero before its terminator and the whole block is printed. The 8-bit form
  // also replaces bytes from 0x7F up; the UCS-2 form replaces only characters below 0x20.
  VOID Put(CHAR16 Char, BOOLEAN Ucs2) {
    if (Char == u'\n' && (First || Previous != u'\r')) {
      Out[Length++] = u'\r';
      Out[Length++] = u'\n';
    } else if (Char == u'\r' || Char == u'\n') {
      Out[Length++] = Char;
    } else if (Ucs2) {
      Out[Length++] = Char < 0x20 ? u'.' : Char;
    } else {
      Out[Length++] = (Char >= 0x20 && Char <= 0x7E) ? Char : u'.';
    }
    // This keeps the input character, not what was written for it, so the second line feed of
    // "\n\n" also becomes a full line end.
    Previous = Char;
    First = FALSE;
  }
};

// *Broken is set when the break key ended the file early.
SHELL_STATUS ShowFile(CONST CHAR16 *Name, SHELL_FILE_HANDLE Handle, TextForm Forced, BOOLEAN *Broken) {
  auto *Block = (UINT8 *)PoolAllocZeroed(kBlockSize);
  // The worst case is a block of 4096 line feeds, which needs 8192 characters and the terminator.
  auto *Out = (CHAR16 *)PoolAlloc((2 * kBlockSize + 1) * sizeof(CHAR16));
  if (Block == nullptr || Out == nullptr) {
    if (Block != nullptr) PoolFree(Block);
    if (Out != nullptr) PoolFree(Out);
    PrintHiiMessage(-1, -1, nullptr, STR_L3_OPERATION_FAILED, mLevel3HiiHandle, u"type", Name);
    return SHELL_INVALID_PARAMETER;
  }
  SHELL_STATUS Result = SHELL_SUCCESS;
  TextForm Form = Forced;
  RewindFile(Handle);
  for (;;) {
    MemClear(Block, kBlockSize);
    // The size goes in as the room in Block and comes back as the bytes read, so it must be set
    // again before each read.
    UINTN Size = kBlockSize;
    if (EFI_ERROR(ReadOpenFile(Handle, &Size, Block))) {
      PrintHiiMessage(-1, -1, nullptr, STR_L3_OPERATION_FAILED, mLevel3HiiHandle, u"type", Name);
      // Blocks already written stay on the output; only the closing line end is left out.
      Result = SHELL_INVALID_PARAMETER;
      break;
    }
    if (Size > kBlockSize) Size = kBlockSize;
    auto *Wide = (CONST CHAR16 *)Block;
    if (Form == TextForm::Undecided) {
      // An empty or one-byte file cannot hold the mark and counts as 8-bit text.
      Form = (Size >= 2 && Wide[0] == kByteOrderMark) ? TextForm::Ucs2 : TextForm::Ascii;
    }
    BlockWriter Writer{Out};
    if (Form == TextForm::Ucs2) {
      // An odd last byte is dropped: 5 bytes give 2 characters.
      UINTN Count = Size / sizeof(CHAR16);
      // The byte order mark is not text and is skipped, whether "-u" or the mark itself chose the
      // form.
      for (UINTN Index = (Count > 0 && Wide[0] == kByteOrderMark) ? 1 : 0; Index < Count; Index++) {
        Writer.Put(Wide[Index], TRUE);
      }
    } else {
      for (UINTN Index = 0; Index < Size; Index++) Writer.Put(Block[Index], FALSE);
    }
    Out[Writer.Length] = 0;
    // The file's text is written as it is: it holds no colour escapes.
    WriteToStdOut(Out);
    // A short read means the end of the file. A file of exactly 4096 bytes takes a second pass,
    // which reads 0 bytes and writes nothing.
    if (Size < kBlockSize) break;
    if (BreakKeyPressed()) {
      *Broken = TRUE;
      // Result is still success here, so the line end below is written; the caller turns *Broken
      // into SHELL_ABORTED.
      break;
    }
  }
  if (Result == SHELL_SUCCESS) WriteToStdOut(u"\r\n");
  PoolFree(Block);
  PoolFree(Out);
  return Result;
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandType(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ListLink *Arguments = nullptr;
  SHELL_STATUS Status = level3::ParseArguments(u"type", kTypeOptions, FALSE, &Arguments);
  if (Status != SHELL_SUCCESS) return Status;
  BOOLEAN Ascii = OptionIsPresent(Arguments, u"-a");
  BOOLEAN Ucs2 = OptionIsPresent(Arguments, u"-u");
  if (Ascii && Ucs2) {
    PrintHiiMessage(-1, -1, nullptr, STR_L3_INVALID_ARG, mLevel3HiiHandle, u"type", u"-a & -u");
    ReleaseArgumentList(Arguments);
    return SHELL_INVALID_PARAMETER;
  }
  // The command name is positional argument 0, so a single file already makes the count 2.
  if (CountPositionalArguments(Arguments) < 2) {
    PrintHiiMessage(-1, -1, nullptr, STR_L3_TOO_FEW, mLevel3HiiHandle, u"type");
    ReleaseArgumentList(Arguments);
    return SHELL_INVALID_PARAMETER;
  }
  TextForm Forced = Ascii ? TextForm::Ascii : (Ucs2 ? TextForm::Ucs2 : TextForm::Undecided);
  BOOLEAN Broken = FALSE;
  for (UINTN Position = 1; !Broken; Position++) {
    CONST CHAR16 *Argument = PositionalArgument(Arguments, Position);
    if (Argument == nullptr) break;
    EFI_SHELL_FILE_INFO *List = nullptr;
    if (EFI_ERROR(ExpandFileArgument(Argument, EFI_FILE_MODE_READ, &List))) {
      PrintHiiMessage(-1, -1, nullptr, STR_L3_CANNOT_OPEN, mLevel3HiiHandle, u"type", Argument);
      Status = SHELL_NOT_FOUND;
      if (List != nullptr) ReleaseFileList(&List);
      // A failed expansion ends the command; later arguments are not looked at.
      break;
    }
    if (List == nullptr || IsListEmpty(&List->Link)) {
      PrintHiiMessage(-1, -1, nullptr, STR_L3_FILE_NOT_FOUND, mLevel3HiiHandle, u"type", Argument);
    } else if (Status == SHELL_SUCCESS) {
      // Once an entry has failed, the remaining entries of this list are still shown, but the
      // lists of later arguments are only expanded and released.
      for (ListLink *Link = GetFirstNode(&List->Link); !ListIsHead(&List->Link, Link);
           Link = ListNext(&List->Link, Link)) {
        if (BreakKeyPressed()) {
          Broken = TRUE;
          break;
        }
        auto *Entry = BASE_CR(Link, EFI_SHELL_FILE_INFO, Link);
        if (EFI_ERROR(Entry->Status) || Entry->Handle == nullptr) {
          PrintHiiMessage(-1, -1, nullptr, STR_L3_CANNOT_OPEN, mLevel3HiiHandle, u"type", Entry->FullName);
          Status = SHELL_NOT_FOUND;
        } else if (HandleIsDirectoryTest(Entry->Handle) == EFI_SUCCESS) {
          PrintHiiMessage(-1, -1, nullptr, STR_L3_IS_DIR, mLevel3HiiHandle, u"type", Entry->FullName);
          Status = SHELL_NOT_FOUND;
        } else {
          SHELL_STATUS Shown = ShowFile(Entry->FullName, Entry->Handle, Forced, &Broken);
          // Only a failure is stored, so a later file that succeeds cannot hide an earlier error.
          if (Shown != SHELL_SUCCESS) Status = Shown;
          // This leaves only the inner loop, so the list is still released below before the outer
          // loop sees Broken.
          if (Broken) break;
        }
      }
    }
    if (List != nullptr) ReleaseFileList(&List);
  }
  ReleaseArgumentList(Arguments);
  // The key is polled once more because ShowFile does not poll after a file's last block.
  return (Broken || BreakKeyPressed()) ? SHELL_ABORTED : Status;
}
