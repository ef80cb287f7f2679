/*
 * Checks how the option parser sorts a command's arguments into options with values and positional
 * arguments. Each table row sets the arguments in the fake shell, parses them against kTable and
 * then asks the resulting list through the query helpers. A refused command line must give no
 * list, only the text of the argument at fault. Separate tests cover the built-in page break flag,
 * an empty command line and running out of memory at successive allocations. The caller releases
 * both the list and the problem text, which the pool checks confirm.
 */
#include <vector>

#include "ShellLibFixture.h"

namespace {

// One option of each type, so that a row can pick the behaviour it needs. The entry with the null
// name ends the table.
const ShellOptionSpec kTable[] = {
    {u"-l", OptionValue},       {u"-s", OptionFlag},       {u"-a", OptionPrefix},    {u"-t", OptionTimeValue},
    {u"-two", OptionTwoValues}, {u"-r", OptionRestOfLine}, {nullptr, OptionTableEnd}};

struct Expect {
  const char16_t *Name;
  const char16_t *Value;  // nullptr: present without value
};

// Position 0 is the command name itself, so a successful row lists at least that one. Refused rows
// leave Options and Positional empty because there is no list to query.
struct ParseCase {
  const char *Label;
  std::vector<std::u16string> Arguments;
  bool AllowSigned;
  EFI_STATUS Status;
  const char16_t *Problem;                 // for EFI_VOLUME_CORRUPTED
  std::vector<Expect> Options;             // present, with the value the query gives
  std::vector<std::u16string> Positional;  // position 0, 1, ...
};

class OptionParserTest : public ShellLibFixture, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(OptionParserTest, SortsArgumentsIntoOptionsAndPositionals) {
  const ParseCase &Case = GetParam();
  Shell.SetArguments(Case.Arguments);
  ListLink *List = nullptr;
  CHAR16 *Problem = nullptr;
  EFI_STATUS Status = ParseCommandOptions(kTable, &List, &Problem, Case.AllowSigned);
  ASSERT_EQ(Status, Case.Status);
  // On refusal the parser has released its partial list, and the problem text is a pool buffer
  // that has to be freed.
  if (Status == EFI_VOLUME_CORRUPTED) {
    EXPECT_EQ(List, nullptr);
    EXPECT_EQ(Take(Problem), std::u16string(Case.Problem));
  } else {
    EXPECT_EQ(Problem, nullptr);
    for (const auto &Option : Case.Options) {
      EXPECT_TRUE(OptionIsPresent(List, (CONST CHAR16 *)Option.Name)) << (const char *)Case.Label;
      CONST CHAR16 *Value = OptionValueText(List, (CONST CHAR16 *)Option.Name);
      // An option can be present and still have no value, so presence is checked separately from
      // the value.
      if (Option.Value == nullptr) {
        EXPECT_EQ(Value, nullptr) << Case.Label;
      } else {
        ASSERT_NE(Value, nullptr) << Case.Label;
        EXPECT_EQ(std::u16string(Value), std::u16string(Option.Value)) << Case.Label;
      }
    }
    EXPECT_EQ(CountPositionalArguments(List), Case.Positional.size()) << Case.Label;
    for (size_t Index = 0; Index < Case.Positional.size(); Index++) {
      ASSERT_NE(PositionalArgument(List, Index), nullptr);
      EXPECT_EQ(std::u16string(PositionalArgument(List, Index)), Case.Positional[Index]) << Case.Label;
    }
    // The position just past the last argument must give null, not an error or an earlier entry.
    EXPECT_EQ(PositionalArgument(List, Case.Positional.size()), nullptr);
    ReleaseArgumentList(List);
  }
  EXPECT_TRUE(Services.LivePool.empty()) << Case.Label;
}

const EFI_STATUS kOk = EFI_SUCCESS;
// The status for an argument that looks like a flag but is not accepted by the table.
const EFI_STATUS kBad = EFI_VOLUME_CORRUPTED;

// In the first row -L matches -l ignoring case and takes 5, so host becomes position 1. A caret is
// removed only before a flag character: ^-x becomes -x, while ^a stays as it is. Several values
// are joined with blanks, so -two takes a and b as one text and leaves c positional. An option
// still waiting for its value gives up when a listed flag follows, but an unlisted one such as -zz
// is refused and not taken as the value.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionParserTest,
    ::testing::Values(
        ParseCase{"value ignoring case",
                  {u"ping", u"-L", u"5", u"host", u"-s"},
                  false,
                  kOk,
                  nullptr,
                  {{u"-l", u"5"}, {u"-s", nullptr}},
                  {u"ping", u"host"}},
        ParseCase{"caret makes text positional",
                  {u"cmd", u"^-x", u"^a"},
                  false,
                  kOk,
                  nullptr,
                  {},
                  {u"cmd", u"-x", u"^a"}},
        ParseCase{"signed number positional", {u"cmd", u"-5"}, true, kOk, nullptr, {}, {u"cmd", u"-5"}},
        ParseCase{"signed number refused", {u"cmd", u"-5"}, false, kBad, u"-5", {}, {}},
        ParseCase{"time value with colon",
                  {u"cmd", u"-t", u"-5:30"},
                  true,
                  kOk,
                  nullptr,
                  {{u"-t", u"-5:30"}},
                  {u"cmd"}},
        ParseCase{"two values",
                  {u"cmd", u"-two", u"a", u"b", u"c"},
                  false,
                  kOk,
                  nullptr,
                  {{u"-two", u"a b"}},
                  {u"cmd", u"c"}},
        ParseCase{"rest of line",
                  {u"cmd", u"-r", u"x", u"y", u"z"},
                  false,
                  kOk,
                  nullptr,
                  {{u"-r", u"x y z"}},
                  {u"cmd"}},
        ParseCase{"value missing at end",
                  {u"cmd", u"-s", u"-l"},
                  false,
                  kOk,
                  nullptr,
                  {{u"-l", nullptr}, {u"-s", nullptr}},
                  {u"cmd"}},
        ParseCase{"listed flag ends the wait",
                  {u"cmd", u"-l", u"-s", u"x"},
                  false,
                  kOk,
                  nullptr,
                  {{u"-l", nullptr}, {u"-s", nullptr}},
                  {u"cmd", u"x"}},
        ParseCase{"duplicate: later wins",
                  {u"cmd", u"-l", u"1", u"-l", u"2"},
                  false,
                  kOk,
                  nullptr,
                  {{u"-l", u"2"}},
                  {u"cmd"}},
        ParseCase{"prefix option", {u"cmd", u"-adx"}, false, kOk, nullptr, {{u"-a", u"dx"}}, {u"cmd"}},
        ParseCase{"help flag anywhere", {u"cmd", u"-?"}, false, kOk, nullptr, {{u"-?", nullptr}}, {u"cmd"}},
        ParseCase{"unknown flag", {u"cmd", u"x", u"-q"}, false, kBad, u"-q", {}, {}},
        ParseCase{"unlisted flag while waiting", {u"cmd", u"-l", u"-zz"}, false, kBad, u"-zz", {}, {}},
        ParseCase{"upper-case B is not the built-in", {u"cmd", u"-B"}, false, kBad, u"-B", {}, {}},
        ParseCase{"slash option unknown", {u"cmd", u"/x"}, true, kBad, u"/x", {}, {}}));

