// Announcements of firmware volumes for the core to read (both forms).
#pragma once

#include <Pi/PiPeiCis.h>

// Describes a firmware volume to the core: its format, where its data lies, and which volume and
// file enclose it. The two records share their first five fields, and the second adds an
// authentication status. Each has its own GUID, which tells a reader whether that last field
// exists.
#define EFI_PEI_FIRMWARE_VOLUME_INFO_PPI_GUID        \
  {                                                  \
    0x49EDB1C1, 0xBF21, 0x4761, {                    \
      0xBB, 0x12, 0xEB, 0x00, 0x31, 0xAA, 0xBB, 0x39 \
    }                                                \
  }
inline EFI_GUID gEfiPeiFirmwareVolumeInfoPpiGuid = EFI_PEI_FIRMWARE_VOLUME_INFO_PPI_GUID;
#define EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI_GUID       \
  {                                                  \
    0xEA7CA24B, 0xDED5, 0x4DAD, {                    \
      0xA3, 0x89, 0xBF, 0x82, 0x7E, 0x8F, 0x9B, 0x38 \
    }                                                \
  }
inline EFI_GUID gEfiPeiFirmwareVolumeInfo2PpiGuid = EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI_GUID;

struct EFI_PEI_FIRMWARE_VOLUME_INFO_PPI {
  EFI_GUID FvFormat;
  VOID *FvInfo;
  UINT32 FvInfoSize;
  // Null parent names mean that the volume was not found inside another volume's file.
  EFI_GUID *ParentFvName;
  EFI_GUID *ParentFileName;
};
static_assert(sizeof(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI) == 48);
// 16 + 8 + 4 = 28, and pointer alignment adds 4 bytes of padding, giving 32.
static_assert(OFFSET_OF(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI, ParentFvName) == 32);

struct EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI {
  EFI_GUID FvFormat;
  VOID *FvInfo;
  UINT32 FvInfoSize;
  EFI_GUID *ParentFvName;
  EFI_GUID *ParentFileName;
  UINT32 AuthenticationStatus;
};
// The status ends at 52, and tail padding rounds the size up to 56.
static_assert(sizeof(EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI) == 56);
static_assert(OFFSET_OF(EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI, AuthenticationStatus) == 48);
