// Sorvane end to end in zorn-host (host and efi builds): the configuration database
// (Corvath), the display engine and the front page probe started as drivers, the test's
// volume as the ESP, a variable file, keys and {Snap}. What is checked is the screen the user sees (banner, entries, pages), the
// variables left behind, the boots on the debug log and the console modes the graphics
// stand-in logs.
#include <HostPlatform/Platform.h>
#include <ShellCommandHarness.h>
#include <SmbiosProtocol.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using shell_test::ImageRunOptions;
using shell_test::kGlobalVariableGuid;
using shell_test::ShellRun;
using Bytes = std::vector<uint8_t>;

struct Snap {
  std::vector<std::string> Rows;
  std::string Text() const {
    std::string All;
    for (const std::string &Row : Rows) All += Row + "\n";
    return All;
  }
};

// The text rows of every {Snap} (each followed by as many attribute rows).
std::vector<Snap> ReadSnaps(const std::string &Path) {
  std::ifstream In(Path);
  std::vector<std::string> Lines;
  for (std::string Line; std::getline(In, Line);) Lines.push_back(Line);
  std::vector<Snap> Snaps;
  for (size_t At = 0; At < Lines.size(); At++) {
    if (Lines[At].rfind("== snap ", 0) != 0) continue;
    size_t End = At + 1;
    while (End < Lines.size() && Lines[End].rfind("== snap ", 0) != 0) End++;
    size_t Rows = (End - At - 1) / 2;
    Snap S;
    for (size_t Row = 0; Row < Rows; Row++) S.Rows.push_back(Lines[At + 1 + Row]);
    Snaps.push_back(S);
    At = End - 1;
  }
  return Snaps;
}

Bytes Ucs2z(const std::string &Text) {
  Bytes B;
  for (char C : Text) B.insert(B.end(), {(uint8_t)C, 0});
  B.insert(B.end(), {0, 0});
  return B;
}

// A load option: attributes, description, one path node, the end node, optional data.
Bytes Option(uint32_t Attributes, const std::string &Description, const Bytes &Node,
             const Bytes &Optional = {}) {
  Bytes B = {(uint8_t)Attributes, (uint8_t)(Attributes >> 8), 0, 0, (uint8_t)(Node.size() + 4), 0};
  Bytes D = Ucs2z(Description);
  B.insert(B.end(), D.begin(), D.end());
  B.insert(B.end(), Node.begin(), Node.end());
  B.insert(B.end(), {0x7F, 0xFF, 4, 0});
  B.insert(B.end(), Optional.begin(), Optional.end());
  return B;
}
Bytes FileNode(const std::string &File) {
  Bytes Name = Ucs2z(File);
  Bytes Node = {4, 4, (uint8_t)(Name.size() + 4), 0};
  Node.insert(Node.end(), Name.begin(), Name.end());
  return Node;
}
// A BBS node of device type Type (sub-type 1), with an empty description.
Bytes BbsNode(uint16_t Type) {
  return {5, 1, 9, 0, (uint8_t)Type, (uint8_t)(Type >> 8), 0, 0, 0};
}
Bytes Order(std::initializer_list<uint16_t> Numbers) {
  Bytes B;
  for (uint16_t N : Numbers) B.insert(B.end(), {(uint8_t)N, (uint8_t)(N >> 8)});
  return B;
}

