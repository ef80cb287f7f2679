/*
 * Runs the file handle routines on fake files and directories whose contents, entries and statuses
 * the tests set. The tests cover null handling and forwarding, then file information, which is
 * fetched in two steps and checked, then the directory walk built on it, and last the string
 * helper. Memory passes between library and caller in several of these, so the fixture checks
 * after each test that no pool buffer is left. Failed library assertions are collected in the fake
 * machine, which lets a test go on and inspect the status returned afterwards.
 */
#include <Library/FileHandleLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Protocol/Shell.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FakeBootServices.h"
#include "FakeFile.h"
#include "FakeMachine.h"

namespace {

using zorn_test::FakeFile;

class FileHandleLib : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(Services.LivePool.empty()) << "leaked pool"; }
  zorn_test::FakeMachine Machine;
  zorn_test::FakeBootServices Services;
};

// The shell installs these routines as its protocol's members: the types must match.
[[maybe_unused]] constexpr EFI_SHELL_PROTOCOL Members = [] {
  // Evaluated at compile time: a routine whose signature drifts from the protocol's member stops
  // the build, and nothing needs to run.
  EFI_SHELL_PROTOCOL Shell{};
  Shell.ReadFile = ShellMemberReadFile;
  Shell.WriteFile = ShellMemberWriteFile;
  Shell.CloseFile = CloseFileHandle;
  Shell.DeleteFile = ShellMemberDeleteFile;
  Shell.GetFilePosition = ShellMemberGetFilePosition;
  Shell.SetFilePosition = ShellMemberSetFilePosition;
  Shell.FlushFile = ShellMemberFlushFile;
  Shell.GetFileInfo = ShellMemberGetFileInfo;
  Shell.SetFileInfo = ShellMemberSetFileInfo;
  Shell.GetFileSize = ShellMemberGetFileSize;
  return Shell;
}();

