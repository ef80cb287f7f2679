/*
 * Exercises language choice, variable reading, table and protocol lookup and the file-node GUID
 * helper against in-memory services. The tests that need services create a FakeBootServices first,
 * because its constructor points the global service tables at the fake and its destructor puts the
 * old ones back. Results that the library allocates are returned through PoolFree, and an empty
 * LivePool then shows that nothing leaked. Output arguments often start with junk values, so that
 * a function which forgets to write them is noticed.
 */
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiLib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "FakeBootServices.h"
#include "FakeMachine.h"

namespace {

// With Iso639 set, Supported is a run of 3-letter codes without separators; otherwise it holds
// tags separated by semicolons.
struct LanguageCase {
  const char *Supported;
  bool Iso639;
  std::vector<const char *> Languages;
  const char *Expected;  // null: no match
};

class PickBestLanguageCases : public ::testing::TestWithParam<LanguageCase> {};

CHAR8 *Pick(const LanguageCase &C) {
  // Up to three candidates, passed as the variadic list ends them: by a null pointer.
  const char *L[3] = {nullptr, nullptr, nullptr};
  // Candidates beyond the third are dropped, so a new case may list at most three. Unused slots
  // stay null and end the variadic list early.
  for (size_t Index = 0; Index < C.Languages.size() && Index < 3; Index++) L[Index] = C.Languages[Index];
  // The last null ends the list when all three slots are filled, and its cast gives it the pointer
  // type that the callee reads.
  return PickBestLanguage(C.Supported, C.Iso639 ? 1 : 0, L[0], L[1], L[2], (const char *)nullptr);
}

TEST_P(PickBestLanguageCases, ChoosesTheFirstMatchingCandidate) {
  zorn_test::FakeBootServices Services;
  const LanguageCase &C = GetParam();
  CHAR8 *Best = Pick(C);
  if (C.Expected == nullptr) {
    EXPECT_EQ(Best, nullptr);
  } else {
    ASSERT_NE(Best, nullptr);
    EXPECT_STREQ(Best, C.Expected);
    // A match is a new pool copy and not a pointer into Supported, so it has to be freed before
    // the leak check.
    PoolFree(Best);
  }
  EXPECT_TRUE(Services.LivePool.empty());
}

// The cases cover exact, prefix, shortened and failed matches. "fr-CA" fits no tag, is cut to "fr"
// and then finds "fr-FR". "EN-US" fails because the comparison is case-sensitive. Empty candidates
// match nothing and the next one is tried, while in "fr-FR;en-US" only the first tag counts. In
// the 3-letter form, "fr" compares two characters and still returns the whole code "fra".
INSTANTIATE_TEST_SUITE_P(
    Rfc4646AndIso639, PickBestLanguageCases,
    ::testing::Values(
        LanguageCase{"en-US;fr-FR", false, {"fr"}, "fr-FR"},
        LanguageCase{"en-US;fr-FR", false, {"fr-CA"}, "fr-FR"},
        LanguageCase{"en-US;fr-FR", false, {"de"}, nullptr}, LanguageCase{"en-US;fr-FR", false, {}, nullptr},
        LanguageCase{"en-US;fr-FR", false, {"de", "fr-FR"}, "fr-FR"},
        LanguageCase{"en-US;fr-FR", false, {"", "", "en-US;fr-FR"}, "en-US"},
        LanguageCase{"en-US;fr-FR", false, {"fr-FR;en-US"}, "fr-FR"},
        LanguageCase{"en-US;fr-FR", false, {"EN-US"}, nullptr},
        LanguageCase{"zh-Hant-TW;zh-Hans", false, {"zh-Hans-CN"}, "zh-Hans"},
        LanguageCase{"engfra", true, {"fra"}, "fra"}, LanguageCase{"engfra", true, {"fr"}, "fra"},
        LanguageCase{"engfra", true, {"deu", "eng"}, "eng"}, LanguageCase{"engfra", true, {"raf"}, nullptr},
        LanguageCase{"engfra", true, {""}, nullptr}, LanguageCase{"engfra", true, {}, nullptr}));

TEST(ReadVariableAlloc, ReadsIntoANewBuffer) {
  zorn_test::FakeBootServices Services;
  EFI_GUID Guid = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  Services.SetVariable(u"Answer", Guid, "forty-two");
  // A non-null pointer and a size of 99 are planted so that the checks below prove both were
  // overwritten.
  VOID *Value = reinterpret_cast<VOID *>(1);
  UINTN Size = 99;
  ASSERT_EQ(ReadVariableAlloc(u"Answer", &Guid, &Value, &Size), EFI_SUCCESS);
  ASSERT_NE(Value, nullptr);
  // Nine characters and the stored terminator make 10 bytes.
  EXPECT_EQ(Size, 10u);
  EXPECT_STREQ(static_cast<char *>(Value), "forty-two");
  PoolFree(Value);

  // The size argument is optional, and a null there must not stop the read.
  ASSERT_EQ(ReadVariableAlloc(u"Answer", &Guid, &Value, nullptr), EFI_SUCCESS);
  PoolFree(Value);
  EXPECT_TRUE(Services.LivePool.empty());
}

TEST(ReadVariableAlloc, FailuresLeaveNoValue) {
  zorn_test::FakeMachine Machine;
  zorn_test::FakeBootServices Services;
  EFI_GUID Guid = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  VOID *Value = reinterpret_cast<VOID *>(1);
  UINTN Size = 99;
  // The outputs are cleared before the variable is looked up, so a missing name still replaces the
  // planted values.
  EXPECT_EQ(ReadVariableAlloc(u"Missing", &Guid, &Value, &Size), EFI_NOT_FOUND);
  EXPECT_EQ(Value, nullptr);
  EXPECT_EQ(Size, 0u);

  Services.SetVariable(u"Answer", Guid, "42");
  // The variable now exists, so the size query succeeds in finding it and only the buffer
  // allocation fails, which raises the single assertion.
  Services.FailAllocationsAfter = 0;
  EXPECT_EQ(ReadVariableAlloc(u"Answer", &Guid, &Value, &Size), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Value, nullptr);
  EXPECT_EQ(Machine.Assertions.size(), 1u);
  EXPECT_TRUE(Services.LivePool.empty());
}

TEST(ConfigTableLookup, FindsTheFirstEntryOrClearsThePointer) {
  zorn_test::FakeBootServices Services;
  EFI_GUID Present = {0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
  EFI_GUID Absent = {0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
  int First = 1, Second = 2;
  Services.AddConfigurationTable(Present, &First);
  // The same GUID is added twice with different pointers to show that the lower index wins.
  Services.AddConfigurationTable(Present, &Second);

  VOID *Table = nullptr;
  EXPECT_EQ(ConfigTableLookup(&Present, &Table), EFI_SUCCESS);
  EXPECT_EQ(Table, &First);
  EXPECT_EQ(ConfigTableEntryByGuid(&Present, &Table), EFI_SUCCESS);
  EXPECT_EQ(Table, &First);
  // Table still holds &First from the lookup before, so the null below shows that a failed lookup
  // clears it.
  EXPECT_EQ(ConfigTableLookup(&Absent, &Table), EFI_NOT_FOUND);
  EXPECT_EQ(Table, nullptr);
}

TEST(LocateProtocolOrNull, AnswersTheFirstInstanceOrNull) {
  zorn_test::FakeBootServices Services;
  EFI_GUID Guid = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(LocateProtocolOrNull(&Guid), nullptr);
  int Interface = 0;
  Services.InstallProtocol(Services.NewHandle(), Guid, &Interface);
  EXPECT_EQ(LocateProtocolOrNull(&Guid), &Interface);
}

TEST(FvFileNodeNameGuid, OnlyForFirmwareVolumeFileNodes) {
  // A 4-byte header and a 16-byte GUID make 20, which the third and fourth bytes give as the
  // node's length, low byte first.
  uint8_t Node[20] = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, 20, 0, 0xAA};
  EFI_GUID *Name = FvFileNodeNameGuid(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node));
  // The result points into the node itself, just past the header.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(Name), Node + 4);
  // Only the subtype changes, so the media type alone is not enough for a match.
  Node[1] = MEDIA_FILEPATH_DP;
  EXPECT_EQ(FvFileNodeNameGuid(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Node)), nullptr);
}

}  // namespace
