// Start-up pieces that stand on their own: the option parser, the option text taken
// from the load options or "ShellOpt", and the break and pause key notification.
#include <gtest/gtest.h>

#include <Library/MemoryAllocationLib.h>

#include "CoreWorld.h"
#include "FakeCollation.h"
#include "ShellMain.h"

namespace shell_test {
namespace {

// The tests call the option parser, the option-text reader and the key notification directly and
// check what they leave behind. Parser results land in the global
// gShellInfoObject.ShellInitSettings, which outlives any one test, so the fixture empties it on
// destruction. Refusals are checked through the message ids and text that World collects. Option
// text comes back as a pool string that the test frees itself.
class StartupTest : public CoreWorldFixture {
 protected:
  // Both strings are pool memory held by the global. This body runs before the base fixture is
  // destroyed, and the reset keeps the next test from seeing freed pointers or old flags.
  ~StartupTest() override {
    auto &Settings = gShellInfoObject.ShellInitSettings;
    if (Settings.StartFileName != nullptr) PoolFree(Settings.StartFileName);
    if (Settings.FileOptions != nullptr) PoolFree(Settings.FileOptions);
    Settings = {};
  }
  // Words is taken by value so data() yields writable text that lives through the call. Argv has
  // no null at its end, so the count is its only bound.
  EFI_STATUS Parse(std::vector<std::u16string> Words) {
    std::vector<CHAR16 *> Argv;
    for (auto &Word : Words) Argv.push_back(Word.data());
    return ParseShellOptions(&Collation.Protocol, Argv.data(), Argv.size());
  }
  ShellInitSettingsRecord &Settings() { return gShellInfoObject.ShellInitSettings; }
  static std::u16string Text(const CHAR16 *Value) { return Value == nullptr ? u"<null>" : Value; }

