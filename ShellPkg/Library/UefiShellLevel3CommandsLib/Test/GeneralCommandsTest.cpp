// The general commands as a user sees them: help over the registered pages, type,
// touch, ver, alias, cls, echo, pause and getmtc, run through zorn-host on both Shell
// images.
#include <ShellCommandHarness.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using shell_test::RunOptions;
using shell_test::ShellRun;

// Each test runs a short script, or typed keys, in a shell and compares what was printed.
// OutputOf(n) gives the lines of the n-th command counted from 0, so adding or moving a script
// line means renumbering the checks after it. Commands within one script share state such as
// aliases, the console attribute and the last error, and several tests depend on that order. File
// tests first prepare the volume from the host side and afterwards read the timestamps back there.
class GeneralCommandsTest : public shell_test::ShellCommandTest {};

std::string Lower(std::string Text) {
  // The cast matters because std::tolower is undefined for negative values, which a plain char can
  // hold.
  for (char &C : Text) C = (char)std::tolower((unsigned char)C);
  return Text;
}

TEST_P(GeneralCommandsTest, HelpListsEveryCommandSortedWithItsName) {
  ShellRun Run = RunScript({"help"});
  std::vector<std::string> Out = Run.OutputOf(0);
  ASSERT_GE(Out.size(), 3u) << Run.Describe();
  // One line per registered command: its page's NAME, or the message for a missing page.
  std::vector<std::string> Names;
  for (const std::string &Line : Out) {
    // A listed name is padded to 14 columns and followed by "- ", so the dash sits at index 14 and
    // the blank at 15. Cutting at the first blank removes the padding; a name that fills all 14
    // columns has none and is kept whole.
    if (Line.size() > 16 && Line[14] == '-' && Line[15] == ' ') {
      std::string Name = Line.substr(0, 14);
      Names.push_back(Name.substr(0, Name.find(' ')));
    } else if (Line.rfind("No help could be found for command '", 0) == 0) {
      // The prefix up to the opening quote is 36 characters and the closing "'." is 2, so the name
      // is the line's length less 38.
      Names.push_back(Line.substr(36, Line.size() - 38));
    }
  }
  std::vector<std::string> Sorted = Names;
  // The sort ignores case as the shell's collation does, and being stable it keeps equal names in
  // printed order, so duplicates do not fail the comparison.
  std::stable_sort(Sorted.begin(), Sorted.end(),
                   [](const std::string &A, const std::string &B) { return Lower(A) < Lower(B); });
  EXPECT_EQ(Names, Sorted);
  // Only these names are required; further commands in the listing do not fail the test.
  for (const char *Name : {"alias", "cls", "echo", "else", "endfor", "endif", "exit", "for", "getmtc", "goto",
                           "help", "if", "pause", "shift", "stall", "touch", "type", "ver"})
    EXPECT_NE(std::find(Names.begin(), Names.end(), Name), Names.end()) << Name;
  EXPECT_LINE(Run, "help          - Displays help information from the UEFI Shell.");
  EXPECT_LINE(Run, "exit          - Exits the script or the shell.");
  // The usage line must come last, after the whole list.
  EXPECT_EQ(Out.back(), "Help usage:help [cmd|pattern|special] [-usage] [-verbose] [-section name][-b]");
}

