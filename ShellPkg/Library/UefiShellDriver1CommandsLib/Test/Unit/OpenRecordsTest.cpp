// openinfo's listing when the firmware cannot give a handle's protocols or their open
// records: an error and a failure status, never an assertion or an empty listing.
#include <FakeBootServices.h>
#include <FakeCollation.h>
#include <FakeConsole.h>
#include <FakeHii.h>
#include <FakeMachine.h>
#include <FakeProtocolDatabase.h>
#include <FakeShell.h>
#include <Library/HandleParsingLib.h>
#include <Library/ShellLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <gtest/gtest.h>

#include <vector>

#include "../../Driver1Common.h"

namespace {

// Runs ShowOpenRecords against fake boot services, first as the fakes provide them and then with
// entries of the service table replaced by functions that fail. The fixture points the library
// globals at its fakes and attaches the shell library, and its destructor undoes both. The test
// checks the shell status after each replacement, then that the fake machine recorded neither an
// assertion nor a breakpoint.
EFI_STATUS EFIAPI RecordsUnreadable(EFI_HANDLE, EFI_GUID *, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **, UINTN *) {
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI ProtocolsUnreadable(EFI_HANDLE, EFI_GUID ***, UINTN *) {
  return EFI_INVALID_PARAMETER;
}

class OpenRecordsTest : public ::testing::Test {
 protected:
  OpenRecordsTest() {
    gHiiDatabase = &Hii.Database;
    gHiiString = &Hii.String;
    Database.Install(Database.NewHandle(), gEfiUnicodeCollation2ProtocolGuid, &Collation.Protocol);
    EXPECT_EQ(ShellLibraryAttach(gImageHandle), EFI_SUCCESS);
  }
  // The globals outlive the fixture, so they are cleared here, while the fakes they point to still
  // exist; members are destroyed only after this body.
  ~OpenRecordsTest() override {
    ShellLibraryDetach(gImageHandle);
    mShellLibCollation = nullptr;
    HandleParsingShutdown();
    gHiiDatabase = nullptr;
    gHiiString = nullptr;
  }
  zorn_test::FakeMachine Machine;
  zorn_test::FakeBootServices Services;
  // Members are built in declaration order, so Services must stand above this line and Shell below
  // it.
  zorn_test::FakeProtocolDatabase Database{Services};
  zorn_test::FakeHii Hii;
  zorn_test::FakeConsole Console;
  zorn_test::FakeCollation Collation;
  zorn_test::FakeShell Shell{Database};
  std::vector<UINT8> Path = {0x7F, 0xFF, 0x04, 0x00};
};

TEST_F(OpenRecordsTest, UnreadableListsAreFailuresNotAssertions) {
  EFI_HANDLE Handle = Database.NewHandle();
  Database.Install(Handle, gEfiDevicePathProtocolGuid, Path.data());
  // This call must succeed first: it shows that the later failures come from the replaced services
  // and not from the setup.
  EXPECT_EQ(ShowOpenRecords(Handle, u"1"), SHELL_SUCCESS);
  EXPECT_NE(Shell.StdOutText.find(u"DevicePath\r\n"), std::u16string::npos);

  Services.BootServices.OpenProtocolInformation = RecordsUnreadable;
  EXPECT_EQ(ShowOpenRecords(Handle, u"1"), SHELL_NOT_FOUND);
  // RecordsUnreadable stays installed. This service fails with a different error, yet the expected
  // shell status is the same.
  Services.BootServices.ProtocolsPerHandle = ProtocolsUnreadable;
  EXPECT_EQ(ShowOpenRecords(Handle, u"1"), SHELL_NOT_FOUND);
  EXPECT_TRUE(Machine.Assertions.empty()) << (Machine.Assertions.empty() ? "" : Machine.Assertions[0]);
  EXPECT_EQ(Machine.Breakpoints, 0u);
}

}  // namespace
