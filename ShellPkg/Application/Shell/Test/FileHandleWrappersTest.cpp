/*
 * Exercises the objects that pose as files for shell redirection: the console and nul files, the
 * ASCII wrapper, memory files and environment variable files, then the text consoles laid over
 * such files. Each test calls them through their protocol function pointers and checks both the
 * returned status and what reached the fixture's fakes, such as Volume, Store or ConOut. Files
 * with a position must be set back to 0 before their text can be read again; variable files have
 * none. A test that ends by checking for leaks first has to close its files and free the
 * environment cache.
 */
#include <Library/UefiBootServicesTableLib.h>

#include <cstring>

#include "ShellCoreFixture.h"

namespace {

using shell_test::ShellCoreFixture;
using Bytes = std::vector<UINT8>;

// Room is a capacity in bytes. Read replaces Size with the number of bytes delivered and the
// buffer is cut to that, so an empty result stands for the end of the file.
Bytes ReadAll(EFI_FILE_PROTOCOL *File, UINTN Room) {
  Bytes Buffer(Room);
  UINTN Size = Room;
  EXPECT_EQ(File->Read(File, &Size, Buffer.data()), EFI_SUCCESS);
  Buffer.resize(Size);
  return Buffer;
}

// Size counts bytes without the terminator: u"ab" is sent as 4.
EFI_STATUS WriteText(EFI_FILE_PROTOCOL *File, const std::u16string &Text) {
  UINTN Size = Text.size() * 2;
  return File->Write(File, &Size, (VOID *)Text.data());
}

// Gathers characters until the first status other than EFI_SUCCESS, which stays in *Last. The
// limit of 100 keeps an input that never ends from hanging the test; *Last is then still
// EFI_SUCCESS, and the callers' check for EFI_NOT_READY fails.
std::u16string Keys(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn, EFI_STATUS *Last) {
  std::u16string Text;
  EFI_INPUT_KEY Key;
  for (int Count = 0; Count < 100; Count++) {
    *Last = ConIn->ReadKeyStroke(ConIn, &Key);
    if (*Last != EFI_SUCCESS) break;
    Text += Key.UnicodeChar;
  }
  return Text;
}

using FileInterfaces = ShellCoreFixture;

TEST_F(FileInterfaces, ConsoleFilesAndNul) {
  // Tag, two letters and terminator make 8 bytes. Only the letters may show on the console, yet
  // the write must report all 8 as taken.
  CHAR16 Text[] = u"\xFEFFhi";
  UINTN Size = sizeof(Text);
  EXPECT_EQ(ShellStdOutFile.Write(&ShellStdOutFile, &Size, Text), EFI_SUCCESS);
  EXPECT_EQ(Size, sizeof(Text));
  EXPECT_EQ(ConOut.Text, u"hi");
  CHAR16 Unterminated[] = {u'a', u'b', u'c'};
  Size = 4;  // two characters and no terminator inside the buffer
  // The write has to stop at Size, as looking for a terminator would print the c and run past the
  // array.
  EXPECT_EQ(ShellStdErrFile.Write(&ShellStdErrFile, &Size, Unterminated), EFI_SUCCESS);
  EXPECT_EQ(ErrOut.Text, u"ab");
  // With this option set, the output write that worked above must be refused.
  gShellInfoObject.ShellInitSettings.OptionFlags = SHELL_OPTION_NO_CONSOLE_OUT;
  EXPECT_EQ(ShellStdOutFile.Write(&ShellStdOutFile, &Size, Text), EFI_UNSUPPORTED);
  EXPECT_EQ(ShellStdOutFile.Read(&ShellStdOutFile, &Size, Text), EFI_UNSUPPORTED);
  EXPECT_EQ(ShellStdInFile.Write(&ShellStdInFile, &Size, Text), EFI_UNSUPPORTED);
  UINT64 Position;
  EXPECT_EQ(ShellNulFile.GetPosition(&ShellNulFile, &Position), EFI_UNSUPPORTED);
  EXPECT_EQ(ShellNulFile.Open(&ShellNulFile, nullptr, nullptr, 0, 0), EFI_NOT_FOUND);
  Size = 10;
  // The nul file signals its end through the size, 0 of the 10 bytes asked for, and not through an
  // error status.
  EXPECT_EQ(ShellNulFile.Read(&ShellNulFile, &Size, Text), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u);
  EXPECT_EQ(ShellNulFile.Write(&ShellNulFile, &Size, Text), EFI_SUCCESS);
}

TEST_F(FileInterfaces, AsciiWrapperWritesBytesAndReadsEveryCharacterBack) {
  EFI_FILE_PROTOCOL *Plain = nullptr;
  ASSERT_EQ(Volume.Open(u"a.txt", EFI_FILE_MODE_CREATE, &Plain), EFI_SUCCESS);
  // The wrapper takes over Plain: closing the wrapper alone must bring the volume's open handles
  // to 0.
  EFI_FILE_PROTOCOL *Wrapper = NewAsciiFileWrapper(Plain);
  ASSERT_NE(Wrapper, nullptr);
  // Four bytes of UCS-2 go in and two single bytes reach the volume.
  EXPECT_EQ(WriteText(Wrapper, u"ab"), EFI_SUCCESS);
  EXPECT_EQ(Volume.File(u"a.txt"), Ascii("ab"));
  ASSERT_EQ(Wrapper->SetPosition(Wrapper, 0), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(Wrapper, 8), Ucs2(u"ab", true));
  // One character at a time: the tag, then every byte of the file, then the end.
  ASSERT_EQ(Wrapper->SetPosition(Wrapper, 0), EFI_SUCCESS);
  std::u16string OneByOne;
  for (int Count = 0; Count < 5; Count++) {
    // Room for 2 bytes is one character. Three reads deliver the tag, a and b, and the fourth
    // comes back empty and ends the loop.
    Bytes Read = ReadAll(Wrapper, 2);
    if (Read.empty()) break;
    // The low byte comes first in the buffer.
    OneByOne += (char16_t)(Read[0] | Read[1] << 8);
  }
  // The literal is split because a and b are hex digits: written in one piece, they would be read
  // as part of the \x escape.
  EXPECT_EQ(OneByOne,
            u"\xFEFF"
            u"ab");
  EXPECT_EQ(Wrapper->Close(Wrapper), EFI_SUCCESS);
  EXPECT_EQ(Volume.OpenHandles(), 0u);
}

TEST_F(FileInterfaces, MemoryFiles) {
  EFI_FILE_PROTOCOL *Fresh = NewMemoryFile(TRUE);
  ASSERT_NE(Fresh, nullptr);
  EXPECT_TRUE(ReadAll(Fresh, 16).empty());  // no underflow before the first write
  ASSERT_EQ(Fresh->SetPosition(Fresh, 0), EFI_SUCCESS);
  EXPECT_TRUE(ReadAll(Fresh, 16).empty());
  EXPECT_EQ(Fresh->Close(Fresh), EFI_SUCCESS);

  EFI_FILE_PROTOCOL *Unicode = NewMemoryFile(TRUE);
  std::u16string Long(700, u'x');  // grows past the first allocation
  EXPECT_EQ(WriteText(Unicode, u"ab"), EFI_SUCCESS);
  EXPECT_EQ(WriteText(Unicode, Long), EFI_SUCCESS);
  ASSERT_EQ(Unicode->SetPosition(Unicode, 0), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(Unicode, 4096), Ucs2(u"ab" + Long, true));
  UINT64 Position = 0;
  EXPECT_EQ(Unicode->GetPosition(Unicode, &Position), EFI_SUCCESS);
  // The tag takes 2 bytes, u"ab" 4 and the 700 characters 1400, which gives 1406. The position may
  // stand at that end but not one byte beyond it.
  EXPECT_EQ(Position, 1406u);
  EXPECT_EQ(Unicode->SetPosition(Unicode, 1406), EFI_SUCCESS);
  EXPECT_EQ(Unicode->SetPosition(Unicode, 1407), EFI_INVALID_PARAMETER);
  UINT8 Info[MEMORY_FILE_INFO_SIZE];
  // Eight bytes are too few, so the call fails and leaves the needed size in Size; the second call
  // relies on that value.
  UINTN Size = 8;
  EXPECT_EQ(Unicode->GetInfo(Unicode, &gEfiFileInfoGuid, &Size, Info), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, MEMORY_FILE_INFO_SIZE);
  EXPECT_EQ(Unicode->GetInfo(Unicode, &gEfiFileInfoGuid, &Size, Info), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<EFI_FILE_INFO *>(Info)->Size, MEMORY_FILE_INFO_SIZE);
  EXPECT_EQ(reinterpret_cast<EFI_FILE_INFO *>(Info)->FileSize, 1406u);
  EXPECT_EQ(Unicode->GetInfo(Unicode, &gEfiFileSystemInfoGuid, &Size, Info), EFI_UNSUPPORTED);
  // The position is at the end, so 2800 more bytes need a larger buffer, and its allocation is
  // made to fail. Setting -1 lifts the fault again.
  Services.FailAllocationsAfter = 0;
  EXPECT_EQ(WriteText(Unicode, Long + Long), EFI_OUT_OF_RESOURCES);
  Services.FailAllocationsAfter = -1;
  ASSERT_EQ(Unicode->SetPosition(Unicode, 0), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(Unicode, 4096).size(), 1406u);  // the failed write changed nothing
  EXPECT_EQ(Unicode->Close(Unicode), EFI_SUCCESS);

  EFI_FILE_PROTOCOL *Narrow = NewMemoryFile(FALSE);
  CHAR16 Terminated[] = u"cd";
  // The size is 6 bytes here. If the final zero were stored, the narrow file would hold five bytes
  // instead of "abcd".
  Size = sizeof(Terminated);  // the terminator is no data
  EXPECT_EQ(WriteText(Narrow, u"ab"), EFI_SUCCESS);
  EXPECT_EQ(Narrow->Write(Narrow, &Size, Terminated), EFI_SUCCESS);
  ASSERT_EQ(Narrow->SetPosition(Narrow, 0), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(Narrow, 64), Ascii("abcd"));
  EXPECT_EQ(Narrow->Close(Narrow), EFI_SUCCESS);
  EXPECT_TRUE(Services.LivePool.empty());
}

TEST_F(FileInterfaces, VariableFiles) {
  EFI_FILE_PROTOCOL *File = NewVariableFile(u"out");
  ASSERT_NE(File, nullptr);
  EXPECT_EQ(WriteText(File, u"ab"), EFI_SUCCESS);
  // A second write appends to the variable, and the cached value has to follow the store after
  // each one.
  EXPECT_EQ(WriteText(File, u"\r\n"), EFI_SUCCESS);
  EXPECT_EQ(VariableText(u"out"), u"ab\r\n");
  EXPECT_EQ(std::u16string(EnvCacheFind(u"out")->Val), u"ab\r\n");
  // No position: every read gives the tag and the whole value.
  EXPECT_EQ(ReadAll(File, 64), Ucs2(u"ab\r\n", true));
  EXPECT_EQ(ReadAll(File, 64), Ucs2(u"ab\r\n", true));
  // Asking with no room returns the size needed: 2 bytes for the tag and 8 for the four
  // characters.
  UINTN Size = 0;
  EXPECT_EQ(File->Read(File, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 10u);
  UINT64 Position;
  EXPECT_EQ(File->GetPosition(File, &Position), EFI_UNSUPPORTED);
  // Closing strips the line end from the value, in the store and in the cache alike, so a
  // command's output can be used as a plain value.
  EXPECT_EQ(File->Close(File), EFI_SUCCESS);
  EXPECT_EQ(VariableText(u"out"), u"ab");
  EXPECT_EQ(Store.Find(u"out", gEnvVarNamespaceGuid)->Attributes, 0x2u);
  EXPECT_EQ(std::u16string(EnvCacheFind(u"out")->Val), u"ab");

  EFI_FILE_PROTOCOL *Unused = NewVariableFile(u"never");
  // A file that was never written leaves no variable behind, and its close reports that none was
  // found.
  EXPECT_EQ(Unused->Close(Unused), EFI_NOT_FOUND);
  EXPECT_EQ(Store.Find(u"never", gEnvVarNamespaceGuid), nullptr);

  // A variable that exists before the write keeps its attributes, 0x3 here, where the new one
  // above got 0x2.
  Store.PutText(u"nv", gEnvVarNamespaceGuid, 0x3, u"x");
  EFI_FILE_PROTOCOL *Kept = NewVariableFile(u"nv");
  EXPECT_EQ(WriteText(Kept, u"y"), EFI_SUCCESS);
  EXPECT_EQ(Store.Find(u"nv", gEnvVarNamespaceGuid)->Attributes, 0x3u);
  Store.SetVariableFault = [](const std::u16string &, UINTN) { return EFI_OUT_OF_RESOURCES; };
  EXPECT_EQ(WriteText(Kept, u"z"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(EnvCacheFind(u"nv"), nullptr);  // the cache does not keep what the store refused
  Store.SetVariableFault = nullptr;
  // Delete also releases the file object: no Close follows, and the pool must still be empty at
  // the end.
  EXPECT_EQ(Kept->Delete(Kept), EFI_SUCCESS);
  EXPECT_EQ(Store.Find(u"nv", gEnvVarNamespaceGuid), nullptr);
  EXPECT_EQ(NewVariableFile(nullptr), nullptr);
  // Cached entries live in the pool too, so they have to go before the leak check.
  FreeEnvVarList(&gShellEnvVarList);
  EXPECT_TRUE(Services.LivePool.empty());
}

TEST_F(FileInterfaces, ConsoleOutputIntoAFile) {
  EFI_FILE_PROTOCOL *Memory = NewMemoryFile(TRUE);
  EFI_HANDLE Handle = nullptr;
  // Set before the file console is made, since that console must show the attribute of the one
  // passed to it.
  ConOut.Mode.Attribute = 0x1F;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console = NewFileConOut(Memory, &Handle, &ConOut.Protocol);
  ASSERT_NE(Console, nullptr);
  EXPECT_NE(Handle, nullptr);
  EXPECT_EQ(Console->Mode->Attribute, 0x1F);
  EXPECT_EQ(Console->OutputString(Console, (CHAR16 *)u"hi"), EFI_SUCCESS);
  EXPECT_EQ(Console->SetMode(Console, 0), EFI_UNSUPPORTED);
  UINTN Columns = 0, Rows = 0;
  EXPECT_EQ(Console->QueryMode(Console, 0, &Columns, &Rows), EFI_SUCCESS);
  EXPECT_EQ(Columns, 80u);
  // This takes down the console and its handle but leaves Memory open, which is why the text can
  // still be read and the file is closed separately.
  EXPECT_EQ(CloseFileConOut(Console), EFI_SUCCESS);
  EXPECT_TRUE(Handles.Interfaces.empty());
  ASSERT_EQ(Memory->SetPosition(Memory, 0), EFI_SUCCESS);
  EXPECT_EQ(ReadAll(Memory, 64), Ucs2(u"hi", true));
  Memory->Close(Memory);
  EXPECT_EQ(CloseFileConOut(nullptr), EFI_INVALID_PARAMETER);
}

// One form of redirected input. Ascii selects both the bytes in the file and the wrapper around
// it; Expected starts with the tag because the tag arrives as a key of its own.
struct ConInCase {
  const char *Name;
  bool Ascii;
  std::u16string Expected;
};

class ConsoleInput : public ShellCoreFixture, public ::testing::WithParamInterface<ConInCase> {};

TEST_P(ConsoleInput, DeliversEveryKeyThenEnds) {
  const ConInCase &Case = GetParam();
  // The ASCII form has 3 bytes on the volume but reads as 8 through the wrapper, so a key count
  // based on the raw size would end too early.
  Volume.File(u"in.txt") = Case.Ascii ? Ascii("abc") : Ucs2(u"ab", true);
  EFI_FILE_PROTOCOL *File = nullptr;
  ASSERT_EQ(Volume.Open(u"in.txt", EFI_FILE_MODE_READ, &File), EFI_SUCCESS);
  if (Case.Ascii) {
    // File now names the wrapper, so the close at the end goes through it to the plain file.
    File = NewAsciiFileWrapper(File);
    mAsciiInputRedirection = TRUE;
  }
  EFI_HANDLE Handle = nullptr;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *Input = NewFileConIn(File, &Handle);
  ASSERT_NE(Input, nullptr);
  EFI_STATUS Last = EFI_SUCCESS;
  EXPECT_EQ(Keys(Input, &Last), Case.Expected);
  EXPECT_EQ(Last, EFI_NOT_READY);
  EXPECT_EQ(Input->ReadKeyStroke(Input, nullptr), EFI_INVALID_PARAMETER);
  // Closing the input console must release its event, while the file remains the caller's to
  // close.
  EXPECT_EQ(CloseFileConIn(Input), EFI_SUCCESS);
  EXPECT_EQ(Handles.LiveEvents, 0u);
  File->Close(File);
}

// The names become the test suffixes, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Forms, ConsoleInput,
                         ::testing::Values(ConInCase{"Ucs2", false,
                                                     u"\xFEFF"
                                                     u"ab"},
                                           ConInCase{"Ascii", true,
                                                     u"\xFEFF"
                                                     u"abc"}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(FileInterfaces, ConsoleInputFromNulAndVariables) {
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Last = EFI_SUCCESS;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *Nul = NewFileConIn(&ShellNulFile, &Handle);
  ASSERT_NE(Nul, nullptr);
  // The nul file is at its end from the start, so the first read already gives EFI_NOT_READY.
  EXPECT_EQ(Keys(Nul, &Last), u"");
  EXPECT_EQ(Last, EFI_NOT_READY);
  CloseFileConIn(Nul);

  Store.PutText(u"keys", gEnvVarNamespaceGuid, 0x2, u"xy");
  EFI_FILE_PROTOCOL *Variable = NewVariableFile(u"keys");
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *Input = NewFileConIn(Variable, &Handle);
  ASSERT_NE(Input, nullptr);
  // Unlike the files above, a variable delivers no tag as a key, though reading the variable file
  // directly does return one.
  EXPECT_EQ(Keys(Input, &Last), u"xy");
  EXPECT_EQ(Last, EFI_NOT_READY);
  CloseFileConIn(Input);
  Variable->Close(Variable);
  EXPECT_EQ(NewFileConIn(nullptr, &Handle), nullptr);
  EXPECT_EQ(NewFileConIn(&ShellStdInFile, &Handle), nullptr);  // no size to count from
  EXPECT_TRUE(Handles.Interfaces.empty());
  FreeEnvVarList(&gShellEnvVarList);
  EXPECT_TRUE(Services.LivePool.empty());
}

}  // namespace
