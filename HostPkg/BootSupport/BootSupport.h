// Stand-ins that the boot manager relies on: the status-code runtime interface (every
// report recorded), the variable-lock interface, faults injected into SetVariable, the
// console variables, a second, removable text console, and drivers that the first
// Dispatch of the DXE services starts. Set up by zorn-host at start (library
// HostBootSupportExtension); tests call InstallBootSupport on their own platform.
#pragma once

#include <HostPlatform/Platform.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host_boot {

struct VariableFault {
  std::u16string Name;  // SetVariable of this name (any GUID) fails
  EFI_STATUS Status = EFI_DEVICE_ERROR;
};

// One row of the memory-type sizing: the pages the last boot chose (the HOB) and the
// pages in use now (the table).
struct MemoryTypeRow {
  uint32_t Type = 0;
  uint32_t Previous = 0;
  uint32_t Current = 0;
};

// A network load-file device (--load-file PATH,file=HOSTFILE|disk=DIRECTORY[,short]).
struct LoadFileDeviceOptions {
  std::string Path;           // the device's path, as text
  std::string File;           // served as a file
  std::string DiskDirectory;  // served as a disk image whose RAM disk holds this directory
  bool Short = false;         // delivers half of what it announced
};

// A file of the host firmware volume (--fv-file GUID:HOSTFILE[:raw]).
struct FirmwareFileOptions {
  EFI_GUID Name{};
  std::string HostFile;
  bool Raw = false;  // a raw file: no PE32 section, ReadFile only
};

// When the variable-lock interface appears (--variable-lock): with the other services at
// start, on its own handle once LateDelayMs of virtual time have passed (a driver that
// wants it must notice the install), or never.
enum class VariableLockInstall { AtStart, Late, Off };

struct BootSupportOptions {
  VariableLockInstall VariableLock = VariableLockInstall::AtStart;
  uint32_t LateDelayMs = 10;
  std::string StatusCodeDump;  // file written when the platform ends; empty: none
  std::vector<VariableFault> VariableFaults;
  std::vector<std::string> DispatchImages;  // host files of drivers for the first Dispatch
  bool SecondConsole = false;
  std::optional<uint32_t> BootMode;        // the hand-off HOB's boot mode; unset: as it is
  std::vector<MemoryTypeRow> MemoryTypes;  // non-empty: the memory-type GUID HOB and table
  bool BootLogo = false;                   // the boot-logo interface, its calls logged
  // The platform boot-manager interface: the refresh keeps this many automatic options.
  std::optional<uint32_t> PlatformKeeps;
  std::vector<LoadFileDeviceOptions> LoadFiles;
  bool RamDisk = false;  // the RAM disk interface without a load-file device
  std::vector<FirmwareFileOptions> FirmwareFiles;
};

struct StatusCodeRecord {
  uint32_t Type = 0;
  uint32_t Value = 0;
  uint32_t Instance = 0;
  EFI_GUID Caller{};
  bool HasData = false;
  EFI_GUID DataType{};
  std::vector<uint8_t> Data;  // the bytes after the data header
};

// One line per report: "TYPE VALUE INSTANCE CALLER DATATYPE DATA" (hexadecimal; "-"
// for a missing caller, data type or data).
std::string StatusCodeLine(const StatusCodeRecord &Record);

class BootSupport {
 public:
  std::vector<StatusCodeRecord> StatusCodes;
  std::vector<std::pair<std::u16string, EFI_GUID>> Locked;
  std::u16string SecondConsoleText;  // what reached the second console
  EFI_HANDLE SecondConsoleHandle = nullptr;
  unsigned Dispatches = 0;  // calls of Dispatch
};

// Installs the stand-ins on P (removed at its teardown) and returns their state, which
// lives as long as P.
BootSupport &InstallBootSupport(host::Platform &P, const BootSupportOptions &Options);

// The boot events a test checks, written to the debug log as "[host] ..." lines: the
// ready-to-boot event group signalled ("ready to boot"), every SetWatchdogTimer
// ("watchdog SECONDS"), every SetBootLogo ("boot logo cleared" or "boot logo WxH at X,Y")
// and each platform refresh ("platform refresh N -> M"). The hand-off HOB's boot mode and
// the memory-type HOB and table come from Options. Called by InstallBootSupport.
void InstallBootEvents(host::Platform &P, const BootSupportOptions &Options);

// The load-file devices of Options and the RAM disk interface (with a load-file device or
// Options.RamDisk). Called by InstallBootSupport.
void InstallLoadFileDevices(host::Platform &P, const BootSupportOptions &Options);
bool ParseLoadFileDevice(const std::string &Text, LoadFileDeviceOptions &Device, std::string &Error);

// The firmware volume of Options.FirmwareFiles (FirmwareFiles.cpp), when there are any.
void InstallFirmwareFiles(host::Platform &P, const BootSupportOptions &Options);
bool ParseFirmwareFile(const std::string &Text, FirmwareFileOptions &File, std::string &Error);

// "TYPE:PREVIOUS:CURRENT[,TYPE:PREVIOUS:CURRENT...]", numbers decimal or 0x-hexadecimal.
bool ParseMemoryTypes(const std::string &Text, std::vector<MemoryTypeRow> &Rows, std::string &Error);

// "NAME" or "NAME:STATUS" (STATUS a name such as EFI_WRITE_PROTECTED, or a number).
bool ParseVariableFault(const std::string &Text, VariableFault &Fault, std::string &Error);

}  // namespace host_boot
