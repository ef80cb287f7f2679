// zorn-host: runs one image on a machine described by command-line flags and/or a small
// config file, and exits with the image's status.
#include <HostPlatform/Extension.h>
#include <HostPlatform/Platform.h>

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace {

// Exit codes besides the image's own (see HostPkg/README.md and --help).
constexpr int kUsage = 64;
// Used for the image and for a --driver alike: the file could be read, but LoadImageFile returned
// an error status.
constexpr int kCannotLoad = 65;
constexpr int kRunFailed = 70;
// Given only when the image itself runs out of keys; a driver that does so ends the run with
// kRunFailed.
constexpr int kInputExhausted = 75;

// Printed after the option list in the usage text. It restates the constants above and the
// arithmetic of ExitCode, so a change to either has to be made here too.
constexpr const char kExitCodes[] =
    "exit codes:\n"
    "  0        the image returned EFI_SUCCESS (or an interactive session was left with Ctrl-])\n"
    "  1..31    the image returned a warning status (larger warnings give 31)\n"
    "  128+N    the image returned an error status with code N (N = status & 63), e.g.\n"
    "           137 for EFI_OUT_OF_RESOURCES; after ResetSystem, the reset status the same way\n"
    "  64       bad usage: an unknown option, a bad value, a file that cannot be read\n"
    "  65       the image cannot be loaded (not a valid PE32+ or shared-object image)\n"
    "  70       the run failed: an assertion, a fault in the image, a wait no event can end\n"
    "  75       the key script ended while the image waited for input\n";

// Filled by the option handlers, which hold references to it, and read by main once parsing is
// over. It has to outlive the option tables built on it.
struct Settings {
  host::PlatformConfig Config;
  std::string Image;
  // Drivers loaded and started, in order, before Image; then every handle is connected.
  std::vector<std::string> Drivers;
  bool ReadyToBoot = false;  // signal the ready-to-boot group once the drivers run
  std::u16string LoadOptions;
  // An empty name means the option was not given, and WriteFile then writes nothing.
  std::string DumpScreen, DumpVars, DumpLog, Transcript, DumpStats;
  std::string DumpScreens;  // the screens of the key script's {Snap}s
  // Compared with DumpScreens only after all options are parsed, since the two options may come in
  // either order.
  bool HasSnap = false;
  std::set<std::string> ConfigFiles;  // the config files being read, for include loops
};

// Squeezes a 64-bit status into the 8 bits a process can return. Errors land in 128 to 191, so
// they cannot meet the warnings: EFI_ABORTED, code 21, gives 128 + 21 = 149, while a warning of 40
// gives 31.
int ExitCode(EFI_STATUS Status) {
  if (Status == EFI_SUCCESS) return 0;
  if (EFI_ERROR(Status)) return 128 | (int)(Status & 0x3F);
  return Status < 32 ? (int)Status : 31;
}

// "YYYY-MM-DD HH:MM:SS", optionally followed by the zone in minutes (EFI_TIME's sign)
// and the daylight byte, which the clock then answers as they are.
bool ParseTime(const std::string &Text, EFI_TIME &Time) {
  unsigned Y, Mo, D, H, Mi, S, Daylight = 0;
  int Zone = EFI_UNSPECIFIED_TIMEZONE;
  // The result counts the fields converted: 6 for date and time alone, 7 with a zone, 8 with the
  // daylight byte. Fields left out keep the defaults set above.
  int Fields = sscanf(Text.c_str(), "%u-%u-%u %u:%u:%u %d %u", &Y, &Mo, &D, &H, &Mi, &S, &Zone, &Daylight);
  if (Fields < 6) return false;
  // Time is overwritten before the ranges are checked, so a caller may use it only when the result
  // is true. The two zeros before the zone are the first padding byte and the nanoseconds.
  Time = {(UINT16)Y, (UINT8)Mo, (UINT8)D,    (UINT8)H,        (UINT8)Mi, (UINT8)S,
          0,         0,         (INT16)Zone, (UINT8)Daylight, 0};
  bool ZoneOk = Zone == EFI_UNSPECIFIED_TIMEZONE || (Zone >= -1440 && Zone <= 1440);
  // The checks use the wide values as they were read, not the narrowed fields: a month of 257 is
  // refused here, although its UINT8 copy in Time would be 1.
  return Y >= 1900 && Y <= 9999 && Mo >= 1 && Mo <= 12 && D >= 1 && D <= 31 && H < 24 && Mi < 60 && S < 60 &&
         ZoneOk && Daylight <= 0xFF;
}

// Option files are small; anything larger is not one.
constexpr off_t kMaxOptionFileSize = 64 << 20;

// Why Name cannot be read as a regular file, or "" when it can.
std::string Unreadable(const std::string &Name) {
  // stat follows symbolic links, so a link to a regular file passes. Permissions are not examined;
  // a file that may not be opened shows up in ReadFile as a read error.
  struct stat St;
  if (stat(Name.c_str(), &St) != 0) return strerror(errno);
  if (S_ISDIR(St.st_mode)) return "is a directory";
  if (!S_ISREG(St.st_mode)) return "is not a regular file";
  // The limit of 67108864 bytes is itself allowed. It holds for images and drivers too, because
  // main and the driver option also call this function.
  if (St.st_size > kMaxOptionFileSize) return "is too large";
  return "";
}

// The text of a regular file; false with Error ("cannot read WHAT NAME: why") otherwise.
bool ReadFile(const std::string &Name, const std::string &What, std::string &Text, std::string &Error) {
  std::string Why = Unreadable(Name);
  if (Why.empty()) {
    std::ifstream In(Name, std::ios::binary);
    if (In) {
      Text.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
      if (!In.bad()) return true;
    }
    Why = "read error";
  }
  Error = "cannot read " + What + " " + Name + ": " + Why;
  return false;
}

// A file the run writes: it may be missing, but not a directory or a special file.
std::function<bool(const std::string &, std::string &)> OutputFile(std::string &Target, const char *What) {
  // The handler keeps a reference to Target and the bare pointer What, so both must live as long
  // as the option table. It only checks and stores the name; nothing is created or opened here.
  return [&Target, What](const std::string &Value, std::string &Error) {
    struct stat St;
    // A failing stat is accepted, as the file may not exist yet. The empty name is tested first,
    // and St is then never filled, which is why the message below also tests for it before looking
    // at St.
    if (Value.empty() || (stat(Value.c_str(), &St) == 0 && !S_ISREG(St.st_mode))) {
      Error = std::string("cannot use ") + What + " " + Value +
              (Value.empty()         ? ": no file name"
               : S_ISDIR(St.st_mode) ? ": is a directory"
                                     : ": not a regular file");
      return false;
    }
    Target = Value;
    return true;
  };
}

// A size with an optional K, M or G suffix (powers of 1024).
bool ParseSize(const std::string &Text, uint64_t &Out) {
  // strtoull would skip leading blanks and take a sign, turning "-1" into a huge number, so the
  // text has to start with a digit.
  if (Text.empty() || Text[0] < '0' || Text[0] > '9') return false;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  char *End = nullptr;
  unsigned long long Value = strtoull(Text.c_str(), &End, 10);
  if (errno != 0) return false;
  unsigned Shift = 0;
  // Whatever follows the digits must be a known suffix as a whole: "12Q" leaves "Q" and is
  // refused.
  std::string Suffix = End;
  if (Suffix == "K" || Suffix == "KiB") {
    Shift = 10;
  } else if (Suffix == "M" || Suffix == "MiB") {
    Shift = 20;
  } else if (Suffix == "G" || Suffix == "GiB") {
    Shift = 30;
  } else if (!Suffix.empty()) {
    return false;
  }
  // Tests for overflow before shifting. With G the largest number accepted is 17179869183, since
  // one more would need bit 64.
  if (Value > (ULLONG_MAX >> Shift)) return false;
  Out = (uint64_t)Value << Shift;
  return true;
}

// Declared early because the functions form a cycle: the config handler in CoreOptions calls
// ReadConfig, which calls AllOptions, which calls CoreOptions again.
std::vector<host::ProgramOption> CoreOptions(Settings &S, bool &Help, int Depth);

// Runs the handler of the first option with this name. UsedValue tells the caller whether the
// option takes a value, so that main knows if the following argument was consumed. A null Value
// means none was available.
bool Apply(std::vector<host::ProgramOption> &Options, const std::string &Name, const std::string *Value,
           bool &UsedValue, std::string &Error) {
  for (host::ProgramOption &Option : Options) {
    if (Option.Name != Name) continue;
    UsedValue = !Option.Argument.empty();
    if (UsedValue && Value == nullptr) {
      Error = "--" + Name + " needs " + Option.Argument;
      return false;
    }
    // An option without an argument gets an empty string, even when the caller had a value at
    // hand.
    return Option.Handle(UsedValue ? *Value : std::string(), Error);
  }
  Error = "unknown option --" + Name;
  return false;
}

// Core options come first, and Apply stops at the first match, so an extension option with the
// name of a core option is not reached.
std::vector<host::ProgramOption> AllOptions(Settings &S, bool &Help, int Depth) {
  std::vector<host::ProgramOption> Options = CoreOptions(S, Help, Depth);
  for (host::Extension &Item : host::Extensions()) {
    Options.insert(Options.end(), Item.Options.begin(), Item.Options.end());
  }
  return Options;
}

// Applies the lines in order, as if they were given on the command line at this point.
// S.ConfigFiles holds the chain of files currently open, not all files ever read, so one file may
// be included twice in a row but not from within itself.
bool ReadConfig(const std::string &File, Settings &S, bool &Help, int Depth, std::string &Error) {
  std::string Text;
  if (!ReadFile(File, "config file", Text, Error)) return false;
  char Resolved[PATH_MAX];
  // The resolved path makes different spellings of one file, or a link to it, count as the same.
  // If it cannot be resolved, the name serves as given.
  std::string Identity = realpath(File.c_str(), Resolved) != nullptr ? Resolved : File;
  if (S.ConfigFiles.count(Identity) != 0) {
    Error = "config file " + File + " includes itself";
    return false;
  }
  // A file named on the command line has depth 0, so eight files can be nested and the ninth is
  // refused. The loop test comes first, so a short loop gets its own message.
  if (Depth >= 8) {
    Error = "config files nest too deep at " + File;
    return false;
  }
  S.ConfigFiles.insert(Identity);
  // Built anew for this file, because the config handler carries its depth by value and a nested
  // include must see one more.
  std::vector<host::ProgramOption> Options = AllOptions(S, Help, Depth + 1);
  std::istringstream Lines(Text);
  std::string Line;
  int Number = 0;
  while (std::getline(Lines, Line)) {
    Number++;
    size_t Start = Line.find_first_not_of(" \t");
    // A # starts a comment only as the first character after the indentation; later in the line it
    // belongs to the name or value.
    if (Start == std::string::npos || Line[Start] == '#') continue;
    size_t Space = Line.find_first_of(" \t", Start);
    std::string Name = Line.substr(Start, Space == std::string::npos ? std::string::npos : Space - Start);
    std::string Value;
    if (Space != std::string::npos) {
      size_t ValueStart = Line.find_first_not_of(" \t", Space);
      // Blanks inside the value stay: "load-options Shell.efi -nomap" passes "Shell.efi -nomap"
      // without quotes. Spaces and carriage returns at the end are trimmed next.
      if (ValueStart != std::string::npos) Value = Line.substr(ValueStart);
      while (!Value.empty() && (Value.back() == ' ' || Value.back() == '\r')) Value.pop_back();
    }
    bool Used = false;
    // The value pointer is never null here, so an option written without its value reaches the
    // handler with an empty string, and refusing that is up to the handler.
    if (!Apply(Options, Name, &Value, Used, Error)) {
      // Each level puts its own place in front, so a nested error shows the whole path: "a.conf:1:
      // b.conf:2: config file a.conf includes itself".
      Error = File + ":" + std::to_string(Number) + ": " + Error;
      return false;
    }
  }
  // Taken off once the file is done, so that a later line elsewhere may include it again. On the
  // error paths it stays, but the run ends there.
  S.ConfigFiles.erase(Identity);
  return true;
}

// The handlers act as soon as an option is met, so order counts: scripts and drivers add up, other
// settings keep the last value. A "clock virtual" after "interactive" switches virtual time back
// on.
std::vector<host::ProgramOption> CoreOptions(Settings &S, bool &Help, int Depth) {
  return {
      {"config", "FILE", "read options from FILE: one \"name value\" per line, # for comments",
       [&S, &Help, Depth](const std::string &Value, std::string &Error) {
         return ReadConfig(Value, S, Help, Depth, Error);
       }},
      {"var-file", "FILE", "keep non-volatile variables in FILE between runs (created when missing)",
       [&S](const std::string &Value, std::string &Error) {
         // The handler is made and called on the spot: it checks the path and stores it. The two
         // checks below then look at the contents, first whether it is a variable file at all,
         // then whether its records are whole.
         if (!OutputFile(S.Config.VariableFile, "variable file")(Value, Error)) return false;
         if (!host::VariableFileUsable(Value)) {
           Error = "cannot use variable file " + Value + ": not a variable file (it is left as it is)";
           return false;
         }
         // A damaged file is refused whole: a run would see only part of it.
         std::string Damage;
         if (!host::VariableFileIntact(Value, Damage)) {
           Error = "cannot use variable file " + Value + ": " + Damage + " (it is left as it is)";
           return false;
         }
         return true;
       }},
      {"keys", "SCRIPT", "type SCRIPT on the console (key syntax: HostPkg/README.md)",
       [&S](const std::string &Value, std::string &Error) {
         if (!host::CheckKeyScript(Value, Error, &S.HasSnap)) {
           Error = "bad key script in --keys: " + Error;
           return false;
         }
         // Appended, so several --keys and --key-script options form one script in the order
         // given. Each piece is checked on its own before it is joined.
         S.Config.KeyScript += Value;
         return true;
       }},
      {"key-script", "FILE", "type the key script in FILE",
       [&S](const std::string &Value, std::string &Error) {
         std::string Text;
         if (!ReadFile(Value, "key script", Text, Error)) return false;
         if (!host::CheckKeyScript(Text, Error, &S.HasSnap)) {
           Error = "bad key script " + Value + ": " + Error;
           return false;
         }
         S.Config.KeyScript += Text;
         return true;
       }},
      {"screen", "COLSxROWS", "text screen size, 20x5 to 1000x1000 (default 80x25)",
       [&S](const std::string &Value, std::string &Error) {
         unsigned C = 0, R = 0;
         int Used = 0;
         // The skipped x and the %n do not count, so 2 means both numbers were read. Used must
         // cover the whole text: for "80x25x3" it is 5 of 7 characters, so that is refused. The
         // digit test keeps out the blanks and signs that %u would take.
         if (sscanf(Value.c_str(), "%u%*1[x]%u%n", &C, &R, &Used) != 2 || (size_t)Used != Value.size() ||
             Value[0] < '0' || Value[0] > '9' || C < 20 || R < 5 || C > 1000 || R > 1000) {
           Error = "bad screen size " + Value + " (COLSxROWS, 20x5 to 1000x1000)";
           return false;
         }
         S.Config.Columns = C;
         S.Config.Rows = R;
         return true;
       }},
      {"driver", "IMAGE",
       "load and start the driver IMAGE before the image (repeatable, in order; from its volume when it lies "
       "inside a --volume), then connect every controller",
       [&S](const std::string &Value, std::string &Error) {
         // Checked while parsing, so a missing driver is a usage error (64), and no machine has
         // been built yet.
         std::string Why = Unreadable(Value);
         if (!Why.empty()) {
           Error = "cannot read driver " + Value + ": " + Why;
           return false;
         }
         S.Drivers.push_back(Value);
         return true;
       }},
      {"ready-to-boot", "",
       "signal the ready-to-boot event group after the drivers started, before the image",
       [&S](const std::string &, std::string &) {
         S.ReadyToBoot = true;
         return true;
       }},
      {"load-options", "TEXT", "the image's load options",
       [&S](const std::string &Value, std::string &) {
         S.LoadOptions = host::Ucs2FromUtf8(Value);
         return true;
       }},
      {"clock", "virtual|real", "virtual time (default) or the host's clock",
       [&S](const std::string &Value, std::string &Error) {
         if (Value != "virtual" && Value != "real") {
           Error = "clock is virtual or real";
           return false;
         }
         S.Config.VirtualClock = Value == "virtual";
         return true;
       }},
      {"time", "\"YYYY-MM-DD HH:MM:SS [ZONE [DAYLIGHT]]\"",
       "a fixed start time for GetTime, with its time zone (minutes, 2047 local) and daylight byte",
       [&S](const std::string &Value, std::string &Error) {
         EFI_TIME Time;
         if (!ParseTime(Value, Time)) {
           Error = "bad time " + Value;
           return false;
         }
         S.Config.FixedTime = Time;
         return true;
       }},
      {"os-indications-supported", "VALUE|none",
       "the value of OsIndicationsSupported (default 1: boot to the firmware's setup), none for no variable",
       [&S](const std::string &Value, std::string &Error) {
         // Clears the default of 1 that main sets before parsing.
         if (Value == "none") {
           S.Config.OsIndicationsSupported.reset();
           return true;
         }
         char *End = nullptr;
         // Base 0 takes hexadecimal with 0x and octal with a leading 0, so "0x10" is 16 and "010"
         // is 8.
         unsigned long long Number = strtoull(Value.c_str(), &End, 0);
         // An empty text leaves End at the terminator just as a complete number does, so it needs
         // its own test.
         if (Value.empty() || *End != 0) {
           Error = "bad OsIndicationsSupported value " + Value;
           return false;
         }
         S.Config.OsIndicationsSupported = Number;
         return true;
       }},
      {"interactive", "", "draw on this terminal and read keys from it; real time; Ctrl-] leaves",
       [&S](const std::string &, std::string &) {
         S.Config.Interactive = true;
         // Goes with the terminal setting: a session typed by a person runs on real time.
         S.Config.VirtualClock = false;
         return true;
       }},
      {"clock-fails", "", "GetTime and SetTime answer EFI_DEVICE_ERROR",
       [&S](const std::string &, std::string &) {
         S.Config.ClockFails = true;
         return true;
       }},
      {"debug", "", "echo the debug port on stderr",
       [&S](const std::string &, std::string &) {
         S.Config.EchoDebugLog = true;
         return true;
       }},
      {"memory", "SIZE",
       "the machine's memory for pool, pages and PE images: bytes or with K, M, G (default 1G); the peak "
       "is reported with --debug and when an allocation did not fit",
       [&S](const std::string &Value, std::string &Error) {
         uint64_t Size = 0;
         // Both bounds are allowed. "4K" is 4096, well under the 1048576 bytes of 1M, and is
         // refused.
         if (!ParseSize(Value, Size) || Size < (1u << 20) || Size > (1ull << 40)) {
           Error = "bad memory size " + Value + " (1M to 1024G)";
           return false;
         }
         S.Config.MemorySize = Size;
         return true;
       }},
      {"dump-screen", "FILE", "write the screen text to FILE at the end",
       OutputFile(S.DumpScreen, "screen dump")},
      {"dump-screens", "FILE",
       "append the screen (text, then attributes as two hex digits a cell) to FILE at each {Snap} of the "
       "key script",
       OutputFile(S.DumpScreens, "screen snapshots")},
      {"dump-vars", "FILE", "write the variables to FILE at the end",
       OutputFile(S.DumpVars, "variable dump")},
      {"dump-log", "FILE", "write the debug log to FILE at the end", OutputFile(S.DumpLog, "log dump")},
      {"dump-stats", "FILE",
       "write the machine's memory in use and its peak (bytes) and the live pool allocations to FILE at the "
       "end",
       OutputFile(S.DumpStats, "statistics dump")},
      {"transcript", "FILE", "write every string sent to the console output, in order, as UTF-8, to FILE",
       OutputFile(S.Transcript, "transcript")},
      {"help", "", "show this help",
       [&Help](const std::string &, std::string &) {
         // Only notes the wish; parsing goes on, so a bad option after --help still ends with the
         // usage code.
         Help = true;
         return true;
       }},
  };
}

// Connects every handle recursively, as firmware does once its drivers are started, so
// that drivers given with --driver find the controllers they manage.
void ConnectAll(host::Platform &Platform) {
  EFI_BOOT_SERVICES *Bs = Platform.BootServices();
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  // Without a handle list nothing is connected, and the run goes on without a message.
  if (EFI_ERROR(Bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) return;
  // The status is ignored, since many handles have no driver to take them and that is no failure.
  // TRUE makes the connection recursive, which reaches child handles created along the way that
  // are not in this list.
  for (UINTN Index = 0; Index < Count; Index++) Bs->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
  // LocateHandleBuffer allocates the array from pool and leaves freeing it to the caller.
  Bs->FreePool(Handles);
}

// Loads and starts each --driver; 0, or the exit code that ends the run.
int StartDrivers(host::Platform &Platform, const std::vector<std::string> &Drivers) {
  for (const std::string &Driver : Drivers) {
    EFI_HANDLE Image = nullptr;
    // Drivers get no load options; --load-options is for the image alone.
    EFI_STATUS Status = Platform.LoadImageFile(Driver, &Image);
    if (EFI_ERROR(Status)) {
      fprintf(stderr, "zorn-host: cannot load driver %s (status 0x%llx)\n", Driver.c_str(),
              (unsigned long long)Status);
      return kCannotLoad;
    }
    host::RunResult Result = Platform.StartImage(Image);
    // Each of these ends the run: a failure, a reset or missing input counts even if Status itself
    // holds no error.
    if (Result.Failed || Result.Reset || Result.InputExhausted || EFI_ERROR(Result.Status)) {
      // The longest text is 9 characters, 16 hex digits and the terminator, 26 in all.
      char Code[40];
      snprintf(Code, sizeof(Code), "status 0x%llx", (unsigned long long)Result.Status);
      std::string Why = Result.Failed           ? Result.FailureText
                        : Result.Reset          ? "it reset the machine"
                        : Result.InputExhausted ? "it waited for input after the key script ended"
                                                : Code;
      fprintf(stderr, "zorn-host: driver %s failed: %s\n", Driver.c_str(), Why.c_str());
      return kRunFailed;
    }
  }
  // Done once, after the last driver started, so that all of them are present when the controllers
  // are offered.
  if (!Drivers.empty()) ConnectAll(Platform);
  return 0;
}

// An event of type EVT_NOTIFY_SIGNAL must have a notification function, though here only the other
// members of the group have work to do.
VOID EFIAPI NoNotify(EFI_EVENT, VOID *) {}

// As a boot manager does before it starts a boot option: every member of the group runs.
void SignalReadyToBoot(host::Platform &Platform) {
  EFI_BOOT_SERVICES *Bs = Platform.BootServices();
  EFI_EVENT Event = nullptr;
  if (EFI_ERROR(Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NoNotify, nullptr,
                                  &gEfiEventReadyToBootGuid, &Event)))
    return;
  // Signalling one member signals its whole group, so this private event is enough to run the
  // notifications that drivers registered. It is closed right after, and theirs stay.
  Bs->SignalEvent(Event);
  Bs->CloseEvent(Event);
}

// Replaces the file's content. A failure is reported on stderr, but main ignores the result, so a
// dump that cannot be written does not change the exit code.
bool WriteFile(const std::string &Name, const std::string &Text) {
  if (Name.empty()) return true;
  std::ofstream Out(Name, std::ios::binary | std::ios::trunc);
  Out << Text;
  if (!Out) fprintf(stderr, "zorn-host: cannot write %s\n", Name.c_str());
  return static_cast<bool>(Out);
}

}  // namespace

