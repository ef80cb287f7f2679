// Load-file interface: a device that delivers a file (a boot image) by itself, such as a
// network boot device.
#pragma once

#include <Protocol/DevicePath.h>

#define EFI_LOAD_FILE_PROTOCOL_GUID                  \
  {                                                  \
    0x56EC3091, 0x954C, 0x11D2, {                    \
      0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B \
    }                                                \
  }

struct EFI_LOAD_FILE_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_LOAD_FILE)(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                          BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer);

struct EFI_LOAD_FILE_PROTOCOL {
  EFI_LOAD_FILE LoadFile;
};

inline EFI_GUID gEfiLoadFileProtocolGuid = EFI_LOAD_FILE_PROTOCOL_GUID;
