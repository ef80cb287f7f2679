// zorn-host as a user runs it: bad input gets a message and the usage exit code, damaged
// images are refused with the load-failure code, and every way a run ends has its code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int Code = -1;  // exit code; 128 + signal when killed
  bool Signaled = false;
  std::string Stderr;
  std::string Transcript;
};

std::string Slurp(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

void Write(const fs::path &Path, const std::string &Bytes) {
  std::ofstream(Path, std::ios::binary | std::ios::trunc) << Bytes;
}

bool Required() {
  const char *Value = getenv("ZORN_REQUIRE_EFI_IMAGES");
  return Value != nullptr && *Value == '1';
}

class ZornHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char Template[] = "/tmp/zorn-host-test-XXXXXX";
    Dir = mkdtemp(Template);
  }
  void TearDown() override { fs::remove_all(Dir); }

  Outcome Run(std::vector<std::string> Args) {
    Args.insert(Args.begin(), ZORN_HOST);
    Args.insert(Args.begin() + 1, "--transcript=" + (Dir / "transcript").string());
    std::vector<char *> Argv;
    for (std::string &Arg : Args) Argv.push_back(Arg.data());
    Argv.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    std::string StderrPath = (Dir / "stderr").string();
    posix_spawn_file_actions_addopen(&Actions, 2, StderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t Child = 0;
    Outcome Result;
    int Spawned = posix_spawn(&Child, Argv[0], &Actions, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    if (Spawned != 0) {
      ADD_FAILURE() << "cannot start " << Argv[0];
      return Result;
    }
    int Status = 0;
    waitpid(Child, &Status, 0);
    Result.Signaled = WIFSIGNALED(Status);
    Result.Code = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
    Result.Stderr = Slurp(Dir / "stderr");
    Result.Transcript = Slurp(Dir / "transcript");
    return Result;
  }

  fs::path Dir;
};

struct UsageCase {
  const char *Label;
  std::vector<std::string> Args;  // "@" stands for the test's directory, "!" for an image
  const char *Message;
};

class BadUsage : public ZornHostTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(BadUsage, RefusedWithMessageAndUsageCode) {
  const UsageCase &C = GetParam();
  Write(Dir / "self.conf", "# loops\nconfig " + (Dir / "self.conf").string() + "\n");
  Write(Dir / "a.conf", "config " + (Dir / "b.conf").string() + "\n");
  Write(Dir / "b.conf", "screen 100x30\nconfig " + (Dir / "a.conf").string() + "\n");
  Write(Dir / "bad.keys", "dir\n{Wait}\nexit{Enter}\n{Bogus}\n");
  Write(Dir / "damaged.vars", std::string("ZVARS01\n") + std::string(10, '\x01'));
  std::vector<std::string> Args;
  for (const std::string &Arg : C.Args) {
    if (Arg == "!") {
      Args.push_back(HOST_PROBE);
    } else {
      std::string Text = Arg;
      size_t At = Text.find('@');
      if (At != std::string::npos) Text.replace(At, 1, Dir.string());
      Args.push_back(Text);
    }
  }
  Outcome Result = Run(Args);
  EXPECT_FALSE(Result.Signaled) << Result.Stderr;
  EXPECT_EQ(Result.Code, 64) << Result.Stderr;
  EXPECT_NE(Result.Stderr.find(C.Message), std::string::npos) << Result.Stderr;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadUsage,
    ::testing::Values(
        UsageCase{"VarFileDirectory", {"--var-file", "@", "!"}, "variable file"},
        UsageCase{"KeyScriptDirectory", {"--key-script", "@", "!"}, "cannot read key script"},
        UsageCase{"KeyScriptMissing", {"--key-script", "@/none", "!"}, "No such file"},
        UsageCase{"ConfigDirectory", {"--config", "@", "!"}, "cannot read config file"},
        UsageCase{"ImageDirectory", {"@"}, "cannot read image"},
        UsageCase{"ImageMissing", {"@/none.efi"}, "cannot read image"},
        UsageCase{"DumpIntoDirectory", {"--dump-screen=@", "!"}, "is a directory"},
        UsageCase{"ConfigIncludesItself", {"--config", "@/self.conf", "!"}, "self.conf includes itself"},
        UsageCase{"ConfigLoop", {"--config", "@/a.conf", "!"}, "a.conf includes itself"},
        UsageCase{"UnknownKeyName", {"--keys", "ls{Bogus}", "!"}, "line 1, column 3: unknown key {Bogus}"},
        UsageCase{"NoSuchFunctionKey", {"--keys", "{F99}", "!"}, "unknown key {F99}"},
        UsageCase{"LoneBrace", {"--keys", "echo {", "!"}, "column 6: \"{\" without a closing \"}\""},
        UsageCase{"EmptyKeyName", {"--keys", "{}", "!"}, "unknown key {}"},
        UsageCase{
            "KeyFileError", {"--key-script", "@/bad.keys", "!"}, "line 4, column 1: unknown key {Bogus}"},
        UsageCase{"ScreenThreeParts", {"--screen", "80x25x3", "!"}, "bad screen size 80x25x3"},
        UsageCase{"ScreenTooSmall", {"--screen", "10x5", "!"}, "bad screen size"},
        UsageCase{"MemoryUnit", {"--memory", "12Q", "!"}, "bad memory size 12Q"},
        UsageCase{"MemoryTooSmall", {"--memory", "4K", "!"}, "bad memory size"},
        UsageCase{"UnknownOption", {"--nonsense", "!"}, "unknown option --nonsense"},
        UsageCase{"VarFileOfSomethingElse", {"--var-file", "@/bad.keys", "!"}, "not a variable file"},
        UsageCase{
            "VarFileDamaged", {"--var-file", "@/damaged.vars", "!"}, "the record at offset 8 is damaged"}),
    [](const auto &Info) { return std::string(Info.param.Label); });

TEST_F(ZornHostTest, HelpListsOptionsAndExitCodes) {
  Outcome Result = Run({"--help"});
  EXPECT_EQ(Result.Code, 0);
  Outcome Usage = Run({});
  EXPECT_EQ(Usage.Code, 64);
  for (const char *Text :
       {"--memory SIZE", "--transcript FILE", "HostPkg/README.md", "exit codes:", "  75 "}) {
    EXPECT_NE(Usage.Stderr.find(Text), std::string::npos) << Text << "\n" << Usage.Stderr;
  }
}

// Every way a run ends gives its own code.
TEST_F(ZornHostTest, ExitCodeFollowsHowTheRunEnded) {
  struct Case {
    std::vector<std::string> Args;
    int Code;
    const char *Stderr;
  };
  const Case Cases[] = {
      {{"--load-options", "count", HOST_PROBE}, 0, ""},
      {{"--load-options", "exit", HOST_PROBE}, 128 + 21, "probe exit data"},  // EFI_ABORTED
      {{"--load-options", "nothing", HOST_PROBE}, 128 + 2, ""},               // EFI_INVALID_PARAMETER
      {{"--load-options", "assert", HOST_PROBE}, 70, "ASSERT "},
      {{"--load-options", "key", "--keys", "k", HOST_PROBE}, 0, ""},
      {{"--load-options", "key", HOST_PROBE}, 75, "the key script ended while the image waited for input"},
      {{"--load-options", "key", "--keys", "{Wait}", HOST_PROBE}, 75, "waited for input"},
  };
  for (const Case &C : Cases) {
    Outcome Result = Run(C.Args);
    EXPECT_EQ(Result.Code, C.Code) << C.Args[1] << ": " << Result.Stderr;
    EXPECT_NE(Result.Stderr.find(C.Stderr), std::string::npos) << C.Args[1] << ": " << Result.Stderr;
  }
}

// A fault in the platform's own code (here while storing LocateProtocol's result through a
// wild pointer an image gave it) ends the run like a fault in an image: exit 70, a message,
// and the transcript of what ran before, for an image of either flavour.
TEST_F(ZornHostTest, AFaultInThePlatformFailsTheRunAndKeepsTheTranscript) {
  std::vector<std::string> Probes = {HOST_PROBE};
  if (fs::exists(EFI_PROBE) || Required()) Probes.push_back(EFI_PROBE);
  for (const std::string &Probe : Probes) {
    Outcome Result = Run({"--load-options", "wild", Probe});
    EXPECT_FALSE(Result.Signaled) << Probe << ": " << Result.Stderr;
    EXPECT_EQ(Result.Code, 70) << Probe << ": " << Result.Stderr;
    EXPECT_NE(Result.Stderr.find("a fault (signal 11)"), std::string::npos) << Result.Stderr;
    EXPECT_EQ(Result.Transcript, "wild\r\n") << Probe;
  }
}

// The demo volume that ./scripts/run.sh starts with keeps what a user saved or changed
// there; only missing demo files come back, and --reset starts it afresh.
TEST_F(ZornHostTest, DemoVolumeKeepsTheUsersFiles) {
  fs::path Demo = Dir / "demo";
  std::string Seed = std::string(ZORN_SOURCE_ROOT) + "/scripts/seed-demo.sh ";
  auto SeedDemo = [&](const std::string &Flags) {
    std::string Command = Seed + Flags + " '" + Demo.string() + "' '" + HOST_PROBE + "' >/dev/null 2>&1";
    return system(Command.c_str());
  };
  std::string Startup = Slurp(fs::path(ZORN_SOURCE_ROOT) / "HostPkg/Demo/fs0/startup.nsh");
  ASSERT_FALSE(Startup.empty());
  ASSERT_EQ(SeedDemo(""), 0);
  EXPECT_EQ(Slurp(Demo / "startup.nsh"), Startup);
  EXPECT_TRUE(fs::exists(Demo / "EchoArgs.efi"));
  Write(Demo / "mine.txt", "saved by the user");
  Write(Demo / "startup.nsh", "echo changed\r\n");
  fs::remove(Demo / "args.nsh");
  ASSERT_EQ(SeedDemo(""), 0);
  EXPECT_EQ(Slurp(Demo / "mine.txt"), "saved by the user");
  EXPECT_EQ(Slurp(Demo / "startup.nsh"), "echo changed\r\n");
  EXPECT_TRUE(fs::exists(Demo / "args.nsh"));
  ASSERT_EQ(SeedDemo("--reset"), 0);
  EXPECT_FALSE(fs::exists(Demo / "mine.txt"));
  EXPECT_EQ(Slurp(Demo / "startup.nsh"), Startup);
}

// An image that allocates without bound meets the end of the machine's memory.
TEST_F(ZornHostTest, MemoryIsFinite) {
  Outcome Result = Run({"--memory", "16M", "--load-options", "hog", HOST_PROBE});
  EXPECT_EQ(Result.Code, 128 + 9) << Result.Stderr;  // EFI_OUT_OF_RESOURCES
  EXPECT_NE(Result.Transcript.find("hog 15\r\n"), std::string::npos) << Result.Transcript;
  EXPECT_NE(Result.Stderr.find("peak 15"), std::string::npos) << Result.Stderr;
  EXPECT_NE(Result.Stderr.find("of 16384 KiB, allocations refused"), std::string::npos) << Result.Stderr;
}

// Drivers start before the image and are offered the controllers; a driver that cannot
// be read, loaded or started ends the run with its own code before the image runs.
TEST_F(ZornHostTest, DriversStartBeforeTheImage) {
  fs::create_directories(Dir / "vol");
  fs::copy_file(HOST_BINDING_PROBE, Dir / "vol" / "Probe.so");
  Write(Dir / "cut.so", Slurp(HOST_PROBE).substr(0, 4096));
  struct Case {
    const char *Label;
    std::vector<std::string> Args;
    int Code;
    const char *Stderr;
    bool Offered;  // the probe driver was asked whether it supports a controller
  };
  std::string Vars = "--dump-vars=" + (Dir / "vars").string();
  const Case Cases[] = {
      {"Probe", {Vars, "--driver", HOST_BINDING_PROBE, "--load-options", "count", HOST_PROBE}, 0, "", true},
      {"FromVolume",
       {Vars, "--volume", (Dir / "vol").string(), "--driver", (Dir / "vol" / "Probe.so").string(),
        "--load-options", "count", HOST_PROBE},
       0,
       "",
       true},
      {"Missing",
       {Vars, "--driver", (Dir / "none.so").string(), HOST_PROBE},
       64,
       "cannot read driver",
       false},
      {"CannotLoad",
       {Vars, "--driver", (Dir / "cut.so").string(), HOST_PROBE},
       65,
       "cannot load driver",
       false},
      // HostProbe without load options answers EFI_INVALID_PARAMETER.
      {"StartFails",
       {Vars, "--driver", HOST_PROBE, "--driver", HOST_BINDING_PROBE, "--load-options", "count", HOST_PROBE},
       70,
       "failed: status 0x8000000000000002",
       false},
  };
  for (const Case &C : Cases) {
    fs::remove(Dir / "vars");
    fs::remove(Dir / "transcript");
    Outcome Result = Run(C.Args);
    EXPECT_EQ(Result.Code, C.Code) << C.Label << ": " << Result.Stderr;
    EXPECT_NE(Result.Stderr.find(C.Stderr), std::string::npos) << C.Label << ": " << Result.Stderr;
    EXPECT_EQ(Result.Transcript.find("count 1") != std::string::npos, C.Code == 0) << C.Label;
    EXPECT_EQ(Slurp(Dir / "vars").find("BindingProbeSupported") != std::string::npos, C.Offered)
        << C.Label << ": " << Slurp(Dir / "vars");
  }
}

// The driver's image comes from the volume that holds it, as the Shell's drivers listing
// shows by its file name inside the volume.
TEST_F(ZornHostTest, DriverInsideAVolumeLoadsFromIt) {
  fs::create_directories(Dir / "vol");
  fs::copy_file(HOST_BINDING_PROBE, Dir / "vol" / "Probe.so");
  Outcome Result =
      Run({"--volume", (Dir / "vol").string(), "--driver", (Dir / "vol" / "Probe.so").string(),
           "--load-options", "Shell.efi -nomap -noversion -nostartup", "--keys", "drivers\n", HOST_SHELL});
  EXPECT_EQ(Result.Code, 75) << Result.Stderr;
  EXPECT_NE(Result.Transcript.find("\\Probe.so"), std::string::npos) << Result.Transcript;
}

// The statistics at the end of a run: memory in use, its peak, live pool allocations.
TEST_F(ZornHostTest, DumpStatsReportsMemory) {
  std::string Stats = (Dir / "stats").string();
  Outcome Small = Run({"--dump-stats", Stats, "--load-options", "count", HOST_PROBE});
  ASSERT_EQ(Small.Code, 0) << Small.Stderr;
  unsigned long long InUse = 0, Peak = 0, Live = 0;
  ASSERT_EQ(sscanf(Slurp(Stats).c_str(), "memory-in-use %llu\nmemory-peak %llu\nlive-pool-allocations %llu",
                   &InUse, &Peak, &Live),
            3)
      << Slurp(Stats);
  EXPECT_LE(InUse, Peak);
  Outcome Hog = Run({"--memory", "16M", "--dump-stats", Stats, "--load-options", "hog", HOST_PROBE});
  unsigned long long HogPeak = 0;
  ASSERT_EQ(sscanf(Slurp(Stats).c_str(), "memory-in-use %*llu\nmemory-peak %llu", &HogPeak), 1)
      << Slurp(Stats);
  EXPECT_GT(HogPeak, 15ull << 20) << Hog.Stderr;
  EXPECT_EQ(Run({"--dump-stats", Dir.string(), HOST_PROBE}).Code, 64);
}

// A shared object cut short anywhere is refused before the dynamic loader maps it.
TEST_F(ZornHostTest, TruncatedSharedObjectIsRefused) {
  std::string Whole = Slurp(HOST_PROBE);
  ASSERT_GT(Whole.size(), 8192u);
  for (size_t Size : {size_t(64), size_t(200), size_t(4096), Whole.size() / 2, Whole.size() - 1}) {
    Write(Dir / "cut.so", Whole.substr(0, Size));
    Outcome Result = Run({(Dir / "cut.so").string()});
    EXPECT_FALSE(Result.Signaled) << Size << ": " << Result.Stderr;
    EXPECT_EQ(Result.Code, 65) << Size << ": " << Result.Stderr;
  }
}

// The Shell reports an image on a volume that cannot load, and takes the next command.
TEST_F(ZornHostTest, ShellGoesOnAfterATruncatedImage) {
  fs::create_directories(Dir / "vol");
  Write(Dir / "vol" / "cut.efi", Slurp(HOST_PROBE).substr(0, 30000));
  Outcome Result =
      Run({"--volume", (Dir / "vol").string(), "--load-options", "Shell.efi -nomap -noversion -nostartup",
           "--keys", "fs0:\\cut.efi\nnosuchcommand\n", HOST_SHELL});
  EXPECT_FALSE(Result.Signaled) << Result.Stderr;
  EXPECT_EQ(Result.Code, 75) << Result.Stderr;
  EXPECT_NE(Result.Transcript.find("Load Error"), std::string::npos) << Result.Transcript;
  EXPECT_NE(Result.Transcript.find("'nosuchcommand' is not recognized"), std::string::npos)
      << Result.Transcript;
}

// PE32+ section tables that would map a section over the headers, over another section
// or past the image are refused at load.
TEST_F(ZornHostTest, MalformedPeSectionsAreRefused) {
  std::string Image = Slurp(EFI_PROBE);
  if (Image.empty()) {
    if (Required()) FAIL() << EFI_PROBE << " is missing";
    GTEST_SKIP() << "the efi images are not built";
  }
  uint32_t PeOffset;
  memcpy(&PeOffset, Image.data() + 0x3C, 4);
  uint16_t Sections, OptionalSize;
  memcpy(&Sections, Image.data() + PeOffset + 6, 2);
  memcpy(&OptionalSize, Image.data() + PeOffset + 20, 2);
  uint32_t SizeOfImage;
  memcpy(&SizeOfImage, Image.data() + PeOffset + 24 + 56, 4);
  ASSERT_GE(Sections, 2);
  size_t Table = PeOffset + 24 + OptionalSize;
  auto Field = [&](std::string &Bytes, unsigned Section, unsigned Offset) {
    return Bytes.data() + Table + Section * 40 + Offset;
  };
  uint32_t SecondRva;
  memcpy(&SecondRva, Field(Image, 1, 12), 4);
  Outcome Good =
      Run({"--load-options", "count", (Write(Dir / "good.efi", Image), (Dir / "good.efi").string())});
  ASSERT_EQ(Good.Code, 0) << Good.Stderr;

  struct Damage {
    const char *Label;
    unsigned Section, Offset;
    uint32_t Value;
  };
  const Damage Cases[] = {
      {"AtZero", 0, 12, 0},
      {"OverTheNext", 0, 12, SecondRva},
      {"PastTheImage", 1, 12, SizeOfImage - 16},
      {"HugeSize", 1, 8, 0x7FFFFFFF},
  };
  for (const Damage &D : Cases) {
    std::string Bad = Image;
    memcpy(Field(Bad, D.Section, D.Offset), &D.Value, 4);
    Write(Dir / "bad.efi", Bad);
    Outcome Result = Run({"--load-options", "count", (Dir / "bad.efi").string()});
    EXPECT_FALSE(Result.Signaled) << D.Label;
    EXPECT_EQ(Result.Code, 65) << D.Label << ": " << Result.Stderr;
  }
}

}  // namespace

