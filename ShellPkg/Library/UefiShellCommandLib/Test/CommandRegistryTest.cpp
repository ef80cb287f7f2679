/*
 * Runs the shell command library against fake boot services, protocols and console, and checks its
 * registries, exit state, open-file records and hex rows. The fixture attaches the libraries anew
 * for each test and detaches them afterwards, then expects an empty pool, so each test is a leak
 * check too. Tests change the state through the library's functions and often read its global
 * lists directly, because order in the ring is part of what they check.
 */
#include <FakeBootServices.h>
#include <FakeCollation.h>
#include <FakeConsole.h>
#include <FakeMachine.h>
#include <FakeProtocolDatabase.h>
#include <FakeShell.h>
#include <Library/ShellCommandLib.h>
#include <Library/ShellLib.h>
#include <Library/SortLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

SHELL_STATUS EFIAPI Handler(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  return SHELL_SUCCESS;
}
CONST CHAR16 *EFIAPI HelpFile(VOID) {
  return u"ShellCommands";
}

class RegistryTest : public ::testing::Test {
 protected:
  // The language variable and both collations have to be in place before the libraries start,
  // since the collation is chosen by the time SetUp ends. French is installed first, so taking
  // simply the first collation found would not pass.
  void SetUp() override {
    EFI_GUID Global = EFI_GLOBAL_VARIABLE;
    Services.SetVariable(u"PlatformLang", Global, "en-US");
    French.Protocol.SupportedLanguages = const_cast<CHAR8 *>("fr;fr-FR");
    English.Protocol.SupportedLanguages = const_cast<CHAR8 *>("en;en-US");
    Database.Install(Database.NewHandle(), gEfiUnicodeCollation2ProtocolGuid, &French.Protocol);
    Database.Install(Database.NewHandle(), gEfiUnicodeCollation2ProtocolGuid, &English.Protocol);
    ASSERT_EQ(ShellLibraryAttach(gImageHandle), EFI_SUCCESS);
    ASSERT_EQ(ShellCommandLibConstructor(gImageHandle, gST), EFI_SUCCESS);
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp. The pool is examined last, when both libraries have
    // had their chance to free what the test left registered.
    ShellCommandLibDestructor(gImageHandle, gST);
    ShellLibraryDetach(gImageHandle);
    // This global outlives the fixture, so it must not keep pointing at a collation that is
    // destroyed with it.
    mSortLibCollation = nullptr;
    EXPECT_TRUE(Services.LivePool.empty());
  }
  // Registers a command under the shared handler and help callbacks; only the name and the profile
  // matter to these tests.
  EFI_STATUS Add(const char16_t *Name, const char16_t *Profile = u"") {
    return AddCommandEntry((CONST CHAR16 *)Name, Handler, HelpFile, (CONST CHAR16 *)Profile, TRUE, nullptr, 1,
                           0);
  }
  static std::vector<std::u16string> Commands() {
    std::vector<std::u16string> Names;
    // The list is a ring whose head is not an entry, so the walk ends on coming back to the head.
    for (ListLink *Link = mCommandRegistry.ForwardLink; Link != &mCommandRegistry; Link = Link->ForwardLink)
      Names.push_back(BASE_CR(Link, ShellCommandNode, Link)->CommandString);
    return Names;
  }
  static std::vector<std::u16string> Aliases() {
    std::vector<std::u16string> Names;
    for (ListLink *Link = mAliasRegistry.ForwardLink; Link != &mAliasRegistry; Link = Link->ForwardLink)
      Names.push_back(BASE_CR(Link, ShellAliasNode, Link)->Alias);
    return Names;
  }

  // Declaration order matters: Database is built on Services and Shell on Database, and members
  // are constructed from top to bottom.
  zorn_test::FakeMachine Machine;
  zorn_test::FakeBootServices Services;
  zorn_test::FakeProtocolDatabase Database{Services};
  zorn_test::FakeConsole Console;
  zorn_test::FakeCollation French;
  zorn_test::FakeCollation English;
  zorn_test::FakeShell Shell{Database};
};

TEST_F(RegistryTest, PicksTheCollationOfThePlatformLanguage) {
  EXPECT_EQ(mCollation, &English.Protocol);
  EXPECT_TRUE(mScriptEchoOn);
  EXPECT_FALSE(mShellExitPending);
}