class SorvaneTest : public shell_test::ShellCommandTest {
 protected:
  std::string VarFile() { return (Scratch() / "vars.bin").string(); }
  std::string Sorvane() { return FlavourImage("ZornModulePkg/Application/Sorvane", "Sorvane"); }
  // Every run serves the tokens through the system's configuration database: Corvath,
  // started first from the system volume, over the HOB list of a hosted pre-memory boot
  // (so its tokens are numbered after the pre-memory ones, 0x1B on). "--pcd" values are
  // set through it once it is there.
  std::string Corvath() { return FlavourImage("ZornModulePkg/Universal/PCD/Dxe", "Corvath"); }
  static std::vector<std::string> CorvathHostArgs() {
    return {"--no-host-pcd", "--fv", CORVATH_SYSTEM_VOLUME, "--hob-list", CORVATH_SYSTEM_HOB_LIST};
  }
  void UseCorvath(ImageRunOptions &Options) {
    Options.Drivers.insert(Options.Drivers.begin(), Corvath());
    std::vector<std::string> Args = CorvathHostArgs();
    Options.HostArgs.insert(Options.HostArgs.begin(), Args.begin(), Args.end());
  }
  // Sorvane with the display engine (and the probe's form sets), on the ESP, with the
  // graphics output on the console and the test's SMBIOS records.
  ShellRun Run(const std::string &Keys, ImageRunOptions Options = {}, bool Probe = true,
               bool Scripted = false) {
    std::string SnapFile = (Scratch() / ("snaps" + std::to_string(Runs++))).string();
    Options.Drivers.insert(Options.Drivers.begin(),
                           Scripted ? FlavourImage("ZornPkg/TestImages/SetupScript", "SetupScript")
                                    : FlavourImage("ZornModulePkg/Universal/VintrelDxe", "Vintrel"));
    if (Probe) Options.Drivers.push_back(FlavourImage("ZornPkg/TestImages/FrontPageProbe", "FrontPageProbe"));
    UseCorvath(Options);
    Options.Keys = Keys;
    if (Options.VarFile.empty()) Options.VarFile = VarFile();
    if (Options.Volumes.empty()) Options.Volumes = {0};
    Volume(0);
    Options.HostArgs.insert(Options.HostArgs.end(), {"--console-graphics", "--smbios=" + SmbiosFile(Smbios),
                                                     "--dump-screens=" + SnapFile});
    ShellRun R = RunImage(Sorvane(), Options);
    Snaps = ReadSnaps(SnapFile);
    return R;
  }
  // The records of the next runs (StandardRecords when empty).
  Bytes Smbios;
  // Types 0 and 1, an empty socket and two populated processors (2400 and 1000 MHz),
  // two memory ranges of 2 GiB and 1 GiB.
  static Bytes StandardRecords() {
    using host_smbios::AppendStructure;
    Bytes T;
    AppendStructure(T, 0, 0, {1, 2, 0, 0xE8, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                    {"Zorn", "Firmware 4.2", "12/27/2026"});
    Bytes System = {1, 2, 3, 4};
    System.resize(23, 0);
    AppendStructure(T, 1, 1, System, {"Zorn", "Test Machine", "1.0", "0"});
    for (auto [Handle, Status, MHz, Name] :
         {std::tuple<uint16_t, uint8_t, uint16_t, const char *>{2, 0x00, 3000, "Empty socket"},
          {3, 0x41, 2400, "Zorn CPU"},
          {4, 0x41, 1000, "Second CPU"}}) {
      Bytes Cpu(0x1A - 4, 0);
      Cpu[16 - 4] = 1;
      Cpu[22 - 4] = (uint8_t)MHz;
      Cpu[23 - 4] = (uint8_t)(MHz >> 8);
      Cpu[24 - 4] = Status;
      AppendStructure(T, 4, Handle, Cpu, {Name});
    }
    for (auto [Handle, Start, End] :
         {std::tuple<uint16_t, uint32_t, uint32_t>{5, 0, 0x1FFFFF}, {6, 0x200000, 0x2FFFFF}}) {
      Bytes Range(0x1F - 4, 0);
      for (int I = 0; I < 4; I++) Range[I] = (uint8_t)(Start >> (8 * I));
      for (int I = 0; I < 4; I++) Range[4 + I] = (uint8_t)(End >> (8 * I));
      AppendStructure(T, 19, Handle, Range, {});
    }
    AppendStructure(T, 127, 7, {}, {});
    return T;
  }
  std::string SmbiosFile(const Bytes &Records) {
    Bytes File = host_smbios::DumpFileBytes(Records.empty() ? StandardRecords() : Records);
    std::string Path = (Scratch() / "smbios.bin").string();
    std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char *>(File.data()), File.size());
    return Path;
  }
  void WriteVariables(const std::vector<shell_test::Variable> &Variables) {
    shell_test::WriteVariableFile(VarFile(), Variables);
  }
  static bool Logged(const ShellRun &R, const std::string &Text) {
    return R.DebugLog.find(Text) != std::string::npos;
  }
  std::vector<Snap> Snaps;
  unsigned Runs = 0;
};

