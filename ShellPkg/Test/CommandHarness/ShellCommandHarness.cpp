// Runs zorn-host as a child process, as a user or CI would, and reads back what it left.
#include "ShellCommandHarness.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

// Gives each test a temporary directory and runs the shell in it, with volumes, scripts and
// captured output all below that one root. RunScript and RunImage turn their options into an
// argument list and a fresh output directory, and Spawn starts the child, waits for it and loads
// the files it wrote into a ShellRun. The ShellRun queries then work on that loaded copy, cutting
// the transcript at the lines the shell echoed. Volumes must be set up before a run, because the
// arguments are built from the volumes known at that moment. The free functions convert between
// the test's text and the binary variable and load option layouts.
extern char **environ;

namespace shell_test {

// GUIDs are compared as plain strings in FindVariable, so a spelling in another letter case finds
// nothing.
const char kShellVariableGuid[] = "158DEF5A-F656-419C-B027-7A3192C079D2";
const char kGlobalVariableGuid[] = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C";

namespace {

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string Slurp(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Out;
  Out << In.rdbuf();
  return Out.str();
}

// Encodes each 16-bit unit by itself, so surrogate pairs are not joined. For example, 0x00E9
// becomes the bytes C3 A9.
std::string Utf8(const std::u16string &Text) {
  std::string Out;
  for (char16_t C : Text) {
    if (C < 0x80) {
      Out += (char)C;
    } else if (C < 0x800) {
      Out += (char)(0xC0 | (C >> 6));
      Out += (char)(0x80 | (C & 0x3F));
    } else {
      Out += (char)(0xE0 | (C >> 12));
      Out += (char)(0x80 | ((C >> 6) & 0x3F));
      Out += (char)(0x80 | (C & 0x3F));
    }
  }
  return Out;
}

// The lead byte picks a length of one, two or three bytes. For example, C3 A9 gives (0x03 << 6) |
// 0x29 = 0x00E9.
std::u16string Ucs2(const std::string &Text) {
  std::u16string Out;
  for (size_t I = 0; I < Text.size();) {
    unsigned char C = (unsigned char)Text[I];
    if (C < 0x80) {
      Out += (char16_t)C;
      I += 1;
    } else if ((C & 0xE0) == 0xC0 && I + 1 < Text.size()) {
      Out += (char16_t)(((C & 0x1F) << 6) | (Text[I + 1] & 0x3F));
      I += 2;
    } else if (I + 2 < Text.size()) {
      Out += (char16_t)(((C & 0x0F) << 12) | ((Text[I + 1] & 0x3F) << 6) | (Text[I + 2] & 0x3F));
      I += 3;
    } else {
      // A sequence cut off by the end of the text stops the conversion; what was decoded before it
      // is kept.
      break;
    }
  }
  return Out;
}

std::vector<Variable> ParseVariables(const std::string &Dump) {
  std::vector<Variable> Vars;
  std::istringstream In(Dump);
  std::string Line;
  while (std::getline(In, Line)) {
    // "GUID name ATTRIBUTES HEX"; the name may hold blanks, the last two fields never do.
    size_t First = Line.find(' ');
    // Searching from the right keeps blanks in the name. In "G my var 7 0A00" the blanks found are
    // at 1, 10 and 8, which gives the name "my var", attributes 7 and data 0A 00.
    size_t Last = Line.rfind(' ');
    if (First == std::string::npos || Last == First) continue;
    size_t Middle = Line.rfind(' ', Last - 1);
    // Fewer than three separate blanks means a field is missing, so the line is dropped rather
    // than half parsed.
    if (Middle == std::string::npos || Middle <= First) continue;
    Variable V;
    V.Guid = Line.substr(0, First);
    V.Name = Ucs2(Line.substr(First + 1, Middle - First - 1));
    V.Attributes = (uint32_t)strtoul(Line.substr(Middle + 1, Last - Middle - 1).c_str(), nullptr, 16);
    std::string Hex = Line.substr(Last + 1);
    // Two digits make one byte; an odd digit at the end is ignored. Empty hex gives a variable
    // with no data.
    for (size_t I = 0; I + 1 < Hex.size(); I += 2)
      V.Data.push_back((uint8_t)strtoul(Hex.substr(I, 2).c_str(), nullptr, 16));
    Vars.push_back(V);
  }
  return Vars;
}

// Drops every carriage return and keeps blank lines. A final line without a newline still counts,
// while a newline at the very end adds no empty line.
std::vector<std::string> SplitLines(const std::string &Text) {
  std::vector<std::string> Lines;
  std::string Line;
  for (char C : Text) {
    if (C == '\n') {
      Lines.push_back(Line);
      Line.clear();
    } else if (C != '\r') {
      Line += C;
    }
  }
  if (!Line.empty()) Lines.push_back(Line);
  return Lines;
}

// A script line as the shell echoes it: a prompt ("Shell> " or "<dir>\> ") and the line.
bool IsEcho(const std::string &Printed, const std::string &ScriptLine) {
  if (Printed == "Shell> " + ScriptLine) return true;
  // For the script line "ls" the tail is "\> ls", which matches "FS0:\> ls". Something must stand
  // before the tail, and the printed line must contain a colon, so that ordinary output is less
  // likely to pass for an echo.
  std::string Tail = "\\> " + ScriptLine;
  return Printed.size() > Tail.size() &&
         Printed.compare(Printed.size() - Tail.size(), Tail.size(), Tail) == 0 &&
         Printed.find(':') != std::string::npos;
}

// Unset, empty and "0" count as off; any other text, even "false", counts as on.
bool Truthy(const char *Text) {
  return Text != nullptr && *Text != 0 && std::string(Text) != "0";
}

}  // namespace

// Reads little-endian attributes (4 bytes), the path length (2 bytes), a zero-terminated 16-bit
// description, the device path and then the optional data. Valid is set only at the very end, so
// an early return may leave some fields filled but does not mark the result valid.
DecodedOption DecodeLoadOption(const std::vector<uint8_t> &B) {
  auto U16 = [](const std::vector<uint8_t> &Data, size_t At) {
    return (uint16_t)(Data[At] | (Data[At + 1] << 8));
  };
  DecodedOption D;
  if (B.size() < 8) return D;
  D.Attributes = U16(B, 0) | ((uint32_t)U16(B, 2) << 16);
  uint16_t PathLength = U16(B, 4);
  size_t At = 6;
  while (At + 1 < B.size() && U16(B, At) != 0) {
    D.Description += Utf8(std::u16string(1, (char16_t)U16(B, At)));
    At += 2;
  }
  // Steps over the terminator. With the description "A" the loop stops at 8 and the path starts at
  // 10. If the terminator is missing, this moves past the end and the next check rejects the
  // buffer.
  At += 2;
  if (At + PathLength > B.size()) return D;
  D.Path.assign(B.begin() + (long)At, B.begin() + (long)(At + PathLength));
  D.Optional.assign(B.begin() + (long)(At + PathLength), B.end());
  for (size_t Node = 0; Node + 4 <= D.Path.size();) {
    uint16_t Length = U16(D.Path, Node + 2);
    // A node's length includes its own 4-byte header. A smaller value is malformed, and a length
    // of 0 would keep this loop on the same node forever.
    if (Length < 4) return D;
    // Type 4, subtype 4 is the UEFI file path node. The name is cleared first, so with several
    // such nodes the last one wins.
    if (D.Path[Node] == 4 && D.Path[Node + 1] == 4) {
      D.LastFileName.clear();
      // Bounded by the whole path as well as by the node, since a node may claim more bytes than
      // the path holds.
      for (size_t C = Node + 4; C + 1 < Node + Length && C + 1 < D.Path.size() && U16(D.Path, C) != 0; C += 2)
        D.LastFileName += Utf8(std::u16string(1, (char16_t)U16(D.Path, C)));
    }
    Node += Length;
  }
  D.Valid = true;
  return D;
}

// After the signature line each variable is a 16-byte GUID, three 32-bit numbers, the name without
// a terminator, and the data. The records follow each other without padding.
void WriteVariableFile(const fs::path &Path, const std::vector<Variable> &Variables) {
  std::string Out = "ZVARS01\n";
  for (const Variable &V : Variables) {
    // The GUID's text form into its in-memory layout (three little-endian fields, 8 bytes).
    std::string Hex;
    for (char C : V.Guid)
      if (C != '-') Hex += C;
    uint8_t Guid[16];
    auto Byte = [&](size_t I) { return (uint8_t)strtoul(Hex.substr(2 * I, 2).c_str(), nullptr, 16); };
    // Reverses the bytes within the first three fields and leaves the last eight in order:
    // 8BE4DF61-93CA-11D2-AA0D... is stored as 61 DF E4 8B CA 93 D2 11 AA 0D...
    const int Order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int I = 0; I < 16; I++) Guid[I] = Byte((size_t)Order[I]);
    // The name's length is counted in 16-bit units, not bytes, which is why its bytes are appended
    // below with size times 2.
    uint32_t Header[3] = {V.Attributes, (uint32_t)V.Name.size(), (uint32_t)V.Data.size()};
    Out.append((const char *)Guid, 16);
    Out.append((const char *)Header, sizeof(Header));
    Out.append((const char *)V.Name.data(), V.Name.size() * 2);
    Out.append((const char *)V.Data.data(), V.Data.size());
  }
  std::ofstream File(Path, std::ios::binary | std::ios::trunc);
  File << Out;
}