  zorn_test::FakeCollation Collation;
};

TEST_F(StartupTest, FlagsAndDelayForms) {
  ASSERT_EQ(Parse({u"Shell.efi", u"-NoMap", u"-nointerrupt", u"-noversion", u"-exit", u"-nonest"}),
            EFI_SUCCESS);
  EXPECT_EQ(Settings().OptionFlags, SHELL_OPTION_NO_MAP | SHELL_OPTION_NO_INTERRUPT |
                                        SHELL_OPTION_NO_VERSION | SHELL_OPTION_EXIT | SHELL_OPTION_NO_NEST);
  // Without "-delay" the count is 5.
  EXPECT_EQ(Settings().StartDelay, 5u);
  for (auto Words : {std::vector<std::u16string>{u"Shell.efi", u"-DELAY", u":3"},
                     std::vector<std::u16string>{u"Shell.efi", u"-delay", u"3"},
                     std::vector<std::u16string>{u"Shell.efi", u"-delay", u"0x3"}}) {
    ASSERT_EQ(Parse(Words), EFI_SUCCESS);
    EXPECT_EQ(Settings().StartDelay, 3u);
    // Equality, not a bit test: the five flags of the first parse must be gone, so a parse starts
    // from cleared flags.
    EXPECT_EQ(Settings().OptionFlags, SHELL_OPTION_DELAY);
    // A null file name shows that the number was consumed as the delay's value.
    EXPECT_EQ(Settings().StartFileName, nullptr);
  }
}

TEST_F(StartupTest, DelayWithoutNumberLeavesTheWordAsFileName) {
  ASSERT_EQ(Parse({u"Shell.efi", u"-delay", u"run.nsh"}), EFI_SUCCESS);
  EXPECT_EQ(Settings().StartDelay, 5u);
  EXPECT_EQ(Text(Settings().StartFileName), u"run.nsh");
}

TEST_F(StartupTest, DelayIsDecimalOrHexadecimalAfterItsPrefixAndFitsTheCount) {
  // "abc" would read as hexadecimal 2748 seconds: it is the file to run.
  ASSERT_EQ(Parse({u"Shell.efi", u"-delay", u"abc"}), EFI_SUCCESS);
  EXPECT_EQ(Settings().StartDelay, 5u);
  EXPECT_EQ(Text(Settings().StartFileName), u"abc");
  // The largest count that fits 32 bits is still accepted.
  ASSERT_EQ(Parse({u"Shell.efi", u"-delay", u"0xffffffff"}), EFI_SUCCESS);
  EXPECT_EQ(Settings().StartDelay, 0xFFFFFFFFu);
  // A count that does not fit 32 bits would show as 0 and never end.
  World.MessageIds.clear();
  // 4294967296 is 2^32, one past that limit.
  EXPECT_EQ(Parse({u"Shell.efi", u"-delay", u"4294967296"}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(World.MessageIds, std::vector<UINTN>{3});
  EXPECT_NE(World.Messages.find(u"'4294967296'"), std::u16string::npos);
}

TEST_F(StartupTest, FileNameWithArgumentsSetsNoStartup) {
  ASSERT_EQ(Parse({u"Shell.efi", u"-nomap", u"foo.nsh", u"a", u"b c", u"-x"}), EFI_SUCCESS);
  // Naming a file sets NO_STARTUP by itself, and "-x" is accepted because it follows the file
  // name.
  EXPECT_EQ(Settings().OptionFlags, SHELL_OPTION_NO_MAP | SHELL_OPTION_NO_STARTUP);
  EXPECT_EQ(Text(Settings().StartFileName), u"foo.nsh");
  // Quotes are put back around "b c" so the joined text still shows three arguments.
  EXPECT_EQ(Text(Settings().FileOptions), u"a \"b c\" -x");
  ASSERT_EQ(Parse({u"Shell.efi", u"my file.nsh"}), EFI_SUCCESS);
  EXPECT_EQ(Text(Settings().StartFileName), u"\"my file.nsh\"");
}

TEST_F(StartupTest, UnknownDashWordIsRefused) {
  // Before any file name, the same "-x" is an error.
  EXPECT_EQ(Parse({u"Shell.efi", u"-x"}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(World.MessageIds, std::vector<UINTN>{3});
  EXPECT_NE(World.Messages.find(u"'-x'"), std::u16string::npos);
}

TEST_F(StartupTest, LoadOptionsReplaceShellOptWithoutLeavingItsTail) {
  std::u16string Stored = u"Shell.efi -nomap -noversion long.nsh";
  Store.PutText(u"ShellOpt", gEnvVarNamespaceGuid, 3, Stored);
  std::u16string Options = u"Shell.efi -exit";
  CHAR16 *Text = nullptr;
  // The size is in bytes without a terminator: 15 characters give 30. The stored text has 36
  // characters, so leftovers would show in the comparison.
  ASSERT_EQ(ReadShellOptionText(Options.data(), (UINT32)(Options.size() * sizeof(CHAR16)), &Text),
            EFI_SUCCESS);
  ASSERT_NE(Text, nullptr);
  EXPECT_EQ(std::u16string(Text), Options);
  PoolFree(Text);
  // Without load options the stored text is used, terminated even though it is stored without one.
  ASSERT_EQ(ReadShellOptionText(nullptr, 0, &Text), EFI_SUCCESS);
  ASSERT_NE(Text, nullptr);
  EXPECT_EQ(std::u16string(Text), Stored);
  PoolFree(Text);
}

TEST_F(StartupTest, NoOptionsAtAllGiveNoText) {
  // A non-null start value proves that the call itself writes the null.
  CHAR16 *Text = reinterpret_cast<CHAR16 *>(1);
  ASSERT_EQ(ReadShellOptionText(nullptr, 0, &Text), EFI_SUCCESS);
  EXPECT_EQ(Text, nullptr);
  // An odd byte count keeps whole characters only.
  std::u16string Options = u"ab";
  // Three bytes hold one whole CHAR16, so "b" is dropped.
  ASSERT_EQ(ReadShellOptionText(Options.data(), 3, &Text), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Text), u"a");
  PoolFree(Text);
}

TEST_F(StartupTest, PauseKeysSetOutputPaused) {
  gShellInfoObject.OutputPaused = FALSE;
  EFI_KEY_DATA Key{};
  Key.Key.UnicodeChar = u's';
  Key.KeyState.KeyShiftState = EFI_SHIFT_STATE_VALID;  // no control held
  // A plain "s" also returns success, so only the flag tells whether the key acted.
  EXPECT_EQ(BreakKeyNotify(&Key), EFI_SUCCESS);
  EXPECT_FALSE(gShellInfoObject.OutputPaused);
  Key.KeyState.KeyShiftState = EFI_SHIFT_STATE_VALID | EFI_RIGHT_CONTROL_PRESSED;
  EXPECT_EQ(BreakKeyNotify(&Key), EFI_SUCCESS);
  EXPECT_TRUE(gShellInfoObject.OutputPaused);
  gShellInfoObject.OutputPaused = FALSE;
  // Without a break event Ctrl-C cannot be signalled.
  Key.Key.UnicodeChar = 0x03;
  EXPECT_EQ(BreakKeyNotify(&Key), EFI_UNSUPPORTED);
}

}  // namespace
}  // namespace shell_test
