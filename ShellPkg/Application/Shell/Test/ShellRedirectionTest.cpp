/*
 * Runs whole command lines through SetUpRedirection and UndoRedirection and checks the targets,
 * the shell parameters and the consoles in the system table. Each line is copied into a writable
 * buffer, because the set-up cuts the operator and its target out of it. Between the two calls a
 * test reads or writes the way a command would; after the undo, the original handles and consoles
 * must be back. The undo also follows a refused set-up. Tables hold the operators, inputs and
 * refusals, and single tests cover quoting, pipes and trimming.
 */
#include <Library/UefiBootServicesTableLib.h>

#include "ShellCoreFixture.h"
#include "ShellRedirection.h"

namespace {

using shell_test::ShellCoreFixture;
using Bytes = std::vector<UINT8>;

struct RedirectCase {
  const char *Name;
  // Includes the blanks around the operator, which it needs to be recognised; the target is added
  // right behind it.
  const char16_t *Operator;
  bool ToError;
  bool Variable;
  bool Existing;   // the target holds "old" (in its own form) before the command
  Bytes Expected;  // file bytes; for a variable its UCS-2 text bytes
};

Bytes U(const std::u16string &Text, bool Tag) {
  return ShellCoreFixture::Ucs2(Text, Tag);
}
Bytes A(const std::string &Text) {
  return ShellCoreFixture::Ascii(Text);
}

class RedirectOperator : public ShellCoreFixture, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(RedirectOperator, WritesTargetBytes) {
  const RedirectCase &Case = GetParam();
  // The letter "a" in an operator selects ASCII, so the form of the old content can be read from
  // the operator itself.
  bool Ascii = std::u16string(Case.Operator).find(u'a') != std::u16string::npos;
  if (Case.Existing && Case.Variable) Store.PutText(u"t", gEnvVarNamespaceGuid, 0x2, u"old");
  // The file is stored as "t.txt" while the line says "T.TXT": an existing file has to be found
  // whatever its case, not created beside the old one.
  if (Case.Existing && !Case.Variable) Volume.File(u"t.txt") = Ascii ? A("old") : U(u"old", true);
  std::u16string LineText = std::u16string(u"echo hi") + Case.Operator + (Case.Variable ? u"t" : u"T.TXT");
  std::vector<CHAR16> Line(LineText.begin(), LineText.end());
  // The iterators copy the characters without the terminator, so it is added by hand.
  Line.push_back(0);
  RedirectionSaved Saved;
  ASSERT_EQ(SetUpRedirection(&Parameters, Line.data(), &Saved), EFI_SUCCESS);
  // The blank before the operator goes as well, so the command sees no trailing space.
  EXPECT_EQ(std::u16string(Line.data()), u"echo hi");
  // Swapping the consoles changes the system table, whose checksum is then out of date unless it
  // is computed again.
  EXPECT_TRUE(TableCrcIsValid());
  SHELL_FILE_HANDLE Target = Case.ToError ? Parameters.StdErr : Parameters.StdOut;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console = Case.ToError ? gST->StdErr : gST->ConOut;
  // Only the stream named by the operator may change; the other keeps its console file.
  EXPECT_EQ(Case.ToError ? Parameters.StdOut : Parameters.StdErr,
            Case.ToError ? (SHELL_FILE_HANDLE)&ShellStdOutFile : (SHELL_FILE_HANDLE)&ShellStdErrFile);
  // Four bytes are the two characters of "hi" without the terminator, which must not end up in the
  // target.
  UINTN Size = 4;
  EXPECT_EQ(Shell.WriteFile(Target, &Size, (VOID *)u"hi"), EFI_SUCCESS);
  // A command may write through its file handle or through the console. Both lead to the same
  // target in the order of the calls, so "hi" and "!" become "hi!".
  EXPECT_EQ(Console->OutputString(Console, (CHAR16 *)u"!"), EFI_SUCCESS);
  EXPECT_EQ(UndoRedirection(&Parameters, &Saved), EFI_SUCCESS);
  EXPECT_TRUE(TableCrcIsValid());
  EXPECT_EQ(gST->ConOut, &ConOut.Protocol);
  EXPECT_EQ(gST->StdErr, &ErrOut.Protocol);
  EXPECT_EQ(Parameters.StdOut, &ShellStdOutFile);
  EXPECT_EQ(Parameters.StdErr, &ShellStdErrFile);
  // Nothing of the redirected output may also show on the real consoles.
  EXPECT_TRUE(ConOut.Text.empty() && ErrOut.Text.empty());
  if (Case.Variable) {
    EXPECT_EQ(U(VariableText(u"t"), false), Case.Expected);
  } else {
    EXPECT_EQ(Volume.File(u"t.txt"), Case.Expected);
  }
  EXPECT_EQ(Volume.OpenHandles(), 0u);
  EXPECT_TRUE(Handles.Interfaces.empty());
}

// Single arrows replace "old", double arrows keep it. Appending to a UCS-2 file must not add a
// second tag, while a file that the append creates gets its first one. ASCII files and variables
// carry no tag.
INSTANTIATE_TEST_SUITE_P(
    Operators, RedirectOperator,
    ::testing::Values(RedirectCase{"ErrVarAppend", u" 2>>v ", true, true, true, U(u"oldhi!", false)},
                      RedirectCase{"OutVarAppend1", u" 1>>v ", false, true, true, U(u"oldhi!", false)},
                      RedirectCase{"OutVarAppend", u" >>v ", false, true, true, U(u"oldhi!", false)},
                      RedirectCase{"OutVar", u" >v ", false, true, true, U(u"hi!", false)},
                      RedirectCase{"OutAsciiAppend1", u" 1>>a ", false, false, true, A("oldhi!")},
                      RedirectCase{"OutAppend1", u" 1>> ", false, false, true, U(u"oldhi!", true)},
                      RedirectCase{"OutAppend", u" >> ", false, false, true, U(u"oldhi!", true)},
                      RedirectCase{"OutAppendNew", u" >> ", false, false, false, U(u"hi!", true)},
                      RedirectCase{"OutAsciiAppend", u" >>a ", false, false, true, A("oldhi!")},
                      RedirectCase{"OutAscii1", u" 1>a ", false, false, true, A("hi!")},
                      RedirectCase{"OutAscii", u" >a ", false, false, true, A("hi!")},
                      RedirectCase{"ErrAppend", u" 2>> ", true, false, true, U(u"oldhi!", true)},
                      RedirectCase{"ErrVar", u" 2>v ", true, true, true, U(u"hi!", false)},
                      RedirectCase{"OutVar1", u" 1>v ", false, true, true, U(u"hi!", false)},
                      RedirectCase{"ErrAscii", u" 2>a ", true, false, true, A("hi!")},
                      RedirectCase{"Err", u" 2> ", true, false, true, U(u"hi!", true)},
                      RedirectCase{"Out1", u" 1> ", false, false, true, U(u"hi!", true)},
                      RedirectCase{"Out", u" > ", false, false, true, U(u"hi!", true)}),
    [](const auto &Info) { return std::string(Info.param.Name); });

struct InputCase {
  const char *Name;
  const char16_t *Line;
  std::u16string Keys;
};

class RedirectInput : public ShellCoreFixture, public ::testing::WithParamInterface<InputCase> {};

TEST_P(RedirectInput, ConsoleAndStdInReadTheTarget) {
  // The same two characters in both file encodings and in a variable, so differences in what is
  // read come from the kind of input.
  Volume.File(u"u.txt") = U(u"ab", true);
  Volume.File(u"a.txt") = A("ab");
  Store.PutText(u"keys", gEnvVarNamespaceGuid, 0x2, u"ab");
  std::u16string Text = GetParam().Line;
  std::vector<CHAR16> Line(Text.begin(), Text.end());
  Line.push_back(0);
  RedirectionSaved Saved;
  ASSERT_EQ(SetUpRedirection(&Parameters, Line.data(), &Saved), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Line.data()), u"type");
  EXPECT_NE(Parameters.StdIn, &ShellStdInFile);
  std::u16string Keys;
  EFI_INPUT_KEY Key;
  // The bound of 10 keeps the loop finite if the redirected console never reports that its input
  // has ended.
  while (Keys.size() < 10 && gST->ConIn->ReadKeyStroke(gST->ConIn, &Key) == EFI_SUCCESS)
    Keys += Key.UnicodeChar;
  EXPECT_EQ(Keys, GetParam().Keys);
  UndoRedirection(&Parameters, &Saved);
  EXPECT_EQ(gST->ConIn, &ConIn);
  EXPECT_EQ(Parameters.StdIn, &ShellStdInFile);
  EXPECT_TRUE(TableCrcIsValid());
  EXPECT_EQ(Volume.OpenHandles(), 0u);
  EXPECT_TRUE(Handles.Interfaces.empty());
}

