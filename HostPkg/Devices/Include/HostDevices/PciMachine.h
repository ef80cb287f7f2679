// A machine's PCI side and its processor I/O: PCI root bridges whose functions'
// configuration spaces come from files, a CPU I/O 2 interface over the machine model's
// ports, and a memory-mapped I/O window whose registers live in the machine model.
// Option values read as
//   pci SEG:BUS:DEV.FN=FILE      a function; FILE holds 256 or 4096 bytes of configuration
//                                space (the layout of Linux's /sys/bus/pci/devices/*/config)
//   pci-root SEG:FIRST-LAST[,noconfig]
//                                a root bridge of segment SEG decoding buses FIRST to LAST
//                                (noconfig: its Configuration member answers EFI_UNSUPPORTED)
//   mmio BASE[:SIZE]             the window (SIZE defaults to 0x1000 bytes)
//   cpu-io                       the CPU I/O 2 interface and scratch ports 0x80-0x8F
// Segments without a pci-root get one root bridge decoding the lowest to the highest bus
// of their functions.
#pragma once

#include <Protocol/CpuIo2.h>
#include <Protocol/PciRootBridgeIo.h>
#include <Uefi.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace host_devices {

struct PciFunctionSpec {
  uint16_t Segment = 0;
  uint8_t Bus = 0, Device = 0, Function = 0;
  std::string File;
};

struct PciRootSpec {
  uint16_t Segment = 0;
  uint8_t FirstBus = 0, LastBus = 0xFF;
  bool NoConfiguration = false;
};

bool ParsePciFunctionSpec(const std::string &Value, PciFunctionSpec &Spec, std::string &Error);
bool ParsePciRootSpec(const std::string &Value, PciRootSpec &Spec, std::string &Error);
bool ParseMmioSpec(const std::string &Value, uint64_t &Base, uint64_t &Size, std::string &Error);

// One function's 4 KiB configuration space. Writes keep the read-only bits of the
// header's fixed fields (IDs, revision, class, header type, status, capability pointer,
// interrupt pin and the subsystem IDs); everything from 0x40 on is writable.
class PciConfigSpace {
 public:
  // Bytes: 256 or 4096 of them (a 256-byte space reads 0 above 0xFF).
  bool Load(const std::vector<uint8_t> &Bytes, std::string &Error);
  uint8_t Read(uint16_t Offset) const { return Bytes[Offset]; }
  void Write(uint16_t Offset, uint8_t Value) {
    Bytes[Offset] = (uint8_t)((Bytes[Offset] & ~Writable[Offset]) | (Value & Writable[Offset]));
  }

 private:
  std::array<uint8_t, 4096> Bytes{};
  std::array<uint8_t, 4096> Writable{};
};

struct PortModel {
  std::function<uint32_t(uint16_t Port, uint8_t Width)> In;
  std::function<void(uint16_t Port, uint8_t Width, uint32_t Value)> Out;
};

class PciMachine {
 public:
  std::vector<PciFunctionSpec> Functions;
  std::vector<PciRootSpec> Roots;
  bool HasMmio = false;
  uint64_t MmioBase = 0, MmioSize = 0;
  bool CpuIo = false;
  PortModel Ports;  // the machine model's ports (root bridge and CPU I/O go there)

  bool Empty() const { return Functions.empty() && Roots.empty() && !HasMmio && !CpuIo; }
  // Reads the files and installs the root bridges (each with an ACPI device path) and
  // the CPU I/O 2 interface.
  EFI_STATUS Install(EFI_BOOT_SERVICES *Bs);
  std::string Error;

  // The window's registers; they start as the low byte of each offset.
  std::vector<uint8_t> Mmio;
  bool InMmio(uint64_t Address, uint64_t Length) const {
    return HasMmio && Address >= MmioBase && Length <= MmioSize && Address - MmioBase <= MmioSize - Length;
  }

  struct RootBridge {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL Protocol{};
    PciMachine *Machine = nullptr;
    PciRootSpec Spec;
    std::vector<uint8_t> Resources;  // QWORD descriptors and the end tag
    std::vector<uint8_t> DevicePath;
    EFI_HANDLE Handle = nullptr;
  };
  struct CpuIoInstance {
    EFI_CPU_IO2_PROTOCOL Protocol{};
    PciMachine *Machine = nullptr;
  };
  struct Function {
    uint16_t Segment;
    uint8_t Bus, Device, FunctionNumber;
    PciConfigSpace Space;
  };

  PciConfigSpace *Find(uint16_t Segment, uint8_t Bus, uint8_t Device, uint8_t FunctionNumber);
  std::vector<std::unique_ptr<RootBridge>> Bridges;
  std::unique_ptr<CpuIoInstance> CpuIoInterface;
  std::vector<Function> Loaded;
};

}  // namespace host_devices
