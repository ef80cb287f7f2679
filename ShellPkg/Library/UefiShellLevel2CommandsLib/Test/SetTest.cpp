// set: listing, setting, deleting and refusing shell variables, seen end to end.
#include <algorithm>

#include "ShellCommandHarness.h"

namespace {

using shell_test::RunOptions;
using shell_test::ShellRun;

// Each test sends set commands through the shell and checks both what they print and what the
// variable store holds afterwards. Listings pad short names on the left to eight columns, so
// "alpha" gets three spaces and "zeta" four. The restart test gives several runs the same variable
// file, which is the only state they share.
class SetTest : public shell_test::ShellCommandTest {};

TEST_P(SetTest, SetsShowsAndDeletes) {
  ShellRun Run = RunScript({"set alpha one", "set -v beta two", "set alpha", "set -d beta", "set beta"});
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_EQ(Run.OutputOf(2), std::vector<std::string>{"   alpha = one"});
  EXPECT_EQ(Run.OutputOf(4), std::vector<std::string>{"set: Environment Variable 'beta' not defined."});
  const shell_test::Variable *Alpha = Run.FindVariable(u"alpha");
  ASSERT_NE(Alpha, nullptr);
  // The value 0x3 is non-volatile plus boot service access; with -v the non-volatile bit would be
  // missing.
  EXPECT_EQ(Alpha->Attributes, 0x3u) << "a value without -v is non-volatile";
  EXPECT_EQ(Run.FindVariable(u"beta"), nullptr);
}
TEST_P(SetTest, ListsInTheStoresOrder) {
  // The names are set in an order that is not alphabetical, so a sorted listing would fail the
  // comparisons below.
  ShellRun Run = RunScript({"set zeta 1", "set alpha 2", "set averyverylongname 3", "set"});
  std::vector<std::string> Listed = Run.OutputOf(3);
  // Gives the index of a line, or the size of the list when it is absent. The assertions against
  // the size must therefore come first, or a missing line would pass as one that is listed last.
  auto Position = [&Listed](const std::string &Line) {
    return std::find(Listed.begin(), Listed.end(), Line) - Listed.begin();
  };
  ASSERT_LT(Position("    zeta = 1"), (long)Listed.size()) << Run.Describe();
  ASSERT_LT(Position("   alpha = 2"), (long)Listed.size());
  ASSERT_LT(Position("averyverylongname = 3"), (long)Listed.size()) << "a long name is shown whole";
  EXPECT_LT(Position("    zeta = 1"), Position("   alpha = 2")) << "the order is the store's, not sorted";
  EXPECT_LT(Position("   alpha = 2"), Position("averyverylongname = 3"));
}

TEST_P(SetTest, Refusals) {
  const std::vector<std::pair<std::string, std::string>> Cases = {
      {"set a b c", "set: Too many arguments."},
      {"set -d name extra", "set: Too many arguments."},
      {"set -d", "set: Missing argument for flag - '-d'"},
      {"set -d nosuch", "set: Environment Variable 'nosuch' could not be deleted."},
      {"set lasterror 5", "set: Unable to set lasterror"},
      {"set cwd fs1:", "set: Unable to set cwd"},
      {"set undefinedname", "set: Environment Variable 'undefinedname' not defined."},
      {"set -x", "set: Unknown flag - '-x'"},
  };
  std::vector<std::string> Lines;
  for (const auto &Case : Cases) Lines.push_back(Case.first);
  // One script holds all the cases, so each refusal must also let the next line run.
  ShellRun Run = RunScript(Lines);
  for (size_t I = 0; I < Cases.size(); I++) {
    EXPECT_EQ(Run.OutputOf(I), std::vector<std::string>{Cases[I].second}) << Cases[I].first << "\n"
                                                                          << Run.Describe();
  }
  EXPECT_NE(Run.LastError(), "5") << "a read-only variable keeps its value";
}

TEST_P(SetTest, NonVolatileValuesSurviveARestart) {
  RunOptions Options;
  // Every RunScript call starts the shell anew, so only this file can carry a value from one run
  // to the next.
  Options.VarFile = (Scratch() / "vars.bin").string();
  ShellRun First = RunScript({"set keep yes", "set -v gone soon"}, Options);
  ASSERT_EQ(First.ExitCode, 0) << First.Describe();
  // The delete comes last so that the first line can still see the stored value; the third run
  // then checks that the deletion reached the file.
  ShellRun Second = RunScript({"set keep", "set gone", "set -d keep"}, Options);
  EXPECT_EQ(Second.OutputOf(0), std::vector<std::string>{"    keep = yes"}) << Second.Describe();
  EXPECT_EQ(Second.OutputOf(1), std::vector<std::string>{"set: Environment Variable 'gone' not defined."});
  ShellRun Third = RunScript({"set keep"}, Options);
  EXPECT_EQ(Third.OutputOf(0), std::vector<std::string>{"set: Environment Variable 'keep' not defined."})
      << "a deletion is kept too";
}
SHELL_COMMAND_TEST_SUITE(SetTest);

}  // namespace
