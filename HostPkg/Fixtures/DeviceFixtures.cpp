/*
 * Builds simulated UEFI devices whose protocol structures, device paths and backing bytes live
 * inside the fixture objects. A constructor fills its structures first and then installs them
 * through the base class, which records each installation and undoes it on destruction. Protocol
 * callbacks receive only an interface pointer, so the graphics, PCI and firmware volume fixtures
 * add themselves to a per-type registry in which the callbacks look up their owner by address.
 * Because installed interfaces and paths are raw pointers into the fixture, the buffers behind
 * them must not be resized or moved while they are installed.
 */
#include "DeviceFixtures.h"

#include <algorithm>
#include <cstring>

namespace host_fixtures {

namespace {

// Returns null when the allocation fails. On success the pool buffer passes to the caller, who
// frees it through the boot services.
VOID *PoolCopy(EFI_BOOT_SERVICES *Bs, const VOID *Data, size_t Size) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(Bs->AllocatePool(EfiBootServicesData, Size, &Buffer))) return nullptr;
  std::memcpy(Buffer, Data, Size);
  return Buffer;
}

// The fixtures whose interfaces a member function is called through.
template <typename Owner>
std::vector<Owner *> &Registry() {
  // Each Owner type gets a list of its own, created on first use.
  static std::vector<Owner *> Owners;
  return Owners;
}
// Returns the first registered fixture that the predicate accepts, or null for an interface that
// belongs to none, which callers turn into EFI_INVALID_PARAMETER.
template <typename Owner, typename Pred>
Owner *FindOwner(Pred Match) {
  for (Owner *O : Registry<Owner>()) {
    if (Match(O)) return O;
  }
  return nullptr;
}

}  // namespace

//
// Device paths.
//
VOID DevicePathBuilder::Node(UINT8 Type, UINT8 SubType, const VOID *Data, size_t Size) {
  // The length field counts the 4-byte header as well and is stored low byte first. An Acpi node
  // with 8 data bytes has length 12, written as 0x0C, 0x00.
  size_t Length = 4 + Size;
  Bytes_.push_back(Type);
  Bytes_.push_back(SubType);
  Bytes_.push_back(static_cast<UINT8>(Length & 0xFF));
  Bytes_.push_back(static_cast<UINT8>(Length >> 8));
  const UINT8 *P = static_cast<const UINT8 *>(Data);
  Bytes_.insert(Bytes_.end(), P, P + Size);
}
DevicePathBuilder &DevicePathBuilder::Acpi(UINT32 Hid, UINT32 Uid) {
  UINT32 Data[2] = {Hid, Uid};
  Node(ACPI_DEVICE_PATH, ACPI_DP, Data, sizeof(Data));
  return *this;
}
DevicePathBuilder &DevicePathBuilder::AcpiAdr(UINT32 Address) {
  Node(ACPI_DEVICE_PATH, ACPI_ADR_DP, &Address, sizeof(Address));
  return *this;
}
DevicePathBuilder &DevicePathBuilder::Pci(UINT8 Device, UINT8 Function) {
  // The node stores the function before the device, the reverse of the parameter order.
  UINT8 Data[2] = {Function, Device};
  Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, Data, sizeof(Data));
  return *this;
}
DevicePathBuilder &DevicePathBuilder::Mac(const std::array<UINT8, 6> &Address) {
  // The address field is 32 bytes wide whatever the address length; the 6 bytes go first, the rest
  // stays zero, and the interface type follows at index 32.
  UINT8 Data[33] = {};
  std::memcpy(Data, Address.data(), Address.size());
  Data[32] = 1;  // Ethernet
  Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Data, sizeof(Data));
  return *this;
}
DevicePathBuilder &DevicePathBuilder::HardDrive(UINT32 Partition) {
  // Only the partition number, the format and the signature type are filled in; the start, size
  // and signature in between stay zero.
  UINT8 Data[38] = {};
  std::memcpy(Data, &Partition, sizeof(Partition));
  Data[36] = 2;  // GPT
  Data[37] = 2;  // GUID signature
  Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, Data, sizeof(Data));
  return *this;
}
DevicePathBuilder &DevicePathBuilder::File(const std::u16string &Name) {
  // The terminator is part of the node's data: a name of 5 characters takes 12 bytes, giving a
  // node length of 16.
  Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Name.c_str(), (Name.size() + 1) * sizeof(char16_t));
  return *this;
}
DevicePathBuilder &DevicePathBuilder::FvFile(const EFI_GUID &Name) {
  Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, &Name, sizeof(Name));
  return *this;
}
DevicePathBuilder &DevicePathBuilder::Vendor(const EFI_GUID &Guid) {
  Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, &Guid, sizeof(Guid));
  return *this;
}
std::vector<UINT8> DevicePathBuilder::Build() const {
  // Works on a copy, so the builder holds no end node and can be extended and built again.
  std::vector<UINT8> Path = Bytes_;
  Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Path;
}

