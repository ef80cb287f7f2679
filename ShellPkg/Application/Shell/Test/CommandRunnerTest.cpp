// The command-line runner and the script runner, over the CoreWorld stand-ins.
#include <gtest/gtest.h>

#include <Library/UefiBootServicesTableLib.h>

#include "CoreWorld.h"
#include "ShellCommandRunner.h"
#include "ShellScript.h"

namespace shell_test {
namespace {

std::vector<std::vector<std::u16string>> gCalls;
std::u16string gPipedInput;
SHELL_STATUS gFailStatus = SHELL_SUCCESS;

// Two-word calls with -off or -on also switch the script echo. The words are written to standard
// output joined by single blanks, which gives the pipe tests their text.
SHELL_STATUS EFIAPI EchoCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  auto Arguments = CurrentArguments();
  gCalls.push_back(Arguments);
  if (Arguments.size() == 2 && Arguments[1] == u"-off") mScriptEchoOn = FALSE;
  if (Arguments.size() == 2 && Arguments[1] == u"-on") mScriptEchoOn = TRUE;
  std::u16string Text;
  for (size_t I = 1; I < Arguments.size(); I++) Text += (I > 1 ? u" " : u"") + Arguments[I];
  WriteStdOut(Text + u"\r\n");
  return SHELL_SUCCESS;
}

// Appends what it reads, so text from several calls would add up and show in the comparison.
SHELL_STATUS EFIAPI ReadCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  gCalls.push_back(CurrentArguments());
  gPipedInput += ReadStdIn();
  return SHELL_SUCCESS;
}

SHELL_STATUS EFIAPI FailCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  gCalls.push_back(CurrentArguments());
  return gFailStatus;
}

// The exit code is taken from the third word only, so a full exit with a code needs a filler, as
// in "exit x 4".
SHELL_STATUS EFIAPI ExitCommand(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  auto Arguments = CurrentArguments();
  gCalls.push_back(Arguments);
  BOOLEAN ScriptOnly = Arguments.size() > 1 && Arguments[1] == u"/b";
  RecordExitRequest(ScriptOnly, Arguments.size() > 2
                                    ? std::stoull(std::string(Arguments[2].begin(), Arguments[2].end()))
                                    : 0);
  return SHELL_SUCCESS;
}

class RunnerTest : public CoreWorldFixture {
 protected:
  // Clears the globals that the commands write, so no test sees calls of an earlier one. "goto"
  // shares the failing command to let a test make a jump fail, and "help" shares echo to record
  // how the runner calls it.
  RunnerTest() {
    gCalls.clear();
    gPipedInput.clear();
    gFailStatus = SHELL_SUCCESS;
    AddCommand(u"echo", EchoCommand);
    AddCommand(u"read", ReadCommand);
    AddCommand(u"fail", FailCommand);
    AddCommand(u"goto", FailCommand);
    AddCommand(u"help", EchoCommand);
    AddCommand(u"exit", ExitCommand);
    World.Mappings = {u"fs0:"};
  }

  // Returns the runner's own status; the status of the command itself comes back through
  // CommandStatus and may differ.
  EFI_STATUS Run(const std::u16string &Line, EFI_STATUS *CommandStatus = nullptr) {
    return ExecuteCommandLine(Line.c_str(), CommandStatus);
  }
  std::vector<std::u16string> LastCall() {
    // With no call recorded the result is empty, so a comparison fails instead of reading past the
    // vector.
    return gCalls.empty() ? std::vector<std::u16string>{} : gCalls.back();
  }
};

using Args = std::vector<std::u16string>;

struct ExpansionCase {
  const char16_t *Line;
  Args Expected;
};

class ExpansionTest : public RunnerTest, public ::testing::WithParamInterface<ExpansionCase> {};

// Only x is set, so the case with %y% shows an unset variable.
TEST_P(ExpansionTest, CommandSeesExpandedArguments) {
  SetVariable(u"x", u"5");
  World.Aliases[u"say"] = u"echo";
  ASSERT_EQ(Run(GetParam().Line), EFI_SUCCESS);
  EXPECT_EQ(LastCall(), GetParam().Expected);
}

