// comp: compares two files byte by byte and shows each differing region of both, up to
// a number of differences.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>

#include <Protocol/SimpleFileSystem.h>

#include "Debug1Commands.h"

namespace {

CONST CHAR16 kCommand[] = u"comp";
constexpr UINT64 kDefaultDifferenceLimit = 10;
constexpr UINT64 kDefaultRegionSize = 4;

enum class CompareMode { Outside, Inside, After };

struct InputFile {
  CONST CHAR16 *Argument;
  CHAR16 *Path;  // as found on the search path
  SHELL_FILE_HANDLE Handle;
  UINT64 Size;
  UINT8 *Region;
  UINTN Count;  // bytes held in Region
};

// Finds and opens one file; FALSE (after the message) when that fails.
BOOLEAN OpenInput(InputFile &File) {
  File.Path = LocateFileOnPath(File.Argument);
  if (File.Path == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_FILE_NOT_FOUND, mDebug1HiiHandle, kCommand, File.Argument);
    return FALSE;
  }
  if (EFI_ERROR(OpenByPathName(File.Path, &File.Handle, EFI_FILE_MODE_READ, 0)) || File.Handle == nullptr) {
    File.Handle = nullptr;
    PrintHiiMessage(-1, -1, nullptr, STR_D1_CANNOT_OPEN, mDebug1HiiHandle, kCommand, File.Argument);
    return FALSE;
  }
  return TRUE;
}

// Reads a "-n" or "-s" value; FALSE (after the message) when it is missing, not a number or 0.
BOOLEAN ReadCountOption(ListLink *Arguments, CONST CHAR16 *Flag, BOOLEAN AllowAll, UINT64 *Value) {
  if (!OptionIsPresent(Arguments, Flag)) return TRUE;
  CONST CHAR16 *Text = OptionValueText(Arguments, Flag);
  if (Text == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_MISSING_FLAG_VALUE, mDebug1HiiHandle, kCommand, Flag);
    return FALSE;
  }
  if (AllowAll && mCollation != nullptr &&
      mCollation->StriColl(mCollation, (CHAR16 *)Text, (CHAR16 *)u"all") == 0) {
    *Value = MAX_UINT64;
    return TRUE;
  }
  if (EFI_ERROR(ParseNumberText(Text, Value, FALSE, TRUE)) || *Value == 0) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_BAD_FLAG_VALUE, mDebug1HiiHandle, kCommand, Text, Flag);
    return FALSE;
  }
  return TRUE;
}

VOID PrintDifferenceRegion(CONST CHAR16 *Tag, CONST InputFile &File, UINT64 Position, UINTN RegionSize) {
  PrintColored(-1, -1, u"%s: %s\r\n  %08x:", Tag, File.Path, Position);
  for (UINTN Index = 0; Index < File.Count; Index++) PrintColored(-1, -1, u" %02x", File.Region[Index]);
  if (File.Count < RegionSize) PrintHiiMessage(-1, -1, nullptr, STR_COMP_END_OF_FILE, mDebug1HiiHandle);
  PrintColored(-1, -1, u"    *");
  for (UINTN Index = 0; Index < File.Count; Index++) {
    UINT8 Byte = File.Region[Index];
    PrintColored(-1, -1, u"%c", (Byte >= 0x20 && Byte <= 0x7E) ? (CHAR16)Byte : u'.');
  }
  PrintColored(-1, -1, u"*\r\n");
}

// Drops the first Count bytes of a region. A region that holds fewer bytes (its file
// ended inside the difference) is emptied; nothing outside the buffer is touched.
VOID DropLeadingBytes(InputFile &File, UINTN Count, UINTN RegionSize) {
  if (Count >= File.Count) {
    MemClear(File.Region, RegionSize);
    File.Count = 0;
    return;
  }
  UINTN Rest = File.Count - Count;
  MemCopy(File.Region, File.Region + Count, Rest);
  MemClear(File.Region + Rest, RegionSize - Rest);
  File.Count = Rest;
}

// Reads one byte; FALSE at the end of the file.
BOOLEAN ReadByte(InputFile &File, UINT8 *Byte) {
  UINTN Size = 1;
  *Byte = 0;
  EFI_STATUS Status = ReadOpenFile(File.Handle, &Size, Byte);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status) || Size == 0) {
    *Byte = 0;
    return FALSE;
  }
  return TRUE;
}