TEST_F(FileHandleLib, WrappersRefuseNullAndForwardOtherwise) {
  UINTN Size = 4;
  UINT64 Position = 0;
  char Buffer[4];
  EXPECT_EQ(ShellMemberReadFile(nullptr, &Size, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ShellMemberWriteFile(nullptr, &Size, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CloseFileHandle(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ShellMemberDeleteFile(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ShellMemberGetFilePosition(nullptr, &Position), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ShellMemberSetFilePosition(nullptr, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ShellMemberFlushFile(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ShellMemberGetFileInfo(nullptr), nullptr);
  EXPECT_EQ(ShellMemberGetFileSize(nullptr, &Position), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HandleIsDirectoryTest(nullptr), EFI_INVALID_PARAMETER);

  FakeFile File(u"a.txt", false);
  File.Contents = {'a', 'b', 'c', 'd', 'e'};
  EXPECT_EQ(ShellMemberGetFilePosition(File.Handle(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ShellMemberSetFileInfo(File.Handle(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ShellMemberSetFilePosition(File.Handle(), 1), EFI_SUCCESS);
  EXPECT_EQ(ShellMemberReadFile(File.Handle(), &Size, Buffer), EFI_SUCCESS);
  // Reading starts at position 1 of 5 bytes, so the 4 bytes asked for are "bcde" and the position
  // ends at 5.
  EXPECT_EQ(std::string(Buffer, Size), "bcde");
  EXPECT_EQ(ShellMemberGetFilePosition(File.Handle(), &Position), EFI_SUCCESS);
  EXPECT_EQ(Position, 5u);
  // Size is both input and output, so it is set again here; Buffer still holds "bcde" and its
  // first two bytes are written.
  Size = 2;
  EXPECT_EQ(ShellMemberWriteFile(File.Handle(), &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(File.Written, (std::vector<uint8_t>{'b', 'c'}));
  EXPECT_EQ(ShellMemberFlushFile(File.Handle()), EFI_SUCCESS);
  EXPECT_EQ(ShellMemberDeleteFile(File.Handle()), EFI_SUCCESS);
  EXPECT_EQ(CloseFileHandle(File.Handle()), EFI_SUCCESS);
  EXPECT_EQ(File.Flushes + File.Deletes + File.Closes, 3u);
}

TEST_F(FileHandleLib, FileInfoIsReadWholeAndWrittenWithItsOwnSize) {
  FakeFile File(u"notes.txt", false);
  File.Contents.resize(1234);
  EFI_FILE_INFO *Info = ShellMemberGetFileInfo(File.Handle());
  ASSERT_NE(Info, nullptr);
  // The name has 9 characters and a terminator, 20 bytes, on top of the fixed part's 80, so the
  // record is 100 bytes.
  EXPECT_EQ(Info->Size, SIZE_OF_EFI_FILE_INFO + sizeof(u"notes.txt"));
  EXPECT_EQ(std::u16string(Info->FileName), u"notes.txt");
  EXPECT_EQ(ShellMemberSetFileInfo(File.Handle(), Info), EFI_SUCCESS);
  EXPECT_EQ(File.LastSetInfo.size(), Info->Size);
  PoolFree(Info);

  UINT64 Size = 0;
  EXPECT_EQ(ShellMemberGetFileSize(File.Handle(), &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 1234u);
  EXPECT_EQ(HandleIsDirectoryTest(File.Handle()), EFI_NOT_FOUND);

  File.GetInfoStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(ShellMemberGetFileSize(File.Handle(), &Size), EFI_DEVICE_ERROR);
  // Both callers see only a null record when GetInfo fails, and each turns it into its own status.
  // For the directory test this keeps a failure distinct from EFI_NOT_FOUND, which means a plain
  // file.
  EXPECT_EQ(HandleIsDirectoryTest(File.Handle()), EFI_INVALID_PARAMETER);

  // A record shorter than its fixed part is refused, not read past its end.
  File.GetInfoStatus = EFI_SUCCESS;
  File.ShortInfoSize = 40;
  EXPECT_EQ(ShellMemberGetFileInfo(File.Handle()), nullptr);
}

TEST_F(FileHandleLib, DirectoryWalkVisitsEveryEntryOnceAndFreesTheBuffer) {
  FakeFile Dir(u"dir", true);
  // The longest name that fits the 602-byte entry: 260 characters and the terminator.
  std::u16string Longest(260, u'n');
  Dir.AddEntry(u".", 0, EFI_FILE_DIRECTORY);
  Dir.AddEntry(u"a.txt", 3);
  Dir.AddEntry(Longest, 7);
  // The fixed part is 80 bytes and the name 261 * 2 = 522, together exactly the buffer size. This
  // is the upper edge; one more character is tried in DirectoryWalkErrors.
  ASSERT_EQ(Dir.Entries.back().size(), 602u);
  ASSERT_EQ(FILE_HANDLE_DIRECTORY_ENTRY_SIZE, 602u);
  Dir.NextEntry = 2;  // walking starts at the first entry whatever the position was

  EFI_FILE_INFO *Entry = nullptr;
  ASSERT_EQ(ReadFirstDirectoryEntry(Dir.Handle(), &Entry), EFI_SUCCESS);
  std::vector<std::u16string> Names;
  BOOLEAN NoFile = FALSE;
  while (!NoFile) {
    // The name is copied before the next read, which overwrites the same buffer or, at the end,
    // frees it.
    Names.push_back(Entry->FileName);
    ASSERT_EQ(ReadNextDirectoryEntry(Dir.Handle(), Entry, &NoFile), EFI_SUCCESS);
    // Stops the loop if the end of the directory is not reported after three entries.
    ASSERT_LE(Names.size(), 3u);
  }
  // There is no PoolFree here: the call that set NoFile has already released the entry.
  EXPECT_EQ(Names, (std::vector<std::u16string>{u".", u"a.txt", Longest}));
  EXPECT_TRUE(Machine.Assertions.empty());
}

TEST_F(FileHandleLib, DirectoryWalkErrors) {
  FakeFile Empty(u"empty", true);
  // A non-null start value shows that the routine itself clears the pointer.
  EFI_FILE_INFO *Entry = reinterpret_cast<EFI_FILE_INFO *>(1);
  EXPECT_EQ(ReadFirstDirectoryEntry(Empty.Handle(), &Entry), EFI_NOT_FOUND);
  EXPECT_EQ(Entry, nullptr);

  FakeFile File(u"a.txt", false);
  // A plain file gives the same status as an empty directory, but it is turned away before the
  // entry buffer is allocated.
  EXPECT_EQ(ReadFirstDirectoryEntry(File.Handle(), &Entry), EFI_NOT_FOUND);
  EXPECT_EQ(ReadFirstDirectoryEntry(nullptr, &Entry), EFI_INVALID_PARAMETER);

  FakeFile Dir(u"dir", true);
  Dir.AddEntry(u"x");
  // The position is set after the buffer is allocated, so this case also checks that the buffer is
  // freed on failure.
  Dir.SetPositionStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(ReadFirstDirectoryEntry(Dir.Handle(), &Entry), EFI_DEVICE_ERROR);
  EXPECT_EQ(Entry, nullptr);
  Dir.SetPositionStatus = EFI_SUCCESS;
  Dir.ReadStatus = EFI_VOLUME_CORRUPTED;
  EXPECT_EQ(ReadFirstDirectoryEntry(Dir.Handle(), &Entry), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(Entry, nullptr);

  // An entry that needs more than the buffer is a failed assertion and an error.
  Dir.ReadStatus = EFI_SUCCESS;
  Dir.Entries.clear();
  // One character over the limit: 80 + 262 * 2 = 604 bytes against a buffer of 602.
  Dir.AddEntry(std::u16string(261, u'x'));
  EXPECT_EQ(ReadFirstDirectoryEntry(Dir.Handle(), &Entry), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Entry, nullptr);
  EXPECT_EQ(Machine.Assertions.size(), 1u);
}

TEST_F(FileHandleLib, PrependGrowStringPutsTextInFront) {
  UINTN Size = 16;
  CHAR16 *Text = static_cast<CHAR16 *>(PoolAllocZeroed(Size));
  std::memcpy(Text, u"\\dir\\", sizeof(u"\\dir\\"));
  ASSERT_NE(PrependGrowString(&Text, &Size, u"fs0:"), nullptr);
  EXPECT_EQ(std::u16string(Text), u"fs0:\\dir\\");
  EXPECT_GE(Size, sizeof(u"fs0:\\dir\\"));
  // The old text needs 12 bytes and the new one 10, which is more than 16, so the size grows once
  // by twice the new text: 16 + 20 = 36.
  EXPECT_EQ(Size, 16u + 2 * sizeof(u"fs0:"));

  // Enough room already: the size stays.
  UINTN Before = Size;
  // The string now takes 20 bytes and "x" takes 4, and 24 fits in 36.
  ASSERT_NE(PrependGrowString(&Text, &Size, u"x"), nullptr);
  EXPECT_EQ(std::u16string(Text), u"xfs0:\\dir\\");
  EXPECT_EQ(Size, Before);
  PoolFree(Text);

  // No string yet: the text alone.
  CHAR16 *Fresh = nullptr;
  // With no string the size must start at 0; it grows to 16, twice the 8 bytes of "abc" with its
  // terminator.
  UINTN FreshSize = 0;
  ASSERT_NE(PrependGrowString(&Fresh, &FreshSize, u"abc"), nullptr);
  EXPECT_EQ(std::u16string(Fresh), u"abc");
  PoolFree(Fresh);

  // Out of memory: null, and the old string stays in place.
  Size = 12;
  Text = static_cast<CHAR16 *>(PoolAllocZeroed(Size));
  std::memcpy(Text, u"\\dir\\", sizeof(u"\\dir\\"));
  // 12 bytes are too few for 12 + 10, so the routine has to allocate, and that allocation fails.
  Services.FailAllocationsAfter = 0;
  EXPECT_EQ(PrependGrowString(&Text, &Size, u"fs0:"), nullptr);
  EXPECT_EQ(std::u16string(Text), u"\\dir\\");
  EXPECT_EQ(Size, 12u);
  Services.FailAllocationsAfter = -1;
  PoolFree(Text);
}

}  // namespace