Variable MakeVariable(const std::string &Guid, const std::string &Name, const std::vector<uint8_t> &Data,
                      uint32_t Attributes) {
  Variable V;
  V.Guid = Guid;
  V.Name = Ucs2(Name);
  V.Data = Data;
  V.Attributes = Attributes;
  return V;
}

std::vector<ShellFlavour> ShellFlavours() {
  std::vector<ShellFlavour> Flavours;
  Flavours.push_back({"host", HARNESS_HOST_SHELL_IMAGE});
  // When the efi image is required it is listed even if it is missing, so that SetUp can report a
  // failure instead of the flavour silently disappearing from the run.
  if (access(HARNESS_EFI_SHELL_IMAGE, R_OK) == 0 || Truthy(getenv("ZORN_REQUIRE_EFI_IMAGES")))
    Flavours.push_back({"efi", HARNESS_EFI_SHELL_IMAGE});
  return Flavours;
}

std::string FlavourName(const ::testing::TestParamInfo<ShellFlavour> &Info) {
  return Info.param.Name;
}

bool ShellRun::Shows(const std::string &Text) const {
  return Transcript.find(Text) != std::string::npos;
}

bool ShellRun::HasLine(const std::string &Line) const {
  for (const std::string &L : Lines)
    if (L == Line) return true;
  return false;
}

