// EDID discovered, active and override protocols.
#pragma once

#include <Uefi/UefiBaseType.h>

// Publishes display identification data on a video output's handle. The discovered protocol
// carries what was read from the display, while the active one carries what the graphics driver
// uses, which may come from an override.
#define EFI_EDID_DISCOVERED_PROTOCOL_GUID            \
  {                                                  \
    0x1C0C34F6, 0xD380, 0x41FA, {                    \
      0xA0, 0x49, 0x8A, 0xD0, 0x6C, 0x1A, 0x66, 0xAA \
    }                                                \
  }
#define EFI_EDID_ACTIVE_PROTOCOL_GUID                \
  {                                                  \
    0xBD8C1056, 0x9F36, 0x44EC, {                    \
      0x92, 0xA8, 0xA6, 0x33, 0x7F, 0x81, 0x79, 0x86 \
    }                                                \
  }
#define EFI_EDID_OVERRIDE_PROTOCOL_GUID              \
  {                                                  \
    0x48ECB431, 0xFB72, 0x45C0, {                    \
      0xA9, 0x22, 0xF4, 0x58, 0xFE, 0x04, 0x0B, 0xD5 \
    }                                                \
  }

// The discovered and the active protocol share one layout.
struct EFI_EDID_DISCOVERED_PROTOCOL {
  // Size in bytes: 128 for a base block alone, 256 with one extension block. Zero means no data is
  // available, so test it before reading Edid. Four bytes of padding follow, which brings the
  // structure to 16.
  UINT32 SizeOfEdid;
  UINT8 *Edid;
};
static_assert(sizeof(EFI_EDID_DISCOVERED_PROTOCOL) == 16);
typedef EFI_EDID_DISCOVERED_PROTOCOL EFI_EDID_ACTIVE_PROTOCOL;

inline EFI_GUID gEfiEdidDiscoveredProtocolGuid = EFI_EDID_DISCOVERED_PROTOCOL_GUID;
inline EFI_GUID gEfiEdidActiveProtocolGuid = EFI_EDID_ACTIVE_PROTOCOL_GUID;
inline EFI_GUID gEfiEdidOverrideProtocolGuid = EFI_EDID_OVERRIDE_PROTOCOL_GUID;
