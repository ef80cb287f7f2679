// Status codes of the front page application, reported to the status-code runtime
// interface under the application's own caller GUID.
#pragma once

#include <Protocol/StatusCode.h>
#include <Uefi.h>

// The caller GUID of every code this library reports (the application's file GUID).
#define FRONT_PAGE_CALLER_GUID                       \
  {                                                  \
    0x462CAA21, 0x7614, 0x4503, {                    \
      0x83, 0x6E, 0x8A, 0xB6, 0xF4, 0x66, 0x23, 0x31 \
    }                                                \
  }
// Extended data up to this many bytes is built on the stack; more needs pool memory.
#define STATUS_CODE_STACK_DATA_MAX 492u

extern "C" {
// Reports an error code with extended data (Data and DataSize both given or both
// absent). DataType defaults to the status-code-specific data GUID. Codes of another
// type than error are not passed on: EFI_UNSUPPORTED, as without the interface. Data
// above STATUS_CODE_STACK_DATA_MAX bytes needs pool: EFI_OUT_OF_RESOURCES above
// TPL_NOTIFY or when the pool is exhausted.
EFI_STATUS EFIAPI StatusCodeReportEx(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                     CONST EFI_GUID *DataType, CONST VOID *Data, UINTN DataSize);
// Reports a progress code (instance 0, no data).
EFI_STATUS EFIAPI StatusCodeProgress(EFI_STATUS_CODE_VALUE Value);

// The interface once found (tests reset it).
extern EFI_STATUS_CODE_PROTOCOL *mReportStatusCodeProtocol;
}
