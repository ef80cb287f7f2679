// The local APIC library on the hosted machine's processors, in both modes.
#include <Library/LocalApicLib.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "PeiMachine.h"

namespace {

using zorn_pei::MachineOptions;
using zorn_pei::PeiMachine;

// The machine records assertion texts and lets the code run on, so a test can check both the
// message and what the library did afterwards. A part of the text is enough to match.
bool Asserted(const PeiMachine &Machine, const char *Text) {
  for (const std::string &Line : Machine.Assertions) {
    if (Line.find(Text) != std::string::npos) return true;
  }
  return false;
}

// Packs four characters as CPUID returns them, first character in the lowest byte on a
// little-endian host: "Auth" is 0x68747541. Four must not exceed the string's length.
uint32_t Word(const char *Four) {
  uint32_t Value;
  std::memcpy(&Value, Four, 4);
  return Value;
}

TEST(LocalApic, ModesIdsAndInterProcessorInterrupts) {
  MachineOptions Options;
  Options.Cpus = 2;
  PeiMachine Machine(Options);
  zorn_pei::ScopedMachineModel Scope(Machine);
  // Acting as the second processor makes the expected ids 1, so a result of 0 that came from an
  // unset value would be noticed.
  Machine.Current = 1;

  EXPECT_EQ(ApicModeGet(), (UINTN)LOCAL_APIC_MODE_XAPIC);
  EXPECT_EQ(ApicBaseAddress(), 0xFEE00000u);
  EXPECT_EQ(ApicIdGet(), 1u);
  EXPECT_EQ(ApicInitialIdGet(), 1u) << "CPUID 0xB EDX";

  // xAPIC: ICR high carries the destination and gets its old value back.
  Machine.Cpu().ApicRegs[0x310] = 0x55000000u;
  // Starts with interrupts on, so the check after the send proves that they were turned on again.
  Machine.Cpu().InterruptFlag = true;
  ApicIpiSend(LOCAL_APIC_ICR_INIT, 0);
  ASSERT_EQ(Machine.Ipis.size(), 1u);
  EXPECT_EQ(Machine.Ipis[0].Icr, 0x4500u) << "to APIC id 0";
  EXPECT_FALSE(Machine.Ipis[0].X2Apic);
  EXPECT_EQ(Machine.Cpu().ApicRegs[0x310], 0x55000000u);
  EXPECT_TRUE(Machine.Cpu().InterruptFlag);

  // An id beyond 8 bits cannot be reached in xAPIC mode: asserted, nothing sent.
  ApicIpiSend(LOCAL_APIC_ICR_INIT, 0x1F0);
  EXPECT_TRUE(Asserted(Machine, "ApicId <= 0xff"));
  EXPECT_EQ(Machine.Ipis.size(), 1u);

  ApicX2ModeProcedure(NULL);
  EXPECT_EQ(ApicModeGet(), (UINTN)LOCAL_APIC_MODE_X2APIC);
  EXPECT_EQ(ApicIdGet(), 1u) << "the x2APIC ID MSR";
  // A repeated request must leave the mode as it is.
  ApicModeSet(LOCAL_APIC_MODE_X2APIC);
  EXPECT_EQ(ApicModeGet(), (UINTN)LOCAL_APIC_MODE_X2APIC) << "nothing to do";

  // x2APIC: one WRMSR with the destination in bits 63:32.
  ApicIpiSend(LOCAL_APIC_ICR_INIT, 300);
  ASSERT_EQ(Machine.Ipis.size(), 2u);
  // The same call that was refused in xAPIC mode for a wide id is accepted here, as the
  // destination field has 32 bits.
  EXPECT_EQ(Machine.Ipis[1].Icr, (300ull << 32) | 0x4500u);
  EXPECT_TRUE(Machine.Ipis[1].X2Apic);

  // Old messages are dropped so that the three looked for below can come from these calls alone.
  Machine.Assertions.clear();
  ApicRegWrite(XAPIC_ICR_LOW_OFFSET, 0x4500);
  ApicRegWrite(XAPIC_ICR_HIGH_OFFSET, 0);
  EXPECT_EQ(ReadLocalApicReg(XAPIC_DFR_OFFSET), 0u);
  EXPECT_TRUE(Asserted(Machine, "MmioOffset != 0x300"));
  EXPECT_TRUE(Asserted(Machine, "MmioOffset != 0x310"));
  EXPECT_TRUE(Asserted(Machine, "MmioOffset != 0x0e0"));
  EXPECT_EQ(Machine.Ipis.size(), 2u) << "the refused ICR writes sent nothing";
}

TEST(LocalApic, VirtualWireAndMasks) {
  // Both modes share one set of expected values: the model keeps registers by MMIO offset, and the
  // MSR path has to reach the same entries.
  for (bool X2 : {false, true}) {
    PeiMachine Machine{MachineOptions{}};
    zorn_pei::ScopedMachineModel Scope(Machine);
    if (X2) ApicModeSet(LOCAL_APIC_MODE_X2APIC);
    // All ones shows which bits the set-up clears, and the zero in LINT1 shows which it sets.
    Machine.Cpu().ApicRegs[0xF0] = 0xFFFFFFFFu;
    Machine.Cpu().ApicRegs[0x350] = 0xFFFFFFFFu;
    Machine.Cpu().ApicRegs[0x360] = 0x00000000u;
    ApicVirtualWireSet();
    // 0xFFFFFFFF loses bits 8:0, giving 0xFFFFFE00, and 0x10F is then set.
    EXPECT_EQ(Machine.Cpu().ApicRegs[0xF0], 0xFFFFFF0Fu) << X2;
    EXPECT_EQ(Machine.Cpu().ApicRegs[0x350], 0xFFFE5FFFu) << "ExtINT, edge, unmasked, high polarity";
    EXPECT_EQ(Machine.Cpu().ApicRegs[0x360], 0x00000400u) << "NMI";
    Machine.Cpu().ApicRegs[0x320] = 0x20;
    ApicTimerMask();
    ApicLintMask();
    EXPECT_EQ(Machine.Cpu().ApicRegs[0x320], 0x10020u);
    EXPECT_EQ(Machine.Cpu().ApicRegs[0x350] & 0x10000u, 0x10000u);
    // The NMI entry 0x400 gains mask bit 16 and keeps its delivery mode.
    EXPECT_EQ(Machine.Cpu().ApicRegs[0x360], 0x10400u);
  }
}

TEST(LocalApic, FamilyFiveHasNoBaseMsr) {
  PeiMachine Machine{MachineOptions{}};
  zorn_pei::ScopedMachineModel Scope(Machine);
  Machine.CpuidTable[{1, 0}][0] = 0x00000543u;           // family 5
  // The address also differs from the default, so a library that read this MSR would fail the base
  // check as well as the mode check.
  Machine.Cpu().ApicBaseMsr = 0xFED00000u | (1u << 10);  // would read as x2APIC elsewhere
  EXPECT_FALSE(ApicBaseMsrPresent());
  EXPECT_EQ(ApicModeGet(), (UINTN)LOCAL_APIC_MODE_XAPIC);
  EXPECT_EQ(ApicBaseAddress(), 0xFEE00000u);
  ApicModeSet(LOCAL_APIC_MODE_X2APIC);
  EXPECT_EQ(Machine.Cpu().ApicBaseMsr, 0xFED00000u | (1u << 10)) << "MSR left alone";
}

TEST(LocalApic, IdToLocation) {
  using Leaves = std::map<std::pair<uint32_t, uint32_t>, std::array<uint32_t, 4>>;
  // With this bit clear in leaf 1 EDX the library reports location 0, 0, 0 whatever the id.
  const uint32_t Htt = 1u << 28;
  // Each leaf lists EAX, EBX, ECX, EDX in that order, which is why the vendor words appear as
  // "Genu", "ntel", "ineI". The first three cases reach the same split, 1 thread bit and 3 core
  // bits, by three different routes.
  struct Case {
    const char *Name;
    Leaves Cpuid;
    uint32_t ApicId;
    uint32_t Package, Core, Thread;
  } Cases[] = {
      {"leaf 4: MaxLogical 16, MaxCores 8",
       {{{0, 0}, {4, Word("Genu"), Word("ntel"), Word("ineI")}},
        {{1, 0}, {0x306A9, 16u << 16, 0, Htt}},
        {{4, 0}, {7u << 26 | 1, 0, 0, 0}}},
       0x1D,
       1,
       6,
       1},
      {"leaf 0xB walk",
       {{{0, 0}, {0xB, 0, 0, 0}},
        {{1, 0}, {0x306A9, 16u << 16, 0, Htt}},
        {{0xB, 0}, {1, 2, 0x100, 0}},
        {{0xB, 1}, {4, 16, 0x201, 0}}},
       0x1D,
       1,
       6,
       1},
      {"extended topology",
       {{{0, 0}, {1, Word("Auth"), Word("cAMD"), Word("enti")}},
        {{1, 0}, {0x800F12, 16u << 16, 0, Htt}},
        {{0x80000000u, 0}, {0x8000001E, 0, 0, 0}},
        {{0x80000001u, 0}, {0, 0, 1u << 22, 0}},
        {{0x80000008u, 0}, {0, 0, 4u << 12, 0}},
        {{0x8000001Eu, 0}, {0, 1u << 8, 0, 0}}},
       0x1D,
       1,
       6,
       1},
      {"no hyper-threading", {{{1, 0}, {0x306A9, 16u << 16, 0, 0}}}, 0x1D, 0, 0, 0},
      {"a level type that never ends",
       {{{0, 0}, {0xB, 0, 0, 0}}, {{1, 0}, {0, 1u << 16, 0, Htt}}, {{0xB, 0}, {1, 1, 0x100, 0}}},
       0x7,
       3,
       0,
       1},  // the walk stops; no core bits
      {"no processor count",
       {{{0, 0}, {4, 0, 0, 0}}, {{1, 0}, {0, 0, 0, Htt}}, {{4, 0}, {7u << 26 | 1, 0, 0, 0}}},
       0x1D,
       3,
       5,
       0},  // read as one thread per core, eight cores
  };
  for (const Case &C : Cases) {
    PeiMachine Machine{MachineOptions{}};
    zorn_pei::ScopedMachineModel Scope(Machine);
    // The whole table is replaced, so the default processor's leaves cannot steer a case into
    // another branch.
    Machine.CpuidTable = C.Cpuid;
    if (std::string(C.Name) == "a level type that never ends") {
      // Levels up to 299 go past the library's limit of 256, so it is the limit that ends the walk
      // and not a missing level. ECX bits 15:8 stay 3 throughout, neither core nor end. One thread
      // bit remains, and id 7 gives thread 1, package 3.
      for (uint32_t Level = 1; Level < 300; Level++)
        Machine.CpuidTable[{0xB, Level}] = {1, 1, 0x300 | Level, 0};
    }
    // 99 is no expected result, so an output left unwritten fails the case.
    UINT32 Package = 99, Core = 99, Thread = 99;
    ApicIdToLocation(C.ApicId, &Package, &Core, &Thread);
    EXPECT_EQ(Package, C.Package) << C.Name;
    EXPECT_EQ(Core, C.Core) << C.Name;
    EXPECT_EQ(Thread, C.Thread) << C.Name;
    ApicIdToLocation(C.ApicId, NULL, NULL, &Thread);  // package and core are optional
  }
}

TEST(LocalApic, VendorWords) {
  PeiMachine Machine{MachineOptions{}};
  zorn_pei::ScopedMachineModel Scope(Machine);
  EXPECT_TRUE(CpuVendorIsAmd()) << "the hosted machine's default processor";
  // All three words change here, while EAX keeps only the highest leaf number.
  Machine.CpuidTable[{0, 0}] = {0xD, Word("Genu"), Word("ntel"), Word("ineI")};
  EXPECT_FALSE(CpuVendorIsAmd());
}

}  // namespace
