// The platform configuration database image: the records the build writes and both
// database services read. All fields are little-endian and read without alignment.
#pragma once

#include <Uefi/UefiBaseType.h>

// Lays out the binary database image and the token words that refer into it. A fixed header leads
// to the tables through offsets and counts, and the packed records give the shape of table
// entries. Each token word packs an offset, a boolean flag, a storage kind and a datum type into
// 32 bits, which the masks take apart. The packed layouts are shared with the build, so a changed
// field needs the writer and both readers changed together.
#define PCD_DATABASE_SIGNATURE_GUID                  \
  {                                                  \
    0x3C7D193C, 0x682C, 0x4C14, {                    \
      0xA6, 0x8F, 0x55, 0x2D, 0xEA, 0x4F, 0x43, 0x7E \
    }                                                \
  }
#define PCD_DATABASE_HOB_GUID                        \
  {                                                  \
    0xEA296D92, 0x0B69, 0x423C, {                    \
      0x8C, 0x28, 0x33, 0xB4, 0xE0, 0xA9, 0x12, 0x68 \
    }                                                \
  }
#define ZORN_MODULE_PKG_TOKEN_SPACE_GUID             \
  {                                                  \
    0xA1AFF049, 0xFDEB, 0x442A, {                    \
      0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC \
    }                                                \
  }
inline EFI_GUID gPcdDatabaseSignatureGuid = PCD_DATABASE_SIGNATURE_GUID;
inline EFI_GUID gPcdDataBaseHobGuid = PCD_DATABASE_HOB_GUID;
inline EFI_GUID gEfiZornModulePkgTokenSpaceGuid = ZORN_MODULE_PKG_TOKEN_SPACE_GUID;

#define PCD_DATABASE_FORMAT_VERSION 7
// Data bytes one GUID HOB can carry.
#define PCD_HOB_DATA_LIMIT 65504u

// Well-known ex tokens of gEfiZornModulePkgTokenSpaceGuid.
#define PCD_DEFAULT_STORE_ID_TOKEN 0x30004u
#define PCD_DEFAULT_STORE_BUFFER_TOKEN 0x30005u
#define PCD_VPD_BASE_TOKEN 0x30006u

#pragma pack(push, 1)
// The fields add up to 74 bytes and Reserved brings them to the asserted 80.
struct PcdDatabaseHeader {
  EFI_GUID Signature;
  UINT32 FormatVersion;
  UINT32 ImageLength;
  UINT64 CurrentSkuId;
  UINT32 AllSkuImageLength;
  UINT32 ZeroedAreaLength;
  UINT32 TokenTableOffset;
  UINT32 ExTokenMapOffset;
  UINT32 GuidTableOffset;
  UINT32 StringTableOffset;
  UINT32 SizeTableOffset;
  UINT32 SkuTableOffset;
  UINT32 NameTableOffset;
  UINT16 TokenCount;
  UINT16 ExTokenCount;
  UINT16 GuidCount;
  UINT8 Reserved[6];
};
static_assert(sizeof(PcdDatabaseHeader) == 80);

// Packing matters here: natural alignment would pad the 18 bytes to 20 and shift every following
// record.
struct PcdVariableHead {
  UINT32 NameOffset;
  UINT32 DefaultOffset;
  UINT16 GuidIndex;
  UINT16 VariableOffset;
  UINT32 Attributes;
  UINT16 Property;
};
static_assert(sizeof(PcdVariableHead) == 18);

struct PcdExTokenEntry {
  UINT32 ExTokenNumber;
  UINT16 TokenNumber;
  UINT16 GuidIndex;
};
static_assert(sizeof(PcdExTokenEntry) == 8);

struct PcdSizeEntry {
  UINT16 MaxSize;
  UINT16 CurrentSize;
};

struct PcdNameEntry {
  UINT32 TokenSpaceNameOffset;
  UINT32 TokenNameOffset;
};

// Takes 20 bytes when packed; the 64-bit fields would otherwise round it up to 24.
struct PcdSkuDelta {
  UINT64 SkuId;
  UINT64 ReferenceSkuId;
  UINT32 Length;
};
static_assert(sizeof(PcdSkuDelta) == 20);
#pragma pack(pop)

// PcdLocalToken fields.
#define PCD_TOKEN_OFFSET_MASK 0x20EFFFFFu
#define PCD_TOKEN_BOOLEAN 0x00100000u
// Kinds must be compared under the whole mask. The string bit 0x10000000 is also set in
// PCD_KIND_HII_STRING, so testing it alone matches two kinds.
#define PCD_TOKEN_KIND_MASK 0xD0000000u
#define PCD_KIND_DATA 0x00000000u
#define PCD_KIND_STRING 0x10000000u
#define PCD_KIND_VPD 0x40000000u
#define PCD_KIND_HII 0x80000000u
#define PCD_KIND_HII_STRING 0x90000000u
// Takes bits 24 to 27, just below the string bit. For 0x94000010 the type is 4, the kind is
// PCD_KIND_HII_STRING and the offset is 0x10.
#define PCD_DATUM_TYPE(Entry) (((Entry) >> 24) & 0xF)

// The information interfaces' token types.
enum EFI_PCD_TYPE {
  EFI_PCD_TYPE_8,
  EFI_PCD_TYPE_16,
  EFI_PCD_TYPE_32,
  EFI_PCD_TYPE_64,
  EFI_PCD_TYPE_BOOL,
  EFI_PCD_TYPE_PTR
};
// Declared after the packing ends, so it has natural alignment and is no record of the image.
struct EFI_PCD_INFO {
  EFI_PCD_TYPE PcdType;
  UINTN PcdSize;
  CHAR8 *PcdName;
};
