// Small, data-driven device fixtures for the host platform and for tests: each one is
// described by a plain record and installs its protocols through the boot services it
// is given (InstallMultipleProtocolInterfaces), so it runs on the host platform's core
// and on a test's fake protocol database alike. Each fixture removes what it installed
// when it is destroyed.
#pragma once

#include <Protocol/BlockIo.h>
#include <Protocol/ComponentName.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/DriverConfiguration.h>
#include <Protocol/DriverDiagnostics.h>
#include <Protocol/Edid.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/GraphicsOutput.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/PartitionInfo.h>
#include <Protocol/PciIo.h>
#include <Protocol/PciRootBridgeIo.h>
#include <Protocol/SimpleNetwork.h>
#include <Uefi.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace host_fixtures {

// Device paths built node by node.
class DevicePathBuilder {
 public:
  DevicePathBuilder &Acpi(UINT32 Hid, UINT32 Uid);
  DevicePathBuilder &Pci(UINT8 Device, UINT8 Function);
  DevicePathBuilder &Mac(const std::array<UINT8, 6> &Address);
  DevicePathBuilder &HardDrive(UINT32 Partition);
  DevicePathBuilder &File(const std::u16string &Name);
  DevicePathBuilder &FvFile(const EFI_GUID &Name);
  DevicePathBuilder &Vendor(const EFI_GUID &Guid);
  DevicePathBuilder &AcpiAdr(UINT32 Address);
  // The path with its end node.
  std::vector<UINT8> Build() const;

 private:
  VOID Node(UINT8 Type, UINT8 SubType, const VOID *Data, size_t Size);
  std::vector<UINT8> Bytes_;
};

// Base: the boot services a fixture installs through, and what it installed.
class Fixture {
 public:
  explicit Fixture(EFI_SYSTEM_TABLE *SystemTable) : Bs_(SystemTable->BootServices) {}
  virtual ~Fixture();
  Fixture(const Fixture &) = delete;
  Fixture &operator=(const Fixture &) = delete;
  EFI_BOOT_SERVICES *BootServices() const { return Bs_; }

 protected:
  // Installs the pairs on *Handle (a new handle when null) and remembers them.
  EFI_STATUS Install(EFI_HANDLE *Handle, std::vector<std::pair<EFI_GUID *, VOID *>> Protocols);
  // Opens a protocol as a driver would, and remembers to close it.
  EFI_STATUS OpenBy(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE Agent, EFI_HANDLE Controller,
                    UINT32 Attributes);
  EFI_BOOT_SERVICES *Bs_;

 private:
  struct Installed {
    EFI_HANDLE Handle;
    EFI_GUID *Guid;
    VOID *Interface;
  };
  struct Opened {
    EFI_HANDLE Handle;
    EFI_GUID *Guid;
    EFI_HANDLE Agent;
    EFI_HANDLE Controller;
  };
  std::vector<Installed> Installed_;
  std::vector<Opened> Opened_;
};

// A loaded image: a tiny PE32+ image in memory with a CodeView debug record naming
// PdbName, loaded from FilePath (a file path, or a firmware-volume file name when
// FvFile is set) on DeviceHandle.
struct ImageSpec {
  std::u16string FilePath;
  const EFI_GUID *FvFile = nullptr;
  EFI_HANDLE DeviceHandle = nullptr;
  std::string PdbName;
  EFI_MEMORY_TYPE CodeType = EfiBootServicesCode;
  EFI_MEMORY_TYPE DataType = EfiBootServicesData;
};
class LoadedImageFixture : public Fixture {
 public:
  LoadedImageFixture(EFI_SYSTEM_TABLE *SystemTable, const ImageSpec &Spec, EFI_HANDLE ImageHandle = nullptr);
  EFI_HANDLE Handle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL Image{};
  std::vector<UINT8> ImageBytes;
  std::vector<UINT8> FilePath;
};

// A configurable device reached through HII: a handle with a device path and the HII
// configuration-access protocol, and a package list in the HII database (when the
// platform has one) holding a device-path package with that path and a GUID package
// whose data is Data.
class HiiConfigFixture : public Fixture {
 public:
  HiiConfigFixture(EFI_SYSTEM_TABLE *SystemTable, const std::vector<UINT8> &Data);
  ~HiiConfigFixture() override;
  EFI_HANDLE Handle = nullptr;
  VOID *HiiHandle = nullptr;  // the package list's HII handle, or null
  EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess{};
  std::vector<UINT8> Path;
  std::vector<UINT8> PackageList;
};

// A driver image that the platform loads and starts from a tiny PE32+ image in memory
// (its entry point returns success at once) and that can be unloaded: its loaded image
// carries an Unload function. Needs boot services that load images.
class UnloadableImageFixture : public Fixture {
 public:
  explicit UnloadableImageFixture(EFI_SYSTEM_TABLE *SystemTable);
  ~UnloadableImageFixture() override;
  EFI_HANDLE Handle = nullptr;  // null when the platform could not load it
  bool Unloaded = false;
  std::vector<UINT8> ImageBytes;
  std::vector<UINT8> FilePath;
};

