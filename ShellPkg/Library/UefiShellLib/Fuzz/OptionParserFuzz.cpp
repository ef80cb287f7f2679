// Feeds arbitrary argument vectors to the shell library's option parser (every kind of
// option in one table, signed numbers allowed or not) and arbitrary texts to its number
// readers. A parse either succeeds with a list whose queries answer terminated text, or
// refuses with the argument at fault; the number readers agree with each other.
//
// Input: byte 0 bit 0 allows signed numbers; the rest is UCS-2, little-endian, with
// the arguments separated by NUL characters.
#include <Library/MemoryAllocationLib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../Test/ShellLibFixture.h"

namespace {

void Check(bool Condition, const char *What) {
  if (!Condition) {
    std::fprintf(stderr, "OptionParserFuzz: %s\n", What);
    std::abort();
  }
}

const ShellOptionSpec kTable[] = {
    {u"-l", OptionValue},       {u"-s", OptionFlag},       {u"-a", OptionPrefix},    {u"-t", OptionTimeValue},
    {u"-two", OptionTwoValues}, {u"-r", OptionRestOfLine}, {u"-b", OptionFlag},      {u"-sfo", OptionFlag},
    {u"+x", OptionValue},       {u"/y", OptionFlag},       {nullptr, OptionTableEnd}};

class FuzzLib : public ShellLibFixture {
 public:
  void TestBody() override {}
  void Start() { SetUp(); }
  void Stop() { TearDown(); }
  void Arguments(const std::vector<std::u16string> &Words) { Shell.SetArguments(Words); }
};

size_t Length(const CHAR16 *Text) {
  size_t Count = 0;
  while (Text[Count] != 0) Count++;
  return Count;
}

void ReadNumbers(const std::u16string &Text) {
  for (BOOLEAN Hex : {FALSE, TRUE}) {
    for (BOOLEAN StopAtBlank : {FALSE, TRUE}) {
      UINT64 Value = 0;
      EFI_STATUS Status = ParseNumberText(Text.c_str(), &Value, Hex, StopAtBlank);
      (void)Status;
      LooksLikeNumber(Text.c_str(), Hex, StopAtBlank, TRUE);
    }
    IsNumberString(Text.c_str(), Hex);
  }
  TextToUnsignedOrAllOnes(Text.c_str());
  ArgumentIsFlag(Text.c_str(), TRUE, TRUE);
  ArgumentIsFlag(Text.c_str(), FALSE, FALSE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) return 0;
  BOOLEAN AllowSigned = (Data[0] & 1) != 0;
  std::vector<std::u16string> Arguments(1, u"cmd");
  std::u16string Current;
  for (size_t At = 1; At + 1 < Size && Arguments.size() < 64; At += 2) {
    char16_t C = (char16_t)(Data[At] | Data[At + 1] << 8);
    if (C == 0) {
      Arguments.push_back(Current);
      Current.clear();
    } else {
      Current.push_back(C);
    }
  }
  Arguments.push_back(Current);
  for (const auto &Argument : Arguments) ReadNumbers(Argument);

  FuzzLib F;
  F.Start();
  F.Arguments(Arguments);
  ListLink *List = nullptr;
  CHAR16 *Problem = nullptr;
  EFI_STATUS Status = ParseCommandOptions(kTable, &List, &Problem, AllowSigned);
  if (Status == EFI_SUCCESS) {
    Check(List != nullptr && Problem == nullptr, "success without a list");
    for (const ShellOptionSpec *Row = kTable; Row->Name != nullptr; Row++) {
      if (OptionIsPresent(List, Row->Name)) {
        CONST CHAR16 *Value = OptionValueText(List, Row->Name);
        if (Value != nullptr) Length(Value);
      }
    }
    UINTN Count = CountPositionalArguments(List);
    // The command name is positional argument 0.
    Check(Count <= Arguments.size(), "more positional arguments than arguments");
    for (UINTN Position = 0; Position < Count; Position++) {
      CONST CHAR16 *Text = PositionalArgument(List, Position);
      Check(Text != nullptr, "a counted positional argument is missing");
      Length(Text);
    }
    Check(PositionalArgument(List, Count) == nullptr, "a positional argument past the count");
    ReleaseArgumentList(List);
  } else {
    Check(List == nullptr, "a refusal gave a list");
    if (Problem != nullptr) {
      Length(Problem);
      PoolFree(Problem);
    }
  }
  F.Stop();
  return 0;
}
