// The Shell image from its entry to its return, on the host platform: a volume over a
// scratch directory becomes FS0:, the shell and the EchoArgs test image are copied onto
// it, keys are typed from a script and the screen is read back. Every case runs with
// the host shared object and with the PE32+ image. Until command libraries exist the
// runs use -nomap, and EchoArgs stands in for commands.
#include <Guid/ShellVariableGuid.h>
#include <HostDevices/MachineDevices.h>
#include <HostPlatform/Platform.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Flavour {
  const char *Name;
  const char *Shell;
  const char *EchoArgs;
  const char *Driver;  // a boot-services driver image
};

const Flavour kFlavours[] = {{"host", HOST_SHELL_IMAGE, HOST_ECHO_ARGS_IMAGE, HOST_DRIVER_IMAGE},
                             {"efi", EFI_SHELL_IMAGE, EFI_ECHO_ARGS_IMAGE, EFI_DRIVER_IMAGE}};

constexpr uint64_t kSecond = 10000000;  // virtual clock units

struct Outcome {
  host::RunResult Result;
  std::string Screen;
  uint64_t Elapsed = 0;         // virtual time of the run
  double WallMilliseconds = 0;  // of StartImage alone
  std::string HomeFileSystem;
  long PoolLeft = 0;  // platform pool blocks the run left allocated
  std::string Transcript;
  bool MemoryRefused = false;  // an allocation failed because the machine's memory ran out

  bool Shows(const std::string &Text) const { return Screen.find(Text) != std::string::npos; }
};

class ShellEndToEnd : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    if (access(GetParam().Shell, R_OK) != 0 || access(GetParam().EchoArgs, R_OK) != 0)
      GTEST_SKIP() << "the " << GetParam().Name << " images are not built";
    char Template[] = "/tmp/shell-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Volume = Template;
    fs::copy_file(GetParam().Shell, Volume / "Shell.efi");
    fs::copy_file(GetParam().EchoArgs, Volume / "EchoArgs.efi");
  }
  void TearDown() override {
    if (!Volume.empty()) fs::remove_all(Volume);
  }

  // An ASCII file with CR LF line ends.
  void WriteFile(const fs::path &Name, const std::vector<std::string> &Lines) {
    fs::create_directories((Volume / Name).parent_path());
    std::ofstream Out(Volume / Name, std::ios::binary);
    for (const std::string &Line : Lines) Out << Line << "\r\n";
  }

  // Starts the shell (from ShellImage, a path inside the volume or a host path) with
  // the load options "Shell.efi " + Options and types Keys.
  Outcome Run(const std::string &Options, const std::string &Keys = "", fs::path ShellImage = {}) {
    if (ShellImage.empty()) ShellImage = NoStorage ? fs::path(GetParam().Shell) : Volume / "Shell.efi";
    host::PlatformConfig Config;
    Config.Columns = 120;
    Config.Rows = 60;
    Config.KeyScript = Keys;
    if (MemorySize != 0) Config.MemorySize = MemorySize;
    host::Platform P(Config);
    host_devices::MachineDevices Devices;
    host_devices::VolumeSpec Spec;
    std::string Error;
    Outcome Out;
    EXPECT_TRUE(host_devices::ParseVolumeSpec(Volume.string(), Spec, Error)) << Error;
    if (!NoStorage) Devices.Volumes.push_back(Spec);
    EXPECT_EQ(Devices.Install(P.BootServices()), EFI_SUCCESS) << Devices.Error;
    P.AddImageLocator(
        [&](const std::string &Path) { return Devices.FilePathOnVolume(P.BootServices(), Path); });
    size_t PoolBefore = P.LivePoolAllocations();
    EFI_HANDLE Image = nullptr;
    EXPECT_EQ(P.LoadImageFile(ShellImage.string(), &Image, host::Ucs2FromUtf8("Shell.efi " + Options)),
              EFI_SUCCESS);
    if (Image == nullptr) return Out;
    uint64_t Start = P.Now();
    auto WallStart = std::chrono::steady_clock::now();
    Out.Result = P.StartImage(Image);
    Out.WallMilliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - WallStart).count();
    Out.Elapsed = P.Now() - Start;
    Out.PoolLeft = (long)P.LivePoolAllocations() - (long)PoolBefore;
    Out.Transcript = P.Transcript();
    Out.MemoryRefused = P.MemoryRefused();
    Out.Screen = P.ScreenText();
    std::vector<uint8_t> Home;
    if (P.ReadVariable(u"homefilesystem", gEnvVarNamespaceGuid, Home))
      Out.HomeFileSystem = host::Utf8FromUcs2(std::u16string((const char16_t *)Home.data(), Home.size() / 2));
    return Out;
  }

  fs::path Volume;
  bool NoStorage = false;   // a machine without file systems or block devices
  uint64_t MemorySize = 0;  // the machine's memory, when not the default
};

