// ExplorerProbe end to end in zorn-host (host and efi builds): the display engine as a
// driver, the stand-in browser, an ESP volume, and keys that walk to
// \EFI\BOOT\HostProbe.efi; what the probe prints and the listings ({Snap}) are checked.
#include <HostPlatform/Platform.h>
#include <ShellCommandHarness.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using shell_test::ImageRunOptions;
using shell_test::ShellRun;

constexpr size_t kRows = 25;
// The statements' prompts end before the help column.
constexpr size_t kPromptColumns = 54;

// The statement prompts of every {Snap}: the rows between the title box and the footer,
// the highlight mark and the help column taken off.
std::vector<std::vector<std::string>> SnapListings(const std::string &Path) {
  std::ifstream In(Path);
  std::vector<std::vector<std::string>> Snaps;
  std::string Line;
  while (std::getline(In, Line)) {
    if (Line.rfind("== snap ", 0) != 0) continue;
    std::vector<std::string> Rows;
    for (size_t I = 0; I < kRows && std::getline(In, Line); I++) {
      if (I < 4 || I >= kRows - 5) continue;
      std::u16string Text = host::Ucs2FromUtf8(Line).substr(0, kPromptColumns);
      size_t First = Text.find_first_not_of(u" ►");
      size_t Last = Text.find_last_not_of(u' ');
      if (First != std::u16string::npos)
        Rows.push_back(host::Utf8FromUcs2(Text.substr(First, Last - First + 1)));
    }
    for (size_t I = 0; I < kRows; I++) std::getline(In, Line);  // the attribute rows
    Snaps.push_back(Rows);
  }
  return Snaps;
}

std::string Downs(int Count) {
  std::string Keys;
  for (int I = 0; I < Count; I++) Keys += "{Down}";
  return Keys;
}

class ExplorerProbeTest : public shell_test::ShellCommandTest {
 protected:
  void SetUp() override {
    ShellCommandTest::SetUp();
    for (const char *Name : {"EFI/BOOT/HostProbe.efi", "EFI/BOOT/BOOTX64.EFI", "EFI/BOOT/a.ef",
                             "EFI/BOOT/notes.txt", "EFI/BOOT/README"})
      WriteFile(Name, "MZ");
  }
  ShellRun Probe(const std::string &Mode, const std::string &Keys, const std::string &HostArg = "") {
    std::string SnapFile = (Scratch() / ("snaps" + std::to_string(Runs++))).string();
    ImageRunOptions Options;
    Options.Drivers = {FlavourImage("ZornModulePkg/Universal/VintrelDxe", "Vintrel")};
    Options.Volumes = {0};
    Options.Keys = Keys;
    Options.LoadOptions = "ExplorerProbe.efi" + (Mode.empty() ? "" : " " + Mode);
    Options.HostArgs = {"--dump-screens=" + SnapFile};
    if (!HostArg.empty()) Options.HostArgs.push_back(HostArg);
    ShellRun Run = RunImage(FlavourImage("ZornPkg/TestImages/ExplorerProbe", "ExplorerProbe"), Options);
    Listings = SnapListings(SnapFile);
    return Run;
  }
  // What the probe printed after Label ("chosen", "handler"), from the file's path on
  // (the screen's drawing precedes it on its line).
  static std::string FileOf(const ShellRun &Run, const std::string &Label) {
    size_t Start = Run.Transcript.find(Label + " ");
    if (Start == std::string::npos) return "(no line)";
    std::string Line = Run.Transcript.substr(Start + Label.size() + 1);
    Line = Line.substr(0, Line.find_first_of("\r\n"));
    size_t At = Line.find("/\\");
    return At == std::string::npos ? Line : Line.substr(At + 1);
  }
  std::vector<std::vector<std::string>> Listings;
  unsigned Runs = 0;
};

const std::vector<std::string> kNew = {"***NEW FILE***", "***NEW FOLDER***"};

std::vector<std::string> WithNew(std::vector<std::string> Entries) {
  std::vector<std::string> All = kNew;
  All.insert(All.end(), Entries.begin(), Entries.end());
  return All;
}

