// End-to-end command tests: a script runs on fresh volumes through zorn-host (the real
// program, with the host shared object or the PE32+ Shell image) and the test reads the
// console transcript, the files left on the volumes and the variables.
//
//   class LsTest : public shell_test::ShellCommandTest {};
//   TEST_P(LsTest, ListsTheRoot) {
//     WriteFile("a.txt", "hello");
//     shell_test::ShellRun Run = RunScript({"ls"});
//     EXPECT_TRUE(Run.HasLine("Directory of: FS0:\\"));
//     EXPECT_EQ(Run.LastError(), "0x0");
//   }
//   SHELL_COMMAND_TEST_SUITE(LsTest);
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace shell_test {

namespace fs = std::filesystem;

struct ShellFlavour {
  std::string Name;        // "host" or "efi"
  std::string ShellImage;  // the image zorn-host starts
};

inline void PrintTo(const ShellFlavour &Flavour, std::ostream *Out) {
  *Out << Flavour.Name;
}

// The flavours whose images are built (the efi one is required when the environment
// asks for it, ZORN_REQUIRE_EFI_IMAGES=1).
std::vector<ShellFlavour> ShellFlavours();
std::string FlavourName(const ::testing::TestParamInfo<ShellFlavour> &Info);

struct Variable {
  std::string Guid;  // upper-case text form
  std::u16string Name;
  uint32_t Attributes = 0;
  std::vector<uint8_t> Data;
};

// The shell's variable GUID, under which environment variables live.
extern const char kShellVariableGuid[];
// The UEFI global variable GUID (Boot####, BootOrder, ...).
extern const char kGlobalVariableGuid[];

// Writes Variables (all non-volatile) as a zorn-host variable file (--var-file), so a
// run can start with options, damaged records or whatever a test needs in the store.
void WriteVariableFile(const fs::path &Path, const std::vector<Variable> &Variables);
// A variable from UTF-8 name and raw bytes (attributes non-volatile, boot and runtime).
Variable MakeVariable(const std::string &Guid, const std::string &Name, const std::vector<uint8_t> &Data,
                      uint32_t Attributes = 7);

// zorn-host's exit code when the key script ran out while the Shell waited for a key (a
// script run with -exit that ends gives the Shell's own status instead).
constexpr int kExitInputExhausted = 75;

// A stored load option (EFI_LOAD_OPTION), decoded independently of the firmware's own
// reader.
struct DecodedOption {
  bool Valid = false;
  uint32_t Attributes = 0;
  std::string Description;
  std::vector<uint8_t> Path;
  std::vector<uint8_t> Optional;
  std::string LastFileName;  // the last file-path node's text
};
DecodedOption DecodeLoadOption(const std::vector<uint8_t> &Data);

struct ShellRun {
  int ExitCode = -1;               // zorn-host's exit code
  std::string Transcript;          // every string written to the console, UTF-8, as written
  std::vector<std::string> Lines;  // the transcript split at line ends (CR removed)
  std::string Screen;              // the final screen grid
  std::string Stderr;              // zorn-host's own messages
  std::string DebugLog;
  std::vector<Variable> Variables;
  std::vector<std::string> StatusCodes;  // zorn-host's --dump-status-codes lines (RunImage)
  std::vector<std::string> Script;       // the user's script lines as run

  bool WaitedForInput() const { return ExitCode == kExitInputExhausted; }
  bool Shows(const std::string &Text) const;    // anywhere in the transcript
  bool HasLine(const std::string &Line) const;  // a whole line equal to Line
  // The lines printed by the user's script line Index (between its echo and the next).
  std::vector<std::string> OutputOf(size_t Index) const;
  // Every line printed after the echo of the script's first user line.
  std::vector<std::string> Output() const;
  const Variable *FindVariable(const std::u16string &Name,
                               const std::string &Guid = kShellVariableGuid) const;
  // A shell environment variable's text (UCS-2 value), or "" when absent.
  std::string Env(const std::string &Name) const;
  std::string LastError() const { return Env("lasterror"); }
  // Everything, for failure messages.
  std::string Describe() const;
};

struct RunOptions {
  std::vector<std::string> HostArgs;  // further zorn-host options ("--fixtures=driver-model", ...)
  std::string Keys;                   // key script typed on the console
  std::string ShellOptions = "-nomap -noversion";
  std::string StartIn = "fs0:";  // first script line (empty: none)
  // The mapping of the volume that holds the script, when the test's volumes are not
  // numbered FS0:, FS1:, ... in their order (volumes on other buses sort elsewhere).
  std::string ScriptMapping;
  std::string VarFile;  // --var-file, empty for none
  std::string Screen;   // --screen COLSxROWS, empty for the default
  bool Timed = false;   // report the wall time in WallMilliseconds
  // No script: the shell starts at its prompt and Keys type the commands (and answers),
  // ending with "exit\n". For commands that act differently inside a script (prompts).
  bool Interactive = false;
  // A network namespace to run zorn-host in ("ip netns exec NAME"), empty for none.
  std::string Namespace;
};

// A run of any image of the test's flavour (RunImage).
struct ImageRunOptions {
  std::string LoadOptions;            // the image's load options; the first word names it
  std::vector<std::string> Drivers;   // images started first (zorn-host --driver)
  std::vector<std::string> HostArgs;  // further zorn-host options
  std::vector<size_t> Volumes;        // the test's volumes to attach, in this order
  std::string Keys;                   // key script typed on the console
  std::string VarFile;                // --var-file, empty for none
  std::string Screen;                 // --screen COLSxROWS, empty for the default
  std::string Namespace;              // network namespace to run in, empty for none
};

class ShellCommandTest : public ::testing::TestWithParam<ShellFlavour> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Host directory of volume Index (created on first use; volumes map to FS0:, FS1:, ...
  // in index order). Options are appended to its --volume argument (",free=4096", ",ro").
  fs::path Volume(size_t Index = 0);
  void SetVolumeOptions(size_t Index, const std::string &Options);
  fs::path Scratch() const { return Root; }

  void WriteFile(const fs::path &Name, const std::string &Bytes, size_t VolumeIndex = 0);
  // Lines joined with CR LF (each line ended).
  void WriteLines(const fs::path &Name, const std::vector<std::string> &Lines, size_t VolumeIndex = 0);
  std::string ReadFile(const fs::path &Name, size_t VolumeIndex = 0);
  bool Exists(const fs::path &Name, size_t VolumeIndex = 0);

  // Runs the script lines as a script file with "-exit" (after RunOptions::StartIn).
  ShellRun RunScript(const std::vector<std::string> &Lines, const RunOptions &Options = {});

  // The image Name built from the source directory Dir (such as "ZornPkg/TestImages/
  // HostProbe") in the test's flavour: Name.so in the host build, Name.efi in the efi one.
  std::string FlavourImage(const std::string &Dir, const std::string &Name) const;
  // The efi build's image (a PE32+ file, which zorn-host runs in either flavour); the test
  // is skipped when it is not built, or fails when the environment requires efi images.
  std::string EfiImage(const std::string &Dir, const std::string &Name);
  // Runs Image (a host file, usually FlavourImage's) through zorn-host with the options
  // and returns what it left: transcript, screen, log, variables and status codes.
  ShellRun RunImage(const std::string &Image, const ImageRunOptions &Options = {});

  double WallMilliseconds = 0;

 private:
  // Runs zorn-host with Args and the harness's dump options into directory Out.
  ShellRun Spawn(std::vector<std::string> Args, const fs::path &Out, const std::string &Namespace = "");

  fs::path Root;
  std::vector<std::string> VolumeOptions;
  unsigned RunNumber = 0;
};

}  // namespace shell_test

#define SHELL_COMMAND_TEST_SUITE(Suite)                                                       \
  INSTANTIATE_TEST_SUITE_P(Flavours, Suite, ::testing::ValuesIn(shell_test::ShellFlavours()), \
                           shell_test::FlavourName)

#define EXPECT_LINE(Run, Line) \
  EXPECT_TRUE((Run).HasLine(Line)) << "missing line [" << (Line) << "]\n" << (Run).Describe()
#define EXPECT_NO_LINE(Run, Line) \
  EXPECT_FALSE((Run).HasLine(Line)) << "unwanted line [" << (Line) << "]\n" << (Run).Describe()
#define EXPECT_SHOWS(Run, Text) \
  EXPECT_TRUE((Run).Shows(Text)) << "missing [" << (Text) << "]\n" << (Run).Describe()
#define EXPECT_LACKS(Run, Text) \
  EXPECT_FALSE((Run).Shows(Text)) << "unwanted [" << (Text) << "]\n" << (Run).Describe()
