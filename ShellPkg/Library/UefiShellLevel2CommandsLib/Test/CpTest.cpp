// cp end to end: copies within and between volumes, every refusal, the overwrite
// question, and the guarantees that a failed copy keeps an existing destination and
// leaves no partial file.
#include <algorithm>
#include <filesystem>

#include "ShellCommandHarness.h"

namespace {

using shell_test::ShellRun;

// Runs cp through scripts or typed keys on files prepared in test volumes, then checks the printed
// text, the last error and what is left on disk. Files go to volume 0, the shell's FS0:, unless a
// last argument of 1 picks the volume that scripts call fs1:. Reading the files back matters as
// much as the messages, because a refused or failed copy must leave the destination as it was.
class CpTest : public shell_test::ShellCommandTest {};

TEST_P(CpTest, CopiesFilesAndTreesBetweenVolumes) {
  std::string Block(8192, '\0');
  // The factor 7 is odd, so the low byte runs through all 256 values, zero included, before it
  // repeats. A copy that treated the data as text would not match.
  for (size_t I = 0; I < Block.size(); I++) Block[I] = static_cast<char>(I * 7);
  WriteFile("a.txt", "hello");
  WriteFile("exact.bin", Block);
  WriteFile("dir/x.txt", "x");
  WriteFile("dir/sub/y.txt", "yy");
  WriteFile("existing/keep.txt", "k");
  // The result is not used: the call is there for its effect, since nothing else in this test
  // touches volume 1 before the script names fs1:.
  Volume(1);
  // The order matters: the third line copies into fs1:\dir\sub, which the second line creates. In
  // the last line the destination exists, so the tree lands under existing\dir and keep.txt stays
  // beside it.
  ShellRun Run = RunScript({"cp a.txt b.txt", "cp -r dir fs1:\\", "cp exact.bin fs1:\\dir\\sub",
                            "copy -q a.txt existing", "cp -r dir existing"});
  EXPECT_EQ(Run.OutputOf(0), (std::vector<std::string>{"- [ok]"})) << Run.Describe();
  EXPECT_EQ(ReadFile("b.txt"), "hello");
  EXPECT_EQ(ReadFile("dir/x.txt", 1), "x");
  EXPECT_EQ(ReadFile("dir/sub/y.txt", 1), "yy");
  EXPECT_EQ(ReadFile("dir/sub/exact.bin", 1), Block);
  EXPECT_EQ(ReadFile("existing/a.txt"), "hello");
  EXPECT_EQ(ReadFile("existing/dir/sub/y.txt"), "yy");
  EXPECT_EQ(ReadFile("existing/keep.txt"), "k");
  EXPECT_EQ(Run.LastError(), "0x0");
}

// The cases share one set of files, so each refusal must leave them unchanged for the next. Those
// files set up the cases: t1.dat and t2.dat make t*.dat ambiguous, and A.TXT against a.txt shows
// that names are compared without regard to case.
TEST_P(CpTest, Refusals) {
  WriteFile("a.txt", "hello");
  WriteFile("b.txt", "bee");
  WriteFile("dir/x.txt", "x");
  WriteFile("dir/sub/y.txt", "y");
  WriteFile("t1.dat", "1");
  WriteFile("t2.dat", "2");
  WriteFile("locked.txt", "locked");
  std::filesystem::permissions(Volume(0) / "locked.txt", std::filesystem::perms::owner_read);
  // Makes the second volume read-only, so the last two cases fail when cp creates the file or the
  // directory rather than on their arguments.
  SetVolumeOptions(1, ",ro");
  struct Case {
    std::string Line;
    std::string Shown;
    std::string LastError;
  } Cases[] = {
      {"cp", "cp: Too few arguments.", "0x2"},
      {"cp -x a.txt b.txt", "cp: Unknown flag - '-x'", "0x2"},
      {"cp nosuch.txt b.txt", "cp: File not found - 'nosuch.txt'", "0xe"},
      {"cp a.txt a.txt", "cp: The source and destination are the same.", "0x2"},
      {"cp A.TXT a.txt", "cp: The source and destination are the same.", "0x2"},
      {"cp dir newdir", "cp: Copying a directory requires -r.", "0x2"},
      {"cp -r dir nosuchdir", "cp: 'nosuchdir' is not a directory.", "0x2"},
      {"cp -r dir dir\\sub", "cp: The source and destination are the same.", "0x2"},
      {"cp a.txt b.txt dir\\x.txt", "cp: 'FS0:\\dir\\x.txt' is not a directory.", "0x2"},
      {"cp a.txt t*.dat", "cp: The destination 't*.dat' is ambiguous.", "0x2"},
      {"cp a.txt locked.txt", "cp: The destination is read-only.", "0xf"},
      {"cp a.txt nodir\\deeper\\c.txt",
       "cp: The specified path does not exist - 'FS0:\\nodir\\deeper\\c.txt'", "0x7"},
      {"cp -r dir\\sub dir", "cp: The destination is a parent of the source.", "0x2"},
      {"cp a.txt fs1:\\a.txt", "cp: The destination file 'fs1:\\a.txt' failed to open with create.", "0xf"},
      {"cp -r dir fs1:\\", "cp: The destination directory 'fs1:\\dir' could not be created.", "0xf"},
  };
  for (const Case &C : Cases) {
    ShellRun Run = RunScript({C.Line});
    EXPECT_EQ(Run.OutputOf(0), std::vector<std::string>{C.Shown}) << C.Line << "\n" << Run.Describe();
    EXPECT_EQ(Run.LastError(), C.LastError) << C.Line;
  }
  // Several refused lines name b.txt as destination or source, so its old text shows that none of
  // them wrote to it.
  EXPECT_EQ(ReadFile("b.txt"), "bee");
  EXPECT_EQ(ReadFile("locked.txt"), "locked");
  EXPECT_FALSE(Exists("newdir"));
}

// The source has 10000 bytes and the volume 4096 free, so the copy cannot fit, first over an
// existing file and then to a new name.
TEST_P(CpTest, VolumeFullKeepsExistingFileAndLeavesNoPartialCopy) {
  WriteFile("big.bin", std::string(10000, 'z'));
  WriteFile("old.txt", "old contents", 1);
  SetVolumeOptions(1, ",free=4096");
  ShellRun Run = RunScript({"cp big.bin fs1:\\old.txt"});
  EXPECT_EQ(Run.OutputOf(0),
            (std::vector<std::string>{"cp: Copy failure: insufficient capacity on destination media."}))
      << Run.Describe();
  EXPECT_EQ(Run.LastError(), "0xb");
  EXPECT_EQ(ReadFile("old.txt", 1), "old contents");
  Run = RunScript({"cp big.bin fs1:\\new.bin"});
  EXPECT_EQ(Run.LastError(), "0xb") << Run.Describe();
  EXPECT_FALSE(Exists("new.bin", 1));
  std::vector<std::string> Left;
  // Listing the whole volume catches a leftover under whatever name, which a test for new.bin
  // alone would miss.
  for (auto &Entry : std::filesystem::directory_iterator(Volume(1))) Left.push_back(Entry.path().filename());
  EXPECT_EQ(Left, std::vector<std::string>{"old.txt"});
}

// Both names are taken beforehand, so the replacement must neither overwrite nor delete them and
// must still succeed.
TEST_P(CpTest, ReplacementLeavesFilesOfItsTemporaryNamesAlone) {
  WriteFile("a.txt", "new");
  WriteFile("b.txt", "old");
  WriteFile("b.txt.cp-new", "mine");
  WriteFile("b.txt.cp-new1", "mine too");
  ShellRun Run = RunScript({"cp a.txt b.txt"});
  EXPECT_EQ(Run.LastError(), "0x0") << Run.Describe();
  EXPECT_EQ(ReadFile("b.txt"), "new");
  EXPECT_EQ(ReadFile("b.txt.cp-new"), "mine");
  EXPECT_EQ(ReadFile("b.txt.cp-new1"), "mine too");
  std::vector<std::string> Left;
  for (auto &Entry : std::filesystem::directory_iterator(Volume(0))) Left.push_back(Entry.path().filename());
  // A directory iterator gives entries in no fixed order, so they are sorted before comparing.
  // Exactly four names also proves that cp left no file of its own.
  std::sort(Left.begin(), Left.end());
  EXPECT_EQ(Left, (std::vector<std::string>{"a.txt", "b.txt", "b.txt.cp-new", "b.txt.cp-new1"}));
}

TEST_P(CpTest, OverwriteQuestionAnswers) {
  WriteFile("a.txt", "new");
  WriteFile("b.txt", "old");
  WriteFile("src/one.txt", "1");
  WriteFile("src/two.txt", "2");
  WriteFile("dst/one.txt", "old1");
  WriteFile("dst/two.txt", "old2");
  shell_test::RunOptions Options;
  Options.Interactive = true;
  // The n keeps b.txt. In the second copy, one a answers for both files in src.
  Options.Keys = "fs0:\ncp a.txt b.txt\n{Wait}n{Wait}";
  Options.Keys += "cp src\\*.txt dst\n{Wait}a{Wait}exit\n";
  ShellRun Run = RunScript({}, Options);
  EXPECT_SHOWS(Run,
               "Copying FS0:\\a.txt -> FS0:\\b.txt\r\nDestination file already exists.  Overwrite? Yes, No, "
               "All, Cancel n");
  EXPECT_EQ(ReadFile("b.txt"), "old");
  EXPECT_EQ(ReadFile("dst/one.txt"), "1");
  EXPECT_EQ(ReadFile("dst/two.txt"), "2");
  size_t Asked = 0;
  for (size_t At = Run.Transcript.find("Overwrite?"); At != std::string::npos;
       At = Run.Transcript.find("Overwrite?", At + 1))
    Asked++;
  // One question for b.txt and one for the first file of src; after All, the second file must not
  // ask again.
  EXPECT_EQ(Asked, 2u) << Run.Describe();

  Options.Keys = "fs0:\ncp a.txt b.txt\n{Wait}y{Wait}cp src\\*.txt dst\n{Wait}c{Wait}exit\n";
  // The first run put "1" here, so the old text is restored; otherwise the cancelled copy could
  // not be told from a finished one.
  WriteFile("dst/one.txt", "old1");
  Run = RunScript({}, Options);
  EXPECT_EQ(ReadFile("b.txt"), "new");
  EXPECT_EQ(ReadFile("dst/one.txt"), "old1");
  EXPECT_SHOWS(Run, "Cancel c\r\nFS0:\\> exit");  // cancelled: no "- [ok]"
}

// The first line has no -q and still replaces b.txt without asking, because it runs from a script.
// The second copies two files but prints a single "- [ok]" for the whole command.
TEST_P(CpTest, QuietAndScriptsNeverAskAndPrintOkOnce) {
  WriteFile("a.txt", "new");
  WriteFile("b.txt", "old");
  WriteFile("c.txt", "c");
  WriteFile("dst/a.txt", "old");
  ShellRun Run = RunScript({"cp a.txt b.txt", "cp -q a.txt c.txt dst"});
  EXPECT_EQ(Run.OutputOf(0), std::vector<std::string>{"- [ok]"}) << Run.Describe();
  EXPECT_EQ(Run.OutputOf(1), std::vector<std::string>{"- [ok]"}) << Run.Describe();
  EXPECT_EQ(ReadFile("b.txt"), "new");
  EXPECT_EQ(ReadFile("dst/a.txt"), "new");
  EXPECT_EQ(ReadFile("dst/c.txt"), "c");
}

TEST_P(CpTest, RootRelativeDestinationUsesCurrentVolume) {
  WriteFile("a.txt", "hello");
  // The empty file is there so that dir exists. The destination is then a directory, and a.txt
  // keeps its name inside it.
  WriteFile("dir/keep", "");
  ShellRun Run = RunScript({"cp a.txt \\dir"});
  EXPECT_EQ(Run.LastError(), "0x0") << Run.Describe();
  EXPECT_EQ(ReadFile("dir/a.txt"), "hello");
}

SHELL_COMMAND_TEST_SUITE(CpTest);

}  // namespace
