// The host platform: a firmware core for Linux that runs UEFI images (PE32+ files and
// host shared objects) with boot services, runtime services, consoles and a machine model.
//
// One platform is active at a time (the services reach it through Platform::Current()).
#pragma once

#include <Library/HostMachineSeam.h>
#include <Uefi.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct Core;

struct PlatformConfig {
  // Virtual time (timers fire as it is advanced; Stall and idle waits advance it) or the
  // host's monotonic clock.
  bool VirtualClock = true;
  // Initial text mode size; a size that is not a standard mode is added as a mode.
  unsigned Columns = 80;
  unsigned Rows = 25;
  // Variables are loaded from and saved to this file when it is not empty.
  std::string VariableFile;
  // Key script fed to the console input (see README.md for the syntax).
  std::string KeyScript;
  // Draw the screen on the terminal with ANSI sequences and read keys from it (raw mode).
  bool Interactive = false;
  // GetTime answers this time plus the elapsed virtual time; unset: the host clock.
  std::optional<EFI_TIME> FixedTime;
  // Echo debug port output to stderr as it arrives.
  bool EchoDebugLog = false;
  // GetTime and SetTime answer EFI_DEVICE_ERROR, as a clock that cannot be read does.
  bool ClockFails = false;
  // The value of the volatile global variable "OsIndicationsSupported" (bit 0: the
  // firmware can stop in its setup screens on the next start); unset: no variable.
  // zorn-host sets 1 unless told otherwise.
  std::optional<uint64_t> OsIndicationsSupported;
  // The machine's memory in bytes: pool and page allocations and PE images beyond it fail
  // with EFI_OUT_OF_RESOURCES.
  uint64_t MemorySize = 1ull << 30;
};

// How a run of an image ended.
struct RunResult {
  EFI_STATUS Status = EFI_SUCCESS;
  std::u16string ExitData;
  // The run was stopped by the platform: an assertion report, a fault in the image,
  // a wait that can never end, a reset.
  bool Failed = false;
  std::string FailureText;
  bool Reset = false;
  EFI_RESET_TYPE ResetType = EfiResetCold;
  EFI_STATUS ResetStatus = EFI_SUCCESS;
  std::vector<uint8_t> ResetData;
  // The image waited for a key after the key script ran out (not a failure: the usual
  // end of a scripted session).
  bool InputExhausted = false;
};

struct ScreenCell {
  char16_t Char = u' ';
  uint8_t Attribute = 0x07;
};

// A port of the machine model: Width is 1, 2 or 4.
struct PortDevice {
  std::function<uint32_t(uint16_t Port, uint8_t Width)> Read;
  std::function<void(uint16_t Port, uint8_t Width, uint32_t Value)> Write;
};

// Finds the bytes of an image named by a device path that no file system on a handle
// serves. Returns EFI_NOT_FOUND to let the next source try.
using ImageSource =
    std::function<EFI_STATUS(const EFI_DEVICE_PATH_PROTOCOL *Path, std::vector<uint8_t> &Data)>;

// Gives the whole device path (device nodes, a file-path node, the end node) under which
// LoadImageFile loads the host file Path, as a device that serves the file would name
// it; empty when the file is on no such device.
using ImageLocator = std::function<std::vector<uint8_t>(const std::string &Path)>;

class Platform {
 public:
  explicit Platform(const PlatformConfig &Config = {});
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  static Platform *Current();

  EFI_SYSTEM_TABLE *SystemTable();
  EFI_BOOT_SERVICES *BootServices();
  EFI_RUNTIME_SERVICES *RuntimeServices();
  // The handle of the platform itself: the parent of images it loads, an agent for opens.
  EFI_HANDLE FirmwareHandle();

  // Images. Paths are host file names. A file that an image locator places on a device
  // is loaded from that device (DeviceHandle and FilePath as the locator's path gives
  // them); any other is loaded from the platform's own handle, which then carries a
  // vendor device path, with a file-path node holding the host name as FilePath. LoadOptions
  // become the image's load options (UCS-2, terminated).
  EFI_STATUS LoadImageFile(const std::string &Path, EFI_HANDLE *Image,
                           const std::u16string &LoadOptions = u"");
  RunResult StartImage(EFI_HANDLE Image);
  RunResult RunImageFile(const std::string &Path, const std::u16string &LoadOptions = u"");
  EFI_STATUS UnloadImage(EFI_HANDLE Image);
  void AddImageSource(ImageSource Source);
  void AddImageLocator(ImageLocator Locator);

  // Runs Hook when the platform is destroyed, before its services stop (hooks run last
  // added first): stand-ins remove and free what they installed there.
  void AtTeardown(std::function<void()> Hook);

