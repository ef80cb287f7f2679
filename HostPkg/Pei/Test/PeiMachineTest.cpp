// The hosted machine answers as the hypervisor does for the same options.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <Library/IoLib.h>

#include "PeiMachine.h"

// The firmware's exchange area, opaque here as in the machine's start-up code.
struct MP_CPU_EXCHANGE_INFO;

namespace {

using zorn_pei::MachineOptions;
using zorn_pei::MachineType;
using zorn_pei::PeiMachine;

MachineOptions Parse(std::vector<std::string> Args, std::string *Error = nullptr) {
  MachineOptions Options;
  std::vector<std::string> Rest;
  std::string Message = zorn_pei::ParseMachineOptions(Args, Options, Rest);
  if (Error != nullptr)
    *Error = Message;
  else
    EXPECT_EQ(Message, "");
  return Options;
}

// CMOS and e820 for -m sizes on both machines, as measured on the hypervisor.
TEST(PeiMachine, MemoryLayoutFollowsMachineAndSize) {
  constexpr uint64_t G = 1ull << 30, M = 1ull << 20;
  struct Case {
    const char *Machine;
    const char *Size;
    uint16_t CmosLow;
    uint32_t CmosHigh;
    uint64_t Low;
    uint64_t High;
  } Cases[] = {
      {"pc", "16M", 0x0000, 0, 16 * M, 0},
      {"q35", "20M", 0x0040, 0, 20 * M, 0},
      {"pc", "128M", 0x0700, 0, 128 * M, 0},
      {"q35", "128M", 0x0700, 0, 128 * M, 0},
      {"pc", "2G", 0x7F00, 0, 2 * G, 0},
      {"pc", "3G", 0xBF00, 0, 3 * G, 0},
      {"q35", "3G", 0x7F00, 0x004000, 2 * G, G},
      {"pc", "4G", 0xBF00, 0x004000, 3 * G, G},
      {"q35", "4G", 0x7F00, 0x008000, 2 * G, 2 * G},
      {"pc", "6G", 0xBF00, 0x00C000, 3 * G, 3 * G},
      {"q35", "6G", 0x7F00, 0x010000, 2 * G, 4 * G},
  };
  for (const Case &C : Cases) {
    PeiMachine Machine(Parse({"--machine", C.Machine, "-m", C.Size}));
    std::string Label = std::string(C.Machine) + " " + C.Size;
    EXPECT_EQ(Machine.Cmos(0x34) | Machine.Cmos(0x35) << 8, C.CmosLow) << Label;
    EXPECT_EQ(Machine.Cmos(0x5B) | Machine.Cmos(0x5C) << 8 | Machine.Cmos(0x5D) << 16, C.CmosHigh) << Label;
    std::vector<zorn_pei::E820Entry> E820 = Machine.E820();
    ASSERT_EQ(E820.size(), C.High ? 3u : 2u) << Label;
    EXPECT_EQ(E820[0].Length, C.Low) << Label;
    if (C.High) EXPECT_EQ(E820[1].Base, 4 * G) << Label;
    if (C.High) EXPECT_EQ(E820[1].Length, C.High) << Label;
    EXPECT_EQ(E820.back().Base, 0xFD00000000ull) << Label;
    EXPECT_EQ(E820.back().Type, 2u) << Label;
  }
}

TEST(PeiMachine, OptionsAndTheirErrors) {
  MachineOptions Options =
      Parse({"--smp", "2,maxcpus=4", "--fw-cfg", "name=opt/x,string=1\n", "--machine", "q35"});
  EXPECT_EQ(Options.Cpus, 2u);
  EXPECT_EQ(Options.MaxCpus, 4u);
  EXPECT_EQ(Options.Machine, MachineType::Q35);
  ASSERT_EQ(Options.FwCfgFiles.size(), 1u);
  EXPECT_EQ(Options.FwCfgFiles[0].Data.size(), 2u);

  for (std::vector<std::string> Bad : std::vector<std::vector<std::string>>{
           {"--machine", "isapc"},
           {"-m", "0"},
           {"-m", "12X"},
           {"--smp", "4,maxcpus=2"},
           {"--smp", "0"},
           {"--fw-cfg", "name=,string=1"},
           {"--fw-cfg", "name=" + std::string(56, 'a') + ",string=1"},
           {"--fw-cfg", "name=a,file=/nonexistent/file"},
           {"--fw-cfg", "string=1"},
           {"-m"},
           {"--fw-cfg", "name=a,string=1", "--fw-cfg", "name=a,string=2"}}) {
    std::string Error;
    Parse(Bad, &Error);
    EXPECT_NE(Error, "") << Bad[0] << " " << (Bad.size() > 1 ? Bad[1] : "");
  }
}

// The platform module's possible/present count through the modern hot-plug protocol.
std::pair<unsigned, unsigned> CountProcessors(uint16_t Base) {
  IoWrite32(Base, 0);
  IoWrite32(Base, 0);
  IoWrite8(Base + 5, 0);
  if (IoRead32(Base) != 0) return {0, 0};  // CmdData2: no modern interface
  IoWrite32(Base, 0);
  unsigned Possible = 0, Present = 0;
  for (;;) {
    Present += IoRead8(Base + 4) & 1;
    IoWrite32(Base, ++Possible);
    uint32_t Selected = IoRead32(Base + 8);
    if (Selected == 0) break;
    EXPECT_EQ(Selected, Possible);
    if (Possible > 1000) break;
  }
  return {Possible, Present};
}

TEST(PeiMachine, PortsAnswerAsMeasured) {
  struct Case {
    std::vector<std::string> Args;
    uint16_t HotPlug;
    unsigned Possible, Present;
    uint16_t HostBridge;
  } Cases[] = {
      {{"--machine", "pc"}, 0xAF00, 1, 1, 0x1237},
      {{"--machine", "q35", "--smp", "2,maxcpus=4"}, 0x0CD8, 4, 2, 0x29C0},
      {{"--machine", "pc", "--smp", "4"}, 0xAF00, 4, 4, 0x1237},
  };
  for (const Case &C : Cases) {
    PeiMachine Machine(Parse(C.Args));
    zorn_pei::ScopedMachineModel Scope(Machine);
    EXPECT_EQ(CountProcessors(C.HotPlug), std::make_pair(C.Possible, C.Present)) << C.Args[1];
    IoWrite32(0xCF8, 0x80000000u);
    EXPECT_EQ(IoRead32(0xCFC), 0x8086u | (uint32_t)C.HostBridge << 16);
    IoWrite32(0xCF8, 0x80000000u | 5u << 11);
    EXPECT_EQ(IoRead32(0xCFC), 0xFFFFFFFFu) << "no device";
    IoWrite8(0x70, 0x35);
    EXPECT_EQ(IoRead8(0x71), 0x07) << "128 MiB";
    IoWrite16(0x510, 0);
    uint8_t Signature[4];
    for (uint8_t &Byte : Signature) Byte = IoRead8(0x511);
    EXPECT_EQ(std::string(Signature, Signature + 4), "QEMU");
    IoWrite16(0x510, 5);
    EXPECT_EQ(IoRead8(0x511), C.Present);
    IoWrite8(0x3FB, 0x87);
    IoWrite8(0x3F8, 1);  // divisor latch, not data
    IoWrite8(0x3FB, 0x07);
    IoWrite8(0x3F8, 'A');
    EXPECT_EQ(Machine.SerialOutput, "A");
    EXPECT_EQ(IoRead8(0x3FD) & 0x20, 0x20);
  }
}

// An AP whose wake runs code that never reaches the machine (it spins on memory alone)
// cannot be stopped: a bounded stop says so and leaves it running; once it goes on to
// the machine (here: returns from its entry and parks), the stop succeeds.
std::atomic<bool> gEntered{false}, gRelease{false};
__attribute__((ms_abi)) void SpinOnMemory(volatile MP_CPU_EXCHANGE_INFO *, UINTN) {
  gEntered = true;
  while (!gRelease) std::this_thread::yield();
}

TEST(PeiMachine, AStopLeavesAProcessorThatNeverReachesTheMachine) {
  // A wake-up buffer below 1 MiB with the start-up code's signature and an exchange area
  // that finds processor 1 (APIC id 1) by its id, with a stack of its own.
  constexpr uintptr_t kBuffer = 0x90000;
  void *Page = mmap((void *)kBuffer, 0x1000, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(Page, (void *)kBuffer);
  auto *B = static_cast<uint8_t *>(Page);
  std::memset(B, 0, 0x1000);
  std::memcpy(B, "ZORNAPS1", 8);
  uint32_t ExchangeOffset = 16;
  std::memcpy(B + 8, &ExchangeOffset, 4);
  uint8_t *X = B + ExchangeOffset;
  alignas(16) static uint8_t Stack[4096];
  struct {
    uint64_t CpuInfoInHob;
    uint32_t CpuCount;
  } MpData = {0, 2};
  uint8_t Info[2 * 20] = {};
  uint32_t One = 1;
  uint64_t Top = (uintptr_t)(Stack + sizeof Stack);
  std::memcpy(Info + 20, &One, 4);       // InitialApicId of record 1
  std::memcpy(Info + 20 + 12, &Top, 8);  // its ApTopOfStack
  auto Put = [&](size_t Offset, uint64_t Value) { std::memcpy(X + Offset, &Value, 8); };
  Put(24, (uintptr_t)&SpinOnMemory);  // the C entry
  Put(108, 3);                        // done: each processor finds itself by APIC id
  Put(116, (uintptr_t)Info);
  Put(132, (uintptr_t)&MpData);

  MachineOptions Options = Parse({"--smp", "2"});
  PeiMachine Machine(Options);
  HOST_MACHINE_MODEL *M = Machine.Model();
  M->MmioWrite(M->Context, 0xFEE00310, 4, 1u << 24);
  M->MmioWrite(M->Context, 0xFEE00300, 4, 0x4500);  // INIT
  M->MmioWrite(M->Context, 0xFEE00300, 4, 0x4600 | (uint32_t)(kBuffer >> 12));
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!gEntered && std::chrono::steady_clock::now() < Deadline) std::this_thread::yield();
  ASSERT_TRUE(gEntered);
  EXPECT_EQ(Machine.Locked([&] { return Machine.Processors[1].Wakes; }), 1u);

  EXPECT_FALSE(Machine.StopProcessors(std::chrono::milliseconds(50)));
  gRelease = true;
  EXPECT_TRUE(Machine.StopProcessors(std::chrono::seconds(10)));
  munmap(Page, 0x1000);
}

}  // namespace
