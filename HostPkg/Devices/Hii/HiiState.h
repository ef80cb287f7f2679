// The state behind the HII protocols, shared by the database, string and routing parts.
#pragma once

#include <HostDevices/DevicePathServices.h>
#include <HostDevices/HiiServices.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host_devices {

struct StringPackage {
  std::string Language;  // primary tag, then ";"-separated secondary ones
  CHAR16 LanguageWindow[16] = {};
  EFI_STRING_ID LanguageName = 0;
  std::vector<std::optional<std::u16string>> Strings;  // index = id - 1
};

struct Package {
  uint8_t Type = 0;
  Bytes Raw;                               // every package but strings
  std::shared_ptr<StringPackage> Strings;  // string packages
};

struct PackageList {
  EFI_GUID Guid;
  EFI_HANDLE Driver;
  std::vector<Package> Packages;
};

struct Notification {
  uint8_t PackageType;
  EFI_GUID Guid{};
  EFI_HII_DATABASE_NOTIFY Function;
  EFI_HII_DATABASE_NOTIFY_TYPE Type;
};

struct HiiState {
  EFI_BOOT_SERVICES *Bs;
  std::vector<std::unique_ptr<PackageList>> Lists;  // a list's address is its HII handle
  std::vector<std::shared_ptr<Notification>> Notifications;

  PackageList *Find(EFI_HII_HANDLE Handle);
  void Notify(const PackageList &List, const Package &P, EFI_HII_DATABASE_NOTIFY_TYPE Type);
  Bytes Export(const PackageList &List);
};

std::optional<StringPackage> ParseStringPackage(const uint8_t *P, size_t Size);
Bytes SerializeStringPackage(const StringPackage &S);
void InitDatabase(HiiInterfaces &If);
void InitConfigRouting(HiiInterfaces &If);
void InitKeywordHandler(HiiInterfaces &If);

}  // namespace host_devices