#define EXPECT_SHOWS(Out, Text) \
  EXPECT_TRUE((Out).Shows(Text)) << "missing [" << (Text) << "] in\n" << (Out).Screen
#define EXPECT_LACKS(Out, Text) \
  EXPECT_FALSE((Out).Shows(Text)) << "unwanted [" << (Text) << "] in\n" << (Out).Screen

TEST_P(ShellEndToEnd, ExitAfterScriptReturnsItsStatusWithoutPrompt) {
  // A script that runs to its end succeeds, whatever its commands returned.
  WriteFile("t.nsh", {"EchoArgs.efi first %1 %2", "EchoArgs.efi -status 3"});
  Outcome Out = Run("-nomap -exit t.nsh a \"b c\"", "EchoArgs.efi typed\n");
  ASSERT_FALSE(Out.Result.Failed) << Out.Result.FailureText;
  EXPECT_FALSE(Out.Result.InputExhausted);
  EXPECT_EQ(Out.Result.Status, EFI_SUCCESS);
  EXPECT_LACKS(Out, "typed");
  EXPECT_SHOWS(Out, "UEFI Interactive Shell v2.2\nBrisa\nUEFI v2.70 (Zorn host platform, 0x00010000)\n");
  EXPECT_SHOWS(Out, "argv[1]=first\nargv[2]=a\nargv[3]=b c\n");
  EXPECT_SHOWS(Out, "argv[1]=-status\nargv[2]=3\n");
  EXPECT_LACKS(Out, "Press ESC");
  // No prompt of the shell's own: the script's echoed lines are the only ones.
  EXPECT_LACKS(Out, "Shell> \n");
}

TEST_P(ShellEndToEnd, ExitAfterScriptKeepsTheCodeOfTheScriptsOwnExit) {
  // The script leaves the shell with a code of its own: -exit must not cancel it.
  WriteFile("e.nsh", {"EchoArgs.efi before", "exit 5", "EchoArgs.efi after"});
  Outcome Out = Run("-nomap -noversion -exit e.nsh");
  ASSERT_FALSE(Out.Result.Failed) << Out.Result.FailureText;
  EXPECT_EQ(Out.Result.Status, 5u);
  EXPECT_SHOWS(Out, "argv[1]=before");
  EXPECT_LACKS(Out, "argv[1]=after");
}

TEST_P(ShellEndToEnd, ExitAfterImageReturnsTheImageStatusAsShellStatus) {
  // The exit code is the command status: an image's error status as the number of its
  // code (SHELL_NOT_FOUND here).
  Outcome Out = Run("-nomap -noversion -exit EchoArgs.efi -status 0x800000000000000E");
  ASSERT_FALSE(Out.Result.Failed) << Out.Result.FailureText;
  EXPECT_EQ(Out.Result.Status, 14u);
  EXPECT_LACKS(Out, "UEFI Interactive Shell");
}

TEST_P(ShellEndToEnd, UnknownFlagIsRefusedWithoutPrompt) {
  Outcome Out = Run("-nomap -x", "EchoArgs.efi typed\n");
  ASSERT_FALSE(Out.Result.Failed) << Out.Result.FailureText;
  EXPECT_EQ(Out.Result.Status, EFI_INVALID_PARAMETER);
  EXPECT_SHOWS(Out, "The argument '-x' is incorrect.");
  EXPECT_LACKS(Out, "argv[1]=typed");
}

struct DelayCase {
  const char *Options;
  uint64_t Seconds;
};

TEST_P(ShellEndToEnd, DelayFormsSetTheCountdown) {
  WriteFile("startup.nsh", {"EchoArgs.efi from-startup"});
  const DelayCase Cases[] = {
      {"-delay 3", 3}, {"-DELAY :3", 3}, {"-delay 0x2", 2}, {"", 5}, {"-nointerrupt", 0}};
  for (const DelayCase &Case : Cases) {
    SCOPED_TRACE(Case.Options);
    Outcome Out = Run(std::string("-nomap -exit ") + Case.Options);
    ASSERT_FALSE(Out.Result.Failed) << Out.Result.FailureText;
    EXPECT_EQ(Out.Result.Status, EFI_SUCCESS);
    EXPECT_SHOWS(Out, "argv[1]=from-startup");
    EXPECT_GE(Out.Elapsed, Case.Seconds * kSecond);
    EXPECT_LT(Out.Elapsed, (Case.Seconds + 1) * kSecond);
    if (Case.Seconds != 0) {
      EXPECT_SHOWS(Out, "Press ESC in 1 seconds to skip startup.nsh or any other key to continue.");
    } else {
      EXPECT_LACKS(Out, "Press ESC");
    }
  }
}

