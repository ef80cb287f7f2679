/*
 * Runs the shell's line editor against a scripted console. A test queues its keys first, then one
 * read takes them until ENTER, F7 or the end of the script, and the checks compare the returned
 * line with the screen, the history list and the scroll log. History and insert mode sit in the
 * global shell info, so keys pressed in one read shape the next. The completion tests plug in a
 * fake shell protocol whose listing, current directory and recorded pattern are globals.
 */
#include <gtest/gtest.h>

#include <Library/MemoryAllocationLib.h>

#include <string>
#include <vector>

#include "ConsoleFixture.h"

using shell_test::ConsoleFixture;
using shell_test::Narrow;

namespace {

// The list is circular and its head is a bare link, not an entry, so the walk starts after the
// head and stops on meeting it again. Texts come oldest first; an empty history gives none.
std::vector<std::string> HistoryTexts() {
  std::vector<std::string> Texts;
  ListLink *Head = &gShellInfoObject.HistoryList;
  for (ListLink *Node = Head->ForwardLink; Node != Head; Node = Node->ForwardLink) {
    Texts.push_back(Narrow(BASE_CR(Node, HistoryEntry, Link)->Buffer));
  }
  return Texts;
}

// Types cmd1, cmd2 and so on with one read per line, so the lines reach the history through the
// editor itself. A failed ASSERT_EQ leaves this helper but not the test that called it.
void EnterLines(ConsoleFixture &F, int Count) {
  for (int Index = 1; Index <= Count; Index++) {
    std::string Text = "cmd" + std::to_string(Index);
    F.Console.Type(std::u16string(Text.begin(), Text.end()) + u"\r");
    std::u16string Line;
    ASSERT_EQ(F.ReadLine(&Line), EFI_SUCCESS);
  }
}

TEST(LineEditor, SmallBufferAsksForFourBytes) {
  ConsoleFixture F;
  CHAR16 Buffer[1];
  UINTN Size = 2;
  // Two bytes hold just the terminator. Size comes back as the least that is useful: one character
  // and the terminator, 2 x 2 = 4 bytes.
  EXPECT_EQ(StdInFileReadLine(nullptr, &Size, Buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 4u);
}

TEST(LineEditor, KeyReadFailureGivesAnEmptyLine) {
  ConsoleFixture F;
  F.Console.Type(u"abc");  // the script ends without ENTER
  std::u16string Line;
  EXPECT_EQ(F.ReadLine(&Line), EFI_DEVICE_ERROR);
  // The failed key read discards the three typed characters: they are neither returned nor stored
  // in the history.
  EXPECT_EQ(Line, u"");
  EXPECT_TRUE(HistoryTexts().empty());
}

// One row of the editing table. Name becomes part of the test's name, so it must be unique and
// free of blanks. Keys leaves out the closing ENTER, which the test adds.
struct EditCase {
  const char *Name;
  std::vector<EFI_KEY_DATA> Keys;
  const char16_t *Line;
};

EFI_KEY_DATA Ch(CHAR16 Character) {
  return EFI_KEY_DATA{{SCAN_NULL, Character}, {0, 0}};
}
EFI_KEY_DATA Sc(UINT16 Scan) {
  return EFI_KEY_DATA{{Scan, 0}, {0, 0}};
}
std::vector<EFI_KEY_DATA> Keys(std::initializer_list<EFI_KEY_DATA> List) {
  return List;
}

class EditingKeys : public ::testing::TestWithParam<EditCase> {};

TEST_P(EditingKeys, GiveTheLine) {
  ConsoleFixture F;
  F.Console.Type(u"> ");  // not keys: the prompt is printed below
  // Type has queued the prompt's two characters as keys; left there, they would become the start
  // of the line.
  F.Console.Keys.clear();
  F.Print(u"> ");
  for (const EFI_KEY_DATA &Key : GetParam().Keys) F.Console.Keys.push_back(Key);
  F.Console.Key(SCAN_NULL, u'\r');
  std::u16string Line;
  ASSERT_EQ(F.ReadLine(&Line), EFI_SUCCESS);
  EXPECT_EQ(Line, GetParam().Line);
  // The screen shows what was returned, after the prompt.
  EXPECT_EQ(F.Console.Row(0), u"> " + std::u16string(GetParam().Line));
  // ENTER moves the cursor from the prompt's row to the next one.
  EXPECT_EQ(F.Console.Mode.CursorRow, 1);
  // Insert mode is global and the Overwrite case toggles it, so it is set back for the cases that
  // follow.
  gShellInfoObject.TypingInsertMode = TRUE;
}

// Ch(8) is backspace. In InsertInTheMiddle the cursor stands at 3 after abc, two Lefts bring it to
// 1, and X goes in between a and b. In Overwrite, Home and Insert make Z replace a instead of
// pushing it right.
INSTANTIATE_TEST_SUITE_P(
    Table, EditingKeys,
    ::testing::Values(
        EditCase{"InsertInTheMiddle",
                 Keys({Ch('a'), Ch('b'), Ch('c'), Sc(SCAN_LEFT), Sc(SCAN_LEFT), Ch('X')}), u"aXbc"},
        EditCase{"Overwrite", Keys({Ch('a'), Ch('b'), Ch('c'), Sc(SCAN_HOME), Sc(SCAN_INSERT), Ch('Z')}),
                 u"Zbc"},
        EditCase{"Backspace", Keys({Ch('a'), Ch('b'), Ch('c'), Sc(SCAN_LEFT), Ch(8)}), u"ac"},
        EditCase{"BackspaceAtStart", Keys({Ch('a'), Sc(SCAN_HOME), Ch(8)}), u"a"},
        EditCase{"Delete", Keys({Ch('a'), Ch('b'), Ch('c'), Sc(SCAN_HOME), Sc(SCAN_DELETE)}), u"bc"},
        EditCase{"DeleteAtEnd", Keys({Ch('a'), Sc(SCAN_DELETE)}), u"a"},
        EditCase{"EscEmpties", Keys({Ch('a'), Ch('b'), Ch('c'), Sc(SCAN_ESC), Ch('d')}), u"d"},
        EditCase{"HomeEnd", Keys({Ch('a'), Ch('b'), Sc(SCAN_HOME), Sc(SCAN_END), Ch('c')}), u"abc"},
        EditCase{"RightStopsAtEnd", Keys({Ch('a'), Sc(SCAN_HOME), Sc(SCAN_RIGHT), Sc(SCAN_RIGHT), Ch('b')}),
                 u"ab"},
        EditCase{"ControlAndFunctionKeysIgnored",
                 Keys({Ch('a'), Ch(1), Ch(0x1F), Sc(SCAN_F1), Sc(SCAN_F12), Ch('b')}), u"ab"}),
    [](const ::testing::TestParamInfo<EditCase> &Info) { return std::string(Info.param.Name); });

TEST(LineEditor, HistoryKeepsThirtyTwoLinesAndWraps) {
  ConsoleFixture F;
  EnterLines(F, 33);
  std::vector<std::string> Texts = HistoryTexts();
  ASSERT_EQ(Texts.size(), 32u);
  EXPECT_EQ(Texts.front(), "cmd2");  // the 33rd line pushed out the first
  EXPECT_EQ(Texts.back(), "cmd33");

  std::u16string Line;
  F.Console.Key(SCAN_UP);
  F.Console.Type(u"\r");
  ASSERT_EQ(F.ReadLine(&Line), EFI_SUCCESS);
  EXPECT_EQ(Narrow(Line), "cmd33");  // Up once: the newest

  // The history now runs from cmd3 to cmd33 with a second cmd33 at its end, 32 entries. Up 32
  // times reaches cmd3, and the 33rd press wraps to the newest.
  for (int Index = 0; Index < 33; Index++) F.Console.Key(SCAN_UP);  // past the oldest: the newest
  F.Console.Type(u"\r");
  ASSERT_EQ(F.ReadLine(&Line), EFI_SUCCESS);
  EXPECT_EQ(Narrow(Line), "cmd33");  // the recalled line was stored again: 33 entries back wrap

  // Storing cmd33 a third time pushed out cmd3, so the oldest entry is now cmd4.
  F.Console.Key(SCAN_DOWN);  // from the start, Down gives the oldest
  F.Console.Type(u"\r");
  ASSERT_EQ(F.ReadLine(&Line), EFI_SUCCESS);
  EXPECT_EQ(Narrow(Line), "cmd4");
}

TEST(LineEditor, HistoryRecallBlanksTheLongerOldLine) {
  ConsoleFixture F;
  F.Console.Type(u"ab\r");
  std::u16string Line;
  ASSERT_EQ(F.ReadLine(&Line), EFI_SUCCESS);
  F.Console.Type(u"abcdefgh");
  F.Console.Key(SCAN_UP);
  F.Console.Type(u"\r");
  ASSERT_EQ(F.ReadLine(&Line), EFI_SUCCESS);
  EXPECT_EQ(Narrow(Line), "ab");
  // The recalled text is six characters shorter than abcdefgh, so those cells must be overwritten
  // with blanks, which Row then trims. The first line took row 0, so this one is on row 1.
  EXPECT_EQ(Narrow(F.Console.Row(1)), "ab");
  EXPECT_EQ(HistoryTexts(), (std::vector<std::string>{"ab", "ab"}));  // equal lines are kept twice
}

TEST(LineEditor, EmptyLinesAndUpOnEmptyHistoryAddNothing) {
  ConsoleFixture F;
  // With no entry to recall, Up must leave the line empty, and the ENTER after it must not store
  // an empty entry.
  F.Console.Key(SCAN_UP);
  F.Console.Type(u"\r");
  std::u16string Line;
  ASSERT_EQ(F.ReadLine(&Line), EFI_SUCCESS);
  EXPECT_EQ(Line, u"");
  EXPECT_TRUE(HistoryTexts().empty());
}

TEST(LineEditor, InsertLimitAtTheEndOfTheScreen) {
  ConsoleFixture F;
  // The room left on the screen depends on where the line starts, so the cursor is placed before
  // each read here to get the same limit of 1850 cells.
  gST->ConOut->SetCursorPosition(gST->ConOut, 70, 0);
  F.Console.Type(std::u16string(1900, u'a'));
  F.Console.Type(u"\r");
  std::u16string Line;
  ASSERT_EQ(F.ReadLine(&Line, 8000), EFI_SUCCESS);
  // 8000 bytes are 4000 characters, so the screen is the tighter limit. Of the 1900 keys typed,
  // the last 51 are dropped.
  EXPECT_EQ(Line.size(), 1849u);  // min(4000, 24 x 80 - 70) - 1

  // Overwrite mode still replaces characters on a full line, but adds none at its end.
  gST->ConOut->SetCursorPosition(gST->ConOut, 70, 0);
  // Up brings back the full line of 1849 characters. The two b's at Home replace existing
  // characters, while the two c's at End would lengthen the line and are refused.
  F.Console.Key(SCAN_UP);
  F.Console.Key(SCAN_INSERT);
  F.Console.Key(SCAN_HOME);
  F.Console.Type(u"bb");
  F.Console.Key(SCAN_END);
  F.Console.Type(u"cc\r");
  ASSERT_EQ(F.ReadLine(&Line, 8000), EFI_SUCCESS);
  EXPECT_EQ(Line.size(), 1849u);
  EXPECT_EQ(Line.substr(0, 3), u"bba");
  EXPECT_EQ(Line.back(), u'a');
  gShellInfoObject.TypingInsertMode = TRUE;

  // A small buffer sets the limit: 2000 bytes hold 999 characters.
  gST->ConOut->SetCursorPosition(gST->ConOut, 70, 0);
  F.Console.Type(std::u16string(1200, u'z'));
  F.Console.Type(u"\r");
  ASSERT_EQ(F.ReadLine(&Line, 2000), EFI_SUCCESS);
  EXPECT_EQ(Line.size(), 999u);
}

TEST(LineEditor, LineWrapsOverRowsAndBackspaceCrossesThem) {
  ConsoleFixture F(20, 10);
  F.Print(u"> ");
  // The prompt and 18 characters fill row 0 of the 20-column screen; i, j, K and L go to row 1.
  // The three backspaces remove L, K and j, and the exclamation mark follows i.
  F.Console.Type(u"0123456789abcdefghijKL");  // 22 characters from column 2
  F.Console.Key(SCAN_NULL, 8);
  F.Console.Key(SCAN_NULL, 8);
  F.Console.Key(SCAN_NULL, 8);
  F.Console.Type(u"!\r");
  std::u16string Line;
  ASSERT_EQ(F.ReadLine(&Line), EFI_SUCCESS);
  EXPECT_EQ(Narrow(Line), "0123456789abcdefghi!");
  EXPECT_EQ(Narrow(F.Console.Row(0)), "> 0123456789abcdefgh");
  EXPECT_EQ(Narrow(F.Console.Row(1)), "i!");
}

TEST(LineEditor, F7ListsTheHistoryAndReturnsAnEmptyLine) {
  ConsoleFixture F;
  EnterLines(F, 3);
  F.Console.Type(u"typed");
  // F7 ends the read by itself: no ENTER is queued, and the text typed before it is neither
  // returned nor stored.
  F.Console.Key(SCAN_F7);
  std::u16string Line;
  ASSERT_EQ(F.ReadLine(&Line), EFI_SUCCESS);
  EXPECT_EQ(Line, u"");
  EXPECT_EQ(HistoryTexts().size(), 3u);
  std::u16string Screen = F.Console.Screen();
  EXPECT_NE(Screen.find(u" 1. cmd1\n 2. cmd2\n 3. cmd3"), std::u16string::npos) << Narrow(Screen);
}

TEST(LineEditor, F7PausesAfterAScreenful) {
  ConsoleFixture F(80, 10);
  EnterLines(F, 12);
  F.Console.Key(SCAN_F7);
  F.Console.Type(u"x\r");  // the pager waits for ENTER; x is not enough
  std::u16string Line;
  ASSERT_EQ(F.ReadLine(&Line), EFI_SUCCESS);
  // Both keys went to the pager. Had x been enough to go on, ENTER would still be in the queue.
  EXPECT_EQ(F.Console.KeysLeft(), 0u);
  std::u16string &Written = F.Console.Written;
  size_t Prompt = Written.find(u"Press ENTER to continue:");
  ASSERT_NE(Prompt, std::u16string::npos);
  // Written is searched because the early entries have scrolled off a screen of ten rows. The
  // prompt must fall between entries 9 and 10.
  EXPECT_LT(Written.find(u" 9. cmd9"), Prompt);
  EXPECT_GT(Written.find(u"10. cmd10"), Prompt);
}

TEST(LineEditor, PageUpScrollsTheLogAndTheNextKeyReturns) {
  ConsoleFixture F;
  for (int Index = 0; Index < 40; Index++) {
    std::string Text = "out " + std::to_string(Index) + "\r\n";
    F.Print(std::u16string(Text.begin(), Text.end()));
  }
  F.Print(u"> ");
  F.Console.Key(SCAN_PAGE_UP);
  F.Console.Key(SCAN_PAGE_UP);
  F.Console.Key(SCAN_PAGE_DOWN);
  std::u16string Line;
  EXPECT_EQ(F.ReadLine(&Line), EFI_DEVICE_ERROR);  // the script ends while scrolled back
  // 16 rows above the live view: back 12, back 4 more to row 0, forth 12.
  EXPECT_EQ(F.Log->OriginalStartRow, 16u);
  EXPECT_EQ(F.Log->CurrentStartRow, 12u);
  EXPECT_EQ(Narrow(F.Console.Row(0)), "out 12");

  // The failed read left the view scrolled back, so it is returned to the live rows before the
  // next read.
  StopLogScrolling(F.Log);
  F.Console.Key(SCAN_PAGE_UP);
  // The key that ends scrolling is not swallowed: k also becomes the first character of the line.
  F.Console.Type(u"k\r");
  ASSERT_EQ(F.ReadLine(&Line), EFI_SUCCESS);
  EXPECT_EQ(F.Log->CurrentStartRow, F.Log->OriginalStartRow);
  EXPECT_EQ(Narrow(F.Console.Row(22)), "out 39");
  // The prompt is row 40 of the output. ENTER has scrolled the live view on by one, to start at
  // row 17, which puts the prompt on screen row 23.
  EXPECT_EQ(Narrow(F.Console.Row(23)), "> k");
}

// A shell protocol whose FindFiles answers a fixed directory listing.
struct FakeEntry {
  std::u16string Name;
  bool Directory;
};
// The protocol functions below are plain function pointers with no context argument, so their
// input and what they record are globals.
std::vector<FakeEntry> gListing;
std::u16string gPattern;
std::u16string gCwd;

// Owns all that one listing points to. Head must stay the first member, because FakeFreeFileList
// casts the head's address back to the record.
struct FileListRecord {
  EFI_SHELL_FILE_INFO Head;
  std::vector<EFI_SHELL_FILE_INFO> Entries;
  std::vector<EFI_FILE_INFO> Infos;
  std::vector<std::u16string> Names;
};

// Records the pattern but does not filter by it: the whole of gListing comes back, whatever was
// typed. An empty listing returns EFI_NOT_FOUND and leaves List alone.
EFI_STATUS EFIAPI FakeFindFiles(CONST CHAR16 *Pattern, EFI_SHELL_FILE_INFO **List) {
  gPattern = Pattern;
  if (gListing.empty()) return EFI_NOT_FOUND;
  auto *Record = new FileListRecord();
  // The vectors get their full size before the loop, since the links and pointers taken in it
  // would dangle if an element moved.
  Record->Entries.resize(gListing.size());
  Record->Infos.resize(gListing.size());
  Record->Names.resize(gListing.size());
  ListInit(&Record->Head.Link);
  for (size_t Index = 0; Index < gListing.size(); Index++) {
    Record->Names[Index] = gListing[Index].Name;
    Record->Infos[Index].Attribute = gListing[Index].Directory ? EFI_FILE_DIRECTORY : 0;
    Record->Entries[Index].FileName = Record->Names[Index].c_str();
    Record->Entries[Index].FullName = Record->Names[Index].c_str();
    Record->Entries[Index].Info = &Record->Infos[Index];
    ListAppend(&Record->Head.Link, &Record->Entries[Index].Link);
  }
  *List = &Record->Head;
  return EFI_SUCCESS;
}

int gFreed = 0;
EFI_STATUS EFIAPI FakeFreeFileList(EFI_SHELL_FILE_INFO **List) {
  delete reinterpret_cast<FileListRecord *>(*List);
  *List = nullptr;
  gFreed++;
  return EFI_SUCCESS;
}

// An empty gCwd is reported as null, meaning no current directory.
CONST CHAR16 *EFIAPI FakeGetCurDir(CONST CHAR16 *) {
  return gCwd.empty() ? nullptr : gCwd.c_str();
}

class TabCompletion : public ::testing::Test {
 protected:
  TabCompletion() {
    F.Shell.FindFiles = FakeFindFiles;
    F.Shell.FreeFileList = FakeFreeFileList;
    F.Shell.GetCurDir = FakeGetCurDir;
    // The dot entries must not be offered, the name with a blank needs quotes, and alpha is the
    // one real directory.
    gListing = {{u".", true}, {u"..", true}, {u"my file.txt", false}, {u"alpha", true}, {u"beta.nsh", false}};
    gCwd = u"fs0:\\work";
    gFreed = 0;
  }
  // Queues the text, the Tabs, any further text and ENTER in that order, then does a single read.
  // EXPECT_EQ is used because ASSERT_EQ cannot appear in a function that returns a value.
  std::u16string Complete(const std::u16string &Typed, int Tabs, const std::u16string &After = u"") {
    F.Console.Type(Typed);
    for (int Index = 0; Index < Tabs; Index++) F.Console.Type(u"\t");
    F.Console.Type(After + u"\r");
    std::u16string Line;
    EXPECT_EQ(F.ReadLine(&Line), EFI_SUCCESS);
    return Line;
  }
  ConsoleFixture F;
};

TEST_F(TabCompletion, CyclesThroughTheCandidatesWithQuotes) {
  EXPECT_EQ(Complete(u"type m", 1), u"type \"my file.txt\"");
  EXPECT_EQ(Complete(u"type m", 2), u"type alpha");
  EXPECT_EQ(Complete(u"type m", 3), u"type beta.nsh");
  EXPECT_EQ(Complete(u"type m", 4), u"type \"my file.txt\"");  // wraps to the first
  EXPECT_EQ(gPattern, u"fs0:\\work\\m*");
  // The four lines used 1 + 2 + 3 + 4 = 10 Tabs but freed four lists, so cycling within a line
  // reuses one search.
  EXPECT_EQ(gFreed, 4);
}

TEST_F(TabCompletion, AnotherKeyKeepsTheCandidateAndEndsCompletion) {
  EXPECT_EQ(Complete(u"type ", 2, u" x"), u"type alpha x");
  EXPECT_EQ(Narrow(F.Console.Row(0)), "type alpha x");
}

TEST_F(TabCompletion, QuotedWordIsSearchedWithoutItsQuotes) {
  // Inside the open quote the blank does not split the word. The candidate replaces the word with
  // its quote, so no second opening quote appears.
  EXPECT_EQ(Complete(u"type \"my f", 1), u"type \"my file.txt\"");
  EXPECT_EQ(gPattern, u"fs0:\\work\\my f*");
  EXPECT_EQ(Narrow(F.Console.Row(0)), "type \"my file.txt\"");
}

TEST_F(TabCompletion, PatternsFollowTheMapAndTheRoot) {
  // A word with its own map name is searched as typed, without the current directory.
  Complete(u"ls fs1:dir\\x", 1);
  EXPECT_EQ(gPattern, u"fs1:dir\\x*");
  // A leading backslash means the root of the current map, so fs0: is kept from fs0:\work and the
  // rest is dropped.
  Complete(u"ls \\tools\\x", 1);
  EXPECT_EQ(gPattern, u"fs0:\\tools\\x*");
}

TEST_F(TabCompletion, CdOffersDirectoriesOnly) {
  EXPECT_EQ(Complete(u"CD ", 1), u"CD alpha");
  // The command is recognized in either case and after leading blanks. With alpha as the sole
  // candidate, the second Tab gives it again.
  EXPECT_EQ(Complete(u"  cd ", 2), u"  cd alpha");
  EXPECT_EQ(Complete(u"cdx ", 1), u"cdx \"my file.txt\"");
}

TEST_F(TabCompletion, NoMatchLeavesTheLine) {
  gListing.clear();
  EXPECT_EQ(Complete(u"type q", 2), u"type q");
  // Here the search succeeds, but nothing is left to offer once the dot entries are skipped.
  gListing = {{u".", true}, {u"..", true}};
  EXPECT_EQ(Complete(u"type q", 1), u"type q");
}

}  // namespace
