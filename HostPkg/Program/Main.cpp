// zorn-host: runs one image on a machine described by command-line flags and/or a small
// config file, and exits with the image's status.
#include <HostPlatform/Extension.h>
#include <HostPlatform/Platform.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

// Exit codes besides the image's own (see HostPkg/README.md).
constexpr int kUsage = 64;
constexpr int kCannotLoad = 65;
constexpr int kRunFailed = 70;

struct Settings {
  host::PlatformConfig Config;
  std::string Image;
  std::u16string LoadOptions;
  std::string DumpScreen, DumpVars, DumpLog, Transcript;
};

int ExitCode(EFI_STATUS Status) {
  if (Status == EFI_SUCCESS) return 0;
  if (EFI_ERROR(Status)) return 128 | (int)(Status & 0x3F);
  return Status < 32 ? (int)Status : 31;
}

bool ParseTime(const std::string &Text, EFI_TIME &Time) {
  unsigned Y, Mo, D, H, Mi, S;
  if (sscanf(Text.c_str(), "%u-%u-%u %u:%u:%u", &Y, &Mo, &D, &H, &Mi, &S) != 6) return false;
  Time = {(UINT16)Y, (UINT8)Mo, (UINT8)D, (UINT8)H, (UINT8)Mi, (UINT8)S, 0, 0, EFI_UNSPECIFIED_TIMEZONE,
          0,         0};
  return Y >= 1900 && Y <= 9999 && Mo >= 1 && Mo <= 12 && D >= 1 && D <= 31 && H < 24 && Mi < 60 && S < 60;
}