// Parses all options, checks what needs them together, builds the machine, starts the drivers and
// then the image, writes the dumps and picks the exit code. A return before the image starts
// writes none of the end-of-run dumps.
int main(int Argc, char **Argv) {
  Settings S;
  // Like firmware, the program offers booting to its setup screens.
  S.Config.OsIndicationsSupported = 1;
  bool Help = false;
  std::vector<host::ProgramOption> Options = AllOptions(S, Help, 0);
  for (int Index = 1; Index < Argc; Index++) {
    std::string Arg = Argv[Index];
    // Anything else, such as "--" alone or a name with a single dash, is taken as the image name.
    if (Arg.rfind("--", 0) == 0 && Arg.size() > 2) {
      std::string Name = Arg.substr(2), Value;
      bool Inline = false;
      // Splits at the first equals sign only, so "--load-options=a=b" gives the value "a=b".
      size_t Equals = Name.find('=');
      if (Equals != std::string::npos) {
        Value = Name.substr(Equals + 1);
        Name.resize(Equals);
        Inline = true;
      }
      const std::string *ValuePtr = Inline ? &Value : (Index + 1 < Argc ? nullptr : nullptr);
      std::string Next;
      // The next argument is offered before it is known whether the option wants it; Apply answers
      // that through Used.
      if (!Inline && Index + 1 < Argc) {
        Next = Argv[Index + 1];
        ValuePtr = &Next;
      }
      bool Used = false;
      std::string Error;
      if (!Apply(Options, Name, ValuePtr, Used, Error)) {
        fprintf(stderr, "zorn-host: %s\n", Error.c_str());
        return kUsage;
      }
      // Skips the next argument only if it was consumed: after "--memory 16M" the 16M is passed
      // over, while after "--debug IMAGE" the image name is still to be read.
      if (Used && !Inline) Index++;
    } else if (S.Image.empty()) {
      S.Image = Arg;
    } else {
      fprintf(stderr, "zorn-host: one image only (%s)\n", Arg.c_str());
      return kUsage;
    }
  }
  // Help that was asked for goes to stdout with code 0; the same text for a missing image goes to
  // stderr with the usage code.
  if (Help || S.Image.empty()) {
    FILE *Out = Help ? stdout : stderr;
    fprintf(Out,
            "usage: zorn-host [options] IMAGE\n"
            "Runs IMAGE (a PE32+ file or a host shared object) and exits with its status.\n"
            "Options also work as \"name value\" lines in a --config file.\n");
    for (const host::ProgramOption &Option : Options) {
      fprintf(Out, "  --%s %s\n      %s\n", Option.Name.c_str(), Option.Argument.c_str(),
              Option.Help.c_str());
    }
    fputs(kExitCodes, Out);
    return Help ? 0 : kUsage;
  }
  if (S.HasSnap && S.DumpScreens.empty()) {
    fprintf(stderr, "zorn-host: the key script's {Snap} needs --dump-screens FILE\n");
    return kUsage;
  }
  // Tested before the machine exists, so an unreadable image gives 64 and no driver has run.
  // Contents that cannot be loaded give 65 later.
  std::string Why = Unreadable(S.Image);
  if (!Why.empty()) {
    fprintf(stderr, "zorn-host: cannot read image %s: %s\n", S.Image.c_str(), Why.c_str());
    return kUsage;
  }

  host::Platform Platform(S.Config);
  for (host::Extension &Item : host::Extensions()) {
    // Setup is optional for an extension. It runs before the first driver starts, so drivers and
    // image meet the machine with the extensions set up.
    if (Item.Setup && EFI_ERROR(Item.Setup(Platform))) {
      fprintf(stderr, "zorn-host: %s could not be set up\n", Item.Name.c_str());
      return kUsage;
    }
  }
  if (int Code = StartDrivers(Platform, S.Drivers); Code != 0) return Code;
  // Comes after the drivers, whose notifications for this event exist only once they have run.
  if (S.ReadyToBoot) SignalReadyToBoot(Platform);
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = Platform.LoadImageFile(S.Image, &Image, S.LoadOptions);
  if (EFI_ERROR(Status)) {
    fprintf(stderr, "zorn-host: cannot load %s (status 0x%llx)\n", S.Image.c_str(),
            (unsigned long long)Status);
    return kCannotLoad;
  }
  if (!S.DumpScreens.empty()) {
    // Empties the file first, because the callback only appends and would otherwise add to the
    // snapshots of an earlier run.
    WriteFile(S.DumpScreens, "");
    // Count lives in the callback and starts at 0, so the first heading is "== snap 1". S and
    // Platform are captured by reference and both last until main returns.
    Platform.OnSnap([&S, &Platform, Count = 0]() mutable {
      std::ofstream Out(S.DumpScreens, std::ios::binary | std::ios::app);
      Out << "== snap " << ++Count << "\n" << Platform.ScreenSnapshot();
    });
  }
  host::RunResult Result = Platform.StartImage(Image);
  // The dumps come before the result is examined, so a run that failed or reset still leaves its
  // screen, log and transcript.
  WriteFile(S.DumpScreen, Platform.ScreenText());
  WriteFile(S.DumpVars, Platform.DumpVariables());
  WriteFile(S.DumpLog, Platform.DebugLog());
  WriteFile(S.Transcript, Platform.Transcript());
  WriteFile(S.DumpStats, "memory-in-use " + std::to_string(Platform.MemoryInUse()) + "\nmemory-peak " +
                             std::to_string(Platform.PeakMemory()) + "\nlive-pool-allocations " +
                             std::to_string(Platform.LivePoolAllocations()) + "\n");
  // Shifting by 10 turns bytes into KiB: a machine of 16M is shown as 16384 KiB.
  if (S.Config.EchoDebugLog || Platform.MemoryRefused()) {
    fprintf(stderr, "zorn-host: memory: peak %llu KiB of %llu KiB%s\n",
            (unsigned long long)(Platform.PeakMemory() >> 10),
            (unsigned long long)(S.Config.MemorySize >> 10),
            Platform.MemoryRefused() ? ", allocations refused for lack of memory" : "");
  }
  // The order of these tests decides the code: a failure comes before a reset, then missing input,
  // and the image's own status counts only when none of them happened.
  if (Result.Failed) {
    fprintf(stderr, "zorn-host: %s\n", Result.FailureText.c_str());
    return kRunFailed;
  }
  if (Result.Reset) {
    fprintf(stderr, "zorn-host: reset (type %u, status 0x%llx, %zu bytes of data)\n",
            (unsigned)Result.ResetType, (unsigned long long)Result.ResetStatus, Result.ResetData.size());
    // Reset data that begins with a UCS-2 text (as the shell's reset command passes it)
    // is shown as that text.
    std::u16string Text;
    // Reads two bytes at a time, low byte first, up to a zero character; an odd last byte is left
    // out. The bytes 6F 00 6B 00 00 00 give "ok".
    for (size_t I = 0; I + 1 < Result.ResetData.size(); I += 2) {
      char16_t C = (char16_t)(Result.ResetData[I] | (Result.ResetData[I + 1] << 8));
      if (C == 0) break;
      Text += C;
    }
    if (!Text.empty()) fprintf(stderr, "zorn-host: reset data \"%s\"\n", host::Utf8FromUcs2(Text).c_str());
    return ExitCode(Result.ResetStatus);
  }
  if (Result.InputExhausted) {
    // Leaving an interactive session arrives here as exhausted input as well, but it is a normal
    // end and gives 0.
    if (S.Config.Interactive) {
      fprintf(stderr, "zorn-host: session left (Ctrl-])\n");
      return 0;
    }
    fprintf(stderr, "zorn-host: the key script ended while the image waited for input\n");
    return kInputExhausted;
  }
  if (!Result.ExitData.empty())
    fprintf(stderr, "zorn-host: %s\n", host::Utf8FromUcs2(Result.ExitData).c_str());
  return ExitCode(Result.Status);
}
