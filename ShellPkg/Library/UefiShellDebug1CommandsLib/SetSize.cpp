// setsize: sets the size of files, creating those that do not exist.
#include <Library/MemoryAllocationLib.h>

#include <Protocol/SimpleFileSystem.h>

#include "Debug1Commands.h"

namespace {

// Gives one size to each named file in turn, creating a file when it cannot be opened as it is.
// RunCommandSetsize checks the arguments, opens each file and passes it to ResizeOpenFile, which
// rewrites the file information and prints the outcome. The first failure ends the run, and files
// resized before it keep their new size.
CONST CHAR16 kCommand[] = u"setsize";

// Sets one open file's size and reports the outcome.
SHELL_STATUS ResizeOpenFile(SHELL_FILE_HANDLE File, CONST CHAR16 *Name, UINT64 NewSize) {
  EFI_FILE_INFO *Info = mShellProtocol->GetFileInfo(File);
  EFI_STATUS Status = EFI_DEVICE_ERROR;
  if (Info != nullptr) {
    // Only the size is changed; the other fields go back as they were read, since the whole
    // structure is written.
    Info->FileSize = NewSize;
    Status = mShellProtocol->SetFileInfo(File, Info);
    PoolFree(Info);
  }
  // Tested before the general error check, which would otherwise catch a full volume and lose its
  // own message and status.
  if (Status == EFI_VOLUME_FULL) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_VOLUME_FULL, mDebug1HiiHandle, kCommand);
    return SHELL_VOLUME_FULL;
  }
  if (EFI_ERROR(Status)) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_SIZE_FAILED, mDebug1HiiHandle, kCommand, Name);
    return SHELL_INVALID_PARAMETER;
  }
  PrintHiiMessage(-1, -1, nullptr, STR_D1_SIZE_CHANGED, mDebug1HiiHandle, Name);
  return SHELL_SUCCESS;
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandSetsize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  static CONST ShellOptionSpec kOptions[] = {{nullptr, OptionTableEnd}};
  ListLink *Arguments = nullptr;
  SHELL_STATUS Result = Debug1ParseCommandLine(kCommand, kOptions, FALSE, &Arguments);
  if (Result != SHELL_SUCCESS) return Result;

  UINTN Count = CountPositionalArguments(Arguments);
  CONST CHAR16 *SizeText = PositionalArgument(Arguments, 1);
  if (Count < 3) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_TOO_FEW, mDebug1HiiHandle, kCommand);
    Result = SHELL_INVALID_PARAMETER;
  } else if (!IsNumberString(SizeText, FALSE)) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_NEED_SIZE, mDebug1HiiHandle, kCommand);
    Result = SHELL_INVALID_PARAMETER;
  } else {
    UINT64 NewSize = TextToUnsignedOrAllOnes(SizeText);
    // Position 0 is the command name and 1 the size, so file names start at 2.
    for (UINTN Position = 2; Position < Count && Result == SHELL_SUCCESS; Position++) {
      CONST CHAR16 *Name = PositionalArgument(Arguments, Position);
      SHELL_FILE_HANDLE File = nullptr;
      EFI_STATUS Status = OpenByPathName(Name, &File, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
      if (EFI_ERROR(Status)) {
        // Creation is a second attempt, made only after a plain open has failed, with the same
        // read and write access.
        Status =
            OpenByPathName(Name, &File, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0);
      }
      if (EFI_ERROR(Status) || File == nullptr) {
        if (Position == 2) {
          PrintHiiMessage(-1, -1, nullptr, STR_D1_NO_FILE, mDebug1HiiHandle, kCommand);
        } else {
          PrintHiiMessage(-1, -1, nullptr, STR_D1_CANNOT_OPEN, mDebug1HiiHandle, kCommand, Name);
        }
        Result = SHELL_INVALID_PARAMETER;
        break;
      }
      Result = ResizeOpenFile(File, Name, NewSize);
      // The handle is closed whether or not resizing worked; the loop condition looks at Result
      // only afterwards.
      CloseOpenFile(&File);
    }
  }
  ReleaseArgumentList(Arguments);
  return Result;
}