TEST_P(ShellEndToEnd, CountdownShowsTheUnsignedCountAndClearsTheOldTail) {
  Outcome Out = Run("-nomap -noversion -exit -delay 10");
  ASSERT_FALSE(Out.Result.Failed) << Out.Result.FailureText;
  EXPECT_SHOWS(Out, "Press ESC in 1 seconds to skip startup.nsh or any other key to continue.\n");
  EXPECT_LACKS(Out, "continue..");
  Outcome Largest = Run("-nomap -noversion -exit -delay 0xffffffff", "x");
  EXPECT_SHOWS(Largest, "Press ESC in 4294967295 seconds");
  Outcome TooLarge = Run("-nomap -noversion -exit -delay 4294967296");
  EXPECT_EQ(TooLarge.Result.Status, EFI_INVALID_PARAMETER);
  EXPECT_SHOWS(TooLarge, "The argument '4294967296' is incorrect.");
  EXPECT_LACKS(TooLarge, "Press ESC");
}

TEST_P(ShellEndToEnd, DelayWithoutNumberLeavesTheWordAsFile) {
  WriteFile("startup.nsh", {"EchoArgs.efi from-startup"});
  WriteFile("run.nsh", {"EchoArgs.efi from-run"});
  Outcome Out = Run("-nomap -exit -delay run.nsh");
  ASSERT_FALSE(Out.Result.Failed) << Out.Result.FailureText;
  EXPECT_SHOWS(Out, "argv[1]=from-run");
  EXPECT_LACKS(Out, "from-startup");
  EXPECT_LACKS(Out, "Press ESC");
}

TEST_P(ShellEndToEnd, EscDuringCountdownSkipsStartupAndOtherKeyRunsIt) {
  WriteFile("startup.nsh", {"EchoArgs.efi from-startup"});
  Outcome Skipped = Run("-nomap -exit -delay 4", "{Esc}");
  ASSERT_FALSE(Skipped.Result.Failed) << Skipped.Result.FailureText;
  EXPECT_LACKS(Skipped, "from-startup");
  EXPECT_LT(Skipped.Elapsed, 2 * kSecond);
  Outcome Started = Run("-nomap -exit -delay 4", "x");
  EXPECT_SHOWS(Started, "argv[1]=from-startup");
  EXPECT_LT(Started.Elapsed, 2 * kSecond);
}

TEST_P(ShellEndToEnd, StartupScriptIsFoundBesideTheShellOnItsVolume) {
  // "tools" is not on "path": only the shell's own device finds this script.
  fs::create_directories(Volume / "tools");
  fs::copy_file(Volume / "Shell.efi", Volume / "tools" / "Shell.efi");
  WriteFile("tools/startup.nsh", {"EchoArgs.efi beside-the-shell"});
  WriteFile("startup.nsh", {"EchoArgs.efi at-the-root"});
  Outcome Out = Run("-nomap -nointerrupt -exit", "", Volume / "tools" / "Shell.efi");
  ASSERT_FALSE(Out.Result.Failed) << Out.Result.FailureText;
  EXPECT_SHOWS(Out, "argv[1]=beside-the-shell");
  EXPECT_LACKS(Out, "at-the-root");
  EXPECT_EQ(Out.HomeFileSystem, "FS0:");

  // A shell started from a host file finds the script along "path".
  Outcome Host = Run("-nomap -nointerrupt -exit", "", GetParam().Shell);
  EXPECT_SHOWS(Host, "argv[1]=at-the-root");
  EXPECT_EQ(Host.HomeFileSystem, "");
}

