// Not built yet: the command answers SHELL_UNSUPPORTED.
#include "Level2Commands.h"

extern "C" SHELL_STATUS EFIAPI RunCommandDate(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return SHELL_UNSUPPORTED;
}

extern "C" SHELL_STATUS EFIAPI RunCommandTime(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return SHELL_UNSUPPORTED;
}

extern "C" SHELL_STATUS EFIAPI RunCommandTimezone(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return SHELL_UNSUPPORTED;
}
