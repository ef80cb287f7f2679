// Not built yet: the command answers SHELL_UNSUPPORTED.
#include "Debug1Commands.h"

extern "C" SHELL_STATUS EFIAPI RunCommandEfidecompress(EFI_HANDLE ImageHandle,
                                                       EFI_SYSTEM_TABLE *SystemTable) {
  return SHELL_UNSUPPORTED;
}
