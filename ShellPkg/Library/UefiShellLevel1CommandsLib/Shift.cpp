// "shift": the running script's arguments move down by one, so %0 names what was %1.
#include <Library/MemoryAllocationLib.h>

#include "Level1Commands.h"

using namespace level1;

extern "C" SHELL_STATUS EFIAPI RunCommandShift(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (!PrepareCommand()) return SHELL_DEVICE_ERROR;
  ShellScriptFile *Script = RunningScript();
  if (!ScriptIsActive() || Script == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_LEVEL1_NOT_IN_SCRIPT, mLevel1HiiHandle, u"shift");
    return SHELL_UNSUPPORTED;
  }
  if (Script->Argc <= 1 || Script->Argv == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_LEVEL1_TOO_FEW, mLevel1HiiHandle, u"shift");
    return SHELL_UNSUPPORTED;
  }
  if (Script->Argv[0] != nullptr) PoolFree(Script->Argv[0]);
  // Entries past the ninth argument are null and move down like the others.
  for (UINTN Index = 0; Index + 1 < Script->Argc; Index++) Script->Argv[Index] = Script->Argv[Index + 1];
  Script->Argv[Script->Argc - 1] = nullptr;
  Script->Argc--;
  return SHELL_SUCCESS;
}
