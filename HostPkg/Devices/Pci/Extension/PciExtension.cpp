// Registers the PCI root bridge, memory-mapped I/O window and CPU I/O options with
// zorn-host and installs them on the new platform.
#include <HostDevices/PciMachine.h>
#include <HostPlatform/Extension.h>
#include <HostPlatform/Platform.h>

#include <sys/mman.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace {

// Lives as long as the process: images may hold its interfaces until the very end.
host_devices::PciMachine &Machine() {
  // Made on first use and never deleted, so no destructor runs at exit while something still
  // points into it. The option callbacks fill this one object and the install callback reads it.
  static auto *Pci = new host_devices::PciMachine;
  return *Pci;
}

// Ports 0x80-0x8F: scratch latches that read back what was written (reset to zero).
constexpr uint16_t kScratchFirst = 0x80;
constexpr uint16_t kScratchCount = 0x10;

// Both callbacks hold the same shared array, so a read sees earlier writes, and the array lives as
// long as either callback. make_shared clears it to zero.
host::PortDevice ScratchPorts() {
  auto Latches = std::make_shared<std::array<uint8_t, kScratchCount>>();
  host::PortDevice Device;
  Device.Read = [Latches](uint16_t Port, uint8_t Width) {
    uint32_t Value = 0;
    for (uint8_t Byte = 0; Byte < Width; Byte++) {
      // Being unsigned, an index below the range turns into a huge number, so the one comparison
      // with kScratchCount covers both ends.
      unsigned Index = Port - kScratchFirst + Byte;
      // A wide read can run past the last port: two bytes at 0x8F give the latch in the low byte
      // and 0xFF in the high byte.
      uint32_t Part = Index < kScratchCount ? (*Latches)[Index] : 0xFF;
      Value |= Part << (8 * Byte);
    }
    return Value;
  };
  Device.Write = [Latches](uint16_t Port, uint8_t Width, uint32_t Value) {
    for (uint8_t Byte = 0; Byte < Width; Byte++) {
      unsigned Index = Port - kScratchFirst + Byte;
      // Bytes go out in little-endian order: 0x1234 written to port 0x80 leaves 0x34 at 0x80 and
      // 0x12 at 0x81. Bytes beyond the range are dropped.
      if (Index < kScratchCount) (*Latches)[Index] = (uint8_t)(Value >> (8 * Byte));
    }
  };
  return Device;
}

// Host memory mapped at a fixed address, so that scripts can name it.
struct FixedRam {
  uint64_t Base = 0, Size = 0;
  // A flag of its own, since a Base of 0 can also be what the user typed.
  bool Wanted = false;
};
FixedRam &Ram() {
  static FixedRam Value;
  return Value;
}

