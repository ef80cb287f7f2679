// Not built yet: the command answers SHELL_UNSUPPORTED.
#include "Level2Commands.h"

extern "C" SHELL_STATUS EFIAPI RunCommandLs(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return SHELL_UNSUPPORTED;
}
