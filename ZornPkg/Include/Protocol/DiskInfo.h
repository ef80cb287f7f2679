// Disk information interface: the identify or inquiry data of a disk, and the kind of
// bus it answers on.
#pragma once

#include <Base.h>

// Declares how a disk driver exposes raw identification data without hiding which command set
// produced it. A consumer finds the protocol by its own GUID, then compares the Interface member
// with the bus GUIDs to decide how to interpret the bytes that Inquiry or Identify returns. The
// bus GUIDs are therefore values to compare, not protocols to look up.
#define EFI_DISK_INFO_PROTOCOL_GUID                  \
  {                                                  \
    0xD432A67F, 0x14DC, 0x484B, {                    \
      0xB3, 0xBB, 0x3F, 0x02, 0x91, 0x84, 0x93, 0x27 \
    }                                                \
  }
#define EFI_DISK_INFO_IDE_INTERFACE_GUID             \
  {                                                  \
    0x5E948FE3, 0x26D3, 0x42B5, {                    \
      0xAF, 0x17, 0x61, 0x02, 0x87, 0x18, 0x8D, 0xEC \
    }                                                \
  }
#define EFI_DISK_INFO_AHCI_INTERFACE_GUID            \
  {                                                  \
    0x9E498932, 0x4ABC, 0x45AF, {                    \
      0xA3, 0x4D, 0x02, 0x47, 0x78, 0x7B, 0xE7, 0xC6 \
    }                                                \
  }
#define EFI_DISK_INFO_SCSI_INTERFACE_GUID            \
  {                                                  \
    0x08F74BAA, 0xEA36, 0x41D9, {                    \
      0x95, 0x21, 0x21, 0xA7, 0x0F, 0x87, 0x80, 0xBC \
    }                                                \
  }
#define EFI_DISK_INFO_SD_MMC_INTERFACE_GUID          \
  {                                                  \
    0x8DEEC992, 0xD39C, 0x4A5C, {                    \
      0xAB, 0x6B, 0x98, 0x6E, 0x14, 0x24, 0x2B, 0x9D \
    }                                                \
  }

struct EFI_DISK_INFO_PROTOCOL;
// DataSize is the buffer capacity on entry and the data size on return, so it must be set again
// before each reuse.
typedef EFI_STATUS(EFIAPI *EFI_DISK_INFO_DATA)(EFI_DISK_INFO_PROTOCOL *This, VOID *Data, UINT32 *DataSize);
typedef EFI_STATUS(EFIAPI *EFI_DISK_INFO_SENSE_DATA)(EFI_DISK_INFO_PROTOCOL *This, VOID *Data,
                                                     UINT32 *DataSize, UINT8 *SenseDataNumber);
// The two outputs locate the disk on its controller; on AHCI they carry the port and the port
// multiplier position.
typedef EFI_STATUS(EFIAPI *EFI_DISK_INFO_WHICH_IDE)(EFI_DISK_INFO_PROTOCOL *This, UINT32 *IdeChannel,
                                                    UINT32 *IdeDevice);

struct EFI_DISK_INFO_PROTOCOL {
  // Stored by value, so the function pointers start at offset 16. Check it before parsing, because
  // identify data and SCSI inquiry data have different formats.
  EFI_GUID Interface;
  EFI_DISK_INFO_DATA Inquiry;
  EFI_DISK_INFO_DATA Identify;
  EFI_DISK_INFO_SENSE_DATA SenseData;
  EFI_DISK_INFO_WHICH_IDE WhichIde;
};

inline EFI_GUID gEfiDiskInfoProtocolGuid = EFI_DISK_INFO_PROTOCOL_GUID;
inline EFI_GUID gEfiDiskInfoIdeInterfaceGuid = EFI_DISK_INFO_IDE_INTERFACE_GUID;
inline EFI_GUID gEfiDiskInfoAhciInterfaceGuid = EFI_DISK_INFO_AHCI_INTERFACE_GUID;
inline EFI_GUID gEfiDiskInfoScsiInterfaceGuid = EFI_DISK_INFO_SCSI_INTERFACE_GUID;
inline EFI_GUID gEfiDiskInfoSdMmcInterfaceGuid = EFI_DISK_INFO_SD_MMC_INTERFACE_GUID;