std::string ReadFile(const std::string &Name, bool &Ok) {
  std::ifstream In(Name, std::ios::binary);
  Ok = static_cast<bool>(In);
  return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

std::vector<host::ProgramOption> CoreOptions(Settings &S, bool &Help, int Depth);

bool Apply(std::vector<host::ProgramOption> &Options, const std::string &Name, const std::string *Value,
           bool &UsedValue, std::string &Error) {
  for (host::ProgramOption &Option : Options) {
    if (Option.Name != Name) continue;
    UsedValue = !Option.Argument.empty();
    if (UsedValue && Value == nullptr) {
      Error = "--" + Name + " needs " + Option.Argument;
      return false;
    }
    return Option.Handle(UsedValue ? *Value : std::string(), Error);
  }
  Error = "unknown option --" + Name;
  return false;
}

std::vector<host::ProgramOption> AllOptions(Settings &S, bool &Help, int Depth) {
  std::vector<host::ProgramOption> Options = CoreOptions(S, Help, Depth);
  for (host::Extension &Item : host::Extensions()) {
    Options.insert(Options.end(), Item.Options.begin(), Item.Options.end());
  }
  return Options;
}

bool ReadConfig(const std::string &File, Settings &S, bool &Help, int Depth, std::string &Error) {
  bool Ok = false;
  std::string Text = ReadFile(File, Ok);
  if (!Ok || Depth > 4) {
    Error = "cannot read config file " + File;
    return false;
  }
  std::vector<host::ProgramOption> Options = AllOptions(S, Help, Depth + 1);
  std::istringstream Lines(Text);
  std::string Line;
  int Number = 0;
  while (std::getline(Lines, Line)) {
    Number++;
    size_t Start = Line.find_first_not_of(" \t");
    if (Start == std::string::npos || Line[Start] == '#') continue;
    size_t Space = Line.find_first_of(" \t", Start);
    std::string Name = Line.substr(Start, Space == std::string::npos ? std::string::npos : Space - Start);
    std::string Value;
    if (Space != std::string::npos) {
      size_t ValueStart = Line.find_first_not_of(" \t", Space);
      if (ValueStart != std::string::npos) Value = Line.substr(ValueStart);
      while (!Value.empty() && (Value.back() == ' ' || Value.back() == '\r')) Value.pop_back();
    }
    bool Used = false;
    if (!Apply(Options, Name, &Value, Used, Error)) {
      Error = File + ":" + std::to_string(Number) + ": " + Error;
      return false;
    }
  }
  return true;
}

std::vector<host::ProgramOption> CoreOptions(Settings &S, bool &Help, int Depth) {
  auto Set = [](std::string &Target) {
    return [&Target](const std::string &Value, std::string &) {
      Target = Value;
      return true;
    };
  };
  return {
      {"config", "FILE", "read options from FILE: one \"name value\" per line, # for comments",
       [&S, &Help, Depth](const std::string &Value, std::string &Error) {
         return ReadConfig(Value, S, Help, Depth, Error);
       }},
      {"var-file", "FILE", "keep non-volatile variables in FILE between runs", Set(S.Config.VariableFile)},
      {"keys", "SCRIPT", "type SCRIPT on the console (see README.md)",
       [&S](const std::string &Value, std::string &) {
         S.Config.KeyScript += Value;
         return true;
       }},
      {"key-script", "FILE", "type the key script in FILE",
       [&S](const std::string &Value, std::string &Error) {
         bool Ok = false;
         S.Config.KeyScript += ReadFile(Value, Ok);
         if (!Ok) Error = "cannot read key script " + Value;
         return Ok;
       }},
      {"screen", "COLSxROWS", "text screen size (default 80x25)",
       [&S](const std::string &Value, std::string &Error) {
         unsigned C = 0, R = 0;
         if (sscanf(Value.c_str(), "%ux%u", &C, &R) != 2 || C < 20 || R < 5 || C > 1000 || R > 1000) {
           Error = "bad screen size " + Value;
           return false;
         }
         S.Config.Columns = C;
         S.Config.Rows = R;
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
      {"time", "\"YYYY-MM-DD HH:MM:SS\"", "a fixed start time for GetTime",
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
         if (Value == "none") {
           S.Config.OsIndicationsSupported.reset();
           return true;
         }
         char *End = nullptr;
         unsigned long long Number = strtoull(Value.c_str(), &End, 0);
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
         S.Config.VirtualClock = false;
         return true;
       }},
      {"debug", "", "echo the debug port on stderr",
       [&S](const std::string &, std::string &) {
         S.Config.EchoDebugLog = true;
         return true;
       }},
      {"dump-screen", "FILE", "write the screen text to FILE at the end", Set(S.DumpScreen)},
      {"dump-vars", "FILE", "write the variables to FILE at the end", Set(S.DumpVars)},
      {"dump-log", "FILE", "write the debug log to FILE at the end", Set(S.DumpLog)},
      {"transcript", "FILE", "write every string sent to the console output, in order, as UTF-8, to FILE",
       Set(S.Transcript)},
      {"help", "", "show this help",
       [&Help](const std::string &, std::string &) {
         Help = true;
         return true;
       }},
  };
}

bool WriteFile(const std::string &Name, const std::string &Text) {
  if (Name.empty()) return true;
  std::ofstream Out(Name, std::ios::binary | std::ios::trunc);
  Out << Text;
  if (!Out) fprintf(stderr, "zorn-host: cannot write %s\n", Name.c_str());
  return static_cast<bool>(Out);
}

}  // namespace

int main(int Argc, char **Argv) {
  Settings S;
  bool Help = false;
  std::vector<host::ProgramOption> Options = AllOptions(S, Help, 0);
  for (int Index = 1; Index < Argc; Index++) {
    std::string Arg = Argv[Index];
    if (Arg.rfind("--", 0) == 0 && Arg.size() > 2) {
      std::string Name = Arg.substr(2), Value;
      bool Inline = false;
      size_t Equals = Name.find('=');
      if (Equals != std::string::npos) {
        Value = Name.substr(Equals + 1);
        Name.resize(Equals);
        Inline = true;
      }
      const std::string *ValuePtr = Inline ? &Value : (Index + 1 < Argc ? nullptr : nullptr);
      std::string Next;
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
      if (Used && !Inline) Index++;
    } else if (S.Image.empty()) {
      S.Image = Arg;
    } else {
      fprintf(stderr, "zorn-host: one image only (%s)\n", Arg.c_str());
      return kUsage;
    }
  }
  if (Help || S.Image.empty()) {
    fprintf(Help ? stdout : stderr, "usage: zorn-host [options] IMAGE\n");
    for (const host::ProgramOption &Option : Options) {
      fprintf(Help ? stdout : stderr, "  --%s %s\n      %s\n", Option.Name.c_str(), Option.Argument.c_str(),
              Option.Help.c_str());
    }
    return Help ? 0 : kUsage;
  }

  host::Platform Platform(S.Config);
  for (host::Extension &Item : host::Extensions()) {
    if (Item.Setup && EFI_ERROR(Item.Setup(Platform))) {
      fprintf(stderr, "zorn-host: %s could not be set up\n", Item.Name.c_str());
      return kUsage;
    }
  }
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = Platform.LoadImageFile(S.Image, &Image, S.LoadOptions);
  if (EFI_ERROR(Status)) {
    fprintf(stderr, "zorn-host: cannot load %s (status 0x%llx)\n", S.Image.c_str(),
            (unsigned long long)Status);
    return kCannotLoad;
  }
  host::RunResult Result = Platform.StartImage(Image);
  WriteFile(S.DumpScreen, Platform.ScreenText());
  WriteFile(S.DumpVars, Platform.DumpVariables());
  WriteFile(S.DumpLog, Platform.DebugLog());
  WriteFile(S.Transcript, Platform.Transcript());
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
    for (size_t I = 0; I + 1 < Result.ResetData.size(); I += 2) {
      char16_t C = (char16_t)(Result.ResetData[I] | (Result.ResetData[I + 1] << 8));
      if (C == 0) break;
      Text += C;
    }
    if (!Text.empty()) fprintf(stderr, "zorn-host: reset data \"%s\"\n", host::Utf8FromUcs2(Text).c_str());
    return ExitCode(Result.ResetStatus);
  }
  if (Result.InputExhausted) {
    fprintf(stderr, S.Config.Interactive ? "zorn-host: session left (Ctrl-])\n"
                                         : "zorn-host: the key script ended while the image waited for input\n");
    return 0;
  }
  if (!Result.ExitData.empty())
    fprintf(stderr, "zorn-host: %s\n", host::Utf8FromUcs2(Result.ExitData).c_str());
  return ExitCode(Result.Status);
}
