// Bus-specific driver override protocol: the drivers a bus prefers for a controller.
#pragma once

#include <Base.h>

#define EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL_GUID \
  {                                                    \
    0x3BC1B285, 0x8A15, 0x4A82, {                      \
      0xAA, 0xBF, 0x4D, 0x7D, 0x13, 0xFB, 0x32, 0x65   \
    }                                                  \
  }

struct EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL;
// Starting from a null *DriverImageHandle, returns the next driver image handle, or
// EFI_NOT_FOUND after the last one.
typedef EFI_STATUS(EFIAPI *EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_GET_DRIVER)(
    EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL *This, EFI_HANDLE *DriverImageHandle);

struct EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL {
  EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_GET_DRIVER GetDriver;
};

inline EFI_GUID gEfiBusSpecificDriverOverrideProtocolGuid = EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL_GUID;
