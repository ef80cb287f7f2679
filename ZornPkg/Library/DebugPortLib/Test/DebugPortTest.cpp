// Debug-port probing, message cutting and the exact texts of assertion reports.
// Each test binary is one image, so the probe flags persist across tests; the tests
// that depend on the first probe run in their own process (see the fixture below).
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <gtest/gtest.h>

#include <string>

#include "FakeMachine.h"

namespace {

// The probe happens once per image: the first message of this binary probes a port
// that does not answer, and from then on nothing is ever written or read again.
TEST(DebugPortAbsent, ProbedOnceAndNeverWritten) {
  EXPECT_EXIT(
      {
        zorn_test::FakeMachine Machine;  // port 0x402 reads 0xFF
        EmitDebugMessage(DEBUG_ERROR, "first %a\n", "message");
        EmitDebugMessage(DEBUG_ERROR, "second\n");
        ReportAssertionAndHalt("a.c", 12, "X != 0");
        bool Ok = Machine.ReadsOf(0x402) == 1 && Machine.PortOutput.count(0x402) == 0 &&
                  Machine.Assertions.size() == 1 && Machine.DeadLoops == 1;
        std::_Exit(Ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

class DebugPortPresentTest : public ::testing::Test {
 protected:
  void SetUp() override { Machine.AttachDebugPort(); }
  std::string Output() { return Machine.PortOutput[0x402]; }
  zorn_test::FakeMachine Machine;
};

TEST_F(DebugPortPresentTest, AssertionTextIsExact) {
  ReportAssertionAndHalt("a.c", 12, "X != 0");
  EXPECT_EQ(Output(), "ASSERT a.c(12): X != 0\r\n");
  ASSERT_EQ(Machine.Assertions.size(), 1u);
  EXPECT_EQ(Machine.Assertions[0], "ASSERT a.c(12): X != 0\r\n");
  EXPECT_EQ(Machine.DeadLoops, 1u);
  EXPECT_EQ(Machine.Breakpoints, 0u);
}

TEST_F(DebugPortPresentTest, BreakpointStopWhenTheImageAsksForIt) {
  gAssertStopsWithBreakpoint = TRUE;
  ReportAssertionAndHalt("b.c", 7, "Y");
  gAssertStopsWithBreakpoint = FALSE;
  EXPECT_EQ(Machine.Breakpoints, 1u);
  EXPECT_EQ(Machine.DeadLoops, 0u);
}

TEST_F(DebugPortPresentTest, FailedStatusAssertion) {
  EFI_STATUS Status = EFI_NOT_FOUND;
  ASSERT_EFI_ERROR(Status);
  const std::string Text = Output();
  EXPECT_EQ(Text.rfind("\r\nASSERT_EFI_ERROR (Status = Not Found)\r\nASSERT ", 0), 0u) << Text;
  EXPECT_NE(Text.find("): !EFI_ERROR (Status)\r\n"), std::string::npos) << Text;
}

TEST_F(DebugPortPresentTest, SuccessfulStatusAssertsNothing) {
  EFI_STATUS Status = EFI_SUCCESS;
  ASSERT_EFI_ERROR(Status);
  ASSERT(Status == EFI_SUCCESS);
  EXPECT_TRUE(Machine.Assertions.empty());
  EXPECT_EQ(Output(), "");
}

TEST_F(DebugPortPresentTest, LongMessageIsCutTo255) {
  const std::string Long(300, 'm');
  EmitDebugMessage(DEBUG_ERROR, "%a", Long.c_str());
  EXPECT_EQ(Output(), std::string(255, 'm'));
}

TEST_F(DebugPortPresentTest, LevelsOutsideTheEnabledMaskAreDropped) {
  DEBUG((DEBUG_VERBOSE, "verbose\n"));
  DEBUG((DEBUG_DISPATCH, "dispatch\n"));
  DEBUG((DEBUG_INFO, "info %d\n", 5));
  DEBUG((DEBUG_WARN, "warn %x\n", 0x2Au));
  EXPECT_EQ(Output(), "info 5\r\nwarn 2A\r\n");
}

TEST_F(DebugPortPresentTest, MessagesUseTheFullFormatSyntax) {
  const EFI_GUID Guid = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EmitDebugMessage(DEBUG_ERROR, "[%-4a|%08X|%,d|%r|%g]\n", "ab", 0xBEEFu, 1234567, EFI_VOLUME_FULL, &Guid);
  EXPECT_EQ(Output(), "[ab  |0000BEEF|1,234,567|Volume Full|00000001-0002-0003-0405-060708090A0B]\r\n");
}

TEST_F(DebugPortPresentTest, MessageUsesOneStringWrite) {
  EmitDebugMessage(DEBUG_ERROR, "0123456789");
  EXPECT_EQ(Machine.StringWrites, 1u);
  EXPECT_EQ(Machine.SingleWritesTo(0x402), 0u);
}

TEST_F(DebugPortPresentTest, EncryptedGuestGetsOneOutPerByte) {
  Machine.EnableSevWithoutEs();
  EmitDebugMessage(DEBUG_ERROR, "0123456789");
  EXPECT_EQ(Machine.StringWrites, 0u);
  EXPECT_EQ(Machine.SingleWritesTo(0x402), 10u);
  EXPECT_EQ(Output(), "0123456789");
}

}  // namespace