// Walks both files; the number of differences reported.
UINT64 CompareFiles(InputFile &One, InputFile &Two, UINT64 Limit, UINTN RegionSize) {
  UINT64 Differences = 0, Position = 0, RegionStart = 0;
  CompareMode Mode = CompareMode::Outside;
  while (Differences < Limit) {
    UINT8 Byte1, Byte2;
    BOOLEAN Read1 = ReadByte(One, &Byte1);
    BOOLEAN Read2 = ReadByte(Two, &Byte2);
    Position++;
    if ((!Read1 && !Read2 && One.Count == 0 && Two.Count == 0) ||
        (Mode == CompareMode::After && (!Read1 || !Read2))) {
      break;
    }
    // A byte that only one file has differs, whatever its value.
    BOOLEAN Differ = Byte1 != Byte2 || Read1 != Read2;
    if (Mode == CompareMode::Outside && Differ) {
      Mode = CompareMode::Inside;
      RegionStart = Position;
    } else if (Mode == CompareMode::After && !Differ) {
      Mode = CompareMode::Outside;
    }
    if (Mode == CompareMode::Inside) {
      if (Read1 && One.Count < RegionSize) One.Region[One.Count++] = Byte1;
      if (Read2 && Two.Count < RegionSize) Two.Region[Two.Count++] = Byte2;
    }
    if (One.Count != RegionSize && Two.Count != RegionSize && (Read1 || Read2)) continue;

    Differences++;
    PrintHiiMessage(-1, -1, nullptr, STR_COMP_DIFFERENCE, mDebug1HiiHandle, (UINT32)Differences);
    PrintDifferenceRegion(u"File1", One, RegionStart, RegionSize);
    PrintDifferenceRegion(u"File2", Two, RegionStart, RegionSize);
    if (One.Count == 0 || Two.Count == 0) break;

    // Where the reported region ends: the first equal pair after its start.
    UINTN Shorter = MIN(One.Count, Two.Count), Longer = MAX(One.Count, Two.Count);
    UINTN Index = 1;
    while (Index < Shorter && One.Region[Index] != Two.Region[Index]) Index++;
    if (Index >= Shorter && Mode != CompareMode::Outside) {
      Mode = CompareMode::After;
      Index = Shorter;
    } else {
      // Then the next difference already held in the regions, if any; bytes past the
      // shorter region exist in one file only.
      UINTN Next = Index;
      while (Next < Longer && Next < Shorter && One.Region[Next] == Two.Region[Next]) Next++;
      if (Next < Longer) {
        RegionStart += Next;
        Mode = CompareMode::Inside;
        Index = Next;
      } else {
        Mode = CompareMode::Outside;
        Index = Longer;
      }
    }
    DropLeadingBytes(One, Index, RegionSize);
    DropLeadingBytes(Two, Index, RegionSize);
  }
  return Differences;
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandComp(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  static CONST ShellOptionSpec kOptions[] = {
      {u"-n", OptionValue}, {u"-s", OptionValue}, {nullptr, OptionTableEnd}};
  ListLink *Arguments = nullptr;
  SHELL_STATUS Result = Debug1ParseCommandLine(kCommand, kOptions, FALSE, &Arguments);
  if (Result != SHELL_SUCCESS) return Result;

  UINTN Count = CountPositionalArguments(Arguments);
  if (Count != 3) {
    PrintHiiMessage(-1, -1, nullptr, Count > 3 ? STR_D1_TOO_MANY : STR_D1_TOO_FEW, mDebug1HiiHandle,
                    kCommand);
    ReleaseArgumentList(Arguments);
    return SHELL_INVALID_PARAMETER;
  }
  InputFile Files[2] = {};
  Files[0].Argument = PositionalArgument(Arguments, 1);
  Files[1].Argument = PositionalArgument(Arguments, 2);
  // Both files are looked for, so that both problems are reported at once.
  BOOLEAN Opened0 = OpenInput(Files[0]);
  BOOLEAN Opened1 = OpenInput(Files[1]);
  if (!Opened0 || !Opened1) Result = SHELL_NOT_FOUND;

  UINT64 Limit = kDefaultDifferenceLimit, RegionSize = kDefaultRegionSize;
  if (Result == SHELL_SUCCESS) {
    for (InputFile &File : Files) {
      EFI_STATUS Status = mShellProtocol->GetFileSize(File.Handle, &File.Size);
      ASSERT_EFI_ERROR(Status);
    }
    BOOLEAN LimitOk = ReadCountOption(Arguments, u"-n", TRUE, &Limit);
    BOOLEAN RegionOk = ReadCountOption(Arguments, u"-s", FALSE, &RegionSize);
    if (!LimitOk || !RegionOk) Result = SHELL_INVALID_PARAMETER;
    // A region larger than both files cannot fill; two empty files still need one byte.
    UINT64 Larger = MAX(Files[0].Size, Files[1].Size);
    if (OptionIsPresent(Arguments, u"-s") && RegionSize > Larger) RegionSize = MAX(Larger, (UINT64)1);
  }
  if (Result == SHELL_SUCCESS) {
    Files[0].Region = (UINT8 *)PoolAllocZeroed((UINTN)RegionSize);
    Files[1].Region = (UINT8 *)PoolAllocZeroed((UINTN)RegionSize);
    if (Files[0].Region == nullptr || Files[1].Region == nullptr) Result = SHELL_OUT_OF_RESOURCES;
  }
  if (Result == SHELL_SUCCESS) {
    UINT64 Differences = CompareFiles(Files[0], Files[1], Limit, (UINTN)RegionSize);
    if (Differences == 0) {
      PrintHiiMessage(-1, -1, nullptr, STR_COMP_NO_DIFFERENCES, mDebug1HiiHandle);
    } else {
      PrintHiiMessage(-1, -1, nullptr, STR_COMP_DIFFERENCES, mDebug1HiiHandle);
      Result = SHELL_NOT_EQUAL;
    }
  }
  for (InputFile &File : Files) {
    if (File.Region != nullptr) PoolFree(File.Region);
    if (File.Handle != nullptr) CloseOpenFile(&File.Handle);
    if (File.Path != nullptr) PoolFree(File.Path);
  }
  ReleaseArgumentList(Arguments);
  return Result;
}
