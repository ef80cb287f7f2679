// FormProbe end to end in zorn-host (host and efi builds): the display engine started as a
// driver first, the stand-in browser set up by zorn-host, keys typed on the console. What
// is checked is the browser's side (the probe's configuration accesses and callbacks on the
// debug port) and the engine's frame of the form ({Snap}: title box and footer), not the
// statement rows between them.
#include <HostPlatform/Platform.h>
#include <ShellCommandHarness.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using shell_test::ImageRunOptions;
using shell_test::ShellRun;

constexpr size_t kRows = 25;

// The text rows of every {Snap} in a --dump-screens file (the attribute rows skipped).
std::vector<std::vector<std::string>> ReadSnaps(const std::string &Path) {
  std::ifstream In(Path);
  std::vector<std::vector<std::string>> Snaps;
  std::string Line;
  while (std::getline(In, Line)) {
    if (Line.rfind("== snap ", 0) != 0) continue;
    std::vector<std::string> Rows;
    for (size_t I = 0; I < kRows && std::getline(In, Line); I++) Rows.push_back(Line);
    for (size_t I = 0; I < kRows; I++) std::getline(In, Line);  // its attribute rows
    Snaps.push_back(Rows);
  }
  return Snaps;
}

// A row's text between its box sides, without the spaces around it.
std::string Inside(const std::string &Row) {
  std::u16string Text = host::Ucs2FromUtf8(Row);
  size_t First = Text.find_first_not_of(u" │");
  size_t Last = Text.find_last_not_of(u" │");
  return First == std::u16string::npos ? "" : host::Utf8FromUcs2(Text.substr(First, Last - First + 1));
}

// The probe's own debug lines ("FormProbe: " taken off), form open and close only.
std::vector<std::string> ProbeLines(const ShellRun &Run) {
  std::vector<std::string> Lines;
  std::istringstream In(Run.DebugLog);
  std::string Line;
  while (std::getline(In, Line)) {
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    if (Line.rfind("FormProbe: ", 0) != 0) continue;
    Line = Line.substr(11);
    // CHANGING, CHANGED and RETRIEVE.
    if (Line.rfind("callback 0 ", 0) == 0 || Line.rfind("callback 1 ", 0) == 0 ||
        Line.rfind("callback 2 ", 0) == 0)
      continue;
    Lines.push_back(Line);
  }
  return Lines;
}

class FormProbeEndToEnd : public shell_test::ShellCommandTest {
 protected:
  ShellRun Probe(const std::string &Keys) {
    std::string SnapFile = (Scratch() / ("snaps" + std::to_string(Runs++))).string();
    ImageRunOptions Options;
    Options.Drivers = {FlavourImage("ZornModulePkg/Universal/VintrelDxe", "Vintrel")};
    Options.Keys = Keys;
    Options.HostArgs = {"--dump-screens=" + SnapFile};
    ShellRun Run = RunImage(FlavourImage("ZornPkg/TestImages/FormProbe", "FormProbe"), Options);
    Snaps = ReadSnaps(SnapFile);
    return Run;
  }
  std::vector<std::vector<std::string>> Snaps;
  unsigned Runs = 0;
};

// ESC leaves the form set: FORM_OPEN to the ten callback questions in form order,
// FORM_CLOSE to the same on leaving, SendForm's success returned. The probe's zeroed
// one-of and ordered list match no option: ENTER takes each of the engine's dialogs and
// the corrected value, which makes the form set modified, so 'n' answers the save
// question on leaving. ESC itself hands back no value.
TEST_P(FormProbeEndToEnd, EscapeLeavesWithOpenAndCloseCallbacks) {
  ShellRun Run = Probe("{Enter}{Enter}{Snap}{Esc}{Wait}n");
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  std::vector<std::string> Lines = ProbeLines(Run);
  ASSERT_EQ(Lines.size(), 22u) << Run.DebugLog;
  EXPECT_EQ(Lines[0], "extract Success");
  for (unsigned I = 0; I < 10; I++) {
    for (unsigned Action : {3u, 4u}) {
      std::ostringstream Expected;
      Expected << "callback " << Action << " question 0x" << std::hex << 0x100 + I << " ";
      const std::string &Line = Lines[(Action == 3 ? 1 : 11) + I];
      EXPECT_EQ(Line.rfind(Expected.str(), 0), 0u) << Line;
    }
  }
  EXPECT_EQ(Lines[21], "SendForm Success, action request 0");
  // Values changed: the corrected one-of and ordered list only, not the statement
  // highlighted at ESC.
  std::vector<std::string> Changed;
  std::istringstream Log(Run.DebugLog);
  for (std::string Line; std::getline(Log, Line);) {
    if (Line.rfind("FormProbe: callback 1 question ", 0) == 0) Changed.push_back(Line.substr(31, 5));
  }
  EXPECT_EQ(Changed, (std::vector<std::string>{"0x102", "0x107"})) << Run.DebugLog;

  // The engine's frame: the form's title boxed at the top, the exit key in the footer.
  ASSERT_EQ(Snaps.size(), 1u) << Run.Describe();
  const std::vector<std::string> &S = Snaps[0];
  ASSERT_EQ(S.size(), kRows);
  EXPECT_EQ(S[0].rfind("┌", 0), 0u) << S[0];
  EXPECT_EQ(Inside(S[1]), "Main") << S[1];
  EXPECT_EQ(S[2].rfind("└", 0), 0u) << S[2];
  bool ExitKey = false;
  for (size_t Row = 3; Row < kRows; Row++) ExitKey = ExitKey || S[Row].find("Esc=Exit") != std::string::npos;
  EXPECT_TRUE(ExitKey);
}

// No keys: the engine waits on the open form, so the forms stay open (no FORM_CLOSE) and
// SendForm never returns; zorn-host reports the exhausted key script.
TEST_P(FormProbeEndToEnd, WaitingFormKeepsItsQuestionsOpen) {
  // zorn-host ends the run inside the engine's key wait, so the browser's session never
  // unwinds: the sanitizer build's leak check would turn the exit code into its own.
  const char *Was = std::getenv("ASAN_OPTIONS");
  std::string Saved = Was != nullptr ? Was : "";
  setenv("ASAN_OPTIONS", (Saved.empty() ? "detect_leaks=0" : Saved + ":detect_leaks=0").c_str(), 1);
  ShellRun Run = Probe("");
  if (Was != nullptr) {
    setenv("ASAN_OPTIONS", Saved.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
  EXPECT_TRUE(Run.WaitedForInput()) << Run.Describe();
  std::vector<std::string> Lines = ProbeLines(Run);
  ASSERT_EQ(Lines.size(), 11u) << Run.DebugLog;
  EXPECT_EQ(Lines[0], "extract Success");
  EXPECT_EQ(Lines[10].rfind("callback 3 question 0x109 ", 0), 0u) << Lines[10];
  EXPECT_NE(Run.Screen.find("Main"), std::string::npos) << Run.Screen;
}

SHELL_COMMAND_TEST_SUITE(FormProbeEndToEnd);

}  // namespace
