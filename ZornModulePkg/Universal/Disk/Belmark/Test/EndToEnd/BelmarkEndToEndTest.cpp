// The RAM disk driver through zorn-host, in both flavours: Belmark started as a driver
// over its own volume (whose file holds the SSDT), and a probe run from the Shell that
// prints what the driver's interfaces answer.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "ShellCommandHarness.h"

namespace {

std::vector<uint8_t> FileBytes(const shell_test::fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}

std::string FileText(const shell_test::fs::path &Path) {
  std::ifstream In(Path);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

// The words of the output line that starts with Prefix (empty when there is none).
std::vector<std::string> WordsAfter(const std::vector<std::string> &Lines, const std::string &Prefix) {
  for (const std::string &Line : Lines) {
    if (Line.rfind(Prefix, 0) != 0) continue;
    std::istringstream In(Line.substr(Prefix.size()));
    std::vector<std::string> Words;
    for (std::string Word; In >> Word;) Words.push_back(Word);
    return Words;
  }
  return {};
}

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
       "unregister wrong end Not Found",
       // Malformed paths are refused before any field is read.
       "unregister short node Invalid Parameter", "unregister zero-length node Invalid Parameter",
       "read media changed Media changed", "write media changed Media changed",
       "read null buffer Invalid Parameter", "read size 0 Success", "read not a block Bad Buffer Size",
       "read last block Success", "write last block Success", "read two from last Invalid Parameter",
       "write two from last Invalid Parameter", "read past last Invalid Parameter",
       "read lba at the top Invalid Parameter", "read count past the top Invalid Parameter",
       "write and read Success Success same",
       // Lba + count would wrap to 0 and pass a plain sum.
       "read wrapping count Invalid Parameter", "read last byte Success",
       "read ex null event Success token Not Ready",
       "read ex failing Invalid Parameter token Not Ready event Not Ready",
       "write ex Success token Success event Success", "flush ex Success token Success event Success",
       "unregister first Success", "unregister twin Success", "unregister odd Success"});
}

TEST_P(BelmarkEndToEnd, ASecondInstanceRefusesToStart) {
  RunOptions Options =
      WithDriver({"--driver=" + FlavourImage("ZornModulePkg/Universal/Disk/Belmark", "Belmark")});
  ShellRun Run = RunScript({"probe.efi held"}, Options);
  EXPECT_EQ(Run.ExitCode, 70) << Run.Describe();  // zorn-host: a driver's start failed
  EXPECT_NE(Run.Stderr.find("failed: status 0x8000000000000014"), std::string::npos)
      << Run.Stderr;  // EFI_ALREADY_STARTED
}

TEST_P(BelmarkEndToEnd, ADiskAHolderKeepsStaysWhole) {
  ShellRun Run = RunScript({"probe.efi held"}, WithDriver());
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  // The uninstall's refusal is passed on, and the disk stays usable until released.
  ExpectInOrder(Run, 0,
                {"held Success", "unregister held Invalid Parameter", "still readable Success listed",
                 "unregister released Success"});
}

TEST_P(BelmarkEndToEnd, TheNfitFollowsReadyToBootAndTheReservedDisks) {
  ShellRun Run = RunScript({"probe.efi nfit"}, WithDriver());
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  std::vector<std::string> Out = Run.OutputOf(0);
  std::vector<std::string> Disks = WordsAfter(Out, "disks ");
  std::vector<std::string> Second = WordsAfter(Out, "second ");
  ASSERT_EQ(Disks.size(), 2u) << Run.Describe();
  ASSERT_EQ(Second.size(), 1u) << Run.Describe();
  const std::string &R1 = Disks[0], &R2 = Second[0];
  ExpectInOrder(
      Run, 0,
      {// A reserved disk waits for ready-to-boot; the boot-services one never comes.
       "before ready to boot: no nfit no ssdt", "at ready to boot: nfit 96 " + R1 + " ssdt",
       // After it, registration publishes at once, appending.
       "second reserved: nfit 152 " + R1 + " " + R2 + " ssdt",
       "boot services: nfit 152 " + R1 + " " + R2 + " ssdt", "first removed: nfit 96 " + R2 + " ssdt",
       // Twins of one range under two parents: each removal drops one structure.
       "twin: nfit 152 " + R2 + " " + R2 + " ssdt", "twin removed: nfit 96 " + R2 + " ssdt",
       // The last range takes the NFIT and the SSDT with it.
       "last removed: no nfit no ssdt"});
}

