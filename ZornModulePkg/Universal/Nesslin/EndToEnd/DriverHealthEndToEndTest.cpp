// The driver health manager and the boot manager's repair end to end in zorn-host (host
// and efi builds): Sorvane with the display engine (or the scripted one), Nesslin and the
// scripted driver-health fixture.
#include <ShellCommandHarness.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using shell_test::ImageRunOptions;
using shell_test::ShellRun;
using Bytes = std::vector<uint8_t>;

const char kScriptGuid[] = "5A6F726E-5353-0000-0000-000000000001";

class DriverHealthTest : public shell_test::ShellCommandTest {
 protected:
  std::string VarFile() { return (Scratch() / "vars.bin").string(); }
  // Sorvane with Nesslin and the driver-health fixture of Script; Steps drive the
  // scripted display engine, or with no steps the display engine takes Keys.
  ShellRun Run(const std::string &Script, const std::string &Steps, const std::string &Keys = "",
               std::vector<std::string> Extra = {}) {
    std::vector<shell_test::Variable> Variables;
    if (!Steps.empty())
      Variables.push_back(
          shell_test::MakeVariable(kScriptGuid, "SetupScript", Bytes(Steps.begin(), Steps.end())));
    shell_test::WriteVariableFile(VarFile(), Variables);
    ImageRunOptions Options;
    Options.Drivers = {Steps.empty() ? FlavourImage("ZornModulePkg/Universal/VintrelDxe", "Vintrel")
                                     : FlavourImage("ZornPkg/TestImages/SetupScript", "SetupScript"),
                       FlavourImage("ZornModulePkg/Universal/Nesslin", "Nesslin")};
    Options.Keys = Keys;
    Options.VarFile = VarFile();
    Options.Volumes = {0};
    Volume(0);
    SnapFile = (Scratch() / ("snaps" + std::to_string(Runs++))).string();
    Options.HostArgs = {"--fixtures", "driver-health", "--driver-health", Script,
                        "--dump-screens=" + SnapFile};
    Options.HostArgs.insert(Options.HostArgs.end(), Extra.begin(), Extra.end());
    return RunImage(FlavourImage("ZornModulePkg/Application/Sorvane", "Sorvane"), Options);
  }
  // The SetupScript lines of the forms shown.
  static std::vector<std::string> FormsShown(const ShellRun &R) {
    std::vector<std::string> Lines;
    std::istringstream In(R.DebugLog);
    for (std::string Line; std::getline(In, Line);) {
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      if (Line.rfind("SetupScript: ", 0) == 0) Lines.push_back(Line.substr(13));
      if (Line.rfind("SetupScript:+", 0) == 0 && !Lines.empty()) Lines.back() += Line.substr(13);
    }
    return Lines;
  }
  std::string SnapFile;
  unsigned Runs = 0;
};

// The snaps of the last run: the text rows of each (each followed by as many attribute rows).
std::vector<std::string> Snaps(const std::string &Path) {
  std::ifstream In(Path);
  std::vector<std::string> Lines;
  for (std::string Line; std::getline(In, Line);) Lines.push_back(Line);
  std::vector<std::string> Out;
  for (size_t At = 0; At < Lines.size(); At++) {
    if (Lines[At].rfind("== snap ", 0) != 0) continue;
    size_t End = At + 1;
    while (End < Lines.size() && Lines[End].rfind("== snap ", 0) != 0) End++;
    std::string Text;
    for (size_t Row = 0; Row < (End - At - 1) / 2; Row++) Text += Lines[At + 1 + Row] + "\n";
    Out.push_back(Text);
    At = End - 1;
  }
  return Out;
}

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

bool Logged(const ShellRun &R, const std::string &Text) {
  return R.DebugLog.find(Text) != std::string::npos;
}

