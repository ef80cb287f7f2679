// Not built yet: the command answers SHELL_UNSUPPORTED.
#include "BcfgCommands.h"

extern "C" SHELL_STATUS EFIAPI RunCommandBcfg(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return SHELL_UNSUPPORTED;
}
