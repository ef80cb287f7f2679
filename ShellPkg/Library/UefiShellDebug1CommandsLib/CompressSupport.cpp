/*
 * Prepares the two file names of a command and provides whole-file reading and truncation for open
 * handles. StartFileCommand parses the line, then resolves the input and tests both names; if a
 * check on the names fails, it releases what it gathered before returning. ReadWholeFile and
 * TruncateOpenFile don't depend on that state: they work on a handle the caller has opened and
 * report through EFI_STATUS without printing.
 */
#include "CompressSupport.h"

#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>

namespace {

const ShellOptionSpec kNoOptions[] = {{nullptr, OptionTableEnd}};

}  // namespace

SHELL_STATUS StartFileCommand(CONST CHAR16 *CommandName, FileCommandArguments *Files) {
  *Files = {};
  EFI_STATUS Status = ReattachShellProtocols();
  ASSERT_EFI_ERROR(Status);
  Status = PickUnicodeCollation();
  ASSERT_EFI_ERROR(Status);
  CHAR16 *Problem = nullptr;
  Status = ParseCommandOptions(kNoOptions, &Files->Arguments, &Problem, FALSE);
  if (EFI_ERROR(Status)) {
    // This status with Problem set means an unknown flag; the text in Problem is ours to free once
    // it is printed.
    if (Status == EFI_VOLUME_CORRUPTED && Problem != nullptr) {
      PrintHiiMessage(-1, -1, nullptr, STR_D1_UNKNOWN_FLAG, mDebug1HiiHandle, CommandName, Problem);
      PoolFree(Problem);
      return SHELL_INVALID_PARAMETER;
    }
    ASSERT(FALSE);
    return SHELL_OUT_OF_RESOURCES;
  }
  // The count includes the command name at index 0, so 3 means exactly two file names.
  UINTN Count = CountPositionalArguments(Files->Arguments);
  SHELL_STATUS Result = SHELL_SUCCESS;
  if (Count > 3) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_TOO_MANY, mDebug1HiiHandle, CommandName);
    Result = SHELL_INVALID_PARAMETER;
  } else if (Count < 3) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_TOO_FEW, mDebug1HiiHandle, CommandName);
    Result = SHELL_INVALID_PARAMETER;
  } else {
    Files->InputAsTyped = PositionalArgument(Files->Arguments, 1);
    Files->OutputAsTyped = PositionalArgument(Files->Arguments, 2);
    Files->InputPath = LocateFileOnPath(Files->InputAsTyped);
    if (Files->InputPath == nullptr) {
      PrintHiiMessage(-1, -1, nullptr, STR_D1_FILE_NOT_FOUND, mDebug1HiiHandle, CommandName,
                      Files->InputAsTyped);
      Result = SHELL_NOT_FOUND;
    } else {
      // Success from the test means a directory. Both names are tested before returning, so one
      // call can report both.
      if (!EFI_ERROR(PathIsDirectoryTest(Files->InputPath))) {
        PrintHiiMessage(-1, -1, nullptr, STR_D1_NO_DIRS, mDebug1HiiHandle, CommandName, Files->InputPath);
        Result = SHELL_INVALID_PARAMETER;
      }
      // An error lets the name through, so an output file that doesn't exist yet is accepted.
      if (!EFI_ERROR(PathIsDirectoryTest(Files->OutputAsTyped))) {
        PrintHiiMessage(-1, -1, nullptr, STR_D1_NO_DIRS, mDebug1HiiHandle, CommandName, Files->OutputAsTyped);
        Result = SHELL_INVALID_PARAMETER;
      }
    }
  }
  if (Result != SHELL_SUCCESS) ReleaseFileCommandArguments(Files);
  return Result;
}

// Clearing the fields at the end makes a second call harmless. The two typed names are not freed
// separately.
VOID ReleaseFileCommandArguments(FileCommandArguments *Files) {
  if (Files->Arguments != nullptr) ReleaseArgumentList(Files->Arguments);
  if (Files->InputPath != nullptr) PoolFree(Files->InputPath);
  *Files = {};
}

// Buffer and Size stay null and 0 unless the whole read succeeds; on success the caller frees the
// buffer with PoolFree.
EFI_STATUS ReadWholeFile(SHELL_FILE_HANDLE File, VOID **Buffer, UINTN *Size) {
  *Buffer = nullptr;
  *Size = 0;
  UINT64 FileSize = 0;
  EFI_STATUS Status = FileSizeOf(File, &FileSize);
  if (EFI_ERROR(Status)) return Status;
  // Keeps the size within 32 bits, so the casts to UINTN below lose nothing.
  if (FileSize > MAX_UINT32) return EFI_UNSUPPORTED;
  // An empty file still gets one byte, so success always comes with a buffer to free.
  UINT8 *Data = (UINT8 *)PoolAllocZeroed(FileSize != 0 ? (UINTN)FileSize : 1);
  if (Data == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Read = (UINTN)FileSize;
  Status = ReadOpenFile(File, &Read, Data);
  // A short read counts as a failure, so callers never get a partly filled buffer.
  if (!EFI_ERROR(Status) && Read != FileSize) Status = EFI_DEVICE_ERROR;
  if (EFI_ERROR(Status)) {
    PoolFree(Data);
    return Status;
  }
  *Buffer = Data;
  *Size = Read;
  return EFI_SUCCESS;
}

EFI_STATUS TruncateOpenFile(SHELL_FILE_HANDLE File) {
  EFI_FILE_INFO *Info = InfoOfOpenFile(File);
  if (Info == nullptr) return EFI_DEVICE_ERROR;
  EFI_STATUS Status = EFI_SUCCESS;
  // An empty file needs no SetFileInfo call, but is still rewound below.
  if (Info->FileSize != 0) {
    Info->FileSize = 0;
    Status = mShellFileFunctions.SetFileInfo(File, Info);
  }
  // Freed before the status is checked, so both outcomes release it.
  PoolFree(Info);
  if (EFI_ERROR(Status)) return Status;
  return RewindFile(File);
}
