// Boot-logo interface (the platform's, optional): where the firmware's logo is on the
// screen; the boot manager clears it before an image starts.
#pragma once

#include <Protocol/GraphicsOutput.h>

#define BOOT_LOGO_PROTOCOL_GUID                      \
  {                                                  \
    0xCDEA2BD3, 0xFC25, 0x4C1C, {                    \
      0xB9, 0x7C, 0xB3, 0x11, 0x86, 0x06, 0x49, 0x90 \
    }                                                \
  }

struct BOOT_LOGO_PROTOCOL;
typedef EFI_STATUS(EFIAPI *BOOT_LOGO_SET_BOOT_LOGO)(BOOT_LOGO_PROTOCOL *This,
                                                    EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                                                    UINTN DestinationX, UINTN DestinationY, UINTN Width,
                                                    UINTN Height);

struct BOOT_LOGO_PROTOCOL {
  BOOT_LOGO_SET_BOOT_LOGO SetBootLogo;
};

inline EFI_GUID gBootLogoProtocolGuid = BOOT_LOGO_PROTOCOL_GUID;
