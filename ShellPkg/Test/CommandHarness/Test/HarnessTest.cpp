// The harness itself: a script's lines, their output, the transcript and the variables
// come back from a real zorn-host run.
#include "ShellCommandHarness.h"

namespace {

class HarnessTest : public shell_test::ShellCommandTest {};

TEST_P(HarnessTest, ScriptOutputTranscriptAndVariablesComeBack) {
  WriteFile("sub/file.txt", "bytes");
  shell_test::ShellRun Run = RunScript({"nosuchcommand one", "fs1:", "nosuchcommand two"});
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_EQ(Run.OutputOf(0), std::vector<std::string>{
                                 "'nosuchcommand' is not recognized as an internal or external command, operable "
                                 "program, or script file."});
  EXPECT_LINE(Run, "FS1:\\> nosuchcommand two");
  EXPECT_EQ(Run.Env("uefishellversion"), "2.2");
  EXPECT_NE(Run.LastError(), "");
  EXPECT_EQ(ReadFile("sub/file.txt"), "bytes");
}

SHELL_COMMAND_TEST_SUITE(HarnessTest);

}  // namespace
