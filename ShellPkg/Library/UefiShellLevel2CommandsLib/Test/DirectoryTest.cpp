// cd and mkdir: the current-directory rules and nested creation, seen end to end.
#include "ShellCommandHarness.h"

namespace {

using shell_test::ShellRun;

// Runs cd and mkdir scripts and checks three things: the text of a chosen line, the status left by
// the last line, and what exists on the volume afterwards. The cd tests read the result back with
// a bare cd, since a successful change is judged by the directory it leaves. The mkdir tests look
// at the volume directly. Files are set up first because writing dir/sub/deep/f.txt also supplies
// the directories the scripts walk through.
class CdTest : public shell_test::ShellCommandTest {};

struct CdCase {
  std::vector<std::string> Lines;  // the last line's output and status are checked
  std::vector<std::string> Output;
  std::string LastError;
};

TEST_P(CdTest, FormsAndRefusals) {
  WriteFile("dir/sub/deep/f.txt", "x");
  WriteFile("file.txt", "x");
  WriteFile("My Dir/g.txt", "x");
  // The directory does exist on the second volume, so the refusal of fs1:\x below cannot be put
  // down to a missing target.
  WriteFile("x/y.txt", "x", 1);
  const CdCase Cases[] = {
      {{"cd"}, {"FS0:"}, "0x0"},
      {{"cd dir", "cd"}, {"FS0:\\dir"}, "0x0"},
      {{"cd dir\\sub", "cd ..", "cd"}, {"FS0:\\dir"}, "0x0"},
      {{"cd ..", "cd"}, {"FS0:"}, "0x0"},
      {{"cd dir\\sub", "cd \\", "cd"}, {"FS0:"}, "0x0"},
      {{"cd dir\\sub", "cd..", "cd"}, {"FS0:\\dir"}, "0x0"},
      {{"cd dir\\sub", "cd\\", "cd"}, {"FS0:"}, "0x0"},
      {{"cd dir", "cd fs0:sub", "cd"}, {"FS0:\\dir\\sub"}, "0x0"},
      {{"cd fs0:\\dir\\sub\\deep", "cd"}, {"FS0:\\dir\\sub\\deep"}, "0x0"},
      {{"cd dir", "cd fs0:", "cd"}, {"FS0:\\dir"}, "0x0"},
      {{"cd \"My Dir\"", "cd"}, {"FS0:\\My Dir"}, "0x0"},
      {{"cd fs1:\\x"}, {"cd: No mapping found."}, "0xe"},
      {{"cd file.txt"}, {"cd: 'FS0:\\file.txt' is not a directory."}, "0xe"},
      {{"cd nosuch"}, {"cd: 'FS0:\\nosuch' is not a directory."}, "0xe"},
      {{"cd a b"}, {"cd: Too many arguments."}, "0x2"},
      {{"cd -x"}, {"cd: Unknown flag - '-x'"}, "0x2"},
  };
  for (const CdCase &Case : Cases) {
    // A new script runs for each case, and the expected paths count on it starting at the root:
    // "cd dir\sub" must work even though the case before it ended in \dir.
    ShellRun Run = RunScript(Case.Lines);
    EXPECT_EQ(Run.OutputOf(Case.Lines.size() - 1), Case.Output) << Case.Lines.back() << "\n"
                                                                << Run.Describe();
    EXPECT_EQ(Run.LastError(), Case.LastError) << Case.Lines.back();
  }
}

TEST_P(CdTest, RefusalLeavesTheDirectory) {
  WriteFile("dir/f.txt", "x");
  ShellRun Run = RunScript({"cd dir", "cd fs1:\\", "cd nosuch", "cd"});
  EXPECT_EQ(Run.OutputOf(3), std::vector<std::string>{"FS0:\\dir"}) << Run.Describe();
}
SHELL_COMMAND_TEST_SUITE(CdTest);

class MkdirTest : public shell_test::ShellCommandTest {};

TEST_P(MkdirTest, CreatesNestedAndSeveral) {
  ShellRun Run = RunScript({"mkdir a\\b\\c one two"});
  EXPECT_EQ(Run.LastError(), "0x0") << Run.Describe();
  EXPECT_TRUE(Exists("a/b/c"));
  EXPECT_TRUE(Exists("one"));
  EXPECT_TRUE(Exists("two"));
  EXPECT_TRUE(Run.OutputOf(0).empty()) << Run.Describe();
}

TEST_P(MkdirTest, ExistingNameIsReportedAndTheRestMade) {
  WriteFile("old/f.txt", "x");
  WriteFile("plain.txt", "x");
  // No file is written to this volume, so this call alone brings it in for the fs1: path in the
  // script.
  Volume(1);
  ShellRun Run = RunScript({"mkdir old new plain.txt", "md fs1:\\p\\q"});
  EXPECT_EQ(Run.OutputOf(0), (std::vector<std::string>{"Directory 'old' already exists.",
                                                       "Directory 'plain.txt' already exists."}))
      << Run.Describe();
  EXPECT_TRUE(Exists("new"));
  EXPECT_TRUE(Exists("p/q", 1)) << "the alias md and another volume";
  // A file with the requested name counts as existing too, and its content must survive the
  // attempt.
  EXPECT_EQ(ReadFile("plain.txt"), "x");
}

TEST_P(MkdirTest, Refusals) {
  // The second command names the same directory twice: the first old is created, the second then
  // finds it, so one message appears and the status is 0x2.
  ShellRun Run = RunScript({"mkdir", "mkdir old old"});
  EXPECT_EQ(Run.OutputOf(0), std::vector<std::string>{"mkdir: Too few arguments."});
  EXPECT_EQ(Run.OutputOf(1), std::vector<std::string>{"Directory 'old' already exists."}) << Run.Describe();
  EXPECT_EQ(Run.LastError(), "0x2");
}

TEST_P(MkdirTest, ReadOnlyVolumeCannotCreate) {
  SetVolumeOptions(0, ",ro");
  ShellRun Run = RunScript({"mkdir a\\b"});
  EXPECT_EQ(Run.OutputOf(0), std::vector<std::string>{"Directory 'a\\b' unable to create."})
      << Run.Describe();
  EXPECT_EQ(Run.LastError(), "0xf");
  // The message quotes the whole argument, a\b, but creation must already fail at the parent,
  // leaving no partial path.
  EXPECT_FALSE(Exists("a"));
}
SHELL_COMMAND_TEST_SUITE(MkdirTest);

}  // namespace