// A caret keeps "#" and "%" as plain characters, while a bare "#" cuts the line. An unset variable
// leaves nothing between the brackets, but "%1abc%" stays as typed. "-?" turns the call into help
// with the original words behind it.
INSTANTIATE_TEST_SUITE_P(Lines, ExpansionTest,
                         ::testing::Values(ExpansionCase{u"echo a ^# b", {u"echo", u"a", u"#", u"b"}},
                                           ExpansionCase{u"echo a # b", {u"echo", u"a"}},
                                           ExpansionCase{u"echo %x%", {u"echo", u"5"}},
                                           ExpansionCase{u"echo ^%x^%", {u"echo", u"%x%"}},
                                           ExpansionCase{u"echo [%y%]", {u"echo", u"[]"}},
                                           ExpansionCase{u"echo %1abc%", {u"echo", u"%1abc%"}},
                                           ExpansionCase{u"say hi %x%", {u"echo", u"hi", u"5"}},
                                           ExpansionCase{u"  echo   spaced  ", {u"echo", u"spaced"}},
                                           ExpansionCase{u"echo -?", {u"help", u"echo", u"-?"}}));

TEST_F(RunnerTest, EmptyAndCommentLinesDoNothing) {
  // The preset value would change if a line without a command still stored a result.
  SetVariable(u"lasterror", u"0x7");
  for (const char16_t *Line : {u"", u"   ", u"# only a comment", u"  # indented"}) {
    EXPECT_EQ(Run(Line), EFI_SUCCESS);
  }
  EXPECT_TRUE(gCalls.empty());
  EXPECT_EQ(Variable(u"lasterror"), u"0x7");
}

// The runner reports success although nothing ran; the failure shows only in the message and in
// the variables, where 0xe is 14, the shell's not-found status.
TEST_F(RunnerTest, UnknownWordPrintsMessage8AndSetsLastError) {
  EXPECT_EQ(Run(u"nosuchthing a b"), EFI_SUCCESS);
  EXPECT_EQ(World.MessageIds, std::vector<UINTN>{8});
  EXPECT_NE(World.Messages.find(u"'nosuchthing' is not recognized"), std::u16string::npos);
  EXPECT_EQ(Variable(u"lasterror"), u"0xe");
  EXPECT_EQ(Variable(u"debuglasterror"), u"0xe");
}

TEST_F(RunnerTest, CommandStatusAndLastError) {
  gFailStatus = SHELL_INVALID_PARAMETER;
  EFI_STATUS CommandStatus = 0;
  EXPECT_EQ(Run(u"fail", &CommandStatus), EFI_SUCCESS);
  // The shell status 2 becomes an EFI error by setting the top bit, while the variable keeps the
  // bare 2. The second run shows that success overwrites the earlier failure.
  EXPECT_EQ(CommandStatus, (EFI_STATUS)(2 | MAX_BIT));
  EXPECT_EQ(Variable(u"lasterror"), u"0x2");
  gFailStatus = SHELL_SUCCESS;
  EXPECT_EQ(Run(u"fail", &CommandStatus), EFI_SUCCESS);
  EXPECT_EQ(CommandStatus, EFI_SUCCESS);
  EXPECT_EQ(Variable(u"lasterror"), u"0x0");
}

// Only fs0: is mapped, so fs7: has the form of a mapping but fails with message 12. A second colon
// or a blank inside the word makes it an ordinary unknown word, which gives message 8.
TEST_F(RunnerTest, MappingWordsChangeDirectoryOrAreUnknown) {
  EXPECT_EQ(Run(u"fs0:"), EFI_SUCCESS);
  EXPECT_EQ(Variable(u"cwd"), u"fs0:\\");
  EXPECT_EQ(Run(u"fs7:"), EFI_NOT_FOUND);
  EXPECT_EQ(World.MessageIds, std::vector<UINTN>{12});
  // The ids pile up from run to run, so they are cleared before the next group is compared.
  World.MessageIds.clear();
  EXPECT_EQ(Run(u"a:b:"), EFI_SUCCESS);
  EXPECT_EQ(Run(u"\"fs0 :\""), EFI_SUCCESS);
  EXPECT_EQ(World.MessageIds, (std::vector<UINTN>{8, 8}));
}

EFI_STATUS EFIAPI RefuseLoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN,
                                  EFI_HANDLE *) {
  return EFI_NOT_FOUND;
}

// "tool" is found as tool.efi, and the load is then refused. EFI_NOT_FOUND carries the top bit and
// 0xE; Run returns it whole, while CommandStatus and the variable get only 0xE.
TEST_F(RunnerTest, ImageLoadFailureGoesToLastErrorAsItsLow32Bits) {
  AddFile(u"tool.efi", "MZ");
  auto *Saved = gBS->LoadImage;
  gBS->LoadImage = RefuseLoadImage;
  EFI_STATUS CommandStatus = 0;
  EXPECT_EQ(Run(u"tool one two", &CommandStatus), EFI_NOT_FOUND);
  // Put back before the checks, because the boot services table is global and other code would
  // meet the refusal too.
  gBS->LoadImage = Saved;
  EXPECT_EQ(CommandStatus, (EFI_STATUS)0xE);
  EXPECT_EQ(Variable(u"lasterror"), u"0xe");
  EXPECT_EQ(World.MessageIds, std::vector<UINTN>{10});
}