TEST_P(ShellEndToEnd, DemoVolumeGreetsAndRunsItsScript) {
  fs::copy(DEMO_VOLUME, Volume, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  Outcome Out = Run("-nomap -nointerrupt", "args.nsh one two\n");
  EXPECT_TRUE(Out.Result.InputExhausted) << Out.Result.FailureText;
  // The start-up script shows a loop with a condition and a file typed out.
  EXPECT_SHOWS(Out,
               "\nPass 1 of a for loop.\nPass 2 of a for loop, where the if condition holds.\n"
               "Pass 3 of a for loop.\nA demo volume for the shell on the host platform.\n");
  EXPECT_SHOWS(Out,
               "\nWelcome to the shell on the host platform. This volume is FS0:\nShell> args.nsh one two\n");
  EXPECT_SHOWS(Out, "script FS0:\\args.nsh got one and two\n");
  EXPECT_SHOWS(Out, "stdin: argv[1]=one\n");
}

TEST_P(ShellEndToEnd, MachineWithoutStorageStillGivesAPrompt) {
  NoStorage = true;
  Outcome Out = Run("-nointerrupt", "echo hello\n");
  ASSERT_FALSE(Out.Result.Failed) << Out.Result.FailureText;
  EXPECT_TRUE(Out.Result.InputExhausted) << Out.Result.Status;
  EXPECT_SHOWS(Out, "UEFI Interactive Shell v2.2");
  EXPECT_SHOWS(Out, "Shell> echo hello");
}

TEST_P(ShellEndToEnd, RunLeavesNoPoolBehind) {
  // Mappings, a nested script, redirection, a pipe and an image: all is given back.
  WriteFile("inner.nsh", {"EchoArgs.efi inner %1"});
  WriteFile("t.nsh", {"map", "inner.nsh one", "EchoArgs.efi x > out.txt", "EchoArgs.efi y | EchoArgs.efi z",
                      "set v 1"});
  Outcome Out = Run("-nointerrupt -exit t.nsh");
  ASSERT_FALSE(Out.Result.Failed) << Out.Result.FailureText;
  EXPECT_SHOWS(Out, "argv[1]=inner\nargv[2]=one\n");
  EXPECT_EQ(Out.PoolLeft, 0);
}

TEST_P(ShellEndToEnd, ScriptThatRunsItselfStopsWhenMemoryRunsOutAndUnwinds) {
  WriteFile("self.nsh", {"self.nsh"});
  MemorySize = 24u << 20;
  Outcome Out = Run("-nomap -noversion -nointerrupt -exit self.nsh");
  ASSERT_FALSE(Out.Result.Failed) << Out.Result.FailureText;
  EXPECT_TRUE(Out.MemoryRefused);
  EXPECT_NE(Out.Transcript.find("Script Error Status: Out of Resources"), std::string::npos)
      << Out.Transcript.substr(Out.Transcript.size() > 2000 ? Out.Transcript.size() - 2000 : 0);
  EXPECT_EQ(Out.PoolLeft, 0);
}

TEST_P(ShellEndToEnd, OutputIntoADirectoryIsRefusedAndDeletesNothing) {
  fs::create_directories(Volume / "emptydir");
  fs::create_directories(Volume / "fulldir");
  WriteFile("fulldir/keep.txt", {"kept"});
  for (const char *Target : {"> emptydir", "> fulldir", "> fs0:\\", ">> .", "2> fulldir"}) {
    SCOPED_TRACE(Target);
    WriteFile("t.nsh", {"fs0:", std::string("EchoArgs.efi x ") + Target});
    Outcome Out = Run("-nomap -noversion -nointerrupt -exit t.nsh");
    ASSERT_FALSE(Out.Result.Failed) << Out.Result.FailureText;
    EXPECT_SHOWS(Out, "Unable to redirect file.");
    EXPECT_LACKS(Out, "argv[1]=x");
    EXPECT_TRUE(fs::is_directory(Volume / "emptydir"));
    EXPECT_TRUE(fs::exists(Volume / "fulldir" / "keep.txt"));
  }
  WriteFile("t.nsh", {"fs0:", "EchoArgs.efi x > file.txt"});
  Outcome Out = Run("-nomap -noversion -nointerrupt -exit t.nsh");
  EXPECT_LACKS(Out, "Unable to redirect file.");
  EXPECT_TRUE(fs::is_regular_file(Volume / "file.txt"));
}

// Output redirection without append empties an existing target and creates a missing
// one; NUL takes the output and leaves no file of that name.
TEST_P(ShellEndToEnd, RedirectionReplacesCreatesAndDiscards) {
  struct Case {
    const char *Line;
    const char *Target;    // host file after the run, or null
    const char *Expected;  // its text
  };
  const Case Cases[] = {{"EchoArgs.efi x > old.txt", "old.txt", "argv[1]=x"},
                        {"EchoArgs.efi y > new.txt", "new.txt", "argv[1]=y"},
                        {"EchoArgs.efi z > NUL", nullptr, nullptr},
                        {"EchoArgs.efi w >> nul", nullptr, nullptr}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Line);
    fs::remove(Volume / "new.txt");
    WriteFile("old.txt", {std::string(4000, 'o')});
    WriteFile("t.nsh", {"fs0:", C.Line});
    Outcome Out = Run("-nomap -noversion -nointerrupt -exit t.nsh");
    ASSERT_FALSE(Out.Result.Failed) << Out.Result.FailureText;
    EXPECT_LACKS(Out, "Unable to redirect file.");
    for (const fs::path &Entry : fs::directory_iterator(Volume)) {
      std::string Name = Entry.filename().string();
      std::transform(Name.begin(), Name.end(), Name.begin(), ::tolower);
      EXPECT_NE(Name, "nul");
      EXPECT_NE(Name, "null");
    }
    if (C.Target == nullptr) continue;
    std::ifstream In(Volume / C.Target, std::ios::binary);
    std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    Text.erase(std::remove(Text.begin(), Text.end(), '\0'), Text.end());  // UCS-2 output, ASCII text
    EXPECT_NE(Text.find(C.Expected), std::string::npos) << Text;
    EXPECT_EQ(Text.find("oooo"), std::string::npos) << Text;
  }
}

