// A boot option added from a file end to end (host and efi builds): BmmProbe in zorn-host
// with the display engine, keys picking \EFI\BOOT\HostProbe.efi, the option's fields
// routed through the pages' RouteConfig; then the variables as --dump-vars left them,
// the Shell's bcfg listing the option, and the boot manager booting it in the next run.
#include <ShellCommandHarness.h>

#include <fstream>
#include <iterator>

namespace {

using shell_test::ImageRunOptions;
using shell_test::kGlobalVariableGuid;
using shell_test::ShellRun;
using Bytes = std::vector<uint8_t>;

std::string Downs(int Count) {
  std::string Keys;
  for (int I = 0; I < Count; I++) Keys += "{Down}";
  return Keys;
}

// The volume, <EFI> (below the new-entry gotos and the blank line), <BOOT> (after <.>
// and <..>), HostProbe.efi; then "Discard Changes and Exit" of the description form.
const std::string kPickProbeAndLeave =
    "{Enter}" + Downs(3) + "{Enter}" + Downs(5) + "{Enter}" + Downs(5) + "{Enter}" + Downs(3) + "{Enter}";

Bytes Ucs2z(const std::string &Text) {
  Bytes B;
  for (char C : Text) B.insert(B.end(), {(uint8_t)C, 0});
  B.insert(B.end(), {0, 0});
  return B;
}

class BmmProbeTest : public shell_test::ShellCommandTest {
 protected:
  void SetUp() override {
    ShellCommandTest::SetUp();
    if (IsSkipped()) return;
    // A PE32+ image in either flavour: the boot manager boots only those.
    std::string Probe = EfiImage("ZornPkg/TestImages/HostProbe", "HostProbe");
    if (Probe.empty()) GTEST_SKIP() << "the efi HostProbe image is not built";
    std::ifstream In(Probe, std::ios::binary);
    WriteFile("EFI/BOOT/HostProbe.efi", std::string(std::istreambuf_iterator<char>(In), {}));
  }
  std::string VarFile() { return (Scratch() / "vars.bin").string(); }
  ShellRun Add(const std::string &Arguments, const std::string &Keys = kPickProbeAndLeave) {
    ImageRunOptions Options;
    Options.Drivers = {FlavourImage("ZornModulePkg/Universal/VintrelDxe", "Vintrel")};
    Options.Volumes = {0};
    Options.Keys = Keys;
    Options.VarFile = VarFile();
    Options.LoadOptions = "BmmProbe.efi " + Arguments;
    return RunImage(FlavourImage("ZornPkg/TestImages/BmmProbe", "BmmProbe"), Options);
  }
  static const Bytes *Global(const ShellRun &Run, const std::u16string &Name) {
    const shell_test::Variable *V = Run.FindVariable(Name, kGlobalVariableGuid);
    return V == nullptr ? nullptr : &V->Data;
  }
};

TEST_P(BmmProbeTest, ABootOptionFromAFileIsStoredListedAndBooted) {
  ShellRun Added = Add("add-boot \"Probe boot\" \"boot 7\"");
  ASSERT_EQ(Added.ExitCode, 0) << Added.Describe();
  EXPECT_SHOWS(Added, "route Success");
  ASSERT_NE(Global(Added, u"Boot0000"), nullptr) << Added.Describe();
  EXPECT_EQ(*Global(Added, u"BootOrder"), (Bytes{0, 0}));
  shell_test::DecodedOption Option = shell_test::DecodeLoadOption(*Global(Added, u"Boot0000"));
  ASSERT_TRUE(Option.Valid);
  EXPECT_EQ(Option.Attributes, 1u);
  EXPECT_EQ(Option.Description, "Probe boot");
  EXPECT_EQ(Option.LastFileName, "\\EFI\\BOOT\\HostProbe.efi");
  EXPECT_EQ(Option.Optional, Ucs2z("boot 7"));

  shell_test::RunOptions Shell;
  Shell.VarFile = VarFile();
  ShellRun Dump = RunScript({"bcfg boot dump -v"}, Shell);
  std::vector<std::string> Lines = Dump.OutputOf(0);
  ASSERT_GE(Lines.size(), 3u) << Dump.Describe();
  EXPECT_EQ(Lines[0], "Option: 00. Variable: Boot0000   ");
  EXPECT_EQ(Lines[1], "  Desc    - Probe boot");
  EXPECT_NE(Lines[2].find("\\EFI\\BOOT\\HostProbe.efi"), std::string::npos) << Lines[2];

  // The next run boots it: HostProbe gets the optional data as its load options.
  ImageRunOptions Boot;
  Boot.Volumes = {0};
  Boot.VarFile = VarFile();
  Boot.LoadOptions = "BootManagerProbe.efi boot Boot0000";
  ShellRun Booted = RunImage(FlavourImage("ZornPkg/TestImages/BootManagerProbe", "BootManagerProbe"), Boot);
  EXPECT_EQ(Booted.ExitCode, 7) << Booted.Describe();
  EXPECT_LINE(Booted, "options 62 00 6F 00 6F 00 74 00 20 00 37 00 00 00");
}

TEST_P(BmmProbeTest, ADriverOptionFromAFileReconnectsByDefault) {
  ShellRun Added = Add("add-driver \"Probe driver\" \"\"");
  ASSERT_EQ(Added.ExitCode, 0) << Added.Describe();
  ASSERT_NE(Global(Added, u"Driver0000"), nullptr) << Added.Describe();
  EXPECT_EQ(*Global(Added, u"DriverOrder"), (Bytes{0, 0}));
  shell_test::DecodedOption Option = shell_test::DecodeLoadOption(*Global(Added, u"Driver0000"));
  EXPECT_EQ(Option.Attributes, 3u);  // active, force reconnect
  EXPECT_EQ(Option.Description, "Probe driver");
  EXPECT_TRUE(Option.Optional.empty());
  EXPECT_EQ(Global(Added, u"BootOrder"), nullptr);
}

// Keys alone, as a user: "Boot Options", "Add Boot Option", the file, the description
// and the optional data typed, "Commit Changes and Exit": the browser routes the typed
// questions to RouteConfig. Leaving "Boot Options" then asks whether to save the values
// the callbacks handed back; 'n' leaves without.
TEST_P(BmmProbeTest, KeysAloneAddABootOptionThroughTheBrowser) {
  std::string Keys =
      "{Down}{Enter}{Enter}" + Downs(3) + "{Enter}" + Downs(5) + "{Enter}" + Downs(5) +
      "{Enter}{Wait}{Enter}Probe keys{Enter}{Down}{Enter}boot 9{Enter}{Wait}{Down}{Enter}{Wait}{Esc}{Wait}n";
  ShellRun Added = Add("pages 1014", Keys);
  ASSERT_EQ(Added.ExitCode, 0) << Added.Describe();
  ASSERT_NE(Global(Added, u"Boot0000"), nullptr) << Added.Describe();
  shell_test::DecodedOption Option = shell_test::DecodeLoadOption(*Global(Added, u"Boot0000"));
  EXPECT_EQ(Option.Description, "Probe keys");
  EXPECT_EQ(Option.LastFileName, "\\EFI\\BOOT\\HostProbe.efi");
  EXPECT_EQ(Option.Optional, Ucs2z("boot 9"));
  EXPECT_EQ(*Global(Added, u"BootOrder"), (Bytes{0, 0}));

  ImageRunOptions Boot;
  Boot.Volumes = {0};
  Boot.VarFile = VarFile();
  Boot.LoadOptions = "BootManagerProbe.efi boot Boot0000";
  ShellRun Booted = RunImage(FlavourImage("ZornPkg/TestImages/BootManagerProbe", "BootManagerProbe"), Boot);
  EXPECT_EQ(Booted.ExitCode, 9) << Booted.Describe();
}

// "Boot From File" boots the picked file at once and comes back to the listing, which
// the keys then leave (from the blank line, so that ESC chooses nothing).
TEST_P(BmmProbeTest, BootFromFileBootsThePickedFileAndStaysInTheExplorer) {
  std::string Keys =
      "{Enter}" + Downs(3) + "{Enter}" + Downs(5) + "{Enter}" + Downs(5) + "{Enter}{Up}{Up}{Up}{Esc}";
  ShellRun Run = Add("boot-file", Keys);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_SHOWS(Run, "boot-file Success");
  // Loaded and started; HostProbe refuses to run without load options.
  EXPECT_EQ(
      Run.StatusCodes,
      (std::vector<std::string>{
          "00000001 03051001 0 462CAA21-7614-4503-836E-8AB6F4662331 - -",
          "00000001 03058000 0 462CAA21-7614-4503-836E-8AB6F4662331 - -",
          "00000001 03058001 0 462CAA21-7614-4503-836E-8AB6F4662331 - -",
          "40000002 03051003 0 462CAA21-7614-4503-836E-8AB6F4662331 335984BD-E805-409A-B8F8-D27ECE5FF7A6 "
          "000000000200000000000080",
      }))
      << Run.Describe();
  // No option is left behind.
  EXPECT_EQ(Global(Run, u"Boot0000"), nullptr);
  EXPECT_EQ(Global(Run, u"BootOrder"), nullptr);
}

SHELL_COMMAND_TEST_SUITE(BmmProbeTest);

}  // namespace
