// The state of the host platform, shared by the files that implement its services.
#pragma once

#include <HostPlatform/Platform.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SimplePointer.h>

#include <signal.h>

#include <csetjmp>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "PoolTable.h"

namespace host {

inline bool operator==(const EFI_GUID &A, const EFI_GUID &B) {
  return __builtin_memcmp(&A, &B, sizeof(EFI_GUID)) == 0;
}
inline bool GuidLess(const EFI_GUID &A, const EFI_GUID &B) {
  return __builtin_memcmp(&A, &B, sizeof(EFI_GUID)) < 0;
}

// Fills Path with one hardware vendor node naming Guid and the end node: the path of a
// device the platform provides itself (the console, the host files outside every device).
// It refills the vector in place, so a path of the same size keeps its buffer.
void SetVendorNodeDevicePath(std::vector<uint8_t> &Path, const EFI_GUID &Guid);

struct OpenEntry {
  EFI_HANDLE Agent;
  EFI_HANDLE Controller;
  UINT32 Attributes;
  UINT32 Count;
};

struct InterfaceEntry {
  EFI_GUID Guid;
  void *Interface;
  std::vector<OpenEntry> Opens;
};

struct HandleRec {
  uint64_t Signature;
  std::list<InterfaceEntry> Interfaces;
};

struct Registration {
  EFI_GUID Guid;
  EFI_EVENT Event;
  std::deque<EFI_HANDLE> Pending;
};

struct EventRec {
  UINT32 Type = 0;
  EFI_TPL Tpl = 0;
  EFI_EVENT_NOTIFY Notify = nullptr;
  void *Context = nullptr;
  bool HasGroup = false;
  EFI_GUID Group{};
  bool Signaled = false;
  bool Queued = false;
  bool TimerArmed = false;
  uint64_t Deadline = 0;
  uint64_t Period = 0;
};

enum class ImageKind { Pe, SharedObject };

struct ImageRec {
  std::string TempPath;  // the shared-object copy this image was loaded from
  EFI_HANDLE Handle = nullptr;
  ImageKind Kind = ImageKind::Pe;
  EFI_LOADED_IMAGE_PROTOCOL Loaded{};
  std::vector<uint8_t> FilePath;         // LoadedImage.FilePath
  std::vector<uint8_t> LoadedImagePath;  // loaded-image device path
  std::vector<char16_t> Options;
  EFI_IMAGE_ENTRY_POINT Entry = nullptr;
  void *Mapping = nullptr;  // PE: the mmap of the image
  size_t MappingSize = 0;
  void *Library = nullptr;  // shared object: the dlopen handle
  bool Started = false;
  bool Finished = false;
  std::string Name;
};

struct StartFrame {
  jmp_buf Jump;
  ImageRec *Image;
  EFI_STATUS Status;
  UINTN ExitDataSize;
  CHAR16 *ExitData;
};

struct PageRange {
  uint64_t Base;
  uint64_t Pages;
  EFI_MEMORY_TYPE Type;
};

struct Variable {
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Attributes;
  std::vector<uint8_t> Data;
};

struct PointerEvent {
  INT32 Dx = 0, Dy = 0;
  bool Left = false;
  uint64_t KeysBefore = 0;  // keys of the script before it: it is seen once they are read
};

struct ScriptItem {
  enum Kind { Key, WaitIdle, Pointer, Snap } What;
  EFI_KEY_DATA Data;
  PointerEvent Move{};
};

struct KeyNotify {
  EFI_KEY_DATA Data;
  EFI_KEY_NOTIFY_FUNCTION Function;
};

struct TextMode {
  unsigned Columns, Rows;
};

struct Core {
  explicit Core(Platform &Owner, const PlatformConfig &Config);
  ~Core();

  Platform &Owner;
  PlatformConfig Config;

  EFI_SYSTEM_TABLE St{};
  EFI_BOOT_SERVICES Bs{};
  EFI_RUNTIME_SERVICES Rt{};
  std::vector<EFI_CONFIGURATION_TABLE> ConfigTables;
  // Run (last added first) when the platform is destroyed, while its services still work.
  std::vector<std::function<void()>> TeardownHooks;
  std::vector<uint8_t> HobList;
  std::vector<uint8_t> DxeServices;
  std::u16string Vendor = u"Zorn host platform";
  EFI_HANDLE FirmwareHandle = nullptr;
  void UpdateTableCrcs();
  void SyncConfigurationTable();

