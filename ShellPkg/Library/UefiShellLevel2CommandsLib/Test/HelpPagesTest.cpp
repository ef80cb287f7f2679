// The help pages of cd, mkdir, vol, attrib, map, set, parse, reset, load, date, time and
// timezone: each is found by "-?" and shows its summary and synopsis.
#include <algorithm>

#include "ShellCommandHarness.h"

namespace {

using shell_test::ShellRun;

// Builds one script from a table of commands and checks that the answer to each "-?" holds the
// lines listed for it. Table order is script order, so the same index finds the command, its
// expected lines and its output. The shell is started once for the whole table.
class HelpPagesTest : public shell_test::ShellCommandTest {};

TEST_P(HelpPagesTest, EachCommandShowsItsSynopsis) {
  // Commands with several forms list each synopsis line as its own string, for example three for
  // reset, because the search below compares complete lines and would not find a joined text.
  const std::vector<std::pair<std::string, std::vector<std::string>>> Pages = {
      {"cd", {"Displays or changes the current directory.", "CD [path]"}},
      {"mkdir", {"Creates directories.", "MKDIR dir [dir...]"}},
      {"vol",
       {"Displays or modifies information about a disk volume.", "VOL [fs] [-n <VolumeLabel>]",
        "VOL [fs] [-d]"}},
      {"attrib",
       {"Displays or modifies the attributes of files or directories.",
        "ATTRIB [+a|-a] [+s|-s] [+h|-h] [+r|-r] [file...] [directory...]"}},
      {"map",
       {"Displays or defines file system mappings.", "MAP [-d <sname>]",
        "MAP [[-r][-v][-c][-f][-u][-t <type[,type...]>][sname]]", "MAP [sname handle | mapping]"}},
      {"set",
       {"Displays or modifies UEFI Shell environment variables.", "SET [-v] [sname [value]]",
        "SET [-d <sname>]"}},
      {"parse",
       {"Parses standard format output files.",
        "PARSE filename tablename column [-i <Instance>] [-s <Instance>]"}},
      {"reset", {"Reset the system.", "RESET [-w [string]]", "RESET [-s [string]]", "RESET [-c [string]]"}},
      {"load", {"Loads a UEFI driver into memory.", "LOAD [-nc] file [file...]"}},
      {"date", {"Displays and sets the current date for the system.", "DATE [mm/dd/[yy]yy][-sfo]"}},
      {"time", {"Displays or sets the time for the system.", "TIME [hh:mm[:ss]] [-tz tz] [-d dl]"}},
      {"timezone", {"Displays or sets time zone information.", "TIMEZONE [-s hh:mm | -l] [-b] [-f]"}},
  };
  std::vector<std::string> Lines;
  // One script line is pushed per entry and nothing else; an extra line here would shift the
  // output of the entries after it.
  for (const auto &Page : Pages) Lines.push_back(Page.first + " -?");
  ShellRun Run = RunScript(Lines);
  for (size_t I = 0; I < Pages.size(); I++) {
    std::vector<std::string> Out = Run.OutputOf(I);
    // The check does not stop at the first missing line, so one run reports all gaps, with the
    // command and the expected text in the message.
    for (const std::string &Expected : Pages[I].second) {
      EXPECT_NE(std::find(Out.begin(), Out.end(), Expected), Out.end())
          << Lines[I] << " lacks [" << Expected << "]\n"
          << Run.Describe();
    }
  }
}
SHELL_COMMAND_TEST_SUITE(HelpPagesTest);

}  // namespace