//
// Base.
//
Fixture::~Fixture() {
  // Undoes the work in reverse order, closing opened protocols before removing interfaces, since
  // an interface that a driver still holds open may refuse to be uninstalled.
  for (auto It = Opened_.rbegin(); It != Opened_.rend(); ++It) {
    Bs_->CloseProtocol(It->Handle, It->Guid, It->Agent, It->Controller);
  }
  for (auto It = Installed_.rbegin(); It != Installed_.rend(); ++It) {
    Bs_->UninstallMultipleProtocolInterfaces(It->Handle, It->Guid, It->Interface, nullptr);
  }
}

EFI_STATUS Fixture::Install(EFI_HANDLE *Handle, std::vector<std::pair<EFI_GUID *, VOID *>> Protocols) {
  for (auto &[Guid, Interface] : Protocols) {
    // Installs one protocol per call so that each success is recorded separately. If a later one
    // fails, the earlier ones stay installed until the destructor removes them. With a null
    // *Handle the first call creates the handle and the following ones add to it.
    EFI_STATUS Status = Bs_->InstallMultipleProtocolInterfaces(Handle, Guid, Interface, nullptr);
    if (EFI_ERROR(Status)) return Status;
    Installed_.push_back({*Handle, Guid, Interface});
  }
  return EFI_SUCCESS;
}

EFI_STATUS Fixture::OpenBy(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE Agent, EFI_HANDLE Controller,
                           UINT32 Attributes) {
  // The interface itself is not handed back; the call serves to register Agent and Controller as
  // users of the protocol. A failed open is not recorded, so it is not closed later.
  VOID *Interface = nullptr;
  EFI_STATUS Status = Bs_->OpenProtocol(Handle, Protocol, &Interface, Agent, Controller, Attributes);
  if (!EFI_ERROR(Status)) Opened_.push_back({Handle, Protocol, Agent, Controller});
  return Status;
}

//
// Loaded image: a PE32+ header with one debug directory entry and an RSDS record.
//
LoadedImageFixture::LoadedImageFixture(EFI_SYSTEM_TABLE *SystemTable, const ImageSpec &Spec,
                                       EFI_HANDLE ImageHandle)
    : Fixture(SystemTable), Handle(ImageHandle) {
  constexpr UINT32 PeOffset = 0x80, DebugDirectory = 0x200, Record = 0x240;
  // Everything starts as zero, so only fields with other values are written below. The size covers
  // the 24-byte record header, the name with its terminator and 0x40 spare bytes after it.
  ImageBytes.assign(Record + 24 + Spec.PdbName.size() + 1 + 0x40, 0);
  auto Put16 = [&](size_t At, UINT16 V) { std::memcpy(&ImageBytes[At], &V, 2); };
  auto Put32 = [&](size_t At, UINT32 V) { std::memcpy(&ImageBytes[At], &V, 4); };
  Put16(0, 0x5A4D);
  Put32(0x3C, PeOffset);
  Put32(PeOffset, 0x4550);
  Put16(PeOffset + 4, 0x8664);
  Put16(PeOffset + 0x18, 0x20B);
  Put32(PeOffset + 0x84, 16);
  // The debug data directory gives the position and size of a single 28-byte entry. That entry in
  // turn gives the type, size and position of the record, so a reader goes from directory to entry
  // to record.
  Put32(PeOffset + 0xB8, DebugDirectory);
  Put32(PeOffset + 0xBC, 28);
  Put32(DebugDirectory + 12, 2);
  Put32(DebugDirectory + 16, static_cast<UINT32>(24 + Spec.PdbName.size() + 1));
  // Positions count from ImageBase, which is the start of ImageBytes, so an offset in the buffer
  // also serves as the address within the image.
  Put32(DebugDirectory + 20, Record);
  std::memcpy(&ImageBytes[Record], "RSDS", 4);
  // The name follows a 24-byte record header of which only the 4-byte signature is set; the other
  // 20 bytes stay zero.
  std::memcpy(&ImageBytes[Record + 24], Spec.PdbName.c_str(), Spec.PdbName.size() + 1);

  DevicePathBuilder Builder;
  // A firmware volume file name takes precedence, and Spec.FilePath is then ignored.
  if (Spec.FvFile != nullptr) {
    Builder.FvFile(*Spec.FvFile);
  } else {
    Builder.File(Spec.FilePath);
  }
  FilePath = Builder.Build();
  Image.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Image.SystemTable = SystemTable;
  Image.DeviceHandle = Spec.DeviceHandle;
  Image.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(FilePath.data());
  Image.ImageBase = ImageBytes.data();
  Image.ImageSize = ImageBytes.size();
  Image.ImageCodeType = Spec.CodeType;
  Image.ImageDataType = Spec.DataType;
  Install(&Handle, {{&gEfiLoadedImageProtocolGuid, &Image}});
}