  // Protocol database.
  std::vector<HandleRec *> Handles;  // creation order
  std::unordered_set<const void *> LiveHandles;
  std::list<Registration> Registrations;
  bool IsHandle(EFI_HANDLE Handle) const { return Handle != nullptr && LiveHandles.count(Handle) != 0; }
  InterfaceEntry *FindInterface(EFI_HANDLE Handle, const EFI_GUID &Guid);
  EFI_STATUS Install(EFI_HANDLE *Handle, const EFI_GUID &Guid, void *Interface);
  EFI_STATUS Uninstall(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface);
  EFI_STATUS DisconnectDrivers(EFI_HANDLE Handle, InterfaceEntry &Entry);
  void NotifyRegistrations(const EFI_GUID &Guid, EFI_HANDLE Handle);
  EFI_STATUS Connect(EFI_HANDLE Controller, EFI_HANDLE *DriverImages, EFI_DEVICE_PATH_PROTOCOL *Remaining,
                     bool Recursive, int Depth);
  EFI_STATUS Disconnect(EFI_HANDLE Controller, EFI_HANDLE Driver, EFI_HANDLE Child);
  EFI_STATUS LocateDevicePath(const EFI_GUID &Guid, EFI_DEVICE_PATH_PROTOCOL **Path, EFI_HANDLE *Device);

  // Memory.
  PoolTable Pool;
  std::map<uint64_t, PageRange> Pages;
  std::vector<EFI_MEMORY_DESCRIPTOR> ReportedRanges;
  long AllocationsLeft = -1;
  UINTN MapKey = 1;
  // The machine's memory: pool, pages and PE image mappings are charged against
  // Config.MemorySize, and an allocation that does not fit fails as on a real machine.
  uint64_t MemoryUsed = 0;
  uint64_t MemoryPeak = 0;
  uint64_t MemoryRefusals = 0;
  bool TakeMemory(uint64_t Bytes);
  void GiveMemory(uint64_t Bytes);
  bool AllocationAllowed();
  EFI_STATUS AllocPool(EFI_MEMORY_TYPE Type, UINTN Size, void **Buffer);
  EFI_STATUS FreePool(void *Buffer);

  // Events, TPL and time.
  std::unordered_set<const void *> LiveEvents;
  std::vector<EventRec *> Events;
  std::deque<EventRec *> NotifyQueue[TPL_HIGH_LEVEL + 1];
  EFI_TPL Tpl = TPL_APPLICATION;
  uint64_t VirtualNow = 0;
  uint64_t RealStart = 0;
  uint64_t MonotonicCount = 0;
  uint64_t WatchdogDeadline = 0;
  bool IsEvent(EFI_EVENT Event) const { return Event != nullptr && LiveEvents.count(Event) != 0; }
  // The console's key events (simple and extended text input).
  bool IsKeyEvent(EFI_EVENT Event) const;
  uint64_t NowUnits() const;
  void Signal(EventRec *Event);
  void QueueNotify(EventRec *Event);
  void DispatchAbove(EFI_TPL Level);
  EFI_TPL Raise(EFI_TPL NewTpl);
  void Restore(EFI_TPL OldTpl);
  void FireTimers();
  bool NextDeadline(uint64_t *Deadline) const;
  void AdvanceTo(uint64_t Target);
  void Poll();
  bool Idle();

  // Host descriptors the platform watches (network links, Platform::WatchDescriptor).
  // While any is watched, virtual time follows real time and jumps ahead to the next
  // deadline only once the links have been quiet for QuietWindow.
  struct WatchedDescriptor {
    int Fd;
    std::function<void()> Ready;
    std::function<bool()> Pending;
  };
  static constexpr uint64_t QuietWindow = 200000;  // 20 ms in 100 ns units
  std::vector<WatchedDescriptor> Watched;
  bool InWatch = false;
  // The current WaitForEvent includes a console key event: with no input to come and no
  // timer, that wait can never end, links or not.
  bool WaitingForKeys = false;
  uint64_t LastReal = 0;     // RealUnits() when virtual time last followed real time
  uint64_t LastTraffic = 0;  // RealUnits() of the last traffic on a watched link
  static uint64_t RealUnits();
  void FollowRealTime();
  bool LinkQuiet() const { return RealUnits() - LastTraffic >= QuietWindow; }
  // Waits up to Timeout (100 ns units) for a watched descriptor and runs the handlers of
  // those that are ready; whether any was.
  bool PollWatched(uint64_t Timeout);