TEST_P(GeneralCommandsTest, HelpShowsPagesWholeOrBySection) {
  ShellRun Run =
      RunScript({"help exit -usage", "help exit", "help exit -verbose", "help exit -section OPTIONS",
                 "help cat -usage", "help st*", "exit -?", "help special"});
  // "-usage" selects NAME and SYNOPSIS, so the comparison is exact: no option or description line
  // may follow.
  EXPECT_EQ(Run.OutputOf(0),
            (std::vector<std::string>{"Exits the script or the shell.", " ", "EXIT [/b] [exit-code]"}));
  auto Has = [](const std::vector<std::string> &Lines, const std::string &Text) {
    return std::find(Lines.begin(), Lines.end(), Text) != Lines.end();
  };
  const std::string Returns = "  SHELL_SUCCESS            The action was completed as requested.";
  const std::string Option = "  /b         Ends only the running script; without it the shell ends.";
  // The default sections leave RETURNVALUES out; -verbose shows the whole page.
  EXPECT_TRUE(Has(Run.OutputOf(1), Option)) << Run.Describe();
  EXPECT_FALSE(Has(Run.OutputOf(1), Returns));
  EXPECT_TRUE(Has(Run.OutputOf(2), Returns)) << Run.Describe();
  EXPECT_EQ(Run.OutputOf(3)[1], Option) << Run.Describe();
  // A single requested section must not bring the synopsis along.
  EXPECT_FALSE(Has(Run.OutputOf(3), "EXIT [/b] [exit-code]"));
  // An alias shows its command's page; a pattern every page it matches.
  EXPECT_TRUE(Has(Run.OutputOf(4), "TYPE [-a|-u] file [file...]")) << Run.Describe();
  EXPECT_TRUE(Has(Run.OutputOf(5), "STALL time")) << Run.Describe();
  // The pattern "st*" reaches "stall" but must leave "exit" out.
  EXPECT_FALSE(Has(Run.OutputOf(5), "EXIT [/b] [exit-code]"));
  // "-?" on any command line asks for its help.
  EXPECT_TRUE(Has(Run.OutputOf(6), Option)) << Run.Describe();
  EXPECT_EQ(Run.OutputOf(7)[0], "Character    Description");
  // This row begins with a percent sign, so it survives only if the table is printed as plain text
  // and not as a format.
  EXPECT_TRUE(Has(Run.OutputOf(7), "%            Used to delimit a variable or an argument."));
  EXPECT_TRUE(Has(Run.OutputOf(7), "\"            Used to delimit a quotation."));
}

TEST_P(GeneralCommandsTest, HelpRefusals) {
  // The echo has to follow the failing help directly, since it shows the last command's status:
  // 0xe is SHELL_NOT_FOUND. The other three lines fail before any lookup: one topic too many, an
  // unknown flag, and the three options that conflict when given together.
  ShellRun Run = RunScript({"help nosuchcommand", "echo %lasterror%", "help exit extra", "help -zz",
                            "help exit -usage -section NAME -v"});
  EXPECT_EQ(Run.OutputOf(0),
            (std::vector<std::string>{"No help could be found for command 'nosuchcommand'."}));
  EXPECT_EQ(Run.OutputOf(1), (std::vector<std::string>{"0xe"}));
  EXPECT_EQ(Run.OutputOf(2), (std::vector<std::string>{"help: Too many arguments"}));
  EXPECT_EQ(Run.OutputOf(3), (std::vector<std::string>{"help: Unknown flag - '-zz'"}));
  EXPECT_EQ(Run.OutputOf(4), (std::vector<std::string>{"help: Parameters conflict"}));
}

TEST_P(GeneralCommandsTest, TypeShowsEightBitAndUcs2Text) {
  // Mixes a bare line feed, a tab, a byte above ASCII and a CR LF. The tab and the high byte are
  // expected as dots, and the closing "%H" must appear as typed and not act as a highlight code.
  WriteFile("a.txt", std::string("A\nB\tC\xE9\r\nD%H"));
  // The explicit length is needed because the text holds zero bytes, at which a plain literal
  // would be cut. It counts the 2 bytes of the byte order mark and 3 characters of 2 bytes each.
  WriteFile("u.txt", std::string("\xFF\xFE"
                                 "H\0i\0\n\0",
                                 8));
  WriteFile("dir/x.txt", "x");
  ShellRun Run = RunScript({"type a.txt", "type u.txt", "cat -a a.txt", "type -a -u a.txt", "type dir",
                            "echo %lasterror%", "type nosuch.txt", "type"});
  EXPECT_EQ(Run.OutputOf(0), (std::vector<std::string>{"A", "B.C.", "D%H"}));
  EXPECT_EQ(Run.OutputOf(1), (std::vector<std::string>{"Hi", ""}));
  // "cat" is the fixed alias of "type", and forcing 8-bit text must give the same output as
  // letting the command detect it.
  EXPECT_EQ(Run.OutputOf(2), Run.OutputOf(0));
  EXPECT_EQ(Run.OutputOf(3), (std::vector<std::string>{"type: Invalid argument - '-a & -u'"}));
  EXPECT_EQ(Run.OutputOf(4), (std::vector<std::string>{"type: 'FS0:\\dir' is a directory"}));
  EXPECT_EQ(Run.OutputOf(5), (std::vector<std::string>{"0xe"}));
  EXPECT_FALSE(Run.OutputOf(6).empty());
  EXPECT_EQ(Run.OutputOf(7), (std::vector<std::string>{"type: Too few arguments"}));
  // A bare line feed becomes a line end; the file's own CR LF stays as it is.
  EXPECT_SHOWS(Run, "A\r\nB.C.\r\nD%H\r\n");
}