// A run that zorn-host ends inside the engine's key wait never unwinds the browser's
// session: the sanitizer build's leak check would turn its exit code into its own.
template <typename F>
ShellRun WithoutLeakCheck(F Body) {
  const char *Was = std::getenv("ASAN_OPTIONS");
  std::string Saved = Was != nullptr ? Was : "";
  setenv("ASAN_OPTIONS", (Saved.empty() ? "detect_leaks=0" : Saved + ":detect_leaks=0").c_str(), 1);
  ShellRun R = Body();
  if (Was != nullptr) {
    setenv("ASAN_OPTIONS", Saved.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
  return R;
}

// Keys from the front page's first highlight (the language): Continue and Reset are the
// last two entries, reached upwards over the wrap.
const char kContinue[] = "{Up}{Up}{Enter}";
const char kReset[] = "{Up}{Enter}";

// The front page at both text sizes: the banner from the SMBIOS records (first populated
// processor only, 2 GiB + 1 GiB), the entries in order (the probe's form set with its
// title, the one without strings as "Missing String", the boot manager, the boot
// maintenance manager), Continue
// leaving with 0 and the console back in the mode it started in.
TEST_P(SorvaneTest, FrontPageOnBothScreens) {
  // 640x480 is the console's own resolution (80x25 stays); 800x600 rebuilds it at 100x31.
  struct Case {
    const char *Horizontal, *Vertical;
    size_t Columns;
  } Cases[] = {{"0x1B=640", "0x1C=480", 80}, {"0x1B=800", "0x1C=600", 100}};
  for (const Case &C : Cases) {
    ImageRunOptions Options;
    Options.HostArgs = {"--pcd", C.Horizontal, "--pcd", C.Vertical};
    ShellRun R = Run(std::string("{Snap}") + kContinue, Options);
    ASSERT_EQ(R.ExitCode, 0) << C.Columns << R.Describe();
    ASSERT_EQ(Snaps.size(), 1u) << R.Describe();
    const Snap &Front = Snaps[0];
    ASSERT_GE(Front.Rows.size(), 4u);
    EXPECT_EQ(Front.Rows[1], " Test Machine") << C.Columns;
    EXPECT_EQ(Front.Rows[2].rfind(" Zorn CPU ", 0), 0u) << Front.Rows[2];
    EXPECT_EQ(Front.Rows[3].rfind(" Firmware 4.2 ", 0), 0u) << Front.Rows[3];
    // The right-hand texts start in one column, in the right half of the screen.
    size_t Speed = Front.Rows[2].find("2.40 GHz"), Memory = Front.Rows[3].find("3072 MB RAM");
    ASSERT_NE(Speed, std::string::npos) << Front.Text();
    ASSERT_NE(Memory, std::string::npos) << Front.Text();
    EXPECT_GT(Speed, C.Columns / 2);
    EXPECT_EQ(Speed, Memory) << Front.Text();
    EXPECT_EQ(Front.Text().find("Second CPU"), std::string::npos);
    EXPECT_EQ(Front.Text().find("Empty socket"), std::string::npos);
    std::vector<std::string> Entries = {
        "Select Language", "<Standard English>",       "Probe Settings", "Missing String",
        "Boot Manager",    "Boot Maintenance Manager", "Continue",       "Reset"};
    size_t At = 0;
    for (const std::string &Entry : Entries) {
      size_t Found = Front.Text().find(Entry, At);
      EXPECT_NE(Found, std::string::npos) << Entry << " in order\n" << Front.Text();
      if (Found != std::string::npos) At = Found;
    }
    EXPECT_EQ(Snaps[0].Rows.size(), C.Columns == 80 ? 25u : 31u);
    EXPECT_EQ(Snaps[0].Rows[0].size() <= C.Columns, true);
  }
}

// The language one-of shows the current language by its name in the application's
// strings: string 1 of each package; a code without a package shows itself; French
// pages read in French.
TEST_P(SorvaneTest, LanguageNamesAndTheCurrentLanguage) {
  struct Case {
    const char *Codes;  // "PlatformLangCodes", null: absent
    const char *Current;
    const char *Shown;
    const char *Continue;
  } Cases[] = {{nullptr, "en", "<Standard English>", "Continue"},
               {nullptr, "fr", "<Standard Français>", "Continue"},
               {nullptr, "en-US", "<English>", "Continue"},
               {nullptr, "fr-FR", "<Français>", "Continuer"},
               {"en-US;xx-YY", "xx-YY", "<xx-YY>", "Continue"}};
  for (const Case &C : Cases) {
    std::vector<shell_test::Variable> Variables;
    std::string Current = C.Current;
    Variables.push_back(shell_test::MakeVariable(kGlobalVariableGuid, "PlatformLang",
                                                 Bytes(Current.begin(), Current.end() + 1)));
    if (C.Codes != nullptr) {
      std::string Codes = C.Codes;
      Variables.push_back(shell_test::MakeVariable(kGlobalVariableGuid, "PlatformLangCodes",
                                                   Bytes(Codes.begin(), Codes.end() + 1)));
    }
    WriteVariables(Variables);
    ShellRun R = Run(std::string("{Snap}") + kContinue, {}, false);
    ASSERT_EQ(R.ExitCode, 0) << C.Current << R.Describe();
    ASSERT_EQ(Snaps.size(), 1u);
    EXPECT_NE(Snaps[0].Text().find(C.Shown), std::string::npos) << C.Current << "\n" << Snaps[0].Text();
    EXPECT_NE(Snaps[0].Text().find(C.Continue), std::string::npos) << C.Current << "\n" << Snaps[0].Text();
  }
}

// Reset on the front page resets the platform cold at once.
TEST_P(SorvaneTest, ResetResetsCold) {
  ShellRun R = Run(kReset);
  EXPECT_NE(R.Stderr.find("zorn-host: reset (type 0, status"), std::string::npos) << R.Describe();
  EXPECT_FALSE(Logged(R, "Sorvane: SendForm")) << "the browser never returns";
}

// Without a form browser nothing is shown: everything registered is removed again and
// the caller learns EFI_NOT_FOUND.
TEST_P(SorvaneTest, WithoutAFormBrowser) {
  ImageRunOptions Options;
  Options.HostArgs = {"--form-browser", "off"};
  ShellRun R = Run("", Options);
  EXPECT_EQ(R.ExitCode, 128 + 14) << R.Describe();
  EXPECT_TRUE(Logged(R, "Sorvane: no form browser")) << R.DebugLog;
}

// The console modes: a graphics change sets the console tokens and rebuilds the consoles
// (there and back); the same resolution in another text mode changes only the text mode;
// a resolution no mode has leaves the console as it is and still shows the front page.
TEST_P(SorvaneTest, ConsoleModes) {
  {
    ShellRun R = Run(std::string("{Snap}") + kContinue, {}, false);
    ASSERT_EQ(R.ExitCode, 0) << R.Describe();
    ASSERT_EQ(Snaps.size(), 1u);
    EXPECT_EQ(Snaps[0].Rows.size(), 31u) << "the setup mode 800x600 gives 100x31";
    size_t Setup = R.DebugLog.find("[host] graphics mode 800x600");
    ASSERT_NE(Setup, std::string::npos) << R.DebugLog;
    size_t Tokens = R.DebugLog.find("[host] pcd set 0x20 = 0x320 (4 bytes)", Setup);
    EXPECT_NE(Tokens, std::string::npos) << R.DebugLog;
    EXPECT_NE(R.DebugLog.find("[host] pcd set 0x21 = 0x258 (4 bytes)", Setup), std::string::npos);
    EXPECT_NE(R.DebugLog.find("[host] console rebuilt 100x31", Setup), std::string::npos);
    size_t Back = R.DebugLog.find("[host] graphics mode 640x480", Setup);
    ASSERT_NE(Back, std::string::npos) << "the boot mode comes back on leaving";
    EXPECT_NE(R.DebugLog.find("[host] pcd set 0x20 = 0x280 (4 bytes)", Back), std::string::npos);
    EXPECT_NE(R.DebugLog.find("[host] console rebuilt 80x25", Back), std::string::npos);
  }
  {
    ImageRunOptions Options;
    Options.Screen = "80x50";
    Options.HostArgs = {"--pcd", "0x1B=640", "--pcd", "0x1C=480"};
    ShellRun R = Run(std::string("{Snap}") + kContinue, Options, false);
    ASSERT_EQ(R.ExitCode, 0) << R.Describe();
    ASSERT_EQ(Snaps.size(), 1u);
    EXPECT_EQ(Snaps[0].Rows.size(), 25u) << "the text mode alone changed";
    EXPECT_FALSE(Logged(R, "[host] graphics mode"));
    EXPECT_FALSE(Logged(R, "[host] pcd set")) << "the console tokens keep their values";
  }
  {
    ImageRunOptions Options;
    Options.HostArgs = {"--pcd", "0x1B=1280", "--pcd", "0x1C=1024"};
    ShellRun R = Run(std::string("{Snap}") + kContinue, Options, false);
    ASSERT_EQ(R.ExitCode, 0) << R.Describe();
    ASSERT_EQ(Snaps.size(), 1u);
    EXPECT_EQ(Snaps[0].Rows.size(), 25u);
    EXPECT_NE(Snaps[0].Text().find("Continue"), std::string::npos);
    EXPECT_FALSE(Logged(R, "[host] graphics mode"));
  }
}

// The boot manager page: BBS floppies grouped ({A, B, C} to {A, C, B}), the hidden and
// the inactive option left out but counted, so that the last listed option is question 5
// and boots Boot0005 (HostProbe, which returns success: no message); a failing boot shows
// the message and waits for a key.
TEST_P(SorvaneTest, BootManagerPageListsGroupsAndBoots) {
  std::ifstream In(EfiImage("ZornPkg/TestImages/HostProbe", "HostProbe"), std::ios::binary);
  WriteFile("HostProbe.efi", std::string(std::istreambuf_iterator<char>(In), {}));
  WriteVariables(
      {shell_test::MakeVariable(kGlobalVariableGuid, "BootOrder", Order({1, 2, 3, 4, 5, 6})),
       shell_test::MakeVariable(kGlobalVariableGuid, "Boot0001", Option(1, "Floppy A", BbsNode(1))),
       shell_test::MakeVariable(kGlobalVariableGuid, "Boot0002",
                                Option(1, "Probe B", FileNode("\\HostProbe.efi"), Ucs2z("boot 7"))),
       shell_test::MakeVariable(kGlobalVariableGuid, "Boot0003", Option(1, "Floppy C", BbsNode(0x11))),
       shell_test::MakeVariable(kGlobalVariableGuid, "Boot0004",
                                Option(9, "Hidden D", FileNode("\\HostProbe.efi"), Ucs2z("boot 4"))),
       shell_test::MakeVariable(kGlobalVariableGuid, "Boot0006",
                                Option(0, "Inactive F", FileNode("\\HostProbe.efi"), Ucs2z("boot 6"))),
       shell_test::MakeVariable(kGlobalVariableGuid, "Boot0005",
                                Option(1, "Probe E", FileNode("\\HostProbe.efi"), Ucs2z("boot 0")))});
  // Front page: up to the boot manager (above the boot maintenance manager); there, down
  // to the fourth listed option.
  ShellRun R =
      Run("{Up}{Up}{Up}{Up}{Enter}{Snap}{Down}{Down}{Down}{Enter}{Snap}{Esc}" + std::string(kContinue), {},
          false);
  ASSERT_GE(Snaps.size(), 2u) << R.Describe();
  std::string Page = Snaps[0].Text();
  size_t Heading = Page.find("Legacy Floppy"), A = Page.find("Floppy A"), C = Page.find("Floppy C"),
         B = Page.find("Probe B"), E = Page.find("Probe E");
  ASSERT_NE(Heading, std::string::npos) << Page;
  EXPECT_TRUE(Heading < A && A < C && C < B && B < E) << Page;
  EXPECT_EQ(Page.find("Hidden D"), std::string::npos);
  EXPECT_EQ(Page.find("Inactive F"), std::string::npos);
  const shell_test::Variable *Stored = R.FindVariable(u"BootOrder", kGlobalVariableGuid);
  ASSERT_NE(Stored, nullptr);
  EXPECT_EQ(Bytes(Stored->Data.begin(), Stored->Data.begin() + 12), Order({1, 3, 2, 4, 5, 6}));
  EXPECT_TRUE(R.Shows("BootCurrent 5")) << R.Describe();
  EXPECT_LACKS(R, "Press any key to continue...");
  EXPECT_NE(Snaps[1].Text().find("Boot Manager Menu"), std::string::npos) << "back on the page";
  EXPECT_EQ(Snaps[1].Rows.size(), 31u) << "in the setup mode again";

  // A file that is not there: the message stays until a key is pressed.
  WriteVariables({shell_test::MakeVariable(kGlobalVariableGuid, "BootOrder", Order({8})),
                  shell_test::MakeVariable(kGlobalVariableGuid, "Boot0008",
                                           Option(1, "Missing", FileNode("\\missing.efi")))});
  ShellRun Failed = WithoutLeakCheck([&] { return Run("{Up}{Up}{Up}{Up}{Enter}{Enter}{Snap}", {}, false); });
  EXPECT_TRUE(Failed.WaitedForInput()) << Failed.Describe();
  EXPECT_TRUE(Logged(Failed, "[Bds]Booting Missing")) << Failed.DebugLog;
  ASSERT_FALSE(Snaps.empty());
  EXPECT_NE(Snaps.back().Text().find("Press any key to continue..."), std::string::npos)
      << Snaps.back().Text();
}

const char kScriptGuid[] = "5A6F726E-5353-0000-0000-000000000001";

shell_test::Variable Script(const std::string &Steps) {
  return shell_test::MakeVariable(kScriptGuid, "SetupScript", Bytes(Steps.begin(), Steps.end()));
}

// The SetupScript lines of the forms shown.
std::vector<std::string> FormsShown(const ShellRun &R) {
  std::vector<std::string> Lines;
  std::istringstream In(R.DebugLog);
  for (std::string Line; std::getline(In, Line);) {
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    if (Line.rfind("SetupScript: ", 0) == 0) Lines.push_back(Line.substr(13));
    if (Line.rfind("SetupScript:+", 0) == 0 && !Lines.empty()) Lines.back() += Line.substr(13);
  }
  return Lines;
}

// Choosing Français writes "PlatformLang", and the next run is in French with Français
// selected. The front page's questions: the language, one goto per listed form set from
// 0x2000 on, Continue and Reset.
TEST_P(SorvaneTest, FrenchPersistsInPlatformLang) {
  WriteVariables({Script("choose 0x1002 3;choose 0x1000")});
  ShellRun Chosen = Run("", {}, true, true);
  ASSERT_EQ(Chosen.ExitCode, 0) << Chosen.Describe();
  std::vector<std::string> Forms = FormsShown(Chosen);
  ASSERT_GE(Forms.size(), 1u) << Chosen.DebugLog;
  EXPECT_EQ(
      Forms[0],
      "form 0x1000 of 9E0C30BC-3F06-4BA6-8288-09179B855DBE: 0x1002 0x2000 0x2001 0x2002 0x2003 0x2004 0x1000 "
      "0x1001");
  const shell_test::Variable *Lang = Chosen.FindVariable(u"PlatformLang", kGlobalVariableGuid);
  ASSERT_NE(Lang, nullptr) << Chosen.Describe();
  EXPECT_EQ(Lang->Data, Bytes({'f', 'r', '-', 'F', 'R', 0}));
  EXPECT_EQ(Lang->Attributes, 7u);

  ShellRun Next = Run(std::string("{Snap}") + kContinue, {}, false);
  ASSERT_EQ(Next.ExitCode, 0) << Next.Describe();
  ASSERT_EQ(Snaps.size(), 1u);
  EXPECT_NE(Snaps[0].Text().find("<Français>"), std::string::npos) << Snaps[0].Text();
  EXPECT_NE(Snaps[0].Text().find("Choisir la Langue"), std::string::npos) << Snaps[0].Text();
  EXPECT_NE(Snaps[0].Text().find("Continuer"), std::string::npos) << Snaps[0].Text();
}

// A hundred listed form sets, the device manager's, the boot manager's and the boot
// maintenance manager's: the entry list grows past many multiples of its growth step and
// every entry keeps its question id, 0x2000 to 0x2066, in order.
TEST_P(SorvaneTest, AHundredFormSetsKeepTheirIds) {
  WriteVariables({Script("choose 0x1000")});
  ImageRunOptions Options;
  Options.Drivers = {FlavourImage("ZornPkg/TestImages/FrontPageProbe", "FrontPageProbeMany")};
  ShellRun R = Run("", Options, false, true);
  ASSERT_EQ(R.ExitCode, 0) << R.Describe();
  std::vector<std::string> Forms = FormsShown(R);
  ASSERT_EQ(Forms.size(), 1u) << R.DebugLog;
  std::string Expected = "form 0x1000 of 9E0C30BC-3F06-4BA6-8288-09179B855DBE: 0x1002";
  for (unsigned Id = 0x2000; Id <= 0x2066; Id++) {
    char Word[8];
    std::snprintf(Word, sizeof(Word), " 0x%04x", Id);
    Expected += Word;
  }
  EXPECT_EQ(Forms[0], Expected + " 0x1000 0x1001");
}

// Continue from the Shell, twice: each run returns 0 and leaves no package list and no
// configuration access behind (a page left registered would also fail the second start).
TEST_P(SorvaneTest, ContinueLeavesNothingBehind) {
  for (auto [Name, Dir, Image] : {std::tuple<const char *, const char *, const char *>{
                                      "Sorvane.efi", "ZornModulePkg/Application/Sorvane", "Sorvane"},
                                  {"HostProbe.efi", "ZornPkg/TestImages/HostProbe", "HostProbe"}}) {
    std::ifstream In(EfiImage(Dir, Image), std::ios::binary);
    WriteFile(Name, std::string(std::istreambuf_iterator<char>(In), {}));
  }
  WriteVariables({Script("choose 0x1000")});
  shell_test::RunOptions Options;
  Options.VarFile = VarFile();
  Options.HostArgs = CorvathHostArgs();
  Options.HostArgs.insert(
      Options.HostArgs.end(),
      {"--driver=" + Corvath(), "--driver=" + FlavourImage("ZornPkg/TestImages/SetupScript", "SetupScript"),
       "--console-graphics"});
  ShellRun R = RunScript({"HostProbe.efi hii", "Sorvane.efi", "echo first %lasterror%", "HostProbe.efi hii",
                          "Sorvane.efi", "echo second %lasterror%", "HostProbe.efi hii"},
                         Options);
  ASSERT_EQ(R.ExitCode, 0) << R.Describe();
  EXPECT_LINE(R, "first 0x0");
  EXPECT_LINE(R, "second 0x0");
  std::vector<std::string> Counts;
  for (const std::string &Line : R.Lines)
    if (Line.rfind("hii ", 0) == 0) Counts.push_back(Line);
  ASSERT_EQ(Counts.size(), 3u) << R.Describe();
  EXPECT_EQ(Counts[1], Counts[0]);
  EXPECT_EQ(Counts[2], Counts[0]);
  EXPECT_EQ(FormsShown(R).size(), 2u) << R.DebugLog;
}

// What the front page sets stays in the configuration database: a boot from the boot
// manager page runs in the boot mode that Sorvane restored first (640x480), and the
// booted probe reads the console resolution back through Corvath's interface as that
// mode, where the database's default is 800x600; the setup resolution and the time-out
// keep their defaults. Back on the page, the setup mode is set again.
TEST_P(SorvaneTest, ConsoleTokensReadBackThroughCorvath) {
  std::ifstream In(EfiImage("ZornModulePkg/Universal/PCD/Dxe/Test/PcdProbe", "PcdProbe"), std::ios::binary);
  WriteFile("EFI/BOOT/BOOTX64.EFI", std::string(std::istreambuf_iterator<char>(In), {}));
  WriteVariables({Script("choose 0x2001;choose 1;formexit;choose 0x1000")});
  ShellRun R = Run("", {}, false, true);
  ASSERT_EQ(R.ExitCode, 0) << R.Describe();
  for (const char *Line : {"T20=280", "T21=1E0", "T1B=320", "T1C=258", "T1F=0", "T22=5"})
    EXPECT_SHOWS(R, std::string(Line) + "\r\n");
  size_t Booted = R.DebugLog.find("[Bds]Booting");
  ASSERT_NE(Booted, std::string::npos) << R.DebugLog;
  EXPECT_NE(R.DebugLog.find("[host] pcd set 0x20 = 0x320 (4 bytes)", Booted), std::string::npos)
      << R.DebugLog;
}

// The Shell as the ESP's removable-media file, booted from the boot manager page: the
// boot runs in the boot mode (640x480), the Shell is left with exit, and the page comes
// back in the setup mode (800x600).
TEST_P(SorvaneTest, ShellBootedFromTheBootManagerAndLeft) {
  std::ifstream In(EfiImage("ShellPkg/Application/Shell", "Shell"), std::ios::binary);
  WriteFile("EFI/BOOT/BOOTX64.EFI", std::string(std::istreambuf_iterator<char>(In), {}));
  WriteVariables({Script("choose 0x2001;choose 1;formexit;choose 0x1000")});
  ShellRun R = Run("{Wait}{Esc}{Wait}exit{Enter}", {}, false, true);
  ASSERT_EQ(R.ExitCode, 0) << R.Describe();
  std::vector<std::string> Forms = FormsShown(R);
  ASSERT_EQ(Forms.size(), 4u) << R.DebugLog;
  const std::string Page = "form 0x1000 of 847BC3FE-B974-446D-9449-5AD5412E993B: 0x0001";
  EXPECT_EQ(Forms[1], Page);
  EXPECT_EQ(Forms[2], Page) << "back on the page after the Shell";
  EXPECT_EQ(Forms[3].rfind("form 0x1000 of 9E0C30BC", 0), 0u) << Forms[3];
  size_t Boot = R.DebugLog.find("[host] graphics mode 640x480");
  ASSERT_NE(Boot, std::string::npos) << R.DebugLog;
  size_t Started = R.DebugLog.find("[Bds]Booting", Boot);
  ASSERT_NE(Started, std::string::npos) << R.DebugLog;
  EXPECT_NE(R.DebugLog.find("[host] graphics mode 800x600", Started), std::string::npos) << R.DebugLog;
  EXPECT_SHOWS(R, "Shell>");
  EXPECT_LACKS(R, "Press any key to continue...");
}

// A submitted change that needs a reset: leaving the front page shows the reminder until
// Enter (another key draws it again), then resets cold; on the boot manager page the
// reminder comes instead of the boot.
TEST_P(SorvaneTest, PendingResetShowsTheReminder) {
  std::ifstream In(EfiImage("ZornPkg/TestImages/HostProbe", "HostProbe"), std::ios::binary);
  WriteFile("EFI/BOOT/BOOTX64.EFI", std::string(std::istreambuf_iterator<char>(In), {}));
  const std::string Change = "choose 0x2000;choose 0x300 1;submit;formexit;";
  struct Case {
    const char *Name;
    std::string Steps;
  } Cases[] = {{"front page", Change + "choose 0x1000"}, {"boot manager", Change + "choose 0x2003;choose 1"}};
  for (const Case &C : Cases) {
    WriteVariables({Script(C.Steps)});
    ShellRun R = Run("{Snap}x{Snap}{Enter}", {}, true, true);
    EXPECT_NE(R.Stderr.find("zorn-host: reset (type 0, status"), std::string::npos)
        << C.Name << R.Describe() << R.DebugLog;
    ASSERT_EQ(Snaps.size(), 2u) << C.Name << R.Describe();
    for (const Snap &S : Snaps) {
      EXPECT_NE(S.Text().find("Configuration changed. Reset to apply it Now."), std::string::npos)
          << S.Text();
      EXPECT_NE(S.Text().find("Press ENTER to reset"), std::string::npos) << S.Text();
    }
    EXPECT_FALSE(Logged(R, "[Bds]Booting")) << C.Name;
    // The probe's goto carries its driver's device-path text: the browser opened the form
    // set from that driver's package list.
    std::vector<std::string> Forms = FormsShown(R);
    ASSERT_GE(Forms.size(), 2u) << R.DebugLog;
    EXPECT_EQ(Forms[1], "form 0x1 of 5A6F726E-4650-0000-0000-000000000001: 0x0300") << C.Name;
  }
}

// Token 0x1F TRUE: the fifth banner line shows the test-key warning on the left.
TEST_P(SorvaneTest, TestKeyWarning) {
  ImageRunOptions Options;
  Options.HostArgs = {"--pcd", "0x1F=1:1"};
  ShellRun R = Run(std::string("{Snap}") + kContinue, Options, false);
  ASSERT_EQ(R.ExitCode, 0) << R.Describe();
  ASSERT_EQ(Snaps.size(), 1u);
  ASSERT_GT(Snaps[0].Rows.size(), 5u);
  EXPECT_EQ(Snaps[0].Rows[5], " WARNING: Test key detected.") << Snaps[0].Text();
}

// Damaged and sparse SMBIOS records: a version index of 0 leaves the firmware line
// empty, an index past the strings shows "Missing String", a processor record too short
// for its status and a memory record too short for its end count as absent.
TEST_P(SorvaneTest, SmbiosFieldsOutsideTheRecordAreAbsent) {
  using host_smbios::AppendStructure;
  Bytes T;
  AppendStructure(T, 0, 0, {1, 0}, {"Zorn"});
  AppendStructure(T, 1, 1, {1, 9}, {"Zorn"});
  Bytes Short(0x18 - 4, 0);  // ends before the status byte
  Short[16 - 4] = 1;
  AppendStructure(T, 4, 2, Short, {"Too short"});
  Bytes Cpu(0x1A - 4, 0);
  Cpu[16 - 4] = 2;
  Cpu[22 - 4] = 0x10;  // 3600 MHz
  Cpu[23 - 4] = 0x0E;
  Cpu[24 - 4] = 0x41;
  AppendStructure(T, 4, 3, Cpu, {"Socket", "Whole CPU"});
  AppendStructure(T, 19, 4, {0, 0, 0, 0}, {});  // no end address
  Bytes Range(0x1F - 4, 0);
  Range[4] = 0xFF;  // 0 to 0xFFFFF KiB: 1 GiB
  Range[5] = 0xFF;
  Range[6] = 0x0F;
  AppendStructure(T, 19, 5, Range, {});
  AppendStructure(T, 127, 6, {}, {});
  Smbios = T;
  ShellRun R = Run(std::string("{Snap}") + kContinue, {}, false);
  ASSERT_EQ(R.ExitCode, 0) << R.Describe();
  ASSERT_EQ(Snaps.size(), 1u);
  const Snap &S = Snaps[0];
  ASSERT_GT(S.Rows.size(), 3u);
  EXPECT_EQ(S.Rows[1], " Missing String") << S.Text();
  EXPECT_EQ(S.Rows[2].rfind(" Whole CPU ", 0), 0u) << S.Text();
  EXPECT_NE(S.Rows[2].find("3.60 GHz"), std::string::npos) << S.Text();
  EXPECT_EQ(S.Rows[3].find_first_not_of(' '), S.Rows[3].find("1024 MB RAM")) << S.Text();
  EXPECT_EQ(S.Text().find("Too short"), std::string::npos);
}

SHELL_COMMAND_TEST_SUITE(SorvaneTest);

}  // namespace
