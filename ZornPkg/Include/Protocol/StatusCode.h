// Status-code runtime interface (PI): progress, error and debug codes reported by the
// images, with optional extended data behind a fixed header.
#pragma once

#include <Base.h>

#define EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID        \
  {                                                  \
    0xD2B2B828, 0x0826, 0x48A7, {                    \
      0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0 \
    }                                                \
  }
// The data type of extended data that names none of its own.
#define EFI_STATUS_CODE_SPECIFIC_DATA_GUID           \
  {                                                  \
    0x335984BD, 0xE805, 0x409A, {                    \
      0xB8, 0xF8, 0xD2, 0x7E, 0xCE, 0x5F, 0xF7, 0xA6 \
    }                                                \
  }

typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;

#define EFI_STATUS_CODE_TYPE_MASK 0x000000FFu
#define EFI_PROGRESS_CODE 0x00000001u
#define EFI_ERROR_CODE 0x00000002u
#define EFI_DEBUG_CODE 0x00000003u
#define EFI_ERROR_MINOR 0x40000000u
#define EFI_ERROR_MAJOR 0x80000000u

// The header in front of a status code's extended data.
struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  UINT16 Size;  // bytes of data after the header
  EFI_GUID Type;
};
static_assert(sizeof(EFI_STATUS_CODE_DATA) == 20);

typedef EFI_STATUS(EFIAPI *EFI_REPORT_STATUS_CODE)(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                   UINT32 Instance, EFI_GUID *CallerId,
                                                   EFI_STATUS_CODE_DATA *Data);

struct EFI_STATUS_CODE_PROTOCOL {
  EFI_REPORT_STATUS_CODE ReportStatusCode;
};

inline EFI_GUID gEfiStatusCodeRuntimeProtocolGuid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;
inline EFI_GUID gEfiStatusCodeSpecificDataGuid = EFI_STATUS_CODE_SPECIFIC_DATA_GUID;
