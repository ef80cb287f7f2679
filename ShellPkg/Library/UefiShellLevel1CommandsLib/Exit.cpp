// "exit": ends the running script ("/b") or the shell, with an exit code.
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>

#include "Level1Commands.h"

using namespace level1;

namespace {

CONST ShellOptionSpec kExitOptions[] = {{u"/b", OptionFlag}, {nullptr, OptionTableEnd}};

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandExit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (!PrepareCommand()) return SHELL_DEVICE_ERROR;
  ListLink *Arguments = nullptr;
  CHAR16 *Problem = nullptr;
  EFI_STATUS Status = ParseCommandOptions(kExitOptions, &Arguments, &Problem, FALSE);
  if (EFI_ERROR(Status)) {
    if (Status == EFI_VOLUME_CORRUPTED && Problem != nullptr) {
      PrintHiiMessage(-1, -1, nullptr, STR_LEVEL1_UNKNOWN_FLAG, mLevel1HiiHandle, u"exit", Problem);
    }
    if (Problem != nullptr) PoolFree(Problem);
    ASSERT(Status == EFI_VOLUME_CORRUPTED);
    return SHELL_INVALID_PARAMETER;
  }
  UINT64 Code = 0;
  CONST CHAR16 *CodeText = PositionalArgument(Arguments, 1);
  if (CodeText != nullptr && EFI_ERROR(ParseNumberText(CodeText, &Code, FALSE, FALSE))) {
    PrintHiiMessage(-1, -1, nullptr, STR_LEVEL1_INVALID_ARG, mLevel1HiiHandle, u"exit", CodeText);
    ReleaseArgumentList(Arguments);
    return SHELL_INVALID_PARAMETER;
  }
  BOOLEAN ScriptOnly = ScriptIsActive() && OptionIsPresent(Arguments, u"/b");
  ReleaseArgumentList(Arguments);
  // A second request would cancel one already pending (the requests toggle), so an
  // exit that is already on its way is left alone.
  if (!ShellCommandGetExit()) RecordExitRequest(ScriptOnly, Code);
  return SHELL_SUCCESS;
}
