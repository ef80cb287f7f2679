/*
 * Checks coloured printing, messages from string packages, text replacement and the prompts that
 * wait for keys. Output is observed in two places: Console holds the characters and attributes on
 * the screen, and StdOutText holds the text as it was written. Prompt tests queue keys on the fake
 * console before asking, since the wait reads them from there. Several tests change the shell or
 * its write function and put it back before going on.
 */
#include <FakeHii.h>

#include <vector>

#include "ShellLibFixture.h"

namespace {

// Argument feeds a %s in the format and is null for rows without one. Attributes lists the
// expected attribute for each column of row 0.
struct ColourCase {
  INT32 Start;
  const char16_t *Format;
  const char16_t *Argument;
  const char16_t *Screen;         // row 0
  std::vector<UINT8> Attributes;  // of the screen's characters
};

class ColourEscapeTest : public ShellLibFixture, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(ColourEscapeTest, RendersOntoTheGrid) {
  const ColourCase &Case = GetParam();
  Console.Mode.Attribute = Case.Start;
  EXPECT_EQ(PrintColored(-1, -1, (CONST CHAR16 *)Case.Format, Case.Argument), EFI_SUCCESS);
  std::u16string Screen = Case.Screen;
  EXPECT_EQ(Console.Row(0), Screen);
  for (size_t Index = 0; Index < Case.Attributes.size(); Index++) {
    EXPECT_EQ(Console.At(Index, 0).Attribute, Case.Attributes[Index]) << "column " << Index;
  }
  // Whatever colours the message used, the attribute from before the call must be back.
  EXPECT_EQ(Console.Mode.Attribute, Case.Start);  // restored
  EXPECT_TRUE(Services.LivePool.empty());
}

// The low four bits of an attribute are the foreground and the higher ones the background. An
// escape changes only the foreground: from 0x4F, %V gives 0x4A on the same background. %N returns
// to the starting attribute. Escapes also work inside argument text, where a caret makes the
// percent sign literal, and an unknown one such as %q is printed unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, ColourEscapeTest,
    ::testing::Values(
        ColourCase{0x1F, u"%Hname%N.", nullptr, u"name.", {0x1F, 0x1F, 0x1F, 0x1F, 0x1F}},
        ColourCase{0x1F, u"%Ea%Nb", nullptr, u"ab", {0x1E, 0x1F}},
        ColourCase{0x07, u"%Bw%Vx%Hy%Ez", nullptr, u"wxyz", {0x09, 0x0A, 0x0F, 0x0E}},
        ColourCase{0x4F, u"%Vgo", nullptr, u"go", {0x4A, 0x4A}},        // on the starting red background
        ColourCase{0x07, u"a%sc", u"%Vb", u"abc", {0x07, 0x0A, 0x0A}},  // escape inside argument text
        ColourCase{0x07, u"%s", u"50^%", u"50%", {0x07, 0x07, 0x07}},
        ColourCase{0x07, u"x%s", u"%q", u"x%q", {0x07, 0x07, 0x07}},
        ColourCase{0x07, u"%s%%", u"7", u"7%", {0x07, 0x07}}));

TEST_F(ShellLibFixture, CaretStaysInRedirectedText) {
  // The same text shows as 50% on the screen, but the written output keeps the caret.
  PrintColored(-1, -1, u"%s", u"50^%");
  EXPECT_EQ(Shell.StdOutText, u"50^%");
}

