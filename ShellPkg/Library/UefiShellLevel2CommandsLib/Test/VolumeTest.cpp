// vol and attrib: volume labels and space, and file attributes, seen end to end.
#include <sys/stat.h>

#include "ShellCommandHarness.h"

namespace {

using shell_test::ShellRun;

// Runs vol and attrib as scripts in a shell over host-backed volumes and compares the printed
// lines and the last error with exact texts. A test first prepares the volume, with
// SetVolumeOptions or WriteFile, then hands its commands to one RunScript call, so a later command
// sees what an earlier one changed. OutputOf takes the index of a command in that script, which
// ties each expectation to the order of the list. The refusal tests end with a plain show command
// to prove what the volume or file holds afterwards.
class VolTest : public shell_test::ShellCommandTest {};

TEST_P(VolTest, ShowsSetsAndClearsTheLabel) {
  SetVolumeOptions(0, ",label=START,free=4096");
  ShellRun Run = RunScript({"vol", "vol fs0 -n DATA", "vol fs0:\\", "vol -d", "vol", "vol -n ELEVENCHARS"});
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  std::vector<std::string> First = Run.OutputOf(0);
  // The size is asserted before indexing, because First[0] and First[2] would read past the end of
  // a shorter answer.
  ASSERT_EQ(First.size(), 4u) << Run.Describe();
  EXPECT_EQ(First[0], "Volume START (rw)");
  EXPECT_EQ(First[2], "4096 bytes available on disk");
  EXPECT_EQ(Run.OutputOf(1).at(0), "Volume DATA (rw)") << "the new label is shown after the write";
  EXPECT_EQ(Run.OutputOf(2).at(0), "Volume DATA (rw)");
  // The two spaces stand around an empty label, so this line also proves that -d prints the record
  // again after clearing it.
  EXPECT_EQ(Run.OutputOf(3).at(0), "Volume  (rw)");
  EXPECT_EQ(Run.OutputOf(4).at(0), "Volume  (rw)");
  // Eleven characters is the longest label vol takes, and with the terminator it needs 24 bytes.
  // It follows the cleared label on purpose, so the record just read is small.
  EXPECT_EQ(Run.OutputOf(5).at(0), "Volume ELEVENCHARS (rw)") << "a longer label grows the record";
  EXPECT_EQ(Run.LastError(), "0x0");
}

TEST_P(VolTest, ReadOnlyVolume) {
  SetVolumeOptions(0, ",ro,label=KEEP");
  ShellRun Run = RunScript({"vol", "vol -n NEW"});
  EXPECT_EQ(Run.OutputOf(0).at(0), "Volume KEEP (r)") << Run.Describe();
  std::vector<std::string> Refused = Run.OutputOf(1);
  ASSERT_FALSE(Refused.empty()) << Run.Describe();
  // Showing works on this volume, but -n also asks for write access, so the refusal comes from
  // opening the root and not from writing the label. The name is the current directory's, as no
  // volume was given.
  EXPECT_EQ(Refused[0], "vol: Cannot open file - 'FS0:'") << Run.Describe();
  // 0xf is SHELL_ACCESS_DENIED, the status vol returns when the root cannot be opened.
  EXPECT_EQ(Run.LastError(), "0xf");
}

TEST_P(VolTest, Refusals) {
  SetVolumeOptions(0, ",label=SAME");
  // Pairs of a command and its single line of output. TWELVECHARSX has twelve characters, one over
  // the limit, while A*B and A:B are short enough and fail on a forbidden character instead.
  const std::vector<std::pair<std::string, std::string>> Cases = {
      {"vol -n TWELVECHARSX", "vol: Bad value - 'TWELVECHARSX' for flag - '-n'"},
      {"vol -n A*B", "vol: Invalid argument - 'A*B'"},
      {"vol -n A:B", "vol: Invalid argument - 'A:B'"},
      {"vol -d -n x", "vol: Flags conflict with - '-d' and '-n'"},
      {"vol -n", "vol: Missing argument for flag - '-n'"},
      {"vol fs0 fs1", "vol: Too many arguments."},
      {"vol -x", "vol: Unknown flag - '-x'"},
  };
  std::vector<std::string> Lines;
  for (const auto &Case : Cases) Lines.push_back(Case.first);
  // This extra command gets the index Cases.size(), one past the refusals.
  Lines.push_back("vol");
  ShellRun Run = RunScript(Lines);
  for (size_t I = 0; I < Cases.size(); I++) {
    // The whole output is compared, so a refusal that also printed the volume record would fail
    // here.
    EXPECT_EQ(Run.OutputOf(I), std::vector<std::string>{Cases[I].second}) << Cases[I].first << "\n"
                                                                          << Run.Describe();
  }
  EXPECT_EQ(Run.OutputOf(Cases.size()).at(0), "Volume SAME (rw)") << "no refusal changed the label";
}
SHELL_COMMAND_TEST_SUITE(VolTest);

class AttribTest : public shell_test::ShellCommandTest {
 protected:
  // Looks at the host file behind volume 0, not at what attrib prints. It answers false both when
  // the owner may write and when stat fails.
  bool HostReadOnly(const std::string &Name) {
    struct stat Info {};
    if (stat((Volume(0) / Name).c_str(), &Info) != 0) return false;
    return (Info.st_mode & S_IWUSR) == 0;
  }
};

TEST_P(AttribTest, ShowsEveryEntryOfTheCurrentDirectory) {
  WriteFile("a.txt", "x");
  WriteFile("dir/b.txt", "x");
  ShellRun Run = RunScript({"attrib +s a.txt", "attrib", "attrib dir\\*"});
  std::vector<std::string> Out = Run.OutputOf(1);
  // The five columns after "Attrib: " are D, A, S, H and R, with a blank for an attribute that is
  // not set. The lines are searched for, so the order of the listing and further entries do not
  // matter.
  EXPECT_NE(std::find(Out.begin(), Out.end(), "Attrib:  AS   a.txt"), Out.end()) << Run.Describe();
  EXPECT_NE(std::find(Out.begin(), Out.end(), "Attrib: D     dir"), Out.end()) << Run.Describe();
  std::vector<std::string> Inner = Run.OutputOf(2);
  EXPECT_NE(std::find(Inner.begin(), Inner.end(), "Attrib:  A    b.txt"), Inner.end()) << Run.Describe();
}

TEST_P(AttribTest, ChangesFilesAndDirectoriesThroughPatterns) {
  WriteFile("one.log", "x");
  WriteFile("two.log", "x");
  WriteFile("keep.txt", "x");
  WriteFile("dir/c.txt", "x");
  ShellRun Run = RunScript({"attrib +h -a *.log", "attrib +r dir", "attrib *.log keep.txt dir"});
  // Names come out in the order of the arguments, with *.log expanded in place. keep.txt still
  // shows the A that a new file carries, which proves that -a took it from the two logs.
  EXPECT_EQ(Run.OutputOf(2), (std::vector<std::string>{"Attrib:    H  one.log", "Attrib:    H  two.log",
                                                       "Attrib:  A    keep.txt", "Attrib: D   R dir"}))
      << Run.Describe();
  EXPECT_EQ(Run.LastError(), "0x0");
}

TEST_P(AttribTest, ClearsReadOnlyBeforeTheOtherChange) {
  WriteFile("locked.txt", "x");
  // The second command both clears R and sets H on a file that is read-only when it starts, so
  // success depends on R not blocking the other change.
  ShellRun Run = RunScript({"attrib +r locked.txt", "attrib -r +h locked.txt", "attrib locked.txt"});
  EXPECT_EQ(Run.OutputOf(2), std::vector<std::string>{"Attrib:  A H  locked.txt"}) << Run.Describe();
  EXPECT_EQ(Run.LastError(), "0x0");
  EXPECT_FALSE(HostReadOnly("locked.txt"));
}

TEST_P(AttribTest, Refusals) {
  WriteFile("a.txt", "x");
  // The fifth command names a pattern without a match before a.txt, and the sixth shows that a.txt
  // received R all the same.
  ShellRun Run = RunScript({"attrib +r -r a.txt", "attrib +a", "attrib nosuch.txt", "attrib -x a.txt",
                            "attrib +r nosuch.* a.txt", "attrib a.txt"});
  EXPECT_EQ(Run.OutputOf(0), std::vector<std::string>{"attrib: Parameters conflict."}) << Run.Describe();
  EXPECT_EQ(Run.OutputOf(1), std::vector<std::string>{"attrib: Too few arguments."});
  EXPECT_EQ(Run.OutputOf(2), std::vector<std::string>{"attrib: Cannot open file - 'nosuch.txt'"});
  EXPECT_EQ(Run.OutputOf(3), std::vector<std::string>{"attrib: Unknown flag - '-x'"});
  EXPECT_EQ(Run.OutputOf(4), std::vector<std::string>{"attrib: Cannot open file - 'nosuch.*'"});
  EXPECT_EQ(Run.OutputOf(5), std::vector<std::string>{"Attrib:  A  R a.txt"})
      << "later names are still changed";
}
SHELL_COMMAND_TEST_SUITE(AttribTest);

}  // namespace