// Nothing here unmaps the range afterwards; on success it stays for the life of the process.
EFI_STATUS MapFixedRam() {
  FixedRam &R = Ram();
  void *Want = reinterpret_cast<void *>(static_cast<uintptr_t>(R.Base));
  void *Got =
      mmap(Want, R.Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  // MAP_FIXED_NOREPLACE fails rather than overwrite an existing mapping. Kernels that do not know
  // the flag treat the address as a hint and may map elsewhere, so the result is compared and a
  // misplaced mapping is given back.
  if (Got == MAP_FAILED || Got != Want) {
    if (Got != MAP_FAILED) munmap(Got, R.Size);
    std::fprintf(stderr, "zorn-host: ram: cannot map %#llx bytes at %#llx\n", (unsigned long long)R.Size,
                 (unsigned long long)R.Base);
    return EFI_OUT_OF_RESOURCES;
  }
  // A recognisable pattern: each byte holds the low byte of its offset.
  uint8_t *Bytes = static_cast<uint8_t *>(Got);
  for (uint64_t Index = 0; Index < R.Size; Index++) Bytes[Index] = (uint8_t)Index;
  return EFI_SUCCESS;
}

// Constructing this global passes the option table and the install callback to the host. The
// option callbacks only check and record values; files are read and memory is mapped later, in the
// last callback.
host::ExtensionRegistrar gPci(
    {"pci",
     {{"pci", "SEG:BUS:DEV.FN=FILE",
       "a PCI function whose configuration space (256 or 4096 bytes, as in /sys/bus/pci/devices/*/config) "
       "is read from FILE; hexadecimal numbers",
       [](const std::string &Value, std::string &Error) {
         host_devices::PciFunctionSpec Spec;
         if (!host_devices::ParsePciFunctionSpec(Value, Spec, Error)) return false;
         // The option may be repeated, and each use adds one function. A missing file shows up
         // only when PciMachine::Install opens it.
         Machine().Functions.push_back(Spec);
         return true;
       }},
      {"pci-root", "SEG:FIRST-LAST[,noconfig]",
       "a PCI root bridge of segment SEG decoding buses FIRST to LAST (noconfig: no resource list)",
       [](const std::string &Value, std::string &Error) {
         host_devices::PciRootSpec Spec;
         if (!host_devices::ParsePciRootSpec(Value, Spec, Error)) return false;
         Machine().Roots.push_back(Spec);
         return true;
       }},
      {"mmio", "BASE[:SIZE]",
       "a memory-mapped I/O window of the machine model, decoded by the PCI root bridges",
       [](const std::string &Value, std::string &Error) {
         host_devices::PciMachine &M = Machine();
         // The values go straight into the machine, which has a single window, so a second mmio
         // option replaces the first. HasMmio is set only after a successful parse.
         if (!host_devices::ParseMmioSpec(Value, M.MmioBase, M.MmioSize, Error)) return false;
         M.HasMmio = true;
         return true;
       }},
      {"ram", "BASE[:SIZE]", "host memory at a fixed address (page aligned; SIZE defaults to 0x1000 bytes)",
       [](const std::string &Value, std::string &Error) {
         FixedRam &R = Ram();
         // ParseMmioSpec also limits the size to 16 MiB. Its message speaks of mmio, so it is
         // replaced here. The mask tests the low 12 bits: 0x10001000 passes, 0x10000800 does not.
         if (!host_devices::ParseMmioSpec(Value, R.Base, R.Size, Error) || (R.Base & 0xFFF) != 0) {
           Error = "ram: expected a page-aligned BASE[:SIZE], got '" + Value + "'";
           return false;
         }
         R.Wanted = true;
         return true;
       }},
      {"cpu-io", "",
       "the CPU I/O 2 interface over the machine's ports and memory, and scratch ports 0x80-0x8F",
       [](const std::string &, std::string &) {
         Machine().CpuIo = true;
         return true;
       }}},
     [](host::Platform &P) -> EFI_STATUS {
       host_devices::PciMachine &M = Machine();
       // Done before the test for an empty machine, so that the ram option works on its own.
       if (Ram().Wanted) {
         EFI_STATUS Status = MapFixedRam();
         if (EFI_ERROR(Status)) return Status;
       }
       if (M.Empty()) return EFI_SUCCESS;
       HOST_MACHINE_MODEL *Model = P.MachineModel();
       // The hooks keep the model's pointer, which must stay valid as long as port accesses can
       // arrive. They are set before Install publishes the interfaces that call them.
       M.Ports.In = [Model](uint16_t Port, uint8_t Width) {
         return Model->PortIn(Model->Context, Port, Width);
       };
       M.Ports.Out = [Model](uint16_t Port, uint8_t Width, uint32_t Value) {
         Model->PortOut(Model->Context, Port, Width, Value);
       };
       // The scratch ports are added only together with the cpu-io option.
       if (M.CpuIo) P.AddPort(kScratchFirst, kScratchCount, ScratchPorts());
       EFI_STATUS Status = M.Install(P.BootServices());
       if (EFI_ERROR(Status) && !M.Error.empty()) std::fprintf(stderr, "zorn-host: %s\n", M.Error.c_str());
       return Status;
     }});

}  // namespace
