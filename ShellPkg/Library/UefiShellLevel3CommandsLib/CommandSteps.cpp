// The steps every level-3 handler begins with.
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>

#include "Level3Commands.h"

namespace level3 {

SHELL_STATUS ParseArguments(CONST CHAR16 *CommandName, CONST ShellOptionSpec *Table,
                            BOOLEAN AllowSignedNumbers, ListLink **Arguments) {
  *Arguments = nullptr;
  EFI_STATUS Status = ReattachShellProtocols();
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return SHELL_DEVICE_ERROR;
  Status = PickUnicodeCollation();
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status) || mCollation == nullptr) return SHELL_DEVICE_ERROR;
  CHAR16 *Problem = nullptr;
  Status = ParseCommandOptions(Table, Arguments, &Problem, AllowSignedNumbers);
  if (EFI_ERROR(Status)) {
    SHELL_STATUS Result = SHELL_INVALID_PARAMETER;
    if (Status == EFI_VOLUME_CORRUPTED && Problem != nullptr) {
      PrintHiiMessage(-1, -1, nullptr, STR_L3_UNKNOWN_FLAG, mLevel3HiiHandle, CommandName, Problem);
    } else if (Status == EFI_OUT_OF_RESOURCES) {
      Result = SHELL_OUT_OF_RESOURCES;
    }
    if (Problem != nullptr) PoolFree(Problem);
    *Arguments = nullptr;
    return Result;
  }
  return SHELL_SUCCESS;
}

}  // namespace level3
