/*
 * Checks how a command line is cut into arguments. The table test runs SplitArguments on each row,
 * compares status and words, then passes the result to RestoreArguments and expects the fake pool
 * to be empty. Two further tests drive the lower-level pieces directly: NextArgument with its
 * moving walker, and FindFirstUnescaped with its escape character.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeBootServices.h"
#include "ShellArguments.h"

namespace {

struct SplitCase {
  const char16_t *Line;
  bool StripQuotes;
  EFI_STATUS Status;
  std::vector<std::u16string> Argv;
};

class SplitArgumentsTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitArgumentsTable, Splits) {
  zorn_test::FakeBootServices Services;
  const SplitCase &Case = GetParam();
  CHAR16 **Argv = nullptr;
  // Starts at a nonzero value so that a call leaving it unset shows up. Rows that fail expect an
  // empty list, so Argc must be 0 there as well.
  UINTN Argc = 99;
  EXPECT_EQ(SplitArguments(Case.Line, Case.StripQuotes, &Argv, &Argc), Case.Status);
  std::vector<std::u16string> Got;
  for (UINTN Index = 0; Index < Argc; Index++) Got.emplace_back(Argv[Index]);
  EXPECT_EQ(Got, Case.Argv);
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters{};
  Parameters.Argv = Argv;
  Parameters.Argc = Argc;
  // Ownership of the argument vector passes to RestoreArguments; the LivePool check below then
  // catches a block leaked on the success or the error path.
  RestoreArguments(&Parameters, nullptr, nullptr);
  EXPECT_TRUE(Services.LivePool.empty());
}

// The rows fix some less obvious rules: a tab does not separate words, "" yields an empty
// argument, a lone "^" at the end does too, and an unclosed quote refuses the whole line.
INSTANTIATE_TEST_SUITE_P(
    Lines, SplitArgumentsTable,
    ::testing::Values(SplitCase{u"", true, EFI_SUCCESS, {}}, SplitCase{u"   ", true, EFI_SUCCESS, {}},
                      SplitCase{u"  echo   a\tb  ", true, EFI_SUCCESS, {u"echo", u"a\tb"}},
                      SplitCase{u"a^ b", true, EFI_SUCCESS, {u"a b"}},
                      SplitCase{u"\"c d\" x", true, EFI_SUCCESS, {u"c d", u"x"}},
                      SplitCase{u"\"c d\" x", false, EFI_SUCCESS, {u"\"c d\"", u"x"}},
                      SplitCase{u"e^\"f", true, EFI_SUCCESS, {u"e\"f"}},
                      SplitCase{u"pre\"mid dle\"post", true, EFI_SUCCESS, {u"premid dlepost"}},
                      SplitCase{u"a \"\" b", true, EFI_SUCCESS, {u"a", u"", u"b"}},
                      SplitCase{u"\"\"", false, EFI_SUCCESS, {u"\"\""}},
                      // "^" before each special character makes it ordinary.
                      SplitCase{u"^^ ^# ^% ^| ^> ^< ^\" ^^^\"",
                                true,
                                EFI_SUCCESS,
                                {u"^", u"#", u"%", u"|", u">", u"<", u"\"", u"^\""}},
                      SplitCase{u"x ^", true, EFI_SUCCESS, {u"x", u""}},
                      SplitCase{u"a \"b", true, EFI_INVALID_PARAMETER, {}},
                      SplitCase{u"\"open", true, EFI_INVALID_PARAMETER, {}}));

TEST(NextArgument, WalksAndRefuses) {
  CHAR16 Line[] = u"one \"two three\" four";
  CHAR16 Buffer[32];
  CHAR16 *Argument = Buffer;
  CHAR16 *Walker = Line;
  ASSERT_EQ(NextArgument(&Walker, &Argument, sizeof(Buffer), TRUE), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Buffer), u"one");
  ASSERT_EQ(NextArgument(&Walker, &Argument, sizeof(Buffer), TRUE), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Buffer), u"two three");
  // The size is in bytes, and 6 bytes cannot hold "four". The next call still returns that word,
  // so a refused call must not move the walker past it.
  EXPECT_EQ(NextArgument(&Walker, &Argument, 6, TRUE), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(NextArgument(&Walker, &Argument, sizeof(Buffer), TRUE), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Buffer), u"four");
  EXPECT_EQ(NextArgument(&Walker, &Argument, sizeof(Buffer), TRUE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Walker, nullptr);
  CHAR16 Open[] = u"x \"y";
  // Starts at the blank before the unclosed quote, so the failure comes from the quote and not
  // from the word "x".
  Walker = Open + 1;
  EXPECT_EQ(NextArgument(&Walker, &Argument, sizeof(Buffer), TRUE), EFI_NOT_FOUND);
  EXPECT_EQ(Walker, nullptr);
}

TEST(FindFirstUnescaped, SkipsEscapedAndEndsAtTerminator) {
  const CHAR16 *Text = u"a^|b|c";
  // The "|" at index 2 follows "^" and is skipped; the match is the one at index 4.
  EXPECT_EQ(FindFirstUnescaped(Text, u"|", u'^'), Text + 4);
  const CHAR16 *None = u"abc^";
  // The escape is the last character here, so the search must stop at the terminator and not step
  // over it.
  EXPECT_EQ(*FindFirstUnescaped(None, u"|", u'^'), 0);
}

}  // namespace
