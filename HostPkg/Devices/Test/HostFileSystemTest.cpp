#include <HostDevices/HostFileSystem.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "FakeProtocolDatabase.h"

namespace host_devices {
namespace {

namespace fs = std::filesystem;

constexpr UINT64 kRead = EFI_FILE_MODE_READ;
constexpr UINT64 kRw = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
constexpr UINT64 kCreate = kRw | EFI_FILE_MODE_CREATE;

void WriteFile(const fs::path &P, const std::string &Data) {
  std::ofstream(P, std::ios::binary) << Data;
}

// A volume over a fresh directory:
//   Readme.TXT ("hello"), Sub/inner.txt ("in"), a link "escape" to a directory outside,
//   and a link "Sub/up" to "../..".
class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char Template[] = "/tmp/hostfs-XXXXXX";
    Top = mkdtemp(Template);
    Root = Top / "volume";
    fs::create_directories(Root / "Sub");
    fs::create_directories(Top / "outside");
    WriteFile(Top / "outside" / "secret", "secret");
    WriteFile(Root / "Readme.TXT", "hello");
    WriteFile(Root / "Sub" / "inner.txt", "in");
    fs::create_directory_symlink(Top / "outside", Root / "escape");
    fs::create_directory_symlink("../..", Root / "Sub" / "up");
  }
  void TearDown() override {
    Volume.reset();
    fs::permissions(Root, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(Top);
  }

  EFI_FILE_PROTOCOL *Mount(VolumeOptions Options = {}) {
    Options.HostDirectory = Root;
    Volume = std::make_unique<HostFileSystem>(Db.Bs(), Options);
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(Volume->Install(&Handle), EFI_SUCCESS);
    EFI_FILE_PROTOCOL *RootDir = nullptr;
    auto *Sfs =
        static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Db.Find(Handle, gEfiSimpleFileSystemProtocolGuid));
    EXPECT_NE(Sfs, nullptr);
    EXPECT_EQ(Sfs->OpenVolume(Sfs, &RootDir), EFI_SUCCESS);
    return RootDir;
  }

  static EFI_STATUS Open(EFI_FILE_PROTOCOL *Dir, const char16_t *Name, UINT64 Mode, EFI_FILE_PROTOCOL **Out,
                         UINT64 Attributes = 0) {
    return Dir->Open(Dir, Out, const_cast<CHAR16 *>(Name), Mode, Attributes);
  }

