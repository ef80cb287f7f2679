// Builds PCI configuration spaces for the tests: a header, a capability list and
// extended capabilities, written to files that zorn-host's --pci option reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pci_test {

class ConfigSpace {
 public:
  explicit ConfigSpace(size_t Size = 4096) : Bytes(Size, 0) {}

  ConfigSpace &Byte(size_t Offset, uint8_t Value) {
    Bytes.at(Offset) = Value;
    return *this;
  }
  ConfigSpace &Word(size_t Offset, uint16_t Value) {
    return Byte(Offset, (uint8_t)Value).Byte(Offset + 1, (uint8_t)(Value >> 8));
  }
  ConfigSpace &Dword(size_t Offset, uint32_t Value) {
    return Word(Offset, (uint16_t)Value).Word(Offset + 2, (uint16_t)(Value >> 16));
  }
  ConfigSpace &Qword(size_t Offset, uint64_t Value) {
    return Dword(Offset, (uint32_t)Value).Dword(Offset + 4, (uint32_t)(Value >> 32));
  }
  // Vendor, device, class (base, sub, interface), header type.
  ConfigSpace &Header(uint16_t Vendor, uint16_t Device, uint8_t Base, uint8_t Sub, uint8_t Interface,
                      uint8_t HeaderType) {
    return Word(0, Vendor)
        .Word(2, Device)
        .Byte(9, Interface)
        .Byte(0x0A, Sub)
        .Byte(0x0B, Base)
        .Byte(0x0E, HeaderType);
  }
  // Sets the capabilities-list status bit and the first pointer (0x34, or 0x14 for CardBus).
  ConfigSpace &FirstCapability(uint8_t Pointer) {
    Word(6, (uint16_t)(Bytes[6] | (Bytes[7] << 8) | 0x10));
    return Byte((Bytes[0x0E] & 0x7F) == 2 ? 0x14 : 0x34, Pointer);
  }
  ConfigSpace &Capability(size_t Offset, uint8_t Id, uint8_t Next) {
    return Byte(Offset, Id).Byte(Offset + 1, Next);
  }
  ConfigSpace &Extended(size_t Offset, uint16_t Id, uint8_t Version, uint16_t Next) {
    return Dword(Offset, (uint32_t)Id | ((uint32_t)Version << 16) | ((uint32_t)Next << 20));
  }

  void Save(const std::filesystem::path &File) const {
    std::ofstream Out(File, std::ios::binary);
    Out.write(reinterpret_cast<const char *>(Bytes.data()), (std::streamsize)Bytes.size());
  }

  std::vector<uint8_t> Bytes;
};

// The zorn-host option that places File at segment, bus, device and function.
inline std::string PciOption(unsigned Segment, unsigned Bus, unsigned Device, unsigned Function,
                             const std::filesystem::path &File) {
  char Place[32];
  std::snprintf(Place, sizeof(Place), "%x:%x:%x.%x=", Segment, Bus, Device, Function);
  return "--pci=" + std::string(Place) + File.string();
}

}  // namespace pci_test
