// Not built yet: the command answers SHELL_UNSUPPORTED.
#include "Level3Commands.h"

extern "C" SHELL_STATUS EFIAPI RunCommandVer(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return SHELL_UNSUPPORTED;
}
