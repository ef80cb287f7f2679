// The first steps of a command handler that its library shares with the others: attach
// to the shell, pick the collation instance, parse the command line.
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/ShellCommandLib.h>
#include <Library/ShellLib.h>

extern "C" SHELL_STATUS EFIAPI CommandLineParse(CONST CHAR16 *CommandName, CONST ShellOptionSpec *Table,
                                                BOOLEAN AllowSignedNumbers, EFI_STRING_ID UnknownFlagMessage,
                                                EFI_HII_HANDLE Package, ListLink **Arguments) {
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
      PrintHiiMessage(-1, -1, nullptr, UnknownFlagMessage, Package, CommandName, Problem);
    } else if (Status == EFI_OUT_OF_RESOURCES) {
      Result = SHELL_OUT_OF_RESOURCES;
    }
    if (Problem != nullptr) PoolFree(Problem);
    *Arguments = nullptr;
    return Result;
  }
  return SHELL_SUCCESS;
}