// The table is empty, so -b can only be accepted because the parser knows it itself. Parsing alone
// must switch the page break on.
TEST_F(ShellLibFixture, PageBreakFlagTurnsPageBreakOnInAnyCommand) {
  const ShellOptionSpec Empty[] = {{nullptr, OptionTableEnd}};
  Shell.SetArguments({u"cmd", u"-b"});
  ListLink *List = nullptr;
  CHAR16 *Problem = nullptr;
  ASSERT_EQ(ParseCommandOptions(Empty, &List, &Problem, FALSE), EFI_SUCCESS);
  EXPECT_TRUE(Shell.PageBreakEnabled);
  ReleaseArgumentList(List);
}

TEST_F(ShellLibFixture, ParserWithoutArgumentsGivesNullList) {
  Shell.SetArguments({});
  // Starts as a pointer that is not null, so the test shows that the parser itself stores null.
  // The query helpers must then accept the null list.
  ListLink *List = reinterpret_cast<ListLink *>(1);
  CHAR16 *Problem = nullptr;
  EXPECT_EQ(ParseCommandOptions(kTable, &List, &Problem, FALSE), EFI_SUCCESS);
  EXPECT_EQ(List, nullptr);
  EXPECT_EQ(CountPositionalArguments(nullptr), 0u);
  EXPECT_FALSE(OptionIsPresent(nullptr, u"-l"));
}

TEST_F(ShellLibFixture, ParserOutOfMemoryFreesEverything) {
  Shell.SetArguments({u"cmd", u"-l", u"1", u"2", u"-two", u"a", u"b", u"-s"});
  // Each round lets one more allocation succeed before the failure, so the parser is stopped at a
  // different point each time and must free whatever it had built by then.
  for (long Budget = 0; Budget < 12; Budget++) {
    Services.FailAllocationsAfter = Budget;
    ListLink *List = nullptr;
    CHAR16 *Problem = nullptr;
    EFI_STATUS Status = ParseCommandOptions(kTable, &List, &Problem, FALSE);
    // Failing is switched off before the result is examined, so the release and the next round's
    // setup are not affected.
    Services.FailAllocationsAfter = -1;
    // A larger budget may be enough for the whole command line, so success is allowed too, and
    // then the list is the test's to release.
    if (Status == EFI_SUCCESS) {
      ReleaseArgumentList(List);
    } else {
      EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(List, nullptr);
    }
    EXPECT_TRUE(Services.LivePool.empty()) << "budget " << Budget;
  }
}

}  // namespace