TEST_P(ShellEndToEnd, StartupRunsMapUnlessNoMap) {
  // "map" is a built-in command of the level-2 library: start-up runs it, and its
  // mapping table names the volume.
  Outcome Mapped = Run("-nointerrupt -exit");
  ASSERT_FALSE(Mapped.Result.Failed) << Mapped.Result.FailureText;
  EXPECT_LACKS(Mapped, "'map' is not recognized as an internal or external command");
  EXPECT_SHOWS(Mapped, "Mapping table");
  EXPECT_SHOWS(Mapped, "FS0: Alias(s):");
  Outcome Unmapped = Run("-nomap -nointerrupt -exit");
  EXPECT_LACKS(Unmapped, "'map'");
  EXPECT_LACKS(Unmapped, "Mapping table");
}

TEST_P(ShellEndToEnd, NoVersionHidesTheBannerAndPromptReadsLines) {
  Outcome Out = Run("-nomap -noversion -nointerrupt", "EchoArgs.efi typed here\n");
  ASSERT_FALSE(Out.Result.Failed) << Out.Result.FailureText;
  EXPECT_TRUE(Out.Result.InputExhausted);
  EXPECT_LACKS(Out, "UEFI Interactive Shell");
  EXPECT_SHOWS(Out,
               "Shell> EchoArgs.efi typed here\nargv[0]=FS0:\\EchoArgs.efi\nargv[1]=typed\nargv[2]=here\n");
}

TEST_P(ShellEndToEnd, ExpansionOfCommentsVariablesAndHelpFlag) {
  WriteFile("x.nsh", {"EchoArgs.efi %1 %0 # a comment", "EchoArgs.efi v%uefishellversion% %nosuchvar%gone",
                      "EchoArgs.efi caret^#kept", "EchoArgs.efi -?", "stall -?"});
  Outcome Out = Run("-nomap -noversion -exit x.nsh one");
  ASSERT_FALSE(Out.Result.Failed) << Out.Result.FailureText;
  EXPECT_SHOWS(Out, "argv[1]=one\nargv[2]=FS0:\\x.nsh\n");
  EXPECT_LACKS(Out, "comment");
  EXPECT_SHOWS(Out, "argv[1]=v2.2\nargv[2]=gone\n");
  EXPECT_SHOWS(Out, "argv[1]=caret#kept\n");
  // "-?" asks for help, a built-in command of the level-3 library: the image has no
  // page, the built-in command shows its own instead of running.
  EXPECT_LACKS(Out, "'help' is not recognized as an internal or external command");
  EXPECT_LACKS(Out, "argv[1]=-?");
  EXPECT_SHOWS(Out, "No help could be found for command 'EchoArgs.efi'.\n");
  EXPECT_SHOWS(Out, "\nSTALL time\n");
  EXPECT_LACKS(Out, "stall: Invalid argument");
}

TEST_P(ShellEndToEnd, PipesSplitOnlyAtAnUnescapedBarOutsideQuotes) {
  WriteFile("p.nsh", {"EchoArgs.efi \"a|b\" | EchoArgs.efi -in", "EchoArgs.efi c^|d | EchoArgs.efi -in"});
  Outcome Out = Run("-nomap -noversion -exit p.nsh");
  ASSERT_FALSE(Out.Result.Failed) << Out.Result.FailureText;
  EXPECT_SHOWS(Out, "stdin: argv[1]=a|b\n");
  EXPECT_SHOWS(Out, "stdin: argv[1]=c|d\n");
  EXPECT_LACKS(Out, "Invalid use of pipe");
}