  // Images.
  std::unordered_map<EFI_HANDLE, ImageRec *> Images;
  std::vector<StartFrame *> StartStack;
  std::vector<ImageSource> Sources;
  std::vector<ImageLocator> Locators;
  // The vendor device path of FirmwareHandle, end node included.
  std::vector<uint8_t> FirmwareDevicePath;
  bool FirmwareDevicePathInstalled = false;
  EFI_STATUS LoadFromBuffer(EFI_HANDLE Parent, const EFI_DEVICE_PATH_PROTOCOL *Path, const uint8_t *Data,
                            size_t Size, EFI_HANDLE *Image);
  EFI_STATUS LoadPe(ImageRec &Image, const uint8_t *Data, size_t Size);
  EFI_STATUS LoadSharedObject(ImageRec &Image, const uint8_t *Data, size_t Size);
  EFI_STATUS ReadImageFile(const EFI_DEVICE_PATH_PROTOCOL *Path, std::vector<uint8_t> &Data,
                           EFI_HANDLE *Device);
  EFI_STATUS Start(EFI_HANDLE Image, UINTN *ExitDataSize, CHAR16 **ExitData);
  EFI_STATUS ExitImage(EFI_HANDLE Image, EFI_STATUS Status, UINTN Size, CHAR16 *Data);
  EFI_STATUS Unload(EFI_HANDLE Image, bool CallUnload);
  void FreeImage(ImageRec *Image);
  bool InPeImage(uint64_t Address) const;

  // The run: the outermost start from the host side. A failure or a reset ends it.
  jmp_buf *RunJump = nullptr;
  RunResult *Run = nullptr;
  [[noreturn]] void EndRun();
  void FailRun(const std::string &Text);
  void ResetRun(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN Size, const void *Data);
  bool Stopping = false;
  std::string PendingFailure;

  // Variables.
  std::vector<Variable> Variables;
  Variable *FindVariable(const char16_t *Name, const EFI_GUID &Guid);
  std::vector<Platform::VariableWriteCheck> VariableWriteChecks;
  std::function<EFI_STATUS()> DispatchHandler;
  // Entries enter and leave Variables through these, which keep the look-up index and
  // the storage total of FindVariable and the variable services up to date.
  void AddVariable(Variable Var);
  void RemoveVariable(Variable *Var);
  // The storage the variables take (names, data and a fixed cost each).
  uint64_t VariableStorage();
  void VariableDataChanged(size_t OldSize, size_t NewSize);
  std::unordered_map<std::u16string, size_t> VariableIndex;  // by name and GUID
  size_t IndexedVariables = 0;
  bool VariableIndexValid = false;
  uint64_t VariableBytes = 0;
  bool VariableBytesValid = false;
  void LoadVariables();
  // Set when the variable file was damaged: what was read before the damage is used, and
  // the file is never saved over.
  bool VariableFileReadInPart = false;
  // Sets the volatile "OsIndicationsSupported" from the configuration, as firmware does
  // at every start.
  void PublishOsIndicationsSupported();
  EFI_STATUS SaveVariables() const;
  int64_t TimeOffsetSeconds = 0;
  // The zone and daylight flags of the last SetTime, kept for every later GetTime.
  bool ClockZoneSet = false;
  INT16 ClockTimeZone = EFI_UNSPECIFIED_TIMEZONE;
  UINT8 ClockDaylight = 0;

