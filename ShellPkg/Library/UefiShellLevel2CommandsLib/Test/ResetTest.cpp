// reset: the reset kinds and data as the platform records them, and the firmware-setup
// request.
#include <fstream>

#include "ShellCommandHarness.h"

namespace {

using shell_test::RunOptions;
using shell_test::ShellRun;

// The tests run a script that should end in a reset and take the host's report on standard error
// as proof of what reached the platform. For firmware-setup requests they also look at the
// variables left after the run. Refused commands are proved the other way round, by the absence of
// any reset report.
class ResetTest : public shell_test::ShellCommandTest {
 protected:
  static RunOptions WithHostArgs(std::vector<std::string> Args) {
    RunOptions Options;
    Options.HostArgs = std::move(Args);
    return Options;
  }
  // Gives null when the variable was never written, so a caller must check before reading the
  // attributes or data.
  static const shell_test::Variable *OsIndications(const ShellRun &Run) {
    return Run.FindVariable(u"OsIndications", shell_test::kGlobalVariableGuid);
  }
};

TEST_P(ResetTest, KindsAndDataReachThePlatform) {
  struct Case {
    std::string Line;
    std::string Record;  // zorn-host's report of the reset
    std::string Data;    // its report of the data, or "" for none
  };
  // The data is UTF-16 with its terminator, so "cold" is (4 + 1) * 2 = 10 bytes and "warm start"
  // is (10 + 1) * 2 = 22. Without text the size is 0, not the 2 bytes of a lone terminator. A
  // plain reset is the same as -c.
  const Case Cases[] = {
      {"reset", "reset (type 0, status 0x0, 0 bytes of data)", ""},
      {"reset -c", "reset (type 0, status 0x0, 0 bytes of data)", ""},
      {"reset -c cold", "reset (type 0, status 0x0, 10 bytes of data)", "reset data \"cold\""},
      {"reset -w", "reset (type 1, status 0x0, 0 bytes of data)", ""},
      {"reset -w \"warm start\"", "reset (type 1, status 0x0, 22 bytes of data)",
       "reset data \"warm start\""},
      {"reset -s", "reset (type 2, status 0x0, 0 bytes of data)", ""},
      {"reset -s bye", "reset (type 2, status 0x0, 8 bytes of data)", "reset data \"bye\""},
  };
  for (const Case &C : Cases) {
    // A reset ends the shell, so each case needs its own run, and the echo behind it must never be
    // started.
    ShellRun Run = RunScript({C.Line, "echo not reached"});
    // The closing newline ties the match to the end of the report, so trailing text would not go
    // unnoticed.
    EXPECT_NE(Run.Stderr.find("zorn-host: " + C.Record + "\n"), std::string::npos) << C.Line << "\n"
                                                                                   << Run.Describe();
    if (!C.Data.empty()) {
      EXPECT_NE(Run.Stderr.find("zorn-host: " + C.Data + "\n"), std::string::npos) << C.Line << "\n"
                                                                                   << Run.Stderr;
    }
    EXPECT_LACKS(Run, "echo not reached");
  }
}

TEST_P(ResetTest, ShutdownAnnouncesItsData) {
  ShellRun Run = RunScript({"reset -s"});
  // With no data the text between the two spaces is empty, hence the double space.
  EXPECT_SHOWS(Run, "Reset with  (0 bytes)");
  ShellRun WithText = RunScript({"reset -s bye"});
  EXPECT_SHOWS(WithText, "Reset with bye (8 bytes)");
}

TEST_P(ResetTest, RefusalsDoNotReset) {
  const std::vector<std::pair<std::string, std::string>> Cases = {
      {"reset -w one -c two", "reset: Too many arguments."},
      {"reset -w -s", "reset: Too many arguments."},
      {"reset -s -c", "reset: Too many arguments."},
      {"reset now", "reset: Too many arguments."},
      {"reset -x", "reset: Unknown flag - '-x'"},
  };
  std::vector<std::string> Lines;
  for (const auto &Case : Cases) Lines.push_back(Case.first);
  // Sharing one script works only because none of these lines resets; a reset would leave the
  // later cases without output.
  ShellRun Run = RunScript(Lines);
  for (size_t I = 0; I < Cases.size(); I++) {
    EXPECT_EQ(Run.OutputOf(I), std::vector<std::string>{Cases[I].second}) << Cases[I].first << "\n"
                                                                          << Run.Describe();
  }
  // One search covers all five lines, as the host writes "reset (" for any kind of reset.
  EXPECT_EQ(Run.Stderr.find("reset ("), std::string::npos) << Run.Stderr;
  EXPECT_EQ(Run.LastError(), "0x2");
}

TEST_P(ResetTest, FirmwareSetupRequestWhenSupported) {
  ShellRun Run = RunScript({"reset -fwui"});
  EXPECT_NE(Run.Stderr.find("reset (type 0,"), std::string::npos) << Run.Describe();
  const shell_test::Variable *Request = OsIndications(Run);
  ASSERT_NE(Request, nullptr) << Run.Describe();
  // The value combines the UEFI attributes non-volatile, boot service access and runtime access,
  // so the request outlives the reset.
  EXPECT_EQ(Request->Attributes, 0x7u);
  // OsIndications is a 64-bit little-endian value, and bit 0 asks the firmware to stop in its
  // setup.
  EXPECT_EQ(Request->Data, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_P(ResetTest, FirmwareSetupRequestKeepsTheOtherIndications) {
  // A variable file (the platform's format) holding OsIndications with bit 1 set.
  std::string File("ZVARS01\n", 8);
  const uint8_t Global[16] = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                              0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
  const std::u16string Name = u"OsIndications";
  // The three fields are the attributes, the name length in characters and the data size in bytes:
  // 7, 13 and 8 here. The name follows as 13 * 2 = 26 bytes without a terminator.
  const uint32_t Header[3] = {7, (uint32_t)Name.size(), 8};
  const uint64_t Value = 0x2;
  File.append(reinterpret_cast<const char *>(Global), sizeof(Global));
  File.append(reinterpret_cast<const char *>(Header), sizeof(Header));
  File.append(reinterpret_cast<const char *>(Name.data()), Name.size() * 2);
  File.append(reinterpret_cast<const char *>(&Value), sizeof(Value));
  std::string VarFile = (Scratch() / "vars.bin").string();
  {
    // The inner scope closes the stream, so the data is on disk before the shell starts. Binary
    // mode keeps the newline in the file's signature as one byte.
    std::ofstream Out(VarFile, std::ios::binary);
    Out << File;
  }
  RunOptions Options;
  Options.VarFile = VarFile;
  ShellRun Run = RunScript({"reset -fwui -w"}, Options);
  EXPECT_NE(Run.Stderr.find("reset (type 1,"), std::string::npos) << Run.Describe();
  const shell_test::Variable *Request = OsIndications(Run);
  ASSERT_NE(Request, nullptr) << Run.Describe();
  // The request is added to the stored value, 2 | 1 = 3; writing a bare 1 would drop the
  // indication that was already pending.
  EXPECT_EQ(Request->Data, (std::vector<uint8_t>{3, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_P(ResetTest, FirmwareSetupRequestWithoutSupport) {
  // The bit is not offered: nothing is written and the reset is cold.
  ShellRun Unsupported = RunScript({"reset -fwui -w"}, WithHostArgs({"--os-indications-supported=0"}));
  // The -w flag still decides the kind of reset, so the report says type 1 even though the setup
  // request was dropped.
  EXPECT_NE(Unsupported.Stderr.find("reset (type 1,"), std::string::npos) << Unsupported.Describe();
  EXPECT_EQ(OsIndications(Unsupported), nullptr);
  // No support variable at all: no reset, and the command fails.
  ShellRun Missing = RunScript({"reset -fwui", "echo still here", "reset -fwui"},
                               WithHostArgs({"--os-indications-supported=none"}));
  // The echo shows that the script went on after the first failure. The command is repeated at the
  // end so that the final lasterror comes from it.
  EXPECT_SHOWS(Missing, "> echo still here");
  EXPECT_EQ(Missing.LastError(), "0x3");
  EXPECT_EQ(Missing.Stderr.find("reset ("), std::string::npos);
  EXPECT_EQ(OsIndications(Missing), nullptr);
}
SHELL_COMMAND_TEST_SUITE(ResetTest);

}  // namespace
