// zorn-host's board: the serial ports ("--serial FILE|pty", one per option) and the
// firmware's own ranges of the memory map (reserved, runtime, ACPI, MMIO, OEM and OS
// types), with "--memory-range" adding more.
#include <HostPlatform/Extension.h>
#include <HostPlatform/Platform.h>

#include <cstdio>
#include <memory>

#include "BoardOptions.h"
#include "SerialPort.h"
#include "TerminalStandIn.h"

namespace host_board {

namespace {

// Checked in the "serial" handler before a target is stored, so SetUp never has more than four
// targets to open.
constexpr size_t kMaxSerialPorts = 4;

struct SerialTarget {
  std::string Target;
  int Uid;  // -1: the port's index
};

// The function-local static is built on first call and the vector is never deleted, so no
// destructor can run while another static object still uses it. ExtraRanges below works the same
// way.
std::vector<SerialTarget> &SerialTargets() {
  static auto *Targets = new std::vector<SerialTarget>;
  return *Targets;
}

// "FILE|pty[,uid=N]": the target and the UID (decimal, below 2^31), -1 when not given.
bool ParseSerialTarget(const std::string &Value, SerialTarget &Out, std::string &Error) {
  Out = {Value, -1};
  // The search runs from the end, so only the last ",uid=" counts: "pty,uid=3" gives Comma 3 and
  // the number "3" from position 8, while "a,uid=1,uid=2" keeps "a,uid=1" as its target.
  size_t Comma = Value.rfind(",uid=");
  if (Comma == std::string::npos) return true;
  std::string Number = Value.substr(Comma + 5);
  // Nine digits at most means at most 999999999, which fits an int, so std::stoi below cannot
  // throw.
  if (Number.empty() || Number.size() > 9 || Number.find_first_not_of("0123456789") != std::string::npos) {
    Error = "--serial: uid must be a decimal number below 10^9";
    return false;
  }
  Out = {Value.substr(0, Comma), std::stoi(Number)};
  // Catches a value such as ",uid=1"; a wholly empty value is refused earlier, in the option
  // handler.
  if (Out.Target.empty()) {
    Error = "--serial needs a file name or pty";
    return false;
  }
  return true;
}

std::vector<MemoryRangeSpec> &ExtraRanges() {
  static auto *Ranges = new std::vector<MemoryRangeSpec>;
  return *Ranges;
}

// Needs the option handlers to have run already, since it reads the lists they fill.
EFI_STATUS SetUp(host::Platform &P) {
  for (const MemoryRangeSpec &Range : DefaultMemoryRanges()) {
    P.AddMemoryRange(Range.Type, Range.Base, Range.Pages, Range.Attribute);
  }
  for (const MemoryRangeSpec &Range : ExtraRanges()) {
    P.AddMemoryRange(Range.Type, Range.Base, Range.Pages, Range.Attribute);
  }
  auto Ports = std::make_shared<std::vector<std::unique_ptr<SerialPort>>>();
  for (const SerialTarget &Target : SerialTargets()) {
    std::string Error;
    std::unique_ptr<SerialPort> Port = SerialPort::Open(Target.Target, Error);
    // Returning early destroys Ports, and each destructor uninstalls and closes a port that was
    // already set up.
    if (Port == nullptr) {
      std::fprintf(stderr, "zorn-host: %s\n", Error.c_str());
      return EFI_DEVICE_ERROR;
    }
    UINT32 Index = (UINT32)Ports->size();
    // An unset UID falls back to the position: "a,uid=7" followed by "b" gives UIDs 7 and 1.
    EFI_STATUS Status = Port->Install(P.BootServices(), Index, Target.Uid < 0 ? Index : (UINT32)Target.Uid);
    if (EFI_ERROR(Status)) return Status;
    if (!Port->SlaveName().empty()) {
      // The port is not in the list yet, so size + 1 is its own number: the first port prints
      // COM1.
      std::fprintf(stderr, "zorn-host: COM%zu is %s\n", Ports->size() + 1, Port->SlaveName().c_str());
    }
    Ports->push_back(std::move(Port));
  }
  // Console paths through a port's terminal connect to the terminal stand-in.
  std::shared_ptr<TerminalStandIn> Terminals;
  if (!Ports->empty()) {
    Terminals = std::make_shared<TerminalStandIn>();
    EFI_STATUS Status = Terminals->Install(P.BootServices());
    if (EFI_ERROR(Status)) return Status;
  }
  // The lambda's copies keep ports and terminals alive after SetUp returns. Terminals go first
  // because their children sit on the port handles; mutable is needed to reset the captured
  // pointers.
  P.AtTeardown([Ports, Terminals]() mutable {
    Terminals.reset();
    Ports.reset();
  });
  return EFI_SUCCESS;
}

// The constructor runs during static initialization and hands over the option handlers together
// with SetUp.
host::ExtensionRegistrar gBoard(
    {"board",
     {{"serial", "FILE|pty[,uid=N]",
       "a serial port whose bytes go to FILE or to a new pseudo-terminal (up to 4); its ACPI UID is N, "
       "else its index",
       [](const std::string &Value, std::string &Error) {
         if (Value.empty()) {
           Error = "--serial needs a file name or pty";
           return false;
         }
         // The count is tested before the text is parsed, so a fifth option gets this message even
         // when its value is malformed.
         if (SerialTargets().size() >= kMaxSerialPorts) {
           Error = "at most 4 serial ports";
           return false;
         }
         SerialTarget Target;
         if (!ParseSerialTarget(Value, Target, Error)) return false;
         SerialTargets().push_back(Target);
         return true;
       }},
      {"memory-range", "TYPE,BASE,PAGES[,ATTR]",
       "one more range of the memory map (numbers decimal or 0x hexadecimal; no memory behind it)",
       [](const std::string &Value, std::string &Error) {
         MemoryRangeSpec Range;
         if (!ParseMemoryRange(Value, Range, Error)) return false;
         ExtraRanges().push_back(Range);
         return true;
       }}},
     SetUp});

}  // namespace

}  // namespace host_board
