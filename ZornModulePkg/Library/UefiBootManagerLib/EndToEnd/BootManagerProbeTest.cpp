// The boot-manager library end to end: BootManagerProbe runs in zorn-host (host and
// efi builds), next to the Shell's bcfg over one variable file, with the stand-ins'
// injected faults, status codes and consoles.
#include <ShellCommandHarness.h>

#include <fstream>
#include <iterator>

namespace {

using shell_test::ImageRunOptions;
using shell_test::kGlobalVariableGuid;
using shell_test::ShellRun;
using Bytes = std::vector<uint8_t>;

const char kProbePath[] = "VenHw(5A6F726E-5465-7374-0000-000000000001)/\\EFI\\probe.efi";

class BootManagerProbeTest : public shell_test::ShellCommandTest {
 protected:
  std::string VarFile() { return (Scratch() / "vars.bin").string(); }
  ShellRun Probe(const std::string &Arguments, ImageRunOptions Options = {}) {
    Options.LoadOptions = "BootManagerProbe.efi " + Arguments;
    if (Options.VarFile.empty()) Options.VarFile = VarFile();
    return RunImage(FlavourImage("ZornPkg/TestImages/BootManagerProbe", "BootManagerProbe"), Options);
  }
  static const Bytes *Global(const ShellRun &Run, const std::u16string &Name) {
    const shell_test::Variable *V = Run.FindVariable(Name, kGlobalVariableGuid);
    return V == nullptr ? nullptr : &V->Data;
  }
  static Bytes Order(std::initializer_list<uint16_t> Numbers) {
    Bytes B;
    for (uint16_t N : Numbers) B.insert(B.end(), {(uint8_t)N, (uint8_t)(N >> 8)});
    return B;
  }
};

TEST_P(BootManagerProbeTest, BcfgAndTheProbeListEachOthersOptions) {
  ShellRun Added = Probe(std::string("add \"Probe disk\" ") + kProbePath);
  ASSERT_EQ(Added.ExitCode, 0) << Added.Describe();
  EXPECT_LINE(Added, "added Boot0000: Success");

  WriteFile("app.efi", "MZ");
  shell_test::RunOptions Options;
  Options.VarFile = VarFile();
  ShellRun Shell = RunScript({"bcfg boot dump", "bcfg boot add 1 fs0:\\app.efi \"From bcfg\""}, Options);
  std::vector<std::string> Dump = Shell.OutputOf(0);
  ASSERT_GE(Dump.size(), 3u) << Shell.Describe();
  EXPECT_EQ(Dump[0], "Option: 00. Variable: Boot0000   ");
  EXPECT_EQ(Dump[1], "  Desc    - Probe disk");
  EXPECT_EQ(Dump[2].substr(Dump[2].size() - 15), "/\\EFI\\probe.efi");

  ShellRun Listed = Probe("list");
  EXPECT_EQ(Listed.ExitCode, 0) << Listed.Describe();
  ASSERT_EQ(Listed.Lines.size(), 3u) << Listed.Describe();
  EXPECT_EQ(Listed.Lines[0],
            std::string("Boot0000 attr=00000001 \"Probe disk\" ") + kProbePath + " optional=0");
  EXPECT_EQ(Listed.Lines[1].rfind("Boot0001 attr=00000001 \"From bcfg\" ", 0), 0u) << Listed.Lines[1];
  EXPECT_EQ(Listed.Lines[2], "2 options");
  shell_test::DecodedOption Ours = shell_test::DecodeLoadOption(*Global(Listed, u"Boot0000"));
  EXPECT_EQ(Ours.LastFileName, "\\EFI\\probe.efi");
}

TEST_P(BootManagerProbeTest, FreeNumberPassesOverAnUnlistedOption) {
  Bytes Option = {1, 0, 0, 0, 4, 0, 'x', 0, 0, 0, 0x7F, 0xFF, 4, 0};
  shell_test::WriteVariableFile(VarFile(),
                                {shell_test::MakeVariable(kGlobalVariableGuid, "BootOrder", Order({1, 2})),
                                 shell_test::MakeVariable(kGlobalVariableGuid, "Boot0000", Option)});
  ShellRun Free = Probe("free");
  EXPECT_LINE(Free, "free 0003: Success");
  ShellRun Added = Probe(std::string("add Next ") + kProbePath);
  EXPECT_LINE(Added, "added Boot0003: Success");
  EXPECT_EQ(*Global(Added, u"BootOrder"), Order({1, 2, 3}));
  EXPECT_EQ(*Global(Added, u"Boot0000"), Option);
}

TEST_P(BootManagerProbeTest, FailedWritesChangeNothingAndAreReported) {
  shell_test::WriteVariableFile(VarFile(),
                                {shell_test::MakeVariable(kGlobalVariableGuid, "BootOrder", Order({0}))});
  ImageRunOptions Failing;
  Failing.HostArgs = {"--var-fail=Boot0001"};
  ShellRun Added = Probe(std::string("add Lost ") + kProbePath, Failing);
  EXPECT_EQ(Added.ExitCode, 128 + 7) << Added.Describe();
  EXPECT_EQ(*Global(Added, u"BootOrder"), Order({0}));
  EXPECT_EQ(Global(Added, u"Boot0001"), nullptr);

  Failing.HostArgs = {"--var-fail=Timeout:EFI_WRITE_PROTECTED"};
  ShellRun Set = Probe("setvar Timeout", Failing);
  EXPECT_LINE(Set, "setvar: Write Protected");
  ASSERT_EQ(Set.StatusCodes.size(), 1u) << Set.Describe();
  // Error code 0x03058002 from the front page's caller GUID, with the variable's record.
  EXPECT_EQ(Set.StatusCodes[0].rfind("00000002 03058002 0 462CAA21-7614-4503-836E-8AB6F4662331 "
                                     "F6EE6DBB-D67F-4EA0-8B96-6A71B19D84AD 61DFE48BCA93D211AA0D00E098032B8C",
                                     0),
            0u)
      << Set.StatusCodes[0];

  ShellRun Recovery = Probe(std::string("recovery 1 Recovery ") + kProbePath);
  EXPECT_LINE(Recovery, "stored PlatformRecovery0001: Success");
  const shell_test::Variable *Stored = Recovery.FindVariable(u"PlatformRecovery0001", kGlobalVariableGuid);
  ASSERT_NE(Stored, nullptr);
  EXPECT_EQ(Stored->Attributes, 6u);
}

TEST_P(BootManagerProbeTest, ARemovedConsoleLeavesConOut) {
  ImageRunOptions WithSecond;
  WithSecond.HostArgs = {"--second-console"};
  ShellRun First = Probe("consoles", WithSecond);
  EXPECT_EQ(First.ExitCode, 0) << First.Describe();
  const Bytes *Both = Global(First, u"ConOut");
  ASSERT_NE(Both, nullptr);
  EXPECT_EQ(*Both, *Global(First, u"ConOutDev"));  // both consoles

  ShellRun Later = Probe("consoles");
  EXPECT_EQ(Later.ExitCode, 0) << Later.Describe();
  EXPECT_LINE(Later, "consoles: Success, output VenHw(5A6F726E-436F-6E73-6F6C-650000000001)");
  EXPECT_EQ(*Global(Later, u"ConOut"), *Global(Later, u"ConInDev"));  // the screen alone
  EXPECT_LT(Global(Later, u"ConOut")->size(), Both->size());
}

TEST_P(BootManagerProbeTest, ADisplayOutputStaysWhileItsVideoControllerIsThere) {
  // ConOut: the graphics fixture's display output (PciRoot(0)/Pci(2,0)/AcpiAdr(0x80010100)).
  Bytes Display = {2, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0,    0,    0,    0,    1,    1, 6,
                   0, 0, 2,  2, 3,    8,    0,    0x00, 0x01, 0x01, 0x80, 0x7F, 0xFF, 4, 0};
  shell_test::WriteVariableFile(VarFile(),
                                {shell_test::MakeVariable(kGlobalVariableGuid, "ConOut", Display)});
  ImageRunOptions Graphics;
  Graphics.HostArgs = {"--fixtures=graphics"};
  ShellRun With = Probe("consoles", Graphics);
  EXPECT_EQ(*Global(With, u"ConOut"), Display) << With.Describe();
  // The machine without the video controller: the instance goes, and so does ConOut.
  ShellRun Without = Probe("consoles");
  EXPECT_EQ(Global(Without, u"ConOut"), nullptr) << Without.Describe();
}

TEST_P(BootManagerProbeTest, PopUpsOnTwoScreens) {
  for (const char *Screen : {"80x25", "100x31"}) {
    ImageRunOptions Options;
    Options.Screen = Screen;
    Options.Keys = "{Enter}";
    ShellRun Run =
        Probe("popup \"Configuration changed. Reset to apply it Now.\" \"Press ENTER to reset\"", Options);
    // The pop-up draws without line ends: the key's line follows its bottom border.
    EXPECT_SHOWS(Run, "┘key 0000 000D: Success");
    // 45 columns inside: the box starts at (COLUMNS - 47) / 2.
    size_t Columns = std::string(Screen) == "80x25" ? 80 : 100;
    std::string Pad((Columns - 47) / 2, ' ');
    EXPECT_NE(Run.Screen.find(Pad + "│Configuration changed. Reset to apply it Now.│"), std::string::npos)
        << Run.Screen;
    EXPECT_NE(Run.Screen.find(Pad + "│            Press ENTER to reset             │"), std::string::npos)
        << Run.Screen;
  }
}

TEST_P(BootManagerProbeTest, DispatchStartsTheDriversOnce) {
  ImageRunOptions Options;
  Options.HostArgs = {"--dispatch=" + FlavourImage("ZornPkg/TestImages/HostProbe", "HostProbeDriver")};
  // The console's path and a node no driver produces: the same handle twice, so the
  // dispatcher runs; the driver refuses to start without options, which ends the connect.
  ShellRun Run =
      Probe("connect VenHw(5A6F726E-436F-6E73-6F6C-650000000001)/VenHw(5A6F726E-0000-0000-0000-000000000009)",
            Options);
  EXPECT_LINE(Run, "connect: Invalid Parameter");
  ShellRun Without = Probe(
      "connect VenHw(5A6F726E-436F-6E73-6F6C-650000000001)/VenHw(5A6F726E-0000-0000-0000-000000000009)");
  EXPECT_LINE(Without, "connect: Not Found");
}

TEST_P(BootManagerProbeTest, RefreshFollowsTheVolumesAndKeepsTheUsersOptions) {
  WriteFile("app.efi", "MZ", 1);
  ImageRunOptions Two;
  Two.Volumes = {0, 1};
  ShellRun First = Probe("refresh", Two);
  ASSERT_EQ(First.ExitCode, 0) << First.Describe();
  ASSERT_EQ(First.Lines.size(), 3u) << First.Describe();
  EXPECT_NE(First.Lines[0].find("\"UEFI Non-Block Boot Device\""), std::string::npos) << First.Lines[0];
  EXPECT_NE(First.Lines[1].find("\"UEFI Non-Block Boot Device 2\""), std::string::npos) << First.Lines[1];
  EXPECT_NE(First.Lines[1].find("(automatic)"), std::string::npos);

  // The user's own option on the second volume, from bcfg.
  shell_test::RunOptions Options;
  Options.VarFile = VarFile();
  ShellRun Shell = RunScript({"bcfg boot add 2 fs1:\\app.efi Mine"}, Options);
  ASSERT_NE(Global(Shell, u"Boot0002"), nullptr) << Shell.Describe();

  // The second volume gone: its automatic option goes, the user's stays.
  ImageRunOptions One;
  One.Volumes = {0};
  ShellRun Later = Probe("refresh", One);
  ASSERT_EQ(Later.Lines.size(), 3u) << Later.Describe();
  EXPECT_NE(Later.Lines[0].find("\"UEFI Non-Block Boot Device\""), std::string::npos) << Later.Lines[0];
  EXPECT_EQ(Later.Lines[1].rfind("Boot0002 attr=00000001 \"Mine\"", 0), 0u) << Later.Lines[1];
  EXPECT_EQ(Global(Later, u"Boot0001"), nullptr);
}

TEST_P(BootManagerProbeTest, ThePlatformMayReplaceTheAutomaticOptions) {
  ImageRunOptions Two;
  Two.Volumes = {0, 1};
  Two.HostArgs = {"--platform-boot-manager", "1"};
  ShellRun Run = Probe("refresh", Two);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_NE(Run.DebugLog.find("[host] platform refresh 2 -> 1\n"), std::string::npos) << Run.DebugLog;
  ASSERT_EQ(Run.Lines.size(), 2u) << Run.Describe();
  EXPECT_NE(Run.Lines[0].find("\"UEFI Non-Block Boot Device\""), std::string::npos) << Run.Lines[0];
  EXPECT_NE(Run.Lines[0].find("(automatic)"), std::string::npos) << Run.Lines[0];
  EXPECT_EQ(Global(Run, u"Boot0001"), nullptr);
  // Without the interface the second volume's option comes back.
  Two.HostArgs.clear();
  ShellRun Plain = Probe("refresh", Two);
  EXPECT_NE(Global(Plain, u"Boot0001"), nullptr) << Plain.Describe();
}

// Automatic options are named from what each kind of device reports: identify data
// (its words byte-swapped), inquiry data at its fields' widths (blank-padded, no zero
// byte), the NVMe controller's identify with the namespace, USB strings, network paths.
TEST_P(BootManagerProbeTest, DescriptionsPerDeviceKind) {
  const std::string Net = "PciRoot(0x0)/Pci(0x19,0x0)/MAC(020000000001,0x1)/";
  const std::string Served = ",file=" + (Scratch() / "served").string();
  std::ofstream(Scratch() / "served") << "MZ";
  struct Case {
    std::string Volume;                 // the volume's options
    std::vector<std::string> HostArgs;  // further devices
    std::string Description;
  };
  const Case Cases[] = {
      {",bus=sata,identity=ZORN HARDDISK:ZV0001", {}, "UEFI ZORN HARDDISK ZV0001 "},
      {",bus=ata,identity=ZORN ATA DISK:A1", {}, "UEFI ZORN ATA DISK A1 "},
      {",bus=scsi,identity=ZORN:ZORN HARDDISK", {}, "UEFI ZORN ZORN HARDDISK "},
      // Fields that fill their widths: eight and sixteen characters, nothing after them.
      {",bus=scsi,identity=ZORNZORNX:ABCDEFGHIJKLMNOPQ", {}, "UEFI ZORNZORN ABCDEFGHIJKLMNOP"},
      {",bus=nvme,identity=ZORN NVME:NV42", {}, "UEFI ZORN NVME NV42 1"},
      {",bus=usb,usb=0781:5567:SN7", {}, "UEFI Zorn Flash Disk SN7"},
      {",bus=usb,disk", {}, "UEFI USB Device"},
      {",bus=sata,disk", {}, "UEFI Hard Drive"},
      {"",
       {"--load-file", Net + "IPv4(0.0.0.0)/Uri(http://boot.test/a.efi)" + Served},
       "UEFI HTTPv4 (MAC:020000000001)"},
      {"", {"--load-file", Net + "IPv6(::)" + Served}, "UEFI PXEv6 (MAC:020000000001)"},
      {"", {"--load-file", Net + "IPv4(0.0.0.0)" + Served}, "UEFI PXEv4 (MAC:020000000001)"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Volume + " " + (C.HostArgs.empty() ? "" : C.HostArgs[1]));
    std::filesystem::remove(VarFile());
    SetVolumeOptions(0, C.Volume);
    ImageRunOptions One;
    One.Volumes = {0};
    One.HostArgs = C.HostArgs;
    ShellRun Run = Probe("refresh", One);
    ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
    EXPECT_NE(Run.Transcript.find("\"" + C.Description + "\""), std::string::npos) << Run.Describe();
  }
}

// Booting: HostProbe.efi (a PE32+ application, or its driver build) on the volumes.
class BootManagerBootTest : public BootManagerProbeTest {
 protected:
  void SetUp() override {
    BootManagerProbeTest::SetUp();
    if (IsSkipped()) return;
    Application = EfiImage("ZornPkg/TestImages/HostProbe", "HostProbe");
    Driver = EfiImage("ZornPkg/TestImages/HostProbe", "HostProbeDriver");
    if (Application.empty() || Driver.empty()) GTEST_SKIP() << "the efi HostProbe images are not built";
  }
  void PutImage(const std::string &Image, size_t VolumeIndex) {
    std::ifstream In(Image, std::ios::binary);
    WriteFile("EFI/BOOT/BOOTX64.EFI", std::string(std::istreambuf_iterator<char>(In), {}), VolumeIndex);
  }
  static Bytes Ucs2z(const std::string &Text) {
    Bytes B;
    for (char C : Text) B.insert(B.end(), {(uint8_t)C, 0});
    B.insert(B.end(), {0, 0});
    return B;
  }
  // A boot option of our own: a file-path node (a file short form) and optional data.
  static Bytes FileOption(const std::string &Description, const std::string &File, const Bytes &Optional) {
    Bytes Name = Ucs2z(File);
    Bytes B = {1, 0, 0, 0, (uint8_t)(Name.size() + 8), 0};
    Bytes D = Ucs2z(Description);
    B.insert(B.end(), D.begin(), D.end());
    B.insert(B.end(), {4, 4, (uint8_t)(Name.size() + 4), 0});
    B.insert(B.end(), Name.begin(), Name.end());
    B.insert(B.end(), {0x7F, 0xFF, 4, 0});
    B.insert(B.end(), Optional.begin(), Optional.end());
    return B;
  }
  std::string Application, Driver;
};

TEST_P(BootManagerBootTest, TheAutomaticOptionStartsTheRemovableMediaFile) {
  PutImage(Application, 0);
  ImageRunOptions One;
  One.Volumes = {0};
  ASSERT_EQ(Probe("refresh", One).ExitCode, 0);
  ShellRun Boot = Probe("boot Boot0000", One);
  // The marker is not passed as load options: HostProbe gets none and refuses.
  EXPECT_LINE(Boot, "boot Boot0000: Invalid Parameter");
  EXPECT_EQ(Boot.ExitCode, 128 + 2) << Boot.Describe();
  EXPECT_EQ(
      Boot.StatusCodes,
      (std::vector<std::string>{
          "00000001 03051001 0 462CAA21-7614-4503-836E-8AB6F4662331 - -",
          "00000001 03058000 0 462CAA21-7614-4503-836E-8AB6F4662331 - -",
          "00000001 03058001 0 462CAA21-7614-4503-836E-8AB6F4662331 - -",
          "40000002 03051003 0 462CAA21-7614-4503-836E-8AB6F4662331 335984BD-E805-409A-B8F8-D27ECE5FF7A6 "
          "000000000200000000000080",
      }));
  EXPECT_EQ(Global(Boot, u"BootCurrent"), nullptr);
}

// The Shell as the removable-media file of an ESP, booted through the volume's automatic
// option: it runs what is typed, and its exit returns to the boot manager.
TEST_P(BootManagerBootTest, TheShellBootsFromItsAutomaticOption) {
  // A PE32+ image in either flavour: the boot manager boots only those.
  std::string Shell = EfiImage("ShellPkg/Application/Shell", "Shell");
  if (Shell.empty()) GTEST_SKIP() << "the efi Shell is not built";
  PutImage(Shell, 0);
  ImageRunOptions One;
  One.Volumes = {0};
  ASSERT_EQ(Probe("refresh", One).ExitCode, 0);
  One.Keys = "{Esc}echo booted-shell{Enter}exit{Enter}";
  ShellRun Boot = Probe("boot Boot0000", One);
  EXPECT_LINE(Boot, "booted-shell");
  EXPECT_LINE(Boot, "boot Boot0000: Success");
  EXPECT_NE(Boot.DebugLog.find("[Bds]Booting UEFI Non-Block Boot Device"), std::string::npos)
      << Boot.DebugLog;
  EXPECT_EQ(Global(Boot, u"BootCurrent"), nullptr);
}

TEST_P(BootManagerBootTest, AFileShortFormPassesOverADriverToTheNextFileSystem) {
  PutImage(Driver, 0);
  PutImage(Application, 1);
  shell_test::WriteVariableFile(
      VarFile(),
      {shell_test::MakeVariable(kGlobalVariableGuid, "BootOrder", Order({1})),
       shell_test::MakeVariable(kGlobalVariableGuid, "Boot0001",
                                FileOption("Short", "\\EFI\\BOOT\\BOOTX64.EFI", Ucs2z("boot 5")))});
  ImageRunOptions Two;
  Two.Volumes = {0, 1};
  ShellRun Boot = Probe("boot Boot0001", Two);
  EXPECT_EQ(Boot.ExitCode, 5) << Boot.Describe();
  EXPECT_LINE(Boot, "options 62 00 6F 00 6F 00 74 00 20 00 35 00 00 00");
  EXPECT_LINE(Boot, "BootCurrent 1");
  EXPECT_LINE(Boot, "parent null");
  EXPECT_NE(Boot.DebugLog.find("[Bds] Expand \\EFI\\BOOT\\BOOTX64.EFI -> "
                               "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x1,0xFFFF,0x0)/"),
            std::string::npos)
      << Boot.DebugLog;
  EXPECT_EQ(Global(Boot, u"BootCurrent"), nullptr);
}

TEST_P(BootManagerBootTest, ATemporaryOptionIsGoneOnceTheImageReturns) {
  PutImage(Application, 0);
  ImageRunOptions One;
  One.Volumes = {0};
  ShellRun Boot = Probe("boot-path \\EFI\\BOOT\\BOOTX64.EFI \"boot 0\"", One);
  EXPECT_EQ(Boot.ExitCode, 0) << Boot.Describe();
  EXPECT_LINE(Boot, "BootCurrent 0");
  EXPECT_LINE(Boot, "boot-path: Success");
  EXPECT_EQ(Global(Boot, u"Boot0000"), nullptr);
  EXPECT_EQ(Global(Boot, u"BootCurrent"), nullptr);
  // A directory is no image: nothing to boot, reported as such.
  ShellRun Directory = Probe("boot-path \\EFI", One);
  EXPECT_LINE(Directory, "boot-path: Not Found");
  ASSERT_FALSE(Directory.StatusCodes.empty());
  EXPECT_EQ(Directory.StatusCodes.back(),
            "40000002 03051002 0 462CAA21-7614-4503-836E-8AB6F4662331 335984BD-E805-409A-B8F8-D27ECE5FF7A6 "
            "000000000E00000000000080");
  EXPECT_EQ(Global(Directory, u"Boot0000"), nullptr);
  EXPECT_EQ(Global(Directory, u"BootCurrent"), nullptr);
}

TEST_P(BootManagerBootTest, APartitionShortFormFollowsTheDiskAcrossPciSlots) {
  PutImage(Application, 0);
  SetVolumeOptions(0, ",disk");
  const std::string Partition = "HD(1,GPT,4E524F5A-0000-4000-8000-000000000000,0x800,0x100000)";
  ImageRunOptions Here;
  Here.Volumes = {0};
  ShellRun First = Probe("boot-path " + Partition + "/\\EFI\\BOOT\\BOOTX64.EFI \"boot 0\"", Here);
  EXPECT_LINE(First, "boot-path: Success");
  const shell_test::Variable *Cache = First.FindVariable(u"HDDP", "FAB7E9E1-39DD-4F2B-8408-E20E906CB6DE");
  ASSERT_NE(Cache, nullptr) << First.Describe();
  Bytes Before = Cache->Data;

  SetVolumeOptions(0, ",disk,pci=3.0");
  ShellRun Moved = Probe("boot-path " + Partition + "/\\EFI\\BOOT\\BOOTX64.EFI \"boot 0\"", Here);
  EXPECT_LINE(Moved, "boot-path: Success");
  Cache = Moved.FindVariable(u"HDDP", "FAB7E9E1-39DD-4F2B-8408-E20E906CB6DE");
  ASSERT_NE(Cache, nullptr);
  // The new place first, the old one after it.
  ASSERT_GT(Cache->Data.size(), Before.size());
  EXPECT_EQ(Bytes(Cache->Data.end() - (long)Before.size(), Cache->Data.end()), Before);
  EXPECT_NE(Moved.DebugLog.find("Pci(0x3,0x0)"), std::string::npos);
}

// The order of the boot events in the debug log; npos for a missing one.
static std::vector<size_t> EventPositions(const std::string &Log, const std::vector<std::string> &Events) {
  std::vector<size_t> At;
  for (const std::string &Event : Events) At.push_back(Log.find("[host] " + Event + "\n"));
  return At;
}

TEST_P(BootManagerBootTest, TheImageRunsUnderTheWatchdogAfterReadyToBoot) {
  PutImage(Application, 0);
  ImageRunOptions One;
  One.Volumes = {0};
  One.HostArgs = {"--boot-logo"};
  ShellRun Boot = Probe("boot-path \\EFI\\BOOT\\BOOTX64.EFI \"boot 0\"", One);
  EXPECT_LINE(Boot, "boot-path: Success");
  std::vector<size_t> At =
      EventPositions(Boot.DebugLog, {"ready to boot", "watchdog 300", "watchdog 0", "boot logo cleared"});
  for (size_t Index = 0; Index < At.size(); Index++) {
    ASSERT_NE(At[Index], std::string::npos) << Index << "\n" << Boot.DebugLog;
    if (Index > 0) EXPECT_LT(At[Index - 1], At[Index]) << Boot.DebugLog;
  }
  // The image started between the two watchdog calls.
  size_t Started = Boot.DebugLog.find("[Bds]Booting");
  EXPECT_LT(Started, At[1]);

  // Nothing to start: ready to boot is signalled, the watchdog never armed.
  ShellRun Directory = Probe("boot-path \\EFI", One);
  EXPECT_LINE(Directory, "boot-path: Not Found");
  At = EventPositions(Directory.DebugLog, {"ready to boot", "watchdog 300", "boot logo cleared"});
  EXPECT_NE(At[0], std::string::npos) << Directory.DebugLog;
  EXPECT_EQ(At[1], std::string::npos) << Directory.DebugLog;
  EXPECT_EQ(At[2], std::string::npos) << Directory.DebugLog;
}

// "MemoryTypeInformation" from the memory-type HOB (previous pages) and table (current
// pages): grown by a quarter where more is in use, shrunk only with defaults, at least 4
// pages, untouched in recovery.
TEST_P(BootManagerBootTest, MemoryTypeSizingFollowsTheBootMode) {
  PutImage(Application, 0);
  struct Case {
    const char *Mode;
    const char *Rows;
    Bytes Expected;  // empty: no variable written
  };
  auto Pairs = [](std::initializer_list<uint32_t> Values) {
    Bytes B;
    for (uint32_t V : Values)
      for (int Shift = 0; Shift < 32; Shift += 8) B.push_back((uint8_t)(V >> Shift));
    return B;
  };
  const Case Cases[] = {
      {"0", "3:10:20,4:100:40,6:0:0", Pairs({3, 25, 4, 100, 6, 0, 15, 0})},
      {"4", "3:10:20,4:100:40,6:0:0", Pairs({3, 25, 4, 50, 6, 0, 15, 0})},
      {"0", "9:2:1", Pairs({9, 4, 15, 0})},
      {"0x20", "3:10:20", {}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(C.Mode) + " " + C.Rows);
    std::filesystem::remove(VarFile());
    ImageRunOptions One;
    One.Volumes = {0};
    One.HostArgs = {"--boot-mode", C.Mode, "--memory-types", C.Rows};
    ShellRun Boot = Probe("boot-path \\EFI\\BOOT\\BOOTX64.EFI \"boot 0\"", One);
    EXPECT_LINE(Boot, "boot-path: Success");
    const shell_test::Variable *Sizing =
        Boot.FindVariable(u"MemoryTypeInformation", "4C19049F-4137-4DD3-9C10-8B97A83FFDFA");
    if (C.Expected.empty()) {
      EXPECT_EQ(Sizing, nullptr);
    } else {
      ASSERT_NE(Sizing, nullptr) << Boot.Describe();
      EXPECT_EQ(Sizing->Data, C.Expected);
    }
  }
  // A stored sizing is rewritten only when a row changed, or always with defaults.
  const char kSizingGuid[] = "4C19049F-4137-4DD3-9C10-8B97A83FFDFA";
  for (const char *Mode : {"0", "4"}) {
    SCOPED_TRACE(Mode);
    shell_test::WriteVariableFile(VarFile(), {shell_test::MakeVariable(kSizingGuid, "MemoryTypeInformation",
                                                                       Pairs({3, 99, 15, 0}), 3)});
    ImageRunOptions One;
    One.Volumes = {0};
    One.HostArgs = {"--boot-mode", Mode, "--memory-types", "3:25:20"};
    ShellRun Boot = Probe("boot-path \\EFI\\BOOT\\BOOTX64.EFI \"boot 0\"", One);
    const shell_test::Variable *Sizing = Boot.FindVariable(u"MemoryTypeInformation", kSizingGuid);
    ASSERT_NE(Sizing, nullptr) << Boot.Describe();
    EXPECT_EQ(Sizing->Data, std::string(Mode) == "0" ? Pairs({3, 99, 15, 0}) : Pairs({3, 25, 15, 0}));
  }
}

// Network boots through load-file devices: a URI short form finds the device that serves
// that URI; a disk image becomes a RAM disk below the device, booted through its file
// system and unregistered (its pages freed) once the image returns.
TEST_P(BootManagerBootTest, AUriShortFormBootsFromALoadFileDevice) {
  const std::string Device = "PciRoot(0x0)/Pci(0x19,0x0)/MAC(020000000001,0x1)/IPv4(0.0.0.0)/";
  const std::string Uri = "Uri(http://boot.test/probe.efi)";
  struct Case {
    std::string Served;  // the device's options after its path
    std::string Asked;   // the boot path
    std::string Outcome;
  };
  PutImage(Application, 1);
  const Case Cases[] = {
      {",file=" + Application, Uri, "Success"},
      {",file=" + Application, "Uri(http://boot.test/other.efi)", "Not Found"},
      {",file=" + Application + ",short", Uri, "Not Found"},
      {",disk=" + Volume(1).string(), Uri, "Success"},
      {",disk=" + Volume(1).string() + ",short", Uri, "Not Found"},
      // Whole network paths: node by node, IP nodes of one kind whatever their addresses.
      {",file=" + Application, Device + Uri, "Success"},
      {",file=" + Application, "PciRoot(0x0)/Pci(0x19,0x0)/MAC(020000000001,0x1)/IPv4(0.0.0.9)/" + Uri,
       "Success"},
      {",file=" + Application, "PciRoot(0x0)/Pci(0x19,0x0)/MAC(020000000001,0x1)/IPv6(::)/" + Uri,
       "Not Found"},
      {",file=" + Application, "PciRoot(0x0)/Pci(0x19,0x0)/MAC(020000000002,0x1)/IPv4(0.0.0.0)/" + Uri,
       "Not Found"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Served + " " + C.Asked);
    ImageRunOptions One;
    One.Volumes = {0};
    One.HostArgs = {"--load-file", Device + Uri + C.Served};
    ShellRun Boot = Probe("boot-path " + C.Asked + " \"boot 0\"", One);
    EXPECT_LINE(Boot, "boot-path: " + C.Outcome);
    EXPECT_EQ(Global(Boot, u"BootCurrent"), nullptr);
    bool Disk = C.Served.find("disk=") != std::string::npos;
    size_t Registered = Boot.DebugLog.find("[host] ram disk register ");
    size_t Unregistered = Boot.DebugLog.find("[host] ram disk unregister ");
    EXPECT_EQ(Registered != std::string::npos, Disk) << Boot.DebugLog;
    // Every RAM disk the boot made is gone again, booted or not.
    EXPECT_EQ(Unregistered != std::string::npos, Disk) << Boot.DebugLog;
    if (C.Outcome != "Success") continue;
    EXPECT_LINE(Boot, "BootCurrent 0");
    size_t Expanded = Boot.DebugLog.find(" -> PciRoot(0x0)/Pci(0x19,0x0)/MAC(020000000001,0x1)/IPv4(");
    EXPECT_NE(Expanded, std::string::npos) << Boot.DebugLog;
    if (Disk) {
      EXPECT_NE(Boot.DebugLog.find("/VirtualDisk(", Expanded), std::string::npos) << Boot.DebugLog;
      EXPECT_NE(Boot.DebugLog.find("\\EFI\\BOOT\\BOOTX64.EFI", Expanded), std::string::npos);
      // Unregistered after the image ran.
      EXPECT_LT(Boot.DebugLog.find("[host] watchdog 300"), Unregistered) << Boot.DebugLog;
    }
  }
}

// USB short forms: the USB I/O device behind the USB host controller is matched by its
// identity (serial compared at its end) or its interface's class, then booted through the
// removable-media file of its disk.
TEST_P(BootManagerBootTest, UsbShortFormsFindTheFlashDisk) {
  PutImage(Application, 0);
  SetVolumeOptions(0, ",bus=usb,usb=0781:5567:SN0042");
  const std::pair<const char *, const char *> Cases[] = {
      {"UsbWwid(0x781,0x5567,0x0,SN0042)", "Success"},
      {"UsbWwid(0x781,0x5567,0x0,0042)", "Success"},
      {"UsbWwid(0x781,0x5567,0x0,SN0043)", "Not Found"},
      {"UsbWwid(0x781,0x5567,0x1,SN0042)", "Not Found"},
      {"UsbClass(0xFFFF,0xFFFF,0x8,0x6,0x50)", "Success"},
      {"UsbClass(0x781,0xFFFF,0x3,0xFF,0xFF)", "Not Found"},
  };
  ImageRunOptions One;
  One.Volumes = {0};
  One.HostArgs = {"--fixtures", "pci"};
  // The automatic option is named from the device's strings.
  ShellRun Refresh = Probe("refresh", One);
  ASSERT_FALSE(Refresh.Lines.empty()) << Refresh.Describe();
  EXPECT_NE(Refresh.Lines[0].find("\"UEFI Zorn Flash Disk SN0042\""), std::string::npos) << Refresh.Lines[0];
  for (const auto &[Path, Outcome] : Cases) {
    SCOPED_TRACE(Path);
    ShellRun Boot = Probe(std::string("boot-path ") + Path + " \"boot 0\"", One);
    EXPECT_LINE(Boot, std::string("boot-path: ") + Outcome);
    if (std::string(Outcome) != "Success") continue;
    EXPECT_NE(Boot.DebugLog.find(std::string("[Bds] Expand ") + Path +
                                 " -> PciRoot(0x0)/Pci(0x1D,0x0)/USB(0x0,0x0)/HD(1,GPT,"),
              std::string::npos)
        << Boot.DebugLog;
    // A temporary option beside the automatic Boot0000.
    EXPECT_LINE(Boot, "BootCurrent 1");
    EXPECT_EQ(Global(Boot, u"Boot0001"), nullptr);
  }
}

// Firmware-volume files: the boot manager's own application file boots without ready to
// boot; another file through its memory-mapped short form, found in the volume; a raw
// file that is no PE image and a file the volume lacks boot nothing.
TEST_P(BootManagerBootTest, FirmwareFilesBootFromTheirVolume) {
  const std::string Volume = "Fv(5A6F726E-4676-0000-0000-000000000001)";
  const std::string Menu = "FvFile(462CAA21-7614-4503-836E-8AB6F4662331)";
  const std::string Other = "FvFile(5A6F726E-0000-0000-0000-00000000A001)";
  const std::string Text = (Scratch() / "notes.txt").string();
  std::ofstream(Text) << "not an image";
  const std::vector<std::string> Files = {
      "--fv-file", "462CAA21-7614-4503-836E-8AB6F4662331:" + Application,
      "--fv-file", "5A6F726E-0000-0000-0000-00000000A001:" + Application,
      "--fv-file", "5A6F726E-0000-0000-0000-00000000A002:" + Text + ":raw"};
  struct Case {
    std::string Path;
    std::string Outcome;
    bool ReadyToBoot;
  };
  const Case Cases[] = {
      {Volume + "/" + Menu, "Success", false},
      {"MemoryMapped(0xB,0x0,0xFFF)/" + Other, "Success", true},
      {"MemoryMapped(0xB,0x0,0xFFF)/FvFile(5A6F726E-0000-0000-0000-00000000A002)", "Not Found", true},
      {"MemoryMapped(0xB,0x0,0xFFF)/FvFile(5A6F726E-0000-0000-0000-00000000A003)", "Not Found", true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Path);
    ImageRunOptions One;
    One.Volumes = {0};
    One.HostArgs = Files;
    ShellRun Boot = Probe("boot-path " + C.Path + " \"boot 0\"", One);
    EXPECT_LINE(Boot, "boot-path: " + C.Outcome);
    EXPECT_EQ(Boot.DebugLog.find("[host] ready to boot") != std::string::npos, C.ReadyToBoot)
        << Boot.DebugLog;
    if (C.Outcome != "Success") continue;
    EXPECT_LINE(Boot, "BootCurrent 0");
    EXPECT_NE(Boot.DebugLog.find(" -> " + Volume + "/FvFile("), std::string::npos) << Boot.DebugLog;
  }
}

SHELL_COMMAND_TEST_SUITE(BootManagerProbeTest);
SHELL_COMMAND_TEST_SUITE(BootManagerBootTest);

}  // namespace