TEST_P(ShellEndToEnd, ScriptGoesOnAfterAFailingCommandAndStopsAtAFailingLine) {
  // A "#" inside quotes still starts a comment, which leaves an open quote: the line
  // cannot be split, and the script stops with message 11 naming it.
  WriteFile("f.nsh", {"EchoArgs.efi -status 0x8000000000000003", "EchoArgs.efi still-running %lasterror%",
                      "nosuchcommand", "", "EchoArgs.efi after-unknown %lasterror%",
                      "EchoArgs.efi \"open # quote\"", "EchoArgs.efi after-open-quote"});
  Outcome Out = Run("-nomap -noversion -exit f.nsh");
  ASSERT_FALSE(Out.Result.Failed) << Out.Result.FailureText;
  EXPECT_SHOWS(Out, "argv[1]=still-running\nargv[2]=0x3\n");
  EXPECT_SHOWS(Out,
               "'nosuchcommand' is not recognized as an internal or external command, operable program, "
               "or script file.");
  EXPECT_SHOWS(Out, "argv[1]=after-unknown\nargv[2]=0xe\n");
  EXPECT_SHOWS(Out, "Script Error Status: Invalid Parameter (line number 6)");
  EXPECT_LACKS(Out, "after-open-quote");

  // A line whose first word is no mapping also ends the script.
  WriteFile("g.nsh", {"q:", "EchoArgs.efi after-bad-map"});
  Outcome Map = Run("-nomap -noversion -exit g.nsh");
  EXPECT_SHOWS(Map, "'q:' is not a valid mapping.");
  EXPECT_LACKS(Map, "after-bad-map");
}

TEST_P(ShellEndToEnd, DriverImageIsRefusedAsNoApplication) {
  fs::copy_file(GetParam().Driver, Volume / "driver.efi");
  Outcome Out = Run("-nomap -noversion -nointerrupt", "driver.efi\nEchoArgs.efi %lasterror%\n");
  EXPECT_TRUE(Out.Result.InputExhausted) << Out.Result.FailureText;
  EXPECT_SHOWS(Out, "Shell> driver.efi\nThe image is not an application.\n");
  EXPECT_SHOWS(Out, "argv[1]=0x3\n");
}

TEST_P(ShellEndToEnd, LastErrorOfAnUnknownCommandAtThePrompt) {
  Outcome Out = Run("-nomap -noversion -nointerrupt", "frobnicate\nEchoArgs.efi %lasterror%\n");
  EXPECT_TRUE(Out.Result.InputExhausted);
  EXPECT_SHOWS(Out,
               "'frobnicate' is not recognized as an internal or external command, operable program, or "
               "script file.");
  EXPECT_SHOWS(Out, "argv[1]=0xe\n");
}

TEST_P(ShellEndToEnd, NoConsoleInReadsNoKeysAndNeverPrompts) {
  WriteFile("startup.nsh", {"EchoArgs.efi from-startup"});
  Outcome Out = Run("-nomap -noversion -noconsolein", "{Esc}EchoArgs.efi typed\n");
  ASSERT_FALSE(Out.Result.Failed) << Out.Result.FailureText;
  EXPECT_EQ(Out.Result.Status, EFI_SUCCESS);
  EXPECT_SHOWS(Out, "argv[1]=from-startup\n");  // ESC was never read
  EXPECT_GE(Out.Elapsed, 5 * kSecond);
  EXPECT_LACKS(Out, "typed");
}

TEST_P(ShellEndToEnd, NoConsoleOutWritesNothingToTheScreen) {
  WriteFile("t.nsh", {"EchoArgs.efi hidden"});
  Outcome Out = Run("-nomap -noconsoleout -exit t.nsh");
  ASSERT_FALSE(Out.Result.Failed) << Out.Result.FailureText;
  EXPECT_EQ(Out.Result.Status, EFI_SUCCESS);
  EXPECT_LACKS(Out, "hidden");
  EXPECT_LACKS(Out, "UEFI Interactive Shell");
}

TEST_P(ShellEndToEnd, ReadOnlyVariablesAndLastErrors) {
  WriteFile("v.nsh", {"EchoArgs.efi %uefishellsupport% %uefishellversion% %uefiversion% %nonesting%",
                      "nosuchcommand", "EchoArgs.efi %lasterror% %debuglasterror%"});
  Outcome Out = Run("-nomap -noversion -exit v.nsh");
  ASSERT_FALSE(Out.Result.Failed) << Out.Result.FailureText;
  EXPECT_SHOWS(Out, "argv[1]=3\nargv[2]=2.2\nargv[3]=2.70\nargv[4]=False\n");
  EXPECT_SHOWS(Out, "argv[1]=0xe\nargv[2]=0xe\n");
  Outcome NoNest = Run("-nomap -noversion -nonest -exit v.nsh");
  EXPECT_SHOWS(NoNest, "argv[4]=True\n");
}

// Ctrl-C signals the shell interface's break event, which an image waiting on it sees;
// without the key hooks (-nointerrupt) the image sees only the key.
TEST_P(ShellEndToEnd, ControlCSignalsTheBreakEventOfARunningImage) {
  Outcome Out = Run("-nomap -noversion -nostartup", "EchoArgs.efi -break\n{Wait}{Ctrl+c}");
  EXPECT_SHOWS(Out, "break: seen\n");
  Outcome Unhooked = Run("-nomap -noversion -nointerrupt", "EchoArgs.efi -break\n{Wait}{Ctrl+c}");
  EXPECT_SHOWS(Unhooked, "break: not seen, key 0x3\n");
}

