// Partition information protocol: what kind of partition a block device is.
#pragma once

#include <Uefi/UefiBaseType.h>

// Combines the GUID and record for asking what partition a block device is with the packed on-disk
// MBR and GPT structures. The information record embeds one on-disk entry unchanged, so the same
// types serve for parsing a disk and for reading the protocol.
#define EFI_PARTITION_INFO_PROTOCOL_GUID             \
  {                                                  \
    0x8CF2F62C, 0xBC9B, 0x4821, {                    \
      0x80, 0x8D, 0xEC, 0x9E, 0xC4, 0x21, 0xA1, 0xA0 \
    }                                                \
  }

#define EFI_PARTITION_INFO_PROTOCOL_REVISION 0x0001000
#define PARTITION_TYPE_OTHER 0x00
#define PARTITION_TYPE_MBR 0x01
#define PARTITION_TYPE_GPT 0x02

// On-disk partition tables.
#define MBR_SIGNATURE 0xAA55
// Four 16-byte records from 446 end at 510, which leaves the last two bytes of a 512-byte sector
// for the signature.
#define MBR_PARTITION_TABLE_OFFSET 446
#define MBR_DISK_SIGNATURE_OFFSET 440
#define MBR_PROTECTIVE_TYPE 0xEE
#define EFI_PTAB_HEADER_ID 0x5452415020494645ULL  // "EFI PART"

#pragma pack(push, 1)
struct MBR_PARTITION_RECORD {
  UINT8 BootIndicator;
  UINT8 StartHead;
  UINT8 StartSector;
  UINT8 StartTrack;
  UINT8 OSIndicator;
  UINT8 EndHead;
  UINT8 EndSector;
  UINT8 EndTrack;
  // Little-endian bytes at an unaligned place on disk: 00 08 00 00 is block 2048.
  UINT8 StartingLBA[4];
  UINT8 SizeInLBA[4];
};
struct EFI_PARTITION_ENTRY {
  EFI_GUID PartitionTypeGUID;
  EFI_GUID UniquePartitionGUID;
  EFI_LBA StartingLBA;
  EFI_LBA EndingLBA;
  UINT64 Attributes;
  CHAR16 PartitionName[36];
};
struct EFI_PARTITION_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  // Computed over HeaderSize bytes with this field taken as zero.
  UINT32 CRC32;
  UINT32 Reserved;
  EFI_LBA MyLBA;
  EFI_LBA AlternateLBA;
  EFI_LBA FirstUsableLBA;
  EFI_LBA LastUsableLBA;
  EFI_GUID DiskGUID;
  EFI_LBA PartitionEntryLBA;
  UINT32 NumberOfPartitionEntries;
  // Step through the entry array by this size, since it may exceed the 128 bytes of
  // EFI_PARTITION_ENTRY.
  UINT32 SizeOfPartitionEntry;
  UINT32 PartitionEntryArrayCRC32;
};
struct EFI_PARTITION_INFO_PROTOCOL {
  UINT32 Revision;
  UINT32 Type;
  UINT8 System;
  UINT8 Reserved[7];
  // Type tells which member holds data, and PARTITION_TYPE_OTHER leaves neither meaningful.
  union {
    MBR_PARTITION_RECORD Mbr;
    EFI_PARTITION_ENTRY Gpt;
  } Info;
};
#pragma pack(pop)
static_assert(sizeof(MBR_PARTITION_RECORD) == 16);
static_assert(sizeof(EFI_PARTITION_ENTRY) == 128);
static_assert(sizeof(EFI_PARTITION_TABLE_HEADER) == 92);
static_assert(sizeof(EFI_PARTITION_INFO_PROTOCOL) == 144);

inline EFI_GUID gEfiPartitionInfoProtocolGuid = EFI_PARTITION_INFO_PROTOCOL_GUID;
