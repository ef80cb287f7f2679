// GUID names both ways, registered names, the list of known GUIDs and the driver
// language choice.
#include "HandleParsingTestSupport.h"

#include "../ParsingSupport.h"

namespace hp_test {
namespace {

using GuidNamesTest = HandleParsingTest;

EFI_GUID Parse(const char *Text) {
  EFI_GUID G{};
  unsigned D4[8];
  std::sscanf(Text, "%8x-%4hx-%4hx-%2x%2x-%2x%2x%2x%2x%2x%2x", &G.Data1, &G.Data2, &G.Data3, &D4[0], &D4[1],
              &D4[2], &D4[3], &D4[4], &D4[5], &D4[6], &D4[7]);
  for (int I = 0; I < 8; I++) G.Data4[I] = static_cast<UINT8>(D4[I]);
  return G;
}

struct NameCase {
  const char *Guid;
  const char16_t *Name;
};

class GuidToName : public GuidNamesTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(GuidToName, FirstRowOfTheGuidNamesIt) {
  EFI_GUID G = Parse(GetParam().Guid);
  EXPECT_EQ(Take(GuidNameText(&G, nullptr)), GetParam().Name);
}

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
  EFI_GUID *Found = reinterpret_cast<EFI_GUID *>(1);
  EFI_STATUS Status = GuidFromNameText(reinterpret_cast<const CHAR16 *>(GetParam().Name), nullptr, &Found);
  if (GetParam().Guid == nullptr) {
    EXPECT_EQ(Status, EFI_NOT_FOUND);
    EXPECT_EQ(Found, nullptr);
    return;
  }
  ASSERT_EQ(Status, EFI_SUCCESS);
  EFI_GUID Expected = Parse(GetParam().Guid);
  EXPECT_EQ(std::memcmp(Found, &Expected, sizeof(EFI_GUID)), 0);
}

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
  EXPECT_EQ(RegisterGuidNameEntry(&gEfiLoadedImageProtocolGuid, u"Mine"), EFI_ACCESS_DENIED);
  ASSERT_EQ(RegisterGuidNameEntry(&Mine, u"MyProtocol"), EFI_SUCCESS);
  EXPECT_EQ(RegisterGuidNameEntry(&Mine, u"Again"), EFI_ACCESS_DENIED);
  EXPECT_EQ(RegisterGuidNameEntry(nullptr, u"x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Take(GuidNameText(&Mine, nullptr)), u"MyProtocol");
  EFI_GUID *Found = nullptr;
  ASSERT_EQ(GuidFromNameText(u"myprotocol", nullptr, &Found), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Found, &Mine, sizeof(Mine)), 0);

  UINTN Count = 0;
  EXPECT_EQ(AllKnownGuids(nullptr, &Count), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Count, 282u);
  std::vector<EFI_GUID> All(Count);
  ASSERT_EQ(AllKnownGuids(All.data(), &Count), EFI_SUCCESS);
  EFI_GUID Thunk = Parse("58C518B1-76F3-11D4-BCEA-0080C73C8881");
  EXPECT_EQ(std::memcmp(&All[0], &Thunk, sizeof(Thunk)), 0);
  EXPECT_EQ(std::memcmp(&All[3], &gEfiLoadedImageProtocolGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(std::memcmp(&All[281], &Mine, sizeof(Mine)), 0);

  // Shutdown drops the registered names.
  HandleParsingShutdown();
  EXPECT_EQ(GuidNameText(&Mine, nullptr), nullptr);
  Count = 0;
  AllKnownGuids(nullptr, &Count);
  EXPECT_EQ(Count, 281u);
}

TEST_F(GuidNamesTest, UnknownGuidsAreShownAsText) {
  EFI_GUID Unknown = Parse("0BADF00D-1111-2222-3333-444455556666");
  EXPECT_EQ(GuidNameText(&Unknown, nullptr), nullptr);
  EXPECT_EQ(Take(hp::AppendFormat(nullptr, u"%g", &Unknown)), u"0BADF00D-1111-2222-3333-444455556666");
}

TEST_F(GuidNamesTest, DumpDispatchOnlyForRowsWithADumpFunction) {
  int Token = 0;
  EFI_HANDLE H = Database.NewHandle({{&gEfiDriverBindingProtocolGuid, &Token}});
  EXPECT_EQ(ProtocolInfoText(H, &gEfiDriverBindingProtocolGuid, TRUE), nullptr);
  EXPECT_EQ(Take(ProtocolInfoText(H, &gEfiGraphicsOutputProtocolGuid, FALSE)), u"GraphicsOutput");
}

struct LanguageCase {
  const char *Platform;
  const char *Supported;
  const char *Asked;
  const char *Expected;
};
class DriverLanguage : public GuidNamesTest, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(DriverLanguage, AskedThenPlatformThenDriversFirst) {
  PlatformLang = GetParam().Platform;
  CHAR8 *Chosen = PickDriverLanguage(GetParam().Supported, GetParam().Asked);
  if (GetParam().Expected == nullptr) {
    EXPECT_EQ(Chosen, nullptr);
    return;
  }
  ASSERT_NE(Chosen, nullptr);
  EXPECT_STREQ(Chosen, GetParam().Expected);
  PoolFree(Chosen);
}

INSTANTIATE_TEST_SUITE_P(Rfc4646, DriverLanguage,
                         ::testing::Values(LanguageCase{"fr-FR", "en-US;fr-FR", nullptr, "fr-FR"},
                                           LanguageCase{"", "en-US;fr-FR", "de-DE", "en-US"},
                                           LanguageCase{"fr-FR", "en-US;fr-FR", "en-US", "en-US"},
                                           LanguageCase{"", "en-US;fr-FR", "fr", "fr-FR"}));

}  // namespace
}  // namespace hp_test