TEST_P(BelmarkEndToEnd, DumpedTablesDecodeWithTheirChecksums) {
  shell_test::fs::path Dump = Scratch() / "acpi";
  shell_test::fs::create_directories(Dump);
  ShellRun Run = RunScript({"probe.efi publish"}, WithDriver({"--dump-acpi=" + Dump.string()}));
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  std::vector<std::string> Published = WordsAfter(Run.OutputOf(0), "published Success ");
  ASSERT_EQ(Published.size(), 2u) << Run.Describe();
  for (const char *Table : {"NFIT.bin", "SSDT.bin"}) {
    std::vector<uint8_t> Bytes = FileBytes(Dump / Table);
    ASSERT_GE(Bytes.size(), 36u) << Table;
    uint8_t Sum = 0;
    for (uint8_t Byte : Bytes) Sum = (uint8_t)(Sum + Byte);
    EXPECT_EQ(Sum, 0) << Table;
  }
  std::string Command = "cd '" + Dump.string() + "' && iasl -d NFIT.bin SSDT.bin > iasl.log 2>&1";
  ASSERT_EQ(std::system(Command.c_str()), 0) << FileText(Dump / "iasl.log");
  std::string Nfit = FileText(Dump / "NFIT.dsl"), Ssdt = FileText(Dump / "SSDT.dsl");
  std::string Base = std::string(16 - Published[0].size(), '0') + Published[0];
  for (const std::string &Field :
       {std::string("Table Length : 00000060"), std::string("Revision : 01"),
        std::string("Oem ID : \"ZORN  \""), std::string("Oem Table ID : \"ZORNRAMD\""),
        std::string("Oem Revision : 00000002"),
        std::string("Subtable Type : 0000 [System Physical Address Range]"), std::string("Length : 0038"),
        std::string("Region Type GUID : 77AB535A-45FC-624B-5560-F7B281D1F96E"),
        "Address Range Base : " + Base, std::string("Address Range Length : 0000000000010000")}) {
    EXPECT_NE(Nfit.find(Field), std::string::npos) << Field << "\n" << Nfit;
  }
  EXPECT_NE(Ssdt.find("OEM Table ID     \"RamDisk \""), std::string::npos) << Ssdt;
  EXPECT_NE(Ssdt.find("ACPI0012"), std::string::npos) << Ssdt;
  for (const std::string *Text : {&Nfit, &Ssdt})
    EXPECT_EQ(Text->find("Incorrect checksum"), std::string::npos);
}

TEST_P(BelmarkEndToEnd, WithoutTheAcpiInterfacesNothingIsPublished) {
  struct Case {
    const char *Option;
    const char *Message;
  };
  for (const Case &C :
       {Case{"--no-acpi-sdt",
             "RamDiskAcpiCheck: Cannot locate the EFI ACPI Sdt Protocol, unable to publish RAM "
             "disks to NFIT."},
        Case{"--no-acpi",
             "RamDiskAcpiCheck: Cannot locate the EFI ACPI Table Protocol, unable to publish RAM "
             "disks to NFIT."}}) {
    shell_test::fs::path Dump = Scratch() / (std::string("acpi") + C.Option);
    shell_test::fs::create_directories(Dump);
    // The check runs at ready-to-boot before the probe; the probe's disk comes later.
    ShellRun Run = RunScript({"probe.efi publish"},
                             WithDriver({C.Option, "--ready-to-boot", "--dump-acpi=" + Dump.string()}));
    ASSERT_EQ(Run.ExitCode, 0) << C.Option << "\n" << Run.Describe();
    // The disk works; it is only not described to the operating system.
    std::vector<std::string> Published = WordsAfter(Run.OutputOf(0), "published Success ");
    ASSERT_EQ(Published.size(), 2u) << Run.Describe();
    EXPECT_EQ(Published[1], "10000");
    EXPECT_NE(Run.DebugLog.find(C.Message), std::string::npos) << C.Option << "\n" << Run.DebugLog;
    EXPECT_EQ(Run.DebugLog.find("RamDiskPublishNfit"), std::string::npos) << C.Option;
    EXPECT_FALSE(shell_test::fs::exists(Dump / "NFIT.bin")) << C.Option;
    EXPECT_FALSE(shell_test::fs::exists(Dump / "SSDT.bin")) << C.Option;
  }
}

