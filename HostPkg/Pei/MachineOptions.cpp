/*
 * Turns command-line arguments into the settings of an emulated machine and hands back what it
 * does not know. One pass walks the arguments; small parsers check the sizes, processor counts and
 * firmware configuration files, and each of those two-part values is split at its first comma.
 * Errors travel as text, with an empty string for success. The first error ends the pass, and
 * settings made before it stay in Options.
 */
#include "MachineOptions.h"

#include <fstream>
#include <iterator>

namespace zorn_pei {
namespace {

// Takes decimal digits only, so signs and blanks are refused. The limit of 19 digits rules out
// overflow, as 9999999999999999999 is still below 2^64. Value may hold a partial number after a
// failure: "12x" leaves 12.
bool ParseUnsigned(const std::string &Text, uint64_t &Value) {
  if (Text.empty() || Text.size() > 19) return false;
  Value = 0;
  for (char C : Text) {
    if (C < '0' || C > '9') return false;
    Value = Value * 10 + (uint64_t)(C - '0');
  }
  return true;
}

// A size as the hypervisor takes it: a plain number is MiB; suffixes K, M, G, T.
bool ParseSize(std::string Text, uint64_t &Bytes) {
  uint64_t Shift = 20;
  if (!Text.empty()) {
    switch (Text.back()) {
      case 'K':
      case 'k':
        Shift = 10;
        Text.pop_back();
        break;
      case 'M':
      case 'm':
        Shift = 20;
        Text.pop_back();
        break;
      case 'G':
      case 'g':
        Shift = 30;
        Text.pop_back();
        break;
      case 'T':
      case 't':
        Shift = 40;
        Text.pop_back();
        break;
      default:
        break;
    }
  }
  uint64_t Value = 0;
  // Bounding the number before the shift keeps the shift from overflowing: 2^20 shifted by 40 is
  // 2^60. It also refuses 2097152K, although 2G is accepted.
  if (!ParseUnsigned(Text, Value) || Value == 0 || Value > (1ull << 20)) return false;
  Bytes = Value << Shift;
  // Bytes is written before this check, so a refused size still reaches the caller's variable.
  // 1024K passes as exactly 1 MiB; 512K and 2T fail.
  return Bytes >= (1ull << 20) && Bytes <= (1ull << 40);
}

std::string ParseSmp(const std::string &Text, MachineOptions &Options) {
  // Without a comma the whole text is the count. "4,maxcpus=8" gives "4" here and "maxcpus=8"
  // below.
  std::string Count = Text.substr(0, Text.find(','));
  uint64_t Cpus = 0;
  if (!ParseUnsigned(Count, Cpus) || Cpus == 0 || Cpus > 288) return "--smp: bad processor count";
  uint64_t MaxCpus = Cpus;
  // Compares lengths to find a comma, so "4," also gets here and fails on its empty remainder.
  if (Count.size() < Text.size()) {
    std::string Extra = Text.substr(Count.size() + 1);
    if (Extra.rfind("maxcpus=", 0) != 0 || !ParseUnsigned(Extra.substr(8), MaxCpus) || MaxCpus < Cpus ||
        MaxCpus > 288) {
      return "--smp: expected N[,maxcpus=M] with N <= M <= 288";
    }
  }
  Options.Cpus = (unsigned)Cpus;
  Options.MaxCpus = (unsigned)MaxCpus;
  return "";
}

std::string ParseFwCfg(const std::string &Text, MachineOptions &Options) {
  // The first comma ends the name, so a name cannot contain one but a value can:
  // "name=a,string=b,c" stores "b,c".
  size_t Comma = Text.find(',');
  if (Text.rfind("name=", 0) != 0 || Comma == std::string::npos) {
    return "--fw-cfg: expected name=N,file=F or name=N,string=S";
  }
  FwCfgFile File;
  File.Name = Text.substr(5, Comma - 5);
  // Directory entries hold 55 characters and a NUL.
  if (File.Name.empty() || File.Name.size() > 55) return "--fw-cfg: a name of 1 to 55 characters";
  std::string Source = Text.substr(Comma + 1);
  if (Source.rfind("string=", 0) == 0) {
    std::string Value = Source.substr(7);
    // No NUL is added, and an empty string gives a file of zero bytes.
    File.Data.assign(Value.begin(), Value.end());
  } else if (Source.rfind("file=", 0) == 0) {
    std::ifstream In(Source.substr(5), std::ios::binary);
    if (!In) return "--fw-cfg: cannot read " + Source.substr(5);
    File.Data.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  } else {
    return "--fw-cfg: expected file= or string= after the name";
  }
  for (FwCfgFile &Existing : Options.FwCfgFiles) {
    if (Existing.Name == File.Name) return "--fw-cfg: " + File.Name + " given twice";
  }
  Options.FwCfgFiles.push_back(std::move(File));
  return "";
}

}  // namespace

std::string ParseMachineOptions(const std::vector<std::string> &Args, MachineOptions &Options,
                                std::vector<std::string> &Rest) {
  for (size_t Index = 0; Index < Args.size(); Index++) {
    const std::string &Arg = Args[Index];
    // Steps Index past the value, so it is never read as an option itself: "-m --sev" fails as a
    // bad size.
    auto Value = [&](std::string &Out) {
      if (Index + 1 >= Args.size()) return false;
      Out = Args[++Index];
      return true;
    };
    std::string Text;
    std::string Error;
    if (Arg == "--machine") {
      if (!Value(Text)) return "--machine: pc or q35";
      if (Text == "pc")
        Options.Machine = MachineType::Pc;
      else if (Text == "q35")
        Options.Machine = MachineType::Q35;
      else
        return "--machine: pc or q35";
    } else if (Arg == "-m") {
      if (!Value(Text) || !ParseSize(Text, Options.MemoryBytes)) return "-m: a size from 1M to 1T";
    } else if (Arg == "--smp") {
      if (!Value(Text)) return "--smp: expected N[,maxcpus=M]";
      Error = ParseSmp(Text, Options);
    } else if (Arg == "--fw-cfg") {
      if (!Value(Text)) return "--fw-cfg: expected name=N,file=F or name=N,string=S";
      Error = ParseFwCfg(Text, Options);
    } else if (Arg == "--fw-cfg-fault") {
      if (!Value(Text)) return "--fw-cfg-fault: signature, bitmap or dma";
      // The option can be repeated, and the faults add up.
      if (Text == "signature")
        Options.FwCfgBadSignature = true;
      else if (Text == "bitmap")
        Options.FwCfgZeroBitmap = true;
      else if (Text == "dma")
        Options.FwCfgDmaError = true;
      else
        return "--fw-cfg-fault: signature, bitmap or dma";
    } else if (Arg == "--fw-cfg-dma") {
      if (!Value(Text) || (Text != "on" && Text != "off")) return "--fw-cfg-dma: on or off";
      Options.FwCfgDma = Text == "on";
    } else if (Arg == "--serial-file") {
      if (!Value(Text)) return "--serial-file: a file name";
      Options.SerialFile = Text;
    } else if (Arg == "--sev") {
      Options.Sev = true;
    } else if (Arg == "--xen") {
      Options.Xen = true;
    } else if (Arg == "--no-s3") {
      Options.S3Disabled = true;
    } else if (Arg == "--bsp-flag-writable") {
      Options.BspFlagWritable = true;
    } else {
      // Keeps the order. The value of an unknown option arrives as an argument of its own and
      // normally lands here too.
      Rest.push_back(Arg);
    }
    if (!Error.empty()) return Error;
  }
  return "";
}

}  // namespace zorn_pei