// For the ASCII file 0xFEFF comes first too, although the file does not contain it, so a command
// sees one form for both encodings. The console reading a variable gives just the text. The
// percent signs around the name are optional.
INSTANTIATE_TEST_SUITE_P(Operators, RedirectInput,
                         ::testing::Values(InputCase{"Ucs2", u"type < u.txt",
                                                     u"\xFEFF"
                                                     u"ab"},
                                           InputCase{"Ascii", u"type <a a.txt",
                                                     u"\xFEFF"
                                                     u"ab"},
                                           InputCase{"Variable", u"type <v %keys%", u"ab"}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

struct RefusalCase {
  const char *Name;
  const char16_t *Line;
  EFI_STATUS Status;
};

class RedirectRefusal : public ShellCoreFixture, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RedirectRefusal, RefusesAndRestores) {
  Volume.File(u"tagged.txt") = U(u"x", true);
  Volume.File(u"plain.txt") = A("x");
  Volume.File(u"in.txt") = U(u"x", true);
  Store.PutText(u"nv", gEnvVarNamespaceGuid, 0x3, u"x");
  Store.PutText(u"cwd", gEnvVarNamespaceGuid, 0x2, u"fs0:\\");
  std::u16string Text = GetParam().Line;
  std::vector<CHAR16> Line(Text.begin(), Text.end());
  Line.push_back(0);
  RedirectionSaved Saved;
  EXPECT_EQ(SetUpRedirection(&Parameters, Line.data(), &Saved), GetParam().Status);
  EXPECT_TRUE(TableCrcIsValid());
  // The undo must also work after a refusal, when the set-up may have stopped early, and must
  // leave the defaults in place.
  UndoRedirection(&Parameters, &Saved);
  EXPECT_TRUE(TableCrcIsValid());
  EXPECT_EQ(Parameters.StdIn, &ShellStdInFile);
  EXPECT_EQ(Parameters.StdOut, &ShellStdOutFile);
  EXPECT_EQ(Parameters.StdErr, &ShellStdErrFile);
  EXPECT_EQ(gST->ConOut, &ConOut.Protocol);
  EXPECT_EQ(gST->ConIn, &ConIn);
  EXPECT_EQ(Volume.OpenHandles(), 0u);
  EXPECT_TRUE(Handles.Interfaces.empty());
  // A refused line must not have emptied or changed an existing target.
  EXPECT_EQ(Volume.File(u"tagged.txt"), U(u"x", true));
  EXPECT_EQ(VariableText(u"nv"), u"x");
  EXPECT_EQ(VariableText(u"cwd"), u"fs0:\\");
}

// Targets are compared without regard to case, so "in.txt" and "IN.TXT" are one file. ">" and "1>"
// both mean standard output and cannot be combined, nor can a file and a variable for the same
// stream. Appending must keep the encoding the file already has. Writing to a non-volatile
// variable, to cwd or to lasterror is refused. A missing input file is reported as not found, but
// a missing input variable as an invalid parameter.
INSTANTIATE_TEST_SUITE_P(
    Lines, RedirectRefusal,
    ::testing::Values(RefusalCase{"RepeatedOperator", u"echo hi > a.txt > b.txt", EFI_NOT_FOUND},
                      RefusalCase{"TwoFileTargets", u"echo hi > a.txt 1> b.txt", EFI_INVALID_PARAMETER},
                      RefusalCase{"InputIsOutput", u"type < in.txt > IN.TXT", EFI_INVALID_PARAMETER},
                      RefusalCase{"ErrorIsOutput", u"echo hi > o.txt 2> O.txt", EFI_INVALID_PARAMETER},
                      RefusalCase{"SameVariable", u"echo hi >v x 2>v X", EFI_INVALID_PARAMETER},
                      RefusalCase{"InVarIsOutVar", u"echo hi >v x <v X", EFI_INVALID_PARAMETER},
                      RefusalCase{"FileAndVariable", u"echo hi > a.txt 1>v x", EFI_INVALID_PARAMETER},
                      RefusalCase{"NonVolatileTarget", u"echo hi >v nv", EFI_INVALID_PARAMETER},
                      RefusalCase{"CurrentDirectory", u"echo hi >v cwd", EFI_INVALID_PARAMETER},
                      RefusalCase{"LastErrorAppend", u"echo hi 2>>v lasterror", EFI_INVALID_PARAMETER},
                      RefusalCase{"ConnectR", u"connect -r > log.txt", EFI_INVALID_PARAMETER},
                      RefusalCase{"AsciiOntoTagged", u"echo hi >>a tagged.txt", EFI_INVALID_PARAMETER},
                      RefusalCase{"Ucs2OntoPlain", u"echo hi >> plain.txt", EFI_INVALID_PARAMETER},
                      RefusalCase{"EmptyInputVariable", u"type <v empty", EFI_INVALID_PARAMETER},
                      RefusalCase{"EmptyTarget", u"echo hi >  ", EFI_INVALID_PARAMETER},
                      RefusalCase{"MissingInput", u"type < missing.txt", EFI_NOT_FOUND}),
    [](const auto &Info) { return std::string(Info.param.Name); });

using Redirection = ShellCoreFixture;

TEST_F(Redirection, VariableAsStandardInputEndsAfterItsValue) {
  Store.PutText(u"keys", gEnvVarNamespaceGuid, 0x2, u"ab");
  std::vector<CHAR16> Line = {u't', u'y', u'p', u'e', u' ', u'<', u'v', u' ', u'k', u'e', u'y', u's', 0};
  RedirectionSaved Saved;
  ASSERT_EQ(SetUpRedirection(&Parameters, Line.data(), &Saved), EFI_SUCCESS);
  std::u16string Read;
  for (int Reads = 0; Reads < 4; Reads++) {
    CHAR16 Buffer[16];
    // Size goes in as the room in the buffer and comes back as the bytes read, so it is set again
    // for each read.
    UINTN Size = sizeof(Buffer);
    ASSERT_EQ(Shell.ReadFile(Parameters.StdIn, &Size, Buffer), EFI_SUCCESS);
    // A successful read of zero bytes marks the end; without it the value would be read again and
    // show up twice below.
    if (Size == 0) break;
    Read.append(Buffer, Size / sizeof(CHAR16));
  }
  EXPECT_EQ(Read,
            u"\xFEFF"
            u"ab");
  UndoRedirection(&Parameters, &Saved);
  EXPECT_TRUE(Handles.Interfaces.empty());
}

TEST_F(Redirection, TextThatIsNoOperatorStays) {
  // The first arrow is inside quotes, "2>>a" is not one of the operators, and the last arrow has
  // no blanks around it. Each line must stay unchanged and create no file.
  for (std::u16string Text : {u"echo \"a > b\"", u"echo hi 2>>a err.txt", u"echo a>b"}) {
    std::vector<CHAR16> Line(Text.begin(), Text.end());
    Line.push_back(0);
    RedirectionSaved Saved;
    EXPECT_EQ(SetUpRedirection(&Parameters, Line.data(), &Saved), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(Line.data()), Text);
    EXPECT_EQ(Parameters.StdOut, &ShellStdOutFile);
    UndoRedirection(&Parameters, &Saved);
  }
  EXPECT_TRUE(Volume.Files.empty());
}

TEST_F(Redirection, QuotedTargetAndNulAndPipes) {
  CHAR16 Quoted[] = u"echo hi > \"my file.txt\"";
  RedirectionSaved Saved;
  ASSERT_EQ(SetUpRedirection(&Parameters, Quoted, &Saved), EFI_SUCCESS);
  UndoRedirection(&Parameters, &Saved);
  // Nothing was written, yet the file exists and holds its tag: the redirection itself creates it.
  EXPECT_EQ(Volume.File(u"my file.txt"), U(u"", true));

  CHAR16 Nul[] = u"echo hi >> NUL";
  ASSERT_EQ(SetUpRedirection(&Parameters, Nul, &Saved), EFI_SUCCESS);
  EXPECT_EQ(Parameters.StdOut, &ShellNulFile);
  UndoRedirection(&Parameters, &Saved);

  // Links a pipe into the shell's list of splits, from where the set-up takes the output although
  // the line has no operator.
  SPLIT_LIST Split{};
  EFI_FILE_PROTOCOL *PipeOut = NewMemoryFile(TRUE);
  Split.SplitStdOut = PipeOut;
  ListAppend(&gShellInfoObject.SplitList, &Split.Link);
  CHAR16 Piped[] = u"ls";
  ASSERT_EQ(SetUpRedirection(&Parameters, Piped, &Saved), EFI_SUCCESS);
  EXPECT_EQ(Parameters.StdOut, PipeOut);
  EXPECT_EQ(gST->ConOut, &ConOut.Protocol);  // pipes leave the consoles alone
  UndoRedirection(&Parameters, &Saved);
  EXPECT_EQ(Parameters.StdOut, &ShellStdOutFile);
  // Standard output already goes to the pipe, so redirecting it as well is refused.
  CHAR16 Refused[] = u"ls > x.txt";
  EXPECT_EQ(SetUpRedirection(&Parameters, Refused, &Saved), EFI_INVALID_PARAMETER);
  UndoRedirection(&Parameters, &Saved);
  // Split is a local, so it has to leave the global list before the test returns.
  ListUnlink(&Split.Link);
  PipeOut->Close(PipeOut);  // the pipe's file stayed open through the undo
}

// A plain name ends at the first blank, a quoted one at its closing quote, so "a b" keeps its
// space. A variable name also loses its percent signs. Null stands for no name, whether the text
// was blank or itself null.
TEST(TargetNames, Trim) {
  CHAR16 Plain[] = u"  name rest";
  EXPECT_EQ(std::u16string(TrimTargetName(Plain)), u"name");
  CHAR16 Quoted[] = u"\"a b\" c";
  EXPECT_EQ(std::u16string(TrimTargetName(Quoted)), u"a b");
  CHAR16 Percent[] = u"%var% x";
  EXPECT_EQ(std::u16string(TrimVariableTarget(Percent)), u"var");
  CHAR16 Empty[] = u"   ";
  EXPECT_EQ(TrimTargetName(Empty), nullptr);
  EXPECT_EQ(TrimTargetName(nullptr), nullptr);
}

}  // namespace
