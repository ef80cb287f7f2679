/*
 * Checks the file, line and string helpers of the shell library against a fake shell whose files
 * and directories live in memory. A test fills the fake shell, calls the helpers by path or
 * handle, and then compares both the results and the state left in the fake. Many tests end by
 * checking that LivePool is empty, which catches a buffer that a helper or the test did not free.
 * The last test takes the library through detach, reattach and a refused attach, so it has to put
 * back the protocol it removes.
 */
#include <Protocol/SimpleFileSystem.h>

#include <vector>

#include "ShellLibFixture.h"

namespace {

// Writes each character low byte first, after the bytes FF FE when Mark is set. For example, u"A"
// without a mark becomes 41 00.
std::string Ucs2(const std::u16string &Text, bool Mark) {
  std::string Bytes = Mark ? std::string("\xFF\xFE", 2) : std::string();
  for (char16_t Char : Text) {
    Bytes.push_back(char(Char & 0xFF));
    Bytes.push_back(char(Char >> 8));
  }
  return Bytes;
}

class LineTest : public ShellLibFixture {
 protected:
  // Reads until the line reader returns null, so an empty line must come back as an empty string
  // and not end the loop. Ascii is declared outside the loop so that what one read stores is
  // passed to the next. The open is checked with EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  std::vector<std::u16string> ReadAll(const std::u16string &Name) {
    SHELL_FILE_HANDLE Handle = nullptr;
    EXPECT_EQ(OpenByPathName((CONST CHAR16 *)Name.c_str(), &Handle, EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
    std::vector<std::u16string> Lines;
    BOOLEAN Ascii = FALSE;
    for (CHAR16 *Line; (Line = ReadLineIntoNewBuffer(Handle, &Ascii)) != nullptr;)
      Lines.push_back(Take(Line));
    CloseOpenFile(&Handle);
    return Lines;
  }
};

TEST_F(LineTest, ReadsLinesInEitherEncoding) {
  // The blank line in the middle is kept, and the last line counts although no line end follows
  // it. In the second file the final line end adds no extra empty line.
  Shell.AddFile(u"fs0:\\u.txt", Ucs2(u"one\r\n\r\ntwo", true));
  Shell.AddFile(u"fs0:\\a.txt", "x\r\ny\n");
  EXPECT_EQ(ReadAll(u"fs0:\\u.txt"), (std::vector<std::u16string>{u"one", u"", u"two"}));
  EXPECT_EQ(ReadAll(u"fs0:\\a.txt"), (std::vector<std::u16string>{u"x", u"y"}));
  EXPECT_TRUE(Services.LivePool.empty());
}

TEST_F(LineTest, SmallBufferReportsSizeAndRereadsUnlessTruncating) {
  Shell.AddFile(u"fs0:\\l.txt", "abcdef\nz\n");
  SHELL_FILE_HANDLE Handle = nullptr;
  ASSERT_EQ(OpenByPathName(u"fs0:\\l.txt", &Handle, EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  CHAR16 Buffer[4];
  // Room for three characters and the terminator. The line abcdef needs seven CHAR16, which is the
  // size the first call reports.
  UINTN Size = sizeof(Buffer);
  BOOLEAN Ascii = FALSE;
  EXPECT_EQ(ShellFileHandleReadLine(Handle, Buffer, &Size, FALSE, &Ascii), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 7 * sizeof(CHAR16));
  EXPECT_TRUE(Ascii);
  // The size is both input and output, so it must be set again before each read; otherwise the
  // call would be told of room for seven characters in a buffer of four.
  Size = sizeof(Buffer);
  // The read without truncation left the file position at the start of the line, so the same line
  // is read again. With truncation the call still reports the small buffer, but it keeps abc and
  // moves past the line, so the next read gives z.
  EXPECT_EQ(ShellFileHandleReadLine(Handle, Buffer, &Size, TRUE, &Ascii), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::u16string(Buffer), u"abc");
  Size = sizeof(Buffer);
  EXPECT_EQ(ShellFileHandleReadLine(Handle, Buffer, &Size, TRUE, &Ascii), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Buffer), u"z");
  EXPECT_EQ(ShellFileHandleReadLine(nullptr, Buffer, &Size, TRUE, &Ascii), EFI_INVALID_PARAMETER);
  CloseOpenFile(&Handle);
}

// Only the directory a exists beforehand, so opening c.txt for creation must also make b. The
// attribute must end up on the file.
TEST_F(ShellLibFixture, CreatingAFileMakesItsParentAndSetsAttributes) {
  Shell.AddDirectory(u"fs0:\\a");
  SHELL_FILE_HANDLE Handle = nullptr;
  ASSERT_EQ(
      OpenByPathName(u"fs0:\\a\\b\\c.txt", &Handle,
                     EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, EFI_FILE_READ_ONLY),
      EFI_SUCCESS);
  CloseOpenFile(&Handle);
  ASSERT_NE(Shell.Lookup(u"fs0:\\a\\b"), nullptr);
  EXPECT_TRUE(Shell.Lookup(u"fs0:\\a\\b")->Directory);
  ASSERT_NE(Shell.Lookup(u"fs0:\\a\\b\\c.txt"), nullptr);
  EXPECT_EQ(Shell.Lookup(u"fs0:\\a\\b\\c.txt")->Attribute, EFI_FILE_READ_ONLY);

  // Opening nul with the same attribute must succeed without setting file information, which the
  // unchanged call count shows.
  unsigned Before = Shell.SetFileInfoCalls;
  ASSERT_EQ(OpenByPathName(u"nul", &Handle, EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, EFI_FILE_READ_ONLY),
            EFI_SUCCESS);
  EXPECT_EQ(Shell.SetFileInfoCalls, Before);
  CloseOpenFile(&Handle);
  EXPECT_EQ(OpenByPathName(nullptr, &Handle, EFI_FILE_MODE_READ, 0), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Services.LivePool.empty());
}

TEST_F(ShellLibFixture, FileKindTests) {
  Shell.AddDirectory(u"fs0:\\d");
  Shell.AddFile(u"fs0:\\d\\f.txt", "1");
  EXPECT_EQ(PathIsDirectoryTest(u"fs0:\\d"), EFI_SUCCESS);
  EXPECT_EQ(PathIsDirectoryTest(u"fs0:\\d\\f.txt"), EFI_NOT_FOUND);
  EXPECT_EQ(PathIsRegularFile(u"fs0:\\d\\f.txt"), EFI_SUCCESS);
  EXPECT_EQ(PathIsRegularFile(u"fs0:\\d"), EFI_NOT_FOUND);
  EXPECT_EQ(PathIsRegularFile(u"fs0:\\nothing"), EFI_NOT_FOUND);
  // The mapping has a current directory but no root entry in the fake, so the directory test has
  // to accept fs7 from the mapping alone. With or without the backslash it is a directory, while
  // fs8, which has no mapping, is not found.
  Shell.CurrentDirectories[u"FS7:"] = u"fs7:\\";  // a mapping whose root does not open
  EXPECT_EQ(PathIsDirectoryTest(u"fs7:\\"), EFI_SUCCESS);
  EXPECT_EQ(PathIsDirectoryTest(u"fs7:"), EFI_SUCCESS);
  EXPECT_EQ(PathIsDirectoryTest(u"fs8:\\"), EFI_NOT_FOUND);
  // One character after the map name names a file of the mapping, not its root.
  EXPECT_EQ(PathIsDirectoryTest(u"fs7:a"), EFI_NOT_FOUND);
}

TEST_F(ShellLibFixture, ExpandDeleteAndExists) {
  Shell.AddDirectory(u"fs0:\\d");
  Shell.AddFile(u"fs0:\\d\\one.txt", "1");
  Shell.AddFile(u"fs0:\\d\\two.txt", "2");
  Shell.AddFile(u"fs0:\\d\\three.log", "3");
  EFI_SHELL_FILE_INFO *List = nullptr;
  // The quotes around the pattern must not become part of the name that is matched.
  ASSERT_EQ(ExpandFileArgument(u"\"fs0:\\d\\*.txt\"", EFI_FILE_MODE_READ, &List), EFI_SUCCESS);
  unsigned Count = 0;
  // The list is circular and its head is not a file, so the count starts behind the head and stops
  // on reaching it again. one.txt and two.txt match and three.log does not, which gives 2.
  for (ListLink *Link = List->Link.ForwardLink; Link != &List->Link; Link = Link->ForwardLink) Count++;
  EXPECT_EQ(Count, 2u);
  EXPECT_EQ(ReleaseFileList(&List), EFI_SUCCESS);
  EXPECT_EQ(List, nullptr);
  EXPECT_EQ(ExpandFileArgument(u"fs0:\\d\\*.bin", EFI_FILE_MODE_READ, &List), EFI_NOT_FOUND);
  EXPECT_EQ(List, nullptr);
  EXPECT_EQ(ExpandFileArgument(nullptr, EFI_FILE_MODE_READ, &List), EFI_INVALID_PARAMETER);

  EXPECT_EQ(PathExistsCheck(u"fs0:\\d\\one.txt"), EFI_SUCCESS);
  EXPECT_EQ(DeleteByPathName(u"fs0:\\d\\one.txt"), EFI_SUCCESS);
  EXPECT_FALSE(Shell.Exists(u"fs0:\\d\\one.txt"));
  EXPECT_NE(DeleteByPathName(u"fs0:\\d\\one.txt"), EFI_SUCCESS);
  Shell.AddDirectory(u"fs0:\\empty");
  EXPECT_EQ(DeleteByPathName(u"fs0:\\empty"), EFI_SUCCESS);  // a directory keeps its attribute until deleted
  EXPECT_FALSE(Shell.Exists(u"fs0:\\empty"));
  // No handle may stay open, whether the helpers before it succeeded or failed.
  EXPECT_TRUE(Shell.Open.empty());
}

TEST_F(ShellLibFixture, GrowingAndUnquotingStrings) {
  CHAR16 *Text = nullptr;
  UINTN Size = 0;
  // A count of 0 appends the whole source, while the count of 2 below takes only de from defgh.
  // The size is in bytes and must cover the five characters and the terminator.
  ASSERT_NE(AppendGrowString(&Text, &Size, u"abc", 0), nullptr);
  ASSERT_NE(AppendGrowString(&Text, &Size, u"defgh", 2), nullptr);
  EXPECT_EQ(std::u16string(Text), u"abcde");
  EXPECT_GE(Size, 6 * sizeof(CHAR16));
  // Appending a null source changes nothing and gives back the same buffer.
  EXPECT_EQ(AppendGrowString(&Text, &Size, nullptr, 0), Text);
  // Repeated appends force the buffer to grow: 50 times three characters on top of the first five
  // gives 155.
  for (int Index = 0; Index < 50; Index++) ASSERT_NE(AppendGrowString(&Text, &Size, u"xyz", 0), nullptr);
  EXPECT_EQ(std::u16string(Text).size(), 5u + 150u);
  gBS->FreePool(Text);

  CHAR16 *Fresh = nullptr;
  ASSERT_NE(AppendGrowString(&Fresh, nullptr, u"hello", 3), nullptr);
  EXPECT_EQ(Take(Fresh), u"hel");

  CHAR16 *Copy = nullptr;
  // Single quotes are dropped and a doubled quote becomes one literal quote, so the pair between b
  // and c survives as one character.
  ASSERT_EQ(DuplicateWithoutQuotes(&Copy, u"a\"b\"\"c\""), EFI_SUCCESS);
  EXPECT_EQ(Take(Copy), u"ab\"c");
  EXPECT_TRUE(Services.LivePool.empty());
}

TEST_F(ShellLibFixture, AttachDetachAndEnvironment) {
  EXPECT_EQ(mShellProtocol, &Shell.Shell);
  EXPECT_EQ(mShellParameters, &Shell.Parameters);
  Shell.Environment[u"COLOUR"] = u"blue";
  EXPECT_EQ(std::u16string(ReadShellVariable(u"colour")), u"blue");
  EXPECT_EQ(std::u16string(CurrentDirectoryText(nullptr)), u"fs0:\\");
  EXPECT_FALSE(BreakKeyPressed());
  zorn_test::FakeProtocolDatabase::Signal(Shell.Shell.ExecutionBreak);
  EXPECT_TRUE(BreakKeyPressed());

  // After the detach the helpers must cope with the missing protocol: the variable reads as null
  // and no break is reported. Reattaching finds the same protocol again.
  EXPECT_EQ(ShellLibraryDetach(gImageHandle), EFI_SUCCESS);
  EXPECT_EQ(mShellProtocol, nullptr);
  EXPECT_EQ(ReadShellVariable(u"colour"), nullptr);
  EXPECT_FALSE(BreakKeyPressed());
  EXPECT_EQ(ReattachShellProtocols(), EFI_SUCCESS);
  EXPECT_EQ(mShellProtocol, &Shell.Shell);

  ShellLibraryDetach(gImageHandle);
  // With the protocol gone from the image handle, attaching must fail with EFI_NOT_FOUND. It is
  // installed again afterwards so that the database is left as it was found.
  Database.Uninstall(gImageHandle, gEfiShellProtocolGuid);
  EXPECT_EQ(ShellLibraryAttach(gImageHandle), EFI_NOT_FOUND);
  Database.Install(gImageHandle, gEfiShellProtocolGuid, &Shell.Shell);
}

}  // namespace
