// The first steps that every level-2 handler shares: bind the shell library to the
// running shell, make sure names can be compared without regard to case, and read the
// command line against the handler's option table.
#include <Library/MemoryAllocationLib.h>

#include "Level2Commands.h"

extern "C" SHELL_STATUS EFIAPI Level2ParseCommandLine(CONST CHAR16 *CommandName,
                                                      CONST ShellOptionSpec *Options, ListLink **Arguments) {
  *Arguments = nullptr;
  if (EFI_ERROR(ReattachShellProtocols())) return SHELL_DEVICE_ERROR;
  if (mCollation == nullptr) PickUnicodeCollation();
  CHAR16 *Problem = nullptr;
  EFI_STATUS Status = ParseCommandOptions(Options, Arguments, &Problem, FALSE);
  if (!EFI_ERROR(Status)) return SHELL_SUCCESS;
  *Arguments = nullptr;
  SHELL_STATUS Result = SHELL_OUT_OF_RESOURCES;
  if (Status == EFI_VOLUME_CORRUPTED && Problem != nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_UNKNOWN_FLAG, mLevel2HiiHandle, CommandName, Problem);
    Result = SHELL_INVALID_PARAMETER;
  } else if (Status == EFI_INVALID_PARAMETER) {
    Result = SHELL_INVALID_PARAMETER;
  }
  if (Problem != nullptr) PoolFree(Problem);
  return Result;
}
