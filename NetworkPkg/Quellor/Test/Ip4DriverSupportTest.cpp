// The IPv4 driver's convenience routines on the host platform: the failing lock, the
// installation watch, the 24-bit read, the language lists and name tables.
#include <HostPlatform/Platform.h>
#include <Ip4DriverSupport.h>
#include <Library/UefiBootServicesTableLib.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Each test gets its own platform P, and SetUp gives P's system table to the library constructor,
// so gBS calls act on P. The tests then check the routines' results against what P reports, such
// as the priority level and the pool blocks still live. gNotified outlives P, so its test resets
// it.
class Ip4DriverSupportTest : public ::testing::Test {
 protected:
  void SetUp() override { UefiBootServicesTableLibConstructor(P.FirmwareHandle(), P.SystemTable()); }
  host::Platform P;
};

TEST_F(Ip4DriverSupportTest, HeldLockIsRefusedWithTheLevelUnchanged) {
  TplLock Lock = TplLockInit(TPL_NOTIFY);
  ASSERT_EQ(LockAcquireOrFail(&Lock), EFI_SUCCESS);
  EXPECT_EQ(P.CurrentTpl(), (EFI_TPL)TPL_NOTIFY);
  EXPECT_EQ(Lock.OwnerTpl, (EFI_TPL)TPL_APPLICATION);
  // The refusal must not save the current level: OwnerTpl would become TPL_NOTIFY, and the restore
  // below would no longer drop back to TPL_APPLICATION.
  EXPECT_EQ(LockAcquireOrFail(&Lock), EFI_ACCESS_DENIED);
  EXPECT_EQ(P.CurrentTpl(), (EFI_TPL)TPL_NOTIFY);
  EXPECT_EQ(Lock.OwnerTpl, (EFI_TPL)TPL_APPLICATION);
  // The state is cleared while the level is still raised, so nothing that runs as the level drops
  // finds the lock held.
  Lock.Lock = EfiLockReleased;
  gBS->RestoreTPL(Lock.OwnerTpl);
}

int gNotified = 0;
VOID EFIAPI CountNotify(EFI_EVENT, VOID *Context) {
  (*static_cast<int *>(Context))++;
}

TEST_F(Ip4DriverSupportTest, WatchRunsOnceAtOnceAndOnEachInstall) {
  EFI_GUID Guid = {0x1D2B7E0C, 0x44A1, 0x4F55, {0x9B, 0x11, 0x70, 0x3C, 0x2A, 0x5E, 0x61, 0x08}};
  gNotified = 0;
  VOID *Registration = nullptr;
  // Creating the watch already runs the callback once, taking the count from 0 to 1 before
  // anything is installed; the install below makes it 2.
  EFI_EVENT Event = WatchProtocolInstalls(&Guid, TPL_CALLBACK, CountNotify, &gNotified, &Registration);
  ASSERT_NE(Event, nullptr);
  EXPECT_EQ(gNotified, 1);
  EFI_HANDLE Handle = nullptr;
  // Static because the protocol is never uninstalled here, so its pointer has to outlast the test
  // body.
  static int Interface;
  ASSERT_EQ(P.InstallProtocol(&Handle, Guid, &Interface), EFI_SUCCESS);
  EXPECT_EQ(gNotified, 2);
  gBS->CloseEvent(Event);
}