// Belmark's way: no filter and no handler; the chosen path comes back.
TEST_P(ExplorerProbeTest, KeysWalkToTheFileAndItsPathIsReturned) {
  // Volume; <EFI> below the two new-entry gotos and the blank line; <BOOT> after <.>
  // and <..>; then <..> and <BOOT> again; HostProbe.efi after a.ef and BOOTX64.EFI.
  std::string Keys = "{Snap}{Enter}{Snap}" + Downs(3) + "{Enter}{Snap}" + Downs(5) + "{Enter}{Snap}" +
                     Downs(4) + "{Enter}" + Downs(5) + "{Enter}" + Downs(7) + "{Enter}";
  ShellRun Run = Probe("", Keys);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_EQ(FileOf(Run, "chosen"), "\\EFI\\BOOT\\HostProbe.efi") << Run.Describe();
  EXPECT_LINE(Run, "status Success");
  ASSERT_EQ(Listings.size(), 4u);
  ASSERT_FALSE(Listings[0].empty());
  EXPECT_EQ(Listings[0][0].rfind("NO VOLUME LABEL,", 0), 0u) << Listings[0][0];
  EXPECT_EQ(Listings[1], WithNew({"<EFI>"}));
  EXPECT_EQ(Listings[2], WithNew({"<.>", "<..>", "<BOOT>"}));
  EXPECT_EQ(Listings[3],
            WithNew({"<.>", "<..>", "a.ef", "BOOTX64.EFI", "HostProbe.efi", "notes.txt", "README"}));
}

// Sorvane's way: ".efi" and a handler, which gets the path and leaves the explorer.
TEST_P(ExplorerProbeTest, TheFilterKeepsWholeExtensionsAndTheHandlerGetsThePath) {
  std::string Keys = "{Enter}" + Downs(3) + "{Enter}" + Downs(5) + "{Enter}{Snap}" + Downs(6) + "{Enter}";
  ShellRun Run = Probe("efi", Keys);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_EQ(FileOf(Run, "handler"), "\\EFI\\BOOT\\HostProbe.efi") << Run.Describe();
  EXPECT_EQ(FileOf(Run, "chosen"), "\\EFI\\BOOT\\HostProbe.efi");
  ASSERT_EQ(Listings.size(), 1u);
  // "a.ef" and "notes.txt" are gone; a name without a dot stays.
  EXPECT_EQ(Listings[0], WithNew({"<.>", "<..>", "BOOTX64.EFI", "HostProbe.efi", "README"}));
}

// ESC in a listing: the directory entered is no answer.
TEST_P(ExplorerProbeTest, EscapeLeavesWithoutAPath) {
  ShellRun Run = Probe("", "{Enter}" + Downs(3) + "{Enter}{Esc}");
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_EQ(FileOf(Run, "chosen"), "none");
  EXPECT_LINE(Run, "status Success");
}

// "***NEW FILE***" in the root: the typed name is created there and its path returned.
// (The engine takes four characters for a name question without storage for now.)
TEST_P(ExplorerProbeTest, ANewFileIsCreatedFromItsTypedName) {
  ShellRun Run = Probe("", "{Enter}{Enter}{Wait}{Enter}made{Enter}{Down}{Enter}");
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_EQ(FileOf(Run, "chosen"), "\\made") << Run.Describe();
  EXPECT_TRUE(Exists("made"));
}

// Without a form browser the explorer registers all the same, and a choice is refused.
TEST_P(ExplorerProbeTest, WithoutAFormBrowserAChoiceIsNotReady) {
  ShellRun Run = Probe("", "", "--form-browser=off");
  EXPECT_EQ(Run.ExitCode, 128 + 6) << Run.Describe();
  EXPECT_EQ(FileOf(Run, "chosen"), "none");
  EXPECT_SHOWS(Run, "status Not Ready");
}

SHELL_COMMAND_TEST_SUITE(ExplorerProbeTest);

}  // namespace