//
// Graphics.
//
namespace {

EFI_STATUS EFIAPI FixtureQueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 Mode, UINTN *Size,
                                   EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info) {
  GraphicsFixture *G = FindOwner<GraphicsFixture>([&](GraphicsFixture *O) { return &O->Gop == This; });
  if (G == nullptr || Size == nullptr || Info == nullptr) return EFI_INVALID_PARAMETER;
  if (Mode >= G->Spec.Modes.size()) return EFI_INVALID_PARAMETER;
  // Starts from the current mode's information so that pixel format and masks are the same for
  // every mode; only the geometry is replaced. With the default list, mode 1 reports 800 by 600
  // and 800 pixels per scan line.
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION ModeInfo = G->Info;
  ModeInfo.HorizontalResolution = G->Spec.Modes[Mode].first;
  ModeInfo.VerticalResolution = G->Spec.Modes[Mode].second;
  ModeInfo.PixelsPerScanLine = ModeInfo.HorizontalResolution;
  *Info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(
      PoolCopy(G->BootServices(), &ModeInfo, sizeof(ModeInfo)));
  if (*Info == nullptr) return EFI_OUT_OF_RESOURCES;
  *Size = sizeof(ModeInfo);
  return EFI_SUCCESS;
}

// Mode switching is refused, so the mode chosen by the constructor stays the current one.
EFI_STATUS EFIAPI FixtureSetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *, UINT32) {
  return EFI_UNSUPPORTED;
}

}  // namespace

GraphicsFixture::GraphicsFixture(EFI_SYSTEM_TABLE *SystemTable, const GraphicsSpec &Given)
    : Fixture(SystemTable), Spec(Given) {
  // Registered before the protocol is installed, so a callback that is used as soon as the
  // interface appears already finds its owner.
  Registry<GraphicsFixture>().push_back(this);
  // An out-of-range mode falls back to 0. With an empty mode list the resolution is 0 by 0, which
  // also makes the frame buffer size 0.
  UINT32 Current = Spec.CurrentMode < Spec.Modes.size() ? Spec.CurrentMode : 0;
  Info.Version = 0;
  Info.HorizontalResolution = Spec.Modes.empty() ? 0 : Spec.Modes[Current].first;
  Info.VerticalResolution = Spec.Modes.empty() ? 0 : Spec.Modes[Current].second;
  Info.PixelFormat = Spec.Format;
  Info.PixelInformation = Spec.Masks;
  Info.PixelsPerScanLine = Info.HorizontalResolution;
  Mode.MaxMode = static_cast<UINT32>(Spec.Modes.size());
  Mode.Mode = Current;
  Mode.Info = &Info;
  Mode.SizeOfInfo = sizeof(Info);
  Mode.FrameBufferBase = Spec.FrameBufferBase;
  // Counts 4 bytes per pixel whatever the format: 800 by 600 gives 1,920,000 bytes. The widening
  // cast comes first so that the product is not computed in 32 bits.
  Mode.FrameBufferSize = static_cast<UINTN>(Info.PixelsPerScanLine) * Info.VerticalResolution * 4;
  Gop.QueryMode = FixtureQueryMode;
  Gop.SetMode = FixtureSetMode;
  Gop.Mode = &Mode;
  // Points at the fixture's own copy of the EDID, not at the caller's argument, which may be gone
  // once the constructor returns. An empty EDID is published as size 0 with a null pointer.
  Discovered = {static_cast<UINT32>(this->Spec.Edid.size()),
                this->Spec.Edid.empty() ? nullptr : this->Spec.Edid.data()};
  // The active EDID shares the discovered one's bytes.
  Active = Discovered;
  Path = DevicePathBuilder().Acpi(0x0A0341D0, 0).Pci(2, 0).Build();
  Install(&Handle, {{&gEfiDevicePathProtocolGuid, Path.data()},
                    {&gEfiGraphicsOutputProtocolGuid, &Gop},
                    {&gEfiEdidDiscoveredProtocolGuid, &Discovered},
                    {&gEfiEdidActiveProtocolGuid, &Active}});
  // The first output: a monitor on the controller's first VGA-compatible port.
  OutputPath = DevicePathBuilder().Acpi(0x0A0341D0, 0).Pci(2, 0).AcpiAdr(0x80010100).Build();
  Install(&OutputHandle, {{&gEfiDevicePathProtocolGuid, OutputPath.data()}});
}

