/*
 * Answers PCI configuration accesses for two functions on bus 0 from plain memory. A write to
 * 0xCF8 is kept in Address_; an access at 0xCFC decodes it and goes through ConfigRead or
 * ConfigWrite, which find the bytes with Space. For the 0x29C0 bridge those bytes are the mapped
 * area itself, so port and memory accesses see the same contents, but direct memory writes bypass
 * the read-only rule in ConfigWrite. Until Install has made the storage, Space returns null and
 * reads give all ones.
 */
#include "Chipset.h"

#include <sys/mman.h>

#include <cstring>

namespace host_services {

namespace {
constexpr uint32_t kHostBridgeClass = 0x060000;  // bridge, host
constexpr uint32_t kIsaBridgeClass = 0x060100;   // bridge, ISA (the PM function's device)
constexpr size_t kSpaceSize = 4096;
}  // namespace

Chipset::Chipset(host::Platform &P, uint16_t HostBridge) : P_(P), HostBridge_(HostBridge) {}

Chipset::~Chipset() {
  if (Ecam_ != nullptr) munmap(Ecam_, kEcamBusSize);
}

// Writes the bytes directly, since ConfigWrite would skip them. The class goes in low byte first:
// 0x060100 becomes 00, 01, 06 at offsets 9 to 11.
void Chipset::Fill(uint8_t *Space, uint16_t Vendor, uint16_t DeviceId, uint32_t Class) {
  memcpy(Space, &Vendor, 2);
  memcpy(Space + 2, &DeviceId, 2);
  Space[9] = (uint8_t)Class;
  Space[10] = (uint8_t)(Class >> 8);
  Space[11] = (uint8_t)(Class >> 16);
}

bool Chipset::Install(std::string &Error) {
  if (HostBridge_ == 0x29C0) {
    void *Map = mmap(reinterpret_cast<void *>(kEcamBase), kEcamBusSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // Kernels that do not know MAP_FIXED_NOREPLACE treat the address as a hint and may map
    // elsewhere, so the result is compared too.
    if (Map == MAP_FAILED || Map != reinterpret_cast<void *>(kEcamBase)) {
      if (Map != MAP_FAILED) munmap(Map, kEcamBusSize);
      Error = "cannot map the PCI express configuration area at 0xB0000000";
      return false;
    }
    // Must be set before the Space calls below, which compute their addresses from it.
    Ecam_ = static_cast<uint8_t *>(Map);
    // Absent functions have to read as all ones through memory as well; only the two present ones
    // are then cleared.
    memset(Ecam_, 0xFF, kEcamBusSize);
    for (uint8_t *S : {Space(0, 0, 0), Space(0, PmDevice(), PmFunction())}) memset(S, 0, kSpaceSize);
  } else {
    Local_.assign(2 * kSpaceSize, 0);
  }
  Fill(Space(0, 0, 0), 0x8086, HostBridge_, kHostBridgeClass);
  Fill(Space(0, PmDevice(), PmFunction()), 0x8086, HostBridge_ == 0x29C0 ? 0x2918 : 0x7113,
       HostBridge_ == 0x29C0 ? kIsaBridgeClass : 0x068000);
  // The handlers capture this, so the object must outlive any access to these ports. Only a 4-byte
  // access at 0xCF8 itself reaches the address register.
  P_.AddPort(0xCF8, 4,
             {[this](uint16_t Port, uint8_t Width) -> uint32_t {
                if (Port == 0xCF8 && Width == 4) return Address_;
                return 0xFFFFFFFF;
              },
              [this](uint16_t Port, uint8_t Width, uint32_t Value) {
                if (Port == 0xCF8 && Width == 4) Address_ = Value;
              }});
  // Bit 31 enables the access. With 0x8000F844 in Address_, port 0xCFD gives bus 0, device 31,
  // function 0 and offset 0x45, the low two port bits choosing the byte. Offsets through the ports
  // stay below 256.
  auto Decode = [this](uint16_t Port, uint8_t &Bus, uint8_t &Device, uint8_t &Function, uint16_t &Offset) {
    if ((Address_ & 0x80000000u) == 0) return false;
    Bus = (uint8_t)(Address_ >> 16);
    Device = (uint8_t)((Address_ >> 11) & 0x1F);
    Function = (uint8_t)((Address_ >> 8) & 7);
    Offset = (uint16_t)((Address_ & 0xFC) | (Port & 3));
    return true;
  };
  P_.AddPort(0xCFC, 4,
             {[this, Decode](uint16_t Port, uint8_t Width) -> uint32_t {
                uint8_t Bus, Device, Function;
                uint16_t Offset;
                if (!Decode(Port, Bus, Device, Function, Offset)) return 0xFFFFFFFF;
                return ConfigRead(Bus, Device, Function, Offset, Width);
              },
              [this, Decode](uint16_t Port, uint8_t Width, uint32_t Value) {
                uint8_t Bus, Device, Function;
                uint16_t Offset;
                if (Decode(Port, Bus, Device, Function, Offset))
                  ConfigWrite(Bus, Device, Function, Offset, Width, Value);
              }});
  return true;
}

uint8_t *Chipset::Space(uint8_t Bus, uint8_t Device, uint8_t Function) {
  if (Bus != 0) return nullptr;
  bool Bridge = Device == 0 && Function == 0;
  bool Pm = Device == PmDevice() && Function == PmFunction();
  if (!Bridge && !Pm) return nullptr;
  // Each device takes 32 KiB and each function 4 KiB, so 00:1F.0 starts at 0xF8000 in the area.
  if (Ecam_ != nullptr) return Ecam_ + ((size_t)Device << 15) + ((size_t)Function << 12);
  if (Local_.empty()) return nullptr;
  return Local_.data() + (Bridge ? 0 : kSpaceSize);
}

uint32_t Chipset::ConfigRead(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t Offset, unsigned Width) {
  uint8_t *S = Space(Bus, Device, Function);
  // An access may not run past the space: offset 4094 with width 4 would end at 4098.
  if (S == nullptr || (Width != 1 && Width != 2 && Width != 4) || Offset + Width > kSpaceSize)
    return 0xFFFFFFFF;
  uint32_t Value = 0;
  memcpy(&Value, S + Offset, Width);
  return Value;
}

void Chipset::ConfigWrite(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t Offset, unsigned Width,
                          uint32_t Value) {
  uint8_t *S = Space(Bus, Device, Function);
  if (S == nullptr || (Width != 1 && Width != 2 && Width != 4) || Offset + Width > kSpaceSize) return;
  // Going byte by byte keeps the writable part of a mixed access: 4 bytes at offset 2 leave 2 and
  // 3 alone and store the upper half of Value at 4 and 5.
  for (unsigned Index = 0; Index < Width; Index++) {
    unsigned At = Offset + Index;
    // Vendor, device, revision and class are the function's identity.
    if (At < 4 || (At >= 8 && At < 12)) continue;
    S[At] = (uint8_t)(Value >> (8 * Index));
  }
}

}  // namespace host_services
