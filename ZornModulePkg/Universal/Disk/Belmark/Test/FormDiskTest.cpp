// Disks the form creates, in the driver's own process on a host platform with one volume:
// every failure shows its pop-up (until ENTER) and leaves nothing registered and no
// memory behind; a file path is followed node by node.
#include <Guid/FileInfo.h>
#include <HostDevices/MachineDevices.h>
#include <HostPlatform/Platform.h>
#include <Library/DevicePathLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Belmark.h"

namespace {

namespace fs = std::filesystem;
using belmark::RamDiskPrivate;

// A file whose information and reads are scripted.
struct FakeFile {
  // The callbacks get back from the protocol pointer to the whole fake by a plain cast, so this
  // has to stay the first member.
  EFI_FILE_PROTOCOL File{};
  EFI_STATUS InfoStatus = EFI_SUCCESS;
  UINTN InfoNeeds = 0;           // a larger buffer than this asks for EFI_BUFFER_TOO_SMALL first
  UINT64 InfoSize = 0;           // what the information states
  std::vector<uint8_t> Content;  // what reads deliver
  size_t Position = 0;
  int Closes = 0;

  FakeFile() {
    File.GetInfo = GetInfo;
    File.Read = Read;
    File.Close = Close;
  }
  // Valid just for pointers to the File member of a FakeFile; the cast adds no offset.
  static FakeFile *Of(EFI_FILE_PROTOCOL *This) { return reinterpret_cast<FakeFile *>(This); }
  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *, UINTN *Size, VOID *Buffer) {
    FakeFile *F = Of(This);
    if (EFI_ERROR(F->InfoStatus)) return F->InfoStatus;
    // A buffer below InfoNeeds is refused and told the size to come back with. With InfoNeeds at
    // its default of 0, no size is refused.
    if (*Size < F->InfoNeeds) {
      *Size = F->InfoNeeds;
      return EFI_BUFFER_TOO_SMALL;
    }
    auto *Info = static_cast<EFI_FILE_INFO *>(Buffer);
    // The two bytes past the fixed part are the terminator of an empty file name, which the zero
    // fill supplies.
    memset(Info, 0, SIZE_OF_EFI_FILE_INFO + 2);
    Info->Size = SIZE_OF_EFI_FILE_INFO + 2;
    Info->FileSize = F->InfoSize;
    *Size = SIZE_OF_EFI_FILE_INFO + 2;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) {
    // Reads go on from Position and deliver what is left, with success even when that is less than
    // asked. With 100 bytes of content, a request for 4096 yields 100 and the next one yields 0,
    // so a short file shows in the returned size and not in the status.
    FakeFile *F = Of(This);
    size_t Left = F->Content.size() - F->Position;
    *Size = std::min<size_t>(*Size, Left);
    memcpy(Buffer, F->Content.data() + F->Position, *Size);
    F->Position += *Size;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *This) {
    Of(This)->Closes++;
    return EFI_SUCCESS;
  }
};
// Guards the cast in Of: a member placed before File would stop the build here.
static_assert(offsetof(FakeFile, File) == 0);

