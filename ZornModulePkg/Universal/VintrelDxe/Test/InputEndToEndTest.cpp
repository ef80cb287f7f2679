// Question input end to end: Vintrel started as a driver in zorn-host (host and efi
// builds) before FormProbe with the stand-in browser. Values are typed, stepped and
// chosen with key scripts, submitted with F10, and judged from the bytes FormProbe logs
// after the browser routes them ("data OFFSET HEX"), its callback log and {Snap}s.
#include <HostPlatform/Platform.h>
#include <ShellCommandHarness.h>

#include <sstream>

#include "Snaps.h"

namespace {

using shell_test::ImageRunOptions;
using shell_test::ShellRun;
using vintrel_test::ReadSnaps;
using vintrel_test::Screen;

class InputEndToEnd : public shell_test::ShellCommandTest {
 protected:
  // FormProbe from form Form (0: its first) with the engine and the keys.
  ShellRun Probe(unsigned Form, const std::string &Keys, const std::string &Options = "") {
    std::string SnapFile = (Scratch() / ("snaps" + std::to_string(Runs++))).string();
    ImageRunOptions O;
    O.Drivers = {FlavourImage("ZornModulePkg/Universal/VintrelDxe", "Vintrel")};
    O.LoadOptions = "FormProbe.efi form=" + std::to_string(Form) + " " + Options;
    O.Keys = Keys;
    O.HostArgs = {"--dump-screens=" + SnapFile};
    ShellRun Run = RunImage(FlavourImage("ZornPkg/TestImages/FormProbe", "FormProbe"), O);
    Snaps = ReadSnaps(SnapFile, 25);
    return Run;
  }
  // The probe's buffer after the last route, as hex of Length bytes from Offset; empty
  // when nothing was routed.
  static std::string Routed(const ShellRun &Run, size_t Offset, size_t Length) {
    std::string Data;
    std::istringstream In(Run.DebugLog);
    for (std::string Line; std::getline(In, Line);) {
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      if (Line.rfind("FormProbe: route", 0) == 0) Data.clear();
      if (Line.rfind("FormProbe: data ", 0) == 0) Data += Line.substr(Line.rfind(' ') + 1);
    }
    if (Data.size() < 2 * (Offset + Length)) return "";
    return Data.substr(2 * Offset, 2 * Length);
  }
  static size_t Count(const ShellRun &Run, const std::string &Text) {
    size_t N = 0;
    for (size_t At = Run.DebugLog.find(Text); At != std::string::npos; At = Run.DebugLog.find(Text, At + 1))
      N++;
    return N;
  }
  std::vector<Screen> Snaps;
  unsigned Runs = 0;
};

// The probe's form of numbers: its zeroed ordered list is mended first (ENTER on the
// dialog). Typed, stepped and refused values, then F10 with 'y': the varstore holds what
// was typed.
TEST_P(InputEndToEnd, NumbersReachTheVarstore) {
  ShellRun Run = Probe(3,
                       "{Enter}"
                       "{Enter}-129{Enter}"                        // signed byte: the 9 refused, -12
                       "{Down}{Enter}aB{Enter}+"                   // hex word: AB, then one step of 0x10
                       "{Down}{Enter}99999999999999999999{Enter}"  // 20 nines: the last refused
                       "{Down}+{Snap}"                             // step 0: nothing happens
                       "{Down}{Enter}2{Enter}"                     // the month of the date
                       "{Right}{Enter}29{Enter}"                   // February 29 of the year 0 (a leap year)
                       "{Right}{Enter}2023{Enter}"                 // 2023 has no February 29: the day is 1
                       "{Down}{Enter}7{Enter}"                     // the hour
                       "{Down}{Enter}-{Enter}"                     // the ordered list: First moves down
                       "{Snap}{F10}y{Wait}{Esc}");
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_EQ(Routed(Run, 64, 1), "f4") << Run.DebugLog;
  EXPECT_EQ(Routed(Run, 66, 2), "bb00");
  EXPECT_EQ(Routed(Run, 68, 8), "ffffe7890423c78a") << "9999999999999999999";
  EXPECT_EQ(Routed(Run, 76, 1), "00");
  EXPECT_EQ(Routed(Run, 80, 4), "e7070201") << "2023-02-01";
  EXPECT_EQ(Routed(Run, 84, 3), "070000");
  EXPECT_EQ(Routed(Run, 128, 3), "020103");
  EXPECT_EQ(Count(Run, "callback 1 question 0x113"), 0u) << "a step of 0 changes nothing";
  EXPECT_EQ(Count(Run, "callback 1 question 0x111 type 1 value 0xBB"), 1u);
  ASSERT_EQ(Snaps.size(), 2u);
  EXPECT_EQ(Snaps[0].TextAt(30, 7, "[0]"), "[0]") << Snaps[0].Dump();
  EXPECT_EQ(Snaps[0].AttributeAt(30, 7), 0x07u) << "the highlight stays on the numeric";
  const Screen &S = Snaps[1];
  EXPECT_EQ(S.TextAt(30, 4, "[-12]"), "[-12]") << S.Dump();
  EXPECT_EQ(S.TextAt(30, 5, "[BB]"), "[BB]");
  EXPECT_EQ(S.TextAt(30, 6, "[9999999999999999999]"), "[9999999999999999999]");
  EXPECT_EQ(S.TextAt(30, 8, "[02/01/2023]"), "[02/01/2023]");
  EXPECT_EQ(S.TextAt(30, 9, "[07:00:00]"), "[07:00:00]");
  EXPECT_EQ(S.TextAt(30, 10, "<Second>"), "<Second>");
  EXPECT_EQ(S.TextAt(30, 11, "<First>"), "<First>");
}

// Texts and passwords on the probe's form of texts: a name too short, then long enough;
// a password the browser keeps (set, then a wrong old one); a password that cannot be set
// now and one without support; the driver's password (kept by the probe: "ab12"):
// confirmed differently, refused by the driver, then changed.
TEST_P(InputEndToEnd, TextsAndPasswordsReachTheVarstore) {
  ShellRun Run = Probe(4,
                       "{Enter}ab{Enter}{Snap}{Enter}"  // too short
                       "{Enter}abc{Enter}"
                       "{Down}{Enter}pw1{Enter}pw1{Enter}"  // no password yet
                       "{Enter}xx{Enter}{Snap}{Enter}"      // the old one is wrong
                       "{Down}{Enter}"                      // cannot be set now: nothing shown
                       "{Down}{Enter}{Snap}{Enter}"         // not supported
                       "{Down}{Enter}ab12{Enter}xy{Enter}xz{Enter}{Snap}{Enter}"
                       "{Enter}deny{Enter}"  // the driver refuses: no change
                       "{Enter}ab12{Enter}new1{Enter}new1{Enter}"
                       "{F10}y{Wait}{Esc}");
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  ASSERT_EQ(Snaps.size(), 4u) << Run.Describe();
  EXPECT_TRUE(Snaps[0].Shows("Please enter enough characters")) << Snaps[0].Dump();
  EXPECT_TRUE(Snaps[1].Shows("Incorrect password")) << Snaps[1].Dump();
  EXPECT_TRUE(Snaps[2].Shows("Unsupported! Because no interactieve flag or no ConfigAccess protocol!"))
      << Snaps[2].Dump();
  EXPECT_TRUE(Snaps[3].Shows("Passwords are not the same")) << Snaps[3].Dump();
  for (const Screen &S : Snaps) EXPECT_FALSE(S.Shows("xx") || S.Shows("xz") || S.Shows("ab12")) << S.Dump();
  EXPECT_EQ(Routed(Run, 88, 8), "6100620063000000") << Run.DebugLog;  // "abc"
  EXPECT_EQ(Routed(Run, 104, 8), "7000770031000000");                 // "pw1"
  EXPECT_EQ(Routed(Run, 112, 8), "6e00650077003100");                 // "new1"
  EXPECT_EQ(Routed(Run, 120, 8), "0000000000000000");
  EXPECT_EQ(Count(Run, "callback 1 question 0x116"), 1u) << "the short name changed nothing";
  EXPECT_EQ(Count(Run, "callback 1 question 0x118"), 0u);
  EXPECT_EQ(Count(Run, "callback 1 question 0x119"), 0u);
  EXPECT_EQ(Count(Run, "callback 1 question 0x11A"), 1u);
  EXPECT_EQ(Count(Run, "driver password set, 4 characters"), 1u);
}

// F10 asks "Save configuration changes?"; 'n' and ESC return to the form without a
// submit; ESC then leaves with the save question, answered 'n': nothing is routed.
TEST_P(InputEndToEnd, SaveRefusedWithNAndEscape) {
  ShellRun Run = Probe(3, "{Enter}{Enter}5{Enter}{F10}{Snap}n{Snap}{F10}{Esc}{Snap}{Esc}{Wait}n");
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  ASSERT_EQ(Snaps.size(), 3u);
  EXPECT_TRUE(Snaps[0].Shows("Save configuration changes?")) << Snaps[0].Dump();
  EXPECT_TRUE(Snaps[0].Shows("Press 'Y' to confirm, 'N'/'ESC' to ignore."));
  for (size_t I : {1u, 2u}) {
    EXPECT_FALSE(Snaps[I].Shows("Save configuration changes?")) << Snaps[I].Dump();
    EXPECT_EQ(Snaps[I].TextAt(30, 4, "[5]"), "[5]");
  }
  EXPECT_EQ(Count(Run, "FormProbe: route"), 0u) << Run.DebugLog;
  EXPECT_EQ(Count(Run, "callback 1 question 0x110 type 0 value 0x5"), 1u);
}

// A modal form: ESC, F9 and F10 do nothing, UP and DOWN move, space toggles the
// checkbox; its values show beside the prompts. Its action asks the browser to leave.
TEST_P(InputEndToEnd, ModalFormIgnoresEscapeAndHotKeys) {
  // Leaving the changed form set asks to save: 'n'.
  ShellRun Run = Probe(5, "{Esc}{F10}{F9}{Snap} {Down}{Snap}{Up}{Up}{Enter}{Wait}n");
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_EQ(Count(Run, "callback 1 question 0x11E type 4 value 0x1"), 1u) << Run.DebugLog;
  EXPECT_EQ(Count(Run, "callback 1 question 0x11F"), 1u);
  EXPECT_EQ(Count(Run, "FormProbe: route"), 0u);
  ASSERT_EQ(Snaps.size(), 2u);
  const Screen &S = Snaps[0];
  EXPECT_FALSE(S.Shows("Modal")) << "no title box";
  EXPECT_FALSE(S.Shows("configuration")) << "no hot-key dialog";
  EXPECT_EQ(S.TextAt(16, 4, "Checkbox"), "Checkbox") << S.Dump();
  EXPECT_EQ(S.TextAt(43, 4, "[ ]"), "[ ]");
  EXPECT_EQ(S.AttributeAt(43, 4), 0x07u) << "the checkbox highlighted";
  EXPECT_EQ(Snaps[1].TextAt(43, 4, "[X]"), "[X]") << Snaps[1].Dump();
  EXPECT_EQ(Snaps[1].AttributeAt(43, 5), 0x07u) << "DOWN to the numeric";
}

// A refresh (the probe's timer, armed by its action) hands the form back; the browser
// shows it again with the count it asks for anew, and the highlight stays where it was
// moved meanwhile.
TEST_P(InputEndToEnd, RefreshKeepsTheHighlight) {
  // The first snap comes before the timer, the second after it.
  ShellRun Run = Probe(3, "{Enter}{Up}{Enter}{Up}{Snap}{Wait}{Snap}{Esc}{Wait}n");
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_EQ(Count(Run, "FormProbe: refresh 1"), 1u) << Run.DebugLog;
  ASSERT_EQ(Snaps.size(), 2u);
  const Screen &S = Snaps[1];
  EXPECT_EQ(S.TextAt(3, 13, "Ticks"), "Ticks") << S.Dump();
  EXPECT_EQ(S.TextAt(30, 13, "[1]"), "[1]") << "asked for again after the refresh";
  EXPECT_EQ(S.AttributeAt(30, 13), 0x07u) << "the highlight kept";
  EXPECT_EQ(S.AttributeAt(3, 14), 0x70u);
}

// FormProbe's generated form of 1,000 numerics: UP on the first wraps to the last (the
// list scrolled to its end), DOWN there back to the first screen; DOWN past the last row
// scrolls by one; PAGE DOWN and PAGE UP page. Judged from the highlighted row and the
// scroll marks (column 55, rows 3 and 19).
TEST_P(InputEndToEnd, LongFormWrapsScrollsAndPages) {
  std::string Down15;
  for (int I = 0; I < 15; I++) Down15 += "{Down}";
  ShellRun Run =
      Probe(0, "{Up}{Snap}{Down}{Snap}" + Down15 + "{Snap}{PgDn}{Snap}{PgUp}{PgUp}{Snap}{Esc}", "long");
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  struct {
    const char *After;
    size_t Row;
    bool Up, Down;
  } Expected[] = {
      {"UP wraps to the last", 18, true, false},
      {"DOWN wraps to the first screen", 4, false, true},
      {"DOWN past the last row scrolls by one", 18, true, true},
      {"PAGE DOWN", 4, true, true},
      {"PAGE UP twice: the beginning", 4, false, true},
  };
  ASSERT_EQ(Snaps.size(), std::size(Expected));
  for (size_t I = 0; I < Snaps.size(); I++) {
    SCOPED_TRACE(Expected[I].After);
    const Screen &S = Snaps[I];
    for (size_t Row = 4; Row <= 18; Row++)
      EXPECT_EQ(S.AttributeAt(30, Row), Row == Expected[I].Row ? 0x07u : 0x70u) << Row << "\n" << S.Dump();
    EXPECT_EQ(S.At(55, 3), Expected[I].Up ? u'\x2191' : u' ');
    EXPECT_EQ(S.At(55, 19), Expected[I].Down ? u'\x2193' : u' ');
  }
}

SHELL_COMMAND_TEST_SUITE(InputEndToEnd);

}  // namespace
