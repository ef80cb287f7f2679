// File information records read and written through GetInfo/SetInfo.
#pragma once

#include <Uefi/UefiBaseType.h>

// Identifies and lays out three variable-length records: file, volume and volume label. Each ends
// in a one-character array where the text begins, so its real length depends on the text, and the
// SIZE_OF macros give the fixed part before it.
#define EFI_FILE_INFO_ID \
  {0x09576E92, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}}
#define EFI_FILE_SYSTEM_INFO_ID \
  {0x09576E93, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}}
#define EFI_FILE_SYSTEM_VOLUME_LABEL_ID \
  {0xDB47D7D3, 0xFE81, 0x11D3, {0x9A, 0x35, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}}

struct EFI_FILE_INFO {
  UINT64 Size;  // the whole record, name and terminator included
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  CHAR16 FileName[1];
};
static_assert(OFFSET_OF(EFI_FILE_INFO, Attribute) == 72);
static_assert(OFFSET_OF(EFI_FILE_INFO, FileName) == 80);
// Use this rather than sizeof, which counts one character and tail padding. A record named "A.TXT"
// takes 80 + 6 x 2 = 92 bytes, terminator included.
#define SIZE_OF_EFI_FILE_INFO OFFSET_OF(EFI_FILE_INFO, FileName)

#pragma pack(push, 1)
struct EFI_FILE_SYSTEM_INFO {
  UINT64 Size;
  BOOLEAN ReadOnly;
  UINT8 Reserved[7];
  UINT64 VolumeSize;
  UINT64 FreeSpace;
  UINT32 BlockSize;
  CHAR16 VolumeLabel[1];
};
#pragma pack(pop)
static_assert(OFFSET_OF(EFI_FILE_SYSTEM_INFO, VolumeSize) == 16);
static_assert(OFFSET_OF(EFI_FILE_SYSTEM_INFO, VolumeLabel) == 36);
#define SIZE_OF_EFI_FILE_SYSTEM_INFO OFFSET_OF(EFI_FILE_SYSTEM_INFO, VolumeLabel)

struct EFI_FILE_SYSTEM_VOLUME_LABEL {
  CHAR16 VolumeLabel[1];
};

// Inline gives the sources of one image a single shared object for each GUID.
inline EFI_GUID gEfiFileInfoGuid = EFI_FILE_INFO_ID;
inline EFI_GUID gEfiFileSystemInfoGuid = EFI_FILE_SYSTEM_INFO_ID;
inline EFI_GUID gEfiFileSystemVolumeLabelInfoIdGuid = EFI_FILE_SYSTEM_VOLUME_LABEL_ID;
