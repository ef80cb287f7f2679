// The hosted pre-memory machine: the chipset, configuration interface and processor
// state that pre-memory firmware reaches through the machine seam, answering as the
// hypervisor's pc (i440FX) and q35 machines do for the same options.
#pragma once

#include <Library/HostMachineSeam.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MachineOptions.h"

namespace zorn_pei {

struct E820Entry {
  uint64_t Base;
  uint64_t Length;
  uint32_t Type;
};

struct IpiRecord {
  uint32_t Processor;  // the sender
  uint64_t Icr;        // destination in bits 63:32 (x2APIC) or 63:56 (xAPIC), command low
  bool X2Apic;
};

// The machine's processors: the calling thread runs processor 0 (or Current) until it
// takes over another; every other present processor gets a host thread of its own at its
// first start-up IPI. That thread follows the start-up code's contract, runs the
// firmware's AP entry and parks at HLT; the next INIT abandons the wake's frames (the
// thread jumps back to its home), as the real INIT throws away what the processor ran.
class PeiMachine {
 public:
  explicit PeiMachine(MachineOptions Options);
  ~PeiMachine();
  PeiMachine(const PeiMachine &) = delete;
  PeiMachine &operator=(const PeiMachine &) = delete;

  // The model handed to the images' seam.
  HOST_MACHINE_MODEL *Model() { return &Model_; }
  const MachineOptions &Options() const { return Options_; }

  // What the machine derives from -m and the machine type.
  uint64_t LowMemory() const { return LowMemory_; }
  uint64_t HighMemory() const { return HighMemory_; }
  std::vector<E820Entry> E820() const;
  uint16_t HostBridgeId() const {
    if (Options_.HostBridgeDeviceId != 0) return Options_.HostBridgeDeviceId;
    return Options_.Machine == MachineType::Q35 ? 0x29C0 : 0x1237;
  }
  uint16_t HotPlugBase() const { return Options_.Machine == MachineType::Q35 ? 0x0CD8 : 0xAF00; }
  uint8_t Cmos(uint8_t Index) const { return Cmos_[Index & 0x7F]; }
  // Replaces an item's bytes (damaged directories and the like).
  void SetFwCfgItem(uint16_t Item, std::vector<uint8_t> Data) { FwCfgItems_[Item] = std::move(Data); }

  // Observations for tests.
  uint64_t Clock = 0;  // the virtual clock in PM timer ticks
  unsigned FwCfgSingleReads = 0;
  unsigned FwCfgStringReads = 0;
  unsigned FwCfgDmaTransfers = 0;
  std::vector<IpiRecord> Ipis;
  std::string SerialOutput;
  std::string DebugOutput;
  std::vector<std::string> Assertions;
  unsigned DeadLoops = 0;
  // Interrupt flag of the accessing processor at each PCI data-port access.
  std::vector<bool> PciAccessInterrupts;
  uint32_t PciAddress = 0;  // port 0xCF8
  uint8_t Port92 = 0;

  struct Processor {
    uint32_t ApicId = 0;
    uint64_t ApicBaseMsr = 0;
    std::map<uint32_t, uint32_t> ApicRegs;
    uint16_t IdtLimit = 0;
    uint64_t IdtBase = 0;
    uint16_t GdtLimit = 0;
    uint64_t GdtBase = 0;
    uint16_t Tr = 0;
    uint64_t Cr[5] = {0x80000011u, 0, 0, 0, 0x620};
    bool InterruptFlag = false;
    unsigned Halts = 0;
    std::map<uint32_t, uint64_t> Msrs;  // its MSRs (processor 0 uses the machine's Msrs)
    uint32_t Bist = 0;                  // EAX at each start-up
    uint32_t MicrocodeRevision = 0;     // reported in MSR 0x8B after CPUID leaf 1
    // The start-up IPIs: an INIT makes the processor wait for a start-up IPI; each
    // accepted one is a wake of the start-up code at SipiVector << 12.
    uint64_t Inits = 0;
    bool AwaitSipi = false;
    uint64_t Starts = 0;
    uint32_t SipiVector = 0;
    uint64_t SipiClock = 0;
    unsigned Wakes = 0;  // runs of the firmware's AP entry
  };
  std::deque<Processor> Processors;  // one per possible processor
  size_t Current = 0;                // the processor of threads that took over none
  // The processor that runs the calling thread.
  size_t ProcessorIndex() const;
  Processor &Cpu() { return Processors[ProcessorIndex()]; }
  // The calling processor's MSRs.
  std::map<uint32_t, uint64_t> &CpuMsrs() {
    size_t Index = ProcessorIndex();
    return Index == 0 ? Msrs : Processors[Index].Msrs;
  }

  // Stops every processor thread (each at its next access to the machine) and joins them;
  // call before the model leaves the images' seam. The destructor calls it too.
  void StopProcessors();
  // The same, waiting at most Limit: false when a thread still runs code that never
  // reaches the machine (a procedure spinning on memory alone). That thread is left
  // running and the machine must then outlive the process (it joins its threads).
  bool StopProcessors(std::chrono::milliseconds Limit);
  // Runs Body with the machine's lock held (reading what processor threads change).
  template <typename F>
  auto Locked(F &&Body) {
    std::lock_guard<std::mutex> Guard(Lock_);
    return Body();
  }

