// Yelmar through zorn-host: the driver started over a stored "PlatformConfig", with the
// host's configuration tokens, and a probe that drives its configuration access.
#include "ShellCommandHarness.h"

namespace {

using shell_test::ShellCommandTest;

constexpr char kPlatformConfigGuid[] = "7235C51C-0C80-4CAB-87AC-3B084A6304B1";

std::vector<uint8_t> Resolution(uint32_t Horizontal, uint32_t Vertical) {
  std::vector<uint8_t> Bytes;
  for (uint32_t Value : {Horizontal, Vertical})
    for (int Shift = 0; Shift < 32; Shift += 8) Bytes.push_back(static_cast<uint8_t>(Value >> Shift));
  return Bytes;
}

class YelmarEndToEnd : public ShellCommandTest {
 protected:
  // Runs the probe after Yelmar; Stored (when given) is the "PlatformConfig" at start.
  shell_test::ShellRun Run(const std::vector<uint8_t> *Stored, bool Graphics) {
    shell_test::ImageRunOptions Options;
    Options.Drivers = {FlavourImage("PavoPkg/Yelmar", "Yelmar")};
    Options.HostArgs = {"--pcd", "0x20=0:4", "--pcd", "0x21=0:4"};
    if (Graphics) Options.HostArgs.insert(Options.HostArgs.end(), {"--fixtures", "graphics"});
    std::string VarFile = (Scratch() / "vars").string();
    std::vector<shell_test::Variable> Variables;
    if (Stored != nullptr)
      Variables.push_back(shell_test::MakeVariable(kPlatformConfigGuid, "PlatformConfig", *Stored));
    shell_test::WriteVariableFile(VarFile, Variables);
    Options.VarFile = VarFile;
    return RunImage(FlavourImage("PavoPkg/Yelmar/Test/YelmarProbe", "YelmarProbe"), Options);
  }
};

TEST_P(YelmarEndToEnd, StoredResolutionReachesTheTokensAndTheForm) {
  struct Case {
    const char *Name;
    std::vector<uint8_t> Stored;
    const char *Tokens;
    const char *Extract;
  };
  std::vector<uint8_t> Longer = Resolution(800, 600);
  Longer.insert(Longer.end(), {0xAA, 0xBB});
  const Case Cases[] = {
      {"800x600", Resolution(800, 600), "tokens 800 600\n", "extract Success \"800x600\" 1\n"},
      {"longer than 8 bytes", Longer, "tokens 800 600\n", "extract Success \"800x600\" 1\n"},
      {"no mode has it", Resolution(1234, 567), "tokens 1234 567\n", "extract Success \"1234x567\" 0\n"},
      {"4 bytes", {0x20, 0x03, 0, 0}, "tokens 0 0\n", "extract Success \"Unset\" 0\n"},
      {"empty", {}, "tokens 0 0\n", "extract Success \"Unset\" 0\n"},
  };
  for (const Case &C : Cases) {
    shell_test::ShellRun R = Run(&C.Stored, true);
    ASSERT_EQ(R.ExitCode, 0) << C.Name << "\n" << R.Describe();
    EXPECT_NE(R.Screen.find(C.Tokens), std::string::npos) << C.Name << "\n" << R.Screen;
    EXPECT_NE(R.Screen.find(C.Extract), std::string::npos) << C.Name << "\n" << R.Screen;
  }
}

TEST_P(YelmarEndToEnd, CommitWritesTheChosenModeOnly) {
  std::vector<uint8_t> Stored = Resolution(1234, 567);
  shell_test::ShellRun R = Run(&Stored, true);
  ASSERT_EQ(R.ExitCode, 0) << R.Describe();
  EXPECT_NE(R.Screen.find("commit 2 Success\n"), std::string::npos) << R.Screen;
  EXPECT_NE(R.Screen.find("stored Success 00 04 00 00 00 03 00 00\n"), std::string::npos) << R.Screen;
  EXPECT_NE(R.Screen.find("commit 7 Invalid Parameter\n"), std::string::npos) << R.Screen;
}

TEST_P(YelmarEndToEnd, WithoutGraphicsEveryCommitIsRefused) {
  shell_test::ShellRun R = Run(nullptr, false);
  ASSERT_EQ(R.ExitCode, 0) << R.Describe();
  EXPECT_NE(R.Screen.find("extract Success \"Unset\" 0\n"), std::string::npos) << R.Screen;
  EXPECT_NE(R.Screen.find("commit 2 Invalid Parameter\n"), std::string::npos) << R.Screen;
  EXPECT_NE(R.Screen.find("stored Not Found\n"), std::string::npos) << R.Screen;
}

SHELL_COMMAND_TEST_SUITE(YelmarEndToEnd);

}  // namespace
