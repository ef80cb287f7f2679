// The file commands with a current directory below the root and with attributes set
// by attrib: the current directory (and what holds it) cannot be moved or deleted, and
// ls shows hidden and system entries only when asked.
#include "ShellCommandHarness.h"

namespace {

using shell_test::ShellRun;

// Runs whole command scripts in a shell and compares the text that single lines printed, then
// looks at the volume itself. OutputOf counts script lines from 0, so the indices in a test must
// move whenever a line is added to its script. The files are written before RunScript, because the
// script works on the volume as it stands at that moment.
class FileCommandsInDirectoryTest : public shell_test::ShellCommandTest {};

TEST_P(FileCommandsInDirectoryTest, CurrentDirectoryCannotBeMovedOrDeleted) {
  WriteFile("outer/inner/a.txt", "a");
  // After the first line the current directory is outer\inner, so the two rm targets are its
  // parent and itself. The last line removes a file inside it, which shows that just the
  // directories are protected.
  ShellRun Run = RunScript({"cd outer\\inner", "mv fs0:\\outer fs0:\\elsewhere", "rm fs0:\\outer",
                            "rm fs0:\\outer\\inner", "rm a.txt"});
  EXPECT_EQ(Run.OutputOf(1),
            std::vector<std::string>{"Cannot move current working directory or its subdirectory."})
      << Run.Describe();
  EXPECT_EQ(Run.OutputOf(2), std::vector<std::string>{"Delete error.  Invalid target 'FS0:\\outer'"});
  EXPECT_EQ(Run.OutputOf(3), std::vector<std::string>{"Delete error.  Invalid target 'FS0:\\outer\\inner'"});
  EXPECT_EQ(Run.OutputOf(4),
            (std::vector<std::string>{"Deleting 'FS0:\\outer\\inner\\a.txt'", "Delete successful."}));
  EXPECT_TRUE(Exists("outer/inner"));
  EXPECT_FALSE(Exists("outer/inner/a.txt"));
  EXPECT_FALSE(Exists("elsewhere"));
}

TEST_P(FileCommandsInDirectoryTest, HiddenAndSystemEntriesNeedTheAttributeOption) {
  WriteFile("plain.txt", "p");
  WriteFile("hidden.txt", "h");
  WriteFile("system.txt", "s");
  ShellRun Run =
      RunScript({"attrib +h hidden.txt", "attrib +s system.txt", "ls", "ls -a", "ls -ah", "ls -as"});
  auto Names = [&](size_t Index) {
    std::vector<std::string> Found;
    for (const std::string &Line : Run.OutputOf(Index)) {
      for (const char *Name : {"plain.txt", "hidden.txt", "system.txt"}) {
        // The longest name has 10 characters, so the length test keeps the subtraction from
        // wrapping below zero. Comparing the line's end ignores the date, size and attribute
        // columns.
        if (Line.size() > 10 &&
            Line.compare(Line.size() - std::string(Name).size(), std::string::npos, Name) == 0)
          Found.push_back(Name);
      }
    }
    return Found;
  };
  EXPECT_EQ(Names(2), std::vector<std::string>{"plain.txt"}) << Run.Describe();
  EXPECT_EQ(Names(3), (std::vector<std::string>{"hidden.txt", "plain.txt", "system.txt"})) << Run.Describe();
  EXPECT_EQ(Names(4), std::vector<std::string>{"hidden.txt"}) << Run.Describe();
  EXPECT_EQ(Names(5), std::vector<std::string>{"system.txt"}) << Run.Describe();
}

SHELL_COMMAND_TEST_SUITE(FileCommandsInDirectoryTest);

}  // namespace
