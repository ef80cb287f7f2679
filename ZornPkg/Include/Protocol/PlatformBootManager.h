// Platform boot-manager interface (optional, the platform's): may replace the list of
// automatic boot options the boot manager built.
#pragma once

#include <Library/LoadOptionLib.h>

#define PLATFORM_BOOT_MANAGER_PROTOCOL_GUID          \
  {                                                  \
    0xAA17ADD4, 0x756C, 0x460D, {                    \
      0x94, 0xB8, 0x43, 0x88, 0xD7, 0xFB, 0x3E, 0x59 \
    }                                                \
  }

// Receives the automatic options and their count; on success returns a new array (pool,
// owned by the caller) and its count.
typedef EFI_STATUS(EFIAPI *PLATFORM_BOOT_MANAGER_REFRESH_ALL_BOOT_OPTIONS)(
    CONST LoadOptionRecord *BootOptions, CONST UINTN BootOptionsCount, LoadOptionRecord **UpdatedBootOptions,
    UINTN *UpdatedBootOptionsCount);

struct PLATFORM_BOOT_MANAGER_PROTOCOL {
  PLATFORM_BOOT_MANAGER_REFRESH_ALL_BOOT_OPTIONS RefreshAllBootOptions;
};

inline EFI_GUID gPlatformBootManagerProtocolGuid = PLATFORM_BOOT_MANAGER_PROTOCOL_GUID;
