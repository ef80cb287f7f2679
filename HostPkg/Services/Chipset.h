// The host bridge and its power-management function as configuration space, reached
// through ports 0xCF8/0xCFC and, for the 0x29C0 bridge, also memory-mapped at
// 0xB0000000 (bus 0 of the enhanced configuration area, host memory at that address).
//
//   bridge 0x1237: 00:00.0 host bridge, 00:01.3 PM function (PM base 0x40, enable 0x80 bit 0)
//   bridge 0x29C0: 00:00.0 host bridge, 00:1F.0 PM function (PM base 0x40, enable 0x44 bit 7)
//
// Reads of absent functions give all ones; IDs and class are read-only.
#pragma once

#include <HostPlatform/Platform.h>

#include <cstdint>
#include <map>
#include <vector>

namespace host_services {

inline constexpr uint64_t kEcamBase = 0xB0000000;
inline constexpr uint64_t kEcamBusSize = 1u << 20;

class Chipset {
 public:
  Chipset(host::Platform &P, uint16_t HostBridge);
  ~Chipset();
  // Claims the ports and, for the 0x29C0 bridge, maps bus 0's configuration area;
  // false with Error when the address is taken.
  bool Install(std::string &Error);

  uint16_t HostBridge() const { return HostBridge_; }
  uint8_t PmDevice() const { return HostBridge_ == 0x29C0 ? 31 : 1; }
  uint8_t PmFunction() const { return HostBridge_ == 0x29C0 ? 0 : 3; }

  uint32_t ConfigRead(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t Offset, unsigned Width);
  void ConfigWrite(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t Offset, unsigned Width,
                   uint32_t Value);

 private:
  uint8_t *Space(uint8_t Bus, uint8_t Device, uint8_t Function);
  void Fill(uint8_t *Space, uint16_t Vendor, uint16_t DeviceId, uint32_t Class);
  host::Platform &P_;
  uint16_t HostBridge_;
  uint32_t Address_ = 0;        // the last value written to 0xCF8
  uint8_t *Ecam_ = nullptr;     // bus 0 at kEcamBase (0x29C0 only)
  std::vector<uint8_t> Local_;  // two 4 KiB spaces otherwise
};

}  // namespace host_services
