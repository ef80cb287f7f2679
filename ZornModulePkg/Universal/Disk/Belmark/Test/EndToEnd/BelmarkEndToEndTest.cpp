// The RAM disk driver through zorn-host, in both flavours: Belmark started as a driver
// over its own volume (whose file holds the SSDT), and a probe run from the Shell that
// prints what the driver's interfaces answer.
#include "ShellCommandHarness.h"

namespace {

using shell_test::RunOptions;
using shell_test::ShellRun;

class BelmarkEndToEnd : public shell_test::ShellCommandTest {
 protected:
  void SetUp() override {
    ShellCommandTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string Probe =
        FlavourImage("ZornModulePkg/Universal/Disk/Belmark/Test/RamDiskProbe", "RamDiskProbe");
    ASSERT_TRUE(shell_test::fs::exists(Probe)) << Probe;
    shell_test::fs::copy_file(Probe, Volume(0) / "probe.efi");
  }
  RunOptions WithDriver(std::vector<std::string> More = {}) {
    RunOptions Options;
    Options.HostArgs = {"--driver=" + FlavourImage("ZornModulePkg/Universal/Disk/Belmark", "Belmark"),
                        "--fv=" BELMARK_VOLUME};
    Options.HostArgs.insert(Options.HostArgs.end(), More.begin(), More.end());
    return Options;
  }
  // Each expected line in the output of script line Index, in this order.
  static void ExpectInOrder(const ShellRun &Run, size_t Index, const std::vector<std::string> &Lines) {
    std::vector<std::string> Out = Run.OutputOf(Index);
    size_t At = 0;
    for (const std::string &Line : Lines) {
      while (At < Out.size() && Out[At] != Line) At++;
      ASSERT_LT(At, Out.size()) << "missing or out of order [" << Line << "]\n" << Run.Describe();
    }
  }
};

TEST_P(BelmarkEndToEnd, RegistersDisksAndMovesTheirBlocks) {
  ShellRun Run = RunScript({"probe.efi service"}, WithDriver());
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  ExpectInOrder(
      Run, 0,
      {// The block size halves from 512 until it divides the size.
       "size 4096 Success block 512 last 7", "size 1000 Success block 8 last 124",
       "size 1001 Success block 1 last 1000", "register size 0 Invalid Parameter",
       "register no type Invalid Parameter", "register no path Invalid Parameter",
       "register past the top Invalid Parameter", "register to the top Success",
       "unregister to the top Success", "same range Already started path null", "twin Success",
       "unregister null Invalid Parameter", "unregister no node Unsupported",
       "unregister wrong end Not Found", "read media changed Media changed",
       "write media changed Media changed", "read null buffer Invalid Parameter", "read size 0 Success",
       "read not a block Bad Buffer Size", "read last block Success", "write last block Success",
       "read two from last Invalid Parameter", "write two from last Invalid Parameter",
       "read past last Invalid Parameter", "read lba at the top Invalid Parameter",
       "read count past the top Invalid Parameter", "write and read Success Success same",
       // Lba + count would wrap to 0 and pass a plain sum.
       "read wrapping count Invalid Parameter", "read last byte Success",
       "read ex null event Success token Not Ready",
       "read ex failing Invalid Parameter token Not Ready event Not Ready",
       "write ex Success token Success event Success", "flush ex Success token Success event Success",
       "unregister first Success", "unregister twin Success", "unregister odd Success"});
}

TEST_P(BelmarkEndToEnd, ADiskAHolderKeepsStaysWhole) {
  ShellRun Run = RunScript({"probe.efi held"}, WithDriver());
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  // The uninstall's refusal is passed on, and the disk stays usable until released.
  ExpectInOrder(Run, 0,
                {"held Success", "unregister held Invalid Parameter", "still readable Success listed",
                 "unregister released Success"});
}

SHELL_COMMAND_TEST_SUITE(BelmarkEndToEnd);

}  // namespace
