// Authentication information protocol: authentication data kept for a controller.
#pragma once

#include <Base.h>

// Declares a pair of functions that read and store authentication data for a controller, with the
// controller's handle selecting whose data is meant. The data is untyped, and no length travels
// with either call, so its size has to come from the data itself.
#define EFI_AUTHENTICATION_INFO_PROTOCOL_GUID        \
  {                                                  \
    0x7671D9D0, 0x53DB, 0x4173, {                    \
      0xAA, 0x69, 0x23, 0x27, 0xF2, 0x1F, 0x0B, 0xC7 \
    }                                                \
  }

struct EFI_AUTHENTICATION_INFO_PROTOCOL;
// Buffer is an output that receives the data's address, whereas Set takes the data pointer
// directly.
typedef EFI_STATUS(EFIAPI *EFI_AUTHENTICATION_INFO_PROTOCOL_GET)(EFI_AUTHENTICATION_INFO_PROTOCOL *This,
                                                                 EFI_HANDLE ControllerHandle, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_AUTHENTICATION_INFO_PROTOCOL_SET)(EFI_AUTHENTICATION_INFO_PROTOCOL *This,
                                                                 EFI_HANDLE ControllerHandle, VOID *Buffer);

struct EFI_AUTHENTICATION_INFO_PROTOCOL {
  EFI_AUTHENTICATION_INFO_PROTOCOL_GET Get;
  EFI_AUTHENTICATION_INFO_PROTOCOL_SET Set;
};
static_assert(sizeof(EFI_AUTHENTICATION_INFO_PROTOCOL) == 16);

inline EFI_GUID gEfiAuthenticationInfoProtocolGuid = EFI_AUTHENTICATION_INFO_PROTOCOL_GUID;