TEST_P(GeneralCommandsTest, TouchSetsTheTimesOfFilesAndTrees) {
  WriteFile("old.txt", "x");
  WriteFile("tree/sub/deep.txt", "y");
  // Five years back leaves a wide gap, so the checks can ask for "more than a day later" and need
  // not depend on the exact clock or on timestamp rounding.
  auto Long = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 5);
  for (const char *Name : {"old.txt", "tree/sub/deep.txt"}) fs::last_write_time(Volume() / Name, Long);
  WriteFile("ro.txt", "r");
  fs::permissions(Volume() / "ro.txt", fs::perms::owner_read | fs::perms::group_read);
  ShellRun Run = RunScript({"touch old.txt", "touch -r tree", "touch nosuch.txt", "touch", "touch ro.txt"});
  EXPECT_GT(fs::last_write_time(Volume() / "old.txt"), Long + std::chrono::hours(24)) << Run.Describe();
  // The file lies two levels down, which shows that "-r" goes into subdirectories.
  EXPECT_GT(fs::last_write_time(Volume() / "tree/sub/deep.txt"), Long + std::chrono::hours(24))
      << Run.Describe();
  EXPECT_TRUE(Run.OutputOf(0).empty()) << Run.Describe();
  EXPECT_FALSE(Run.OutputOf(2).empty()) << Run.Describe();
  EXPECT_EQ(Run.OutputOf(3), (std::vector<std::string>{"touch: Too few arguments"}));
  // A read-only file is reported once and keeps its time.
  EXPECT_EQ(Run.OutputOf(4), (std::vector<std::string>{"touch: Cannot open file - 'FS0:\\ro.txt'"}));
}

TEST_P(GeneralCommandsTest, TouchTreeGoesOnPastEntriesItCannotOpenAndFailsForThem) {
  // "b\\q.txt" is listed but cannot be opened by that name (the backslash splits it),
  // nor can the read-only "r.txt" be opened for writing. The walk lists the entries in
  // name order, so the others come before, between and after them.
  for (const char *Name : {"tree/a.txt", "tree/b\\q.txt", "tree/c.txt", "tree/r.txt", "tree/sub/d.txt"})
    WriteFile(Name, "z");
  fs::permissions(Volume() / "tree/r.txt", fs::perms::owner_read);
  auto Long = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 5);
  // The entry with the backslash is left out here and below; only its error message is checked.
  for (const char *Name : {"tree/a.txt", "tree/c.txt", "tree/r.txt", "tree/sub/d.txt"})
    fs::last_write_time(Volume() / Name, Long);
  ShellRun Run = RunScript({"touch -r tree"});
  // The entries' messages come in walk order, and the one for the tree itself comes last.
  EXPECT_EQ(Run.OutputOf(0), (std::vector<std::string>{"touch: Cannot open file - 'FS0:\\tree\\b\\q.txt'",
                                                       "touch: Cannot open file - 'FS0:\\tree\\r.txt'",
                                                       "touch: Cannot open file - 'FS0:\\tree'"}))
      << Run.Describe();
  EXPECT_EQ(Run.LastError(), "0xe");
  // "c.txt" and "sub/d.txt" come after a failed entry, so their new times prove that the walk went
  // on.
  for (const char *Name : {"tree/a.txt", "tree/c.txt", "tree/sub/d.txt"})
    EXPECT_GT(fs::last_write_time(Volume() / Name), Long + std::chrono::hours(24)) << Name;
  // An exact comparison is right here, because a file that could not be opened must keep the time
  // set above.
  EXPECT_EQ(fs::last_write_time(Volume() / "tree/r.txt"), Long);
}