  // Consoles.
  std::vector<TextMode> Modes;
  std::vector<ScreenCell> Grid;
  std::vector<ScreenCell> Shown;
  SIMPLE_TEXT_OUTPUT_MODE OutMode{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL ConIn{};
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL ConInEx{};
  EFI_HANDLE ConsoleHandle = nullptr;
  std::vector<uint8_t> ConsoleDevicePath;
  std::deque<EFI_KEY_DATA> KeyQueue;
  uint64_t KeysDelivered = 0;  // keys taken from the script or the terminal so far
  uint64_t KeysRead = 0;       // keys the image has read
  // The simple pointer on the console handle, installed when the key script moves it
  // (Pointer.cpp).
  std::deque<PointerEvent> PointerQueue;
  EFI_SIMPLE_POINTER_PROTOCOL PointerProtocol{};
  EFI_SIMPLE_POINTER_MODE PointerMode{};
  void InitPointer();
  bool KeyHeldByPointer() const {
    return !PointerQueue.empty() && PointerQueue.front().KeysBefore <= KeysRead;
  }
  std::deque<ScriptItem> Script;
  std::list<KeyNotify> KeyNotifies;
  bool TerminalRaw = false;
  // Ctrl-] was typed on the terminal: the session ends when the image next waits.
  bool TerminalQuit = false;
  bool Idling = false;
  // Cleared when the image reads a key and set at the next poll: the next script key comes
  // at the poll after that one.
  bool ScriptKeyDue = true;
  std::function<void()> SnapHook;  // {Snap} of the key script, once the image is idle
  EFI_KEY_TOGGLE_STATE Toggle = 0;
  std::string TerminalPending;
  // Every string written to the console output, in order (the serial-log view).
  std::u16string Transcript;
  void InitConsoles();
  void SetTextMode(unsigned Mode);
  void PutChar(char16_t Char);
  void Scroll();
  void Render();
  void PollKeys();
  void DeliverKey(const EFI_KEY_DATA &Key);
  void ReadTerminal();
  // Turns the bytes read from the terminal (UTF-8 and escape sequences) into keys; an
  // incomplete sequence at the end stays pending.
  void DecodeTerminalInput();
  void RestoreTerminal();
  bool InputExhausted() const;
  void ParseKeyScript(std::string_view Text);

  // Machine model.
  HOST_MACHINE_MODEL Model{};
  std::map<uint16_t, std::pair<uint16_t, PortDevice>> Ports;  // first port -> (count, device)
  std::map<uint32_t, uint64_t> Msrs;
  // The state pre-memory code reads and loads, per virtual processor; CurrentProcessor
  // runs the calling code. Each processor starts with a 256-entry interrupt descriptor
  // table in host memory, 8 bytes below whose base the pre-memory services pointer lives.
  struct ProcessorState {
    uint16_t IdtLimit = 0x0FFF;
    uint64_t IdtBase = 0;
    uint16_t GdtLimit = 0;
    uint64_t GdtBase = 0;
    uint16_t Tr = 0;
    uint64_t Cr[5] = {0x80000011u, 0, 0, 0, 0x620};
    bool InterruptFlag = false;
    unsigned CacheFlushes = 0;
    alignas(16) uint8_t IdtMemory[8 + 0x1000] = {};
  };
  std::deque<ProcessorState> Processors;
  size_t CurrentProcessor = 0;
  ProcessorState &Cpu() { return Processors[CurrentProcessor]; }
  size_t AddProcessor();
  std::string DebugLog;
  std::string DebugLine;
  void InitMachine();
  uint32_t PortIn(uint16_t Port, uint8_t Width);
  void PortOut(uint16_t Port, uint8_t Width, uint32_t Value);
  void DebugByte(uint8_t Byte);
  void InstallTrapHandlers();
  void RemoveTrapHandlers();
  bool InTrap = false;
  std::string PendingTrapFailure;
  std::string StopText;
};

extern Core *gCore;

// Service tables: each file fills in its part.
void InitBootServices(EFI_BOOT_SERVICES &Bs);
void RegisterMemoryServices(EFI_BOOT_SERVICES &Bs);
void RegisterEventServices(EFI_BOOT_SERVICES &Bs);
void RegisterProtocolServices(EFI_BOOT_SERVICES &Bs);
void RegisterImageServices(EFI_BOOT_SERVICES &Bs);
void UnmapPages(uint64_t Base, uint64_t Pages);
void InitRuntimeServices(EFI_RUNTIME_SERVICES &Rt);
UINT32 Crc32(const void *Data, size_t Size);
std::u16string NodeText(const EFI_DEVICE_PATH_PROTOCOL *Node);

// Temporary copies of shared-object images (TempImageFiles.cpp): a new file open for
// writing (-1 on failure) whose name is stored in Path, and its removal.
std::string TempImageDirectory();
int CreateTempImageFile(std::string &Path);
void RemoveTempImageFile(const std::string &Path);
// Removes every copy this process made (async-signal-safe: used by signal handlers).
void RemoveTempImageFiles();
// Whether Action is the trap handler that emulates instructions of PE images.
bool IsTrapHandler(const struct sigaction &Action);

// Boot services entry points that other files call.
EFI_STATUS EFIAPI BsCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, VOID *Context,
                                EFI_EVENT *Event);
EFI_STATUS EFIAPI BsSignalEvent(EFI_EVENT Event);
EFI_STATUS EFIAPI BsCloseEvent(EFI_EVENT Event);
EFI_STATUS EFIAPI BsHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface);
EFI_STATUS EFIAPI BsOpenProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE Agent,
                                 EFI_HANDLE Controller, UINT32 Attributes);
EFI_STATUS EFIAPI BsCloseProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE Agent,
                                  EFI_HANDLE Controller);

}  // namespace host
