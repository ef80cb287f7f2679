// Shared set-up of the handle-parsing tests: fake pool and protocol database, HII
// database and collation, a "PlatformLang" variable, and a small device-path to-text
// protocol.
#pragma once

#include <DeviceFixtures.h>
#include <FakeBootServices.h>
#include <FakeCollation.h>
#include <FakeHandleDatabase.h>
#include <FakeHii.h>
#include <Library/HandleParsingLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/DevicePathToText.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace hp_test {

// Owns a pool string returned by the library.
inline std::u16string Take(CHAR16 *Text) {
  if (Text == nullptr) return u"<null>";
  std::u16string Result(Text);
  PoolFree(Text);
  return Result;
}

inline std::string Narrow(const std::u16string &Text) {
  return std::string(Text.begin(), Text.end());
}

class HandleParsingTest : public ::testing::Test {
 protected:
  HandleParsingTest();
  ~HandleParsingTest() override;
  // Installs the device-path to-text protocol (on a handle of its own).
  VOID InstallPathToText();

  zorn_test::FakeBootServices Services;
  zorn_test::FakeHandleDatabase Database{Services};
  // The HII database the string package is registered in (through the HII services
  // globals), and the collation protocol names are compared with.
  zorn_test::FakeHii Hii;
  zorn_test::FakeCollation Collation;
  // One instance for every test: the device-path library keeps the interface it found.
  static EFI_DEVICE_PATH_TO_TEXT_PROTOCOL PathToText;

 public:
  static std::string PlatformLang;
};

}  // namespace hp_test