//
// PCI.
//
namespace {

// Matches by the address of the embedded PciIo, so a copy of the protocol structure would not be
// recognised.
PciFixture::Function *FunctionOf(EFI_PCI_IO_PROTOCOL *This) {
  for (PciFixture *F : Registry<PciFixture>()) {
    for (auto &Fn : F->Functions) {
      if (&Fn->PciIo == This) return Fn.get();
    }
  }
  return nullptr;
}

EFI_STATUS EFIAPI FixturePciRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                 UINTN Count, VOID *Buffer) {
  PciFixture::Function *Fn = FunctionOf(This);
  // Only the plain widths from 8 to 64 bits pass; the FIFO and fill variants have larger values,
  // for which the shift below would not give the element size.
  if (Fn == nullptr || Buffer == nullptr || Width > EfiPciIoWidthUint64) return EFI_INVALID_PARAMETER;
  UINTN Bytes = Count << Width;
  // Comparing with the space that is left avoids adding Offset and Bytes. In the 256-byte space a
  // 4-byte read at 0xFC passes, while one at 0xFE is refused.
  if (Offset >= Fn->Spec.Config.size() || Bytes > Fn->Spec.Config.size() - Offset) return EFI_UNSUPPORTED;
  std::memcpy(Buffer, Fn->Spec.Config.data() + Offset, Bytes);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FixturePciWrite(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, VOID *) {
  return EFI_UNSUPPORTED;
}

// Every member the fixture does not serve answers EFI_UNSUPPORTED, so a driver that
// probes the device gets a status rather than a call through a null pointer. Each member
// gets a stub of its own type, so that every call goes through the type it was made with.
template <typename Member>
struct UnsupportedStub;
// The general template is only declared, so a slot that is not a function pointer returning
// EFI_STATUS fails to compile instead of getting a mismatched stub.
template <typename... Arguments>
struct UnsupportedStub<EFI_STATUS(EFIAPI *)(Arguments...)> {
  static EFI_STATUS EFIAPI Call(Arguments...) { return EFI_UNSUPPORTED; }
};

template <typename Member>
void ServeUnsupported(Member &Slot) {
  // Fills empty slots only, so real handlers must be assigned before this is called or they would
  // have to overwrite a stub.
  if (Slot == nullptr) Slot = UnsupportedStub<Member>::Call;
}

// The root bridge's configuration reads reach the fixture's functions, as a real root
// bridge decodes them: bus, device, function and register of the address (an extended
// register in the upper 32 bits); absent functions read as all ones.
EFI_STATUS EFIAPI FixtureBridgePciRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This,
                                       EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64 Address,
                                       UINTN Count, VOID *Buffer) {
  PciFixture *F = FindOwner<PciFixture>([&](PciFixture *O) { return &O->Bridge == This; });
  if (F == nullptr || Buffer == nullptr || Width > EfiPciWidthUint64) return EFI_INVALID_PARAMETER;
  UINT8 Bus = (UINT8)(Address >> 24), Device = (UINT8)(Address >> 16), Function = (UINT8)(Address >> 8);
  // An address of 0x01020304 means bus 1, device 2, function 3, register 4. A nonzero upper half
  // replaces the low register byte.
  UINT64 Register = (Address >> 32) != 0 ? (Address >> 32) : (Address & 0xFF);
  UINT64 Unit = 1ull << Width;
  // Count is bounded first so that the multiplication cannot overflow. At width 2 a unit is 4
  // bytes, so at most 1024 units fit, and fewer when Register is not 0.
  if (Count > 4096 / Unit || Register + Count * Unit > 4096) return EFI_INVALID_PARAMETER;
  UINT8 *Out = static_cast<UINT8 *>(Buffer);
  // Setting all ones first covers both an absent function and registers past the stored 256 bytes:
  // a read at register 0x100 of an existing function returns 0xFF bytes with success.
  std::memset(Out, 0xFF, Count * Unit);
  for (const auto &Fn : F->Functions) {
    const PciFunctionSpec &S = Fn->Spec;
    if (S.Bus != Bus || S.Device != Device || S.Function != Function) continue;
    for (UINT64 I = 0; I < Count * Unit && Register + I < S.Config.size(); I++)
      Out[I] = S.Config[Register + I];
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FixtureGetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device,
                                     UINTN *Function) {
  PciFixture::Function *Fn = FunctionOf(This);
  if (Fn == nullptr || !Segment || !Bus || !Device || !Function) return EFI_INVALID_PARAMETER;
  // A function holds no link to its fixture, so the owner is searched for separately to get the
  // segment number.
  PciFixture *Owner = FindOwner<PciFixture>([&](PciFixture *O) {
    return std::any_of(O->Functions.begin(), O->Functions.end(), [&](auto &F) { return F.get() == Fn; });
  });
  *Segment = Owner != nullptr ? Owner->Spec.Segment : 0;
  *Bus = Fn->Spec.Bus;
  *Device = Fn->Spec.Device;
  *Function = Fn->Spec.Function;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FixtureBridgeAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, UINT64 *Supports,
                                          UINT64 *Attributes) {
  PciFixture *F = FindOwner<PciFixture>([&](PciFixture *O) { return &O->Bridge == This; });
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  // Either output may be null when the caller wants only the other one.
  if (Supports != nullptr) *Supports = F->Spec.Supports;
  if (Attributes != nullptr) *Attributes = F->Spec.Attributes;
  return EFI_SUCCESS;
}

// Hands out a pointer to the fixture's own descriptor list instead of a copy, so the caller must
// not free it and it lasts only as long as the fixture.
EFI_STATUS EFIAPI FixtureBridgeConfiguration(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, VOID **Resources) {
  PciFixture *F = FindOwner<PciFixture>([&](PciFixture *O) { return &O->Bridge == This; });
  if (F == nullptr || Resources == nullptr) return EFI_INVALID_PARAMETER;
  *Resources = F->Resources.data();
  return EFI_SUCCESS;
}

}  // namespace

