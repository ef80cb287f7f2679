// Yelmar through zorn-host: the driver started over a stored "PlatformConfig", with the
// host's configuration tokens, and a probe that drives its configuration access; and its
// form driven by keys through the host form browser over the system's Corvath.
#include <fstream>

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

// The text rows of each {Snap} of a --dump-screens file (attribute rows left out).
std::vector<std::string> Snaps(const std::string &Path) {
  std::ifstream In(Path);
  std::vector<std::string> Lines, Shots;
  for (std::string Line; std::getline(In, Line);) Lines.push_back(Line);
  for (size_t At = 0; At < Lines.size(); At++) {
    if (Lines[At].rfind("== snap ", 0) != 0) continue;
    size_t End = At + 1;
    while (End < Lines.size() && Lines[End].rfind("== snap ", 0) != 0) End++;
    std::string Text;
    for (size_t Row = At + 1; Row < At + 1 + (End - At - 1) / 2; Row++) Text += Lines[Row] + "\n";
    Shots.push_back(Text);
    At = End - 1;
  }
  return Shots;
}

// The form as a person uses it: a probe hands the form set to the host form browser,
// the display engine (Vintrel) shows it, the console's graphics output gives the modes
// (640x480, 800x600, 1024x768), and the configuration database is the system's (Corvath
// over a hosted pre-memory boot's HOB list, so that Yelmar's tokens are 0x20/0x21).
class YelmarThroughTheBrowser : public YelmarEndToEnd {
 protected:
  shell_test::ShellRun Show(const std::string &Keys) {
    shell_test::ImageRunOptions O;
    O.Drivers = {FlavourImage("ZornModulePkg/Universal/PCD/Dxe", "Corvath"),
                 FlavourImage("ZornModulePkg/Universal/VintrelDxe", "Vintrel"),
                 FlavourImage("PavoPkg/Yelmar", "Yelmar")};
    std::string SnapFile = (Scratch() / ("snaps" + std::to_string(Runs++))).string();
    O.HostArgs = {"--no-host-pcd",
                  "--fv",
                  CORVATH_SYSTEM_VOLUME,
                  "--hob-list",
                  CORVATH_SYSTEM_HOB_LIST,
                  "--console-graphics",
                  "--dump-screens=" + SnapFile};
    O.Keys = Keys;
    O.VarFile = (Scratch() / "vars").string();
    shell_test::ShellRun R = RunImage(FlavourImage("PavoPkg/Yelmar/Test/YelmarProbe", "YelmarFormProbe"), O);
    Shots = Snaps(SnapFile);
    return R;
  }
  std::vector<std::string> Shots;
  unsigned Runs = 0;
};

// Keys choose the third mode in the one-of's pop-up and commit: its 8 bytes are stored,
// and the next run's form shows it as the preference and on the one-of; Yelmar's start
// there has handed it to tokens 0x20/0x21, read back through Corvath (the database's
// defaults are 800x600). Discard leaves the stored bytes as they were.
TEST_P(YelmarThroughTheBrowser, ChosenModeIsCommittedShownAndHandedToTheTokens) {
  shell_test::WriteVariableFile(Scratch() / "vars", {});
  // The one-of (the first question that takes input), its pop-up, two down, Enter; then
  // Commit.
  shell_test::ShellRun First = Show("{Enter}{Snap}{Down}{Down}{Enter}{Snap}{Down}{Enter}");
  ASSERT_EQ(First.ExitCode, 0) << First.Describe();
  ASSERT_EQ(Shots.size(), 2u) << First.Describe();
  for (const char *Mode : {"640x480", "800x600", "1024x768"})
    EXPECT_NE(Shots[0].find(std::string("│ ") + Mode), std::string::npos) << Mode << "\n" << Shots[0];
  EXPECT_NE(Shots[1].find("<1024x768>"), std::string::npos) << Shots[1];
  EXPECT_NE(Shots[1].find("Unset"), std::string::npos) << "not stored before the commit\n" << Shots[1];
  EXPECT_NE(First.Screen.find("tokens 800 600\n"), std::string::npos) << First.Screen;
  EXPECT_NE(First.Screen.find("sendform Success 0\n"), std::string::npos) << First.Screen;
  EXPECT_NE(First.Screen.find("stored Success 00 04 00 00 00 03 00 00\n"), std::string::npos) << First.Screen;

  // The next run: the stored preference on the form and the one-of, the tokens set from it
  // at Yelmar's start. 800x600 chosen, then Discard: nothing is written.
  shell_test::ShellRun Next = Show("{Snap}{Enter}{Up}{Enter}{Down}{Down}{Enter}");
  ASSERT_EQ(Next.ExitCode, 0) << Next.Describe();
  ASSERT_EQ(Shots.size(), 1u) << Next.Describe();
  EXPECT_NE(Shots[0].find("Preferred Resolution at    1024x768"), std::string::npos) << Shots[0];
  EXPECT_NE(Shots[0].find("<1024x768>"), std::string::npos) << Shots[0];
  EXPECT_NE(Next.Screen.find("tokens 1024 768\n"), std::string::npos) << Next.Screen;
  EXPECT_NE(Next.Screen.find("stored Success 00 04 00 00 00 03 00 00\n"), std::string::npos) << Next.Screen;
}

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
SHELL_COMMAND_TEST_SUITE(YelmarThroughTheBrowser);

}  // namespace
