// A device configured through HII: configuration access and a package list.
#include <Protocol/HiiDatabase.h>

#include <cstring>

#include "DeviceFixtures.h"

namespace host_fixtures {

namespace {

// The access functions hold no settings: each returns a fixed status, ignores its arguments and
// leaves the output parameters unwritten.
EFI_STATUS EFIAPI FixtureExtractConfig(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, CONST EFI_STRING, EFI_STRING *,
                                       EFI_STRING *) {
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI FixtureRouteConfig(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, CONST EFI_STRING, EFI_STRING *) {
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI FixtureCallback(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION, EFI_QUESTION_ID,
                                  UINT8, EFI_IFR_TYPE_VALUE *, EFI_BROWSER_ACTION_REQUEST *) {
  return EFI_UNSUPPORTED;
}

// Used twice: as the GUID of the package list and as the one that opens the GUID package inside
// it.
constexpr EFI_GUID kFixtureFormSetGuid = {
    0x6C1E7B50, 0x3A24, 0x4F0E, {0x9B, 0x1D, 0x52, 0x7A, 0x10, 0x33, 0x8E, 0x10}};

// Copies the value in host byte order, which gives the little-endian fields of HII on a
// little-endian host.
VOID Append32(std::vector<UINT8> &Out, UINT32 Value) {
  const UINT8 *P = reinterpret_cast<const UINT8 *>(&Value);
  Out.insert(Out.end(), P, P + 4);
}

// The header is one 32-bit word: the length, counting these 4 bytes, in the low 24 bits and the
// type in the top 8. A 16-byte GUID with 19 bytes of data gives 39, so the word for type 1 is
// 0x01000027. A longer body than 24 bits can count would spill into the type.
VOID AppendPackage(std::vector<UINT8> &Out, UINT8 Type, const std::vector<UINT8> &Body) {
  Append32(Out, static_cast<UINT32>(4 + Body.size()) | (static_cast<UINT32>(Type) << 24));
  Out.insert(Out.end(), Body.begin(), Body.end());
}

}  // namespace

HiiConfigFixture::HiiConfigFixture(EFI_SYSTEM_TABLE *SystemTable, const std::vector<UINT8> &Data)
    : Fixture(SystemTable) {
  ConfigAccess = {FixtureExtractConfig, FixtureRouteConfig, FixtureCallback};
  Path = DevicePathBuilder().Acpi(0x0A0341D0, 0).Pci(7, 0).Build();
  // Boot services keep the interface pointers, not copies, so Path and ConfigAccess must stay
  // unmoved while installed. This also comes before the registration below, which passes Handle as
  // the driver handle.
  Install(&Handle,
          {{&gEfiDevicePathProtocolGuid, Path.data()}, {&gEfiHiiConfigAccessProtocolGuid, &ConfigAccess}});

  // The list: its header, the device-path package, a GUID package with the data, the end.
  std::vector<UINT8> Packages;
  AppendPackage(Packages, EFI_HII_PACKAGE_DEVICE_PATH, Path);
  std::vector<UINT8> GuidBody(sizeof(EFI_GUID));
  std::memcpy(GuidBody.data(), &kFixtureFormSetGuid, sizeof(EFI_GUID));
  GuidBody.insert(GuidBody.end(), Data.begin(), Data.end());
  AppendPackage(Packages, EFI_HII_PACKAGE_TYPE_GUID, GuidBody);
  AppendPackage(Packages, EFI_HII_PACKAGE_END, {});
  PackageList.resize(sizeof(EFI_GUID));
  std::memcpy(PackageList.data(), &kFixtureFormSetGuid, sizeof(EFI_GUID));
  // The 20 bytes are the list header: the GUID and this length field. Packages already includes
  // the end package, so nothing is added for it.
  Append32(PackageList, static_cast<UINT32>(20 + Packages.size()));
  PackageList.insert(PackageList.end(), Packages.begin(), Packages.end());

  EFI_HII_DATABASE_PROTOCOL *Db = nullptr;
  if (Bs_->LocateProtocol == nullptr ||
      EFI_ERROR(Bs_->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Db))) ||
      Db == nullptr) {
    // Without an HII database the device and its configuration access remain installed; only the
    // package list goes unregistered.
    return;
  }
  EFI_HII_HANDLE Registered = nullptr;
  if (!EFI_ERROR(Db->NewPackageList(Db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(PackageList.data()),
                                    Handle, &Registered))) {
    // Stored only on success, since the destructor takes a non-null HiiHandle to mean there is a
    // list to remove.
    HiiHandle = Registered;
  }
}

// Runs before the destructor of the Fixture base, so the list goes first. The database is located
// again because no pointer to it is kept, and not at all when nothing was registered.
HiiConfigFixture::~HiiConfigFixture() {
  EFI_HII_DATABASE_PROTOCOL *Db = nullptr;
  if (HiiHandle != nullptr &&
      !EFI_ERROR(
          Bs_->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Db))) &&
      Db != nullptr) {
    Db->RemovePackageList(Db, HiiHandle);
  }
}

}  // namespace host_fixtures