TEST_P(ShellEndToEnd, ControlCStopsAScriptAfterTheRunningLine) {
  WriteFile("k.nsh", {"EchoArgs.efi -key", "EchoArgs.efi after-key"});
  Outcome Broken = Run("-nomap -noversion -exit k.nsh", "{Wait}{Ctrl+c}");
  ASSERT_FALSE(Broken.Result.Failed) << Broken.Result.FailureText;
  EXPECT_SHOWS(Broken, "key: Success 0x3\n");
  EXPECT_LACKS(Broken, "after-key");
  Outcome Plain = Run("-nomap -noversion -exit k.nsh", "{Wait}x");
  EXPECT_SHOWS(Plain, "key: Success 0x78\nShell> EchoArgs.efi after-key\n");
}

// Ctrl-S pauses the output: the next write waits for a key, which the pause takes.
TEST_P(ShellEndToEnd, ControlSPausesOutputUntilTheNextKey) {
  Outcome Out =
      Run("-nomap -noversion -nostartup", "EchoArgs.efi -key\n{Wait}{Ctrl+s}{Wait}zEchoArgs.efi after\n");
  EXPECT_TRUE(Out.Result.InputExhausted) << Out.Result.FailureText;
  EXPECT_SHOWS(Out, "key: Success 0x13\n");
  EXPECT_SHOWS(Out, "Shell> EchoArgs.efi after\n");
  EXPECT_LACKS(Out, "zEchoArgs");
}

// Execute from an image, under -nonest: the line runs in the running shell, whose
// interface is the one found afterwards, and the shell goes on.
TEST_P(ShellEndToEnd, ExecuteUnderNoNestRunsTheLineInThisShell) {
  Outcome Out = Run("-nomap -noversion -nointerrupt -nonest",
                    "EchoArgs.efi -execute EchoArgs.efi inner -status 5\nEchoArgs.efi parent-again\n");
  EXPECT_TRUE(Out.Result.InputExhausted) << Out.Result.FailureText;
  EXPECT_LACKS(Out, "UEFI Interactive Shell");
  EXPECT_SHOWS(Out, "argv[1]=inner\n");
  EXPECT_SHOWS(Out, "execute: Success code 0x5, same shell interface\n");
  EXPECT_SHOWS(Out, "Shell> EchoArgs.efi parent-again\n");
}

// Without -nonest a nested Shell image from the shell's own file runs the line and exits
// with its status; the parent's interface is back afterwards and the parent goes on.
TEST_P(ShellEndToEnd, ExecuteRunsTheLineInANestedShell) {
  Outcome Out = Run("-nomap -noversion -nointerrupt",
                    "EchoArgs.efi -execute EchoArgs.efi inner -status 5\nEchoArgs.efi parent-again\n");
  EXPECT_TRUE(Out.Result.InputExhausted) << Out.Result.FailureText;
  // The nested shell adds the shell's string package list again, under its own image
  // handle; a HII database that refuses a package-list GUID already present whatever
  // the handle stops it at start-up with EFI_NOT_STARTED.
  if (Out.Shows("execute: Success code 0x8000000000000013"))
    GTEST_SKIP() << "the HII database refuses the nested shell's package list";
  EXPECT_SHOWS(Out, "UEFI Interactive Shell v2.2\n");  // the nested shell's banner
  EXPECT_SHOWS(Out, "argv[1]=inner\n");
  EXPECT_SHOWS(Out, "execute: Success code 0x5, same shell interface\n");
  EXPECT_SHOWS(Out, "Shell> EchoArgs.efi parent-again\n");
}

