// parse: prints one column of one table of standard-format output read from a file or
// from standard input.
#include <Library/BaseLib.h>
#include <Library/FileHandleLib.h>
#include <Library/PoolOwner.h>

#include "CommandSteps.h"
#include "ParseRecord.h"

namespace {

CONST CHAR16 kParse[] = u"parse";
CONST CHAR16 kStdIn[] = u">i";
CONST CHAR16 kCommandRecord[] = u"ShellCommand,";

const ShellOptionSpec kParseOptions[] = {
    {u"-i", OptionValue}, {u"-s", OptionValue}, {nullptr, OptionTableEnd}};

BOOLEAN BeginsWith(CONST CHAR16 *Text, CONST CHAR16 *Prefix) {
  UINTN Length = StrLen(Prefix);
  return StrnLenS(Text, Length) == Length && WideCompareN(Text, Prefix, Length) == 0;
}

// TRUE when standard input holds data that can be read and put back: the two probe
// bytes are read again by the parser. A console without positions is not probed, as a
// read there would wait for keys and could not be undone.
BOOLEAN InputIsRedirected() {
  SHELL_FILE_HANDLE Input = nullptr;
  if (EFI_ERROR(mShellProtocol->OpenFileByName(kStdIn, &Input, EFI_FILE_MODE_READ)) || Input == nullptr)
    return FALSE;
  UINT64 Position = 0;
  if (EFI_ERROR(mShellProtocol->GetFilePosition(Input, &Position))) return FALSE;
  UINT16 Probe = 0;
  UINTN Size = sizeof(Probe);
  EFI_STATUS Status = mShellProtocol->ReadFile(Input, &Size, &Probe);
  if (EFI_ERROR(Status) || Size != sizeof(Probe)) return FALSE;
  mShellProtocol->SetFilePosition(Input, Position);
  return TRUE;
}

// Prints column Column of a table line. FALSE when the line has exactly one column
// fewer (the caller's status then records the missing column).
BOOLEAN PrintColumn(CHAR16 *Line, UINTN Column) {
  CHAR16 *Field = nullptr;
  RecordColumn Result = ExtractRecordColumn(Line, Column, &Field);
  if (Result == RecordColumn::OneShort) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_MISSING_FLAG_VALUE, mLevel2HiiHandle, kParse, u"Column Index");
    return FALSE;
  }
  if (Result != RecordColumn::Found) return TRUE;
  // The print engine formats into a buffer of its own size, so a long field goes out in
  // pieces rather than cut at that size.
  constexpr UINTN kPiece = 1024;
  UINTN Length = StrnLenS(Field, PcdMaximumUnicodeStringLength);
  for (UINTN At = 0; At < Length; At += kPiece) {
    UINTN End = At + kPiece < Length ? At + kPiece : Length;
    CHAR16 Kept = Field[End];
    Field[End] = 0;
    PrintColored(-1, -1, u"%s", Field + At);
    Field[End] = Kept;
  }
  PrintColored(-1, -1, u"\r\n");
  return TRUE;
}

struct ParseRequest {
  CONST CHAR16 *TableName;
  UINTN Column;
  UINTN Instance;         // MAX_UINTN: every table line
  UINTN CommandInstance;  // which "ShellCommand," block; 0: from the start
  BOOLEAN FromStdIn;
};

// The next line of the input, or null at its end. A line longer than the string routines
// measure is refused with a message (TooLong set), never compared or cut.
CHAR16 *ReadInputLine(SHELL_FILE_HANDLE File, BOOLEAN *Ascii, UINTN *LineNumber, BOOLEAN *TooLong) {
  zorn::PoolString Line(ReadLineIntoNewBuffer(File, Ascii));
  ++*LineNumber;
  if (Line && StrnLenS(Line.get(), PcdMaximumUnicodeStringLength + 1) > PcdMaximumUnicodeStringLength) {
    PrintHiiMessage(-1, -1, nullptr, STR_PARSE_LINE_TOO_LONG, mLevel2HiiHandle, kParse, *LineNumber,
                    PcdMaximumUnicodeStringLength);
    *TooLong = TRUE;
    return nullptr;
  }
  return Line.release();
}