TEST_P(GeneralCommandsTest, VerForms) {
  ShellRun Run = RunScript({"ver", "ver -s", "ver -terse", "ver -s -t", "ver x", "ver -_pa -t"});
  ASSERT_EQ(Run.OutputOf(0).size(), 3u) << Run.Describe();
  EXPECT_EQ(Run.OutputOf(0)[0], "UEFI Interactive Shell v2.2");
  EXPECT_EQ(Run.OutputOf(0)[1], "Brisa");
  // A search limited to position 0 is a prefix test, so the firmware's minor revision may vary.
  EXPECT_EQ(Run.OutputOf(0)[2].rfind("UEFI v2.", 0), 0u) << Run.OutputOf(0)[2];
  EXPECT_EQ(Run.OutputOf(1), (std::vector<std::string>{"2.2"}));
  EXPECT_EQ(Run.OutputOf(2), (std::vector<std::string>{"UEFI Interactive Shell v2.2"}));
  EXPECT_EQ(Run.OutputOf(3),
            (std::vector<std::string>{"ver: Flags conflict with - '-t or -terse' and '-s'"}));
  EXPECT_EQ(Run.OutputOf(4), (std::vector<std::string>{"ver: Too many arguments"}));
  // "-_pa" adds a line of its own after the terse version.
  EXPECT_EQ(Run.OutputOf(5), (std::vector<std::string>{"UEFI Interactive Shell v2.2", "64"}));
}

TEST_P(GeneralCommandsTest, AliasOfAnAliasIsRefusedAndAnAliasIsReplacedByName) {
  // The order carries the test: "say" must already be an alias when "shout" is pointed at it.
  // After "say" is redefined, "say -s" can print 2.2 only if it now runs "ver".
  ShellRun Run =
      RunScript({"alias -v say echo", "alias -v shout say", "alias shout", "alias -v say ver", "say -s"});
  EXPECT_EQ(Run.OutputOf(1), (std::vector<std::string>{"alias: Access denied."})) << Run.Describe();
  EXPECT_EQ(Run.OutputOf(2), (std::vector<std::string>{"alias: Invalid argument - 'shout'"}));
  EXPECT_TRUE(Run.OutputOf(3).empty()) << Run.Describe();
  EXPECT_EQ(Run.OutputOf(4), (std::vector<std::string>{"2.2"})) << Run.Describe();
}

TEST_P(GeneralCommandsTest, AliasListsCreatesAndDeletes) {
  ShellRun Run = RunScript({"alias -v tmp \"echo hi\"", "alias keep ver", "alias", "alias tmp", "tmp",
                            "alias -d keep", "alias keep", "alias -d nosuch", "echo %lasterror%",
                            "alias -v name", "alias a b c", "alias -d"});
  std::vector<std::string> List = Run.OutputOf(2);
  // Names are right-aligned so that the colon falls in the same column, and the star marks an
  // alias made with "-v": "tmp" has one, "keep" has none.
  EXPECT_NE(std::find(List.begin(), List.end(), "*        tmp:echo hi"), List.end()) << Run.Describe();
  EXPECT_NE(std::find(List.begin(), List.end(), "        keep:ver"), List.end()) << Run.Describe();
  EXPECT_NE(std::find(List.begin(), List.end(), "         dir:ls"), List.end()) << Run.Describe();
  EXPECT_EQ(Run.OutputOf(3), (std::vector<std::string>{"*        tmp:echo hi"}));
  // Running the alias proves that its stored argument is used, not just the command name.
  EXPECT_EQ(Run.OutputOf(4), (std::vector<std::string>{"hi"}));
  // Asked after the delete, so the name must be unknown again.
  EXPECT_EQ(Run.OutputOf(6), (std::vector<std::string>{"alias: Invalid argument - 'keep'"}));
  EXPECT_EQ(Run.OutputOf(7), (std::vector<std::string>{"alias: 'nosuch' does not exist."}));
  EXPECT_EQ(Run.OutputOf(8), (std::vector<std::string>{"0xe"}));
  EXPECT_EQ(Run.OutputOf(9), (std::vector<std::string>{"alias: Too few arguments"}));
  EXPECT_EQ(Run.OutputOf(10), (std::vector<std::string>{"alias: Too many arguments"}));
  EXPECT_EQ(Run.OutputOf(11), (std::vector<std::string>{"alias: Too few arguments"}));
}