  static std::vector<uint8_t> Info(EFI_FILE_PROTOCOL *F, EFI_GUID &Type = gEfiFileInfoGuid) {
    UINTN Size = 0;
    EXPECT_EQ(F->GetInfo(F, &Type, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
    std::vector<uint8_t> Buffer(Size);
    EXPECT_EQ(F->GetInfo(F, &Type, &Size, Buffer.data()), EFI_SUCCESS);
    return Buffer;
  }
  static EFI_FILE_INFO *AsInfo(std::vector<uint8_t> &B) {
    return reinterpret_cast<EFI_FILE_INFO *>(B.data());
  }

  static std::vector<std::u16string> List(EFI_FILE_PROTOCOL *Dir) {
    std::vector<std::u16string> Names;
    for (;;) {
      alignas(8) uint8_t Buffer[512];
      UINTN Size = sizeof(Buffer);
      EXPECT_EQ(Dir->Read(Dir, &Size, Buffer), EFI_SUCCESS);
      if (Size == 0) break;
      Names.push_back(reinterpret_cast<EFI_FILE_INFO *>(Buffer)->FileName);
    }
    return Names;
  }

  static EFI_STATUS SetName(EFI_FILE_PROTOCOL *F, const std::u16string &Name) {
    std::vector<uint8_t> Record = Info(F);
    Record.resize(SIZE_OF_EFI_FILE_INFO + (Name.size() + 1) * 2);
    std::memcpy(Record.data() + SIZE_OF_EFI_FILE_INFO, Name.c_str(), (Name.size() + 1) * 2);
    AsInfo(Record)->Size = Record.size();
    return F->SetInfo(F, &gEfiFileInfoGuid, Record.size(), Record.data());
  }

  host_devices_test::FakeProtocolDatabase Db;
  fs::path Top, Root;
  std::unique_ptr<HostFileSystem> Volume;
};

struct OpenCase {
  const char *Label;
  const char16_t *Name;
  UINT64 Mode;
  UINT64 Attributes;
  EFI_STATUS Expected;
  const char *Created;  // host path expected afterwards, or null
};

class OpenModes : public FileSystemTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenModes, Table) {
  const OpenCase &C = GetParam();
  EFI_FILE_PROTOCOL *RootDir = Mount();
  EFI_FILE_PROTOCOL *F = nullptr;
  EXPECT_EQ(Open(RootDir, C.Name, C.Mode, &F, C.Attributes), C.Expected);
  if (C.Expected == EFI_SUCCESS) {
    ASSERT_NE(F, nullptr);
    EXPECT_EQ(F->Close(F), EFI_SUCCESS);
  }
  if (C.Created != nullptr) {
    EXPECT_TRUE(fs::exists(Root / C.Created));
    EXPECT_EQ(fs::is_directory(Root / C.Created), (C.Attributes & EFI_FILE_DIRECTORY) != 0);
  }
  EXPECT_TRUE(fs::exists(Top / "outside" / "secret"));
  RootDir->Close(RootDir);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OpenModes,
    ::testing::Values(
        OpenCase{"CaseInsensitive", u"readme.txt", kRead, 0, EFI_SUCCESS, nullptr},
        OpenCase{"ReadWrite", u"README.TXT", kRw, 0, EFI_SUCCESS, nullptr},
        OpenCase{"TrailingDot", u"Readme.TXT.", kRead, 0, EFI_SUCCESS, nullptr},
        OpenCase{"Missing", u"missing", kRead, 0, EFI_NOT_FOUND, nullptr},
        OpenCase{"CreateFile", u"new.txt", kCreate, 0, EFI_SUCCESS, "new.txt"},
        OpenCase{"CreateDirectory", u"NewDir", kCreate, EFI_FILE_DIRECTORY, EFI_SUCCESS, "NewDir"},
        OpenCase{"CreateNested", u"\\Sub\\deeper", kCreate, EFI_FILE_DIRECTORY, EFI_SUCCESS, "Sub/deeper"},
        OpenCase{"CreateExisting", u"readme.txt", kCreate, 0, EFI_SUCCESS, "Readme.TXT"},
        OpenCase{"WriteOnly", u"readme.txt", EFI_FILE_MODE_WRITE, 0, EFI_INVALID_PARAMETER, nullptr},
        OpenCase{"CreateReadOnly", u"x", EFI_FILE_MODE_READ | EFI_FILE_MODE_CREATE, 0, EFI_INVALID_PARAMETER,
                 nullptr},
        OpenCase{"BadAttributes", u"x", kCreate, 0x100, EFI_INVALID_PARAMETER, nullptr},
        OpenCase{"BadName", u"bad*name", kCreate, 0, EFI_INVALID_PARAMETER, nullptr},
        OpenCase{"Absolute", u"\\sub\\INNER.TXT", kRead, 0, EFI_SUCCESS, nullptr},
        OpenCase{"DotDot", u"sub\\.\\..\\readme.txt", kRead, 0, EFI_SUCCESS, nullptr},
        OpenCase{"DotDotAtRoot", u"..\\..\\..\\readme.txt", kRead, 0, EFI_SUCCESS, nullptr},
        OpenCase{"DotDotCannotCreateOutside", u"..\\..\\planted", kCreate, 0, EFI_SUCCESS, "planted"},
        OpenCase{"LinkNotFollowed", u"escape\\secret", kRead, 0, EFI_NOT_FOUND, nullptr},
        OpenCase{"LinkNotOpened", u"escape", kRead, 0, EFI_NOT_FOUND, nullptr},
        OpenCase{"LinkUpNotFollowed", u"sub\\up\\outside\\secret", kRead, 0, EFI_NOT_FOUND, nullptr},
        OpenCase{"LinkNotReplaced", u"escape", kCreate, 0, EFI_ACCESS_DENIED, nullptr},
        OpenCase{"FileAsDirectory", u"readme.txt\\x", kRead, 0, EFI_NOT_FOUND, nullptr},
        OpenCase{"EmptyNameIsSelf", u"", kRead, 0, EFI_SUCCESS, nullptr},
        OpenCase{"CreateUnderMissing", u"nope\\new.txt", kCreate, 0, EFI_NOT_FOUND, nullptr}),
    [](const auto &Info) { return std::string(Info.param.Label); });

TEST_F(FileSystemTest, DirectoryListing) {
  EFI_FILE_PROTOCOL *RootDir = Mount();
  // The first record needs its size told.
  UINTN Size = 0;
  EXPECT_EQ(RootDir->Read(RootDir, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, SIZE_OF_EFI_FILE_INFO + sizeof(u"Readme.TXT"));
  std::vector<uint8_t> Record(Size);
  ASSERT_EQ(RootDir->Read(RootDir, &Size, Record.data()), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(AsInfo(Record)->FileName), u"Readme.TXT");
  EXPECT_EQ(AsInfo(Record)->FileSize, 5u);
  EXPECT_EQ(AsInfo(Record)->Attribute & EFI_FILE_DIRECTORY, 0u);
  EXPECT_EQ(List(RootDir), (std::vector<std::u16string>{u"Sub"}));
  Size = 100;
  EXPECT_EQ(RootDir->Read(RootDir, &Size, Record.data()), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u);
  // Position 0 starts over; no other position exists for a directory.
  EXPECT_EQ(RootDir->SetPosition(RootDir, 0), EFI_SUCCESS);
  EXPECT_EQ(List(RootDir), (std::vector<std::u16string>{u"Readme.TXT", u"Sub"}));
  EXPECT_EQ(RootDir->SetPosition(RootDir, 1), EFI_UNSUPPORTED);
  UINT64 Position;
  EXPECT_EQ(RootDir->GetPosition(RootDir, &Position), EFI_UNSUPPORTED);

  EFI_FILE_PROTOCOL *Sub;
  ASSERT_EQ(Open(RootDir, u"SUB", kRead, &Sub), EFI_SUCCESS);
  EXPECT_EQ(List(Sub), (std::vector<std::u16string>{u".", u"..", u"inner.txt"}));
  auto SubInfo = Info(Sub);
  EXPECT_NE(AsInfo(SubInfo)->Attribute & EFI_FILE_DIRECTORY, 0u);
  auto RootInfo = Info(RootDir);
  EXPECT_EQ(std::u16string(AsInfo(RootInfo)->FileName), u"");
  Sub->Close(Sub);
  RootDir->Close(RootDir);
}

TEST_F(FileSystemTest, ReadWriteAndPosition) {
  EFI_FILE_PROTOCOL *RootDir = Mount();
  EFI_FILE_PROTOCOL *F;
  ASSERT_EQ(Open(RootDir, u"data.bin", kCreate, &F), EFI_SUCCESS);
  char Data[] = "0123456789";
  UINTN Size = 10;
  ASSERT_EQ(F->Write(F, &Size, Data), EFI_SUCCESS);
  UINT64 Position = 0;
  EXPECT_EQ(F->GetPosition(F, &Position), EFI_SUCCESS);
  EXPECT_EQ(Position, 10u);
  EXPECT_EQ(F->SetPosition(F, 4), EFI_SUCCESS);
  char Buffer[16] = {};
  Size = sizeof(Buffer);
  EXPECT_EQ(F->Read(F, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(std::string(Buffer, Size), "456789");
  EXPECT_EQ(F->SetPosition(F, ~0ull), EFI_SUCCESS);
  EXPECT_EQ(F->GetPosition(F, &Position), EFI_SUCCESS);
  EXPECT_EQ(Position, 10u);
  Size = 4;
  EXPECT_EQ(F->Read(F, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u);
  EXPECT_EQ(F->SetPosition(F, 11), EFI_SUCCESS);
  Size = 4;
  EXPECT_EQ(F->Read(F, &Size, Buffer), EFI_DEVICE_ERROR);
  EXPECT_EQ(F->Flush(F), EFI_SUCCESS);
  F->Close(F);

  ASSERT_EQ(Open(RootDir, u"DATA.BIN", kRead, &F), EFI_SUCCESS);
  Size = 1;
  EXPECT_EQ(F->Write(F, &Size, Data), EFI_ACCESS_DENIED);
  EXPECT_EQ(F->Flush(F), EFI_ACCESS_DENIED);
  F->Close(F);
  Size = 1;
  EXPECT_EQ(RootDir->Write(RootDir, &Size, Data), EFI_UNSUPPORTED);

  // The asynchronous form completes at once and signals its event.
  ASSERT_EQ(Open(RootDir, u"data.bin", kRead, &F), EFI_SUCCESS);
  EFI_FILE_IO_TOKEN Token{};
  ASSERT_EQ(Db.Bs()->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Token.Event), EFI_SUCCESS);
  Token.BufferSize = 3;
  Token.Buffer = Buffer;
  EXPECT_EQ(F->ReadEx(F, &Token), EFI_SUCCESS);
  EXPECT_EQ(Token.Status, EFI_SUCCESS);
  EXPECT_EQ(std::string(Buffer, 3), "012");
  EXPECT_EQ(Db.Event(Token.Event)->Signals, 1u);
  F->Close(F);
  RootDir->Close(RootDir);
  EXPECT_EQ(std::ifstream(Root / "data.bin").rdbuf() != nullptr, true);
}

TEST_F(FileSystemTest, SetInfoRenamesResizesAndGuards) {
  EFI_FILE_PROTOCOL *RootDir = Mount();
  EFI_FILE_PROTOCOL *F;
  ASSERT_EQ(Open(RootDir, u"readme.txt", kRw, &F), EFI_SUCCESS);
  EXPECT_EQ(SetName(F, u"Sub"), EFI_ACCESS_DENIED);   // taken
  EXPECT_EQ(SetName(F, u"README.txt"), EFI_SUCCESS);  // case only
  EXPECT_TRUE(fs::exists(Root / "README.txt"));
  EXPECT_EQ(SetName(F, u"notes.md"), EFI_SUCCESS);
  EXPECT_TRUE(fs::exists(Root / "notes.md"));
  EXPECT_FALSE(fs::exists(Root / "README.txt"));
  EXPECT_EQ(SetName(F, u"\\Sub\\moved.md"), EFI_SUCCESS);
  EXPECT_TRUE(fs::exists(Root / "Sub" / "moved.md"));
  EXPECT_EQ(SetName(F, u"..\\..\\..\\top.md"), EFI_SUCCESS);  // climbs no higher than the root
  EXPECT_TRUE(fs::exists(Root / "top.md"));
  EXPECT_EQ(SetName(F, u"a:b"), EFI_INVALID_PARAMETER);

  std::vector<uint8_t> Record = Info(F);
  AsInfo(Record)->FileSize = 2;
  EXPECT_EQ(F->SetInfo(F, &gEfiFileInfoGuid, Record.size(), Record.data()), EFI_SUCCESS);
  EXPECT_EQ(fs::file_size(Root / "top.md"), 2u);
  AsInfo(Record)->Attribute |= EFI_FILE_DIRECTORY;
  EXPECT_EQ(F->SetInfo(F, &gEfiFileInfoGuid, Record.size(), Record.data()), EFI_ACCESS_DENIED);
  AsInfo(Record)->Attribute &= ~EFI_FILE_DIRECTORY;
  EXPECT_EQ(F->SetInfo(F, &gEfiFileInfoGuid, SIZE_OF_EFI_FILE_INFO, Record.data()), EFI_BAD_BUFFER_SIZE);
  // A name without its terminator inside the record.
  Record.back() = 'x';
  Record[Record.size() - 2] = 'x';
  EXPECT_EQ(F->SetInfo(F, &gEfiFileInfoGuid, Record.size(), Record.data()), EFI_BAD_BUFFER_SIZE);
  F->Close(F);

  // Opened for reading: attributes may change, the name may not.
  ASSERT_EQ(Open(RootDir, u"top.md", kRead, &F), EFI_SUCCESS);
  EXPECT_EQ(SetName(F, u"other.md"), EFI_ACCESS_DENIED);
  Record = Info(F);
  AsInfo(Record)->Attribute |= EFI_FILE_READ_ONLY | EFI_FILE_HIDDEN;
  EXPECT_EQ(F->SetInfo(F, &gEfiFileInfoGuid, Record.size(), Record.data()), EFI_SUCCESS);
  Record = Info(F);
  EXPECT_EQ(AsInfo(Record)->Attribute & (EFI_FILE_READ_ONLY | EFI_FILE_HIDDEN),
            EFI_FILE_READ_ONLY | EFI_FILE_HIDDEN);
  F->Close(F);
  EXPECT_EQ(Open(RootDir, u"top.md", kRw, &F), EFI_ACCESS_DENIED);
  EXPECT_EQ(SetName(RootDir, u"x"), EFI_ACCESS_DENIED);
  RootDir->Close(RootDir);
}

// Attributes and the three times set through SetInfo come back from GetInfo, and from a
// new volume over the same directory (a later run), and follow a rename.
TEST_F(FileSystemTest, SetInfoKeepsAttributesAndTimesAcrossRuns) {
  auto Time = [](UINT16 Year, UINT8 Month, UINT8 Day, UINT8 Hour) {
    EFI_TIME T{};
    T.Year = Year;
    T.Month = Month;
    T.Day = Day;
    T.Hour = Hour;
    T.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
    return T;
  };
  const EFI_TIME Created = Time(2001, 2, 3, 4), Accessed = Time(2005, 6, 7, 8),
                 Modified = Time(2010, 11, 12, 13);
  const UINT64 Wanted = EFI_FILE_HIDDEN | EFI_FILE_SYSTEM;  // archive cleared
  EFI_FILE_PROTOCOL *RootDir = Mount();
  EFI_FILE_PROTOCOL *F;
  ASSERT_EQ(Open(RootDir, u"readme.txt", kRw, &F), EFI_SUCCESS);
  std::vector<uint8_t> Record = Info(F);
  AsInfo(Record)->Attribute = Wanted;
  AsInfo(Record)->CreateTime = Created;
  AsInfo(Record)->LastAccessTime = Accessed;
  AsInfo(Record)->ModificationTime = Modified;
  ASSERT_EQ(F->SetInfo(F, &gEfiFileInfoGuid, Record.size(), Record.data()), EFI_SUCCESS);
  EXPECT_EQ(SetName(F, u"kept.txt"), EFI_SUCCESS);
  F->Close(F);
  RootDir->Close(RootDir);

  RootDir = Mount();  // a fresh volume: nothing of the first one's memory
  ASSERT_EQ(Open(RootDir, u"KEPT.TXT", kRead, &F), EFI_SUCCESS);
  Record = Info(F);
  EXPECT_EQ(AsInfo(Record)->Attribute, Wanted);
  auto Same = [](const EFI_TIME &A, const EFI_TIME &B) {
    return A.Year == B.Year && A.Month == B.Month && A.Day == B.Day && A.Hour == B.Hour &&
           A.Minute == B.Minute;
  };
  EXPECT_TRUE(Same(AsInfo(Record)->CreateTime, Created));
  EXPECT_TRUE(Same(AsInfo(Record)->LastAccessTime, Accessed));
  EXPECT_TRUE(Same(AsInfo(Record)->ModificationTime, Modified));
  // Opened for reading, a time may not change.
  AsInfo(Record)->CreateTime = Accessed;
  EXPECT_EQ(F->SetInfo(F, &gEfiFileInfoGuid, Record.size(), Record.data()), EFI_ACCESS_DENIED);
  F->Close(F);
  RootDir->Close(RootDir);
}

// Files whose extras an older build stored, in one attribute each, read back the same;
// each file costs one listing of its attribute names plus a read of each one present,
// and the one-attribute form wins where a file has both.
TEST_F(FileSystemTest, ExtrasStoredByOlderBuildsAreReadBack) {
  EFI_TIME Created{};
  Created.Year = 1999;
  Created.Month = 12;
  Created.Day = 31;
  Created.Hour = 23;
  Created.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  const uint8_t OldAttributes = EFI_FILE_HIDDEN | EFI_FILE_SYSTEM;
  WriteFile(Root / "both", "x");
  WriteFile(Root / "attrs", "x");
  WriteFile(Root / "plain", "x");
  if (setxattr((Root / "both").c_str(), "user.zorn.attributes", &OldAttributes, 1, 0) != 0) {
    GTEST_SKIP() << "the host file system keeps no user extended attributes";
  }
  ASSERT_EQ(setxattr((Root / "both").c_str(), "user.zorn.create-time", &Created, sizeof(Created), 0), 0);
  ASSERT_EQ(setxattr((Root / "attrs").c_str(), "user.zorn.attributes", &OldAttributes, 1, 0), 0);
  ASSERT_EQ(setxattr((Root / "attrs").c_str(), "user.other", "v", 1, 0), 0);

  struct Case {
    const char16_t *Name;
    UINT64 Attributes;
    bool OldCreateTime;
    uint64_t HostCalls;
  };
  const Case Cases[] = {
      {u"both", OldAttributes, true, 3},
      {u"attrs", OldAttributes, false, 2},
      {u"plain", EFI_FILE_ARCHIVE, false, 1},
  };
  EFI_FILE_PROTOCOL *RootDir = Mount();
  for (const Case &C : Cases) {
    SCOPED_TRACE(fs::path(std::u16string(C.Name)).string());
    EFI_FILE_PROTOCOL *F;
    ASSERT_EQ(Open(RootDir, C.Name, kRead, &F), EFI_SUCCESS);
    auto Before = Volume->Count();
    std::vector<uint8_t> Record = Info(F);
    EXPECT_EQ(Volume->Count().AttributeReads - Before.AttributeReads, C.HostCalls);
    EXPECT_EQ(AsInfo(Record)->Attribute, C.Attributes);
    EXPECT_EQ(AsInfo(Record)->CreateTime.Year == 1999, C.OldCreateTime);
    F->Close(F);
  }
  // A change through the volume stores the one-attribute form, which is read from then on.
  EFI_FILE_PROTOCOL *F;
  ASSERT_EQ(Open(RootDir, u"both", kRw, &F), EFI_SUCCESS);
  std::vector<uint8_t> Record = Info(F);
  AsInfo(Record)->Attribute = EFI_FILE_ARCHIVE;
  ASSERT_EQ(F->SetInfo(F, &gEfiFileInfoGuid, Record.size(), Record.data()), EFI_SUCCESS);
  F->Close(F);
  RootDir->Close(RootDir);
  RootDir = Mount();
  ASSERT_EQ(Open(RootDir, u"both", kRead, &F), EFI_SUCCESS);
  auto Before = Volume->Count();
  Record = Info(F);
  EXPECT_EQ(Volume->Count().AttributeReads - Before.AttributeReads, 2u);
  EXPECT_EQ(AsInfo(Record)->Attribute, EFI_FILE_ARCHIVE);
  EXPECT_EQ(AsInfo(Record)->CreateTime.Year, 1999);  // kept from the older attribute
  F->Close(F);
  RootDir->Close(RootDir);
}

TEST_F(FileSystemTest, DeleteAndItsWarning) {
  EFI_FILE_PROTOCOL *RootDir = Mount();
  EFI_FILE_PROTOCOL *F;
  ASSERT_EQ(Open(RootDir, u"readme.txt", kRw, &F), EFI_SUCCESS);
  EXPECT_EQ(F->Delete(F), EFI_SUCCESS);
  EXPECT_FALSE(fs::exists(Root / "Readme.TXT"));

  ASSERT_EQ(Open(RootDir, u"sub", kRw, &F), EFI_SUCCESS);
  EXPECT_EQ(F->Delete(F), EFI_WARN_DELETE_FAILURE);  // not empty; the handle is closed all the same
  EXPECT_TRUE(fs::exists(Root / "Sub" / "inner.txt"));

  ASSERT_EQ(Open(RootDir, u"sub\\inner.txt", kRead, &F), EFI_SUCCESS);
  EXPECT_EQ(F->Delete(F), EFI_WARN_DELETE_FAILURE);  // opened for reading
  EXPECT_TRUE(fs::exists(Root / "Sub" / "inner.txt"));

  ASSERT_EQ(Open(RootDir, u"empty", kCreate, &F, EFI_FILE_DIRECTORY), EFI_SUCCESS);
  EXPECT_EQ(F->Delete(F), EFI_SUCCESS);
  EXPECT_FALSE(fs::exists(Root / "empty"));
  EXPECT_EQ(RootDir->Delete(RootDir), EFI_WARN_DELETE_FAILURE);
}

TEST_F(FileSystemTest, ReadOnlyVolumeRefusesChanges) {
  VolumeOptions Options;
  Options.ReadOnly = true;
  Options.Label = u"RO";
  EFI_FILE_PROTOCOL *RootDir = Mount(Options);
  EFI_FILE_PROTOCOL *F;
  EXPECT_EQ(Open(RootDir, u"readme.txt", kRw, &F), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Open(RootDir, u"new", kCreate, &F), EFI_WRITE_PROTECTED);
  ASSERT_EQ(Open(RootDir, u"readme.txt", kRead, &F), EFI_SUCCESS);
  EXPECT_EQ(SetName(F, u"x"), EFI_WRITE_PROTECTED);
  UINTN Size = 1;
  EXPECT_EQ(F->Write(F, &Size, Size ? const_cast<char *>("x") : nullptr), EFI_WRITE_PROTECTED);
  EXPECT_EQ(F->Delete(F), EFI_WARN_DELETE_FAILURE);
  EXPECT_TRUE(fs::exists(Root / "Readme.TXT"));

  auto Record = Info(RootDir, gEfiFileSystemInfoGuid);
  auto *SysInfo = reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(Record.data());
  EXPECT_TRUE(SysInfo->ReadOnly);
  EXPECT_EQ(std::u16string(SysInfo->VolumeLabel), u"RO");
  CHAR16 Label[] = u"NEW";
  EXPECT_EQ(RootDir->SetInfo(RootDir, &gEfiFileSystemVolumeLabelInfoIdGuid, sizeof(Label), Label),
            EFI_WRITE_PROTECTED);
  RootDir->Close(RootDir);
}

TEST_F(FileSystemTest, ConfiguredFreeSpaceAndLabel) {
  VolumeOptions Options;
  Options.FreeSpace = 10;
  EFI_FILE_PROTOCOL *RootDir = Mount(Options);
  EFI_FILE_PROTOCOL *F;
  ASSERT_EQ(Open(RootDir, u"f", kCreate, &F), EFI_SUCCESS);
  char Data[16] = {};
  UINTN Size = 11;
  EXPECT_EQ(F->Write(F, &Size, Data), EFI_VOLUME_FULL);
  Size = 10;
  EXPECT_EQ(F->Write(F, &Size, Data), EFI_SUCCESS);
  auto Record = Info(RootDir, gEfiFileSystemInfoGuid);
  EXPECT_EQ(reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(Record.data())->FreeSpace, 0u);
  EXPECT_EQ(F->Delete(F), EFI_SUCCESS);
  Record = Info(RootDir, gEfiFileSystemInfoGuid);
  EXPECT_EQ(reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(Record.data())->FreeSpace, 10u);

  CHAR16 Label[] = u"DATA";
  EXPECT_EQ(RootDir->SetInfo(RootDir, &gEfiFileSystemVolumeLabelInfoIdGuid, sizeof(Label), Label),
            EFI_SUCCESS);
  auto LabelRecord = Info(RootDir, gEfiFileSystemVolumeLabelInfoIdGuid);
  EXPECT_EQ(std::u16string(reinterpret_cast<CHAR16 *>(LabelRecord.data())), u"DATA");
  RootDir->Close(RootDir);
}

// The open-handle count follows every open and close, the volume's root included, so that
// tests can tell a handle left open by an image.
TEST_F(FileSystemTest, OpenHandlesCountRootsFilesAndDirectories) {
  EFI_FILE_PROTOCOL *RootDir = Mount();
  EXPECT_EQ(Volume->Count().OpenHandles, 1u);
  EFI_FILE_PROTOCOL *Sub = nullptr, *File = nullptr, *Missing = nullptr;
  ASSERT_EQ(Open(RootDir, u"Sub", kRead, &Sub), EFI_SUCCESS);
  ASSERT_EQ(Open(Sub, u"inner.txt", kRead, &File), EFI_SUCCESS);
  EXPECT_EQ(Open(Sub, u"none.txt", kRead, &Missing), EFI_NOT_FOUND);
  EXPECT_EQ(Volume->Count().OpenHandles, 3u);
  Sub->Close(Sub);
  File->Close(File);
  EXPECT_EQ(Volume->Count().OpenHandles, 1u);
  RootDir->Close(RootDir);
  EXPECT_EQ(Volume->Count().OpenHandles, 0u);
}

// Names in a large directory are found without reading the directory again for each
// lookup, and changes made on the host or through the volume are seen.
TEST_F(FileSystemTest, LargeDirectoryListedOnceUntilItChanges) {
  for (int I = 0; I < 2000; I++) WriteFile(Root / ("file-" + std::to_string(I) + ".txt"), "x");
  usleep(100 * 1000);  // past the directory's timestamp granularity
  EFI_FILE_PROTOCOL *RootDir = Mount();
  EFI_FILE_PROTOCOL *F;
  uint64_t Before = Volume->Count().DirectoryScans;
  for (int I = 0; I < 200; I++) {
    ASSERT_EQ(Open(RootDir, I % 2 ? u"FILE-77.TXT" : u"file-77.txt", kRead, &F), EFI_SUCCESS);
    F->Close(F);
    EXPECT_EQ(Open(RootDir, u"NOT-THERE.TXT", kRead, &F), EFI_NOT_FOUND);
  }
  EXPECT_LE(Volume->Count().DirectoryScans - Before, 1u);

  // Added on the host after the listing was taken.
  WriteFile(Root / "Extra.Txt", "e");
  ASSERT_EQ(Open(RootDir, u"EXTRA.TXT", kRead, &F), EFI_SUCCESS);
  F->Close(F);
  fs::remove(Root / "Extra.Txt");
  EXPECT_EQ(Open(RootDir, u"EXTRA.TXT", kRead, &F), EFI_NOT_FOUND);
  // Created, renamed and deleted through the volume, at once.
  ASSERT_EQ(Open(RootDir, u"Made.txt", kCreate, &F), EFI_SUCCESS);
  F->Close(F);
  ASSERT_EQ(Open(RootDir, u"MADE.TXT", kRw, &F), EFI_SUCCESS);
  EXPECT_EQ(SetName(F, u"Renamed.txt"), EFI_SUCCESS);
  F->Close(F);
  EXPECT_EQ(Open(RootDir, u"MADE.TXT", kRead, &F), EFI_NOT_FOUND);
  ASSERT_EQ(Open(RootDir, u"RENAMED.TXT", kRw, &F), EFI_SUCCESS);
  EXPECT_EQ(F->Delete(F), EFI_SUCCESS);
  EXPECT_EQ(Open(RootDir, u"RENAMED.TXT", kRead, &F), EFI_NOT_FOUND);
  EXPECT_EQ(List(RootDir).size(), 2002u);  // Readme.TXT and Sub besides the 2000
  RootDir->Close(RootDir);
}

// Walks keep the directories on their way open; a directory replaced on the host under
// the same name (by another directory, by a link out of the volume) is never reached
// through the descriptor kept for the old one.
TEST_F(FileSystemTest, KeptDirectoriesFollowTheirNames) {
  struct Case {
    const char *Label;
    std::function<void(const fs::path &)> Replace;  // Sub is moved to "old" first
    const char16_t *Found;                          // opened through the new Sub, or null
  };
  const Case Cases[] = {
      {"NewDirectory",
       [](const fs::path &Sub) {
         fs::create_directory(Sub);
         WriteFile(Sub / "other.txt", "o");
       },
       u"Sub\\other.txt"},
      {"LinkOut", [this](const fs::path &Sub) { fs::create_directory_symlink(Top / "outside", Sub); },
       nullptr},
      {"File", [](const fs::path &Sub) { WriteFile(Sub, "f"); }, nullptr},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Label);
    EFI_FILE_PROTOCOL *RootDir = Mount();
    EFI_FILE_PROTOCOL *F;
    for (int I = 0; I < 2; I++) {  // the second walk goes through the kept descriptor
      ASSERT_EQ(Open(RootDir, u"Sub\\inner.txt", kRead, &F), EFI_SUCCESS);
      F->Close(F);
    }
    fs::rename(Root / "Sub", Root / "old");
    C.Replace(Root / "Sub");
    EXPECT_EQ(Open(RootDir, u"Sub\\inner.txt", kRead, &F), EFI_NOT_FOUND);
    EXPECT_EQ(Open(RootDir, u"SUB\\secret", kRead, &F), EFI_NOT_FOUND);
    if (C.Found != nullptr) {
      ASSERT_EQ(Open(RootDir, C.Found, kRead, &F), EFI_SUCCESS);
      F->Close(F);
    }
    RootDir->Close(RootDir);
    Volume.reset();
    fs::remove_all(Root / "Sub");
    fs::rename(Root / "old", Root / "Sub");
  }
}

// A directory being filled through the volume keeps its listing (the volume's own
// creations and deletions are applied to it), so the lookup of every new name before it
// is made costs no directory read; changes made on the host at the same moment are still
// seen at once.
TEST_F(FileSystemTest, ADirectoryFilledThroughTheVolumeIsListedOnce) {
  EFI_FILE_PROTOCOL *RootDir = Mount();
  EFI_FILE_PROTOCOL *F, *Dir;
  ASSERT_EQ(Open(RootDir, u"fill", kCreate, &Dir, EFI_FILE_DIRECTORY), EFI_SUCCESS);
  uint64_t Before = Volume->Count().DirectoryScans;
  for (int I = 0; I < 200; I++) {
    std::string Name = "f" + std::to_string(I);
    std::u16string Wide(Name.begin(), Name.end());
    ASSERT_EQ(Open(Dir, (u"MISSING-" + Wide).c_str(), kRead, &F), EFI_NOT_FOUND);
    ASSERT_EQ(Open(Dir, Wide.c_str(), kCreate, &F), EFI_SUCCESS);
    F->Close(F);
  }
  EXPECT_LE(Volume->Count().DirectoryScans - Before, 1u);
  ASSERT_EQ(Open(Dir, u"F17", kRw, &F), EFI_SUCCESS);  // found in the listing
  EXPECT_EQ(F->Delete(F), EFI_SUCCESS);
  EXPECT_EQ(Open(Dir, u"F17", kRead, &F), EFI_NOT_FOUND);
  EXPECT_LE(Volume->Count().DirectoryScans - Before, 1u);

  // Host changes right after the volume's own (no timestamp margin passes).
  WriteFile(Root / "fill" / "Outside.Txt", "o");
  ASSERT_EQ(Open(Dir, u"OUTSIDE.TXT", kRead, &F), EFI_SUCCESS);
  F->Close(F);
  fs::remove(Root / "fill" / "f7");
  EXPECT_EQ(Open(Dir, u"F7", kRead, &F), EFI_NOT_FOUND);
  fs::rename(Root / "fill" / "f8", Root / "fill" / "g8");
  EXPECT_EQ(Open(Dir, u"F8", kRead, &F), EFI_NOT_FOUND);
  ASSERT_EQ(Open(Dir, u"G8", kRead, &F), EFI_SUCCESS);
  F->Close(F);
  fs::create_directory_symlink(Top / "outside", Root / "fill" / "Link");
  EXPECT_EQ(Open(Dir, u"LINK", kRead, &F), EFI_NOT_FOUND);
  // "." and "..", 200 made, one deleted through the volume, one on the host, one added.
  EXPECT_EQ(List(Dir).size(), 2u + 200 - 2 + 1);
  Dir->Close(Dir);
  RootDir->Close(RootDir);
}

// Reading a character at a time is served from a buffer, which a write through the
// volume refreshes.
TEST_F(FileSystemTest, SmallReadsAreBuffered) {
  std::string Text;
  for (int I = 0; I < 1000; I++) Text += static_cast<char>('a' + I % 26);
  WriteFile(Root / "text", Text);
  EFI_FILE_PROTOCOL *RootDir = Mount();
  EFI_FILE_PROTOCOL *Reader, *Writer;
  ASSERT_EQ(Open(RootDir, u"text", kRead, &Reader), EFI_SUCCESS);
  std::string Got;
  uint64_t Before = Volume->Count().HostReads;
  for (;;) {
    char C;
    UINTN Size = 1;
    ASSERT_EQ(Reader->Read(Reader, &Size, &C), EFI_SUCCESS);
    if (Size == 0) break;
    Got += C;
  }
  EXPECT_EQ(Got, Text);
  EXPECT_LE(Volume->Count().HostReads - Before, 2u);

  ASSERT_EQ(Open(RootDir, u"text", kRw, &Writer), EFI_SUCCESS);
  UINTN Size = 3;
  ASSERT_EQ(Writer->Write(Writer, &Size, const_cast<char *>("XYZ")), EFI_SUCCESS);
  ASSERT_EQ(Writer->SetPosition(Writer, 2000), EFI_SUCCESS);
  Size = 1;
  ASSERT_EQ(Writer->Write(Writer, &Size, const_cast<char *>("!")), EFI_SUCCESS);
  Writer->Close(Writer);
  char Buffer[8] = {};
  ASSERT_EQ(Reader->SetPosition(Reader, 1), EFI_SUCCESS);
  Size = 4;
  ASSERT_EQ(Reader->Read(Reader, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(std::string(Buffer, Size), "YZde");
  ASSERT_EQ(Reader->SetPosition(Reader, 1999), EFI_SUCCESS);
  Size = 8;
  ASSERT_EQ(Reader->Read(Reader, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(std::string(Buffer, Size), std::string("\0!", 2));
  Reader->Close(Reader);
  RootDir->Close(RootDir);
}

// GetInfo of an open handle repeats its last answer without asking the host until a
// change through the volume: the handle's own writes, another handle's writes to the
// same file, SetInfo. The stored attributes and creation time take one host call.
TEST_F(FileSystemTest, FileInfoIsAnsweredFromTheHandleUntilAChange) {
  EFI_FILE_PROTOCOL *RootDir = Mount();
  EFI_FILE_PROTOCOL *Reader, *Writer;
  ASSERT_EQ(Open(RootDir, u"readme.txt", kRead, &Reader), EFI_SUCCESS);
  ASSERT_EQ(Open(RootDir, u"README.TXT", kRw, &Writer), EFI_SUCCESS);
  auto Before = Volume->Count();
  std::vector<uint8_t> Record = Info(Reader);  // asks for the size, then for the record
  EXPECT_EQ(AsInfo(Record)->FileSize, 5u);
  EXPECT_EQ(Volume->Count().InfoStatus - Before.InfoStatus, 0u);  // known from the open
  EXPECT_EQ(Volume->Count().AttributeReads - Before.AttributeReads, 1u);
  Before = Volume->Count();
  for (int I = 0; I < 100; I++) Info(Reader);
  EXPECT_EQ(Volume->Count().InfoStatus, Before.InfoStatus);
  EXPECT_EQ(Volume->Count().AttributeReads, Before.AttributeReads);

  // A write through another handle of the same file, then through the reader's own path.
  ASSERT_EQ(Writer->SetPosition(Writer, 5), EFI_SUCCESS);
  UINTN Size = 3;
  ASSERT_EQ(Writer->Write(Writer, &Size, const_cast<char *>("abc")), EFI_SUCCESS);
  EXPECT_EQ(AsInfo(Record = Info(Reader))->FileSize, 8u);
  EXPECT_EQ(AsInfo(Record = Info(Writer))->FileSize, 8u);
  char Got[8] = {};
  Size = sizeof(Got);
  ASSERT_EQ(Reader->Read(Reader, &Size, Got), EFI_SUCCESS);
  EXPECT_EQ(std::string(Got, Size), "helloabc");

  // SetInfo through the writer: the reader sees the new attributes and size.
  Record = Info(Writer);
  AsInfo(Record)->Attribute = EFI_FILE_HIDDEN;
  AsInfo(Record)->FileSize = 2;
  ASSERT_EQ(Writer->SetInfo(Writer, &gEfiFileInfoGuid, Record.size(), Record.data()), EFI_SUCCESS);
  Record = Info(Reader);
  EXPECT_EQ(AsInfo(Record)->Attribute, EFI_FILE_HIDDEN);
  EXPECT_EQ(AsInfo(Record)->FileSize, 2u);
  Reader->Close(Reader);
  Writer->Close(Writer);

  // A directory read takes one attribute read per entry.
  for (int I = 0; I < 20; I++) WriteFile(Root / ("f" + std::to_string(I)), "x");
  Before = Volume->Count();
  EXPECT_EQ(List(RootDir).size(), 22u);
  EXPECT_EQ(Volume->Count().AttributeReads - Before.AttributeReads, 22u);
  RootDir->Close(RootDir);
}

// Small writes through one handle reach the host in a few large writes, and every other
// call on the volume sees them: a reader of the same file, GetInfo's size, the host file
// after Flush and Close.
TEST_F(FileSystemTest, SmallWritesAreJoinedAndSeenByEveryOtherCall) {
  EFI_FILE_PROTOCOL *RootDir = Mount();
  EFI_FILE_PROTOCOL *Writer, *Reader;
  ASSERT_EQ(Open(RootDir, u"out.bin", kCreate, &Writer), EFI_SUCCESS);
  std::string Expected;
  auto Before = Volume->Count();
  for (int I = 0; I < 600; I++) {
    std::string Block(4096, static_cast<char>('a' + I % 26));
    UINTN Size = Block.size();
    ASSERT_EQ(Writer->Write(Writer, &Size, Block.data()), EFI_SUCCESS);
    ASSERT_EQ(Size, Block.size());
    Expected += Block;
  }
  EXPECT_LE(Volume->Count().HostWrites - Before.HostWrites, 10u);
  std::vector<uint8_t> Record = Info(Writer);
  EXPECT_EQ(AsInfo(Record)->FileSize, Expected.size());
  UINTN Size = 3;
  ASSERT_EQ(Writer->Write(Writer, &Size, const_cast<char *>("end")), EFI_SUCCESS);
  Expected += "end";
  ASSERT_EQ(Open(RootDir, u"out.bin", kRead, &Reader), EFI_SUCCESS);
  std::string Got(Expected.size() + 16, '\0');
  Size = Got.size();
  ASSERT_EQ(Reader->Read(Reader, &Size, Got.data()), EFI_SUCCESS);
  EXPECT_EQ(Got.substr(0, Size), Expected);
  // Writes after a change of position, then Flush: the host file has them.
  ASSERT_EQ(Writer->SetPosition(Writer, 10), EFI_SUCCESS);
  for (const char *Piece : {"XY", "Z"}) {
    Size = std::strlen(Piece);
    ASSERT_EQ(Writer->Write(Writer, &Size, const_cast<char *>(Piece)), EFI_SUCCESS);
  }
  Expected.replace(10, 3, "XYZ");
  ASSERT_EQ(Writer->Flush(Writer), EFI_SUCCESS);
  std::ifstream Host(Root / "out.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(Host), {}), Expected);
  Size = 1;
  ASSERT_EQ(Writer->Write(Writer, &Size, const_cast<char *>("!")), EFI_SUCCESS);
  Writer->Close(Writer);
  Expected.replace(13, 1, "!");
  std::ifstream Closed(Root / "out.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(Closed), {}), Expected);
  EXPECT_EQ(fs::file_size(Root / "out.bin"), Expected.size());
  Reader->Close(Reader);
  RootDir->Close(RootDir);
}

// A write the host cannot store fails on the call that made it, even in a run of
// joined writes (here the host's file-size limit stands for a full disk).
TEST_F(FileSystemTest, AJoinedWriteThatCannotBeStoredFailsOnItsOwnCall) {
  EFI_FILE_PROTOCOL *RootDir = Mount();
  auto WriteUnderLimit = [&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit Limit{20000, 20000};
    setrlimit(RLIMIT_FSIZE, &Limit);
    EFI_FILE_PROTOCOL *F;
    if (Open(RootDir, u"limited", kCreate, &F) != EFI_SUCCESS) _exit(10);
    char Block[4096] = {};
    for (int I = 0; I < 4; I++) {
      UINTN Size = sizeof(Block);
      if (F->Write(F, &Size, Block) != EFI_SUCCESS) _exit(20 + I);
    }
    UINTN Size = sizeof(Block);
    EFI_STATUS Status = F->Write(F, &Size, Block);
    if (!EFI_ERROR(Status) || Size == sizeof(Block)) _exit(30);
    if (F->Flush(F) != EFI_SUCCESS) _exit(31);  // nothing left to fail later
    F->Close(F);
    _exit(fs::file_size(Root / "limited") >= 16384 ? 0 : 32);
  };
  EXPECT_EXIT(WriteUnderLimit(), ::testing::ExitedWithCode(0), "");
  RootDir->Close(RootDir);
}

// Held writes that the host refuses when they finally go out are reported by the
// handle's next Write or Flush; when the handle is closed first (Close can only answer
// success), the loss is told on standard error and counted instead of dropped.
TEST_F(FileSystemTest, HeldWritesRefusedAtCloseAreNotLostInSilence) {
  struct Case {
    const char *Label;
    bool InfoFirst;   // a GetInfo meets the refusal first (and cannot report it)
    bool FlushFirst;  // the handle's Flush meets it and reports it
  };
  const Case Cases[] = {
      {"CloseMeetsIt", false, false}, {"GetInfoMetIt", true, false}, {"FlushReportsIt", false, true}};
  EFI_FILE_PROTOCOL *RootDir = Mount();
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Label);
    std::string Name = std::string("held-") + C.Label;
    std::u16string Wide(Name.begin(), Name.end());
    EFI_FILE_PROTOCOL *F;
    ASSERT_EQ(Open(RootDir, Wide.c_str(), kCreate, &F), EFI_SUCCESS);
    // The second write continues the first, so it and the third are held.
    for (int I = 0; I < 3; I++) {
      UINTN Size = 100;
      char Block[100] = {};
      ASSERT_EQ(F->Write(F, &Size, Block), EFI_SUCCESS);
    }
    // The host file's descriptor is made read-only under the volume: the held bytes
    // cannot be written any more.
    int HostFd = -1;
    for (const auto &Entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code Error;
      if (fs::read_symlink(Entry.path(), Error) == Root / Name) HostFd = std::stoi(Entry.path().filename());
    }
    ASSERT_GE(HostFd, 0);
    int ReadOnly = open((Root / Name).c_str(), O_RDONLY);
    ASSERT_GE(ReadOnly, 0);
    ASSERT_EQ(dup2(ReadOnly, HostFd), HostFd);
    close(ReadOnly);
    uint64_t Before = Volume->Count().WritesLost;
    if (C.InfoFirst) Info(F);
    if (C.FlushFirst) EXPECT_EQ(F->Flush(F), EFI_DEVICE_ERROR);
    testing::internal::CaptureStderr();
    EXPECT_EQ(F->Close(F), EFI_SUCCESS);
    std::string Told = testing::internal::GetCapturedStderr();
    if (C.FlushFirst) {
      EXPECT_EQ(Volume->Count().WritesLost, Before);
      EXPECT_EQ(Told, "");
    } else {
      EXPECT_EQ(Volume->Count().WritesLost, Before + 1);
      EXPECT_NE(Told.find("/" + Name), std::string::npos) << Told;
      EXPECT_NE(Told.find("lost"), std::string::npos) << Told;
    }
    EXPECT_EQ(fs::file_size(Root / Name), 100u);  // the first write went out at once
  }
  RootDir->Close(RootDir);
}

TEST_F(FileSystemTest, VolumeCloseReleasesOpenHandles) {
  EFI_FILE_PROTOCOL *RootDir = Mount();
  EFI_FILE_PROTOCOL *F;
  ASSERT_EQ(Open(RootDir, u"readme.txt", kRead, &F), EFI_SUCCESS);
  Volume.reset();  // the leak checker sees the handles freed
  SUCCEED();
}

}  // namespace
}  // namespace host_devices
