// Cache control, TLB flush and the interrupt-state pair on the recording machine.
#include <Library/CpuRoutines.h>
#include <Library/ProcessorLib.h>
#include <gtest/gtest.h>

#include "FakeMachine.h"

namespace {

// Starts with NW set and CD clear so that both changes made by CacheDisable show. The flush count
// rises by one in each direction, but the checks cover counts and final register values, not which
// step came first.
TEST(CpuRoutines, CacheControlOrderAndInterruptState) {
  zorn_test::FakeMachine Machine;
  Machine.Cpu().Cr[0] = 0x80000011u | (1u << 29);
  CacheDisable();
  EXPECT_EQ(Machine.Cpu().Cr[0], 0x80000011u | (1u << 30)) << "CD set, NW cleared";
  EXPECT_EQ(Machine.Cpu().CacheFlushes, 1u);
  CacheEnable();
  EXPECT_EQ(Machine.Cpu().Cr[0], 0x80000011u);
  EXPECT_EQ(Machine.Cpu().CacheFlushes, 2u);

  // The reload must leave the page-table base as it was; only that value is checked here, not the
  // flush itself.
  Machine.Cpu().Cr[3] = 0x9000;
  TlbFlush();
  EXPECT_EQ(Machine.Cpu().Cr[3], 0x9000u);

  EnableInterrupts();
  // The first save sees interrupts on, and the second, as in a nested section, sees them off.
  // Restoring the outer value is what turns them on again.
  BOOLEAN Saved = InterruptsSaveAndDisable();
  EXPECT_TRUE(Saved);
  EXPECT_FALSE(GetInterruptState());
  EXPECT_FALSE(InterruptsSaveAndDisable()) << "already off";
  InterruptsRestore(Saved);
  EXPECT_TRUE(GetInterruptState());
}

}  // namespace

#include <Library/IoLib.h>
#include <Library/PciCf8Lib.h>

namespace {

TEST(RegisterAccess, AlignmentIsCheckedAndPciAddressesFolded) {
  zorn_test::FakeMachine Machine;
  alignas(4) UINT32 Register = 0x12345678;
  EXPECT_EQ(MmioLoad32((UINTN)&Register), 0x12345678u) << "plain memory without a device model";
  MmioStore32((UINTN)&Register, 7);
  EXPECT_EQ(Register, 7u);
  EXPECT_TRUE(Machine.Assertions.empty());
  // 0x511 & 3 is 1, so the alignment check reports once. The fake machine records the report and
  // execution goes on, which lets the test look at its text.
  PortIn32(0x511);
  ASSERT_EQ(Machine.Assertions.size(), 1u);
  EXPECT_NE(Machine.Assertions[0].find("(Port & 3) == 0"), std::string::npos);

  // Device 31 is 0xF8000 in the library address; shifted right by 4 it is 0xF800, and register
  // 0x44 is already dword aligned.
  EXPECT_EQ(PciCfgPortAddress(PCI_LIB_ADDRESS(0, 31, 0, 0x44)), 0x8000F844u);
  EXPECT_EQ(PciCfgPortAddress(PCI_LIB_ADDRESS(0, 1, 3, 0x81)), 0x80000B80u);
  // The highest bus, device, function and register fill every field; only the low two register
  // bits, 0xFF becoming 0xFC, are lost.
  EXPECT_EQ(PciCfgPortAddress(PCI_LIB_ADDRESS(255, 31, 7, 0xFF)), 0x80FFFFFCu);
  // Register 0x81 has byte offset 1, so its data appears at 0xCFC + 1. The value at 0xCF8 plays
  // the part of another user's selection that the read must put back.
  Machine.PortValues[0xCFD] = 0xAB;
  Machine.PortValues[0xCF8] = 0x80001234u;
  EXPECT_EQ(PciCfgRead8(PCI_LIB_ADDRESS(0, 1, 3, 0x81)), 0xAB) << "the byte lane of the register";
  // The address port gets its old value back after the access.
  ASSERT_GE(Machine.SingleAccesses.size(), 2u);
  // The last recorded access must be the restoring write, after the data read. The size check
  // above keeps back() from running on an empty list.
  const zorn_test::PortAccess &Last = Machine.SingleAccesses.back();
  EXPECT_TRUE(Last.Write);
  EXPECT_EQ(Last.Port, 0xCF8);
  EXPECT_EQ(Last.Value, 0x80001234u);
}

}  // namespace
