// The hosted pre-memory runner: guest memory at its physical addresses, the temporary
// RAM and boot volume the security phase hands over, a machine model for the images'
// seam, and the load-file PPI for host-flavour modules.
#pragma once

#include <Library/HostMachineSeam.h>
#include <PiPei.h>
#include <Ppi/LoadFile.h>
#include <Ppi/Security2.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "MachineOptions.h"
#include "SecPlatformInformation.h"

namespace zorn_pei {

constexpr uint64_t kTemporaryRamBase = 0x810000;
constexpr uint64_t kTemporaryRamSize = 0x10000;
constexpr uint64_t kHeapSize = 0x6000;  // 24 KiB heap below a 40 KiB stack
constexpr uint64_t kVolumeBase = 0x820000;
constexpr uint64_t kBootAreaVolumeBase = 0xA00000;  // see RunPreMemory
constexpr uint64_t kBootAreaVolumeSize = 0xA00000;
constexpr uint32_t kStackFill = 0x5AA55AA5;
// Guest RAM below 640 KiB on the hosted machine (page 0 stays unmapped on the host).
constexpr uint64_t kBaseMemoryStart = 0x1000;
constexpr uint64_t kBaseMemoryEnd = 0xA0000;

enum class Verdict { Allow, Refuse, Defer };

struct RunnerOptions {
  std::string Core;                         // the core's host image
  std::string Volume;                       // the pre-memory volume
  std::string DebugLog;                     // empty: stdout
  std::map<std::string, Verdict> Security;  // by file name; the PPI is installed when any is given
  uint64_t MemoryBase = 0;                  // --install-memory: mapped and offered to the
  uint64_t MemoryLength = 0;                // memory test module (0: none)
  bool SetBootMode = false;                 // --boot-mode: set by the memory test module
  uint32_t BootMode = 0;
  // The machine options (--machine, -m, --smp, --fw-cfg, ...): with any of them the
  // images reach the hosted pc/q35 machine for every port, CPUID, MSR and MMIO access but
  // the debug and exit ports, and guest RAM is mapped where the platform module uses it.
  bool UseMachine = false;
  MachineOptions Machine;
  std::string BootVolume;       // --boot-volume: the boot-services volume, mapped at 0x900000
  bool Time = false;            // --time: the time from the core's entry to its stop, on stderr
  bool AssertContinue = false;  // --assert-continue: assertions are reported and execution goes on
  std::string HobListOut;       // --write-hob-list: the HOB list at the hand-off, binary, to this file
  std::string VariableFile;     // --variables: a zorn-host variable file behind the read-only variable PPI
  bool TemporaryRamSupport = false;  // --temp-ram-support: the platform migrates temporary RAM
  bool TemporaryRamDone = false;     // --temp-ram-done: the core tells the platform it left temporary RAM
  // --sec-bist: the security phase's platform information 2 PPI with these self-test results
  bool SecPlatformInformation = false;
  std::vector<SecSelfTest> SecSelfTests;
};

// Parses the command line; false with a message on error.
bool ParseOptions(int Argc, char **Argv, RunnerOptions *Options, std::string *Error);

// One run from the security phase's hand-off to the core's stop. The result is the exit
// status: 0 a run that stopped without an assertion, 1 one that stopped at an assertion,
// 2 one that could not be set up; a run that a module ended through the exit port (0xF4)
// returns the code written there (1 if an assertion came first).
int RunPreMemory(const RunnerOptions &Options);

}  // namespace zorn_pei
