// The display engine end to end: Vintrel started as a driver in zorn-host (host and efi
// builds) before DisplayProbe, which calls its interfaces as the browser would, or before
// FormProbe with the stand-in browser; key scripts in, {Snap} screens and the probe's
// debug lines out.
#include <HostPlatform/Platform.h>
#include <ShellCommandHarness.h>

#include <fstream>
#include <sstream>

#include "Snaps.h"

namespace {

using shell_test::ImageRunOptions;
using shell_test::ShellRun;
using vintrel_test::ReadSnaps;
using vintrel_test::Screen;

class EngineTest : public shell_test::ShellCommandTest {
 protected:
  std::string Engine() { return FlavourImage("ZornModulePkg/Universal/VintrelDxe", "Vintrel"); }

  // Runs DisplayProbe with the engine and the keys; the snaps land in Snaps.
  ShellRun Probe(const std::string &Arguments, const std::string &Keys, ImageRunOptions Options = {},
                 size_t Rows = 25) {
    std::string SnapFile = (Scratch() / ("snaps" + std::to_string(SnapRuns++))).string();
    Options.LoadOptions = "DisplayProbe.efi " + Arguments;
    Options.Drivers.insert(Options.Drivers.begin(), Engine());
    Options.Keys = Keys;
    Options.HostArgs.push_back("--dump-screens=" + SnapFile);
    ShellRun Run = RunImage(FlavourImage("ZornPkg/TestImages/DisplayProbe", "DisplayProbe"), Options);
    Snaps = ReadSnaps(SnapFile, Rows);
    return Run;
  }
  // The probe's debug line that starts with Prefix ("popup", "ShowForm", ...).
  static std::string ProbeLine(const ShellRun &Run, const std::string &Prefix) {
    std::istringstream In(Run.DebugLog);
    std::string Line;
    while (std::getline(In, Line)) {
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      if (Line.rfind("DisplayProbe: " + Prefix, 0) == 0) return Line.substr(14);
    }
    return "";
  }

