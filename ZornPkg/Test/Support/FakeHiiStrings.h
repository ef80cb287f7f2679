// The HII string protocol for unit tests: strings by (package list, language, id).
#pragma once

#include <Protocol/HiiString.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace zorn_test {

class FakeHiiStrings {
 public:
  FakeHiiStrings();
  ~FakeHiiStrings() { Current = nullptr; }
  void Add(EFI_HII_HANDLE Handle, const std::string &Language, EFI_STRING_ID Id, const std::u16string &Text);

  EFI_HII_STRING_PROTOCOL Protocol{};
  std::map<std::tuple<EFI_HII_HANDLE, std::string, EFI_STRING_ID>, std::u16string> Strings;
  std::map<EFI_HII_HANDLE, std::vector<std::string>> Languages;  // in the order first added

  // The instance the protocol members serve (the latest constructed).
  static FakeHiiStrings *Current;
};

}  // namespace zorn_test