// Returns the lines between the echo of script line Index and the echo of the line after it. For
// the last script line, that is everything to the end of the transcript.
std::vector<std::string> ShellRun::OutputOf(size_t Index) const {
  std::vector<std::string> Out;
  if (Index >= Script.size()) return Out;
  // Walk the echoes in order so that a repeated command line is told apart.
  size_t Cursor = 0;
  for (size_t Line = 0; Line <= Index; Line++) {
    while (Cursor < Lines.size() && !IsEcho(Lines[Cursor], Script[Line])) Cursor++;
    // An echo that was not found gives an empty result, which looks the same as a command that
    // printed nothing.
    if (Cursor == Lines.size()) return Out;
    // Moves past an earlier echo so the next search cannot match it again. With the script "ls",
    // "ls" and Index 1, the second search starts after the first "ls". The cursor stays on the
    // wanted echo itself.
    if (Line < Index) Cursor++;
  }
  for (size_t L = Cursor + 1; L < Lines.size(); L++) {
    if (Index + 1 < Script.size() && IsEcho(Lines[L], Script[Index + 1])) break;
    Out.push_back(Lines[L]);
  }
  return Out;
}

std::vector<std::string> ShellRun::Output() const {
  std::vector<std::string> Out;
  // RunImage does not fill Script, so there is no echo to look for and the whole transcript is
  // returned.
  if (Script.empty()) return Lines;
  size_t Start = 0;
  while (Start < Lines.size() && !IsEcho(Lines[Start], Script[0])) Start++;
  // Whatever came before the first echo is left out, while the echoes of later commands stay in.
  // If the first echo is missing, the result is empty.
  for (size_t L = Start + 1; L < Lines.size(); L++) Out.push_back(Lines[L]);
  return Out;
}

