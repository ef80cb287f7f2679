// load: driver images started with and without connecting controllers, and the images
// it refuses.
#include "ShellCommandHarness.h"

namespace {

using shell_test::RunOptions;
using shell_test::ShellRun;

// The variable the probe driver's Supported counts its calls in.
const char kProbeGuid[] = "3C1E6B52-8D47-4F0A-9E21-5B7C0D93A416";

// Puts driver and application images on the first volume, loads them through scripts and checks
// the printed line and the status. Whether controllers were connected is not visible in that text,
// so it is read from a variable that the probe driver leaves behind. SetUp has to finish before a
// script runs, since the scripts name the files it copies. The image paths depend on the platform
// parameter, while the names on the volume stay the same for both.
class LoadTest : public shell_test::ShellCommandTest {
 protected:
  void SetUp() override {
    ShellCommandTest::SetUp();
    // A skip or fatal failure in the base SetUp does not end this function by itself, so it must
    // return before touching the volume.
    if (IsSkipped() || HasFatalFailure()) return;
    bool Host = GetParam().Name == "host";
    const char *Driver = Host ? HOST_BINDING_PROBE_IMAGE : EFI_BINDING_PROBE_IMAGE;
    const char *Application = Host ? HOST_HELLO_CONSOLE_IMAGE : EFI_HELLO_CONSOLE_IMAGE;
    ASSERT_TRUE(shell_test::fs::exists(Driver)) << Driver;
    ASSERT_TRUE(shell_test::fs::exists(Application)) << Application;
    shell_test::fs::copy_file(Driver, Volume(0) / "probe.efi");
    // The same driver under another extension gives *.drv exactly one match, apart from probe.efi
    // and hello.efi.
    shell_test::fs::copy_file(Driver, Volume(0) / "second.drv");
    shell_test::fs::copy_file(Application, Volume(0) / "hello.efi");
    WriteFile("notes.txt", "not an image");
  }
  static RunOptions WithControllers() {
    RunOptions Options;
    Options.HostArgs = {"--fixtures=driver-model"};
    return Options;
  }
  // The variable's presence is the signal; its count is not looked at.
  static bool ProbeWasOffered(const ShellRun &Run) {
    return Run.FindVariable(u"BindingProbeSupported", kProbeGuid) != nullptr;
  }
};

TEST_P(LoadTest, StartsADriverAndConnectsControllers) {
  ShellRun Run = RunScript({"load probe.efi"}, WithControllers());
  std::vector<std::string> Out = Run.OutputOf(0);
  ASSERT_EQ(Out.size(), 1u) << Run.Describe();
  // rfind with start position 0 can match at the beginning only, so this is a prefix test. The
  // load address that follows varies and is left out, and the next check takes the last 10
  // characters, the length of " - Success".
  EXPECT_EQ(Out[0].rfind("Image 'FS0:\\probe.efi' loaded at ", 0), 0u) << Out[0];
  EXPECT_EQ(Out[0].substr(Out[0].size() - 10), " - Success") << Out[0];
  EXPECT_EQ(Run.LastError(), "0x0");
  EXPECT_TRUE(ProbeWasOffered(Run)) << "connecting after the start offers controllers to the new driver";
}

TEST_P(LoadTest, NoConnectLeavesControllersAlone) {
  // The controllers are the same as in the connecting test, so the missing variable is due to -nc.
  ShellRun Run = RunScript({"load -nc probe.efi"}, WithControllers());
  ASSERT_EQ(Run.OutputOf(0).size(), 1u) << Run.Describe();
  EXPECT_EQ(Run.LastError(), "0x0");
  EXPECT_FALSE(ProbeWasOffered(Run));
}

TEST_P(LoadTest, RefusedImagesAndNames) {
  struct Case {
    std::string Line;
    std::vector<std::string> Output;
    std::string LastError;
  };
  const Case Cases[] = {
      {"load hello.efi", {"Image 'FS0:\\hello.efi' is not a driver."}, "0x7"},
      {"load notes.txt", {"Image 'FS0:\\notes.txt' is not an image."}, "0x7"},
      {"load nosuch*.efi", {"load: File not found - 'nosuch*.efi'"}, "0xe"},
      {"load", {"load: Too few arguments."}, "0x2"},
      {"load -x probe.efi", {"load: Unknown flag - '-x'"}, "0x2"},
  };
  for (const Case &C : Cases) {
    ShellRun Run = RunScript({C.Line});
    EXPECT_EQ(Run.OutputOf(0), C.Output) << C.Line << "\n" << Run.Describe();
    EXPECT_EQ(Run.LastError(), C.LastError) << C.Line;
  }
}

TEST_P(LoadTest, SeveralImagesReportTheWorstStatus) {
  // A failure before a later success still shows in the status.
  ShellRun Run = RunScript({"load -nc hello.efi probe.efi"});
  std::vector<std::string> Out = Run.OutputOf(0);
  // Two lines mean that the refused application did not stop the driver after it from being
  // loaded.
  ASSERT_EQ(Out.size(), 2u) << Run.Describe();
  EXPECT_EQ(Out[0], "Image 'FS0:\\hello.efi' is not a driver.");
  EXPECT_EQ(Out[1].rfind("Image 'FS0:\\probe.efi' loaded at ", 0), 0u);
  EXPECT_EQ(Run.LastError(), "0x7");

  ShellRun Missing = RunScript({"load -nc nosuch.efi probe.efi"});
  EXPECT_EQ(Missing.LastError(), "0xe") << Missing.Describe();

  ShellRun Pattern = RunScript({"load -nc *.drv probe.efi"});
  std::vector<std::string> Both = Pattern.OutputOf(0);
  // The pattern expands to second.drv in its place in the argument list, so that image is reported
  // ahead of probe.efi.
  ASSERT_EQ(Both.size(), 2u) << Pattern.Describe();
  EXPECT_EQ(Both[0].rfind("Image 'FS0:\\second.drv' loaded at ", 0), 0u);
  EXPECT_EQ(Pattern.LastError(), "0x0");
}
SHELL_COMMAND_TEST_SUITE(LoadTest);

}  // namespace
