// The platform object: the system table and its configuration tables, the run that the
// host side starts, and the public facade.
#include <Pi/PiDxeServices.h>
#include <Pi/PiHob.h>

#include <cstring>
#include <ctime>

#include "Core.h"

namespace host {

// Builds the system table that images see and runs images under it for host code. The Core
// constructor fills the service tables, the hand-off block list and the configuration tables;
// Platform is the facade over the one Core it owns. Table functions carry no context argument, so
// they find the core through gCore, set by the constructor and cleared by the destructor. An
// outermost run begins in Platform::StartImage, which sets a jump point; FailRun and ResetRun
// write the outcome into that run's RunResult and come back there through EndRun, past all image
// frames.
Core *gCore = nullptr;

namespace {

Platform *gPlatform = nullptr;

// One body stands in for table entries of many signatures: it reads no argument and only returns a
// status.
EFI_STATUS EFIAPI DxeUnsupported() {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI DxeDispatch() {
  if (gCore != nullptr && gCore->DispatchHandler) return gCore->DispatchHandler();
  return EFI_NOT_FOUND;
}

template <typename T>
T Unsupported() {
  return reinterpret_cast<T>(reinterpret_cast<void *>(&DxeUnsupported));
}

}  // namespace

void SetVendorNodeDevicePath(std::vector<uint8_t> &Path, const EFI_GUID &Guid) {
  // 20 bytes of vendor node and 4 of end node. The zero fill supplies the high length bytes, which
  // are not written below.
  Path.assign(sizeof(VENDOR_DEVICE_PATH) + 4, 0);
  auto *Node = reinterpret_cast<VENDOR_DEVICE_PATH *>(Path.data());
  Node->Header.Type = HARDWARE_DEVICE_PATH;
  Node->Header.SubType = HW_VENDOR_DP;
  Node->Header.Length[0] = sizeof(VENDOR_DEVICE_PATH);
  Node->Guid = Guid;
  uint8_t *End = Path.data() + sizeof(VENDOR_DEVICE_PATH);
  End[0] = END_DEVICE_PATH_TYPE;
  End[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End[2] = 4;
}

UINT32 Crc32(const void *Data, size_t Size) {
  static UINT32 Table[256];
  static bool Ready = false;
  if (!Ready) {
    for (UINT32 Index = 0; Index < 256; Index++) {
      UINT32 Value = Index;
      for (int Bit = 0; Bit < 8; Bit++) {
        // The bit-reversed form of the CRC-32 polynomial, matching the right shifts: the lowest
        // bit leaves first.
        Value = (Value & 1) ? (Value >> 1) ^ 0xEDB88320u : Value >> 1;
      }
      Table[Index] = Value;
    }
    Ready = true;
  }
  UINT32 Crc = 0xFFFFFFFFu;
  const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
  for (size_t Index = 0; Index < Size; Index++) {
    Crc = Table[(Crc ^ Bytes[Index]) & 0xFF] ^ (Crc >> 8);
  }
  // The final inversion undoes the initial value when there is no data, so an empty range gives 0.
  return Crc ^ 0xFFFFFFFFu;
}

Core::Core(Platform &OwnerIn, const PlatformConfig &ConfigIn) : Owner(OwnerIn), Config(ConfigIn) {
  // Set before anything else, so that code called from the rest of the constructor can already
  // reach the core.
  gCore = this;
  timespec Ts{};
  clock_gettime(CLOCK_MONOTONIC, &Ts);
  // In units of 100 ns: 2 s and 500 ns become 20000000 + 5.
  RealStart = (uint64_t)Ts.tv_sec * 10000000ull + (uint64_t)Ts.tv_nsec / 100;

  InitBootServices(Bs);
  InitRuntimeServices(Rt);
  St.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  St.Hdr.Revision = EFI_SYSTEM_TABLE_REVISION;
  St.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  St.FirmwareVendor = reinterpret_cast<CHAR16 *>(Vendor.data());
  St.FirmwareRevision = 0x00010000;
  St.BootServices = &Bs;
  St.RuntimeServices = &Rt;

  // The handle that stands for the platform itself.
  static UINT8 FirmwareMarker;
  Install(&FirmwareHandle,
          EFI_GUID{0x5a6f726e, 0x486f, 0x7374, {0x50, 0x6c, 0x61, 0x74, 0x66, 0x6f, 0x72, 0x6d}},
          &FirmwareMarker);
  // Its device path: one vendor node, installed when the first image is loaded from a
  // host file outside every device, so that such images have a device whose path can be
  // opened.
  {
    const EFI_GUID VendorGuid = {
        0x5a6f726e, 0x486f, 0x7374, {0x46, 0x69, 0x6c, 0x65, 0x73, 0x00, 0x00, 0x01}};
    SetVendorNodeDevicePath(FirmwareDevicePath, VendorGuid);
  }

  // A minimal hand-off block list: the hand-off table, the CPU, the end.
  HobList.resize(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_CPU) + sizeof(EFI_HOB_GENERIC_HEADER));
  // The configuration table and the end address stored below point into this vector, so it must
  // not be resized from here on.
  auto *Handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(HobList.data());
  Handoff->Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  Handoff->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  Handoff->BootMode = BOOT_WITH_FULL_CONFIGURATION;
  auto *Cpu = reinterpret_cast<EFI_HOB_CPU *>(HobList.data() + sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  Cpu->Header = {EFI_HOB_TYPE_CPU, sizeof(EFI_HOB_CPU), 0};
  Cpu->SizeOfMemorySpace = 48;
  Cpu->SizeOfIoSpace = 16;
  auto *End = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(HobList.data() + HobList.size() - 8);
  *End = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  Handoff->EfiEndOfHobList = (EFI_PHYSICAL_ADDRESS)(uintptr_t)End;

  DxeServices.resize(sizeof(DXE_SERVICES));
  auto *Dxe = reinterpret_cast<DXE_SERVICES *>(DxeServices.data());
  Dxe->Hdr = {DXE_SERVICES_SIGNATURE, DXE_SERVICES_REVISION, sizeof(DXE_SERVICES), 0, 0};
  // Filled entries give an image that calls them an error status instead of a jump through null.
  Dxe->AddMemorySpace = Unsupported<EFI_ADD_MEMORY_SPACE>();
  Dxe->AllocateMemorySpace = Unsupported<EFI_ALLOCATE_MEMORY_SPACE>();
  Dxe->FreeMemorySpace = Unsupported<EFI_FREE_MEMORY_SPACE>();
  Dxe->RemoveMemorySpace = Unsupported<EFI_REMOVE_MEMORY_SPACE>();
  Dxe->GetMemorySpaceDescriptor = Unsupported<EFI_GET_MEMORY_SPACE_DESCRIPTOR>();
  Dxe->SetMemorySpaceAttributes = Unsupported<EFI_SET_MEMORY_SPACE_ATTRIBUTES>();
  Dxe->GetMemorySpaceMap = Unsupported<EFI_GET_MEMORY_SPACE_MAP>();
  Dxe->AddIoSpace = Unsupported<EFI_ADD_IO_SPACE>();
  Dxe->AllocateIoSpace = Unsupported<EFI_ALLOCATE_IO_SPACE>();
  Dxe->FreeIoSpace = Unsupported<EFI_FREE_IO_SPACE>();
  Dxe->RemoveIoSpace = Unsupported<EFI_REMOVE_IO_SPACE>();
  Dxe->GetIoSpaceDescriptor = Unsupported<EFI_GET_IO_SPACE_DESCRIPTOR>();
  Dxe->GetIoSpaceMap = Unsupported<EFI_GET_IO_SPACE_MAP>();
  Dxe->Dispatch = &DxeDispatch;
  Dxe->Schedule = Unsupported<EFI_SCHEDULE>();
  Dxe->Trust = Unsupported<EFI_TRUST>();
  Dxe->ProcessFirmwareVolume = Unsupported<EFI_PROCESS_FIRMWARE_VOLUME>();
  Dxe->SetMemorySpaceCapabilities = Unsupported<EFI_SET_MEMORY_SPACE_CAPABILITIES>();
  // Computed after the last entry is set, and with the CRC field still zero from the header
  // initialiser, since the field lies inside the summed bytes.
  Dxe->Hdr.CRC32 = Crc32(Dxe, sizeof(DXE_SERVICES));

  ConfigTables.push_back({gEfiHobListGuid, HobList.data()});
  ConfigTables.push_back({gEfiDxeServicesTableGuid, DxeServices.data()});
  SyncConfigurationTable();

  InitMachine();
  LoadVariables();
  PublishOsIndicationsSupported();
  InitConsoles();
  // Comes last, so that the checksums cover whatever the steps above put into the tables.
  UpdateTableCrcs();
}

Core::~Core() {
  RestoreTerminal();
  // Takes the first image afresh each time, so FreeImage has to remove the image from Images or
  // the loop would not end.
  while (!Images.empty()) {
    FreeImage(Images.begin()->second);
  }
  for (EventRec *Event : Events) delete Event;
  for (HandleRec *Handle : Handles) delete Handle;
  Pool.ForEach([](const PoolTable::Entry &Entry) { free(Entry.Address); });
  for (auto &Entry : Pages) UnmapPages(Entry.second.Base, Entry.second.Pages);
  RemoveTrapHandlers();
  // A core constructed later may have taken the pointer over; then it stays.
  if (gCore == this) gCore = nullptr;
}

void Core::SyncConfigurationTable() {
  // The vector may have moved its storage, so both count and address are published again, and the
  // checksum that covers them follows.
  St.NumberOfTableEntries = ConfigTables.size();
  St.ConfigurationTable = ConfigTables.data();
  UpdateTableCrcs();
}

void Core::UpdateTableCrcs() {
  // The field is part of the summed bytes and counts as zero in its own checksum; an old value
  // left in it would change the result.
  Bs.Hdr.CRC32 = 0;
  Bs.Hdr.CRC32 = Crc32(&Bs, Bs.Hdr.HeaderSize);
  Rt.Hdr.CRC32 = 0;
  Rt.Hdr.CRC32 = Crc32(&Rt, Rt.Hdr.HeaderSize);
  St.Hdr.CRC32 = 0;
  St.Hdr.CRC32 = Crc32(&St, St.Hdr.HeaderSize);
}

void Core::EndRun() {
  // Unwind to the host-side start; the images on the way never return.
  for (StartFrame *Frame : StartStack) {
    Frame->Image->Finished = true;
  }
  StartStack.clear();
  // An image may have been stopped at a raised level, which must not carry over to the next run.
  Tpl = TPL_APPLICATION;
  for (auto &Queue : NotifyQueue) {
    // The flag has to agree with the queue, which is emptied next.
    for (EventRec *Event : Queue) Event->Queued = false;
    Queue.clear();
  }
  jmp_buf *Jump = RunJump;
  // Lands in StartImage's setjmp with the value 1. No destructor on the way runs, so a frame that
  // is jumped over must not own memory in its locals.
  longjmp(*Jump, 1);
}

void Core::FailRun(const std::string &Text) {
  // With no run to end, or one already ending, this returns to the caller and keeps only the first
  // text. StartImage drops a text left from before its run.
  if (Run == nullptr || Stopping) {
    if (PendingFailure.empty()) PendingFailure = Text;
    return;
  }
  Run->Failed = true;
  Run->FailureText = Text;
  Run->Status = EFI_ABORTED;
  Stopping = true;
  EndRun();
}

void Core::ResetRun(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN Size, const void *Data) {
  RunResult Local;
  // Without a run the outcome goes into a throwaway result, and the function returns to its
  // caller.
  RunResult &Target = Run != nullptr ? *Run : Local;
  Target.Reset = true;
  Target.ResetType = Type;
  Target.ResetStatus = Status;
  const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
  // Reset data of 1 MiB or more is left out, but the reset itself is still recorded.
  if (Bytes != nullptr && Size != 0 && Size < (1u << 20)) {
    Target.ResetData.assign(Bytes, Bytes + Size);
  }
  Target.Status = Status;
  if (Run != nullptr && !Stopping) {
    Stopping = true;
    EndRun();
  }
}

//
// Facade.
//
Platform::Platform(const PlatformConfig &Config) {
  // Current() thus already answers while the core is being built, though Core_ is empty until
  // make_unique returns.
  gPlatform = this;
  Core_ = std::make_unique<Core>(*this, Config);
}

Platform::~Platform() {
  // Stand-ins release what they installed while the services still run; a hook may
  // add no further hooks.
  std::vector<std::function<void()>> Hooks = std::move(Core_->TeardownHooks);
  // Last registered runs first, so a hook can rely on what was set up before it.
  for (auto It = Hooks.rbegin(); It != Hooks.rend(); ++It) (*It)();
  // Destroyed explicitly, while gPlatform still points here.
  Core_.reset();
  if (gPlatform == this) gPlatform = nullptr;
}

void Platform::SetDispatchHandler(std::function<EFI_STATUS()> Handler) {
  Core_->DispatchHandler = std::move(Handler);
}

EFI_HANDLE Platform::ConsoleHandle() const {
  return Core_->ConsoleHandle;
}

void Platform::AtTeardown(std::function<void()> Hook) {
  Core_->TeardownHooks.push_back(std::move(Hook));
}

Platform *Platform::Current() {
  return gPlatform;
}
EFI_SYSTEM_TABLE *Platform::SystemTable() {
  return &Core_->St;
}
EFI_BOOT_SERVICES *Platform::BootServices() {
  return &Core_->Bs;
}
EFI_RUNTIME_SERVICES *Platform::RuntimeServices() {
  return &Core_->Rt;
}
EFI_HANDLE Platform::FirmwareHandle() {
  return Core_->FirmwareHandle;
}

EFI_STATUS Platform::InstallProtocol(EFI_HANDLE *Handle, const EFI_GUID &Guid, void *Interface) {
  // The service takes a pointer to a GUID that is not const, so it gets a local copy.
  EFI_GUID Copy = Guid;
  return Core_->Bs.InstallProtocolInterface(Handle, &Copy, EFI_NATIVE_INTERFACE, Interface);
}

EFI_STATUS Platform::UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface) {
  EFI_GUID Copy = Guid;
  return Core_->Bs.UninstallProtocolInterface(Handle, &Copy, Interface);
}

void *Platform::AllocatePool(size_t Size, EFI_MEMORY_TYPE Type) {
  void *Buffer = nullptr;
  return EFI_ERROR(Core_->AllocPool(Type, Size, &Buffer)) ? nullptr : Buffer;
}

// Counts pool and page requests together; a negative count lifts the limit.
void Platform::FailAllocationsAfter(long Count) {
  Core_->AllocationsLeft = Count;
}
void Platform::AddMemoryRange(EFI_MEMORY_TYPE Type, uint64_t Base, uint64_t Pages, uint64_t Attribute) {
  // Only adds a line to the memory map: nothing is mapped at Base or charged to the memory in use.
  Core_->ReportedRanges.push_back({Type, Base, 0, Pages, Attribute});
  Core_->MapKey++;
}

size_t Platform::LivePoolAllocations() const {
  return Core_->Pool.Size();
}
uint64_t Platform::MemoryInUse() const {
  return Core_->MemoryUsed;
}
uint64_t Platform::PeakMemory() const {
  return Core_->MemoryPeak;
}
bool Platform::MemoryRefused() const {
  return Core_->MemoryRefusals != 0;
}

RunResult Platform::StartImage(EFI_HANDLE Image) {
  Core &C = *Core_;
  RunResult Result;
  if (C.Run != nullptr) {
    // A start from inside a run is an ordinary nested start.
    UINTN Size = 0;
    CHAR16 *Data = nullptr;
    // A failure or reset in here does not come back to this line: RunJump still belongs to the
    // outermost StartImage, and the whole run ends there.
    Result.Status = C.Start(Image, &Size, &Data);
    if (Data != nullptr) {
      Result.ExitData.assign(reinterpret_cast<char16_t *>(Data), Size / 2);
      C.FreePool(Data);
    }
    return Result;
  }
  // Lives in this frame, so RunJump is valid only until this function returns and is cleared
  // below.
  jmp_buf Jump;
  C.RunJump = &Jump;
  C.Run = &Result;
  C.Stopping = false;
  C.PendingFailure.clear();
  // Zero on the direct pass. When EndRun jumps back the value is 1 and the block is skipped;
  // Result was then already filled through C.Run.
  if (setjmp(Jump) == 0) {
    UINTN Size = 0;
    CHAR16 *Data = nullptr;
    Result.Status = C.Start(Image, &Size, &Data);
    if (Data != nullptr) {
      // Trailing zeros are dropped: a Size of 8 holding two characters and two zeros gives 4
      // units, then 2.
      size_t Units = Size / 2;
      while (Units > 0 && Data[Units - 1] == 0) Units--;
      Result.ExitData.assign(reinterpret_cast<char16_t *>(Data), Units);
      // The exit data is pool memory that passes to the caller of Start, so it is freed once
      // copied.
      C.FreePool(Data);
    }
    if (!C.PendingFailure.empty() && !Result.Failed) {
      Result.Failed = true;
      Result.FailureText = C.PendingFailure;
    }
  }
  C.Run = nullptr;
  C.RunJump = nullptr;
  C.Stopping = false;
  C.Render();
  return Result;
}

RunResult Platform::RunImageFile(const std::string &Path, const std::u16string &LoadOptions) {
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = LoadImageFile(Path, &Image, LoadOptions);
  if (EFI_ERROR(Status)) {
    // No run has started yet, so the failure is reported in a result made here.
    RunResult Result;
    Result.Status = Status;
    Result.Failed = true;
    Result.FailureText = "cannot load " + Path;
    return Result;
  }
  return StartImage(Image);
}

EFI_STATUS Platform::UnloadImage(EFI_HANDLE Image) {
  return Core_->Bs.UnloadImage(Image);
}
void Platform::AddImageSource(ImageSource Source) {
  Core_->Sources.push_back(std::move(Source));
}
void Platform::AddImageLocator(ImageLocator Locator) {
  Core_->Locators.push_back(std::move(Locator));
}

void Platform::AdvanceTime(uint64_t Units) {
  Core_->AdvanceTo(Core_->NowUnits() + Units);
}
uint64_t Platform::Now() const {
  return Core_->NowUnits();
}

void Platform::WatchDescriptor(int Fd, std::function<void()> Ready, std::function<bool()> Pending) {
  // Only the first descriptor sets the starting point; adding another leaves it alone.
  if (Core_->Watched.empty()) Core_->LastReal = Core::RealUnits();
  Core_->Watched.push_back({Fd, std::move(Ready), std::move(Pending)});
}

void Platform::UnwatchDescriptor(int Fd) {
  std::vector<Core::WatchedDescriptor> &List = Core_->Watched;
  for (size_t Index = 0; Index < List.size(); Index++) {
    if (List[Index].Fd == Fd) {
      // Indexes shift after the erase, so the search stops here; a descriptor watched twice needs
      // two calls.
      List.erase(List.begin() + Index);
      return;
    }
  }
}

void Platform::NoteTraffic() {
  Core_->LastTraffic = Core::RealUnits();
}

EFI_TPL Platform::CurrentTpl() const {
  return Core_->Tpl;
}

const std::string &Platform::DebugLog() const {
  return Core_->DebugLog;
}
void Platform::AddPort(uint16_t First, uint16_t Count, PortDevice Device) {
  // Keyed by the first port: 0x3F8 with a count of 8 answers 0x3F8 to 0x3FF. The lookup considers
  // only the nearest block starting at or below a port, so blocks must not overlap; the same first
  // port replaces the earlier device.
  Core_->Ports[First] = {Count, std::move(Device)};
}
void Platform::SetMsr(uint32_t Index, uint64_t Value) {
  Core_->Msrs[Index] = Value;
}
uint64_t Platform::Msr(uint32_t Index) const {
  auto It = Core_->Msrs.find(Index);
  // An MSR that was never set reads as zero, as it does for an image, and asking does not create
  // it.
  return It == Core_->Msrs.end() ? 0 : It->second;
}
HOST_MACHINE_MODEL *Platform::MachineModel() {
  return &Core_->Model;
}

//
// Text helpers.
//
std::string Utf8FromUcs2(std::u16string_view Text) {
  std::string Out;
  for (char16_t Char : Text) {
    uint32_t C = Char;
    if (C < 0x80) {
      Out += (char)C;
    } else if (C < 0x800) {
      Out += (char)(0xC0 | (C >> 6));
      Out += (char)(0x80 | (C & 0x3F));
    } else {
      // 0x20AC becomes E2 82 AC. Each unit is encoded alone, so a surrogate pair gives two
      // sequences of three bytes.
      Out += (char)(0xE0 | (C >> 12));
      Out += (char)(0x80 | ((C >> 6) & 0x3F));
      Out += (char)(0x80 | (C & 0x3F));
    }
  }
  return Out;
}

std::u16string Ucs2FromUtf8(std::string_view Text) {
  std::u16string Out;
  for (size_t Index = 0; Index < Text.size();) {
    uint8_t Byte = (uint8_t)Text[Index];
    uint32_t C = Byte;
    size_t Extra = 0;
    // Tested from the highest lead byte down, as each lower test would also match the longer
    // forms.
    if (Byte >= 0xF0) {
      C = Byte & 0x07;
      Extra = 3;
    } else if (Byte >= 0xE0) {
      C = Byte & 0x0F;
      Extra = 2;
    } else if (Byte >= 0xC0) {
      C = Byte & 0x1F;
      Extra = 1;
    }
    Index++;
    // Text that ends inside a sequence ends the loop early, and the bits gathered so far form the
    // character.
    for (size_t More = 0; More < Extra && Index < Text.size(); More++, Index++) {
      C = (C << 6) | ((uint8_t)Text[Index] & 0x3F);
    }
    // One unit cannot hold more than 0xFFFF: F0 9F 98 80 decodes to 0x1F600 and comes out as a
    // question mark.
    Out += C > 0xFFFF ? u'?' : (char16_t)C;
  }
  return Out;
}

std::vector<uint8_t> FilePathDevicePath(const std::u16string &Name) {
  // Header, text and terminating zero: a one-letter name takes 4 + 4 = 8 bytes, and 12 with the
  // end node. The zero fill below provides the terminator.
  size_t NodeSize = 4 + (Name.size() + 1) * 2;
  std::vector<uint8_t> Bytes(NodeSize + 4, 0);
  Bytes[0] = MEDIA_DEVICE_PATH;
  Bytes[1] = MEDIA_FILEPATH_DP;
  Bytes[2] = (uint8_t)NodeSize;
  Bytes[3] = (uint8_t)(NodeSize >> 8);
  memcpy(Bytes.data() + 4, Name.data(), Name.size() * 2);
  Bytes[NodeSize] = END_DEVICE_PATH_TYPE;
  Bytes[NodeSize + 1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  Bytes[NodeSize + 2] = 4;
  return Bytes;
}

size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return 0;
  const uint8_t *Start = reinterpret_cast<const uint8_t *>(Path);
  const uint8_t *Node = Start;
  // A path longer than this, or a node shorter than its header, is malformed.
  while ((size_t)(Node - Start) < (1u << 20)) {
    size_t Length = Node[2] | (Node[3] << 8);
    if (Length < 4) return 0;
    // Only the end of the entire path stops the walk; an end-of-instance node is stepped over, so
    // a path of several instances is measured whole. The result includes the end node.
    if (Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return (size_t)(Node - Start) + Length;
    }
    Node += Length;
  }
  return 0;
}

std::u16string NodeText(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  size_t Length = Node->Length[0] | (Node->Length[1] << 8);
  std::u16string Text;
  const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(Node) + 4;
  for (size_t Index = 0; Index + 1 < Length - 4 + 1 && Index + 2 <= Length - 4; Index += 2) {
    char16_t C = (char16_t)(Bytes[Index] | (Bytes[Index + 1] << 8));
    // The text ends at the first zero or at the end of the node, so a terminator is not required.
    if (C == 0) break;
    Text += C;
  }
  return Text;
}

}  // namespace host