PciFixture::PciFixture(EFI_SYSTEM_TABLE *SystemTable, const PciSpec &Given)
    : Fixture(SystemTable), Spec(Given) {
  Registry<PciFixture>().push_back(this);
  for (const PciWindow &W : Spec.Windows) {
    EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D{};
    D.Desc = ACPI_ADDRESS_SPACE_DESCRIPTOR;
    // The length leaves out the descriptor's tag byte and its 2-byte length field.
    D.Len = sizeof(D) - 3;
    D.ResType = W.Type;
    D.SpecificFlag = W.SpecificFlag;
    D.AddrSpaceGranularity = W.Granularity;
    D.AddrRangeMin = W.Min;
    D.AddrRangeMax = W.Max;
    // Max is inclusive: a window from 0x1000 to 0x1FFF has length 0x1000.
    D.AddrLen = W.Max - W.Min + 1;
    const UINT8 *P = reinterpret_cast<const UINT8 *>(&D);
    Resources.insert(Resources.end(), P, P + sizeof(D));
  }
  // The end tag is added even without windows, so a reader walking the list finds its end and
  // Configuration has a valid list to return.
  Resources.insert(Resources.end(), {ACPI_END_TAG_DESCRIPTOR, 0});
  Bridge.SegmentNumber = Spec.Segment;
  Bridge.GetAttributes = FixtureBridgeAttributes;
  Bridge.Configuration = FixtureBridgeConfiguration;
  // The served members are set before the stubs; the later ServeUnsupported call on Pci.Read
  // therefore leaves this handler in place.
  Bridge.Pci.Read = FixtureBridgePciRead;
  ServeUnsupported(Bridge.PollMem);
  ServeUnsupported(Bridge.PollIo);
  ServeUnsupported(Bridge.Mem.Read);
  ServeUnsupported(Bridge.Mem.Write);
  ServeUnsupported(Bridge.Io.Read);
  ServeUnsupported(Bridge.Io.Write);
  ServeUnsupported(Bridge.Pci.Read);
  ServeUnsupported(Bridge.Pci.Write);
  ServeUnsupported(Bridge.CopyMem);
  ServeUnsupported(Bridge.Map);
  ServeUnsupported(Bridge.Unmap);
  ServeUnsupported(Bridge.AllocateBuffer);
  ServeUnsupported(Bridge.FreeBuffer);
  ServeUnsupported(Bridge.Flush);
  ServeUnsupported(Bridge.SetAttributes);
  RootPath = DevicePathBuilder().Acpi(0x0A0341D0, Spec.Segment).Build();
  Install(&RootBridge,
          {{&gEfiDevicePathProtocolGuid, RootPath.data()}, {&gEfiPciRootBridgeIoProtocolGuid, &Bridge}});
  for (const PciFunctionSpec &FnSpec : Spec.Functions) {
    // Each function lives in its own allocation. Its PciIo address and handle stay fixed while the
    // Functions vector grows, which the installed interfaces and FunctionOf depend on.
    auto Fn = std::make_unique<Function>();
    Fn->Spec = FnSpec;
    Fn->PciIo.Pci.Read = FixturePciRead;
    Fn->PciIo.Pci.Write = FixturePciWrite;
    Fn->PciIo.GetLocation = FixtureGetLocation;
    EFI_PCI_IO_PROTOCOL &Io = Fn->PciIo;
    ServeUnsupported(Io.PollMem);
    ServeUnsupported(Io.PollIo);
    ServeUnsupported(Io.Mem.Read);
    ServeUnsupported(Io.Mem.Write);
    ServeUnsupported(Io.Io.Read);
    ServeUnsupported(Io.Io.Write);
    ServeUnsupported(Io.CopyMem);
    ServeUnsupported(Io.Map);
    ServeUnsupported(Io.Unmap);
    ServeUnsupported(Io.AllocateBuffer);
    ServeUnsupported(Io.FreeBuffer);
    ServeUnsupported(Io.Flush);
    ServeUnsupported(Io.Attributes);
    ServeUnsupported(Io.GetBarAttributes);
    ServeUnsupported(Io.SetBarAttributes);
    Fn->PciIo.RomSize = FnSpec.RomSize;
    Fn->Path = DevicePathBuilder().Acpi(0x0A0341D0, Spec.Segment).Pci(FnSpec.Device, FnSpec.Function).Build();
    Functions.push_back(std::move(Fn));
    // Fn is empty after the move, so installation goes through the stored element, which also
    // receives the new handle.
    Function &Last = *Functions.back();
    Install(&Last.Handle,
            {{&gEfiDevicePathProtocolGuid, Last.Path.data()}, {&gEfiPciIoProtocolGuid, &Last.PciIo}});
  }
}

