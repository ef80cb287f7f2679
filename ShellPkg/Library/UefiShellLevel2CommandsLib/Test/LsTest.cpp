// ls end to end: headers and footers, patterns, attribute filters, recursion and the
// standard format.
#include <filesystem>

#include "ShellCommandHarness.h"

namespace {

using shell_test::ShellRun;

class LsTest : public shell_test::ShellCommandTest {
 protected:
  // Every output line of a one-command script, with the times (the first 17 columns of
  // an entry line) blanked so that the lines can be compared.
  std::vector<std::string> ListingOf(const ShellRun &Run) {
    std::vector<std::string> Lines = Run.OutputOf(0);
    for (std::string &Line : Lines) {
      // An entry is recognised by the slashes of its date at columns 2 and 5. The size is tested
      // first so that the indexing stays inside the line; headers and footers fail the slash test
      // and are kept as they are.
      if (Line.size() > 17 && Line[2] == '/' && Line[5] == '/') Line.replace(0, 17, "TIME");
    }
    return Lines;
  }
};

TEST_P(LsTest, EmptyRootShowsHeaderAndZeroFooter) {
  // With no file written, this call is what provides the empty volume.
  Volume(0);
  ShellRun Run = RunScript({"ls"});
  EXPECT_EQ(Run.OutputOf(0),
            (std::vector<std::string>{"Directory of: FS0:\\", "          0 File(s)           0 bytes",
                                      "          0 Dir(s)"}))
      << Run.Describe();
  EXPECT_EQ(Run.LastError(), "0x0");
}

TEST_P(LsTest, ListsFilesAndDirectoriesWithTotals) {
  WriteFile("a.txt", "hello");
  WriteFile("Run.EFI", "x");
  WriteFile("sub/b.nsh", "echo");
  ShellRun Run = RunScript({"dir"});
  // The order ignores case: a.txt comes before Run.EFI, which plain byte order would put first.
  // The 6 bytes are 5 + 1; the file inside sub is not counted.
  EXPECT_EQ(ListingOf(Run),
            (std::vector<std::string>{"Directory of: FS0:\\", "TIME                   5  a.txt",
                                      "TIME                   1  Run.EFI", "TIME <DIR>             0  sub",
                                      "          2 File(s)           6 bytes", "          1 Dir(s)"}))
      << Run.Describe();
}

TEST_P(LsTest, RefusalsAndMisses) {
  WriteFile("a.txt", "hello");
  struct Case {
    std::string Line;
    std::string Shown;
    std::string LastError;
  } Cases[] = {
      {"ls nosuch.txt", "ls: File Not Found - 'FS0:\\'", "0xe"},
      {"ls -ax", "ls: Invalid argument - '-ax'", "0x2"},
      {"ls -z", "ls: Unknown flag - '-z'", "0x2"},
      {"ls a.txt b.txt", "ls: Too many arguments.", "0x2"},
  };
  for (const Case &C : Cases) {
    ShellRun Run = RunScript({C.Line});
    EXPECT_EQ(Run.OutputOf(0), std::vector<std::string>{C.Shown}) << C.Line << "\n" << Run.Describe();
    EXPECT_EQ(Run.LastError(), C.LastError) << C.Line;
  }
}

TEST_P(LsTest, PatternAndAttributeFilters) {
  WriteFile("a.txt", "hello");
  WriteFile("B.TXT", "hi");
  WriteFile("c.bin", "c");
  WriteFile("sub/d.txt", "d");
  // Leaving just the owner's read permission makes the file read-only for the shell, which -ar
  // relies on.
  std::filesystem::permissions(Volume(0) / "c.bin", std::filesystem::perms::owner_read);
  ShellRun Run = RunScript({"ls *.txt", "ls -ad", "ls -ar", "ls -a"});
  std::vector<std::string> Txt = ListingOf(Run);
  // Five lines are the header, a.txt, B.TXT and two footers, so *.txt matches without regard to
  // case and does not look into sub.
  EXPECT_EQ(Run.OutputOf(0).size(), 5u) << Run.Describe();
  EXPECT_NE(Run.Output()[1].find("a.txt"), std::string::npos);
  EXPECT_NE(Run.Output()[2].find("B.TXT"), std::string::npos);
  std::vector<std::string> Dirs = Run.OutputOf(1);
  // Header, sub and two footers make four; the read-only listing below has the same shape with
  // c.bin as its one entry.
  ASSERT_EQ(Dirs.size(), 4u) << Run.Describe();
  EXPECT_NE(Dirs[1].find("<DIR>             0  sub"), std::string::npos);
  std::vector<std::string> ReadOnly = Run.OutputOf(2);
  ASSERT_EQ(ReadOnly.size(), 4u) << Run.Describe();
  EXPECT_NE(ReadOnly[1].find("r           1  c.bin"), std::string::npos);
  // Seven lines are the frame of three plus a.txt, B.TXT, c.bin and sub.
  EXPECT_EQ(Run.OutputOf(3).size(), 7u) << Run.Describe();
}

TEST_P(LsTest, RecursionListsEachDirectoryAfterItsParent) {
  WriteFile("top.nsh", "x");
  WriteFile("one/a.nsh", "ab");
  WriteFile("one/deeper/b.txt", "b");
  WriteFile("two/c.txt", "c");
  ShellRun Run = RunScript({"ls -r", "ls -r *.nsh"});
  std::vector<std::string> Headers;
  for (const std::string &Line : Run.OutputOf(0))
    if (Line.rfind("Directory of: ", 0) == 0) Headers.push_back(Line);
  // The walk goes down before it goes on: one\deeper is listed before two.
  EXPECT_EQ(Headers,
            (std::vector<std::string>{"Directory of: FS0:\\", "Directory of: FS0:\\one\\",
                                      "Directory of: FS0:\\one\\deeper\\", "Directory of: FS0:\\two\\"}))
      << Run.Describe();
  Headers.clear();
  for (const std::string &Line : Run.OutputOf(1))
    if (Line.rfind("Directory of: ", 0) == 0) Headers.push_back(Line);
  // With a pattern, directories without a match print no header. Here top.nsh and a.nsh keep the
  // root and one, while deeper and two drop out.
  EXPECT_EQ(Headers, (std::vector<std::string>{"Directory of: FS0:\\", "Directory of: FS0:\\one\\"}))
      << Run.Describe();
  EXPECT_LACKS(Run, "b.txt\r\nFS0");
}

TEST_P(LsTest, StandardFormatRecords) {
  WriteFile("a.txt", "hello");
  WriteFile("sub/b.txt", "b");
  ShellRun Run = RunScript({"ls -sfo -r"});
  std::vector<std::string> Lines = Run.OutputOf(0);
  ASSERT_GE(Lines.size(), 3u) << Run.Describe();
  EXPECT_EQ(Lines[0], "ShellCommand,\"ls\"");
  EXPECT_EQ(Lines[1].rfind("VolumeInfo,\"", 0), 0u) << Lines[1];
  size_t Volumes = 0, Files = 0;
  for (const std::string &Line : Lines) {
    // The comparison yields 0 or 1, so adding it counts the lines with that prefix.
    Volumes += Line.rfind("VolumeInfo,", 0) == 0;
    Files += Line.rfind("FileInfo,", 0) == 0;
    EXPECT_EQ(Line.find("Directory of"), std::string::npos);
  }
  // Recursion into sub adds file records but no second volume record.
  EXPECT_EQ(Volumes, 1u);
  EXPECT_EQ(Files, 5u);  // a.txt, sub, and sub's ".", ".." and b.txt
  // The expected text stops at the quote that opens the next field, which keeps the varying times
  // out of the comparison. The "5" is the length of "hello".
  EXPECT_SHOWS(Run, "FileInfo,\"FS0:\\a.txt\",\"5\",\"4096\",\"a\",\"");
  EXPECT_SHOWS(Run, "FileInfo,\"FS0:\\sub\",\"0\",\"0\",\"d\",\"");
}

SHELL_COMMAND_TEST_SUITE(LsTest);

}  // namespace