  // Protocols and memory for stand-ins.
  EFI_STATUS InstallProtocol(EFI_HANDLE *Handle, const EFI_GUID &Guid, void *Interface);
  EFI_STATUS UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface);
  // Pool that an image may free with FreePool.
  void *AllocatePool(size_t Size, EFI_MEMORY_TYPE Type = EfiBootServicesData);
  // Of the next pool and page allocations, this many succeed, then all fail (-1: never).
  void FailAllocationsAfter(long Count);
  size_t LivePoolAllocations() const;
  // Bytes of the machine's memory in use now, and the most in use at any time.
  uint64_t MemoryInUse() const;
  uint64_t PeakMemory() const;
  // Whether an allocation failed because the machine's memory was used up.
  bool MemoryRefused() const;
  // A range the memory map reports beside the allocations and images (reserved, ACPI,
  // MMIO, OEM and OS types): a description only, no memory stands behind it.
  void AddMemoryRange(EFI_MEMORY_TYPE Type, uint64_t Base, uint64_t Pages, uint64_t Attribute);

  // Console input.
  void FeedKeys(std::string_view Script);
  // Console output.
  unsigned Columns() const;
  unsigned Rows() const;
  // Adds a text mode of that size to the console output (QueryMode and SetMode offer it
  // from then on) and returns its number; a size already offered returns that mode.
  unsigned AddTextMode(unsigned Columns, unsigned Rows);
  ScreenCell Cell(unsigned Column, unsigned Row) const;
  // One UTF-8 line per row, trailing blanks removed.
  std::vector<std::string> ScreenLines() const;
  std::string ScreenText() const;
  // The screen as {Snap} records it: one UTF-8 line per row (trailing blanks removed),
  // then one line per row of two hexadecimal digits per cell, its attribute.
  std::string ScreenSnapshot() const;
  // Runs Hook at each {Snap} of the key script, once the image waits with no key queued.
  void OnSnap(std::function<void()> Hook);
  // Every string that reached the console output, in order, as UTF-8: independent of
  // the screen size, scrolling and cursor moves (line ends as the image wrote them).
  std::string Transcript() const;

  // A host descriptor (a network link) that the platform watches at every poll point
  // (Stall, CheckEvent, WaitForEvent, ReadKeyStroke) and while the image idles: Ready runs
  // when Fd can be read, or when Pending (optional) answers true. While any descriptor is
  // watched, virtual time follows real time and jumps to the next timer only after the
  // links have been quiet (no NoteTraffic) for 20 ms.
  void WatchDescriptor(int Fd, std::function<void()> Ready, std::function<bool()> Pending = {});
  void UnwatchDescriptor(int Fd);
  // Traffic on a watched link: the quiet window starts again.
  void NoteTraffic();
  // The task priority level the platform runs at now.
  EFI_TPL CurrentTpl() const;

  // Time, in 100 ns units.
  void AdvanceTime(uint64_t Units);
  uint64_t Now() const;

  // Variables.
  // Runs before every SetVariable that passed its own checks; a status other than
  // EFI_SUCCESS is SetVariable's answer and nothing is stored (locks, injected faults).
  using VariableWriteCheck = std::function<EFI_STATUS(const std::u16string &Name, const EFI_GUID &Guid,
                                                      uint32_t Attributes, size_t Size)>;
  void AddVariableWriteCheck(VariableWriteCheck Check);
  // Stores a variable as SetVariable would, without the checks (a platform's own setting).
  EFI_STATUS WriteVariable(const std::u16string &Name, const EFI_GUID &Guid, uint32_t Attributes,
                           const std::vector<uint8_t> &Data);
  bool ReadVariable(const std::u16string &Name, const EFI_GUID &Guid, std::vector<uint8_t> &Data,
                    uint32_t *Attributes = nullptr) const;
  std::string DumpVariables() const;
  EFI_STATUS SaveVariables() const;

  // The DXE services' Dispatch: Handler answers it (EFI_SUCCESS when it started
  // drivers); without one it answers EFI_NOT_FOUND, nothing to dispatch.
  void SetDispatchHandler(std::function<EFI_STATUS()> Handler);
  // The console handle: the simple text input and output of the screen grid and its
  // device path.
  EFI_HANDLE ConsoleHandle() const;

  // Machine model.
  const std::string &DebugLog() const;
  void AddPort(uint16_t First, uint16_t Count, PortDevice Device);
  void SetMsr(uint32_t Index, uint64_t Value);
  uint64_t Msr(uint32_t Index) const;
  HOST_MACHINE_MODEL *MachineModel();

  Core &Internals() { return *Core_; }

 private:
  std::unique_ptr<Core> Core_;
};

// Whether Path can serve as PlatformConfig::VariableFile: missing, empty, or a file of
// saved variables (any other file is neither read nor replaced).
bool VariableFileUsable(const std::string &Path);
// Whether every record of the variable file at Path reads whole (true too for a file that
// is missing, empty or no variable file); false with Error giving the offset of the first
// damaged record.
bool VariableFileIntact(const std::string &Path, std::string &Error);

// Checks a key script (HostPkg/README.md gives the syntax): false with Error naming the
// line and column of an unknown key name, an empty one or a "{" without its "}".
// HasSnap, when given, is set when the script holds a {Snap}.
bool CheckKeyScript(std::string_view Script, std::string &Error, bool *HasSnap = nullptr);

// Text helpers shared by stand-ins and tests.
std::string Utf8FromUcs2(std::u16string_view Text);
std::u16string Ucs2FromUtf8(std::string_view Text);
// A file-path media node with Name, then the end node; the caller owns the bytes.
std::vector<uint8_t> FilePathDevicePath(const std::u16string &Name);
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path);

}  // namespace host