// Front page, Device Manager, Driver Health Manager: the Repair Required entry is
// selected and the list shows its new state; closed and opened again, it is built from
// the built-in strings once more.
TEST_P(DriverHealthTest, RepairFromTheDriverHealthManager) {
  ShellRun R = WithoutLeakCheck([&] {
    return Run("repair:1/configure/failed", "",
               "{Down}{Enter}{Snap}{Enter}{Snap}{Enter}{Snap}{Esc}{Enter}{Snap}");
  });
  EXPECT_TRUE(R.WaitedForInput()) << R.Describe();
  std::vector<std::string> S = Snaps(SnapFile);
  ASSERT_EQ(S.size(), 4u) << R.Describe();
  EXPECT_NE(S[0].find("Driver Health Manager"), std::string::npos) << S[0];
  const std::string Row = "Fixture Health Driver    Health Controller ";
  for (const char *Controller : {"0", "1", "2"})
    EXPECT_NE(S[1].find(Row + Controller), std::string::npos) << S[1];
  EXPECT_NE(S[1].find("Repair Required."), std::string::npos) << S[1];
  EXPECT_NE(S[1].find("The controller needs"), std::string::npos) << S[1];  // the help wraps
  EXPECT_TRUE(Logged(R, "[DriverHealthManagement]RepairNotify: 2/2")) << R.DebugLog;
  for (size_t I : {2u, 3u}) {
    EXPECT_NE(S[I].find("Healthy."), std::string::npos) << S[I];
    EXPECT_EQ(S[I].find("Repair Required."), std::string::npos) << S[I];
    EXPECT_NE(S[I].find(Row + "2"), std::string::npos) << S[I];
  }
  EXPECT_FALSE(Logged(R, "ASSERT")) << R.DebugLog;
}

// A boot while a controller needs configuration: the configuration form set opens, its
// goto reaches the driver's own form, a submit heals the controller, and the boot goes on
// to the probe.
TEST_P(DriverHealthTest, BootOpensTheConfigurationFormAndASubmitHeals) {
  std::ifstream In(EfiImage("ZornPkg/TestImages/HostProbe", "HostProbe"), std::ios::binary);
  WriteFile("EFI/BOOT/BOOTX64.EFI", std::string(std::istreambuf_iterator<char>(In), {}));
  ShellRun R = Run("configure/healthy", "choose 0x2001;choose 1;goto;choose 1 5;submit;formexit;formexit");
  std::vector<std::string> Forms = FormsShown(R);
  ASSERT_GE(Forms.size(), 4u) << R.DebugLog;
  EXPECT_EQ(Forms[2], "form 0x1001 of 4296D9F4-F6FC-4DDE-8685-8CE2D79D90F0:");
  EXPECT_EQ(Forms[3], "form 0x1 of 6C1E7B50-3A24-4F0E-9B1D-527A10338E20: 0x0001");
  size_t Healed = R.DebugLog.find("00: Unknown - Healthy");
  ASSERT_NE(Healed, std::string::npos) << R.DebugLog;
  size_t Boot = R.DebugLog.find("[Bds]Booting", Healed);
  ASSERT_NE(Boot, std::string::npos) << R.DebugLog;
  // The probe answers a boot without an action with EFI_INVALID_PARAMETER.
  EXPECT_NE(R.DebugLog.find("Image Return Status = Invalid Parameter", Boot), std::string::npos)
      << R.DebugLog;
  EXPECT_FALSE(Logged(R, "gave up")) << R.DebugLog;
}

// Drivers that never heal: the boot goes on after the bounded passes; a reboot request
// resets the platform warm.
TEST_P(DriverHealthTest, BootWithDriversThatNeverHeal) {
  std::ifstream In(EfiImage("ZornPkg/TestImages/HostProbe", "HostProbe"), std::ios::binary);
  WriteFile("EFI/BOOT/BOOTX64.EFI", std::string(std::istreambuf_iterator<char>(In), {}));
  struct {
    const char *Script;
    const char *Logged;
    bool Boots;
  } Cases[] = {
      {"repair:forever", "[BDS] Driver health repair gave up after 10 passes.", true},
      {"reconnect:forever", "[BmRepairAllControllers:577] Repair failed after 10 retries.", true},
      {"healthy/reboot", "[BDS] One of the Driver Health instances requires rebooting.", false},
  };
  for (const auto &C : Cases) {
    ShellRun R = Run(C.Script, "choose 0x2001;choose 1");
    EXPECT_TRUE(Logged(R, C.Logged)) << C.Script << R.DebugLog;
    EXPECT_EQ(Logged(R, "[Bds]Booting"), C.Boots) << C.Script << R.DebugLog;
    if (!C.Boots)
      EXPECT_NE(R.Stderr.find("zorn-host: reset (type 1, status 0x0"), std::string::npos) << R.Describe();
  }
}

SHELL_COMMAND_TEST_SUITE(DriverHealthTest);

}  // namespace
