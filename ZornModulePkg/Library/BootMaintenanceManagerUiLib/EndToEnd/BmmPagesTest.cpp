// The boot maintenance pages end to end in zorn-host (host and efi builds): Sorvane with
// the display engine, one serial port, keys and {Snap}; what is checked is the screen and
// the console variables left behind (--dump-vars).
#include <ShellCommandHarness.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

using shell_test::ImageRunOptions;
using shell_test::kGlobalVariableGuid;
using shell_test::ShellRun;
using Bytes = std::vector<uint8_t>;

std::vector<std::string> ReadSnaps(const std::string &Path) {
  std::ifstream In(Path);
  std::vector<std::string> Snaps;
  for (std::string Line; std::getline(In, Line);) {
    if (Line.rfind("== snap ", 0) == 0) {
      Snaps.emplace_back();
      continue;
    }
    if (!Snaps.empty() && Line.find_first_not_of("0123456789abcdef") != std::string::npos)
      Snaps.back() += Line + "\n";
  }
  return Snaps;
}

// The host's console device, and its first serial port (UID 0) with a terminal-type node.
const Bytes kConsole = {0x01, 0x04, 0x14, 0x00, 0x6E, 0x72, 0x6F, 0x5A, 0x6F, 0x43,
                        0x73, 0x6E, 0x6F, 0x6C, 0x65, 0x00, 0x00, 0x00, 0x00, 0x01};
Bytes Uart(uint64_t Baud) {
  Bytes B = {0x03, 0x0E, 0x13, 0x00, 0, 0, 0, 0};
  for (int I = 0; I < 8; I++) B.push_back((uint8_t)(Baud >> (8 * I)));
  B.insert(B.end(), {8, 1, 1});
  return B;
}
Bytes Serial(uint64_t Baud) {
  Bytes B = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x01, 0x05, 0, 0, 0, 0};
  Bytes U = Uart(Baud);
  B.insert(B.end(), U.begin(), U.end());
  return B;
}
const Bytes kVtUtf8 = {0x03, 0x0A, 0x14, 0x00, 0xD6, 0xA0, 0x15, 0xAD, 0xEC, 0x8B,
                       0xCF, 0x4A, 0xA0, 0x73, 0xD0, 0x1D, 0xE7, 0x7E, 0x2D, 0x88};
