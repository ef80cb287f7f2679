// Platform-setup form sets on network devices, a VLAN child and a PCI child controller.
#include "NetworkSetupFixture.h"

#include <Protocol/HiiDatabase.h>

#include <cstring>

#include "FixturePackages.h"

namespace host_fixtures {

namespace {

// Class GUID that each form set made in Register carries; the title and the two GUIDs are what
// differ from one set to the next.
constexpr EFI_GUID kPlatformSetupClass = {
    0x93039971, 0x8545, 0x4B04, {0xB4, 0x5E, 0x32, 0xEB, 0x83, 0x26, 0x04, 0x0E}};
EFI_GUID mAgentGuid = {0x6C1E7B50, 0x3A24, 0x4F0E, {0x9B, 0x1D, 0x52, 0x7A, 0x10, 0x33, 0x8E, 0x30}};

// A boot services table with no LocateProtocol gives null just as a missing database does, so
// callers test one result for both cases.
EFI_HII_DATABASE_PROTOCOL *Database(EFI_BOOT_SERVICES *Bs) {
  EFI_HII_DATABASE_PROTOCOL *Db = nullptr;
  if (Bs->LocateProtocol == nullptr ||
      EFI_ERROR(Bs->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Db)))) {
    return nullptr;
  }
  return Db;
}

// The path without its end node, then the node, then the end.
std::vector<UINT8> WithNode(const std::vector<UINT8> &Path, const std::vector<UINT8> &Node) {
  // Path must hold at least four bytes and finish with one end node, since the last four are
  // dropped without being looked at. A 6-byte node therefore gives a result 6 bytes longer than
  // Path.
  std::vector<UINT8> Out(Path.begin(), Path.end() - 4);
  Out.insert(Out.end(), Node.begin(), Node.end());
  Out.insert(Out.end(), {0x7F, 0xFF, 0x04, 0x00});
  return Out;
}

}  // namespace

// Tag is the last byte of both GUIDs, so each call needs its own value. The byte before it, 0x8F
// or 0x9F, keeps the list GUID apart from the form set GUID of the same Tag.
VOID NetworkSetupFixture::Register(const std::u16string &Title, EFI_HANDLE Handle, UINT8 Tag) {
  EFI_GUID ListGuid = {0x6C1E7B50, 0x3A24, 0x4F0E, {0x9B, 0x1D, 0x52, 0x7A, 0x10, 0x33, 0x8F, Tag}};
  EFI_GUID FormSet = {0x6C1E7B50, 0x3A24, 0x4F0E, {0x9B, 0x1D, 0x52, 0x7A, 0x10, 0x33, 0x9F, Tag}};
  // The bytes go into Packages_ first because the database is given a pointer into them. A later
  // push_back may move the inner vectors, but their buffers stay where they are.
  Packages_.push_back(SimpleFormSetList(ListGuid, FormSet, kPlatformSetupClass, Title));
  EFI_HII_DATABASE_PROTOCOL *Db = Database(Bs_);
  EFI_HII_HANDLE Registered = nullptr;
  if (Db == nullptr || EFI_ERROR(Db->NewPackageList(
                           Db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Packages_.back().data()),
                           Handle, &Registered))) {
    Registered = nullptr;
  }
  // A failed registration is still listed, with a null handle, so the titles stay complete and the
  // destructor knows what to leave out.
  Lists.push_back({Title, Registered});
}

NetworkSetupFixture::NetworkSetupFixture(EFI_SYSTEM_TABLE *SystemTable, const NetworkFixture &Network)
    : Fixture(SystemTable) {
  // Agent has to be installed before the OpenBy calls below, which name it as the opening driver.
  Install(&Agent, {{&mAgentGuid, &AgentMarker_}});

  // Type 3, subtype 0x14, length 6 and then the id 5, with length and id stored low byte first.
  VlanPath = WithNode(Network.Path, {0x03, 0x14, 0x06, 0x00, 0x05, 0x00});
  Install(&VlanChild, {{&gEfiDevicePathProtocolGuid, VlanPath.data()}});
  OpenBy(Network.Handle, &gEfiSimpleNetworkProtocolGuid, Agent, VlanChild,
         EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);

  PciPath = DevicePathBuilder().Acpi(0x0A0341D0, 0).Pci(0x0B, 0).Build();
  Install(&PciDevice, {{&gEfiDevicePathProtocolGuid, PciPath.data()}, {&gEfiPciIoProtocolGuid, &PciIo}});
  PciNicPath =
      DevicePathBuilder().Acpi(0x0A0341D0, 0).Pci(0x0B, 0).Mac({0x02, 0x00, 0x00, 0x00, 0x0B, 0x01}).Build();
  Install(&PciNic,
          {{&gEfiDevicePathProtocolGuid, PciNicPath.data()}, {&gEfiSimpleNetworkProtocolGuid, &NicSnp}});
  OpenBy(PciDevice, &gEfiPciIoProtocolGuid, Agent, PciNic, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);

  PlainPath = DevicePathBuilder().Acpi(0x0A0341D0, 0).Pci(0x0C, 0).Build();
  Install(&PlainDevice, {{&gEfiDevicePathProtocolGuid, PlainPath.data()}});

  Register(u"Network Setup A", Network.Handle, 1);
  Register(u"Network Setup B", Network.Handle, 2);
  Register(u"VLAN Setup", VlanChild, 3);
  Register(u"PCI NIC Setup", PciDevice, 4);
  Register(u"Plain Setup", PlainDevice, 5);
}

NetworkSetupFixture::~NetworkSetupFixture() {
  EFI_HII_DATABASE_PROTOCOL *Db = Database(Bs_);
  for (auto &[Title, Handle] : Lists) {
    if (Db != nullptr && Handle != nullptr) Db->RemovePackageList(Db, Handle);
  }
}

}  // namespace host_fixtures
