// RAM disk interface: registers memory as a disk (a block device with a RAM disk node
// on its path) and removes it again.
#pragma once

#include <Protocol/DevicePath.h>

#define EFI_RAM_DISK_PROTOCOL_GUID                   \
  {                                                  \
    0xAB38A0DF, 0x6873, 0x44A9, {                    \
      0x87, 0xE6, 0xD4, 0xEB, 0x56, 0x14, 0x84, 0x49 \
    }                                                \
  }

struct EFI_RAM_DISK_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_RAM_DISK_REGISTER_RAMDISK)(UINT64 RamDiskBase, UINT64 RamDiskSize,
                                                          EFI_GUID *RamDiskType,
                                                          EFI_DEVICE_PATH_PROTOCOL *ParentDevicePath,
                                                          EFI_DEVICE_PATH_PROTOCOL **DevicePath);
typedef EFI_STATUS(EFIAPI *EFI_RAM_DISK_UNREGISTER_RAMDISK)(EFI_DEVICE_PATH_PROTOCOL *DevicePath);

struct EFI_RAM_DISK_PROTOCOL {
  EFI_RAM_DISK_REGISTER_RAMDISK Register;
  EFI_RAM_DISK_UNREGISTER_RAMDISK Unregister;
};

inline EFI_GUID gEfiRamDiskProtocolGuid = EFI_RAM_DISK_PROTOCOL_GUID;