namespace {

// {Snap} appends the screen, its text and then its attributes, to --dump-screens once
// the keys before it have been read; a script with {Snap} and no such file is refused.
TEST_F(ZornHostTest, SnapAppendsTheScreenToDumpScreens) {
  std::string Snaps = (Dir / "snaps").string();
  Outcome Result = Run({"--load-options", "Shell.efi -nomap -noversion -nostartup", "--dump-screens", Snaps,
                        "--keys", "echo first{Enter}{Snap}echo second{Enter}{Snap}exit{Enter}", HOST_SHELL});
  EXPECT_EQ(Result.Code, 0) << Result.Stderr;
  std::string Text = Slurp(Snaps);
  ASSERT_EQ(Text.rfind("== snap 1\n", 0), 0u) << Text;
  size_t Second = Text.find("== snap 2\n");
  ASSERT_NE(Second, std::string::npos) << Text;
  std::string First = Text.substr(0, Second);
  EXPECT_NE(First.find("\nfirst\n"), std::string::npos) << First;
  EXPECT_EQ(First.find("second"), std::string::npos) << First;
  EXPECT_NE(Text.find("\nsecond\n", Second), std::string::npos) << Text;
  // Each snapshot: 25 text rows, then 25 rows of 80 attributes.
  size_t Lines = 0, Attributes = 0;
  for (size_t At = 0, End; (End = First.find('\n', At)) != std::string::npos; At = End + 1) {
    std::string Line = First.substr(At, End - At);
    Lines++;
    if (Line.size() == 160 && Line.find_first_not_of("0123456789abcdef") == std::string::npos) Attributes++;
  }
  EXPECT_EQ(Lines, 1u + 25 + 25);
  EXPECT_EQ(Attributes, 25u);

  Outcome Refused = Run({"--keys", "{Snap}", HOST_PROBE});
  EXPECT_EQ(Refused.Code, 64);
  EXPECT_NE(Refused.Stderr.find("--dump-screens"), std::string::npos) << Refused.Stderr;
}

}  // namespace

namespace {

// Every run has the stand-in form browser unless --form-browser off leaves it out; the
// probe finds it and asks it to show its forms (with no display engine: EFI_UNSUPPORTED).
TEST_F(ZornHostTest, FormBrowserIsThereUnlessTurnedOff) {
  std::string Log = (Dir / "log").string();
  Outcome With = Run({"--dump-log", Log, HOST_FORM_PROBE});
  EXPECT_EQ(With.Code, 128 + 3) << With.Stderr;  // EFI_UNSUPPORTED
  EXPECT_NE(Slurp(Log).find("FormProbe: SendForm Unsupported"), std::string::npos) << Slurp(Log);
  Outcome Without = Run({"--form-browser", "off", "--dump-log", Log, HOST_FORM_PROBE});
  EXPECT_EQ(Without.Code, 128 + 14) << Without.Stderr;  // EFI_NOT_FOUND
  EXPECT_NE(Slurp(Log).find("FormProbe: no form browser"), std::string::npos) << Slurp(Log);
  EXPECT_EQ(Run({"--form-browser", "maybe", HOST_FORM_PROBE}).Code, 64);
}

}  // namespace