  std::map<uint32_t, uint64_t> Msrs;  // processor 0's MSRs; the others start as a copy
  // CPUID leaves by (leaf, sub-leaf); the APIC id fields are filled per processor.
  std::map<std::pair<uint32_t, uint32_t>, std::array<uint32_t, 4>> CpuidTable;

 private:
  uint32_t PortIn(uint16_t Port, uint8_t Width);
  void PortOut(uint16_t Port, uint8_t Width, uint32_t Value);
  void PortInString(uint16_t Port, uint8_t Width, uintptr_t Count, void *Buffer);
  void Cpuid(uint32_t Leaf, uint32_t SubLeaf, uint32_t Out[4]);
  uint64_t ReadMsr(uint32_t Index);
  void WriteMsr(uint32_t Index, uint64_t Value);
  bool ApicMmio(uint64_t Address, uint32_t *Offset);
  uint32_t ApicRead(uint32_t Offset);
  void ApicWrite(uint32_t Offset, uint64_t Value, bool X2Apic);
  void IpiDeliver(uint64_t Icr, bool X2Apic);

  // Processor threads (ProcessorThreads.cpp).
  struct ApThread {
    std::thread Thread;
    sigjmp_buf Home;         // where an INIT sends the thread, out of whatever its wake ran
    uint64_t RanStarts = 0;  // the processor's start-up IPIs this thread has run
    uint64_t WakeInits = 0;  // the processor's INITs when the current wake began
    bool Running = false;    // executing a wake (not parked, not halted)
    bool Exited = false;     // its host thread has left the machine for good
  };
  void Enter();  // takes the lock; an AP whose processor got an INIT leaves its wake here
  void Leave() { Lock_.unlock(); }
  template <typename F>
  auto Guarded(F &&Body) {
    Enter();
    struct Unlock {
      std::mutex &M;
      ~Unlock() { M.unlock(); }
    } Release{Lock_};
    return Body();
  }
  [[noreturn]] void Abandon(ApThread *Thread);
  void Halt();
  void TakeOver(uint32_t Number);
  void ApThreadStart(size_t Processor);
  void ApThreadMain(ApThread *Thread);
  void StartupCode(uint32_t Vector, std::unique_lock<std::mutex> &Lock);

  std::mutex Lock_;
  std::condition_variable Changed_;
  bool Shutdown_ = false;
  size_t MainProcessor_ = SIZE_MAX;  // the processor of the thread that took over one (SIZE_MAX: Current)
  std::vector<std::unique_ptr<ApThread>> Threads_;  // every processor thread started
  std::vector<ApThread *> RunnerOf_;                // by processor: its thread, or none

  void BuildFwCfg();
  uint8_t FwCfgNextByte();
  void FwCfgDma(uint64_t DescriptorAddress);
  void BuildCmos();
  void BuildPci();
  std::array<uint8_t, 256> *PciFunction(uint32_t Address);
  uint16_t PmBase() const;
  bool PmEnabled() const;
  uint32_t HotPlugIn(uint16_t Offset, uint8_t Width);
  void HotPlugOut(uint16_t Offset, uint8_t Width, uint32_t Value);
  void SerialOut(uint16_t Offset, uint8_t Value);

  MachineOptions Options_;
  HOST_MACHINE_MODEL Model_{};
  uint64_t LowMemory_ = 0;
  uint64_t HighMemory_ = 0;

  std::map<uint16_t, std::vector<uint8_t>> FwCfgItems_;
  uint16_t FwCfgSelected_ = 0;
  size_t FwCfgPosition_ = 0;
  uint32_t FwCfgDmaHigh_ = 0;

  std::array<uint8_t, 128> Cmos_{};
  uint8_t CmosIndex_ = 0;

  std::map<uint32_t, std::array<uint8_t, 256>> PciConfig_;  // by bus/device/function

  bool HotPlugModern_ = false;
  uint32_t HotPlugSelector_ = 0;
  bool HotPlugSelectorValid_ = true;
  uint8_t HotPlugCommand_ = 0;

  uint8_t SerialLineControl_ = 0;
  std::ofstream SerialFile_;
};

// Makes a machine the model of the firmware code linked into this program (unit tests);
// the previous model comes back at the end of the scope.
class ScopedMachineModel {
 public:
  explicit ScopedMachineModel(PeiMachine &Machine) : Previous_(gHostMachineModel) {
    gHostMachineModel = Machine.Model();
  }
  ~ScopedMachineModel() { gHostMachineModel = Previous_; }
  ScopedMachineModel(const ScopedMachineModel &) = delete;
  ScopedMachineModel &operator=(const ScopedMachineModel &) = delete;

 private:
  HOST_MACHINE_MODEL *Previous_;
};

}  // namespace zorn_pei