// The operator and its target are gone from the arguments the command sees. Two output operators
// are refused with messages 15 and 10, and since the list holds just those, the first run printed
// none.
TEST_F(RunnerTest, RedirectionIsRemovedFromTheCommandLine) {
  EXPECT_EQ(Run(u"echo hello > out.txt"), EFI_SUCCESS);
  EXPECT_EQ(LastCall(), (Args{u"echo", u"hello"}));
  ASSERT_TRUE(Volume.Exists(u"out.txt"));
  EXPECT_EQ(Run(u"echo a > x.txt > y.txt"), EFI_NOT_FOUND);
  EXPECT_EQ(World.MessageIds, (std::vector<UINTN>{15, 10}));
}

struct PipeCase {
  const char16_t *Line;
  Args Left;
  const char16_t *Piped;
};

class PipeTest : public RunnerTest, public ::testing::WithParamInterface<PipeCase> {};

// The call count is asserted because the next lines index both calls. The empty SplitList shows
// that the pipe took its record off again when it ended.
TEST_P(PipeTest, SplitsAtTheBarOutsideQuotes) {
  ASSERT_EQ(Run(GetParam().Line), EFI_SUCCESS);
  ASSERT_EQ(gCalls.size(), 2u);
  EXPECT_EQ(gCalls[0], GetParam().Left);
  EXPECT_EQ(gCalls[1], (Args{u"read"}));
  EXPECT_EQ(gPipedInput, GetParam().Piped);
  EXPECT_TRUE(IsListEmpty(&gShellInfoObject.SplitList));
}

// A bar inside quotes or after a caret belongs to the argument, so each line splits just once, at
// the last bar. The quotes and the caret are gone by the time echo sees the word.
INSTANTIATE_TEST_SUITE_P(Lines, PipeTest,
                         ::testing::Values(PipeCase{u"echo a b | read", {u"echo", u"a", u"b"}, u"a b\r\n"},
                                           PipeCase{u"echo \"a|b\" | read", {u"echo", u"a|b"}, u"a|b\r\n"},
                                           PipeCase{u"echo a^|b | read", {u"echo", u"a|b"}, u"a|b\r\n"},
                                           PipeCase{
                                               u"echo \"x|y|z\" | read", {u"echo", u"x|y|z"}, u"x|y|z\r\n"}));

TEST_F(RunnerTest, OnlyABarDirectlyBeforeTheLetterSelectsTheAsciiPipe) {
  // "| a" runs the command "a", with Unicode text, as the segment check took it.
  AddCommand(u"a", ReadCommand);
  ASSERT_EQ(Run(u"echo x | a"), EFI_SUCCESS);
  ASSERT_EQ(gCalls.size(), 2u);
  EXPECT_EQ(gCalls[1], (Args{u"a"}));
  EXPECT_EQ(gPipedInput, u"x\r\n");
}

// The middle echo never reads its input, so "one" is lost and only "two" reaches the last command.
TEST_F(RunnerTest, ThreeStagePipeNests) {
  ASSERT_EQ(Run(u"echo one | echo two | read"), EFI_SUCCESS);
  ASSERT_EQ(gCalls.size(), 3u);
  EXPECT_EQ(gPipedInput, u"two\r\n");
}

// The left side is checked before either side starts, so read is not called.
TEST_F(RunnerTest, PipeWithUnknownLeftSideRunsNothing) {
  EXPECT_EQ(Run(u"foo | read"), EFI_NOT_FOUND);
  EXPECT_TRUE(gCalls.empty());
  EXPECT_EQ(World.MessageIds, std::vector<UINTN>{8});
  EXPECT_EQ(Variable(u"lasterror"), u"0xe");
}

