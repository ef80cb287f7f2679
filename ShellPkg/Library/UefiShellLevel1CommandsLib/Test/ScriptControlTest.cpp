// The script-control commands as a script's author sees them: conditions, loops, jumps,
// argument shifts, exits and waits, run through zorn-host on both Shell images.
#include <ShellCommandHarness.h>

#include <string>
#include <vector>

namespace {

using shell_test::RunOptions;
using shell_test::ShellRun;

class ScriptControlTest : public shell_test::ShellCommandTest {
 protected:
  // What the script printed, without the echoed command lines.
  static std::vector<std::string> Printed(const ShellRun &Run) {
    std::vector<std::string> Out;
    for (const std::string &Line : Run.Lines) {
      if (Line.rfind("Shell> ", 0) == 0 || Line.rfind("FS0:\\> ", 0) == 0) continue;
      Out.push_back(Line);
    }
    return Out;
  }
  // Runs Lines with echo off and returns what they printed.
  std::vector<std::string> Quiet(const std::vector<std::string> &Lines, ShellRun *Run = nullptr) {
    std::vector<std::string> Script = {"@echo -off"};
    Script.insert(Script.end(), Lines.begin(), Lines.end());
    ShellRun Result = RunScript(Script);
    if (Run != nullptr) *Run = Result;
    return Printed(Result);
  }
};

struct ConditionCase {
  const char *Condition;
  bool Expected;
};

// Each condition opens an if/else block; the script prints T or F with the case number.
TEST_P(ScriptControlTest, ConditionsOverStringsNumbersFilesAndJoiners) {
  WriteFile("f.txt", "x");
  const ConditionCase Cases[] = {
      {"/i xyz == XYZ", true},
      {"xyz == XYZ", false},
      {"abc == ABC", true},  // both are hexadecimal numbers
      {"10 gt 9", true},
      {"/s 10 gt 9", false},
      {"2 lt 10", true},
      {"/s 2 lt 10", false},
      {"-1 ugt 1", true},
      {"-1 gt 1", false},
      {"0x10 == 16", true},
      {"5 ge 5", true},
      {"4 le 3", false},
      {"3 ne 3", false},
      {"1 ule 1", true},
      {"5 uge 6", false},
      {"3 eq 3", true},
      {"x lt y", true},
      {"/i x ne X", true},  // fails without case, holds with it
      {"/i x gt Y", true},
      {"not x == y", true},
      {"NOT x == x", false},
      {"nothing == nothing", true},  // "not" counts only as a whole word
      {"nothing == x", false},
      {"x == x or z", true},    // decided before z is read
      {"x == y and z", false},  // likewise
      {"a == b or c == c and d == d", true},
      {"a == b or c == c and d == e", false},  // left to right: (a or c) and d
      {"a == a or b == c and d == e", true},   // "or" with TRUE decides at once
      {"efierror(14) == 0x800000000000000E", true},
      {"pierror(1) == 0xA000000000000001", true},
      {"oemerror(2) eq 0xC000000000000002", true},
      {"isint(12)", true},
      {"isint(x)", false},
      {"exist f.txt", true},
      {"exist(f.txt)", true},
      {"exists(nofile.txt)", false},
      {"not exist nofile.txt", true},
      {"available(f.txt)", true},
      {"profile(Debug1)", true},   // a profile the shell's libraries install
      {"profile(debug1)", false},  // profile names keep their case
      {"profile(Debug)", false},   // and must stand whole between ";"
  };
  std::vector<std::string> Lines;
  std::vector<std::string> Expected;
  for (size_t Index = 0; Index < std::size(Cases); Index++) {
    std::string Number = std::to_string(Index);
    Lines.insert(Lines.end(), {"if " + std::string(Cases[Index].Condition) + " then", "echo T" + Number,
                               "else", "echo F" + Number, "endif"});
    Expected.push_back((Cases[Index].Expected ? "T" : "F") + Number);
  }
  ShellRun Run;
  std::vector<std::string> Out = Quiet(Lines, &Run);
  ASSERT_EQ(Out.size(), Expected.size()) << Run.Describe();
  for (size_t Index = 0; Index < Expected.size(); Index++)
    EXPECT_EQ(Out[Index], Expected[Index]) << "if " << Cases[Index].Condition << " then";
}

TEST_P(ScriptControlTest, NestedBlocksAreSkippedWhole) {
  std::vector<std::string> Out =
      Quiet({"if a == b then", "  if c == c then", "    echo inner", "  else", "    echo inner-else",
             "  endif", "  echo outer", "else", "  echo else-1", "  if c == c then", "    echo nested-true",
             "  endif", "endif", "echo end"});
  EXPECT_EQ(Out, (std::vector<std::string>{"else-1", "nested-true", "end"}));
}

struct ErrorCase {
  std::vector<std::string> Lines;
  const char *Message;
  bool Stops = true;  // the runner stops a script only for if/else/endif/for/endfor/goto
};

// Every refused line prints the command's own message, and a refused loop, jump or
// condition stops its script there; each case runs as a script of its own, called from
// the test's script.
TEST_P(ScriptControlTest, RefusedLinesStopTheScriptWithTheirMessage) {
  const ErrorCase Cases[] = {
      {{"if x == x and", "endif"}, "if: Syntax after 'and' is incorrect"},
      {{"if x == x or then", "endif"}, "if: Syntax after 'or' is incorrect"},
      {{"if x == x or", "endif"}, "if: Syntax after 'or' is incorrect"},
      {{"if x == x then echo", "endif"}, "if: Then cannot be followed by anything"},
      {{"if x == x", "endif"}, "No matching 'Then' for 'If' statement found. Line: 1"},
      {{"if x == x then"}, "No matching 'EndIf' for 'If' statement found. Line: 1"},
      {{"if x == y z then", "endif"}, "Syntax after y"},
      {{"if x qq y then", "endif"}, "Binary operator not found first in 'qq'"},
      {{"if isint (12) then", "endif"}, "Syntax after analyzing isint"},
      {{"if efierror(x) == 1 then", "endif"}, "Syntax after analyzing efierror"},
      {{"if a then", "endif"}, "Syntax after analyzing a"},
      {{"if x"}, "if: Too few arguments"},
      {{"echo first", "endif x"}, "Endif: Too many arguments"},
      {{"else"}, "No matching 'If' for 'Else' statement found. Line: 1"},
      {{"if a == b then", "else", "else", "endif"}, "No matching 'If' for 'Else' statement found. Line: 3"},
      {{"endif"}, "No matching 'If' for 'EndIf' statement found. Line: 1"},
      {{"for a in b", "endfor"}, "The script's Indexvar 'a' is incorrect"},
      {{"for %ab in x", "endfor"}, "The script's Indexvar '%ab' is incorrect"},
      {{"for \"\" in x", "endfor"}, "The script's Indexvar '' is incorrect"},
      {{"for %a run (1 5 2 )", "endfor"}, "The argument '(1 5 2 )' is incorrect. Line: 1"},
      {{"for %a run (1234567 1)", "endfor"}, "The argument '(1234567 1)' is incorrect. Line: 1"},
      // Bounds and steps that are not whole numbers (they would count from -1).
      {{"for %a run (1x 3)", "endfor"}, "The argument '(1x 3)' is incorrect. Line: 1"},
      {{"for %a run (1 3y)", "endfor"}, "The argument '(1 3y)' is incorrect. Line: 1"},
      {{"for %a run (1 9 2z)", "endfor"}, "The argument '(1 9 2z)' is incorrect. Line: 1"},
      {{"for %a run 1 5", "endfor"}, "The argument '1 5' is incorrect. Line: 1"},
      {{"for %a run (1 5 0)", "endfor"}, "The argument '(1 5 0)' is incorrect. Line: 1"},  // would never end
      {{"for %a in x"}, "No matching 'EndFor' for 'For' statement found. Line: 1"},
      {{"for %a"}, "for: Too few arguments"},
      {{"endfor"}, "No matching 'For' for 'EndFor' statement found. Line: 1"},
      {{"for %a in x", "endfor y"}, "endfor: Too many arguments"},
      {{"goto nowhere", ":elsewhere"}, "No matching ':nowhere' for 'Goto' statement found. Line: 1"},
      {{"goto"}, "goto: Too few arguments"},
      {{"goto a b", ":a"}, "goto: Too many arguments"},
      {{"goto -x"}, "goto: Unknown flag - '-x'"},
      {{"shift"}, "shift: Too few arguments", false},
      {{"exit x"}, "exit: Invalid argument - 'x'", false},
      {{"exit -1"}, "exit: Unknown flag - '-1'", false},
      {{"stall"}, "stall: Too few arguments", false},
      {{"stall 1 2"}, "stall: Too many arguments", false},
      {{"stall ten"}, "stall: Invalid argument - 'ten'", false},
  };
  std::vector<std::string> Caller;
  for (size_t Index = 0; Index < std::size(Cases); Index++) {
    std::vector<std::string> Lines = Cases[Index].Lines;
    Lines.push_back("echo not-stopped-" + std::to_string(Index));
    WriteLines("case" + std::to_string(Index) + ".nsh", Lines);
    Caller.push_back("case" + std::to_string(Index) + ".nsh");
  }
  ShellRun Run = RunScript(Caller);
  for (size_t Index = 0; Index < std::size(Cases); Index++) {
    EXPECT_LINE(Run, Cases[Index].Message);
    if (Cases[Index].Stops) EXPECT_NO_LINE(Run, "not-stopped-" + std::to_string(Index));
  }
}

// A line longer than the line buffer is refused whole with the script error, and the
// script stops there; one that fits runs whole. Far longer lines (past the string
// routines' limit) end the same way, not with an assertion.
TEST_P(ScriptControlTest, OverLongLinesStopTheScriptUncut) {
  const std::string Fits(7980, 'f');
  ShellRun Short = RunScript({"set -v X " + Fits, "echo %X%"});
  EXPECT_EQ(Short.Env("X"), Fits) << Short.Describe().substr(0, 2000);
  struct Case {
    const char *Name;
    size_t Length;
  } Cases[] = {{"just over the buffer", 7991}, {"20,000 characters", 20000}, {"a million", 1000001}};
  for (const Case &C : Cases) {
    ShellRun Run = RunScript({"echo before", "set -v X " + std::string(C.Length, 'x'), "echo after"});
    EXPECT_EQ(Run.ExitCode, 0) << C.Name << "\n" << Run.Stderr;
    EXPECT_SHOWS(Run, "Script Error Status: Buffer Too Small (line number 3)");
    EXPECT_NO_LINE(Run, "after");
    EXPECT_LINE(Run, "before");
    EXPECT_EQ(Run.Env("X"), "") << C.Name;
    EXPECT_EQ(Run.LastError(), "0x5") << C.Name;
  }
}

// Keys of a key script are typed in order as the image reaches them: Ctrl-C breaks a
// long stall and a goto loop that run when it comes, and a Ctrl-S after the last command
// pauses nothing before it (it took a key of the first command when all keys came at once).
TEST_P(ScriptControlTest, KeyScriptBreakAndPauseKeysActInOrder) {
  WriteLines("loop.nsh", {":top", "goto top"});
  RunOptions Typed;
  Typed.Interactive = true;
  Typed.Keys =
      "stall 0xFFFFFFFFFFFFFFFF\n{Ctrl+c}echo after-stall\nloop.nsh\n{Ctrl+c}echo after-loop\nexit\n";
  ShellRun Broken = RunScript({}, Typed);
  EXPECT_EQ(Broken.ExitCode, 0) << Broken.Describe();
  EXPECT_LINE(Broken, "after-stall");
  EXPECT_LINE(Broken, "after-loop");
  EXPECT_LACKS(Broken, "not recognized");

  RunOptions Pause;
  Pause.Interactive = true;
  Pause.Keys = "echo one\nexit\n{Ctrl+s}";
  ShellRun Paused = RunScript({}, Pause);
  EXPECT_EQ(Paused.ExitCode, 0) << Paused.Describe();
  EXPECT_LINE(Paused, "one");
  EXPECT_LACKS(Paused, "not recognized");
}

TEST_P(ScriptControlTest, ForLoopsOverSetsWildcardsAndRanges) {
  WriteFile("d/one.txt", "1");
  WriteFile("d/two.txt", "2");
  std::vector<std::string> Out = Quiet({"for %a in x y z",
                                        "echo set %a",
                                        "endfor",
                                        "echo after %a",
                                        "for %f in d\\*.txt",
                                        "echo file %f",
                                        "endfor",
                                        "for %g in *.none",
                                        "echo none %g",
                                        "endfor",
                                        "for %e in \"\" last",
                                        "echo empty [%e]",
                                        "endfor",
                                        "for %n run (1 3)",
                                        "echo up %n",
                                        "endfor",
                                        "for %n run (3 1)",
                                        "echo down %n",
                                        "endfor",
                                        "for %n run (1 10 4)",
                                        "echo step %n",
                                        "endfor",
                                        "for %n run (-2 2 2)",
                                        "echo signed %n",
                                        "endfor",
                                        "for %n run (1 1)",
                                        "echo once %n",
                                        "endfor",
                                        "for %n run (1 5 )",
                                        "echo blank %n",
                                        "endfor",
                                        "for %n run (1 5 -1)",
                                        "echo never %n",
                                        "endfor",
                                        "for %i run (1 2)",
                                        "for %j in a b",
                                        "echo nest %i%j",
                                        "endfor",
                                        "endfor"});
  std::vector<std::string> Expected = {"set x",
                                       "set y",
                                       "set z",
                                       "after %a",
                                       "file FS0:\\d\\one.txt",
                                       "file FS0:\\d\\two.txt",
                                       "none *.none",
                                       "empty []",
                                       "empty [last]",
                                       "up 1",
                                       "up 2",
                                       "up 3",
                                       "down 3",
                                       "down 2",
                                       "down 1",
                                       "step 1",
                                       "step 5",
                                       "step 9",
                                       "signed -2",
                                       "signed 0",
                                       "signed 2",
                                       "once 1",
                                       "blank 1",
                                       "blank 2",
                                       "blank 3",
                                       "blank 4",
                                       "blank 5",
                                       "nest 1a",
                                       "nest 1b",
                                       "nest 2a",
                                       "nest 2b"};
  EXPECT_EQ(Out, Expected);
}

TEST_P(ScriptControlTest, GotoJumpsForwardsBackwardsAndOutOfLoops) {
  std::vector<std::string> Out =
      Quiet({"goto Down", "echo skipped", ":up", "echo at up", "goto END", ":down", "echo at down", "goto up",
             ":end", "for %a in 1 2 3", "if %a == 2 then", "goto out", "endif", "echo loop %a", "endfor",
             ":out", "echo out %a",
             // the loop left by the jump gave its variable up: a new loop takes it
             "for %a in p q", "echo again %a", "endfor",
             // a label inside a loop that opens after the goto is not reached
             "goto inside", "for %b in x", ":inside", "echo in loop", "endfor"});
  EXPECT_EQ(Out, (std::vector<std::string>{"at down", "at up", "loop 1", "out %a", "again p", "again q",
                                           "No matching ':inside' for 'Goto' statement found. Line: 23",
                                           "Script Error Status: Aborted (line number 23)"}));
}

TEST_P(ScriptControlTest, ShiftMovesTheScriptArgumentsDown) {
  WriteLines("args.nsh", {"@echo -off", "echo before %0 %1 %2", "shift", "echo after %0 %1 %2", "shift",
                          "echo last %0", "shift", "echo never"});
  ShellRun Run = RunScript({"args.nsh a b"});
  EXPECT_LINE(Run, "before FS0:\\args.nsh a b");
  EXPECT_LINE(Run, "after a b ");  // %2 became "", an empty argument
  EXPECT_LINE(Run, "last b");
  EXPECT_LINE(Run, "shift: Too few arguments");
}

TEST_P(ScriptControlTest, ExitEndsTheScriptOrTheShell) {
  WriteLines("inner.nsh", {"echo inner runs", "exit /b 5", "echo inner goes on"});
  ShellRun Run = RunScript({"inner.nsh", "echo outer after %lasterror%", "exit 0x21", "echo never"});
  EXPECT_LINE(Run, "inner runs");
  EXPECT_NO_LINE(Run, "inner goes on");
  EXPECT_LINE(Run, "outer after 0x5");
  EXPECT_NO_LINE(Run, "never");

  // A second exit while one is on its way does not cancel the first.
  WriteLines("twice.nsh", {"exit /b 7 | exit /b 8", "echo twice goes on"});
  Run = RunScript({"twice.nsh", "echo after twice %lasterror%"});
  EXPECT_NO_LINE(Run, "twice goes on");
  EXPECT_LINE(Run, "after twice 0x7");
}

TEST_P(ScriptControlTest, StallWaitsAndAcceptsHexadecimal) {
  std::vector<std::string> Out = Quiet({"stall 1000", "stall 0x10", "echo waited"});
  EXPECT_EQ(Out, (std::vector<std::string>{"waited"}));
}

// Typed at the prompt, the script-only commands refuse to run; exit and stall work.
TEST_P(ScriptControlTest, ScriptOnlyCommandsAreRefusedAtThePrompt) {
  RunOptions Options;
  Options.Interactive = true;
  Options.Keys =
      "if a == a then\nelse\nendif\nfor %a in x\nendfor\ngoto x\nshift\nstall 10\necho stalled\nexit 3\n";
  ShellRun Run = RunScript({}, Options);
  for (const char *Name : {"if", "Else", "Endif", "for", "endfor", "Goto", "shift"})
    EXPECT_LINE(Run, std::string("The command '") + Name + "' is incorrect outside of a script");
  EXPECT_LINE(Run, "stalled");
  EXPECT_EQ(Run.ExitCode, 3) << Run.Describe();
}

SHELL_COMMAND_TEST_SUITE(ScriptControlTest);

}  // namespace