TEST_F(RegistryTest, CommandsStaySortedWithoutRegardToCase) {
  // Added out of order and in mixed case. A plain comparison of character codes would put "Attrib"
  // before "alias"; here it has to land between "alias" and "cd".
  for (const char16_t *Name : {u"ls", u"cls", u"Attrib", u"cd", u"alias", u"time", u"date"}) {
    EXPECT_EQ(Add(Name), EFI_SUCCESS);
  }
  EXPECT_EQ(Commands(),
            (std::vector<std::u16string>{u"alias", u"Attrib", u"cd", u"cls", u"date", u"ls", u"time"}));
  // Differs from the registered "ls" in case alone, so it counts as a duplicate.
  EXPECT_EQ(Add(u"LS"), EFI_ALREADY_STARTED);
  EXPECT_TRUE(CommandNameIsKnown(u"ATTRIB"));
  EXPECT_FALSE(CommandNameIsKnown(u"attr"));
}

TEST_F(RegistryTest, DynamicCommandsAreFoundAndBlockRegistration) {
  EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL Dynamic{u"hello", nullptr, nullptr};
  Database.Install(Database.NewHandle(), gEfiShellDynamicCommandProtocolGuid, &Dynamic);
  EXPECT_EQ(LookUpDynamicCommand(u"HELLO"), &Dynamic);
  EXPECT_EQ(LookUpDynamicCommand(u"bye"), nullptr);
  EXPECT_TRUE(CommandNameIsKnown(u"Hello"));
  // The name is taken by the installed protocol, though the registry itself holds no such command.
  EXPECT_EQ(Add(u"hello"), EFI_ALREADY_STARTED);
}

TEST_F(RegistryTest, FixedAliasesResolveAndAreProtected) {
  // Each pair is a command and its alias. The commands are not registered here, so an alias does
  // not need its command to exist, and "mv" shows that one command may have two.
  const char16_t *Fixed[][2] = {{u"rm", u"del"},     {u"ls", u"dir"},     {u"cp", u"copy"}, {u"mkdir", u"md"},
                                {u"cd ..", u"cd.."}, {u"cd \\", u"cd\\"}, {u"mv", u"ren"},  {u"mv", u"move"},
                                {u"map", u"mount"},  {u"type", u"cat"},   {u"dmem", u"mem"}};
  for (auto &Pair : Fixed)
    EXPECT_EQ(AddAliasEntry((CONST CHAR16 *)Pair[0], (CONST CHAR16 *)Pair[1]), EFI_SUCCESS);
  // Sorted by alias, not by command or by order of adding.
  EXPECT_EQ(Aliases(), (std::vector<std::u16string>{u"cat", u"cd..", u"cd\\", u"copy", u"del", u"dir", u"md",
                                                    u"mem", u"mount", u"move", u"ren"}));
  EXPECT_EQ(std::u16string(CommandOfAlias(u"CD..")), u"cd ..");
  EXPECT_EQ(std::u16string(CommandOfAlias(u"cd\\")), u"cd \\");
  EXPECT_EQ(CommandOfAlias(u"ll"), nullptr);
  EXPECT_TRUE(NameIsInAliasList(u"DIR"));
  // "ls" is only the command side of a pair, and that is enough to be in the list.
  EXPECT_TRUE(NameIsInAliasList(u"ls"));
  EXPECT_FALSE(NameIsInAliasList(u"ll"));
}

TEST_F(RegistryTest, ProfilesAreListedOnceByWholeName) {
  Add(u"connect", u"Driver1");
  Add(u"mode", u"Debug1");
  Add(u"comp", u"Debug1");
  Add(u"ping", u"network1");
  Add(u"ls");
  ASSERT_NE(mProfileList, nullptr);
  // Profiles stand in order of first use, and the second "Debug1" adds nothing. A semicolon on
  // both sides of each name lets a search match whole names only.
  EXPECT_EQ(std::u16string(mProfileList), u";Driver1;Debug1;network1;");
  // "Debug" is a different profile even though "Debug1" contains it.
  Add(u"other", u"Debug");
  EXPECT_EQ(std::u16string(mProfileList), u";Driver1;Debug1;network1;Debug;");
  EXPECT_TRUE(ProfileIsListed(u"Debug"));
  EXPECT_FALSE(ProfileIsListed(u"Driver"));
}