// Instances joined by end-of-instance nodes, then the end node.
Bytes Multi(const std::vector<Bytes> &Instances) {
  Bytes B;
  for (size_t I = 0; I < Instances.size(); I++) {
    B.insert(B.end(), Instances[I].begin(), Instances[I].end());
    B.insert(B.end(), {0x7F, (uint8_t)(I + 1 == Instances.size() ? 0xFF : 0x01), 4, 0});
  }
  return B;
}
Bytes Cat(Bytes A, const Bytes &B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

bool Contains(const Bytes &Hay, const Bytes &Needle) {
  return std::search(Hay.begin(), Hay.end(), Needle.begin(), Needle.end()) != Hay.end();
}

// Front page to the boot maintenance manager, then to "Console Options".
const char kToConsoles[] = "{Up}{Up}{Up}{Enter}{Down}{Down}{Enter}";

class BmmPagesTest : public shell_test::ShellCommandTest {
 protected:
  std::string VarFile() { return (Scratch() / "vars.bin").string(); }
  ShellRun Run(const std::string &Keys, ImageRunOptions Options = {}) {
    std::string SnapFile = (Scratch() / ("snaps" + std::to_string(Runs++))).string();
    std::string SerialFile = (Scratch() / "serial0").string();
    Options.Drivers.insert(Options.Drivers.begin(),
                           FlavourImage("ZornModulePkg/Universal/VintrelDxe", "Vintrel"));
    Options.Keys = Keys;
    Options.VarFile = VarFile();
    Options.Volumes = {0};
    Volume(0);
    Options.HostArgs.insert(Options.HostArgs.end(),
                            {"--console-graphics", "--serial", SerialFile, "--dump-screens=" + SnapFile});
    ShellRun R = RunImage(FlavourImage("ZornModulePkg/Application/Sorvane", "Sorvane"), Options);
    Snaps = ReadSnaps(SnapFile);
    return R;
  }
  // ConIn, ConOut and ErrOut: the console device and the serial terminal (VT_UTF8).
  void ConsolesWithTerminal() {
    Bytes Both = Multi({kConsole, Cat(Serial(115200), kVtUtf8)});
    shell_test::WriteVariableFile(VarFile(), {shell_test::MakeVariable(kGlobalVariableGuid, "ConOut", Both),
                                              shell_test::MakeVariable(kGlobalVariableGuid, "ConIn", Both),
                                              shell_test::MakeVariable(kGlobalVariableGuid, "ErrOut", Both)});
  }
  Bytes Stored(const ShellRun &R, const std::u16string &Name) {
    const shell_test::Variable *V = R.FindVariable(Name, kGlobalVariableGuid);
    return V != nullptr ? V->Data : Bytes{};
  }
  std::vector<std::string> Snaps;
  unsigned Runs = 0;
};

// The output page: the plain device first, then the terminal, checked (it is in
// "ConOut" with the VT_UTF8 node) and not among the plain devices; its attribute page
// shows the type and the line settings read from the variable.
TEST_P(BmmPagesTest, TerminalListedAfterTheDevicesWithItsType) {
  ConsolesWithTerminal();
  ShellRun R = Run(std::string(kToConsoles) + "{Down}{Down}{Enter}{Snap}");
  std::vector<std::string> First = Snaps;
  ShellRun Second = Run(std::string(kToConsoles) + "{Up}{Enter}{Enter}{Snap}");
  Snaps.insert(Snaps.begin(), First.begin(), First.end());
  ASSERT_GE(Snaps.size(), 2u) << R.Describe();
  const std::string &Out = Snaps[0];
  size_t Device = Out.find("VenHw("), Terminal = Out.find("Serial(0x0)/Uart(115200,8,N,1)");
  ASSERT_NE(Device, std::string::npos) << Out;
  ASSERT_NE(Terminal, std::string::npos) << Out;
  EXPECT_LT(Device, Terminal);
  EXPECT_EQ(Out.find("VT_UTF8"), std::string::npos) << "the terminal is not a plain device";
  std::string TerminalLine = Out.substr(Terminal, Out.find('\n', Terminal) - Terminal);
  EXPECT_NE(TerminalLine.find("[X]"), std::string::npos) << Out;
  const std::string &Attributes = Snaps[1];
  EXPECT_NE(Attributes.find("VT_UTF8"), std::string::npos) << Attributes;
  EXPECT_NE(Attributes.find("115200"), std::string::npos) << Attributes;
  EXPECT_NE(Attributes.find("Set COM Flow Control"), std::string::npos) << Attributes;
}

// A baud rate change (115200 to 9600: four down in the list) rewrites all three console
// variables with the new UART node of the terminal.
TEST_P(BmmPagesTest, BaudRateChangeRewritesTheThreeConsoles) {
  ConsolesWithTerminal();
  // COM page, the terminal, the baud rate one-of: open, four down, choose; commit.
  ShellRun R = Run(std::string(kToConsoles) +
                   "{Up}{Enter}{Enter}{Enter}{Down}{Down}{Down}{Down}{Enter}{Snap}"
                   "{Up}{Up}{Enter}");
  ASSERT_GE(Snaps.size(), 1u) << R.Describe();
  EXPECT_NE(Snaps[0].find("9600"), std::string::npos) << Snaps[0];
  Bytes NewPath = Cat(Serial(9600), kVtUtf8);
  for (const char16_t *Name : {u"ConIn", u"ConOut", u"ErrOut"})
    EXPECT_TRUE(Contains(Stored(R, Name), NewPath)) << R.Describe();
}

// Clearing every output (the device and the terminal) deletes "ConOut".
TEST_P(BmmPagesTest, ClearingEveryOutputDeletesConOut) {
  ConsolesWithTerminal();
  ShellRun R = Run(std::string(kToConsoles) + "{Down}{Down}{Enter}{Space}{Down}{Space}{Down}{Enter}");
  EXPECT_EQ(R.FindVariable(u"ConOut", kGlobalVariableGuid), nullptr) << R.Describe();
  EXPECT_FALSE(Stored(R, u"ConIn").empty());
}

// The main page: gotos, Boot Next with NONE when there are options, the time-out; the
// console mode page lists one option per text mode as "columns x rows".
TEST_P(BmmPagesTest, MainPageAndConsoleModes) {
  ShellRun R = Run("{Up}{Up}{Up}{Enter}{Snap}{Down}{Down}{Enter}{Up}{Up}{Enter}{Enter}{Snap}");
  ASSERT_GE(Snaps.size(), 2u) << R.Describe();
  for (const char *Text :
       {"Boot Options", "Driver Options", "Console Options", "Boot From File", "Auto Boot Time-out"})
    EXPECT_NE(Snaps[0].find(Text), std::string::npos) << Text << "\n" << Snaps[0];
  for (const char *Mode : {"80 x 25", "80 x 50", "100 x 31"})
    EXPECT_NE(Snaps[1].find(Mode), std::string::npos) << Mode << "\n" << Snaps[1];
}

Bytes Ucs2z(const std::string &Text) {
  Bytes B;
  for (char C : Text) B.insert(B.end(), {(uint8_t)C, 0});
  B.insert(B.end(), {0, 0});
  return B;
}
// An active load option booting \\HostProbe.efi.
Bytes ProbeOption(const std::string &Description) {
  Bytes Name = Ucs2z("\\HostProbe.efi");
  Bytes Node = {4, 4, (uint8_t)(Name.size() + 4), 0};
  Node.insert(Node.end(), Name.begin(), Name.end());
  Bytes B = {1, 0, 0, 0, (uint8_t)(Node.size() + 4), 0};
  Bytes D = Ucs2z(Description);
  B.insert(B.end(), D.begin(), D.end());
  B.insert(B.end(), Node.begin(), Node.end());
  B.insert(B.end(), {0x7F, 0xFF, 4, 0});
  return B;
}

// Boot Next and the time-out from the main page, saved with F10.
TEST_P(BmmPagesTest, BootNextAndTimeOutFromTheMainPage) {
  shell_test::WriteVariableFile(
      VarFile(), {shell_test::MakeVariable(kGlobalVariableGuid, "BootOrder", {1, 0, 2, 0}),
                  shell_test::MakeVariable(kGlobalVariableGuid, "Boot0001", ProbeOption("Probe A")),
                  shell_test::MakeVariable(kGlobalVariableGuid, "Boot0002", ProbeOption("Probe B"))});
  // Up over the wrap to the time-out: 12; up to Boot Next: the option above NONE.
  ShellRun R = Run("{Up}{Up}{Up}{Enter}{Up}{Enter}12{Enter}{Up}{Enter}{Up}{Enter}{Snap}{F10}Y");
  ASSERT_GE(Snaps.size(), 1u) << R.Describe();
  EXPECT_NE(Snaps[0].find("<Probe B>"), std::string::npos) << Snaps[0];
  EXPECT_EQ(Stored(R, u"BootNext"), (Bytes{2, 0})) << R.Describe();
  EXPECT_EQ(Stored(R, u"Timeout"), (Bytes{12, 0}));
}

// A delete mark left without commit is still shown when the page is opened again;
// "Discard Changes and Exit" clears it; "Commit Changes and Exit" deletes the option.
TEST_P(BmmPagesTest, PendingDeletesDiscardAndCommit) {
  shell_test::WriteVariableFile(
      VarFile(), {shell_test::MakeVariable(kGlobalVariableGuid, "BootOrder", {1, 0, 2, 0}),
                  shell_test::MakeVariable(kGlobalVariableGuid, "Boot0001", ProbeOption("Probe A")),
                  shell_test::MakeVariable(kGlobalVariableGuid, "Boot0002", ProbeOption("Probe B"))});
  // Boot Options, Delete Boot Option: mark Probe A, leave, open again, discard, open again.
  const std::string ToDelete = "{Up}{Up}{Up}{Enter}{Enter}{Down}{Down}{Enter}";
  ShellRun R = Run(ToDelete + "{Space}{Esc}{Enter}{Snap}{Up}{Enter}{Enter}{Snap}");
  ASSERT_EQ(Snaps.size(), 2u) << R.Describe();
  auto Mark = [](const std::string &Page, const std::string &Option) {
    size_t At = Page.find(Option);
    return At == std::string::npos ? std::string() : Page.substr(Page.find('[', At), 3);
  };
  EXPECT_EQ(Mark(Snaps[0], "Probe A"), "[X]") << Snaps[0];
  EXPECT_EQ(Mark(Snaps[1], "Probe A"), "[ ]") << Snaps[1];
  EXPECT_FALSE(Stored(R, u"Boot0001").empty());

  ShellRun Committed = Run(ToDelete + "{Space}{Up}{Up}{Enter}");
  EXPECT_TRUE(Stored(Committed, u"Boot0001").empty()) << Committed.Describe();
  EXPECT_FALSE(Stored(Committed, u"Boot0002").empty());
  Bytes Order = Stored(Committed, u"BootOrder");
  ASSERT_FALSE(Order.empty());
  for (size_t At = 0; At + 1 < Order.size(); At += 2) EXPECT_NE(Order[At] | Order[At + 1] << 8, 1);
}

// Console Output Mode Select: 100 x 31 committed needs a reset (the question's flag), so
// Continue on the front page shows the reminder and Enter resets cold.
TEST_P(BmmPagesTest, ConsoleModeNeedsAReset) {
  // The mode page, its list: two down (100 x 31); Commit; back to the front page; Continue.
  ShellRun R =
      Run(std::string(kToConsoles) +
          "{Down}{Down}{Down}{Down}{Enter}{Enter}{Down}{Down}{Enter}{Down}{Enter}{Snap}{Esc}{Snap}{Esc}{Snap}"
          "{Down}{Enter}{Snap}{Enter}");
  ASSERT_EQ(Snaps.size(), 4u) << R.Describe();
  EXPECT_NE(Snaps[3].find("Configuration changed. Reset to apply it Now."), std::string::npos) << Snaps[3];
  EXPECT_NE(Snaps[3].find("Press ENTER to reset"), std::string::npos) << Snaps[3];
  EXPECT_NE(R.Stderr.find("zorn-host: reset (type 0,"), std::string::npos) << R.Describe();
}

SHELL_COMMAND_TEST_SUITE(BmmPagesTest);

}  // namespace