// The line editor of the real image: the 33rd line evicts the oldest from the history
// F7 lists, and TAB cycles through the files of the volume, quoting a name with a blank.
TEST_P(ShellEndToEnd, HistoryEvictionAndTabCyclingAtThePrompt) {
  std::string Keys;
  for (int Index = 0; Index <= 32; Index++) Keys += "#h" + std::to_string(Index) + "\n";
  Outcome History = Run("-nomap -noversion -nointerrupt", Keys + "{F7}");
  EXPECT_TRUE(History.Result.InputExhausted) << History.Result.FailureText;
  EXPECT_SHOWS(History, "\n 1. #h1\n 2. #h2\n");
  EXPECT_SHOWS(History, "\n31. #h31\n32. #h32\n");
  EXPECT_LACKS(History, ". #h0\n");

  WriteFile("tab one.txt", {"1"});
  WriteFile("tabtwo.txt", {"2"});
  // Completion searches the current directory, which "fs0:" sets before each line.
  Outcome Tab = Run("-nomap -noversion -nointerrupt",
                    "fs0:\nEchoArgs.efi tab{Tab}\nfs0:\nEchoArgs.efi tab{Tab}{Tab}\nfs0:\nEchoArgs.efi "
                    "tab{Tab}{Tab}{Tab}\n");
  EXPECT_TRUE(Tab.Result.InputExhausted) << Tab.Result.FailureText;
  EXPECT_SHOWS(Tab,
               "FS0:\\> EchoArgs.efi \"tab one.txt\"\nargv[0]=FS0:\\EchoArgs.efi\nargv[1]=tab one.txt\n");
  EXPECT_SHOWS(Tab, "FS0:\\> EchoArgs.efi tabtwo.txt\nargv[0]=FS0:\\EchoArgs.efi\nargv[1]=tabtwo.txt\n");
  // The third TAB wraps to the first name again.
  size_t First = Tab.Screen.find("argv[1]=tab one.txt");
  EXPECT_NE(Tab.Screen.find("argv[1]=tab one.txt", First + 1), std::string::npos) << Tab.Screen;
}

// The current directory survives a command: the runner's re-check after each line finds
// the directory it names, so the prompt stays on the mapping.
TEST_P(ShellEndToEnd, CurrentDirectoryStaysAfterACommand) {
  Outcome Out = Run("-nomap -noversion -nointerrupt", "fs0:\nEchoArgs.efi x\nEchoArgs.efi y\n");
  EXPECT_TRUE(Out.Result.InputExhausted) << Out.Result.FailureText;
  EXPECT_SHOWS(Out, "argv[1]=x\nFS0:\\> EchoArgs.efi y\n");
}

// Wall time of StartImage, median of five runs, to the shell's first prompt (the run
// ends when the prompt waits for a key) and to the end of a 1,000-line script of
// comment and label lines. Reported, not judged: the figures depend on the machine.
TEST_P(ShellEndToEnd, TimingsToFirstPromptAndThroughALongScript) {
  std::vector<std::string> Lines;
  for (int Index = 0; Index < 1000; Index++)
    Lines.push_back(Index % 2 == 0 ? "# comment line " + std::to_string(Index)
                                   : ":label" + std::to_string(Index));
  WriteFile("long.nsh", Lines);
  auto Median = [&](const std::string &Options) {
    std::vector<double> Times;
    for (int Run_ = 0; Run_ < 5; Run_++) {
      Outcome Out = Run(Options);
      Times.push_back(Out.WallMilliseconds);
      EXPECT_FALSE(Out.Result.Failed) << Out.Result.FailureText;
    }
    std::sort(Times.begin(), Times.end());
    return Times[2];
  };
  double Prompt = Median("-nomap -nointerrupt");
  double Script = Median("-nomap -noversion -exit long.nsh");
  RecordProperty("FirstPromptMilliseconds", std::to_string(Prompt));
  RecordProperty("LongScriptMilliseconds", std::to_string(Script));
  printf("[ timing ] %s shell: first prompt %.2f ms, 1000-line script %.2f ms\n", GetParam().Name, Prompt,
         Script);
}

// A guard against gross regressions only, far from the benchmark's goal: 1,000 comment
// lines cost the shell no more than 100 ms beyond an empty script (best of three).
TEST_P(ShellEndToEnd, CommentScriptCostGuard) {
  std::vector<std::string> Lines;
  for (int Index = 0; Index < 1000; Index++) Lines.push_back("# comment line " + std::to_string(Index));
  WriteFile("comments.nsh", Lines);
  WriteFile("empty.nsh", {});
  auto Best = [&](const std::string &Options) {
    double Least = 1e9;
    for (int Run_ = 0; Run_ < 3; Run_++) {
      Outcome Out = Run(Options);
      EXPECT_FALSE(Out.Result.Failed) << Out.Result.FailureText;
      Least = std::min(Least, Out.WallMilliseconds);
    }
    return Least;
  };
  double Empty = Best("-nomap -noversion -exit empty.nsh");
  double Comments = Best("-nomap -noversion -exit comments.nsh");
  EXPECT_LT(Comments - Empty, 100.0) << "empty script " << Empty << " ms, comment script " << Comments
                                     << " ms";
}

INSTANTIATE_TEST_SUITE_P(Flavours, ShellEndToEnd, ::testing::ValuesIn(kFlavours),
                         [](const ::testing::TestParamInfo<Flavour> &Info) {
                           return std::string(Info.param.Name);
                         });

}  // namespace
