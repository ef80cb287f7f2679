// A running shell around the library under test: pool, protocol database, console
// grid, collation and a fake shell with fs0: mapped and the library attached.
#pragma once

#include <FakeBootServices.h>
#include <FakeCollation.h>
#include <FakeConsole.h>
#include <FakeMachine.h>
#include <FakeProtocolDatabase.h>
#include <FakeShell.h>
#include <Library/ShellLib.h>
#include <Library/SortLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <gtest/gtest.h>

#include <string>

class ShellLibFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Database.Install(Database.NewHandle(), gEfiUnicodeCollation2ProtocolGuid, &Collation.Protocol);
    Shell.AddMapping(u"fs0:");
    ASSERT_EQ(ShellLibraryAttach(gImageHandle), EFI_SUCCESS);
  }
  void TearDown() override {
    ShellLibraryDetach(gImageHandle);
    mShellLibCollation = nullptr;
    mSortLibCollation = nullptr;
    gHiiString = nullptr;
  }
  // Frees a pool string after turning it into a std::u16string ("<null>" for null).
  static std::u16string Take(CHAR16 *Text) {
    if (Text == nullptr) return u"<null>";
    std::u16string Copy(Text);
    gBS->FreePool(Text);
    return Copy;
  }

  zorn_test::FakeMachine Machine;
  zorn_test::FakeBootServices Services;
  zorn_test::FakeProtocolDatabase Database{Services};
  zorn_test::FakeConsole Console;
  zorn_test::FakeCollation Collation;
  zorn_test::FakeShell Shell{Database};
};
