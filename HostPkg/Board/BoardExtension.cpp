// zorn-host's board: the serial ports ("--serial FILE|pty", one per option) and the
// firmware's own ranges of the memory map (reserved, runtime, ACPI, MMIO, OEM and OS
// types), with "--memory-range" adding more.
#include <HostPlatform/Extension.h>
#include <HostPlatform/Platform.h>

#include <cstdio>
#include <memory>

#include "BoardOptions.h"
#include "SerialPort.h"

namespace host_board {

namespace {

constexpr size_t kMaxSerialPorts = 4;

std::vector<std::string> &SerialTargets() {
  static auto *Targets = new std::vector<std::string>;
  return *Targets;
}

std::vector<MemoryRangeSpec> &ExtraRanges() {
  static auto *Ranges = new std::vector<MemoryRangeSpec>;
  return *Ranges;
}

EFI_STATUS SetUp(host::Platform &P) {
  for (const MemoryRangeSpec &Range : DefaultMemoryRanges()) {
    P.AddMemoryRange(Range.Type, Range.Base, Range.Pages, Range.Attribute);
  }
  for (const MemoryRangeSpec &Range : ExtraRanges()) {
    P.AddMemoryRange(Range.Type, Range.Base, Range.Pages, Range.Attribute);
  }
  auto Ports = std::make_shared<std::vector<std::unique_ptr<SerialPort>>>();
  for (const std::string &Target : SerialTargets()) {
    std::string Error;
    std::unique_ptr<SerialPort> Port = SerialPort::Open(Target, Error);
    if (Port == nullptr) {
      std::fprintf(stderr, "zorn-host: %s\n", Error.c_str());
      return EFI_DEVICE_ERROR;
    }
    EFI_STATUS Status = Port->Install(P.BootServices(), (UINT32)Ports->size());
    if (EFI_ERROR(Status)) return Status;
    if (!Port->SlaveName().empty()) {
      std::fprintf(stderr, "zorn-host: COM%zu is %s\n", Ports->size() + 1, Port->SlaveName().c_str());
    }
    Ports->push_back(std::move(Port));
  }
  P.AtTeardown([Ports]() mutable { Ports.reset(); });
  return EFI_SUCCESS;
}

host::ExtensionRegistrar gBoard(
    {"board",
     {{"serial", "FILE|pty", "a serial port whose bytes go to FILE or to a new pseudo-terminal (up to 4)",
       [](const std::string &Value, std::string &Error) {
         if (Value.empty()) {
           Error = "--serial needs a file name or pty";
           return false;
         }
         if (SerialTargets().size() >= kMaxSerialPorts) {
           Error = "at most 4 serial ports";
           return false;
         }
         SerialTargets().push_back(Value);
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
