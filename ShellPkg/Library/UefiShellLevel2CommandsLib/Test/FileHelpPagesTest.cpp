// The help pages of ls, cp, mv and rm: each is found by "-?" and by its aliases, and
// shows its summary and synopsis.
#include <algorithm>

#include "ShellCommandHarness.h"

namespace {

using shell_test::ShellRun;

class FileHelpPagesTest : public shell_test::ShellCommandTest {};

TEST_P(FileHelpPagesTest, EachCommandShowsItsSynopsis) {
  // An alias must bring up the page of its command, so dir expects the LS synopsis and ren the MV
  // one.
  const std::vector<std::pair<std::string, std::vector<std::string>>> Pages = {
      {"ls",
       {"Lists the contents of a directory or file information.", "LS [-r] [-a[attrib]] [-sfo] [file]"}},
      {"dir", {"LS [-r] [-a[attrib]] [-sfo] [file]"}},
      {"cp", {"Copies files or directories.", "CP [-r] [-q] src [src...] [dst]"}},
      {"copy", {"CP [-r] [-q] src [src...] [dst]"}},
      {"mv", {"Moves files and directories, or renames them.", "MV src [src...] [dst]"}},
      {"ren", {"MV src [src...] [dst]"}},
      {"rm", {"Deletes one or more files or directories.", "RM [-q] file/directory [file/directory ...]"}},
      {"del", {"RM [-q] file/directory [file/directory ...]"}},
  };
  std::vector<std::string> Lines;
  for (const auto &Page : Pages) Lines.push_back(Page.first + " -?");
  ShellRun Run = RunScript(Lines);
  for (size_t I = 0; I < Pages.size(); I++) {
    std::vector<std::string> Out = Run.OutputOf(I);
    // An expected string must equal a whole output line, but other lines and their order are left
    // open, so a page can gain text without failing here.
    for (const std::string &Expected : Pages[I].second) {
      EXPECT_NE(std::find(Out.begin(), Out.end(), Expected), Out.end())
          << Lines[I] << " lacks [" << Expected << "]\n"
          << Run.Describe();
    }
  }
}
SHELL_COMMAND_TEST_SUITE(FileHelpPagesTest);

}  // namespace