TEST_F(RegistryTest, OutOfMemoryLeavesTheRegistryUnchanged) {
  Add(u"cd");
  // Whichever allocation fails, "ls" must not appear in the list, and TearDown finds any part of
  // the entry that was not freed.
  for (long Budget = 0; Budget < 2; Budget++) {
    Services.FailAllocationsAfter = Budget;
    EXPECT_EQ(Add(u"ls", u"Debug1"), EFI_OUT_OF_RESOURCES);
    Services.FailAllocationsAfter = -1;
    EXPECT_EQ(Commands(), (std::vector<std::u16string>{u"cd"}));
  }
}

// One exit request and the state expected right after it.
struct ExitStep {
  BOOLEAN ScriptOnly;
  UINT64 Code;
  BOOLEAN Pending;
  BOOLEAN PendingScriptOnly;
};

TEST_F(RegistryTest, ExitRequestsToggle) {
  // Odd requests set the pending state and even ones clear it, whatever their ScriptOnly value;
  // the code follows the latest request each time.
  const ExitStep Steps[] = {
      {FALSE, 3, TRUE, FALSE}, {TRUE, 4, FALSE, FALSE}, {TRUE, 5, TRUE, TRUE}, {FALSE, 0, FALSE, FALSE}};
  for (const auto &Step : Steps) {
    RecordExitRequest(Step.ScriptOnly, Step.Code);
    EXPECT_EQ(ShellCommandGetExit(), Step.Pending);
    EXPECT_EQ(ShellCommandGetScriptExit(), Step.PendingScriptOnly);
    EXPECT_EQ(ShellCommandGetExitCode(), Step.Code);
  }
  ShellCommandSetEchoState(FALSE);
  EXPECT_FALSE(ShellCommandGetEchoState());
}

TEST_F(RegistryTest, OpenFileRecordsKeepPathsNewestFirst) {
  // Only the addresses are used, as distinct handles; the record functions compare handles and do
  // not read through them.
  int A = 0, B = 0;
  EXPECT_EQ(AddOpenFileRecord(&A, u"fs0:\\a"), &A);
  EXPECT_EQ(AddOpenFileRecord(&B, u"fs0:\\b"), &B);
  EXPECT_EQ(std::u16string(PathOfOpenFile(&A)), u"fs0:\\a");
  // New records are linked in at the head, so B comes before A.
  EXPECT_EQ(BASE_CR(mOpenFileRecords.ForwardLink, OpenFileRecord, Link)->Pair->FileHandle, &B);
  EXPECT_TRUE(RemoveOpenFileRecord(&A));
  EXPECT_FALSE(RemoveOpenFileRecord(&A));
  EXPECT_EQ(PathOfOpenFile(&A), nullptr);
  // A failed add has to free the pieces it did get. B's record is left in place on purpose of the
  // same pool check: the library's destructor must release it.
  Services.FailAllocationsAfter = 1;
  EXPECT_EQ(AddOpenFileRecord(&A, u"x"), nullptr);
  Services.FailAllocationsAfter = -1;
}

TEST_F(RegistryTest, HexRowsPadTheLastRow) {
  // Twenty bytes make one full row and one of four. The last four test the edges of the printable
  // range: 0x00 and 0x7F become dots, while 0x7E is shown as itself.
  UINT8 Data[20];
  for (int Index = 0; Index < 16; Index++) Data[Index] = UINT8(0x30 + Index);
  Data[16] = 'A', Data[17] = 0x00, Data[18] = 0x7F, Data[19] = '~';
  PrintHexRows(2, 0x100, sizeof(Data), Data);
  std::u16string Row1 =
      u"  00000100: 30 31 32 33 34 35 36 37-38 39 3A 3B 3C 3D 3E 3F  *0123456789:;<=>?*\r\n";
  // Four bytes take 12 characters, so 36 spaces fill the 48-wide column before the format's own
  // space. The offset has grown by 16, from 0x100 to 0x110.
  std::u16string Row2 = u"  00000110: 41 00 7F 7E " + std::u16string(48 - 12, u' ') + u" *A..~*\r\n";
  EXPECT_EQ(Shell.StdOutText, Row1 + Row2);
}

}  // namespace