// The pointer refers into this run's Variables, so it must not outlive the run or a change to that
// vector.
const Variable *ShellRun::FindVariable(const std::u16string &Name, const std::string &Guid) const {
  for (const Variable &V : Variables)
    if (V.Name == Name && V.Guid == Guid) return &V;
  return nullptr;
}

// Joins the data bytes into little-endian 16-bit units and strips the zero units at the end. A
// missing variable and an empty one both give "".
std::string ShellRun::Env(const std::string &Name) const {
  const Variable *V = FindVariable(Ucs2(Name));
  if (V == nullptr) return "";
  std::u16string Text;
  for (size_t I = 0; I + 1 < V->Data.size(); I += 2) Text += (char16_t)(V->Data[I] | (V->Data[I + 1] << 8));
  while (!Text.empty() && Text.back() == 0) Text.pop_back();
  return Utf8(Text);
}

std::string ShellRun::Describe() const {
  std::ostringstream Out;
  Out << "exit code " << ExitCode << ", lasterror " << LastError() << "\n--- transcript\n"
      << Transcript << "\n--- zorn-host\n"
      << Stderr;
  return Out.str();
}

// A missing image skips the test unless it is the required efi one. Both exits leave before Root
// is assigned, and TearDown uses an empty Root to know there is nothing to delete.
void ShellCommandTest::SetUp() {
  if (access(GetParam().ShellImage.c_str(), R_OK) != 0) {
    if (GetParam().Name == "efi" && Truthy(getenv("ZORN_REQUIRE_EFI_IMAGES")))
      FAIL() << "the efi Shell image is required and missing: " << GetParam().ShellImage;
    GTEST_SKIP() << "the " << GetParam().Name << " Shell image is not built";
  }
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
  char Template[] = "/tmp/shell-cmd-XXXXXX";
  ASSERT_NE(mkdtemp(Template), nullptr);
  Root = Template;
}

void ShellCommandTest::TearDown() {
  if (!Root.empty() && !Truthy(getenv("ZORN_KEEP_TEST_VOLUMES"))) {
    std::error_code Ignored;
    // Read-only test files must not stop the clean-up.
    for (auto &Entry : fs::recursive_directory_iterator(Root, Ignored))
      fs::permissions(Entry.path(), fs::perms::owner_all, fs::perm_options::add, Ignored);
    fs::remove_all(Root, Ignored);
  }
}

// Also creates every lower-numbered volume, because RunScript passes all entries of VolumeOptions
// to the host. Asking for volume 2 makes vol0, vol1 and vol2. ReadFile and Exists come through
// here too, so even they can add a volume.
fs::path ShellCommandTest::Volume(size_t Index) {
  if (VolumeOptions.size() <= Index) VolumeOptions.resize(Index + 1);
  for (size_t I = 0; I <= Index; I++) fs::create_directories(Root / ("vol" + std::to_string(I)));
  return Root / ("vol" + std::to_string(Index));
}

void ShellCommandTest::SetVolumeOptions(size_t Index, const std::string &Options) {
  // Called for its side effect: it grows VolumeOptions so that the index below exists.
  Volume(Index);
  // The text is appended directly to the volume's path in the argument, so it must bring its own
  // separator.
  VolumeOptions[Index] = Options;
}

void ShellCommandTest::WriteFile(const fs::path &Name, const std::string &Bytes, size_t VolumeIndex) {
  fs::path Path = Volume(VolumeIndex) / Name;
  fs::create_directories(Path.parent_path());
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out << Bytes;
}

void ShellCommandTest::WriteLines(const fs::path &Name, const std::vector<std::string> &Lines,
                                  size_t VolumeIndex) {
  std::string Bytes;
  // Every line, including the last, ends with CR LF.
  for (const std::string &Line : Lines) Bytes += Line + "\r\n";
  WriteFile(Name, Bytes, VolumeIndex);
}

// A missing file reads as an empty string; Exists tells the two apart.
std::string ShellCommandTest::ReadFile(const fs::path &Name, size_t VolumeIndex) {
  return Slurp(Volume(VolumeIndex) / Name);
}