//
// Block device and partition information.
//
namespace {

EFI_STATUS EFIAPI FixtureReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size,
                                    VOID *Buffer) {
  // An empty read succeeds before any other check, even with a null buffer or a stale media ID.
  if (Size == 0) return EFI_SUCCESS;
  if (Buffer == nullptr || This->Media == nullptr || MediaId != This->Media->MediaId)
    return EFI_INVALID_PARAMETER;
  // LastBlock is itself a valid address. Accepted reads return zeros, as the device keeps no
  // contents. The media is reached through This, so no registry lookup is needed.
  if (Lba > This->Media->LastBlock) return EFI_INVALID_PARAMETER;
  std::memset(Buffer, 0, Size);
  return EFI_SUCCESS;
}

}  // namespace

BlockFixture::BlockFixture(EFI_SYSTEM_TABLE *SystemTable, const BlockSpec &Spec)
    : Fixture(SystemTable), Media(Spec.Media) {
  BlockIo.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION;
  BlockIo.Media = &Media;
  BlockIo.ReadBlocks = FixtureReadBlocks;
  DevicePathBuilder Builder;
  Builder.Acpi(0x0A0341D0, 0).Pci(4, 0);
  // A partition differs from a whole disk by this extra path node, always with partition number 1,
  // and by the information protocol installed below.
  if (Spec.Partition) Builder.HardDrive(1);
  Path = Builder.Build();
  Install(&Handle, {{&gEfiDevicePathProtocolGuid, Path.data()}, {&gEfiBlockIoProtocolGuid, &BlockIo}});
  if (Spec.Partition) {
    PartitionInfo.Revision = EFI_PARTITION_INFO_PROTOCOL_REVISION;
    PartitionInfo.Type = Spec.PartitionType;
    PartitionInfo.System = Spec.SystemPartition ? 1 : 0;
    // Handle was set by the first Install, so this adds the protocol to the same handle.
    Install(&Handle, {{&gEfiPartitionInfoProtocolGuid, &PartitionInfo}});
  }
}

