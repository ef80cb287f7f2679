// sermode, end to end through zorn-host with serial ports over host files.
#include <regex>

#include "Debug1TestSupport.h"

namespace {

// Drives sermode through whole shell runs and compares the printed lines, the status and the
// settings a later listing gives. PortIndexes runs a bare listing first to learn the handle
// indexes, and the tests put those indexes into command lines for further runs with the same
// TwoPorts options. This relies on the indexes being the same from one run to the next. Settings
// cuts a listing down to the part after the handle, so those expectations hold whatever index the
// port has.
class SermodeTest : public Debug1Test {
 protected:
  RunOptions TwoPorts() {
    RunOptions Options;
    Options.HostArgs = {"--serial=" + (Scratch() / "com1.out").string(),
                        "--serial=" + (Scratch() / "com2.out").string()};
    return Options;
  }
  // The handle indexes of the ports, from a listing.
  std::vector<std::string> PortIndexes() {
    shell_test::ShellRun Run = RunScript({"sermode"}, TwoPorts());
    std::vector<std::string> Indexes;
    // The whole line has to match, with the port still at 115200, N, 8, 1. A port at other
    // settings is not collected, and the count check below then fails.
    std::regex Row("([0-9A-F]+)\\([0-9A-F]{8}\\) - \\(115200, N, 8, 1\\)");
    for (const std::string &Line : Run.OutputOf(0)) {
      std::smatch Match;
      if (std::regex_match(Line, Match, Row)) Indexes.push_back(Match[1]);
    }
    // A fatal assertion needs a void function, so the check here lets the run go on. Callers
    // repeat it with ASSERT_EQ before they index the result.
    EXPECT_EQ(Indexes.size(), 2u) << Run.Describe();
    return Indexes;
  }
};

// An empty listing gives an empty string, so a failed command shows as a mismatch. A first line
// that is there has to contain the separator, because substr throws when find returns npos.
std::string Settings(const std::vector<std::string> &Lines) {
  return Lines.empty() ? "" : Lines[0].substr(Lines[0].find(" - "));
}

TEST_P(SermodeTest, SetsAPortAndReadsTheSettingsBack) {
  std::vector<std::string> Ports = PortIndexes();
  ASSERT_EQ(Ports.size(), 2u);
  std::string Port = Ports[1];
  // Setting and reading alternate within one run, so outputs 1, 3 and 5 are the listings. Parity
  // letters are given in both cases and come back in upper case; stop bits of 15 come back as 1.5.
  shell_test::ShellRun Run =
      RunScript({"sermode " + Port + " 9600 e 7 15", "sermode " + Port, "sermode " + Port + " 19200 O 8 2",
                 "sermode " + Port, "sermode " + Port + " 19200 s 8 0", "sermode " + Port},
                TwoPorts());
  // The message pads the index to two digits while the listing may give one: "A" becomes "0A", and
  // "A5" stays.
  std::string Index2 = Port.size() == 1 ? "0" + Port : Port;
  EXPECT_EQ(Run.OutputOf(0), std::vector<std::string>{"Mode set on handle " + Index2 + " successfully."})
      << Run.Describe();
  EXPECT_EQ(Settings(Run.OutputOf(1)), " - (9600, E, 7, 1.5)") << Run.Describe();
  EXPECT_EQ(Settings(Run.OutputOf(3)), " - (19200, O, 8, 2)");
  // Default stop bits are the port's own (one).
  EXPECT_EQ(Settings(Run.OutputOf(5)), " - (19200, S, 8, 1)");
  EXPECT_EQ(Run.LastError(), "0x0");
  // The other port keeps its settings.
  shell_test::ShellRun Other = RunScript({"sermode " + Ports[0]}, TwoPorts());
  EXPECT_EQ(Settings(Other.OutputOf(0)), " - (115200, N, 8, 1)") << Other.Describe();
}

TEST_P(SermodeTest, RejectsBadSettingsAndLeavesThePortUnchanged) {
  std::vector<std::string> Ports = PortIndexes();
  ASSERT_EQ(Ports.size(), 2u);
  std::string Port = Ports[0];
  std::string Index2 = Port.size() == 1 ? "0" + Port : Port;
  std::vector<std::string> Lines = {"sermode " + Port + " 9600 x 8 1",
                                    "sermode " + Port + " 9600 n 6 3",
                                    "sermode " + Port + " 9600 n 4 1",
                                    "sermode " + Port + " 1000000 n 8 1",
                                    "sermode 1 9600 n 8 1",
                                    "sermode " + Port + " 9600 n",
                                    "sermode " + Port + " 9600 n 8 1 1"};
  // A run per line gives each bad line a status of its own; one script would show the last status
  // alone.
  std::vector<debug1_test::LineResult> Results = RunEach(Lines, {}, TwoPorts());
  EXPECT_EQ(Results[0].Output, std::vector<std::string>{"sermode: Invalid argument - 'x'"});
  EXPECT_EQ(Results[0].Status, "0x2");
  // Both bad values are reported, so checking goes on after the first.
  EXPECT_EQ(Results[1].Output,
            (std::vector<std::string>{"sermode: Invalid argument - '6'", "sermode: Invalid argument - '3'"}));
  // Four data bits pass the command's check but not the port's.
  EXPECT_EQ(Results[2].Output,
            std::vector<std::string>{"sermode: One or more of the new settings is not supported "
                                     "on handle " +
                                     Index2 + "."});
  EXPECT_EQ(Results[2].Status, "0x3");
  EXPECT_EQ(Results[3].Output, Results[2].Output);
  EXPECT_EQ(Results[4].Output, std::vector<std::string>{"sermode: Handle 01 is not a serial device handle."});
  EXPECT_EQ(Results[4].Status, "0x2");
  EXPECT_EQ(Results[5].Output, std::vector<std::string>{"sermode: Too few arguments."});
  EXPECT_EQ(Results[6].Output, std::vector<std::string>{"sermode: Too many arguments."});
  // All of them in one run leave the port as it was.
  Lines.push_back("sermode " + Port);
  shell_test::ShellRun Run = RunScript(Lines, TwoPorts());
  // The listing was added after the seven bad lines, so its output is number 7, the last.
  EXPECT_EQ(Settings(Run.OutputOf(Lines.size() - 1)), " - (115200, N, 8, 1)") << Run.Describe();
}

TEST_P(SermodeTest, ReportsMachinesWithoutSerialPorts) {
  std::vector<debug1_test::LineResult> Results =
      RunEach({"sermode", "sermode 1", "sermode zz", "sermode 1 9600 n 8 1"});
  EXPECT_EQ(Results[0].Output, std::vector<std::string>{"sermode: No serial ports found."});
  EXPECT_EQ(Results[0].Status, "0x2");
  EXPECT_EQ(Results[1].Output, std::vector<std::string>{"sermode: No serial ports found."});
  // The number is parsed before ports are looked for: "zz" gets a parse error here, while the
  // well-formed 1 gets the message about missing ports.
  EXPECT_EQ(Results[2].Output,
            std::vector<std::string>{"sermode: Invalid parameter - 'zz'. Must be hexadecimal."});
  EXPECT_EQ(Results[3].Output, std::vector<std::string>{"sermode: No serial ports found."});
}

TEST_P(SermodeTest, AFilterThatNamesNoPortIsNotFound) {
  shell_test::ShellRun Run = RunScript({"sermode 1"}, TwoPorts());
  EXPECT_EQ(Run.OutputOf(0),
            std::vector<std::string>{"sermode: No serial port or specified serial port found."})
      << Run.Describe();
  // Listing by a handle that is no port gives 0xe, whereas a machine without any port gives 0x2.
  EXPECT_EQ(Run.LastError(), "0xe");
}

SHELL_COMMAND_TEST_SUITE(SermodeTest);

}  // namespace