TEST_P(BelmarkEndToEnd, DblkShowsTheBootSectorOfAFatImageDisk) {
  shell_test::fs::path Image = Volume(0) / "fat.img";
  std::string Format = "mformat -C -i '" + Image.string() + "' -f 1440 -v RAMFAT :: > /dev/null 2>&1";
  ASSERT_EQ(std::system(Format.c_str()), 0);
  std::vector<uint8_t> Bytes = FileBytes(Image);
  ASSERT_EQ(Bytes.size(), 1474560u);
  shell_test::fs::path Dump = Scratch() / "acpi";
  shell_test::fs::create_directories(Dump);
  // Registered after ready-to-boot: in the NFIT at once.
  ShellRun Run = RunScript({"probe.efi file fat.img", "map -r", "dblk blk0 0 1"},
                           WithDriver({"--ready-to-boot", "--dump-acpi=" + Dump.string()}));
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_LINE(Run, "file disk Success 1474560 bytes");
  auto HexLine = [&](size_t Offset) {
    char Line[80];
    snprintf(Line, sizeof(Line), "  %08zX: ", Offset);
    std::string Text = Line;
    for (size_t I = 0; I < 16; I++) {
      snprintf(Line, sizeof(Line), "%02X%s", Bytes[Offset + I], I == 7 ? "-" : I == 15 ? "" : " ");
      Text += Line;
    }
    return Text;
  };
  std::vector<std::string> Out = Run.OutputOf(2);
  for (size_t Offset : {0x00u, 0x20u, 0x1F0u}) {
    std::string Expected = HexLine(Offset);
    bool Found = false;
    for (const std::string &Line : Out) Found = Found || Line.rfind(Expected, 0) == 0;
    EXPECT_TRUE(Found) << Expected << "\n" << Run.Describe();
  }
  std::vector<uint8_t> Nfit = FileBytes(Dump / "NFIT.bin");
  ASSERT_EQ(Nfit.size(), 96u);
  uint64_t Length = 0;
  memcpy(&Length, Nfit.data() + 80, 8);
  EXPECT_EQ(Length, 1474560u);
}

TEST_P(BelmarkEndToEnd, UnloadTakesTheFormDisksRangesOutBeforeFreeingThem) {
  ShellRun Run = RunScript({"probe.efi unload"}, WithDriver());
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  std::vector<std::string> Out = Run.OutputOf(0);
  std::vector<std::string> Mine = WordsAfter(Out, "mine ");
  std::vector<std::string> Published = WordsAfter(Out, "published: nfit 152 ");
  ASSERT_EQ(Mine.size(), 1u) << Run.Describe();
  ASSERT_EQ(Published.size(), 3u) << Run.Describe();
  EXPECT_EQ(Published[1], Mine[0]);
  ExpectInOrder(
      Run, 0,
      {// A raw disk of the form, in reserved memory, asks the browser to leave the form.
       "form disk Success request 5",
       // A disk a driver holds keeps the driver loaded.
       "unload held Invalid Parameter", "interface Success", "unload Success", "interface Not Found",
       // The caller's disk keeps its range, and its memory is the caller's.
       "after unload: nfit 96 " + Mine[0] + " ssdt", "memory untouched"});
}