// Real drivers of the driver model: each binds through its driver binding, so the
// boot services' ConnectController and DisconnectController (or the fixture's own
// Connect and Disconnect, for a protocol database without them) build and tear down
// the graph. At construction the controllers are connected as firmware would:
//   - the bus driver manages every handle carrying the fixture's bus I/O protocol and
//     makes Children child handles below it (each with a device path and the child
//     I/O protocol); with GrandChildren set the last child is itself a bus (it carries
//     bus I/O too) with that many children of its own;
//   - the device driver (configuration 2, diagnostics 2) manages the first child of
//     the top controller;
//   - with BrokenDriver, a third driver supports a controller of its own but its Start
//     always fails, so that controller stays unmanaged;
//   - with OlderProtocols the bus driver also carries the older driver configuration
//     and driver diagnostics protocols (ISO 639-2 languages).
// Driver configuration: ForceDefaults with a DefaultType of 0 to 3 asks for that
// action (none, stop controller, restart controller, restart platform); SetOptions asks
// for SetOptionsAction; OptionsValid accepts the controllers and children the driver
// manages. Diagnostics: standard and extended pass, manufacturing fails with
// EFI_DEVICE_ERROR; each returns a short text in a pool buffer.
struct DriverModelSpec {
  std::u16string BusDriverName = u"Fixture Bus Driver";
  std::u16string DeviceDriverName = u"Fixture Device Driver";
  std::string SupportedLanguages = "en-US;fr-FR";
  unsigned Children = 2;
  unsigned GrandChildren = 0;
  bool BrokenDriver = false;
  bool OlderProtocols = false;
  EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED SetOptionsAction = EfiDriverConfigurationActionNone;
};
class DriverModelFixture : public Fixture {
 public:
  DriverModelFixture(EFI_SYSTEM_TABLE *SystemTable, const DriverModelSpec &Spec);
  ~DriverModelFixture() override;
  EFI_HANDLE BusDriver = nullptr;
  EFI_HANDLE DeviceDriver = nullptr;
  EFI_HANDLE BrokenDriver = nullptr;      // with Spec.BrokenDriver
  EFI_HANDLE Controller = nullptr;        // the top bus controller
  EFI_HANDLE BrokenController = nullptr;  // with Spec.BrokenDriver
  // The current children of the top controller, and of the second bus level.
  std::vector<EFI_HANDLE> Children;
  std::vector<EFI_HANDLE> GrandChildren;

  struct Driver {
    DriverModelFixture *Owner = nullptr;
    EFI_COMPONENT_NAME2_PROTOCOL Name2{};
    EFI_COMPONENT_NAME_PROTOCOL Name{};
    EFI_DRIVER_BINDING_PROTOCOL Binding{};
    std::u16string DriverName;
    std::string Languages;
    std::string Iso639Languages = "eng";
  };
  std::unique_ptr<Driver> Bus;
  std::unique_ptr<Driver> Device;
  std::unique_ptr<Driver> Broken;
  std::unique_ptr<LoadedImageFixture> BusImage;
  std::unique_ptr<LoadedImageFixture> DeviceImage;
  std::unique_ptr<LoadedImageFixture> BrokenImage;
  EFI_DRIVER_CONFIGURATION2_PROTOCOL Configuration{};
  EFI_DRIVER_DIAGNOSTICS2_PROTOCOL Diagnostics{};
  EFI_DRIVER_CONFIGURATION_PROTOCOL OlderConfiguration{};
  EFI_DRIVER_DIAGNOSTICS_PROTOCOL OlderDiagnostics{};
  std::string OlderLanguages = "engfra";  // ISO 639-2: three letters each, no separator
  DriverModelSpec Spec;

  // What a handle made or managed by these drivers is.
  struct Node {
    std::vector<UINT8> Path;
    unsigned Index = 0;         // among its parent's children
    unsigned Children = 0;      // a bus: the children its driver makes
    bool DeviceDriven = false;  // the device driver supports it
    bool Broken = false;        // only the broken driver supports it
    bool Made = false;          // a child handle made by the bus driver
    EFI_HANDLE Parent = nullptr;
    std::u16string Name;  // the controller name its driver gives
    int Token = 0;
  };
  std::map<EFI_HANDLE, std::unique_ptr<Node>> Nodes;
  // Controllers each driver manages, and the children the bus driver made below each.
  std::map<EFI_HANDLE, Driver *> Managed;
  std::map<EFI_HANDLE, std::vector<EFI_HANDLE>> MadeChildren;

