// A machine model for unit tests: records every port access, answers CPUID and MSR
// reads from tables, and records assertion reports instead of stopping.
#pragma once

#include <Library/HostMachineSeam.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace zorn_test {

struct PortAccess {
  bool Write;
  uint16_t Port;
  uint8_t Width;
  uint32_t Value;
};

class FakeMachine {
 public:
  // Installs itself as the model of the code under test; the destructor removes it.
  FakeMachine();
  ~FakeMachine();
  FakeMachine(const FakeMachine &) = delete;
  FakeMachine &operator=(const FakeMachine &) = delete;

  // The byte that reads of a port return (default 0xFF, no device).
  std::map<uint16_t, uint32_t> PortValues;
  std::map<std::pair<uint32_t, uint32_t>, std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> CpuidLeaves;
  std::map<uint32_t, uint64_t> Msrs;

  std::vector<PortAccess> SingleAccesses;  // one per IN or OUT
  unsigned StringWrites = 0;               // repeated string instructions
  unsigned StringReads = 0;
  std::map<uint16_t, std::string> PortOutput;  // all bytes written to each port
  std::vector<std::string> Assertions;
  unsigned Breakpoints = 0;
  unsigned DeadLoops = 0;

  // Processor state, per virtual processor; Current names the one that runs the code
  // under test. Each starts with an interrupt descriptor table of 256 entries in its own
  // host memory, with 8 writable bytes below its base for the pre-memory services pointer.
  struct Processor {
    uint16_t IdtLimit = 0x0FFF;
    uint64_t IdtBase = 0;
    uint16_t GdtLimit = 0;
    uint64_t GdtBase = 0;
    uint16_t Tr = 0;
    uint64_t Cr[5] = {0x80000011u, 0, 0, 0, 0x620};  // CR0: paging, protection; CR4: PAE
    bool InterruptFlag = false;
    unsigned Halts = 0;
    unsigned CacheFlushes = 0;
    alignas(16) uint8_t IdtMemory[8 + 0x1000] = {};
  };
  std::deque<Processor> Processors;
  size_t Current = 0;
  Processor &Cpu() { return Processors[Current]; }
  // Adds a processor in its reset state and returns its index.
  size_t AddProcessor();

  unsigned ReadsOf(uint16_t Port) const;
  unsigned SingleWritesTo(uint16_t Port) const;

  // Makes the debug port answer its probe.
  void AttachDebugPort() { PortValues[0x402] = 0xE9; }
  // A guest with memory encryption on and encrypted register state off.
  void EnableSevWithoutEs();

 private:
  HOST_MACHINE_MODEL Model_{};
  HOST_MACHINE_MODEL *Previous_;
};

}  // namespace zorn_test