TEST_P(BelmarkEndToEnd, TheFormAnswersTheBrowsersCalls) {
  ShellRun Run = RunScript({"probe.efi calls"}, WithDriver());
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  ExpectInOrder(
      Run, 0,
      {"extract Not Found progress at start", "extract no results Invalid Parameter", "route Not Found",
       "route no configuration Invalid Parameter", "callback no value Invalid Parameter",
       "callback no request Invalid Parameter", "retrieve size Success 1000", "retrieve other Unsupported",
       "form open other Unsupported", "form close Unsupported",
       // A raw disk of 0x1001 bytes gets blocks of one byte.
       "create 1001 Success request 5", "block 1 last 4096",
       // Nothing ticked: nothing goes, and the browser is still asked to apply.
       "remove none Success request 6", "remove Success request 6", "after removal: none"});
}

// The text rows of every {Snap} in a --dump-screens file (the attribute rows skipped).
std::vector<std::string> SnapTexts(const shell_test::fs::path &Path, size_t Rows = 25) {
  std::ifstream In(Path);
  std::vector<std::string> Snaps;
  std::string Line;
  while (std::getline(In, Line)) {
    if (Line.rfind("== snap ", 0) != 0) continue;
    std::string Text;
    for (size_t I = 0; I < Rows && std::getline(In, Line); I++) Text += Line + "\n";
    for (size_t I = 0; I < Rows; I++) std::getline(In, Line);
    Snaps.push_back(Text);
  }
  return Snaps;
}

// The disk list's entries on a screen ("RAM Disk N:").
size_t ListedDisks(const std::string &Screen) {
  size_t Found = 0;
  for (size_t At = Screen.find("RAM Disk "); At != std::string::npos; At = Screen.find("RAM Disk ", At + 1))
    Found += At + 9 < Screen.size() && isdigit((unsigned char)Screen[At + 9]);
  return Found;
}

TEST_P(BelmarkEndToEnd, TheFormByKeysCreatesListsAndRemovesDisks) {
  shell_test::ImageRunOptions Options;
  Options.Drivers = {FlavourImage("ZornModulePkg/Universal/VintrelDxe", "Vintrel"),
                     FlavourImage("ZornModulePkg/Universal/Disk/Belmark", "Belmark")};
  shell_test::fs::path Snaps = Scratch() / "snaps";
  Options.HostArgs = {"--fv=" BELMARK_VOLUME, "--dump-screens=" + Snaps.string()};
  Options.LoadOptions = "RamDiskProbe.efi form";
  // Into "Create raw", then "Create & Exit"; tick the probe's disk (the first in the
  // list) and remove it; remove again with nothing ticked; leave without saving.
  Options.Keys =
      "{Snap}{Down}{Enter}{Snap}{Down}{Enter}{Snap}{Down}{Down}{Space}{Down}{Down}{Enter}{Snap}"
      "{Enter}{Snap}{Esc}{Wait}n";
  ShellRun Run = RunImage(
      FlavourImage("ZornModulePkg/Universal/Disk/Belmark/Test/RamDiskProbe", "RamDiskProbe"), Options);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  std::vector<std::string> Screens = SnapTexts(Snaps);
  ASSERT_EQ(Screens.size(), 5u) << Run.Describe();
  std::vector<std::string> Mine = WordsAfter(Run.Lines, "mine Success ");
  ASSERT_EQ(Mine.size(), 1u) << Run.Describe();
  // The probe's own disk is listed with its range.
  EXPECT_NE(Screens[0].find("RAM Disk HII Main Screen"), std::string::npos) << Screens[0];
  EXPECT_NE(Screens[0].find("RAM Disk 0:"), std::string::npos) << Screens[0];
  EXPECT_NE(Screens[0].find("[0x" + Mine[0] + ","), std::string::npos) << Screens[0];
  // The probe entered 0x1001 before; the raw form starts at 0x1000 all the same.
  EXPECT_NE(Screens[1].find("Add A Raw RAM Disk"), std::string::npos) << Screens[1];
  EXPECT_NE(Screens[1].find("Size (Hex):                [1000]"), std::string::npos) << Screens[1];
  EXPECT_EQ(ListedDisks(Screens[2]), 2u) << Screens[2];
  EXPECT_EQ(ListedDisks(Screens[3]), 1u) << Screens[3];
  EXPECT_EQ(Screens[3].find("[0x" + Mine[0] + ","), std::string::npos) << Screens[3];
  EXPECT_EQ(ListedDisks(Screens[4]), 1u) << Screens[4];
  // What stays is the form's disk of 0x1000 bytes; the probe's memory was left alone.
  EXPECT_NE(Run.Transcript.find("send form Success"), std::string::npos) << Run.Describe();
  std::vector<std::string> Disks = WordsAfter(Run.Lines, "disks: ");
  ASSERT_EQ(Disks.size(), 1u) << Run.Describe();
  EXPECT_EQ(Disks[0].substr(Disks[0].find('+')), "+1000");
  EXPECT_NE(Run.Transcript.find("mine untouched"), std::string::npos) << Run.Describe();
}