TEST_F(Ip4DriverSupportTest, LanguagesAndNameTables) {
  const UINT8 Bytes[4] = {0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(LoadU24Unaligned(Bytes), 0x332211u);
  // Low byte first, from an odd offset: 0x22 | 0x33 << 8 | 0x44 << 16 = 0x443322.
  EXPECT_EQ(LoadU24Unaligned(Bytes + 1), 0x443322u);

  struct Find {
    const char *List, *Language;
    EFI_STATUS Status;
  };
  // Only a whole entry matches: "en" is not found in "en-US", nor the reverse. An empty language
  // fails even where a trailing semicolon leaves an empty entry.
  for (const Find &F : {Find{"en;fr", "en", EFI_SUCCESS},
                        {"en;fr", "fr", EFI_SUCCESS},
                        {"en-US;fr", "en", EFI_UNSUPPORTED},
                        {"en;fr", "en-US", EFI_UNSUPPORTED},
                        {"", "en", EFI_UNSUPPORTED},
                        {"en;", "", EFI_UNSUPPORTED}}) {
    EXPECT_EQ(FindLanguageInList(F.List, F.Language), F.Status) << F.List << " / " << F.Language;
  }

  NameStringEntry *Table = nullptr;
  EXPECT_EQ(AddNameString("eng", "eng", &Table, u"IPv4 (Not started)", TRUE), EFI_SUCCESS);
  EXPECT_EQ(AddNameString("en", "en", &Table, u"IPv4 (Not started)", FALSE), EFI_SUCCESS);
  EXPECT_EQ(AddNameString("en", "en", &Table, u"again", FALSE), EFI_ALREADY_STARTED);
  EXPECT_EQ(AddNameString("fr", "en", &Table, u"x", FALSE), EFI_UNSUPPORTED);
  EXPECT_EQ(AddNameString("en", "en", &Table, u"", FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AddNameString("en", nullptr, &Table, u"x", FALSE), EFI_UNSUPPORTED);

  CHAR16 *Name = nullptr;
  EXPECT_EQ(LookupNameStringByLanguage("eng", "eng", Table, &Name, TRUE), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Name), u"IPv4 (Not started)");
  EXPECT_EQ(LookupNameStringByLanguage("fra", "eng", Table, &Name, TRUE), EFI_UNSUPPORTED);
  EXPECT_EQ(LookupNameStringByLanguage("en", "en", Table, &Name, FALSE), EFI_SUCCESS);
  EXPECT_EQ(LookupNameStringByLanguage(nullptr, "en", Table, &Name, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LookupNameStringByLanguage("en", nullptr, Table, &Name, FALSE), EFI_UNSUPPORTED);
  EXPECT_EQ(LookupNameStringByLanguage("e", "eng", Table, &Name, TRUE), EFI_UNSUPPORTED);  // no three letters
  // A table entry for "eng;en" serves both forms.
  NameStringEntry Static[] = {{(CHAR8 *)"eng;en", (CHAR16 *)u"IP4 Network Service Driver"},
                              {nullptr, nullptr}};
  EXPECT_EQ(LookupNameStringByLanguage("en", "en", Static, &Name, FALSE), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Name), u"IP4 Network Service Driver");

  // Counted just before the release, so the difference is what that call alone frees: 1 table + 2
  // entries × 2 strings = 5.
  size_t Live = P.LivePoolAllocations();
  EXPECT_EQ(ReleaseNameStringTable(Table), EFI_SUCCESS);
  EXPECT_EQ(P.LivePoolAllocations(), Live - 5);  // the table and two strings per entry
  EXPECT_EQ(ReleaseNameStringTable(nullptr), EFI_SUCCESS);
}

TEST_F(Ip4DriverSupportTest, AddNameStringChangesNothingWhenMemoryRunsOut) {
  NameStringEntry *Table = nullptr;
  ASSERT_EQ(AddNameString("en", "en;fr", &Table, u"one", FALSE), EFI_SUCCESS);
  NameStringEntry *Before = Table;
  size_t Live = P.LivePoolAllocations();
  // An addition needs three blocks, the larger table and two strings, so 0, 1 and 2 make each
  // allocation fail in turn. Blocks already obtained must be given back and the old table kept.
  for (long Fail = 0; Fail < 3; Fail++) {
    P.FailAllocationsAfter(Fail);
    EXPECT_EQ(AddNameString("fr", "en;fr", &Table, u"deux", FALSE), EFI_OUT_OF_RESOURCES) << Fail;
    EXPECT_EQ(Table, Before);
    EXPECT_EQ(P.LivePoolAllocations(), Live) << Fail;
  }
  P.FailAllocationsAfter(-1);
  ReleaseNameStringTable(Table);
}

}  // namespace
