// parse: columns of standard-format output from a file and from standard input.
#include <algorithm>

#include "ShellCommandHarness.h"

namespace {

using shell_test::RunOptions;
using shell_test::ShellRun;

// The fixture writes two input files before each test, and the tests pick tables, columns, rows
// and blocks out of them or feed parse from other commands. Output is compared as a whole list
// wherever the input is fixed, so surplus rows fail too. Where ls produces the input, the tests
// look for single rows instead.
class ParseTest : public shell_test::ShellCommandTest {
 protected:
  void SetUp() override {
    ShellCommandTest::SetUp();
    // Three ShellCommand lines open three blocks, which -s counts from 1. The empty line in the
    // second block cuts off late.txt. In the Other row, ^" and ^^ are escapes for a quote and a
    // caret, while the caret in x^y stands before an ordinary character and stays.
    WriteLines(
        "out.txt",
        {"ShellCommand,\"ls\"", "VolumeInfo,\"LABEL\",\"1000\",\"FALSE\",\"10\",\"512\"",
         "FileInfo,\"fs0:\\a.txt\",\"10\"", "FileInfo,\"fs0:\\b.txt\",\"20\"", "Other,\"a^\"b^^c\",\"x^y\"",
         "ShellCommand,\"ls\"", "FileInfo,\"fs0:\\c.txt\",\"30\"", "FileInfo,\"fs0:\\d.txt\",\"40\"", "",
         "FileInfo,\"fs0:\\late.txt\",\"50\"", "ShellCommand,\"ls\"", "FileInfo,\"fs0:\\e.txt\",\"60\""});
    // With no ShellCommand line there is no first block, so the default search finds nothing and
    // only -s 0 reaches the row.
    WriteLines("bare.txt", {"FileInfo,\"fs0:\\z.txt\",\"1\""});
  }
};

TEST_P(ParseTest, ColumnsOfAFile) {
  struct Case {
    std::string Line;
    std::vector<std::string> Output;
    std::string LastError;
  };
  // Column 1 is the table name itself, so a FileInfo row has its path in 2 and its size in 3.
  // Column 4, one past the end, complains once per matching row, whereas 5 and 0 print nothing and
  // succeed. The -i value counts matching rows within the chosen block: "-s 2 -i 2" skips c.txt
  // and gives d.txt.
  const Case Cases[] = {
      {"parse out.txt FileInfo 2", {"fs0:\\a.txt", "fs0:\\b.txt"}, "0x0"},
      {"parse out.txt FileInfo 3", {"10", "20"}, "0x0"},
      {"parse out.txt FileInfo 1", {"FileInfo", "FileInfo"}, "0x0"},
      {"parse out.txt FileInfo 4",
       {"parse: Missing argument for flag - 'Column Index'",
        "parse: Missing argument for flag - 'Column Index'"},
       "0x2"},
      {"parse out.txt FileInfo 5", {}, "0x0"},
      {"parse out.txt FileInfo 0", {}, "0x0"},
      {"parse out.txt File 3", {"10", "20"}, "0x0"},  // a prefix names the table
      {"parse out.txt VolumeInfo 6", {"512"}, "0x0"},
      {"parse out.txt Other 2", {"a\"b^c"}, "0x0"},
      {"parse out.txt Other 3", {"x^y"}, "0x0"},
      {"parse out.txt FileInfo 2 -i 2", {"fs0:\\b.txt"}, "0x0"},
      {"parse out.txt FileInfo 2 -i 3", {}, "0x0"},
      {"parse out.txt FileInfo 2 -s 2",
       {"fs0:\\c.txt", "fs0:\\d.txt"},
       "0x0"},  // an empty line ends the table
      {"parse out.txt FileInfo 2 -s 2 -i 2", {"fs0:\\d.txt"}, "0x0"},
      {"parse out.txt FileInfo 2 -s 3", {"fs0:\\e.txt"}, "0x0"},
      {"parse out.txt FileInfo 2 -s 4", {}, "0x0"},
      {"parse bare.txt FileInfo 2 -s 0", {"fs0:\\z.txt"}, "0x0"},  // no block header to find
      {"parse bare.txt FileInfo 2", {}, "0x0"},
      {"parse out.txt NoTable 2", {}, "0x0"},
  };
  for (const Case &C : Cases) {
    // A separate run per case keeps the lasterror of one line from being mistaken for that of
    // another.
    ShellRun Run = RunScript({C.Line});
    EXPECT_EQ(Run.OutputOf(0), C.Output) << C.Line << "\n" << Run.Describe();
    EXPECT_EQ(Run.LastError(), C.LastError) << C.Line;
  }
}

TEST_P(ParseTest, Refusals) {
  // Only needed so that dir exists as a directory for the "is not a file" case.
  WriteFile("dir/x.txt", "x");
  const std::vector<std::pair<std::string, std::string>> Cases = {
      {"parse out.txt FileInfo", "parse: Too few arguments."},
      {"parse out.txt FileInfo 2 extra", "parse: Too many arguments."},
      {"parse nosuch.txt FileInfo 2", "parse: Cannot open file - 'nosuch.txt'"},
      {"parse dir FileInfo 2", "parse: 'dir' is not a file."},
      {"parse out.txt FileInfo 2 -x", "parse: Unknown flag - '-x'"},
  };
  std::vector<std::string> Lines;
  for (const auto &Case : Cases) Lines.push_back(Case.first);
  ShellRun Run = RunScript(Lines);
  for (size_t I = 0; I < Cases.size(); I++) {
    EXPECT_EQ(Run.OutputOf(I), std::vector<std::string>{Cases[I].second}) << Cases[I].first << "\n"
                                                                          << Run.Describe();
  }
}

// Long lines are read whole; one past the string routines' limit is refused with its
// line number and a failure, and the script goes on.
TEST_P(ParseTest, LongLinesAreWholeOrRefused) {
  const std::string Long(20000, 'l');
  WriteLines("long.txt", {"ShellCommand,\"ls\"", "FileInfo,\"" + Long + "\",\"1\"",
                          "FileInfo,\"" + std::string(1000001, 'h') + "\"", "FileInfo,\"late\",\"2\""});
  ShellRun Run = RunScript({"parse long.txt FileInfo 2", "echo after"});
  EXPECT_EQ(Run.ExitCode, 0) << Run.Stderr;
  EXPECT_EQ(Run.OutputOf(0), (std::vector<std::string>{Long,
                                                       "parse: Line 3 of the input is longer than 1000000 "
                                                       "characters."}));
  EXPECT_LINE(Run, "after");
  // A second run ends with the failing parse, because in the first one the echo comes between it
  // and the final lasterror.
  ShellRun Status = RunScript({"parse long.txt FileInfo 3"});
  EXPECT_EQ(Status.LastError(), "0x4");
}

TEST_P(ParseTest, ReadsStandardInput) {
  RunOptions Options;
  // The clock is fixed so that the year and month in the output are known in advance.
  Options.HostArgs = {"--time=2023-07-05 10:20:30"};
  // When the input comes from a pipe or a redirection the file name is left out, so the table is
  // the first argument and "extra" is already one too many. The third line only writes d.txt,
  // which the last two read by name and through standard input.
  ShellRun Run = RunScript({"date -sfo | parse Date 4", "date -sfo | parse Date 2 extra", "date -sfo > d.txt",
                            "parse d.txt Date 3", "parse Date 3 < d.txt"},
                           Options);
  EXPECT_EQ(Run.OutputOf(0), std::vector<std::string>{"2023"}) << Run.Describe();
  EXPECT_EQ(Run.OutputOf(1), std::vector<std::string>{"parse: Too many arguments."});
  EXPECT_EQ(Run.OutputOf(3), std::vector<std::string>{"07"});
  EXPECT_EQ(Run.OutputOf(4), std::vector<std::string>{"07"});
}
TEST_P(ParseTest, ReadsWhatLsWrites) {
  shell_test::fs::remove(Volume(0) / "out.txt");
  shell_test::fs::remove(Volume(0) / "bare.txt");
  // The contents are 5 and 7 characters long, and those are the sizes looked for below.
  WriteFile("sub/one.txt", "12345");
  WriteFile("sub/two.bin", "1234567");
  ShellRun Run = RunScript({"ls -sfo sub | parse FileInfo 2", "ls -sfo sub > list.txt",
                            "parse list.txt FileInfo 3", "parse list.txt VolumeInfo 1"});
  // Searching the list leaves room for further rows and for either order of the two files.
  std::vector<std::string> Names = Run.OutputOf(0);
  EXPECT_NE(std::find(Names.begin(), Names.end(), "FS0:\\sub\\one.txt"), Names.end()) << Run.Describe();
  EXPECT_NE(std::find(Names.begin(), Names.end(), "FS0:\\sub\\two.bin"), Names.end()) << Run.Describe();
  std::vector<std::string> Sizes = Run.OutputOf(2);
  EXPECT_NE(std::find(Sizes.begin(), Sizes.end(), "5"), Sizes.end()) << Run.Describe();
  EXPECT_NE(std::find(Sizes.begin(), Sizes.end(), "7"), Sizes.end());
  EXPECT_EQ(Run.OutputOf(3), std::vector<std::string>{"VolumeInfo"});
}
SHELL_COMMAND_TEST_SUITE(ParseTest);

}  // namespace
