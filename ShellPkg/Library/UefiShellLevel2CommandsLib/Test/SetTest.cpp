// set: listing, setting, deleting and refusing shell variables, seen end to end.
#include "ShellCommandHarness.h"

namespace {

using shell_test::RunOptions;
using shell_test::ShellRun;

class SetTest : public shell_test::ShellCommandTest {};

TEST_P(SetTest, SetsShowsAndDeletes) {
  ShellRun Run = RunScript({"set alpha one", "set -v beta two", "set alpha", "set -d beta", "set beta"});
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_EQ(Run.OutputOf(2), std::vector<std::string>{"   alpha = one"});
  EXPECT_EQ(Run.OutputOf(4), std::vector<std::string>{"set: Environment Variable 'beta' not defined."});
  const shell_test::Variable *Alpha = Run.FindVariable(u"alpha");
  ASSERT_NE(Alpha, nullptr);
  EXPECT_EQ(Alpha->Attributes, 0x3u) << "a value without -v is non-volatile";
  EXPECT_EQ(Run.FindVariable(u"beta"), nullptr);
}
SHELL_COMMAND_TEST_SUITE(SetTest);

}  // namespace
