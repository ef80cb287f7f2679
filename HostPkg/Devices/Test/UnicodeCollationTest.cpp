/*
 * Checks the collation service's two protocol tables against a fake protocol database that
 * supplies the boot services. A table of pattern cases runs through both tables, which must agree,
 * and a second test covers comparison, case mapping and the FAT name conversions through one of
 * them. The const_casts are there because the protocol takes non-const strings; only the case
 * mapping writes to its string, so it gets a local array.
 */
#include <HostDevices/UnicodeCollationService.h>
#include <gtest/gtest.h>

#include "FakeProtocolDatabase.h"

namespace host_devices {
namespace {

struct MatchCase {
  const char16_t *String;
  const char16_t *Pattern;
  bool Matches;
};

class MetaiMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MetaiMatchTest, Patterns) {
  host_devices_test::FakeProtocolDatabase Db;
  UnicodeCollationService Service(Db.Bs());
  const MatchCase &C = GetParam();
  for (EFI_UNICODE_COLLATION_PROTOCOL *P : {&Service.Collation2, &Service.Collation}) {
    EXPECT_EQ(P->MetaiMatch(P, const_cast<CHAR16 *>(C.String), const_cast<CHAR16 *>(C.Pattern)) != FALSE,
              C.Matches);
  }
}

// The long row of 'a's fails only after the stars' possible splits are tried, since no 'c' exists
// to end on. The unterminated set "[abc" must fail even though 'a' is listed in it.
INSTANTIATE_TEST_SUITE_P(
    Table, MetaiMatchTest,
    ::testing::Values(MatchCase{u"startup.nsh", u"*.NSH", true}, MatchCase{u"startup.nsh", u"*.efi", false},
                      MatchCase{u"", u"*", true}, MatchCase{u"", u"?", false},
                      MatchCase{u"abc", u"a?c", true}, MatchCase{u"ac", u"a?c", false},
                      MatchCase{u"fs0", u"fs[0-9]", true}, MatchCase{u"FSA", u"fs[0-9]", false},
                      MatchCase{u"fsB", u"fs[a-c]", true}, MatchCase{u"b", u"[abc]", true},
                      MatchCase{u"d", u"[abc]", false}, MatchCase{u"a", u"[abc", false},
                      MatchCase{u"abc", u"a*b*c*", true}, MatchCase{u"abd", u"a*c", false},
                      MatchCase{u"Readme.TXT", u"read*.t?t", true},
                      MatchCase{u"aaaaaaaaaaaaaaaaaaaab", u"*a*a*a*a*a*a*c", false},
                      MatchCase{u"x", u"", false}));

TEST(UnicodeCollation, CompareCaseAndFatNames) {
  host_devices_test::FakeProtocolDatabase Db;
  UnicodeCollationService Service(Db.Bs());
  EFI_UNICODE_COLLATION_PROTOCOL *P = &Service.Collation2;
  EXPECT_EQ(P->StriColl(P, const_cast<CHAR16 *>(u"Hello"), const_cast<CHAR16 *>(u"hELLO")), 0);
  EXPECT_LT(P->StriColl(P, const_cast<CHAR16 *>(u"abc"), const_cast<CHAR16 *>(u"ABD")), 0);
  EXPECT_GT(P->StriColl(P, const_cast<CHAR16 *>(u"abcd"), const_cast<CHAR16 *>(u"ABC")), 0);

  CHAR16 Text[] = u"MiXeD \u00e9";
  P->StrUpr(P, Text);
  EXPECT_EQ(std::u16string(Text), u"MIXED \u00c9");
  P->StrLwr(P, Text);
  EXPECT_EQ(std::u16string(Text), u"mixed \u00e9");

  // StrToFat neither pads nor terminates, so the field is filled with blanks beforehand.
  CHAR8 Fat[11];
  std::fill(std::begin(Fat), std::end(Fat), ' ');
  // Dropping the '.' does not count as a replacement, hence FALSE here and TRUE for "a*b" below.
  EXPECT_FALSE(P->StrToFat(P, const_cast<CHAR16 *>(u"ab.c"), 11, Fat));
  EXPECT_EQ(std::string(Fat, 3), "ABC");
  EXPECT_TRUE(P->StrToFat(P, const_cast<CHAR16 *>(u"a*b"), 11, Fat));
  EXPECT_EQ(std::string(Fat, 3), "A_B");
  CHAR16 Back[12];
  // The zero at index 6 ends the name before 'X', although the size passed is 8.
  CHAR8 Name[] = {'K', 'E', 'R', 'N', 'E', 'L', 0, 'X'};
  P->FatToStr(P, sizeof(Name), Name, Back);
  EXPECT_EQ(std::u16string(Back), u"KERNEL");
  EXPECT_STREQ(Service.Collation2.SupportedLanguages, "en");
  EXPECT_STREQ(Service.Collation.SupportedLanguages, "eng");
}

}  // namespace
}  // namespace host_devices