SHELL_STATUS ParseInput(SHELL_FILE_HANDLE File, CONST ParseRequest &Request) {
  BOOLEAN Ascii = FALSE;
  BOOLEAN TooLong = FALSE;
  UINTN LineNumber = 0;
  CHAR16 *Line = nullptr;
  // Skip to the requested command block.
  for (UINTN Commands = 0; Commands < Request.CommandInstance;) {
    Line = ReadInputLine(File, &Ascii, &LineNumber, &TooLong);
    if (Line == nullptr) return TooLong ? SHELL_BAD_BUFFER_SIZE : SHELL_SUCCESS;
    if (Line[0] == 0 && Request.FromStdIn) {
      PoolFree(Line);
      return SHELL_SUCCESS;
    }
    if (BeginsWith(Line, kCommandRecord)) Commands++;
    PoolFree(Line);
  }
  SHELL_STATUS Status = SHELL_SUCCESS;
  UINTN TableInstance = 0;
  while ((Line = ReadInputLine(File, &Ascii, &LineNumber, &TooLong)) != nullptr) {
    PoolBuffer<CHAR16> Owned(Line);
    if (Line[0] == 0 || BeginsWith(Line, kCommandRecord)) break;
    if (!BeginsWith(Line, Request.TableName)) continue;
    TableInstance++;
    if (Request.Instance != MAX_UINTN && Request.Instance != TableInstance) continue;
    if (!PrintColumn(Line, Request.Column)) Status = SHELL_INVALID_PARAMETER;
  }
  return TooLong ? SHELL_BAD_BUFFER_SIZE : Status;
}

UINTN OptionNumber(CONST ListLink *List, CONST CHAR16 *Name, UINTN Default) {
  CONST CHAR16 *Text = OptionValueText(List, Name);
  return Text == nullptr ? Default : TextToUnsignedOrAllOnes(Text);
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandParse(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ListLink *List = nullptr;
  SHELL_STATUS Status = StartLevel2Command(kParse, kParseOptions, FALSE, &List);
  if (Status != SHELL_SUCCESS) return Status;
  ArgumentListScope ListScope(List);

  ParseRequest Request = {};
  Request.FromStdIn = InputIsRedirected();
  UINTN Wanted = Request.FromStdIn ? 3 : 4;
  UINTN Count = CountPositionalArguments(List);
  if (Count < Wanted) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_TOO_FEW, mLevel2HiiHandle, kParse);
    return SHELL_INVALID_PARAMETER;
  }
  if (Count > Wanted) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_TOO_MANY, mLevel2HiiHandle, kParse);
    return SHELL_INVALID_PARAMETER;
  }
  UINTN First = Request.FromStdIn ? 1 : 2;
  CONST CHAR16 *FileName = Request.FromStdIn ? kStdIn : PositionalArgument(List, 1);
  Request.TableName = PositionalArgument(List, First);
  Request.Column = TextToUnsignedOrAllOnes(PositionalArgument(List, First + 1));
  Request.Instance = OptionNumber(List, u"-i", MAX_UINTN);
  Request.CommandInstance = OptionNumber(List, u"-s", 1);

  SHELL_FILE_HANDLE File = nullptr;
  if (EFI_ERROR(mShellProtocol->OpenFileByName(FileName, &File, EFI_FILE_MODE_READ)) || File == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_CANNOT_OPEN, mLevel2HiiHandle, kParse, FileName);
    return SHELL_NOT_FOUND;
  }
  if (!Request.FromStdIn && HandleIsDirectoryTest(File) == EFI_SUCCESS) {
    mShellProtocol->CloseFile(File);
    PrintHiiMessage(-1, -1, nullptr, STR_PARSE_NOT_A_FILE, mLevel2HiiHandle, kParse, FileName);
    return SHELL_NOT_FOUND;
  }
  Status = ParseInput(File, Request);
  // Standard input belongs to the shell; only a file opened here is closed.
  if (!Request.FromStdIn) mShellProtocol->CloseFile(File);
  return Status;
}
