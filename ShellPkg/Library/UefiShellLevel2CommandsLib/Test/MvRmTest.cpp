// mv and rm end to end: renames, moves into directories and across volumes, the
// refusals, the overwrite and subtree questions, and that failures are never reported
// as success nor lose a source.
#include <filesystem>

#include "ShellCommandHarness.h"

namespace {

using shell_test::ShellRun;

// Every test here follows one path: WriteFile lays out files on a volume's host directory,
// RunScript feeds command lines to the shell, and the checks read the output of a line by its
// zero-based index, the final lasterror and the files that remain. Checking the disk as well as
// the messages is what catches a move that reports success but loses data. The two fixtures add
// nothing to the shared one; they only give mv and rm suites of their own.
class MvTest : public shell_test::ShellCommandTest {};
class RmTest : public shell_test::ShellCommandTest {};

TEST_P(MvTest, RenamesAndMovesWithinAVolume) {
  WriteFile("a.txt", "hello");
  WriteFile("c.txt", "c");
  // The empty file is there so that dir exists; without it "mv b.txt dir" would be a rename to a
  // file called dir.
  WriteFile("dir/keep", "");
  // The order matters: the second move needs the b.txt made by the first. A destination that is a
  // directory keeps the file's own name, and ren must act just as mv does.
  ShellRun Run = RunScript({"mv a.txt b.txt", "mv b.txt dir", "ren c.txt \\dir"});
  EXPECT_EQ(Run.OutputOf(0), (std::vector<std::string>{"Moving FS0:\\a.txt -> FS0:\\b.txt", "- [ok]"}))
      << Run.Describe();
  EXPECT_EQ(Run.OutputOf(1), (std::vector<std::string>{"Moving FS0:\\b.txt -> FS0:\\dir\\b.txt", "- [ok]"}));
  EXPECT_EQ(ReadFile("dir/b.txt"), "hello");
  EXPECT_EQ(ReadFile("dir/c.txt"), "c");
  EXPECT_FALSE(Exists("a.txt"));
  EXPECT_FALSE(Exists("c.txt"));
  EXPECT_EQ(Run.LastError(), "0x0");
}

TEST_P(MvTest, MovesBetweenVolumesAndDeletesTheSourceAfterTheCopy) {
  WriteFile("d.txt", "dee");
  WriteFile("tree/x.txt", "x");
  WriteFile("tree/sub/y.txt", "y");
  // Called for its effect, as the result is dropped: nothing else before the run touches the
  // second volume, and the moves need it as fs1:.
  Volume(1);
  ShellRun Run = RunScript({"mv d.txt fs1:\\", "move tree fs1:\\"});
  // The source is shown as its full resolved path, while the destination keeps the lower-case fs1:
  // that was typed.
  EXPECT_EQ(Run.OutputOf(0), (std::vector<std::string>{"Moving FS0:\\d.txt -> fs1:\\d.txt", "- [ok]"}))
      << Run.Describe();
  EXPECT_EQ(ReadFile("d.txt", 1), "dee");
  EXPECT_EQ(ReadFile("tree/sub/y.txt", 1), "y");
  EXPECT_FALSE(Exists("d.txt"));
  EXPECT_FALSE(Exists("tree"));
  EXPECT_EQ(Run.LastError(), "0x0");
}

TEST_P(MvTest, FailedCrossVolumeCopyKeepsTheSource) {
  WriteFile("big.bin", std::string(10000, 'b'));
  WriteFile("big.bin", "old", 1);
  // With 4096 bytes free, the 10000 byte source cannot fit, so the copy must fail after the
  // overwrite question has been answered with y.
  SetVolumeOptions(1, ",free=4096");
  shell_test::RunOptions Options;
  Options.Keys = "y";
  ShellRun Run = RunScript({"mv big.bin fs1:\\"}, Options);
  EXPECT_SHOWS(Run, "mv: Copy failure: insufficient capacity on destination media.");
  EXPECT_NO_LINE(Run, "- [ok]");
  EXPECT_EQ(Run.LastError(), "0xb");
  EXPECT_EQ(ReadFile("big.bin"), std::string(10000, 'b'));
  // The old destination has to survive too, which rules out truncating it before the space is
  // known to suffice.
  EXPECT_EQ(ReadFile("big.bin", 1), "old");
}

// The copier's messages speak for mv when mv moves a tree through it.
TEST_P(MvTest, DirectoryOntoAFileOfAnotherVolumeFailsAsMv) {
  WriteFile("dir/a.txt", "a");
  // A plain file already holds the name that the moved directory needs on the second volume, so
  // the directory cannot be created there.
  WriteFile("dir", "a file", 1);
  shell_test::RunOptions Options;
  Options.Keys = "y";
  ShellRun Run = RunScript({"mv dir fs1:\\"}, Options);
  EXPECT_SHOWS(Run, "mv: The destination file 'fs1:\\dir\\' failed to open with create.");
  EXPECT_LACKS(Run, "cp:");
  EXPECT_NE(Run.LastError(), "0x0");
  EXPECT_EQ(ReadFile("dir/a.txt"), "a");
  EXPECT_EQ(ReadFile("dir", 1), "a file");
}

TEST_P(MvTest, Refusals) {
  WriteFile("a.txt", "a");
  WriteFile("b.txt", "b");
  WriteFile("c.txt", "c");
  // Two files match t*.dat, which is what makes that destination ambiguous; a single match would
  // not be.
  WriteFile("t1.dat", "1");
  WriteFile("t2.dat", "2");
  WriteFile("dir/sub/y.txt", "y");
  WriteFile("locked.txt", "locked");
  std::filesystem::permissions(Volume(0) / "locked.txt", std::filesystem::perms::owner_read);
  // Shown is the complete output of the line, so an extra message fails a case just as a missing
  // one does.
  struct Case {
    std::string Line;
    std::vector<std::string> Shown;
    std::string LastError;
  } Cases[] = {
      {"mv", {"mv: Too few arguments."}, "0x2"},
      {"mv -q a.txt b.txt", {"mv: Unknown flag - '-q'"}, "0x2"},
      {"mv nosuch.txt b.txt", {"mv: File not found - 'nosuch.txt'"}, "0xe"},
      // Each source argument is moved on its own, and each is refused.
      {"mv a.txt b.txt c.txt",
       {"mv: The destination is an existing file 'c.txt'.",
        "mv: The destination is an existing file 'c.txt'."},
       "0x2"},
      {"mv a.txt t*.dat", {"mv: The destination 't*.dat' is ambiguous."}, "0x2"},
      {"mv dir dir\\sub", {"Cannot move a directory into itself or its subdirectory."}, "0x2"},
      {"mv locked.txt new.txt",
       {"Cannot move to or from a read-only file or directory 'FS0:\\locked.txt'"},
       "0x2"},
  };
  for (const Case &C : Cases) {
    // Each case gets a run of its own, so lasterror belongs to that line alone. The files are
    // shared, so a refusal that changed them would upset later cases.
    ShellRun Run = RunScript({C.Line});
    EXPECT_EQ(Run.OutputOf(0), C.Shown) << C.Line << "\n" << Run.Describe();
    EXPECT_EQ(Run.LastError(), C.LastError) << C.Line;
  }
  for (const char *Name : {"a.txt", "b.txt", "c.txt", "locked.txt", "dir/sub/y.txt"})
    EXPECT_TRUE(Exists(Name)) << Name;
}

TEST_P(MvTest, OverwriteQuestion) {
  WriteFile("a.txt", "new");
  WriteFile("b.txt", "old");
  WriteFile("c.txt", "c");
  WriteFile("d.txt", "old d");
  shell_test::RunOptions Options;
  // The n answers the question of the first command and the y that of the second, so one run
  // covers both a kept and a replaced destination.
  Options.Keys = "n{Wait}y";
  ShellRun Run = RunScript({"mv c.txt d.txt", "mv a.txt b.txt"}, Options);
  EXPECT_SHOWS(Run, "Destination file already exists.  Overwrite? Yes, No, All, Cancel n");
  EXPECT_EQ(ReadFile("d.txt"), "old d");
  // Answering no must leave the source in place as well as the destination.
  EXPECT_EQ(ReadFile("c.txt"), "c");
  EXPECT_EQ(ReadFile("b.txt"), "new");
  EXPECT_FALSE(Exists("a.txt"));
}

TEST_P(RmTest, DeletesFilesAndTrees) {
  WriteFile("a.txt", "a");
  WriteFile("tree/x.txt", "x");
  WriteFile("tree/sub/y.txt", "y");
  WriteFile("empty/.keep", "");
  // Writing a file was the way to create the directory; removing it again leaves the directory
  // empty.
  std::filesystem::remove(Volume(0) / "empty/.keep");
  // No keys are supplied, so neither the quiet delete of a full tree nor the delete of an empty
  // directory may stop to ask.
  ShellRun Run = RunScript({"rm a.txt", "del -q tree", "rm empty"});
  EXPECT_EQ(Run.OutputOf(0), (std::vector<std::string>{"Deleting 'FS0:\\a.txt'", "Delete successful."}))
      << Run.Describe();
  EXPECT_EQ(Run.OutputOf(1), std::vector<std::string>{});
  EXPECT_EQ(Run.OutputOf(2), (std::vector<std::string>{"Deleting 'FS0:\\empty'", "Delete successful."}));
  EXPECT_FALSE(Exists("a.txt"));
  EXPECT_FALSE(Exists("tree"));
  EXPECT_FALSE(Exists("empty"));
  EXPECT_EQ(Run.LastError(), "0x0");
}

TEST_P(RmTest, SubtreeQuestion) {
  WriteFile("tree/x.txt", "x");
  // The only entry starts with a dot but is neither "." nor "..". Code that skipped every dotted
  // name would take this directory for empty and never ask.
  WriteFile("dotted/.hidden", "h");
  shell_test::RunOptions Options;
  Options.Keys = "n";
  ShellRun Run = RunScript({"rm tree"}, Options);
  EXPECT_SHOWS(Run, "Remove Subtree 'FS0:\\tree' [y/n]?n");
  // Declining the question counts as a failure, so a script can tell that the tree is still there.
  EXPECT_EQ(Run.LastError(), "0x15");
  EXPECT_TRUE(Exists("tree/x.txt"));
  Options.Keys = "y";
  Run = RunScript({"rm dotted"}, Options);
  EXPECT_SHOWS(Run, "Remove Subtree 'FS0:\\dotted' [y/n]?y");
  EXPECT_LINE(Run, "Deleting 'FS0:\\dotted\\.hidden'");
  EXPECT_FALSE(Exists("dotted"));
  EXPECT_EQ(Run.LastError(), "0x0");
}

TEST_P(RmTest, RefusalsAndFailuresAreReported) {
  WriteFile("a.txt", "a");
  WriteFile("b.txt", "b");
  WriteFile("locked.txt", "locked");
  std::filesystem::permissions(Volume(0) / "locked.txt", std::filesystem::perms::owner_read);
  ShellRun Run = RunScript({"rm fs0:\\"});
  EXPECT_EQ(Run.OutputOf(0), std::vector<std::string>{"Delete error.  Invalid target 'fs0:\\'"})
      << Run.Describe();
  EXPECT_EQ(Run.LastError(), "0x2");
  // A missing name stops the command before anything is deleted, so a.txt survives although it
  // exists. A read-only file, tested next, does not stop the names after it.
  Run = RunScript({"rm nosuch.txt a.txt"});
  EXPECT_EQ(Run.OutputOf(0), std::vector<std::string>{"rm: File not found - 'nosuch.txt'"});
  EXPECT_EQ(Run.LastError(), "0xe");
  EXPECT_TRUE(Exists("a.txt"));
  // A read-only file is refused; a later success must not hide that failure.
  Run = RunScript({"rm locked.txt b.txt"});
  EXPECT_LINE(Run, "rm: 'FS0:\\locked.txt' is read-only");
  EXPECT_LINE(Run, "Deleting 'FS0:\\b.txt'");
  EXPECT_EQ(Run.LastError(), "0xf");
  EXPECT_TRUE(Exists("locked.txt"));
  EXPECT_FALSE(Exists("b.txt"));
  Run = RunScript({"rm"});
  EXPECT_EQ(Run.OutputOf(0), std::vector<std::string>{"rm: Too few arguments."});
  // A read-only file inside a tree is named, and the tree stays.
  WriteFile("tree/keep.txt", "keep");
  // The read-only file sits one level down, and -q removes the question, so the refusal has to
  // come from the walk through the tree and be the only line printed.
  std::filesystem::permissions(Volume(0) / "tree" / "keep.txt", std::filesystem::perms::owner_read);
  Run = RunScript({"rm -q tree"});
  EXPECT_EQ(Run.OutputOf(0), std::vector<std::string>{"rm: 'FS0:\\tree\\keep.txt' is read-only"})
      << Run.Describe();
  EXPECT_EQ(Run.LastError(), "0xf");
  EXPECT_TRUE(Exists("tree/keep.txt"));
}

// Tests written with TEST_P run only for an instantiated suite, so a new fixture needs a line like
// these.
SHELL_COMMAND_TEST_SUITE(MvTest);
SHELL_COMMAND_TEST_SUITE(RmTest);

}  // namespace