bool ShellCommandTest::Exists(const fs::path &Name, size_t VolumeIndex) {
  return fs::exists(Volume(VolumeIndex) / Name);
}

// Takes Args by value because it adds to the list and then hands out pointers into its strings.
ShellRun ShellCommandTest::Spawn(std::vector<std::string> Args, const fs::path &Out,
                                 const std::string &Namespace) {
  ShellRun Run;
  Args.insert(
      Args.begin(),
      {HARNESS_ZORN_HOST, "--transcript=" + (Out / "transcript").string(),
       "--dump-vars=" + (Out / "vars").string(), "--dump-screen=" + (Out / "screen").string(),
       "--dump-log=" + (Out / "log").string(), "--dump-status-codes=" + (Out / "status-codes").string()});
  // Goes in front of the host's own path, so "ip" becomes the program that is started and the host
  // becomes its argument.
  if (!Namespace.empty()) Args.insert(Args.begin(), {"ip", "netns", "exec", Namespace});
  std::vector<char *> Argv;
  // These pointers refer to the strings in Args, so Args must not change from here until the child
  // has been started.
  for (std::string &Arg : Args) Argv.push_back(Arg.data());
  Argv.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  std::string StderrPath = (Out / "stderr").string();
  // Standard error goes to a file for Describe to show, while standard output is discarded, since
  // the transcript has a file of its own. Input from /dev/null keeps the child from reading the
  // terminal of the test run.
  posix_spawn_file_actions_addopen(&Actions, 2, StderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t Child = 0;
  auto Start = std::chrono::steady_clock::now();
  // The p variant searches PATH, which a bare "ip" needs. It returns the error number directly,
  // with 0 for success.
  int Spawned = posix_spawnp(&Child, Argv[0], &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  if (Spawned != 0) {
    ADD_FAILURE() << "cannot start " << Argv[0];
    return Run;
  }
  int WaitStatus = 0;
  waitpid(Child, &WaitStatus, 0);
  // Includes starting the process, and is overwritten by the next run.
  WallMilliseconds =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start).count();
  // A child ended by a signal is reported as a shell would do it: signal 9 gives 137.
  Run.ExitCode = WIFEXITED(WaitStatus) ? WEXITSTATUS(WaitStatus) : 128 + WTERMSIG(WaitStatus);
  // The files are read only after the child has ended, so none is still being written. One that
  // was never created reads as empty.
  Run.Transcript = Slurp(Out / "transcript");
  Run.Lines = SplitLines(Run.Transcript);
  Run.Screen = Slurp(Out / "screen");
  Run.Stderr = Slurp(Out / "stderr");
  Run.DebugLog = Slurp(Out / "log");
  Run.Variables = ParseVariables(Slurp(Out / "vars"));
  Run.StatusCodes = SplitLines(Slurp(Out / "status-codes"));
  return Run;
}

std::string ShellCommandTest::FlavourImage(const std::string &Dir, const std::string &Name) const {
  // The build directory of the flavour: the Shell image's path without its own part.
  const std::string ShellPart = "ShellPkg/Application/Shell/";
  std::string Shell = GetParam().ShellImage;
  // Cutting at the last occurrence keeps the build root with its final slash, so the directory can
  // be appended directly.
  std::string BuildRoot = Shell.substr(0, Shell.rfind(ShellPart));
  return BuildRoot + Dir + "/" + Name + (GetParam().Name == "efi" ? ".efi" : ".so");
}

// Looks for the efi build whatever the current flavour is. The result is "" when the image cannot
// be read, also after the failure was recorded, so callers must check for it.
std::string ShellCommandTest::EfiImage(const std::string &Dir, const std::string &Name) {
  const std::string ShellPart = "ShellPkg/Application/Shell/";
  std::string Shell = HARNESS_EFI_SHELL_IMAGE;
  std::string Path = Shell.substr(0, Shell.rfind(ShellPart)) + Dir + "/" + Name + ".efi";
  if (access(Path.c_str(), R_OK) != 0) {
    if (Truthy(getenv("ZORN_REQUIRE_EFI_IMAGES")))
      ADD_FAILURE() << "the efi image is required and missing: " << Path;
    return "";
  }
  return Path;
}

ShellRun ShellCommandTest::RunImage(const std::string &Image, const ImageRunOptions &Options) {
  // RunScript shares this counter, so several runs in one test never write to the same output
  // directory.
  unsigned Number = RunNumber++;
  fs::path Out = Root / ("out" + std::to_string(Number));
  fs::create_directories(Out);
  std::vector<std::string> Args;
  // Only the listed volumes are passed, in the order given, whereas RunScript passes them all.
  for (size_t Index : Options.Volumes)
    Args.push_back("--volume=" + Volume(Index).string() + VolumeOptions[Index]);
  for (const std::string &Driver : Options.Drivers) Args.push_back("--driver=" + Driver);
  if (!Options.Keys.empty()) {
    std::ofstream KeyFile(Out / "keys", std::ios::binary);
    KeyFile << Options.Keys;
    Args.push_back("--key-script=" + (Out / "keys").string());
  }
  if (!Options.VarFile.empty()) Args.push_back("--var-file=" + Options.VarFile);
  if (!Options.Screen.empty()) Args.push_back("--screen=" + Options.Screen);
  for (const std::string &Arg : Options.HostArgs) Args.push_back(Arg);
  if (!Options.LoadOptions.empty()) Args.push_back("--load-options=" + Options.LoadOptions);
  Args.push_back(Image);
  return Spawn(Args, Out, Options.Namespace);
}

ShellRun ShellCommandTest::RunScript(const std::vector<std::string> &Lines, const RunOptions &Options) {
  // Makes sure that at least one test volume exists, so the script's volume is never the first.
  Volume(0);
  unsigned Number = RunNumber++;
  // The script lives on a volume of its own after the test's volumes, so that it never
  // shows in a listing of theirs.
  size_t ScriptVolume = VolumeOptions.size();
  fs::path ScriptDir = Root / ("script" + std::to_string(Number));
  fs::create_directories(ScriptDir);
  {
    std::ofstream Out(ScriptDir / "run.nsh", std::ios::binary);
    // This line is not part of Run.Script, so indexes given to OutputOf still count from the first
    // of Lines.
    if (!Options.StartIn.empty()) Out << Options.StartIn << "\r\n";
    for (const std::string &Line : Lines) Out << Line << "\r\n";
  }
  fs::path Out = Root / ("out" + std::to_string(Number));
  fs::create_directories(Out);
  std::vector<std::string> Args;
  for (size_t I = 0; I < VolumeOptions.size(); I++)
    Args.push_back("--volume=" + (Root / ("vol" + std::to_string(I))).string() + VolumeOptions[I]);
  Args.push_back("--volume=" + ScriptDir.string());
  if (!Options.Keys.empty()) {
    std::ofstream KeyFile(Out / "keys", std::ios::binary);
    KeyFile << Options.Keys;
    Args.push_back("--key-script=" + (Out / "keys").string());
  }
  if (!Options.VarFile.empty()) Args.push_back("--var-file=" + Options.VarFile);
  if (!Options.Screen.empty()) Args.push_back("--screen=" + Options.Screen);
  for (const std::string &Arg : Options.HostArgs) Args.push_back(Arg);
  // Volumes are numbered in the order they are passed: with vol0 and vol1 the script's volume is
  // third, giving "FS2:". ScriptMapping replaces this when a test needs another name.
  std::string ScriptMapping =
      Options.ScriptMapping.empty() ? "FS" + std::to_string(ScriptVolume) + ":" : Options.ScriptMapping;
  // The -exit option makes the shell end after the script, which Spawn relies on because it waits
  // without a time limit. An interactive run does not start run.nsh, so its input, including
  // whatever ends the shell, has to come from elsewhere, such as Keys.
  std::string LoadOptions =
      Options.Interactive ? "Shell.efi " + Options.ShellOptions + " -nostartup"
                          : "Shell.efi " + Options.ShellOptions + " -exit " + ScriptMapping + "\\run.nsh";
  Args.push_back("--load-options=" + LoadOptions);
  Args.push_back(GetParam().ShellImage);

  ShellRun Run = Spawn(Args, Out, Options.Namespace);
  // OutputOf and Output need the script to find the echoes, and Spawn does not know it.
  Run.Script = Lines;
  return Run;
}

}  // namespace shell_test