  std::vector<Screen> Snaps;
  unsigned SnapRuns = 0;
};

// Four types, three styles, the keys that choose: ENTER takes the current button, the
// letters their own button only where the type has it, the arrows wrap.
TEST_P(EngineTest, PopupButtonsAndKeys) {
  struct Case {
    int Style, Type;
    std::string Keys, Title, Buttons;
    int Selection;  // 0 Ok, 1 Cancel, 2 Yes, 3 No
  };
  const Case Cases[] = {
      {0, 0, "{Enter}", "INFO", "[ Ok ]", 0},
      {1, 0, "{Right}{Left}{Enter}", "WARNING", "[ Ok ]", 0},
      {2, 0, "yncO", "ERROR", "[ Ok ]", 0},
      {0, 1, "{Right}{Enter}", "INFO", "[ Ok ]", 1},
      {1, 1, "{Right}{Right}{Enter}", "WARNING", "[ Ok ]", 0},
      {2, 1, "ynC", "ERROR", "[ Ok ]", 1},
      {0, 2, "oc{Left}{Enter}", "INFO", "[ Yes ]", 3},
      {1, 2, "N", "WARNING", "[ Yes ]", 3},
      {2, 2, "{F1}Y", "ERROR", "[ Yes ]", 2},
      {0, 3, "{Left}{Enter}", "INFO", "[ Yes ]", 1},
      {1, 3, "{Right}{Enter}", "WARNING", "[ Yes ]", 3},
      {2, 3, "oc", "ERROR", "[ Yes ]", 1},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE("style " + std::to_string(C.Style) + " type " + std::to_string(C.Type) + " keys " + C.Keys);
    ShellRun Run =
        Probe("popup " + std::to_string(C.Style) + " " + std::to_string(C.Type) + " 2", "{Snap}" + C.Keys);
    ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
    // The cursor and attribute come back as they were.
    EXPECT_EQ(ProbeLine(Run, "popup"), "popup Success selection " + std::to_string(C.Selection) +
                                           " revision 1 attribute 0x7 cursor 0,0");
    ASSERT_EQ(Snaps.size(), 1u);
    EXPECT_TRUE(Snaps[0].Shows(C.Title)) << Snaps[0].Dump();
    EXPECT_TRUE(Snaps[0].Shows("Hello")) << Snaps[0].Dump();
    EXPECT_TRUE(Snaps[0].Shows(C.Buttons)) << Snaps[0].Dump();
  }
}

TEST_P(EngineTest, PopupGeometry) {
  // Yes/No/Cancel around "Hello": the button row sets the width (7 + 6 + 8 + 8 = 29).
  ShellRun Run = Probe("popup 0 3 2", "{Snap}{Right}{Snap}{Esc}{Enter}");
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  ASSERT_EQ(Snaps.size(), 2u);
  const Screen &S = Snaps[0];
  // StartColumn (80 - 29 - 2) / 2 = 24, EndColumn 54; StartRow (25 - 1 - 7) / 2 = 8, EndRow 14.
  EXPECT_EQ(S.At(24, 8), u'┌');
  EXPECT_EQ(S.At(54, 8), u'┐');
  EXPECT_EQ(S.At(24, 14), u'└');
  EXPECT_EQ(S.At(54, 14), u'┘');
  EXPECT_EQ(S.TextAt(24, 9, "│            INFO             │"), "│            INFO             │");
  EXPECT_EQ(S.TextAt(24, 10, "│──"), "│──");
  EXPECT_EQ(S.TextAt(37, 11, "Hello"), "Hello");
  // Gap (31 - 7 - 6 - 8) / 4 = 2: Yes at 26, No centred at 24 + (31 - 6) / 2 = 36, Cancel at 55 - 8 - 2.
  EXPECT_EQ(S.TextAt(26, 13, "[ Yes ]"), "[ Yes ]");
  EXPECT_EQ(S.TextAt(36, 13, "[ No ]"), "[ No ]");
  EXPECT_EQ(S.TextAt(45, 13, "[Cancel]"), "[Cancel]");
  EXPECT_EQ(S.AttributeAt(26, 13), 0x07u);  // the current button
  EXPECT_EQ(S.AttributeAt(36, 13), 0x17u);
  EXPECT_EQ(S.AttributeAt(30, 11), 0x17u);
  EXPECT_EQ(Snaps[1].AttributeAt(36, 13), 0x07u);  // RIGHT moved to No
  EXPECT_EQ(Snaps[1].AttributeAt(26, 13), 0x17u);

  // 100 lines on 25 rows: 18 of them, then "......"; the Ok row sets the width (10).
  Run = Probe("popup 0 0 5", "{Snap}{Enter}");
  ASSERT_EQ(Snaps.size(), 1u);
  EXPECT_EQ(Snaps[0].At(34, 0), u'┌') << Snaps[0].Dump();
  EXPECT_EQ(Snaps[0].TextAt(37, 3, "Line 1 "), "Line 1 ") << Snaps[0].Dump();
  EXPECT_EQ(Snaps[0].TextAt(36, 20, "Line 18"), "Line 18");
  EXPECT_FALSE(Snaps[0].Shows("Line 19"));
  EXPECT_TRUE(Snaps[0].Row(21).find("......") != std::string::npos) << Snaps[0].Dump();
  EXPECT_EQ(Snaps[0].At(34, 23), u'└');

  // A line wider than the screen is cut: 74 characters and "..." from column 1.
  Run = Probe("popup 2 0 4", "{Snap}{Enter}");
  ASSERT_EQ(Snaps.size(), 1u);
  std::string Wide = "A line much wider than the screen: 012345678901234567890123456789012345678";
  EXPECT_EQ(Snaps[0].Row(11), "│" + Wide + "... │") << Snaps[0].Dump();

  // Line breaks: CR LF, LF, an empty line between two, LF CR as one break.
  Run = Probe("popup 0 0 3", "{Snap}{Enter}");
  ASSERT_EQ(Snaps.size(), 1u);
  EXPECT_TRUE(Snaps[0].Row(10).find("First line") != std::string::npos) << Snaps[0].Dump();
  EXPECT_TRUE(Snaps[0].Row(11).find("Second") != std::string::npos);
  EXPECT_EQ(Snaps[0].Row(12).find_first_not_of("│ "), std::string::npos);
  EXPECT_TRUE(Snaps[0].Row(13).find("After an empty line") != std::string::npos);
  EXPECT_EQ(Snaps[0].At(29, 16), u'└') << Snaps[0].Dump();
}

TEST_P(EngineTest, PopupRefusalsAndNoSelection) {
  for (const std::string &Arguments :
       {"popup 0 4 2", "popup 0 0 2 nohandle", "popup 0 0 0", "popup 0 0 99"}) {
    ShellRun Run = Probe(Arguments, "{Snap}");
    EXPECT_EQ(ProbeLine(Run, "popup"),
              "popup Invalid Parameter selection 255 revision 1 attribute 0x7 cursor 0,0")
        << Arguments;
    ASSERT_EQ(Snaps.size(), 0u);  // nothing waited for a key
    EXPECT_EQ(Run.Screen.find("┌"), std::string::npos) << Arguments << "\n" << Run.Screen;
  }
  // Without a place for the answer: drawn, and the console state still restored.
  ShellRun Run = Probe("popup 1 2 2 nosel", "");
  EXPECT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_EQ(ProbeLine(Run, "popup"), "popup Success selection 255 revision 1 attribute 0x7 cursor 0,0");
  EXPECT_NE(Run.Screen.find("[ Yes ]"), std::string::npos) << Run.Screen;
}

// Every outcome: its message, its dialog and what it writes into the user input.
TEST_P(EngineTest, BrowserStatusMessages) {
  struct Case {
    std::string Arguments, Keys, Message, Prompt, Request;
  };
  const Case Cases[] = {
      {"0x80000001", "x{Enter}g", "Failed to Save",
       "Press D(d) to discard changes for this form, Press G(g) to go to this form", "0x20"},
      {"0x80000001 text", "D", "Careful with this value",
       "Press D(d) to discard changes for this form, Press G(g) to go to this form", "0x1"},
      {"0x80000002 0x10 7 0", "x{Enter}", "The value may not be submitted", "Press ENTER to continue", "0x0"},
      {"0x80000002 0x11 8 0", "{Enter}", "Browser met some error, return!", "Press ENTER to continue", "0x0"},
      {"0x80000003", "{Enter}", "Form not found, return!", "Press ENTER to continue", "0x0"},
      {"0x80000004", "{Enter}", "Form is suppressed. Nothing is displayed.", "Press ENTER to continue",
       "0x0"},
      {"0x80000005", "{Enter}", "Convert string to device path fail. Can't goto the destination.",
       "Press ENTER to continue", "0x0"},
      {"0x80000006 0x11 8 0", "{Enter}", "The values disagree", "Press ENTER to continue", "0x0"},
      // The browser's own error: a warning without its opcode shows the table's text.
      {"0x80000007", "{Enter}", "Browser met some error, return!", "Press ENTER to continue", "0x0"},
      // Timeout 0: the plain dialog.
      {"0x80000007 0x63 9 0", "y{Enter}", "Careful with this value", "Press ENTER to continue", "0x0"},
      {"0x80000008", "c", "NO_SUBMIT_IF check fail.",
       "Press D(d) to discard changes for this form, Press C(c) to check the error", "0x20"},
      {"0x80000009", "{Enter}", "Reconnect is required, exit and reconnect", "Press ENTER to continue",
       "0x0"},
      {"0x8000000A", "{Enter}", "Reconnect the controller failed!", "Press ENTER to continue", "0x0"},
      {"0x8000000B", "y", "Reconnect is required, confirm the changes then exit and reconnect",
       "Press 'Y' to save, 'N' to discard", "0x20"},
      {"0x8000000B", "N", "Reconnect is required, confirm the changes then exit and reconnect",
       "Press 'Y' to save, 'N' to discard", "0x1"},
      {"0x8000F00D", "{Enter}", "Browser met some error, return!", "Press ENTER to continue", "0x0"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Arguments + " keys " + C.Keys);
    ShellRun Run = Probe("outcome " + C.Arguments, "{Snap}" + C.Keys);
    ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
    EXPECT_EQ(ProbeLine(Run, "ShowForm"), "ShowForm Success request " + C.Request + " store 0x0");
    ASSERT_EQ(Snaps.size(), 1u);
    EXPECT_TRUE(Snaps[0].Shows(C.Message)) << Snaps[0].Dump();
    EXPECT_TRUE(Snaps[0].Shows(C.Prompt)) << Snaps[0].Dump();
    EXPECT_FALSE(Snaps[0].Shows("Probe Form")) << "the form is not drawn";
  }
}

std::string Repeat(const std::string &Text, int Times) {
  std::string Out;
  for (int I = 0; I < Times; I++) Out += Text;
  return Out;
}

// The seconds left in a countdown dialog, or 0 when the snap shows none.
int CountShown(const Screen &S) {
  for (const std::u16string &Line : S.Text) {
    size_t Left = Line.find(u'│');
    size_t Right = Line.rfind(u'│');
    if (Left == std::u16string::npos || Right <= Left) continue;
    std::u16string Inside = Line.substr(Left + 1, Right - Left - 1);
    size_t First = Inside.find_first_not_of(u' ');
    size_t Last = Inside.find_last_not_of(u' ');
    if (First == std::u16string::npos) continue;
    std::u16string Word = Inside.substr(First, Last - First + 1);
    if (Word.find_first_not_of(u"0123456789") == std::u16string::npos)
      return std::stoi(host::Utf8FromUcs2(Word));
  }
  return 0;
}

// Text shows on one row only: the first statement row, in the prompt column.
bool OnlyAsStatement(const Screen &S, const std::string &Text) {
  unsigned Rows = 0;
  for (unsigned Row = 0; Row < 25; Row++)
    if (S.Row(Row).find(Text) != std::string::npos) Rows++;
  return Rows == 1 && S.TextAt(3, 4, Text) == Text;
}

TEST_P(EngineTest, WarningCountsDownOnTheVirtualClock) {
  // A snap at every idle moment: the dialog shows 3, 2, 1, then the form takes its place.
  ShellRun Run = Probe("outcome 0x80000007 0x63 9 3 again", Repeat("{Snap}", 10) + "{Esc}");
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  std::vector<int> Counts;
  for (const Screen &S : Snaps) {
    int Count = CountShown(S);
    if (Count != 0 && (Counts.empty() || Counts.back() != Count)) Counts.push_back(Count);
    if (Count != 0) EXPECT_TRUE(S.Shows("Careful with this value")) << S.Dump();
  }
  EXPECT_EQ(Counts, (std::vector<int>{3, 2, 1}));
  ASSERT_FALSE(Snaps.empty());
  // The dialog is gone; the statement's own prompt stays in the form.
  EXPECT_TRUE(OnlyAsStatement(Snaps.back(), "Careful with this value")) << Snaps.back().Dump();
  EXPECT_TRUE(Snaps.back().Shows("Probe Form"));
  EXPECT_EQ(ProbeLine(Run, "ShowForm"), "ShowForm Success request 0x0 store 0x0");

  // ENTER ends it at once.
  Run = Probe("outcome 0x80000007 0x63 9 30 again", "{Snap}{Enter}{Snap}{Snap}{Esc}");
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  ASSERT_GE(Snaps.size(), 2u);
  EXPECT_EQ(CountShown(Snaps[0]), 30);
  EXPECT_TRUE(Snaps.back().Shows("Probe Form")) << Snaps.back().Dump();
  EXPECT_TRUE(OnlyAsStatement(Snaps.back(), "Careful with this value")) << Snaps.back().Dump();
}

TEST_P(EngineTest, ConfirmSaveKeys) {
  struct Case {
    std::string Keys, Answer;
  };
  for (const Case &C : {Case{"y", "0x4"},
                        {"Y", "0x4"},
                        {"n", "0x1"},
                        {"N", "0x1"},
                        {"{Esc}", "0x10000"},
                        {"x{Enter}{F1}y", "0x4"}}) {
    ShellRun Run = Probe("confirm", "y{Snap}" + C.Keys);
    EXPECT_EQ(ProbeLine(Run, "ConfirmSave"), "ConfirmSave " + C.Answer) << C.Keys;
    ASSERT_EQ(Snaps.size(), 1u);
    EXPECT_TRUE(Snaps[0].Shows("Changes have not saved. Save Changes and exit?")) << Snaps[0].Dump();
  }
}

// The footer of a form on 80 and 100 columns with 0 to 7 hot keys: the first key in the
// right slot, the second in the middle, the third on the left, then the row above.
TEST_P(EngineTest, KeyHelpAndHotKeyLayout) {
  const char *Help[] = {"F1=First", "F2=Second", "F3=Third",  "F4=Fourth",
                        "F5=Fifth", "F6=Sixth",  "F7=Seventh"};
  for (unsigned Columns : {80u, 100u}) {
    for (unsigned Keys : {0u, 1u, 2u, 3u, 4u, 7u}) {
      SCOPED_TRACE(std::to_string(Columns) + " columns, " + std::to_string(Keys) + " hot keys");
      ImageRunOptions Options;
      Options.Screen = std::to_string(Columns) + "x25";
      ShellRun Run = Probe("form " + std::to_string(Keys), "{Snap}{Esc}", Options);
      EXPECT_EQ(ProbeLine(Run, "ShowForm"), "ShowForm Success request 0x20000 store 0x0") << Run.Describe();
      ASSERT_EQ(Snaps.size(), 1u);
      const Screen &S = Snaps[0];
      unsigned Third = Columns / 3;
      unsigned Footer = Keys / 3 + 4;
      for (unsigned I = 0; I < Keys; I++) {
        unsigned Column = I % 3 == 0 ? 2 * Third : I % 3 == 1 ? Third : 2;
        EXPECT_EQ(S.TextAt(Column, 25 - 4 - I / 3, Help[I]), Help[I]) << S.Dump();
      }
      EXPECT_EQ(S.TextAt(2 * Third, 22, "Esc=Exit"), "Esc=Exit") << S.Dump();
      EXPECT_EQ(S.At(0, 25 - 1 - Footer), u'┌') << S.Dump();
      EXPECT_EQ(S.At(Columns - 1, 23), u'┘');
      EXPECT_EQ(S.At(0, 0), u'┌');
      EXPECT_EQ(S.TextAt((Columns - 11) / 2, 1, "Probe Form"), "Probe Form");
      EXPECT_EQ(S.AttributeAt(0, 0), 0x1Fu);
      EXPECT_EQ(S.AttributeAt(2 * Third, 22), 0x07u);
      EXPECT_EQ(S.AttributeAt(5, 5), 0x70u);  // the statement area
    }
  }
}

TEST_P(EngineTest, HotKeysAskFirstAndEscapeLeaves) {
  // F1 discards after 'y'; F2 loads the defaults of its store and exits; F4's action has no
  // bit that asks.
  ShellRun Run = Probe("form 4", "{F1}{Snap}n{F2}{Snap}y");
  EXPECT_EQ(ProbeLine(Run, "ShowForm"), "ShowForm Success request 0x12 store 0x11") << Run.Describe();
  ASSERT_EQ(Snaps.size(), 2u);
  EXPECT_TRUE(Snaps[0].Shows("Discard configuration changes?")) << Snaps[0].Dump();
  EXPECT_TRUE(Snaps[0].Shows("Press 'Y' to confirm, 'N'/'ESC' to ignore."));
  EXPECT_TRUE(Snaps[1].Shows("Load default configuration and exit?")) << Snaps[1].Dump();
  Run = Probe("form 4", "{F3}");
  EXPECT_EQ(ProbeLine(Run, "ShowForm"), "ShowForm Success request 0x40 store 0x0") << Run.Describe();
  // The probe's form has no statements: the moves, ENTER, space and '+' do nothing, and
  // the hot key still acts.
  Run = Probe("form 4", "{Down}{Enter} {Up}+{PgDn}{Left}{F3}");
  EXPECT_EQ(ProbeLine(Run, "ShowForm"), "ShowForm Success request 0x40 store 0x0") << Run.Describe();

  // A modal form takes neither ESC nor the hot keys and draws no frame.
  Run = Probe("form 2 modal", "{Esc}{F1}{Snap}");
  EXPECT_TRUE(Run.WaitedForInput()) << Run.Describe();
  ASSERT_EQ(Snaps.size(), 1u);
  EXPECT_FALSE(Snaps[0].Shows("Probe Form"));
  EXPECT_FALSE(Snaps[0].Shows("F1=First"));
}

TEST_P(EngineTest, FrontPageClassAndStatusLine) {
  // The front page's GUID: a banner in place of the title, no footer box, ESC stays.
  ShellRun Run = Probe("form 1 front", "{Esc}{Snap}{F1}y");
  EXPECT_EQ(ProbeLine(Run, "ShowForm"), "ShowForm Success request 0x1 store 0x0") << Run.Describe();
  ASSERT_EQ(Snaps.size(), 1u);
  const Screen &S = Snaps[0];
  EXPECT_EQ(S.TextAt(26, 1, "Banner text"), "Banner text") << S.Dump();
  EXPECT_EQ(S.AttributeAt(26, 1), 0x71u);
  EXPECT_EQ(S.AttributeAt(79, 5), 0x71u);
  EXPECT_FALSE(S.Shows("Probe Form"));
  EXPECT_FALSE(S.Shows("Hello"));  // the banner outside the table is ignored
  EXPECT_FALSE(S.Shows("Esc=Exit"));
  EXPECT_FALSE(S.Shows("┌"));
  EXPECT_EQ(S.TextAt(52, 21, "F1=First"), "F1=First");

  // "Configuration changed" while modified; gone whole when the form is shown unchanged.
  Run = Probe("form 0 modified twice", "{Snap}{Esc}{Snap}{Esc}");
  ASSERT_EQ(Snaps.size(), 2u);
  EXPECT_EQ(Snaps[0].TextAt(52, 24, "Configuration changed"), "Configuration changed") << Snaps[0].Dump();
  EXPECT_EQ(Snaps[0].AttributeAt(52, 24), 0x0Eu);
  EXPECT_EQ(Snaps[1].Row(24), "") << Snaps[1].Dump();
}

TEST_P(EngineTest, HotKeysRegisteredOnceAlsoWithALateExtension) {
  ShellRun Run = RunImage(FlavourImage("ZornPkg/TestImages/FormProbe", "FormProbe"), [&] {
    ImageRunOptions O;
    O.Drivers = {Engine()};
    // The probe's zeroed one-of and ordered list match no option: mended after their
    // dialogs, then the form is shown changed, and left without saving.
    O.Keys = "{Enter}{Enter}{Snap}{Esc}{Wait}n";
    O.HostArgs = {"--dump-screens=" + (Scratch() / "form-probe").string()};
    return O;
  }());
  EXPECT_EQ(Run.ExitCode, 0) << Run.Describe();
  std::vector<Screen> Shown = ReadSnaps((Scratch() / "form-probe").string(), 25);
  ASSERT_EQ(Shown.size(), 1u);
  EXPECT_EQ(Shown[0].TextAt(52, 21, "F10=Save"), "F10=Save") << Shown[0].Dump();
  EXPECT_EQ(Shown[0].TextAt(26, 21, "F9=Reset to Defaults"), "F9=Reset to Defaults");
  EXPECT_EQ(
      Shown[0].Row(20), "┌" +
                            [] {
                              std::string Line;
                              for (int I = 0; I < 78; I++) Line += "─";
                              return Line;
                            }() +
                            "┐")
      << "one row of hot keys";

  ImageRunOptions Late;
  Late.HostArgs = {"--form-browser=off"};
  Run = Probe("extension", "", Late);
  EXPECT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_EQ(ProbeLine(Run, "before"), "before the extension 0");
  EXPECT_EQ(ProbeLine(Run, "hot key 0x14"), "hot key 0x14 action 0x4 default 0 help F10=Save");
  EXPECT_EQ(ProbeLine(Run, "hot key 0x13"), "hot key 0x13 action 0x2 default 0 help F9=Reset to Defaults");
  EXPECT_EQ(ProbeLine(Run, "registered"), "registered 2");
}

TEST_P(EngineTest, UnloadRemovesBothInterfacesOrRefuses) {
  ShellRun Run = Probe("unload", "");
  EXPECT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_EQ(ProbeLine(Run, "unload while"), "unload while held Invalid Parameter, display present");
  EXPECT_EQ(ProbeLine(Run, "unload Success"), "unload Success, display gone, popup gone");
}

TEST_P(EngineTest, FrenchThroughPlatformLang) {
  std::string VarFile = (Scratch() / "vars").string();
  std::vector<uint8_t> French = {'f', 'r', '-', 'F', 'R', 0};
  shell_test::WriteVariableFile(
      VarFile, {shell_test::MakeVariable(shell_test::kGlobalVariableGuid, "PlatformLang", French)});
  ImageRunOptions Options;
  Options.VarFile = VarFile;
  ShellRun Run = Probe("confirm", "n{Snap}y", Options);
  ASSERT_EQ(Snaps.size(), 1u) << Run.Describe();
  EXPECT_TRUE(Snaps[0].Shows("Enregistrer les modifications et quitter?")) << Snaps[0].Dump();
  EXPECT_EQ(ProbeLine(Run, "ConfirmSave"), "ConfirmSave 0x4");
  Run = Probe("outcome 0x80000001", "{Snap}d", Options);
  ASSERT_EQ(Snaps.size(), 1u);
  EXPECT_TRUE(Snaps[0].Shows("Échouer à économiser")) << Snaps[0].Dump();
}

TEST_P(EngineTest, ShellUnloadLeavesNoInterfaceBehind) {
  std::ifstream Image(Engine(), std::ios::binary);
  WriteFile("Vintrel.efi", std::string(std::istreambuf_iterator<char>(Image), {}));
  ShellRun Loaded = RunScript({"load fs0:\\Vintrel.efi", "dh -p 9BBE29E9-FDA1-41EC-AD52-452213742D2E", "dh"});
  ASSERT_FALSE(Loaded.OutputOf(0).empty()) << Loaded.Describe();
  EXPECT_EQ(Loaded.OutputOf(0)[0].rfind("Image 'FS0:\\Vintrel.efi' loaded at ", 0), 0u);
  EXPECT_NE(Loaded.OutputOf(0)[0].find(" - Success"), std::string::npos);
  std::string Handle;
  for (const std::string &Line : Loaded.OutputOf(2))
    if (Line.find("LoadedImage(\\Vintrel.efi)") != std::string::npos) Handle = Line.substr(0, 2);
  ASSERT_FALSE(Handle.empty()) << Loaded.Describe();
  ASSERT_EQ(Loaded.OutputOf(1).size(), 2u) << Loaded.Describe();
  EXPECT_NE(Loaded.OutputOf(1)[1].find("HiiPopup"), std::string::npos);  // both on one handle

  ShellRun Unloaded = RunScript({"load fs0:\\Vintrel.efi", "unload -n " + Handle,
                                 "dh -p 9BBE29E9-FDA1-41EC-AD52-452213742D2E", "dh -p HiiPopup"});
  EXPECT_LINE(Unloaded, "Unload - Handle [" + Handle + "] Result Success.");
  EXPECT_EQ(Unloaded.OutputOf(2).size(), 1u) << Unloaded.Describe();
  EXPECT_EQ(Unloaded.OutputOf(3).size(), 1u) << Unloaded.Describe();
}

TEST_P(EngineTest, ScreenAreaOfTheForm) {
  // Two hot keys: F = 4, so an area needs more than 14 rows and at least 3 columns.
  for (const std::string &Area : {"10 12 0 25", "0 80 5 19", "0 81 0 25", "0 80 0 26", "5 5 0 25"}) {
    ShellRun Run = Probe("form 2 area " + Area, "");
    EXPECT_EQ(ProbeLine(Run, "ShowForm"), "ShowForm Invalid Parameter request 0x0 store 0x0") << Area;
    EXPECT_EQ(Run.Screen.find_first_not_of(" \n"), std::string::npos) << Area << "\n" << Run.Screen;
  }
  ShellRun Run = Probe("form 2 area 10 70 5 20", "{Snap}{Esc}");
  EXPECT_EQ(ProbeLine(Run, "ShowForm"), "ShowForm Success request 0x20000 store 0x0") << Run.Describe();
  ASSERT_EQ(Snaps.size(), 1u);
  EXPECT_EQ(Snaps[0].At(10, 5), u'┌') << Snaps[0].Dump();
  EXPECT_EQ(Snaps[0].At(69, 18), u'┘');
  EXPECT_EQ(Snaps[0].TextAt(50, 16, "F1=First"), "F1=First");  // L + 2 x (60 / 3)
  EXPECT_EQ(Snaps[0].TextAt(50, 17, "Esc=Exit"), "Esc=Exit");
}

// The probe's form of every question kind: its zeroed one-of and ordered list match no
// option, so the dialog comes once for each, the browser gets the first option and the
// completed array and shows the form again with the highlight kept; then the statements
// lie in their columns.
TEST_P(EngineTest, FormOfEveryKindDrawnAfterTheOneOfIsMended) {
  std::string SnapFile = (Scratch() / "every-kind").string();
  ShellRun Run = RunImage(FlavourImage("ZornPkg/TestImages/FormProbe", "FormProbe"), [&] {
    ImageRunOptions O;
    O.Drivers = {Engine()};
    O.Keys = "{Snap}{Enter}{Snap}{Enter}{Snap}{Esc}{Wait}n";
    O.HostArgs = {"--dump-screens=" + SnapFile};
    return O;
  }());
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  std::vector<Screen> Shown = ReadSnaps(SnapFile, 25);
  ASSERT_EQ(Shown.size(), 3u);
  EXPECT_TRUE(Shown[0].Shows("Question value mismatch with Option value!")) << Shown[0].Dump();
  EXPECT_TRUE(Shown[1].Shows("Question value mismatch with Option value!")) << Shown[1].Dump();
  EXPECT_NE(Run.DebugLog.find("callback 1 question 0x102 type 0 value 0x1"), std::string::npos)
      << Run.DebugLog;
  EXPECT_NE(Run.DebugLog.find("callback 1 question 0x107 type 11"), std::string::npos) << Run.DebugLog;
  const Screen &S = Shown[2];
  EXPECT_EQ(S.TextAt(30, 12, "<First>"), "<First>") << S.Dump();
  EXPECT_EQ(S.TextAt(30, 13, "<Second>"), "<Second>") << "the completed array";
  EXPECT_FALSE(S.Shows("mismatch")) << S.Dump();
  struct Line {
    size_t Row;
    const char *Prompt, *Value;
  } Lines[] = {
      {4, "Questions", ""},       {5, "Checkbox", "[ ]"}, {6, "Numeric", "[0]"},
      {7, "One of", "<First>"},   {8, "String", "_"},     {10, "Date", "[00/00/0000]"},
      {11, "Time", "[00:00:00]"}, {15, "Details", ""},
  };
  for (const Line &L : Lines) {
    SCOPED_TRACE(L.Prompt);
    EXPECT_EQ(S.TextAt(3, L.Row, L.Prompt), L.Prompt) << S.Dump();
    EXPECT_EQ(S.TextAt(30, L.Row, L.Value), L.Value);
  }
  EXPECT_EQ(S.At(1, 15), u'\x25BA') << "the reference mark";
  // The highlight stays on the first selectable statement: its value only.
  EXPECT_EQ(S.AttributeAt(30, 5), 0x07u);
  EXPECT_EQ(S.AttributeAt(3, 5), 0x70u);
  EXPECT_EQ(S.AttributeAt(3, 4), 0x71u) << "the subtitle";
  EXPECT_EQ(S.AttributeAt(3, 17), 0x78u) << "the grayed-out text";
  EXPECT_EQ(S.AttributeAt(60, 4), 0x71u) << "the help column";
  EXPECT_TRUE(S.Shows("Configuration changed"));
  EXPECT_TRUE(S.Shows("<Spacebar>Toggle Checkbox"));
}

// UP and DOWN over the probe's form: the highlight steps over the subtitle, wraps from
// the first selectable statement to the last one and back; only the value (or, without
// one, the prompt) of the highlighted statement shows the highlight.
TEST_P(EngineTest, UpAndDownMoveAndWrapTheHighlight) {
  std::string SnapFile = (Scratch() / "up-down").string();
  ShellRun Run = RunImage(FlavourImage("ZornPkg/TestImages/FormProbe", "FormProbe"), [&] {
    ImageRunOptions O;
    O.Drivers = {Engine()};
    O.Keys = "{Enter}{Enter}{Down}{Snap}{Up}{Up}{Snap}{Up}{Snap}{Down}{Down}{Snap}v{Snap}^{Snap}{Esc}{Wait}n";
    O.HostArgs = {"--dump-screens=" + SnapFile};
    return O;
  }());
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  std::vector<Screen> Shown = ReadSnaps(SnapFile, 25);
  ASSERT_EQ(Shown.size(), 6u);
  struct Expect {
    size_t Column, Row;  // the highlighted cell
    const char *After;
  } Cases[] = {
      {30, 6, "DOWN to the numeric"}, {3, 16, "UP twice: wrapped to the reset button"},
      {3, 15, "UP: the reference"},   {30, 5, "DOWN twice: past the last, the checkbox again"},
      {30, 6, "'v' is DOWN"},         {30, 5, "'^' is UP"},
  };
  const size_t Cells[][2] = {{30, 5}, {30, 6}, {30, 7}, {30, 8}, {3, 15}, {3, 16}};
  for (size_t I = 0; I < Shown.size(); I++) {
    SCOPED_TRACE(Cases[I].After);
    const Screen &S = Shown[I];
    for (const auto &Cell : Cells) {
      bool Highlighted = Cell[0] == Cases[I].Column && Cell[1] == Cases[I].Row;
      EXPECT_EQ(S.AttributeAt(Cell[0], Cell[1]), Highlighted ? 0x07u : 0x70u)
          << Cell[0] << "," << Cell[1] << "\n"
          << S.Dump();
    }
    EXPECT_EQ(S.AttributeAt(3, 4), 0x71u) << "the subtitle is never highlighted";
  }
}

// ENTER on a reference hands it to the browser, which shows the form it names; ESC
// there comes back with the highlight kept; ENTER on an action reaches the probe's
// callback.
TEST_P(EngineTest, EnterOnAReferenceAndAnAction) {
  std::string SnapFile = (Scratch() / "enter").string();
  ShellRun Run = RunImage(FlavourImage("ZornPkg/TestImages/FormProbe", "FormProbe"), [&] {
    ImageRunOptions O;
    O.Drivers = {Engine()};
    O.Keys = "{Enter}{Enter}{Up}{Up}{Enter}{Snap}{Esc}{Snap}{Up}{Enter}{Snap}{Esc}{Wait}n";
    O.HostArgs = {"--dump-screens=" + SnapFile};
    return O;
  }());
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  std::vector<Screen> Shown = ReadSnaps(SnapFile, 25);
  ASSERT_EQ(Shown.size(), 3u) << Run.Describe();
  EXPECT_TRUE(Shown[0].Shows("Details")) << Shown[0].Dump() << Run.DebugLog;
  EXPECT_FALSE(Shown[0].Shows("Checkbox"));
  EXPECT_TRUE(Shown[1].Shows("Checkbox")) << Shown[1].Dump();
  EXPECT_EQ(Shown[1].AttributeAt(3, 15), 0x07u) << Shown[1].Dump();
  EXPECT_NE(Run.DebugLog.find("callback 0 question 0x109"), std::string::npos) << Run.DebugLog;
  EXPECT_NE(Run.DebugLog.find("callback 1 question 0x108"), std::string::npos) << Run.DebugLog;
}

// Space toggles the checkbox and the browser applies it; space elsewhere only redraws;
// LEFT and RIGHT step over the fields of the date and stop at both ends.
TEST_P(EngineTest, SpaceTogglesTheCheckboxAndArrowsStepOverDateFields) {
  std::string SnapFile = (Scratch() / "space").string();
  ShellRun Run = RunImage(FlavourImage("ZornPkg/TestImages/FormProbe", "FormProbe"), [&] {
    ImageRunOptions O;
    O.Drivers = {Engine()};
    O.Keys =
        "{Enter}{Enter} {Snap}{Down} "
        "{Snap}{Down}{Down}{Down}{Down}{Left}{Snap}{Right}{Snap}{Right}{Right}{Snap}"
        "{Left}{Snap}{Esc}{Wait}n";
    O.HostArgs = {"--dump-screens=" + SnapFile};
    return O;
  }());
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  std::vector<Screen> Shown = ReadSnaps(SnapFile, 25);
  ASSERT_EQ(Shown.size(), 6u) << Run.Describe();
  EXPECT_EQ(Shown[0].TextAt(30, 5, "[X]"), "[X]") << Shown[0].Dump();
  EXPECT_EQ(Shown[0].AttributeAt(30, 5), 0x07u) << "the highlight kept";
  EXPECT_NE(Run.DebugLog.find("callback 1 question 0x100 type 4 value 0x1"), std::string::npos)
      << Run.DebugLog;
  EXPECT_EQ(Shown[1].TextAt(30, 6, "[0]"), "[0]") << Shown[1].Dump();
  EXPECT_EQ(Shown[1].AttributeAt(30, 6), 0x07u);
  // [00/00/0000] from column 30: the month at 31, the day at 34, the year at 37.
  const size_t Month = 31, Day = 34, Year = 37;
  const size_t Highlighted[] = {Month, Day, Year, Day};
  for (size_t I = 0; I < 4; I++) {
    SCOPED_TRACE(I);
    const Screen &S = Shown[2 + I];
    for (size_t Column : {Month, Day, Year})
      EXPECT_EQ(S.AttributeAt(Column, 10), Column == Highlighted[I] ? 0x07u : 0x70u) << Column << "\n"
                                                                                     << S.Dump();
  }
}

SHELL_COMMAND_TEST_SUITE(EngineTest);

}  // namespace
