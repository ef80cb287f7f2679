// GUID names both ways, registered names, the list of known GUIDs and the driver
// language choice.
#include "HandleParsingTestSupport.h"

#include <FakeMachine.h>
#include <Library/UefiHiiServicesLib.h>

#include "../ParsingSupport.h"

namespace hp_test {
namespace {

using GuidNamesTest = HandleParsingTest;

// Reads the registry text form. "%2x" stores a full unsigned int, so the last eight bytes are
// scanned into D4 and narrowed afterwards; scanning straight into the one-byte Data4 elements
// would overwrite their neighbours. In "5B1B31A1-9562-11D2-8E3F-00A0C969723B", Data1 becomes
// 0x5B1B31A1, Data4[0] 0x8E and Data4[1] 0x3F. The number of converted fields is not looked at, so
// Text has to be a complete GUID.
EFI_GUID Parse(const char *Text) {
  EFI_GUID G{};
  unsigned D4[8];
  std::sscanf(Text, "%8x-%4hx-%4hx-%2x%2x-%2x%2x%2x%2x%2x%2x", &G.Data1, &G.Data2, &G.Data3, &D4[0], &D4[1],
              &D4[2], &D4[3], &D4[4], &D4[5], &D4[6], &D4[7]);
  for (int I = 0; I < 8; I++) G.Data4[I] = static_cast<UINT8>(D4[I]);
  return G;
}

// A Name of "<null>" stands for a null result, because Take turns a null pointer into that text.
struct NameCase {
  const char *Guid;
  const char16_t *Name;
};

class GuidToName : public GuidNamesTest, public ::testing::WithParamInterface<NameCase> {};

// Several names can share one GUID, and the way back from GUID to name then has to settle on one
// of them, the first row.
TEST_P(GuidToName, FirstRowOfTheGuidNamesIt) {
  EFI_GUID G = Parse(GetParam().Guid);
  EXPECT_EQ(Take(GuidNameText(&G, nullptr)), GetParam().Name);
}

// The GUIDs given here for ShellEnvironment2 and SmmSwDispatch2 also answer to ShellEnvironment
// and MmSwDispatch in the NameToGuid cases. The last GUID is in no row and covers the failing
// look-up.
INSTANTIATE_TEST_SUITE_P(
    Tables, GuidToName,
    ::testing::Values(NameCase{"5B1B31A1-9562-11D2-8E3F-00A0C969723B", u"LoadedImage"},
                      NameCase{"47C7B221-C42A-11D2-8E57-00A0C969723B", u"ShellEnvironment2"},
                      NameCase{"18A3C6DC-5EEA-48C8-A1C1-B53389F98999", u"SmmSwDispatch2"},
                      NameCase{"8F644FA9-E850-4DB1-9CE2-0B44698E8DA4", u"FirmwareVolumeBlock"},
                      NameCase{"58C518B1-76F3-11D4-BCEA-0080C73C8881", u"WinNTThunk"},
                      NameCase{"5BE40F57-FA68-4610-BBBF-E9C5FCDAD365", u"GetPcdInfoProtocol"},
                      NameCase{"00000000-0000-0000-0000-000000000001", u"<null>"}));

struct GuidCase {
  const char16_t *Name;
  const char *Guid;  // null: not found
};
class NameToGuid : public GuidNamesTest, public ::testing::WithParamInterface<GuidCase> {};

TEST_P(NameToGuid, FirstRowOfTheNameGivesItsGuid) {
  // Starts as a non-null dummy, so the not-found case proves that the look-up itself clears the
  // output and does not merely leave it alone.
  EFI_GUID *Found = reinterpret_cast<EFI_GUID *>(1);
  EFI_STATUS Status = GuidFromNameText(reinterpret_cast<const CHAR16 *>(GetParam().Name), nullptr, &Found);
  if (GetParam().Guid == nullptr) {
    EXPECT_EQ(Status, EFI_NOT_FOUND);
    EXPECT_EQ(Found, nullptr);
    return;
  }
  // Has to stop the test on failure, since Found is dereferenced below.
  ASSERT_EQ(Status, EFI_SUCCESS);
  EFI_GUID Expected = Parse(GetParam().Guid);
  EXPECT_EQ(std::memcmp(Found, &Expected, sizeof(EFI_GUID)), 0);
}

// The lower-case "pcd" and "smartcardreader" match only because case is ignored. ShellEnvironment
// and MmSwDispatch show that a name which is not the first one of its GUID still leads to that
// GUID.
INSTANTIATE_TEST_SUITE_P(
    Tables, NameToGuid,
    ::testing::Values(GuidCase{u"pcd", "11B34006-D85B-4D0A-A290-D5A571310EF7"},
                      GuidCase{u"MmSwDispatch", "18A3C6DC-5EEA-48C8-A1C1-B53389F98999"},
                      GuidCase{u"smartcardreader", "D2B2B828-0826-48A7-B3DF-983C006024F0"},
                      GuidCase{u"ShellEnvironment", "47C7B221-C42A-11D2-8E57-00A0C969723B"},
                      GuidCase{u"WinNTSerialPort", "0C95A93D-A006-11D4-BCFA-0080C73C8881"},
                      GuidCase{u"NoSuchProtocol", nullptr}));

TEST_F(GuidNamesTest, RegisteredNamesAreFoundBothWaysAndCannotHideTableNames) {
  EFI_GUID Mine = Parse("0BADF00D-1111-2222-3333-444455556666");
  // A GUID that already has a table row is refused, so a caller cannot rename a built-in protocol.
  EXPECT_EQ(RegisterGuidNameEntry(&gEfiLoadedImageProtocolGuid, u"Mine"), EFI_ACCESS_DENIED);
  ASSERT_EQ(RegisterGuidNameEntry(&Mine, u"MyProtocol"), EFI_SUCCESS);
  // A second registration of the same GUID is refused too, even under another name; the check of
  // GuidNameText below confirms that the first name stays.
  EXPECT_EQ(RegisterGuidNameEntry(&Mine, u"Again"), EFI_ACCESS_DENIED);
  EXPECT_EQ(RegisterGuidNameEntry(nullptr, u"x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Take(GuidNameText(&Mine, nullptr)), u"MyProtocol");
  EFI_GUID *Found = nullptr;
  ASSERT_EQ(GuidFromNameText(u"myprotocol", nullptr, &Found), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Found, &Mine, sizeof(Mine)), 0);

  // A null buffer with a zero count asks for the size. The count is in GUIDs, not bytes: 281 from
  // the tables plus the one registered above gives 282.
  UINTN Count = 0;
  EXPECT_EQ(AllKnownGuids(nullptr, &Count), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Count, 282u);
  std::vector<EFI_GUID> All(Count);
  ASSERT_EQ(AllKnownGuids(All.data(), &Count), EFI_SUCCESS);
  EFI_GUID Thunk = Parse("58C518B1-76F3-11D4-BCEA-0080C73C8881");
  EXPECT_EQ(std::memcmp(&All[0], &Thunk, sizeof(Thunk)), 0);
  EXPECT_EQ(std::memcmp(&All[3], &gEfiLoadedImageProtocolGuid, sizeof(EFI_GUID)), 0);
  // Registered GUIDs follow the table ones, so with 281 table entries at indexes 0 to 280 the
  // first registered one lands at 281.
  EXPECT_EQ(std::memcmp(&All[281], &Mine, sizeof(Mine)), 0);

  // Shutdown drops the registered names.
  HandleParsingShutdown();
  // Mine has no table row, so once its registration is gone there is no name left to return.
  EXPECT_EQ(GuidNameText(&Mine, nullptr), nullptr);
  // Reset so that the null buffer is again a pure size query; the old 282 would claim room for
  // that many entries.
  Count = 0;
  AllKnownGuids(nullptr, &Count);
  EXPECT_EQ(Count, 281u);
}

TEST_F(GuidNamesTest, ThePackageIsRegisteredOnceWithItsGuidAndIds) {
  EFI_GUID Loaded = gEfiLoadedImageProtocolGuid;
  // Two look-ups, one without a language and one with "en-US", must share a single registration;
  // the call count below checks this.
  EXPECT_EQ(Take(GuidNameText(&Loaded, nullptr)), u"LoadedImage");
  EXPECT_EQ(Take(GuidNameText(&Loaded, "en-US")), u"LoadedImage");
  ASSERT_EQ(Hii.NewPackageListCalls, 1u);
  ASSERT_EQ(Hii.Lists.size(), 1u);
  const auto &List = Hii.Lists.begin()->second;
  EXPECT_EQ(std::memcmp(&List.Guid, &gHandleParsingPackageListGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(List.DeviceHandle, gImageHandle);
  ASSERT_EQ(List.StringPackages.size(), 1u);
  const auto &Strings = List.StringPackages[0].Strings;
  EXPECT_EQ(List.StringPackages[0].Language, "en-US");
  // With 330 strings, a lowest id of 1 and a highest of 330, the ids have no gaps. The library
  // refers to strings by these numbers, so inserting or dropping one would shift every later name;
  // the spot checks below would catch that.
  EXPECT_EQ(Strings.size(), 330u);
  EXPECT_EQ(Strings.begin()->first, 1u);
  EXPECT_EQ(Strings.rbegin()->first, 330u);
  EXPECT_EQ(Strings.at(1), u"english");
  EXPECT_EQ(Strings.at(2), u"LoadedImage");
  EXPECT_EQ(Strings.at(96), u"WinNTThunk");
  EXPECT_EQ(Strings.at(110), u"Ip6ServiceBinding");
  EXPECT_EQ(Strings.at(113), u"Ip6");
  EXPECT_EQ(Strings.at(282), u"GetPcdInfoProtocol");
  EXPECT_EQ(Strings.at(330), u"  EFI System Partition : No");

  // Shutdown removes the package; the next look-up registers it again.
  HandleParsingShutdown();
  EXPECT_TRUE(Hii.Lists.empty());
  EXPECT_EQ(Take(GuidNameText(&Loaded, nullptr)), u"LoadedImage");
  // The counter belongs to the fake database and keeps running across the shutdown, so 2 means
  // exactly one fresh registration.
  EXPECT_EQ(Hii.NewPackageListCalls, 2u);
}

TEST_F(GuidNamesTest, NamesAreComparedThroughTheCollationProtocol) {
  EFI_GUID *Found = nullptr;
  ASSERT_EQ(GuidFromNameText(u"LOADEDIMAGE", nullptr, &Found), EFI_SUCCESS);
  EXPECT_GT(Collation.Calls, 0u);
}

TEST_F(GuidNamesTest, RegisteredNamesAreAddedInEveryLanguageOfThePackage) {
  // The package is otherwise registered on first use. It is loaded here beforehand so that further
  // languages can be added to it before a name is registered.
  LoadParsingStrings();
  ASSERT_NE(mHandleParsingHiiHandle, nullptr);
  auto &Packages = Hii.Lists.at(mHandleParsingHiiHandle).StringPackages;
  Packages.push_back({"x-UEFI-keyword", 1, {}});
  Packages.push_back({"fr-FR", 1, {{1, u"francais"}}});
  EFI_GUID Mine = Parse("0BADF00D-1111-2222-3333-444455556666");
  ASSERT_EQ(RegisterGuidNameEntry(&Mine, u"MonProtocole"), EFI_SUCCESS);
  // The new string is created once, which yields its id, and is then stored under that same id in
  // each other real language. One id per GUID is therefore enough whatever language is asked for
  // later.
  EXPECT_EQ(Hii.NewStringCalls, 1u);
  EXPECT_EQ(Hii.SetStringCalls, 1u);  // fr-FR; the x-UEFI package is left alone
  ASSERT_EQ(mGuidNameCount, 1u);
  // The package ends at id 330, so the first added string gets 331.
  EXPECT_EQ(mGuidNameList[0].StringId, 331u);
  EXPECT_EQ(Packages[0].Strings.at(331), u"MonProtocole");
  EXPECT_TRUE(Packages[1].Strings.empty());
  EXPECT_EQ(Packages[2].Strings.at(331), u"MonProtocole");
  EXPECT_EQ(Take(GuidNameText(&Mine, "fr-FR")), u"MonProtocole");
}

TEST_F(GuidNamesTest, ANameTheDatabaseRefusesIsNotRegistered) {
  EFI_GUID Mine = Parse("0BADF00D-1111-2222-3333-444455556666");
  // Makes the fake refuse new strings. The refusal must reach the caller unchanged and leave no
  // half-made entry whose string id means nothing.
  Hii.NewStringStatus = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(RegisterGuidNameEntry(&Mine, u"MyProtocol"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(mGuidNameCount, 0u);
  EXPECT_EQ(GuidNameText(&Mine, nullptr), nullptr);
}

TEST_F(GuidNamesTest, WithoutAnHiiDatabaseNoNameCanBeFetched) {
  // Collects failed assertions, so the look-up can run on past the missing package handle and its
  // return value can be checked as well.
  zorn_test::FakeMachine Machine;
  gHiiDatabase = nullptr;
  gHiiString = nullptr;
  EXPECT_EQ(GuidNameText(&gEfiLoadedImageProtocolGuid, nullptr), nullptr);
  // Checked first because the next line reads element 0.
  ASSERT_FALSE(Machine.Assertions.empty());
  EXPECT_NE(Machine.Assertions[0].find("mHandleParsingHiiHandle != ((void *) 0)"), std::string::npos)
      << Machine.Assertions[0];
  // Table names live in the string package as well, so without a database even a GUID with a table
  // row cannot be found by name.
  EFI_GUID *Found = nullptr;
  EXPECT_EQ(GuidFromNameText(u"LoadedImage", nullptr, &Found), EFI_NOT_FOUND);
}

TEST_F(GuidNamesTest, UnknownGuidsAreShownAsText) {
  EFI_GUID Unknown = Parse("0BADF00D-1111-2222-3333-444455556666");
  EXPECT_EQ(GuidNameText(&Unknown, nullptr), nullptr);
  // The null first argument makes AppendFormat start a new string, which Take then frees.
  EXPECT_EQ(Take(hp::AppendFormat(nullptr, u"%g", &Unknown)), u"0BADF00D-1111-2222-3333-444455556666");
}

TEST_F(GuidNamesTest, DumpDispatchOnlyForRowsWithADumpFunction) {
  int Token = 0;
  EFI_HANDLE H = Database.NewHandle({{&gEfiDriverBindingProtocolGuid, &Token}});
  // Driver binding has a name but no dump function, so the result is null even though the handle
  // carries the protocol.
  EXPECT_EQ(ProtocolInfoText(H, &gEfiDriverBindingProtocolGuid, TRUE), nullptr);
  // H does not carry graphics output, yet its row still supplies the name.
  EXPECT_EQ(Take(ProtocolInfoText(H, &gEfiGraphicsOutputProtocolGuid, FALSE)), u"GraphicsOutput");
}

struct LanguageCase {
  const char *Platform;
  const char *Supported;
  const char *Asked;
  const char *Expected;
};
class DriverLanguage : public GuidNamesTest, public ::testing::WithParamInterface<LanguageCase> {};

// A match for the asked language wins, then one for the platform language, and failing both the
// driver's first supported language is taken.
TEST_P(DriverLanguage, AskedThenPlatformThenDriversFirst) {
  PlatformLang = GetParam().Platform;
  CHAR8 *Chosen = PickDriverLanguage(GetParam().Supported, GetParam().Asked);
  if (GetParam().Expected == nullptr) {
    EXPECT_EQ(Chosen, nullptr);
    return;
  }
  ASSERT_NE(Chosen, nullptr);
  EXPECT_STREQ(Chosen, GetParam().Expected);
  // The chosen language is a pool copy owned by the caller, not a pointer into the supported list.
  PoolFree(Chosen);
}

// With "en-US;fr-FR" supported and nothing asked, platform "fr-FR" picks the second entry; asking
// for "en-US" overrides that same platform. Asking for plain "fr" yields "fr-FR", so a shorter tag
// matches a longer one and the driver's own spelling is returned.
INSTANTIATE_TEST_SUITE_P(Rfc4646, DriverLanguage,
                         ::testing::Values(LanguageCase{"fr-FR", "en-US;fr-FR", nullptr, "fr-FR"},
                                           LanguageCase{"", "en-US;fr-FR", "de-DE", "en-US"},
                                           LanguageCase{"fr-FR", "en-US;fr-FR", "en-US", "en-US"},
                                           LanguageCase{"", "en-US;fr-FR", "fr", "fr-FR"}));

}  // namespace
}  // namespace hp_test
