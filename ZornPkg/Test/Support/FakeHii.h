// HII database and string protocols for unit tests. NewPackageList reads the string
// packages of the list with a reader of its own (plain UCS-2 string, skip and end
// blocks) and GetString/GetLanguages answer from what it read; NewString/SetString
// add to it.
#pragma once

#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>

#include <map>
#include <string>
#include <vector>

namespace zorn_test {

struct FakeHiiStringPackage {
  std::string Language;
  uint16_t LanguageNameId = 0;
  std::map<uint16_t, std::u16string> Strings;
};

struct FakeHiiPackageList {
  EFI_GUID Guid;
  EFI_HANDLE DeviceHandle;
  std::vector<uint8_t> Bytes;  // the whole list as registered
  std::vector<FakeHiiStringPackage> StringPackages;
};

// Reads one package list; false (with Why) when it is malformed.
bool ReadHiiPackageList(const uint8_t *List, size_t Available, FakeHiiPackageList &Out, std::string &Why);

class FakeHii {
 public:
  FakeHii();
  EFI_HII_DATABASE_PROTOCOL Database{};
  EFI_HII_STRING_PROTOCOL String{};

  std::map<EFI_HII_HANDLE, FakeHiiPackageList> Lists;
  EFI_STATUS NewPackageListStatus = EFI_SUCCESS;  // an error refuses registration
  EFI_STATUS RemovePackageListStatus = EFI_SUCCESS;
  unsigned NewPackageListCalls = 0;
  EFI_STATUS NewStringStatus = EFI_SUCCESS;  // an error refuses NewString
  EFI_STATUS SetStringStatus = EFI_SUCCESS;  // an error refuses SetString
  unsigned NewStringCalls = 0;
  unsigned SetStringCalls = 0;
  std::string LastError;  // why the last list was refused as malformed

  static inline FakeHii *Current = nullptr;

 private:
  std::vector<char> HandleStore_ = std::vector<char>(64);
  size_t NextHandle_ = 0;
  friend struct FakeHiiAccess;
};

}  // namespace zorn_test