//
// Simple network.
//
NetworkFixture::NetworkFixture(EFI_SYSTEM_TABLE *SystemTable, const NetworkSpec &Spec)
    : Fixture(SystemTable) {
  Mode.State = Spec.State;
  Mode.HwAddressSize = 6;
  Mode.MediaHeaderSize = 14;
  Mode.MaxPacketSize = 1500;
  Mode.IfType = 1;
  // Current and permanent address are both the configured MAC. Only the first 6 bytes of each
  // address field are written, matching HwAddressSize; the rest stays zero from initialisation.
  std::memcpy(&Mode.CurrentAddress, Spec.Mac.data(), 6);
  std::memcpy(&Mode.PermanentAddress, Spec.Mac.data(), 6);
  std::memset(&Mode.BroadcastAddress, 0xFF, 6);
  Mode.MediaPresentSupported = TRUE;
  Mode.MediaPresent = TRUE;
  Snp.Revision = EFI_SIMPLE_NETWORK_PROTOCOL_REVISION;
  Snp.Mode = &Mode;
  Path = DevicePathBuilder().Acpi(0x0A0341D0, 0).Pci(5, 0).Mac(Spec.Mac).Build();
  Install(&Handle, {{&gEfiDevicePathProtocolGuid, Path.data()}, {&gEfiSimpleNetworkProtocolGuid, &Snp}});
}

//
// Firmware volume.
//
namespace {

EFI_STATUS EFIAPI FixtureReadSection(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, CONST EFI_GUID *Name,
                                     EFI_SECTION_TYPE Type, UINTN Instance, VOID **Buffer, UINTN *Size,
                                     UINT32 *Authentication) {
  FirmwareVolumeFixture *F =
      FindOwner<FirmwareVolumeFixture>([&](FirmwareVolumeFixture *O) { return &O->Fv == This; });
  if (F == nullptr || Name == nullptr || Buffer == nullptr || Size == nullptr || Authentication == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (const FvFileSpec &File : F->Files) {
    // The first file with the name decides the result, so a later duplicate is not reached. Only
    // its first user-interface section exists; other types or instances are not found.
    if (std::memcmp(&File.Name, Name, sizeof(EFI_GUID)) != 0) continue;
    if (Type != EFI_SECTION_USER_INTERFACE || Instance != 0) return EFI_NOT_FOUND;
    UINTN Needed = (File.UiName.size() + 1) * sizeof(char16_t);
    *Authentication = 0;
    // A null *Buffer asks for a pool allocation, which the caller then owns. A non-null one is the
    // caller's own buffer, with its capacity in *Size.
    if (*Buffer == nullptr) {
      *Buffer = PoolCopy(F->BootServices(), File.UiName.c_str(), Needed);
      if (*Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
      *Size = Needed;
      return EFI_SUCCESS;
    }
    // The capacity is read before *Size is overwritten with the full length. For the name "Shell"
    // 12 bytes are needed; a buffer of 8 receives "Shel" without a terminator, *Size becomes 12
    // and the result is a warning, which EFI_ERROR does not treat as a failure.
    UINTN Given = *Size;
    *Size = Needed;
    std::memcpy(*Buffer, File.UiName.c_str(), std::min(Given, Needed));
    return Given < Needed ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

}  // namespace

FirmwareVolumeFixture::FirmwareVolumeFixture(EFI_SYSTEM_TABLE *SystemTable,
                                             const std::vector<FvFileSpec> &Given)
    : Fixture(SystemTable), Files(Given) {
  // Registered ahead of the installation, because FixtureReadSection can serve only a volume it
  // finds in the registry.
  Registry<FirmwareVolumeFixture>().push_back(this);
  Fv.ReadSection = FixtureReadSection;
  Install(&Handle, {{&gEfiFirmwareVolume2ProtocolGuid, &Fv}});
}

}  // namespace host_fixtures