class FormDisks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory; the
    // removal that follows clears what an earlier process with the same id may have left.
    Dir = fs::temp_directory_path() / ("belmark-form-" + std::to_string(getpid()));
    fs::remove_all(Dir);
    fs::create_directories(Dir / "sub");
    host_devices::VolumeSpec Spec;
    std::string Error;
    ASSERT_TRUE(host_devices::ParseVolumeSpec(Dir.string(), Spec, Error)) << Error;
    Devices.Volumes.push_back(Spec);
    ASSERT_EQ(Devices.Install(P.BootServices()), EFI_SUCCESS) << Devices.Error;
    // The libraries keep their table pointers in globals that outlive a test, while each test has
    // a platform of its own, so they are pointed at the new one each time.
    UefiBootServicesTableLibConstructor(P.FirmwareHandle(), P.SystemTable());
    UefiRuntimeServicesTableLibConstructor(P.FirmwareHandle(), P.SystemTable());
    UefiHiiServicesLibConstructor(P.FirmwareHandle(), P.SystemTable());
    // These cached interface pointers may belong to the platform of the previous test, which is
    // gone by now. They are dropped before the constructor runs, so that nothing calls into it.
    mDevicePathLibDevicePathUtilities = nullptr;
    mDevicePathToText = nullptr;
    ASSERT_EQ(DevicePathLibConstructor(P.FirmwareHandle(), P.SystemTable()), EFI_SUCCESS);
    // The driver's own globals are reset as well. An empty gAcpi means no ACPI interfaces are
    // known, so these tests involve no NFIT.
    ListInit(&belmark::gRegisteredRamDisks);
    belmark::gDriver = {};
    belmark::gDriver.ImageHandle = P.FirmwareHandle();
    belmark::gAcpi = {};
    ASSERT_EQ(belmark::CreateConfigForm(&Config), EFI_SUCCESS);
  }
  void TearDown() override {
    // Takes the first disk until the list is empty, so it relies on RemoveDisk unlinking the disk.
    // It runs here because the platform is still alive; it is destroyed after TearDown.
    while (!IsListEmpty(&belmark::gRegisteredRamDisks))
      belmark::RemoveDisk(belmark::DiskOfLink(GetFirstNode(&belmark::gRegisteredRamDisks)), FALSE);
    belmark::RemoveConfigForm(Config);
    fs::remove_all(Dir);
  }

  // A snapshot in list order. The pointers are the driver's own records and must not be used once
  // their disk is removed.
  std::vector<RamDiskPrivate *> Disks() {
    std::vector<RamDiskPrivate *> List;
    for (ListLink *Link = GetFirstNode(&belmark::gRegisteredRamDisks);
         !ListIsHead(&belmark::gRegisteredRamDisks, Link);
         Link = ListNext(&belmark::gRegisteredRamDisks, Link))
      List.push_back(belmark::DiskOfLink(Link));
    return List;
  }

  // The volume's device path without its end, then the given nodes and the end.
  std::vector<uint8_t> PathOnVolume(const std::vector<std::vector<uint8_t>> &Nodes) {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    EXPECT_EQ(
        gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Handles),
        EFI_SUCCESS);
    // The first handle is enough because the fixture sets up a single volume. The path belongs to
    // the handle, so freeing the handle array leaves it usable.
    EFI_DEVICE_PATH_PROTOCOL *Volume = GetHandleDevicePath(Handles[0]);
    gBS->FreePool(Handles);
    const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(Volume);
    // The size includes the end node of 4 bytes, which is cut off so that further nodes can
    // follow.
    std::vector<uint8_t> Path(Bytes, Bytes + DevicePathByteSize(Volume) - 4);
    for (const auto &Node : Nodes) Path.insert(Path.end(), Node.begin(), Node.end());
    // The end node: type 0x7F, subtype 0xFF, and length 4 with its low byte first.
    Path.insert(Path.end(), {0x7F, 0xFF, 4, 0});
    return Path;
  }
  static std::vector<uint8_t> FileNode(const std::u16string &Name) {
    // Four header bytes, then the name in 16-bit characters with its terminator: "sub" gives 4 + 4
    // * 2 = 12, "disk.img" gives 4 + 9 * 2 = 22.
    size_t Length = 4 + (Name.size() + 1) * 2;
    std::vector<uint8_t> Node = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, (uint8_t)Length,
                                 (uint8_t)(Length >> 8)};
    // The zero fill also provides the terminator, so the copy below leaves it out.
    Node.resize(Length, 0);
    memcpy(Node.data() + 4, Name.data(), Name.size() * 2);
    return Node;
  }

  fs::path Dir;
  host::Platform P;
  host_devices::MachineDevices Devices;
  belmark::RamDiskConfigPrivate *Config = nullptr;
};

TEST_F(FormDisks, EveryFailureShowsItsPopupAndLeavesNothing) {
  // InfoSize is what the file claims and Delivered what its reads yield; the two differ in the
  // short read case. Expected is the form's status, which need not be the file's: a device error
  // from GetInfo comes back as EFI_OUT_OF_RESOURCES.
  struct Case {
    const char *Name;
    EFI_STATUS InfoStatus;
    UINT64 InfoSize;
    size_t Delivered;
    UINT8 MemType;
    EFI_STATUS Expected;
    const char *Message;
  };
  const Case Cases[] = {
      {"no information", EFI_DEVICE_ERROR, 0, 0, 0, EFI_OUT_OF_RESOURCES,
       "Not enough memory to get the file information!"},
      {"unknown memory type", EFI_SUCCESS, 4096, 4096, 2, EFI_OUT_OF_RESOURCES,
       "Not enough memory to create the RAM disk!"},
      {"reads short", EFI_SUCCESS, 4096, 100, 1, EFI_DEVICE_ERROR, "File content read error!"},
      {"empty file", EFI_SUCCESS, 0, 0, 0, EFI_INVALID_PARAMETER,
       "Fail to register the newly created RAM disk!"},
  };
  for (const Case &C : Cases) {
    FakeFile File;
    File.InfoStatus = C.InfoStatus;
    File.InfoSize = C.InfoSize;
    File.Content.assign(C.Delivered, 0x5A);
    // Counted once the fake is set up and before the call, so that a difference afterwards comes
    // from the call.
    size_t Pool = P.LivePoolAllocations();
    // Another key leaves the pop-up standing; ENTER ends it.
    P.FeedKeys("x{Enter}");
    // The call waits in this same thread for ENTER, which is why the keys are queued beforehand.
    // The size argument is 0 because the file states the size.
    EXPECT_EQ(belmark::CreateDiskOnForm(0, &File.File, C.MemType), C.Expected) << C.Name;
    EXPECT_NE(P.ScreenText().find(C.Message), std::string::npos) << C.Name << "\n" << P.ScreenText();
    EXPECT_NE(P.ScreenText().find("Press ENTER to continue ..."), std::string::npos) << C.Name;
    EXPECT_TRUE(Disks().empty()) << C.Name;
    EXPECT_EQ(P.LivePoolAllocations(), Pool) << C.Name << ": memory kept";
  }
}