TEST_P(GeneralCommandsTest, ClsSetsColoursAndReportsTheAttribute) {
  // Starting from attribute 7, "cls 1" keeps foreground 7 and gives 16 + 7 = 23, and "cls 2 14"
  // gives 32 + 14 = 46. Of the refused values, 8 is over the background limit of 7, 16 is over the
  // foreground limit of 15, and 12 has two digits where the background allows one. The closing
  // "cls 0 7" brings back attribute 7.
  ShellRun Run = RunScript({"cls -sfo", "cls 1", "cls -sfo", "cls 2 14", "cls -sfo", "cls 8", "cls 1 16",
                            "cls 12", "cls -sfo x", "cls 0 7"});
  EXPECT_EQ(Run.OutputOf(0),
            (std::vector<std::string>{"ShellCommand,\"cls\"", "ConOutAttribInfo,\"7\",\"7\",\"0\""}));
  EXPECT_EQ(Run.OutputOf(2),
            (std::vector<std::string>{"ShellCommand,\"cls\"", "ConOutAttribInfo,\"23\",\"7\",\"1\""}));
  EXPECT_EQ(Run.OutputOf(4),
            (std::vector<std::string>{"ShellCommand,\"cls\"", "ConOutAttribInfo,\"46\",\"14\",\"2\""}));
  EXPECT_EQ(Run.OutputOf(5), (std::vector<std::string>{"cls: Invalid argument - '8'"}));
  EXPECT_EQ(Run.OutputOf(6), (std::vector<std::string>{"cls: Invalid argument - '16'"}));
  EXPECT_EQ(Run.OutputOf(7), (std::vector<std::string>{"cls: Invalid argument - '12'"}));
  EXPECT_EQ(Run.OutputOf(8), (std::vector<std::string>{"cls: Too many arguments"}));
}

TEST_P(GeneralCommandsTest, EchoPrintsWordsAndSwitchesScriptEcho) {
  // "-5" must be taken as a word and not as an unknown flag. The bare "echo" is run both before
  // and after "-off" to see each state reported.
  ShellRun Run = RunScript(
      {"echo a   b", "echo -5", "echo", "echo -off", "echo", "echo hidden line", "echo -on", "echo shown"});
  EXPECT_EQ(Run.OutputOf(0), (std::vector<std::string>{"a b"}));
  EXPECT_EQ(Run.OutputOf(1), (std::vector<std::string>{"-5"}));
  EXPECT_EQ(Run.OutputOf(2), (std::vector<std::string>{"Echo is on."}));
  EXPECT_LINE(Run, "Echo is off.");
  // With echoing off, the script line with its prompt must be missing while the command's own
  // output still appears; after "-on" the prompt line is back.
  EXPECT_NO_LINE(Run, "FS0:\\> echo hidden line");
  EXPECT_LINE(Run, "hidden line");
  EXPECT_LINE(Run, "FS0:\\> echo shown");
}

// Covers three runs: a key that continues, a "q" that ends the script before its next line, and
// the command typed at the prompt, where no script is running.
TEST_P(GeneralCommandsTest, PauseTakesItsKeyFromTheKeyboard) {
  RunOptions Continue;
  Continue.Keys = "{Wait}x";
  ShellRun Run = RunScript({"pause", "echo went on"}, Continue);
  EXPECT_LINE(Run, "Enter 'q' to quit, any other key to continue:");
  EXPECT_LINE(Run, "went on");

  RunOptions Quit;
  Quit.Keys = "{Wait}q";
  Run = RunScript({"pause -q", "echo never"}, Quit);
  // "-q" hides the prompt text but still reads the key, as the missing "never" shows.
  EXPECT_NO_LINE(Run, "Enter 'q' to quit, any other key to continue:");
  EXPECT_NO_LINE(Run, "never");

  RunOptions Prompt;
  Prompt.Interactive = true;
  // The typed "exit" ends the interactive shell after the refusal has been printed.
  Prompt.Keys = "pause\nexit\n";
  Run = RunScript({}, Prompt);
  EXPECT_LINE(Run, "The command 'pause' is not allowed outside of a script");
}

TEST_P(GeneralCommandsTest, GetmtcCountsUp) {
  ShellRun Run = RunScript({"getmtc", "getmtc", "getmtc x"});
  ASSERT_EQ(Run.OutputOf(0).size(), 1u) << Run.Describe();
  ASSERT_EQ(Run.OutputOf(1).size(), 1u) << Run.Describe();
  std::string First = Run.OutputOf(0)[0];
  std::string Second = Run.OutputOf(1)[0];
  // The 64-bit count is printed as 16 hexadecimal digits, hence base 16 in the comparison below.
  // The second value must be larger, not equal, since each call gives a new count; by how much is
  // left open.
  EXPECT_EQ(First.size(), 16u);
  EXPECT_GT(std::stoull(Second, nullptr, 16), std::stoull(First, nullptr, 16));
  EXPECT_EQ(Run.OutputOf(2), (std::vector<std::string>{"getmtc: Too many arguments"}));
}

SHELL_COMMAND_TEST_SUITE(GeneralCommandsTest);

}  // namespace
