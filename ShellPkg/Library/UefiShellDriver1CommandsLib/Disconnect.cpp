// Not built yet: the command answers SHELL_UNSUPPORTED.
#include "Driver1Commands.h"

extern "C" SHELL_STATUS EFIAPI RunCommandDisconnect(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return SHELL_UNSUPPORTED;
}
