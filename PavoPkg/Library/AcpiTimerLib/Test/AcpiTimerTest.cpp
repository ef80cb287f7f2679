// The PM timer's set-up through PCI configuration space and its busy-wait delays, on
// the hosted pc and q35 machines.
#include <Library/AcpiTimerLib.h>
#include <Library/PciCf8Lib.h>
#include <Library/ProcessorLib.h>
#include <gtest/gtest.h>

#include "PeiMachine.h"

namespace {

using zorn_pei::MachineOptions;
using zorn_pei::MachineType;
using zorn_pei::PeiMachine;

MachineOptions On(MachineType Type, uint32_t TicksPerRead = 1) {
  MachineOptions Options;
  Options.Machine = Type;
  Options.TimerTicksPerRead = TicksPerRead;
  return Options;
}

// Runs the constructor twice on each machine: first with the PM space off, so that it programs the
// default base, then with the space on at another base, which it must leave alone.
TEST(AcpiTimerLib, ConstructorEnablesPmSpaceWithInterruptsOffAndAddressPortKept) {
  struct Case {
    MachineType Type;
    UINTN BaseRegister;
    UINTN EnableRegister;
    UINT8 EnableBit;
    UINT16 Port;
  } Cases[] = {
      {MachineType::Pc, PCI_LIB_ADDRESS(0, 1, 3, 0x40), PCI_LIB_ADDRESS(0, 1, 3, 0x80), 0x01, 0xB008},
      {MachineType::Q35, PCI_LIB_ADDRESS(0, 31, 0, 0x40), PCI_LIB_ADDRESS(0, 31, 0, 0x44), 0x80, 0x608}};
  for (const Case &C : Cases) {
    PeiMachine Machine(On(C.Type));
    zorn_pei::ScopedMachineModel Scope(Machine);
    // Interrupts start enabled, so the later check can tell a restored state from one left off.
    EnableInterrupts();
    // An arbitrary address-port value that the constructor's own configuration accesses would
    // overwrite if they did not restore it.
    Machine.PciAddress = 0x80001234u;
    ASSERT_EQ(AcpiTimerLibConstructor(), EFI_SUCCESS);
    EXPECT_EQ(AcpiTimerPort(), C.Port);
    EXPECT_EQ(Machine.PciAddress, 0x80001234u) << "0xCF8 restored";
    EXPECT_TRUE(GetInterruptState()) << "interrupt state restored";
    // Without this, the loop below would pass even if no access had been recorded.
    ASSERT_FALSE(Machine.PciAccessInterrupts.empty());
    for (bool Interrupts : Machine.PciAccessInterrupts)
      EXPECT_FALSE(Interrupts) << "every access with IF clear";
    EXPECT_NE(PciCfgRead8(C.EnableRegister) & C.EnableBit, 0);
    Machine.Clock = 1234;
    EXPECT_EQ(AcpiTimerRead(), 1234u);

    // Enabled already: the base found is kept.
    PciCfgWrite32(C.BaseRegister, 0xC000);
    // The enable bit is still set from the first run, so the port follows the new base: 0xC000 +
    // 8, not the default.
    ASSERT_EQ(AcpiTimerLibConstructor(), EFI_SUCCESS);
    EXPECT_EQ(AcpiTimerPort(), 0xC008);
    EXPECT_TRUE(Machine.Assertions.empty());
  }
}

// Checks the wait from both sides: never shorter than the requested ticks, and longer only by the
// cost of the timer reads.
TEST(AcpiTimerLib, MicroDelayRoundsAndCounterWrap) {
  // Ticks is MicroSeconds * 3,579,545 / 1,000,000 rounded down, so 10,000 gives 35,795. A start at
  // 0xFFFF00 leaves 256 ticks before the wrap.
  struct Case {
    UINTN MicroSeconds;
    uint64_t StartClock;
    uint64_t Ticks;
    unsigned Rounds;
  } Cases[] = {
      {10000, 0, 35795, 1},         // one round of 35,795 ticks
      {10000, 0xFFFF00, 35795, 1},  // across the 24-bit wrap
      {2000000, 100, 7159090, 2},   // 0x2D3CB2 and then 0x400000 ticks
      {0, 0, 0, 1},
  };
  for (const Case &C : Cases) {
    PeiMachine Machine(On(MachineType::Q35));
    zorn_pei::ScopedMachineModel Scope(Machine);
    ASSERT_EQ(AcpiTimerLibConstructor(), EFI_SUCCESS);
    // Set after the constructor, so that only the delay counts towards the elapsed time.
    Machine.Clock = C.StartClock;
    MicroDelay(C.MicroSeconds);
    uint64_t Elapsed = Machine.Clock - C.StartClock;
    // Each round reads its start and one tick past its end.
    EXPECT_GE(Elapsed, C.Ticks) << C.MicroSeconds;
    // Two extra ticks per round: 35,795 to 35,797 for one round, and up to 7,159,094 for the
    // two-round case.
    EXPECT_LE(Elapsed, C.Ticks + 2 * C.Rounds) << C.MicroSeconds;
  }
}

TEST(AcpiTimerLib, ElapsedOnTheTwentyFourBitCounter) {
  EXPECT_EQ(AcpiTimerElapsed(10, 30), 20u);
  // 16 ticks up to the wrap and 16 after it.
  EXPECT_EQ(AcpiTimerElapsed(0xFFFFF0, 0x10), 0x20u);
  // Masking leaves 0xFFFFF0 and 0x10, the same pair as above.
  EXPECT_EQ(AcpiTimerElapsed(0x12FFFFF0, 0x34000010), 0x20u) << "bits above 23 are not the counter's";
}

}  // namespace
