// Status codes of the PI specification: code types, values and the extended-data header.
#pragma once

#include <Uefi/UefiBaseType.h>

typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;

// Code types: the low byte, with an error's severity in the top bits.
#define EFI_STATUS_CODE_TYPE_MASK 0x000000FFu
#define EFI_STATUS_CODE_SEVERITY_MASK 0xFF000000u
#define EFI_PROGRESS_CODE 0x00000001u
#define EFI_ERROR_CODE 0x00000002u
#define EFI_DEBUG_CODE 0x00000003u
#define EFI_ERROR_MINOR 0x40000000u
#define EFI_ERROR_MAJOR 0x80000000u
#define EFI_ERROR_UNRECOVERED 0x90000000u

// Values: class (bits 31:24), subclass (23:16) and operation (15:0).
#define EFI_SOFTWARE_PEI_CORE 0x03020000u
#define EFI_SW_PC_INIT 0x00000000u
#define EFI_SW_PC_INIT_BEGIN 0x00000002u
#define EFI_SW_PC_INIT_END 0x00000003u
#define EFI_SW_PEI_CORE_EC_DXE_CORRUPT 0x00000000u
#define EFI_SW_PS_EC_RESET_NOT_AVAILABLE 0x00001000u
#define EFI_SW_PEI_CORE_EC_DXEIPL_NOT_FOUND 0x00001001u
#define EFI_SOFTWARE_PEI_SERVICE 0x03020000u

struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};
static_assert(sizeof(EFI_STATUS_CODE_DATA) == 0x14);
static_assert(OFFSET_OF(EFI_STATUS_CODE_DATA, Type) == 4);

// Extended data that is a plain value of the reporter's own (Size bytes after the header).
#define EFI_STATUS_CODE_SPECIFIC_DATA_GUID           \
  {                                                  \
    0x335984BD, 0xE805, 0x409A, {                    \
      0xB8, 0xF8, 0xD2, 0x7E, 0xCE, 0x5F, 0xF7, 0xA6 \
    }                                                \
  }
inline EFI_GUID gEfiStatusCodeSpecificDataGuid = EFI_STATUS_CODE_SPECIFIC_DATA_GUID;
