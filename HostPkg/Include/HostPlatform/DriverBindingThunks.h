// The driver-binding entry points of a host stand-in driver. The driver keeps its
// EFI_DRIVER_BINDING_PROTOCOL followed directly by a pointer to itself; each entry point
// finds the driver through that pointer and calls its member of the same name.
#pragma once

#include <Protocol/DriverBinding.h>

namespace host {

template <class Driver>
struct DriverBindingThunks {
  static Driver *Of(EFI_DRIVER_BINDING_PROTOCOL *This) { return *reinterpret_cast<Driver **>(This + 1); }
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *) {
    return Of(This)->Supported(Controller);
  }
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL *) {
    return Of(This)->Start(Controller);
  }
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Count,
                                EFI_HANDLE *Children) {
    return Of(This)->Stop(Controller, Count, Children);
  }
};

}  // namespace host
