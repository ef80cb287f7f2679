// The status-code PPI through which the core forwards ReportStatusCode.
#pragma once

#include <Pi/PiPeiCis.h>

// Declares the table behind status-code reporting, with a single function in it. The GUID names
// say STATUS_CODE and the struct says PROGRESS_CODE, yet they describe the same interface.
#define EFI_PEI_STATUS_CODE_PPI_GUID                 \
  {                                                  \
    0x229832D3, 0x7A30, 0x4B36, {                    \
      0xB8, 0x27, 0xF4, 0x0C, 0xB7, 0xD4, 0x54, 0x36 \
    }                                                \
  }
inline EFI_GUID gEfiPeiStatusCodePpiGuid = EFI_PEI_STATUS_CODE_PPI_GUID;

struct EFI_PEI_PROGRESS_CODE_PPI {
  EFI_PEI_REPORT_STATUS_CODE ReportStatusCode;
};
static_assert(sizeof(EFI_PEI_PROGRESS_CODE_PPI) == 8);
