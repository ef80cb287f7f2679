// Firmware volume layout of the PI specification: the volume header with its block map
// and the optional extended header.
#pragma once

#include <Uefi/UefiBaseType.h>

typedef UINT32 EFI_FVB_ATTRIBUTES_2;

// Attribute bits the pre-memory core reads.
#define EFI_FVB2_MEMORY_MAPPED 0x00000400u
// When set, erased flash reads as ones, so the state byte of a file must be inverted before its
// bits are tested.
#define EFI_FVB2_ERASE_POLARITY 0x00000800u
// Five bits holding a power-of-two exponent: attributes of 0x00040000 masked and shifted right by
// 16 give 4, an alignment of 1 << 4 = 16 bytes.
#define EFI_FVB2_ALIGNMENT 0x001F0000u
#define EFI_FVB2_ALIGNMENT_SHIFT 16
#define EFI_FVB2_WEAK_ALIGNMENT 0x80000000u

#define EFI_FVH_SIGNATURE SIGNATURE_32('_', 'F', 'V', 'H')
#define EFI_FVH_REVISION 0x02

// One run of equal blocks: {16, 0x1000} stands for 16 blocks of 4 KiB, 64 KiB in all.
struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};
static_assert(sizeof(EFI_FV_BLOCK_MAP_ENTRY) == 8);

// The structure has room for one block map entry only, so its size is not the header's real
// length; use HeaderLength. One run and the terminator take 0x38 + 8 + 8 = 0x48 bytes.
struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  EFI_FVB_ATTRIBUTES_2 Attributes;
  UINT16 HeaderLength;
  // Chosen so that the 16-bit words of the whole header, block map included, sum to zero; a change
  // to any header field requires a new value.
  UINT16 Checksum;
  // Counted from the start of the volume; 0 means there is no extended header.
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  // Entries up to one of {0, 0}.
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 0x40);
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 0x10);
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 0x20);
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 0x28);
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Attributes) == 0x2C);
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 0x30);
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Checksum) == 0x32);
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 0x34);
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 0x37);
static_assert(OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 0x38);

struct EFI_FIRMWARE_VOLUME_EXT_HEADER {
  EFI_GUID FvName;
  UINT32 ExtHeaderSize;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20);

// ExtEntrySize includes these 4 bytes, and a walker adds it to reach the next entry, so a size of
// 0 would never advance.
struct EFI_FIRMWARE_VOLUME_EXT_ENTRY {
  UINT16 ExtEntrySize;
  UINT16 ExtEntryType;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY) == 4);

// File system formats of a volume (its FileSystemGuid).
#define EFI_FIRMWARE_FILE_SYSTEM2_GUID               \
  {                                                  \
    0x8C8CE578, 0x8A3D, 0x4F1C, {                    \
      0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3 \
    }                                                \
  }
// The format that also allows files with the 32-byte large-file header.
#define EFI_FIRMWARE_FILE_SYSTEM3_GUID               \
  {                                                  \
    0x5473C07A, 0x3DCB, 0x4DCA, {                    \
      0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A \
    }                                                \
  }
inline EFI_GUID gEfiFirmwareFileSystem2Guid = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
inline EFI_GUID gEfiFirmwareFileSystem3Guid = EFI_FIRMWARE_FILE_SYSTEM3_GUID;

// Extended-header entry types.
#define EFI_FV_EXT_TYPE_USED_SIZE_TYPE 0x03

// Embeds the common entry header first, so a walker can read size and type before it casts to this
// record.
struct EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE {
  EFI_FIRMWARE_VOLUME_EXT_ENTRY Hdr;
  UINT32 UsedSize;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE) == 8);
