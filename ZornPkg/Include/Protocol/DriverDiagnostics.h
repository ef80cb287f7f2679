// Driver diagnostics protocols (the older one and version 2 share one member table).
#pragma once

#include <Base.h>

// Declares the interface for running a driver's self-tests on a controller or one of its children.
// The caller picks a test type and a language from SupportedLanguages, and RunDiagnostics returns
// a status together with an optional error GUID and message buffer.
#define EFI_DRIVER_DIAGNOSTICS_PROTOCOL_GUID         \
  {                                                  \
    0x0784924F, 0xE296, 0x11D4, {                    \
      0x9A, 0x49, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D \
    }                                                \
  }
#define EFI_DRIVER_DIAGNOSTICS2_PROTOCOL_GUID        \
  {                                                  \
    0x4D330321, 0x025F, 0x4AAC, {                    \
      0x90, 0xD8, 0x5E, 0xD9, 0x00, 0x17, 0x3B, 0x63 \
    }                                                \
  }

enum EFI_DRIVER_DIAGNOSTIC_TYPE : UINT32 {
  EfiDriverDiagnosticTypeStandard,
  EfiDriverDiagnosticTypeExtended,
  EfiDriverDiagnosticTypeManufacturing,
  EfiDriverDiagnosticTypeCancel,
  EfiDriverDiagnosticTypeMaximum
};

struct EFI_DRIVER_DIAGNOSTICS_PROTOCOL;
// ErrorType, BufferSize and Buffer are outputs. The driver allocates the buffer, BufferSize gives
// its length in bytes rather than characters, and the caller frees it.
typedef EFI_STATUS(EFIAPI *EFI_DRIVER_DIAGNOSTICS_RUN_DIAGNOSTICS)(EFI_DRIVER_DIAGNOSTICS_PROTOCOL *This,
                                                                   EFI_HANDLE ControllerHandle,
                                                                   EFI_HANDLE ChildHandle,
                                                                   EFI_DRIVER_DIAGNOSTIC_TYPE DiagnosticType,
                                                                   CHAR8 *Language, EFI_GUID **ErrorType,
                                                                   UINTN *BufferSize, CHAR16 **Buffer);

struct EFI_DRIVER_DIAGNOSTICS_PROTOCOL {
  EFI_DRIVER_DIAGNOSTICS_RUN_DIAGNOSTICS RunDiagnostics;
  CHAR8 *SupportedLanguages;
};
// Both names denote the same type, so the GUID used for the lookup decides whether Language takes
// ISO 639-2 or RFC 4646 codes.
typedef EFI_DRIVER_DIAGNOSTICS_PROTOCOL EFI_DRIVER_DIAGNOSTICS2_PROTOCOL;

inline EFI_GUID gEfiDriverDiagnosticsProtocolGuid = EFI_DRIVER_DIAGNOSTICS_PROTOCOL_GUID;
inline EFI_GUID gEfiDriverDiagnostics2ProtocolGuid = EFI_DRIVER_DIAGNOSTICS2_PROTOCOL_GUID;