  // Connects a controller through the drivers' bindings (recursively), as the boot
  // services would; and stops whatever these drivers run on it and below it.
  EFI_STATUS Connect(EFI_HANDLE Handle);
  VOID Disconnect(EFI_HANDLE Handle);
  // The member functions find their fixture through these.
  Driver *DriverOf(EFI_DRIVER_BINDING_PROTOCOL *Binding);
};

// Graphics output with its modes, and EDID discovered and active.
struct GraphicsSpec {
  std::vector<std::pair<UINT32, UINT32>> Modes = {{640, 480}, {800, 600}, {1024, 768}};
  UINT32 CurrentMode = 1;
  EFI_GRAPHICS_PIXEL_FORMAT Format = PixelBlueGreenRedReserved8BitPerColor;
  EFI_PIXEL_BITMASK Masks{};
  EFI_PHYSICAL_ADDRESS FrameBufferBase = 0x80000000;
  std::vector<UINT8> Edid;
};
class GraphicsFixture : public Fixture {
 public:
  GraphicsFixture(EFI_SYSTEM_TABLE *SystemTable, const GraphicsSpec &Spec);
  EFI_HANDLE Handle = nullptr;
  GraphicsSpec Spec;
  EFI_GRAPHICS_OUTPUT_PROTOCOL Gop{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE Mode{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info{};
  EFI_EDID_DISCOVERED_PROTOCOL Discovered{};
  EFI_EDID_ACTIVE_PROTOCOL Active{};
  std::vector<UINT8> Path;
  // The display output under the controller: its path ends with an ACPI address node, as
  // console variables name a display.
  EFI_HANDLE OutputHandle = nullptr;
  std::vector<UINT8> OutputPath;
};

// A PCI root bridge with its resource windows, and PCI I/O on one handle per function
// with a fixture configuration space.
struct PciWindow {
  UINT8 Type;  // ACPI_ADDRESS_SPACE_TYPE_*
  UINT8 SpecificFlag;
  UINT64 Min;
  UINT64 Max;
  UINT64 Granularity;
};
struct PciFunctionSpec {
  UINT8 Bus, Device, Function;
  std::array<UINT8, 256> Config{};
  UINT64 RomSize = 0;
};
struct PciSpec {
  UINT32 Segment = 0;
  UINT64 Supports = 0;
  UINT64 Attributes = 0;
  std::vector<PciWindow> Windows;
  std::vector<PciFunctionSpec> Functions;
};
class PciFixture : public Fixture {
 public:
  PciFixture(EFI_SYSTEM_TABLE *SystemTable, const PciSpec &Spec);
  struct Function {
    EFI_PCI_IO_PROTOCOL PciIo{};
    PciFunctionSpec Spec;
    EFI_HANDLE Handle = nullptr;
    std::vector<UINT8> Path;
  };
  EFI_HANDLE RootBridge = nullptr;
  PciSpec Spec;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL Bridge{};
  std::vector<UINT8> Resources;
  std::vector<UINT8> RootPath;
  std::vector<std::unique_ptr<Function>> Functions;
};

// A block device, optionally a partition with partition information.
struct BlockSpec {
  EFI_BLOCK_IO_MEDIA Media{};
  bool Partition = false;
  UINT32 PartitionType = PARTITION_TYPE_GPT;
  bool SystemPartition = false;
};
class BlockFixture : public Fixture {
 public:
  BlockFixture(EFI_SYSTEM_TABLE *SystemTable, const BlockSpec &Spec);
  EFI_HANDLE Handle = nullptr;
  EFI_BLOCK_IO_MEDIA Media{};
  EFI_BLOCK_IO_PROTOCOL BlockIo{};
  EFI_PARTITION_INFO_PROTOCOL PartitionInfo{};
  std::vector<UINT8> Path;
};

// A simple network device with a MAC address.
struct NetworkSpec {
  std::array<UINT8, 6> Mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  UINT32 State = EfiSimpleNetworkStopped;
};
class NetworkFixture : public Fixture {
 public:
  NetworkFixture(EFI_SYSTEM_TABLE *SystemTable, const NetworkSpec &Spec);
  EFI_HANDLE Handle = nullptr;
  EFI_SIMPLE_NETWORK_PROTOCOL Snp{};
  EFI_SIMPLE_NETWORK_MODE Mode{};
  std::vector<UINT8> Path;
};

// A firmware volume whose files carry user-interface sections.
struct FvFileSpec {
  EFI_GUID Name;
  std::u16string UiName;
};
class FirmwareVolumeFixture : public Fixture {
 public:
  FirmwareVolumeFixture(EFI_SYSTEM_TABLE *SystemTable, const std::vector<FvFileSpec> &Files);
  EFI_HANDLE Handle = nullptr;
  EFI_FIRMWARE_VOLUME2_PROTOCOL Fv{};
  std::vector<FvFileSpec> Files;
};

}  // namespace host_fixtures
