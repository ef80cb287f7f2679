// Helpers shared by the Debug1 command tests.
#pragma once

#include <ShellCommandHarness.h>

#include <string>
#include <vector>

namespace debug1_test {

using shell_test::RunOptions;

struct LineResult {
  std::vector<std::string> Output;
  std::string Status;  // "lasterror" after the line
};

class Debug1Test : public shell_test::ShellCommandTest {
 protected:
  // Runs each line in a run of its own, after the Setup lines, and gives what the line
  // printed and the status it left. The volumes carry over from run to run.
  std::vector<LineResult> RunEach(const std::vector<std::string> &Lines,
                                  const std::vector<std::string> &Setup = {},
                                  const RunOptions &Options = {}) {
    std::vector<LineResult> Results;
    for (const std::string &Line : Lines) {
      std::vector<std::string> Script = Setup;
      Script.push_back(Line);
      shell_test::ShellRun Run = RunScript(Script, Options);
      EXPECT_EQ(Run.ExitCode, 0) << Run.Describe();
      Results.push_back({Run.OutputOf(Setup.size()), Run.LastError()});
    }
    return Results;
  }
};

}  // namespace debug1_test

using debug1_test::Debug1Test;
using debug1_test::RunOptions;
