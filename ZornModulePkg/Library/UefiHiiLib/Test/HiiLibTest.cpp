/*
 * Runs the HII package and string functions against fake firmware whose state the tests can read
 * back and make fail. Package arrays go in through HiiPackagesAdd, the fake database keeps the
 * joined list, and the checks look at its bytes and parsed strings or fetch text back by handle
 * and language. Outside the last test, a fixture publishes the fake protocols and then runs the
 * services constructor, because the library reaches them through globals. Lists that a test adds
 * and pool memory it receives have to be given back before teardown counts live allocations.
 */
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "FakeBootServices.h"
#include "FakeHii.h"
#include "FakeMachine.h"
#include "SampleStrings.h"

namespace {

EFI_GUID ListGuid = {0xA1B2C3D4, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

class HiiLib : public ::testing::Test {
 protected:
  void SetUp() override {
    // The constructor looks each protocol up just once, so both installs have to come before it.
    // Config routing is not installed here, which leaves gHiiConfigRouting null.
    Services.InstallProtocol(Services.NewHandle(), gEfiHiiDatabaseProtocolGuid, &Hii.Database);
    Services.InstallProtocol(Services.NewHandle(), gEfiHiiStringProtocolGuid, &Hii.String);
    UefiHiiServicesLibConstructor(gImageHandle, gST);
  }
  void TearDown() override {
    // These globals outlive the fixture while the fakes they point to are its members, so they are
    // cleared before the members are destroyed.
    gHiiDatabase = nullptr;
    gHiiString = nullptr;
    gHiiConfigRouting = nullptr;
    EXPECT_TRUE(Services.LivePool.empty()) << "leaked pool";
  }
  // Copies the text and frees the pool buffer, so callers have nothing to release. A null result
  // becomes "<null>", which keeps a missing string distinct from an existing empty one.
  std::u16string Fetch(EFI_HII_HANDLE Handle, EFI_STRING_ID Id, const char *Language) {
    EFI_STRING Text = HiiStringFetch(Handle, Id, Language);
    if (Text == nullptr) return u"<null>";
    std::u16string Result(Text);
    PoolFree(Text);
    return Result;
  }
  zorn_test::FakeMachine Machine;
  zorn_test::FakeBootServices Services;
  zorn_test::FakeHii Hii;
};

TEST_F(HiiLib, GeneratedPackageRoundTripsThroughTheDatabase) {
  EFI_HANDLE Device = Services.NewHandle();
  EFI_HII_HANDLE Handle = HiiPackagesAdd(&ListGuid, Device, SampleHiiStrings, nullptr);
  ASSERT_NE(Handle, nullptr) << Hii.LastError;
  const zorn_test::FakeHiiPackageList &List = Hii.Lists.at(Handle);
  EXPECT_EQ(std::memcmp(&List.Guid, &ListGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(List.DeviceHandle, Device);
  // The array's own 4-byte length field is dropped; a 20-byte list header in front and a 4-byte
  // end package behind make up the 24.
  EXPECT_EQ(List.Bytes.size(), SampleHiiStringsSize - 4 + 24);
  // The end package is a bare header: a 24-bit length of 4, low byte first, then the type byte
  // 0xDF.
  EXPECT_EQ(std::vector<uint8_t>(List.Bytes.end() - 4, List.Bytes.end()),
            (std::vector<uint8_t>{0x04, 0x00, 0x00, 0xDF}));

  ASSERT_EQ(List.StringPackages.size(), 2u);
  const auto &English = List.StringPackages[0];
  EXPECT_EQ(English.Language, "en-US");
  EXPECT_EQ(English.LanguageNameId, 1);
  EXPECT_EQ(English.Strings.at(1), u"English");
  EXPECT_EQ(English.Strings.at(STR_GREETING), u"Hello %H%s%N\r\n");
  EXPECT_EQ(English.Strings.at(STR_ONLY_ENGLISH), u"only in English");
  EXPECT_EQ(English.Strings.at(STR_QUOTED), u"a \"quoted\" word\tand a \\ backslash");
  EXPECT_EQ(English.Strings.at(STR_FAR_AWAY), u"three hundred");
  // Dense ids: every id up to the highest has a string block, the gaps empty ones.
  EXPECT_EQ(English.Strings.size(), 301u);
  EXPECT_EQ(English.Strings.at(3), u"");
  const auto &French = List.StringPackages[1];
  EXPECT_EQ(French.Strings.at(1), u"Fran\u00e7ais");
  // The French package has no entry at all for this id, unlike the empty entry that fills a gap
  // such as id 3 in English. A fetch therefore gives null here rather than "".
  EXPECT_EQ(French.Strings.count(STR_ONLY_ENGLISH), 0u);
  EXPECT_EQ(French.Strings.at(STR_FAR_AWAY), u"trois cents");

  // The language list comes from the pool and belongs to the caller; the packages' order in the
  // list is also the order of the names.
  CHAR8 *Languages = HiiPackageLanguages(Handle);
  ASSERT_NE(Languages, nullptr);
  EXPECT_STREQ(Languages, "en-US;fr-FR");
  PoolFree(Languages);

  // List, English and French refer into the database entry, so they must not be used after this
  // call.
  HiiPackagesRemove(Handle);
  EXPECT_TRUE(Hii.Lists.empty());
}

TEST_F(HiiLib, SeveralArraysJoinIntoOneList) {
  // A second array with one foreign package between them keeps both in order.
  uint8_t Other[12] = {12, 0, 0, 0, 8, 0, 0, 0xE0, 1, 2, 3, 4};
  EFI_HII_HANDLE Handle = HiiPackagesAdd(&ListGuid, nullptr, Other, SampleHiiStrings, nullptr);
  ASSERT_NE(Handle, nullptr) << Hii.LastError;
  const auto &Bytes = Hii.Lists.at(Handle).Bytes;
  // One header and one end package serve the whole list: 20, then 8 from Other without its length
  // field, then the string packages, then 4.
  EXPECT_EQ(Bytes.size(), 20u + 8 + (SampleHiiStringsSize - 4) + 4);
  EXPECT_EQ(std::memcmp(Bytes.data() + 20, Other + 4, 8), 0);
  EXPECT_EQ(Hii.Lists.at(Handle).StringPackages.size(), 2u);
  HiiPackagesRemove(Handle);
}

TEST_F(HiiLib, OnlyEmptyArraysRegisterNothing) {
  // A length of 4 covers just the length field itself, so the array holds no packages.
  uint8_t Empty[4] = {4, 0, 0, 0};
  EXPECT_EQ(HiiPackagesAdd(&ListGuid, nullptr, Empty, Empty, nullptr), nullptr);
  // The first null ends the argument list, so this call passes no arrays.
  EXPECT_EQ(HiiPackagesAdd(&ListGuid, nullptr, nullptr), nullptr);
  EXPECT_EQ(Hii.NewPackageListCalls, 0u);
}

TEST_F(HiiLib, MalformedArraysAndRefusalsGiveNull) {
  uint8_t Broken[4] = {2, 0, 0, 0};  // a length below its own field
  // The valid array comes first on purpose: one bad array rejects the whole call, and the database
  // is never asked to register a part of it.
  EXPECT_EQ(HiiPackagesAdd(&ListGuid, nullptr, SampleHiiStrings, Broken, nullptr), nullptr);
  EXPECT_EQ(Hii.NewPackageListCalls, 0u);
  // Clears whatever the malformed array recorded, so the final check speaks just for the database
  // refusal and the failed allocation, which must return null without asserting.
  Machine.Assertions.clear();

  Hii.NewPackageListStatus = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(HiiPackagesAdd(&ListGuid, nullptr, SampleHiiStrings, nullptr), nullptr);
  Hii.NewPackageListStatus = EFI_SUCCESS;

  // With zero allocations allowed, the very first one fails.
  Services.FailAllocationsAfter = 0;
  EXPECT_EQ(HiiPackagesAdd(&ListGuid, nullptr, SampleHiiStrings, nullptr), nullptr);
  EXPECT_TRUE(Machine.Assertions.empty());
}

// HiiPackagesRemove returns no status, so a refusal by the database shows up as a recorded
// assertion whose text names EFI_ERROR.
TEST_F(HiiLib, RemoveRefusedIsAStatusAssertion) {
  EFI_HII_HANDLE Handle = HiiPackagesAdd(&ListGuid, nullptr, SampleHiiStrings, nullptr);
  ASSERT_NE(Handle, nullptr);
  Hii.RemovePackageListStatus = EFI_NOT_FOUND;
  HiiPackagesRemove(Handle);
  ASSERT_EQ(Machine.Assertions.size(), 1u);
  EXPECT_NE(Machine.Assertions[0].find("EFI_ERROR"), std::string::npos);
}

// One row of the language choice table: the two inputs that steer the choice, the string id, and
// the text that Fetch should return.
struct FetchCase {
  const char *PlatformLang;  // null: no variable
  const char *Requested;     // null: none
  EFI_STRING_ID Id;
  std::u16string Expected;
};

class HiiStringFetchCases : public HiiLib, public ::testing::WithParamInterface<FetchCase> {};

TEST_P(HiiStringFetchCases, ChoosesTheLanguage) {
  const FetchCase &C = GetParam();
  // Leaving the variable unset is a case of its own, different from setting it to a language the
  // package lacks.
  if (C.PlatformLang != nullptr)
    Services.SetVariable(u"PlatformLang", gEfiGlobalVariableGuid, C.PlatformLang);
  EFI_HII_HANDLE Handle = HiiPackagesAdd(&ListGuid, nullptr, SampleHiiStrings, nullptr);
  ASSERT_NE(Handle, nullptr);
  EXPECT_EQ(Fetch(Handle, C.Id, C.Requested), C.Expected);
  HiiPackagesRemove(Handle);
}

// A requested language goes before "PlatformLang", and a match on the primary tag is enough: "fr"
// and "fr-CA" both find fr-FR. "de-DE" matches nothing and falls back to the first package, en-US.
// The fallback picks a language, not a string, so a string missing from the chosen language is not
// looked up in another.
INSTANTIATE_TEST_SUITE_P(
    Fallbacks, HiiStringFetchCases,
    ::testing::Values(
        // Neither a requested language nor "PlatformLang": the package's first language.
        FetchCase{nullptr, nullptr, STR_GREETING, u"Hello %H%s%N\r\n"},
        FetchCase{"fr-FR", nullptr, STR_GREETING, u"Bonjour %H%s%N\r\n"},
        FetchCase{"fr-CA", nullptr, STR_FAR_AWAY, u"trois cents"},
        FetchCase{"de-DE", nullptr, STR_GREETING, u"Hello %H%s%N\r\n"},
        FetchCase{"en-US", "fr", STR_GREETING, u"Bonjour %H%s%N\r\n"},
        FetchCase{"fr-FR", "en-US", STR_QUOTED, u"a \"quoted\" word\tand a \\ backslash"},
        // The chosen language lacks the string: none.
        FetchCase{"fr-FR", nullptr, STR_ONLY_ENGLISH, u"<null>"},
        // An id past every language's last; a gap below it holds "".
        FetchCase{nullptr, nullptr, 400, u"<null>"}, FetchCase{nullptr, nullptr, 250, u""}));

TEST_F(HiiLib, PlatformLangWithoutTerminatorIsReadSafely) {
  // The explicit size of 5 stores the letters of "fr-FR" without a terminating zero, so the reader
  // has to bound the text by the variable's size.
  Services.SetVariable(u"PlatformLang", gEfiGlobalVariableGuid, "fr-FR", 5);
  EFI_HII_HANDLE Handle = HiiPackagesAdd(&ListGuid, nullptr, SampleHiiStrings, nullptr);
  EXPECT_EQ(Fetch(Handle, STR_GREETING, nullptr), u"Bonjour %H%s%N\r\n");
  HiiPackagesRemove(Handle);
}

// Does without the fixture so that no HII protocol is installed; the constructor then sets the
// globals to null.
TEST(HiiLibAbsent, NoHiiServicesGiveNull) {
  zorn_test::FakeBootServices Services;
  UefiHiiServicesLibConstructor(gImageHandle, gST);
  EXPECT_EQ(gHiiDatabase, nullptr);
  EXPECT_EQ(HiiPackagesAdd(&ListGuid, nullptr, SampleHiiStrings, nullptr), nullptr);
  // Any non-null address serves as a handle here, which shows that the null results come from the
  // absent protocols and not from a null handle.
  int Fake = 0;
  EXPECT_EQ(HiiStringFetch(&Fake, 2, nullptr), nullptr);
  EXPECT_EQ(HiiPackageLanguages(&Fake), nullptr);
}

}  // namespace