TEST_F(ShellLibFixture, CursorMovesOnlyWhenBothCoordinatesAreGiven) {
  PrintColored(-1, -1, u"abc");
  // With only one coordinate given, the cursor stays where it is and d follows abc. The later
  // print at 0, 0 overwrites just the first character.
  PrintColored(-1, 5, u"d");
  EXPECT_EQ(Console.Row(0), u"abcd");
  PrintColored(0, 0, u"X");
  EXPECT_EQ(Console.Row(0), u"Xbcd");
  EXPECT_EQ(PrintColored(-1, -1, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ShellLibFixture, FailedWriteEndsMessageAndRestoresAttribute) {
  Console.Mode.Attribute = 0x07;
  Shell.StdOutFails = true;
  // The write fails after %E has asked for another colour, so the attribute must be restored on
  // the error path too.
  EXPECT_EQ(PrintColored(-1, -1, u"%Eone%Ntwo"), EFI_DEVICE_ERROR);
  EXPECT_EQ(Console.Mode.Attribute, 0x07);
}

// A print made while another one is writing (a console that prints on its own) leaves
// the outer print's text alone: the two do not share a buffer.
EFI_SHELL_WRITE_FILE gOriginalWrite = nullptr;
// Lets only one nested print through. The nested print comes back to the same write function,
// which without this flag would call itself without end.
bool gNestedPrinted = false;
EFI_STATUS EFIAPI WriteThatPrints(SHELL_FILE_HANDLE Handle, UINTN *Size, VOID *Buffer) {
  if (!gNestedPrinted) {
    gNestedPrinted = true;
    PrintColored(-1, -1, u"[%s%%]", u"inner");
  }
  // The outer text is written only after the nested print has finished, so a buffer shared by the
  // two would already have been overwritten here.
  return gOriginalWrite(Handle, Size, Buffer);
}

TEST_F(ShellLibFixture, PrintDuringAPrintKeepsBothTexts) {
  // The real write function must be saved before the hook replaces it, because the hook forwards
  // to it.
  gOriginalWrite = Shell.Shell.WriteFile;
  gNestedPrinted = false;
  Shell.Shell.WriteFile = WriteThatPrints;
  EXPECT_EQ(PrintColored(-1, -1, u"%s%Hlit%Nafter", u"outer"), EFI_SUCCESS);
  Shell.Shell.WriteFile = gOriginalWrite;
  // The nested print runs inside the first write of the outer one, so its text comes out in front.
  // Later writes find the flag set and pass straight through.
  EXPECT_EQ(Shell.StdOutText, u"[inner%]outerlitafter");
  // The print after them still has its buffers.
  PrintColored(-1, -1, u"%s", u"!");
  EXPECT_EQ(Shell.StdOutText, u"[inner%]outerlitafter!");
}

TEST_F(ShellLibFixture, HiiMessagesComeFromTheLibrarysPackage) {
  zorn_test::FakeHii Hii;
  gHiiString = &Hii.String;
  EFI_HII_HANDLE Package = Database.NewHandle();
  Hii.AddString(Package, "en-US", 5, u"%EHello%N %s\r\n");
  Hii.AddString(Package, "fr-FR", 5, u"Bonjour %s\r\n");
  EXPECT_EQ(PrintHiiMessage(-1, -1, nullptr, 5, Package, u"you"), EFI_SUCCESS);
  EXPECT_EQ(Console.Row(0), u"Hello you");
  EXPECT_EQ(Console.At(0, 0).Attribute, 0x0E);
  // Hello and the blank fill columns 0 to 5, so column 6 is the first letter of the argument,
  // printed after %N in the normal colour.
  EXPECT_EQ(Console.At(6, 0).Attribute, 0x07);
  EXPECT_EQ(PrintHiiMessage(-1, -1, "fr", 5, Package, u"toi"), EFI_SUCCESS);
  EXPECT_EQ(Console.Row(1), u"Bonjour toi");
  std::u16string Before = Shell.StdOutText;
  // No string has the id 6, so the call must fail before anything is written.
  EXPECT_EQ(PrintHiiMessage(-1, -1, nullptr, 6, Package), EFI_DEVICE_ERROR);
  EXPECT_EQ(Shell.StdOutText, Before);
  EXPECT_TRUE(Services.LivePool.empty());
}

TEST(ReplaceAllIntoCopy, HonoursTheCaretRuleAndTheSize) {
  zorn_test::FakeMachine Machine;
  zorn_test::FakeBootServices Services;
  CHAR16 Out[16];
  // With the last argument TRUE, a match right after a caret is left alone; with FALSE it is
  // replaced.
  EXPECT_EQ(ReplaceAllIntoCopy(u"a^bc", Out, sizeof(Out), u"b", u"X", TRUE), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Out), u"a^bc");
  EXPECT_EQ(ReplaceAllIntoCopy(u"a^bc", Out, sizeof(Out), u"b", u"X", FALSE), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Out), u"a^Xc");
  // The replacement contains the text searched for, so the search must go on behind it. Scanning
  // it again would not end.
  EXPECT_EQ(ReplaceAllIntoCopy(u"%N%N", Out, sizeof(Out), u"%N", u"%%N", FALSE), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Out), u"%%N%%N");
  // The size is in bytes and has to hold the terminator: six characters need seven places, even
  // though nothing is replaced. In the next call ab would grow to 123456b, which does not fit
  // either.
  EXPECT_EQ(ReplaceAllIntoCopy(u"abcdef", Out, 6 * sizeof(CHAR16), u"z", u"y", FALSE), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(ReplaceAllIntoCopy(u"ab", Out, 6 * sizeof(CHAR16), u"a", u"123456", FALSE), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(ReplaceAllIntoCopy(u"", Out, sizeof(Out), u"a", u"b", FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReplaceAllIntoCopy(u"a", Out, sizeof(Out), u"", u"b", FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReplaceAllIntoCopy(u"a", Out, sizeof(Out), u"a", nullptr, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Services.LivePool.empty());
}

// Echo is what must appear between the prompt and the closing line end, including keys that were
// not an answer.
struct PromptCase {
  ShellPromptKind Kind;
  const char16_t *Keys;
  EFI_STATUS Status;
  UINT32 Answer;
  const char16_t *Echo;
};

class PromptTest : public ShellLibFixture, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(PromptTest, AnswersByKind) {
  const PromptCase &Case = GetParam();
  Console.QueueKeys(Case.Keys);
  VOID *Response = nullptr;
  EXPECT_EQ(AskForResponse(Case.Kind, u"? ", &Response), Case.Status);
  // An answer buffer is handed over even when the status is an error, and the caller frees it.
  ASSERT_NE(Response, nullptr);
  EXPECT_EQ(*static_cast<UINT32 *>(Response), Case.Answer);
  gBS->FreePool(Response);
  EXPECT_EQ(Shell.StdOutText, u"? " + std::u16string(Case.Echo) + u"\r\n");
}

// With the keys xzn, x and z are echoed but answer nothing, and n ends the wait. The kind with All
// does not echo control characters, so only A appears there. Its keys are written as two literals
// because \\x01A would be read as one hexadecimal escape.
INSTANTIATE_TEST_SUITE_P(
    Table, PromptTest,
    ::testing::Values(PromptCase{PromptYesNo, u"xzn", EFI_SUCCESS, ResponseNo, u"xzn"},
                      PromptCase{PromptYesNo, u"cY", EFI_SUCCESS, ResponseYes, u"cY"},
                      PromptCase{PromptYesNoCancel, u"ac", EFI_SUCCESS, ResponseCancel, u"ac"},
                      PromptCase{PromptYesNoAllCancel,
                                 u"\x01"
                                 u"A",
                                 EFI_SUCCESS, ResponseAll, u"A"},
                      PromptCase{PromptQuitContinue, u"q", EFI_SUCCESS, ResponseQuit, u"q"},
                      PromptCase{PromptQuitContinue, u"x", EFI_SUCCESS, ResponseContinue, u"x"},
                      PromptCase{PromptEnterContinue, u"ab\r", EFI_SUCCESS, ResponseContinue, u"ab\r"},
                      // Keys run out: the console's error ends the wait, no valid key came.
                      PromptCase{PromptYesNo, u"k", EFI_NOT_READY, ResponseNone, u"k"}));

TEST_F(ShellLibFixture, UnknownPromptKindIsRefusedWithoutWaiting) {
  Console.QueueKeys(u"y\r");
  // Starts as a pointer that is not null, so the test shows that a refused kind stores null. The
  // empty output shows that not even the prompt was printed.
  VOID *Response = &Console;
  EXPECT_EQ(AskForResponse(static_cast<ShellPromptKind>(6), u"? ", &Response), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Response, nullptr);
  EXPECT_EQ(Shell.StdOutText, u"");
  EXPECT_TRUE(Services.LivePool.empty());
}

TEST_F(ShellLibFixture, FreeTextPromptCollectsKeysUntilEnter) {
  Console.QueueKeys(u"hi\r");
  VOID *Response = nullptr;
  EXPECT_EQ(AskForResponse(PromptFreeText, nullptr, &Response), EFI_SUCCESS);
  EXPECT_EQ(Take(static_cast<CHAR16 *>(Response)), u"hi");
  // Enter with no text before it succeeds with a null response, so callers must expect null as
  // well as text.
  Console.QueueKeys(u"\r");
  EXPECT_EQ(AskForResponse(PromptFreeText, nullptr, &Response), EFI_SUCCESS);
  EXPECT_EQ(Response, nullptr);
  EXPECT_TRUE(Services.LivePool.empty());
}

TEST_F(ShellLibFixture, BreakKeyAbortsPromptsExceptQuitContinue) {
  zorn_test::FakeProtocolDatabase::Signal(Shell.Shell.ExecutionBreak);
  VOID *Response = nullptr;
  // No key is queued: the break is noticed before the first wait, and the answer stays
  // ResponseNone.
  EXPECT_EQ(AskForResponse(PromptYesNo, nullptr, &Response), EFI_ABORTED);
  EXPECT_EQ(*static_cast<UINT32 *>(Response), ResponseNone);
  gBS->FreePool(Response);
  EXPECT_EQ(Shell.StdOutText, u"\r\n");

  zorn_test::FakeProtocolDatabase::Signal(Shell.Shell.ExecutionBreak);
  Console.QueueKeys(u"q");
  // This kind does not look at the break event, so Q is read as usual. With no place for the
  // response, the answer has to be freed inside the call.
  EXPECT_EQ(AskForResponse(PromptQuitContinue, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Services.LivePool.empty());
}

TEST_F(ShellLibFixture, HiiPromptIsFetchedAndFreed) {
  zorn_test::FakeHii Hii;
  gHiiString = &Hii.String;
  EFI_HII_HANDLE Package = Database.NewHandle();
  Hii.AddString(Package, "en", 9, u"Continue? ");
  Console.QueueKeys(u"y");
  VOID *Response = nullptr;
  EXPECT_EQ(AskForResponseHii(PromptYesNo, 9, Package, &Response), EFI_SUCCESS);
  EXPECT_EQ(*static_cast<UINT32 *>(Response), ResponseYes);
  gBS->FreePool(Response);
  EXPECT_EQ(Console.Row(0), u"Continue? y");
}

}  // namespace

TEST_F(ShellLibFixture, WriteWithoutAShellReportsTheUnreachableBranch) {
  EFI_SHELL_PROTOCOL *Attached = mShellProtocol;
  mShellProtocol = nullptr;
  EXPECT_EQ(WriteToStdOut(u"x"), EFI_UNSUPPORTED);
  // Restored before the checks, because a failing ASSERT leaves the test at once and would
  // otherwise leave the pointer null.
  mShellProtocol = Attached;
  // The fake machine records a failed library assertion instead of stopping, so the test can check
  // that exactly one was raised and look at its text.
  ASSERT_EQ(Machine.Assertions.size(), 1u);
  EXPECT_NE(Machine.Assertions[0].find("((BOOLEAN)(0==1))"), std::string::npos) << Machine.Assertions[0];
}