TEST_F(FormDisks, AFileDiskHoldsTheWholeFileInTheChosenMemory) {
  FakeFile File;
  // The first GetInfo is therefore refused, and the disk can be made only if the driver asks again
  // with 0x200 bytes.
  File.InfoNeeds = 0x200;  // more than the first buffer of 0x118 bytes
  File.InfoSize = 3000;
  // Since 13 is odd, the bytes run through all 256 values before repeating, so a shifted or
  // missing piece shows in the comparison.
  for (size_t Index = 0; Index < 3000; Index++) File.Content.push_back((uint8_t)(Index * 13));
  ASSERT_EQ(belmark::CreateDiskOnForm(0, &File.File, 1), EFI_SUCCESS);
  std::vector<RamDiskPrivate *> List = Disks();
  ASSERT_EQ(List.size(), 1u);
  EXPECT_EQ(List[0]->Size, 3000u);
  EXPECT_EQ(List[0]->CreateMethod, belmark::CreatedByForm);
  // 3000 is 8 * 375: blocks of 8 bytes fill the disk exactly, while blocks of 16 would leave 8
  // bytes over.
  EXPECT_EQ(List[0]->Media.BlockSize, 8u);
  EXPECT_EQ(memcmp((void *)(uintptr_t)List[0]->StartingAddr, File.Content.data(), 3000), 0);
}

TEST_F(FormDisks, AFilePathIsFollowedNodeByNode) {
  std::string Content(5000, 'q');
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the driver opens it.
  std::ofstream(Dir / "sub" / "disk.img", std::ios::binary) << Content;
  // The path copied to an odd address: the names are read from copies.
  std::vector<uint8_t> Good = PathOnVolume({FileNode(u"sub"), FileNode(u"disk.img")});
  // One spare byte in front puts the path at an odd address, where its 16-bit names are
  // misaligned.
  std::vector<uint8_t> Odd(Good.size() + 1);
  memcpy(Odd.data() + 1, Good.data(), Good.size());
  ASSERT_EQ(
      belmark::CreateDiskFromFilePath(Config, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Odd.data() + 1)),
      EFI_SUCCESS);
  std::vector<RamDiskPrivate *> List = Disks();
  ASSERT_EQ(List.size(), 1u);
  EXPECT_EQ(List[0]->Size, 5000u);
  EXPECT_EQ(memcmp((void *)(uintptr_t)List[0]->StartingAddr, Content.data(), 5000), 0);

  // Another kind of node, or a file that is not there, ends the walk with nothing made.
  std::vector<uint8_t> Vendor = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0};
  // A vendor node is a 4-byte header and a 16-byte GUID; the fill gives the GUID its bytes.
  Vendor.resize(20, 0x11);
  struct Case {
    const char *Name;
    std::vector<uint8_t> Path;
    EFI_STATUS Expected;
  };
  // Both paths start with a directory that exists, so the walk fails at its second node, with
  // "sub" already passed.
  const Case Cases[] = {
      {"vendor node", PathOnVolume({FileNode(u"sub"), Vendor}), EFI_UNSUPPORTED},
      {"missing file", PathOnVolume({FileNode(u"sub"), FileNode(u"none.img")}), EFI_NOT_FOUND},
  };
  for (const Case &C : Cases) {
    std::vector<uint8_t> Path = C.Path;
    EXPECT_EQ(
        belmark::CreateDiskFromFilePath(Config, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data())),
        C.Expected)
        << C.Name;
    // The disk made from the good path is still registered, so one disk, not none, means that the
    // failed call added nothing.
    EXPECT_EQ(Disks().size(), 1u) << C.Name;
  }
}

}  // namespace