// With no blank between them, "|a" is the operator itself and nothing follows it. The line is
// refused before echo runs.
TEST_F(RunnerTest, AsciiPipeWithoutRightSideIsInvalid) {
  EXPECT_EQ(Run(u"echo x |a"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(World.MessageIds, std::vector<UINTN>{13});
  EXPECT_TRUE(gCalls.empty());
}

TEST_F(RunnerTest, LineHasPipeDecidesOnQuotesAndEscapes) {
  EXPECT_TRUE(LineHasPipe(u"a | b"));
  EXPECT_FALSE(LineHasPipe(u"a ^| b"));
  EXPECT_FALSE(LineHasPipe(u"echo \"a|b\""));
  EXPECT_FALSE(LineHasPipe(u"echo \"a|b|c\" x"));
  EXPECT_TRUE(LineHasPipe(u"echo \"a\" | b"));
  // The escaped quote does not open a quoted part, so the bar after it still splits.
  EXPECT_TRUE(LineHasPipe(u"echo ^\"a | b"));
}

// Scripts.
class ScriptTest : public RunnerTest {
 protected:
  // A second call in the same test replaces the script's text under the same name.
  void SetUpScript(const std::string &Text) { AddFile(u"test.nsh", Text); }
};

// Three lines run; comments and labels make no call. "b c" stays one argument through the
// substitution, and %3, which has no argument, arrives as an empty one.
TEST_F(ScriptTest, ArgumentsEchoLabelsAndComments) {
  SetUpScript(
      "echo %0 %1 %2 %3\n# comment\n   # indented comment\n:label\n^:label too\n@echo quiet\necho ^# kept\n");
  ASSERT_EQ(Run(u"test.nsh a \"b c\""), EFI_SUCCESS);
  ASSERT_EQ(gCalls.size(), 3u);
  EXPECT_EQ(gCalls[0], (Args{u"echo", u"test.nsh", u"a", u"b c", u""}));
  EXPECT_EQ(gCalls[1], (Args{u"echo", u"quiet"}));
  EXPECT_EQ(gCalls[2], (Args{u"echo", u"#", u"kept"}));
  // Echo shows the prompt and the line for ordinary lines only.
  EXPECT_NE(World.Messages.find(u"Shell> echo test.nsh a"), std::u16string::npos);
  // The echo command writes to standard output, not to the messages, so "quiet" could only appear
  // here if the line itself had been echoed.
  EXPECT_EQ(World.Messages.find(u"quiet"), std::u16string::npos);
}

// With the script's name there are twelve words, but copying stops after index 9, which is the
// typed "9".
TEST_F(ScriptTest, ElevenArgumentsFillOnlyTenEntries) {
  SetUpScript("echo %9\n");
  ASSERT_EQ(Run(u"test.nsh 1 2 3 4 5 6 7 8 9 10 11"), EFI_SUCCESS);
  EXPECT_EQ(LastCall(), (Args{u"echo", u"9"}));
}

// The two switching lines keep their effect for the lines after them, unlike other lines with "@",
// whose echo state is put back.
TEST_F(ScriptTest, EchoOffAndOnLines) {
  SetUpScript("@echo -off\necho hidden\n@echo -on\necho shown\n");
  ASSERT_EQ(Run(u"test.nsh"), EFI_SUCCESS);
  EXPECT_EQ(World.Messages.find(u"echo hidden"), std::u16string::npos);
  EXPECT_NE(World.Messages.find(u"echo shown"), std::u16string::npos);
  EXPECT_TRUE(mScriptEchoOn);
}

TEST_F(ScriptTest, FailingControlCommandStopsWithLineNumber) {
  SetUpScript("echo one\n\n# c\necho two\n\n\ngoto nowhere\necho never\n");
  gFailStatus = SHELL_NOT_FOUND;
  ASSERT_EQ(Run(u"test.nsh"), EFI_SUCCESS);
  EXPECT_EQ(gCalls.size(), 3u);
  EXPECT_NE(World.Messages.find(u"Script Error Status: Aborted (line number 7)"), std::u16string::npos)
      << std::string(World.Messages.begin(), World.Messages.end());
}

// An invalid-parameter result lets the script go on to its second line, while SHELL_ABORTED ends
// it after one call.
TEST_F(ScriptTest, OrdinaryFailureDoesNotStopButAbortDoes) {
  SetUpScript("fail\necho after\n");
  gFailStatus = SHELL_INVALID_PARAMETER;
  ASSERT_EQ(Run(u"test.nsh"), EFI_SUCCESS);
  EXPECT_EQ(LastCall(), (Args{u"echo", u"after"}));
  gCalls.clear();
  gFailStatus = SHELL_ABORTED;
  ASSERT_EQ(Run(u"test.nsh"), EFI_SUCCESS);
  EXPECT_EQ(gCalls.size(), 1u);
  // Outside a script an aborted command is still success for the runner.
  EXPECT_EQ(Run(u"fail"), EFI_SUCCESS);
}

TEST_F(ScriptTest, ScriptOnlyExitEndsTheInnerScriptAndSetsLastError) {
  AddFile(u"inner.nsh", "exit /b 3\necho not here\n");
  SetUpScript("inner.nsh\necho outer continues\n");
  ASSERT_EQ(Run(u"test.nsh"), EFI_SUCCESS);
  EXPECT_EQ(LastCall(), (Args{u"echo", u"outer", u"continues"}));
  EXPECT_FALSE(ShellCommandGetExit());
  gCalls.clear();
  // The exit is now the last thing that runs in either script, because a later echo would
  // overwrite "lasterror" with its own success.
  AddFile(u"inner.nsh", "exit /b 3\n");
  SetUpScript("inner.nsh\n");
  ASSERT_EQ(Run(u"test.nsh"), EFI_SUCCESS);
  EXPECT_EQ(Variable(u"lasterror"), u"0x3");
}

// "x" is not "/b", so this is a full exit. The request stays set and the outer script stops too,
// which leaves the exit itself as the only call.
TEST_F(ScriptTest, FullExitEndsEveryScript) {
  AddFile(u"inner.nsh", "exit x 4\necho not here\n");
  SetUpScript("inner.nsh\necho nor here\n");
  Run(u"test.nsh");
  EXPECT_EQ(gCalls.size(), 1u);
  EXPECT_TRUE(ShellCommandGetExit());
  EXPECT_EQ(ShellCommandGetExitCode(), 4u);
}

// The break is looked at after a line has run, so the first echo is still called and the second is
// not.
TEST_F(ScriptTest, BreakStopsAfterTheLine) {
  SetUpScript("echo one\necho two\n");
  World.BreakPressed = true;
  Shell.ExecutionBreak = (EFI_EVENT)&World;  // the shell library's break test checks it
  ASSERT_EQ(Run(u"test.nsh"), EFI_SUCCESS);
  EXPECT_EQ(gCalls.size(), 1u);
}

// The raw line has 5 + 7900 + 1 + 6 = 7912 characters and passes the length check. The three
// arguments of 100 make it 8206, over the limit of 7999, so it is refused before anything runs.
TEST_F(ScriptTest, OverlongSubstitutionStopsTheScript) {
  std::string Line = "echo " + std::string(7900, 'x') + " %1%1%1\n";
  SetUpScript(Line + "echo never\n");
  ASSERT_EQ(Run(u"test.nsh " + std::u16string(100, u'y')), EFI_SUCCESS);
  EXPECT_TRUE(gCalls.empty());
  EXPECT_NE(World.Messages.find(u"line number 1"), std::u16string::npos);
}

TEST_F(ScriptTest, ScriptThatRunsItselfStopsWhenMemoryEndsAndUnwinds) {
  // A first run leaves what any script run leaves ("lasterror" in the cache).
  AddFile(u"once.nsh", "echo once\n");
  Run(u"once.nsh");
  SetUpScript("echo deeper\ntest.nsh\necho back\n");
  // Measured after the first run, so what any script leaves behind is not taken for a leak.
  size_t PoolBefore = Services.LivePool.size();
  // Room for a few dozen levels of the script.
  Services.PoolLimit = Services.PoolBytes + (2u << 20);
  Run(u"test.nsh");
  Services.PoolLimit = SIZE_MAX;
  // An empty stack, no open file and the old number of allocations show that every level cleaned
  // up after the failure.
  EXPECT_EQ(ActiveScriptFile(), nullptr);
  EXPECT_EQ(Volume.OpenHandles(), 0u);
  EXPECT_EQ(Services.LivePool.size(), PoolBefore);
  // The level whose nested script could not be set up says so, with its line.
  EXPECT_NE(World.Messages.find(u"Script Error Status: Out of Resources (line number 2)"),
            std::u16string::npos)
      << std::string(World.Messages.begin(), World.Messages.end()).substr(0, 2000);
  // Counts the levels that ran their first line; more than two proves that the script really
  // nested before memory ended.
  size_t Deeper = 0;
  for (const auto &Call : gCalls) Deeper += Call == Args{u"echo", u"deeper"};
  EXPECT_GT(Deeper, 2u);
}

// Calls the script runner directly with a name that is not a file; it is refused before the
// arguments are touched.
TEST_F(ScriptTest, MissingScriptIsInvalidParameter) {
  EXPECT_EQ(ExecuteScriptFile(u"none.nsh", u"none.nsh", gShellInfoObject.NewShellParametersProtocol),
            EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace shell_test