// A file to pick in the explorer: the only entry of the volume's root, below its two
// new-entry gotos and the blank line.
class BelmarkExplorer : public BelmarkEndToEnd {
 protected:
  void SetUp() override {
    BelmarkEndToEnd::SetUp();
    shell_test::fs::remove(Volume(0) / "probe.efi");
    std::string Bytes(20000, 0);
    for (size_t Index = 0; Index < Bytes.size(); Index++) Bytes[Index] = (char)(Index * 31);
    WriteFile("disk.img", Bytes);
  }
  ShellRun Probe(const std::string &Scenario, const std::string &Keys) {
    shell_test::ImageRunOptions Options;
    Options.Drivers = {FlavourImage("ZornModulePkg/Universal/VintrelDxe", "Vintrel"),
                       FlavourImage("ZornModulePkg/Universal/Disk/Belmark", "Belmark")};
    Options.HostArgs = {"--fv=" BELMARK_VOLUME, "--dump-screens=" + (Scratch() / "snaps").string()};
    Options.Volumes = {0};
    Options.LoadOptions = "RamDiskProbe.efi " + Scenario;
    Options.Keys = Keys;
    return RunImage(FlavourImage("ZornModulePkg/Universal/Disk/Belmark/Test/RamDiskProbe", "RamDiskProbe"),
                    Options);
  }
  static constexpr const char *kPickTheFile = "{Enter}{Down}{Down}{Down}{Enter}";
};

TEST_P(BelmarkExplorer, TheFormByKeysMakesADiskOfTheChosenFile) {
  // "Create from file", the volume, the file; the main form again with the list.
  ShellRun Run = Probe("form", std::string("{Down}{Down}{Enter}") + kPickTheFile + "{Snap}{Esc}{Esc}{Esc}");
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  std::vector<std::string> Screens = SnapTexts(Scratch() / "snaps");
  ASSERT_EQ(Screens.size(), 1u) << Run.Describe();
  EXPECT_NE(Screens[0].find("RAM Disk HII Main Screen"), std::string::npos) << Screens[0];
  EXPECT_EQ(ListedDisks(Screens[0]), 2u) << Screens[0];
  std::vector<std::string> Disks = WordsAfter(Run.Lines, "disks: ");
  ASSERT_EQ(Disks.size(), 2u) << Run.Describe();
  EXPECT_EQ(Disks[1].substr(Disks[1].find('+')), "+4E20");  // the file's 20,000 bytes
}

TEST_P(BelmarkExplorer, AChosenFileInReservedMemoryIsPublishedAtReadyToBoot) {
  ShellRun Run = Probe("chosen", kPickTheFile);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_NE(Run.Transcript.find("from file Success"), std::string::npos) << Run.Describe();
  std::vector<std::string> Disks = WordsAfter(Run.Lines, "disks: ");
  ASSERT_EQ(Disks.size(), 1u) << Run.Describe();
  std::string Start = Disks[0].substr(0, Disks[0].find('+'));
  EXPECT_EQ(Disks[0].substr(Disks[0].find('+')), "+4E20");
  EXPECT_NE(Run.Transcript.find("at ready to boot: nfit 96 " + Start + " ssdt"), std::string::npos)
      << Run.Describe();
}

SHELL_COMMAND_TEST_SUITE(BelmarkEndToEnd);
SHELL_COMMAND_TEST_SUITE(BelmarkExplorer);

}  // namespace
