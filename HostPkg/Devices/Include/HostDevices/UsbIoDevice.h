// A USB mass-storage device as the USB bus driver would present it: the USB I/O
// interface (device and interface descriptors, strings in one language) on a handle
// that already has the device's path. Transfers are not offered.
#pragma once

#include <HostDevices/Common.h>
#include <Protocol/UsbIo.h>

#include <cstdint>
#include <memory>
#include <string>

namespace host_devices {

struct UsbIdentity {
  uint16_t Vendor = 0;
  uint16_t Product = 0;
  std::u16string Serial;  // empty: the device has no serial-number string
};

// "VID:PID[:SERIAL]", VID and PID hexadecimal.
bool ParseUsbIdentity(const std::string &Text, UsbIdentity &Identity, std::string &Error);

class UsbIoDevice {
 public:
  explicit UsbIoDevice(const UsbIdentity &Identity);
  ~UsbIoDevice();
  UsbIoDevice(const UsbIoDevice &) = delete;
  UsbIoDevice &operator=(const UsbIoDevice &) = delete;

  EFI_STATUS Install(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Handle);

  struct State;

 private:
  std::unique_ptr<State> State_;
};

}  // namespace host_devices
