// The configuration of the hosted pre-memory machine, given with options that mirror
// the hypervisor's own command line, so one case runs hosted and virtualised alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorn_pei {

enum class MachineType { Pc, Q35 };

struct FwCfgFile {
  std::string Name;
  std::vector<uint8_t> Data;
};

struct MachineOptions {
  MachineType Machine = MachineType::Pc;
  uint64_t MemoryBytes = 128ull << 20;
  unsigned Cpus = 1;
  unsigned MaxCpus = 1;
  std::vector<FwCfgFile> FwCfgFiles;  // --fw-cfg, beside the files the machine makes
  bool S3Disabled = false;            // etc/system-states byte 3 becomes 01
  bool Sev = false;                   // memory encryption reported by CPUID and MSR
  bool Xen = false;                   // Xen CPUID leaves and the HVM page at 0x1000
  // Faults of the configuration interface.
  bool FwCfgDma = true;  // --fw-cfg-dma off: the feature bitmap without DMA
  bool FwCfgBadSignature = false;
  bool FwCfgZeroBitmap = false;
  bool FwCfgDmaError = false;
  uint16_t HostBridgeDeviceId = 0;  // 0: the machine's own (0x1237 pc, 0x29C0 q35)
  std::string SerialFile;           // where bytes written to 0x3F8 go ("" keeps them in memory)
  uint32_t TimerTicksPerRead = 1;   // how far the virtual clock moves per PM timer read
  // An application processor's first wake enters the start-up code only once the virtual
  // clock moved this far past its start-up IPI (a processor slow out of reset).
  uint64_t ApStartDelayTicks = 0;
  // The APIC base MSR's BSP flag takes writes, as on real processors (the hypervisor's
  // TCG keeps it where it is, so a role exchange is refused there).
  bool BspFlagWritable = false;
};

// Parses the options this machine knows from Args and leaves the others in Rest.
// Returns an empty string, or the message for a malformed option.
//   --machine pc|q35   -m SIZE[M|G]   --smp N[,maxcpus=M]
//   --fw-cfg name=N,file=F | name=N,string=S
//   --fw-cfg-dma on|off   --fw-cfg-fault signature|bitmap|dma   --sev   --xen   --no-s3   --serial-file F
//   --bsp-flag-writable (the APIC base MSR's BSP flag moves, so a role exchange can run)
std::string ParseMachineOptions(const std::vector<std::string> &Args, MachineOptions &Options,
                                std::vector<std::string> &Rest);

}  // namespace zorn_pei
