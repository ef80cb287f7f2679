/*
 * Tests the device path routines against fake boot services and fake protocols, checking node
 * bytes, path sizes and who frees what. The fixture installs the fakes and runs the library
 * constructor before a test body starts, and its teardown fails the test if a pool buffer is still
 * live. The library keeps its protocol pointers in globals, so they are cleared on both sides of a
 * test. One test stands outside the fixture to cover firmware that offers neither protocol.
 */
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <gtest/gtest.h>

#include <cstring>

#include "FakeBootServices.h"
#include "FakeDevicePath.h"
#include "FakeMachine.h"

namespace {

using zorn_test::DevicePathBuilder;

class DevicePathLib : public ::testing::Test {
 protected:
  // The fakes have to be installed before the constructor runs, since it looks up the utilities at
  // once. The to-text protocol is looked up later, on the first DevicePathAsText call that finds
  // its pointer null.
  void SetUp() override {
    mDevicePathLibDevicePathUtilities = nullptr;
    mDevicePathToText = nullptr;
    Services.InstallProtocol(Services.NewHandle(), gEfiDevicePathUtilitiesProtocolGuid, &Paths.Utilities);
    Services.InstallProtocol(Services.NewHandle(), gEfiDevicePathToTextProtocolGuid, &Paths.ToText);
    DevicePathLibConstructor(gImageHandle, gST);
  }
  void TearDown() override {
    // Paths is destroyed with the fixture, so a pointer left in these globals would dangle in the
    // next test.
    mDevicePathLibDevicePathUtilities = nullptr;
    mDevicePathToText = nullptr;
    EXPECT_TRUE(Services.LivePool.empty()) << "leaked pool";
  }
  zorn_test::FakeMachine Machine;
  zorn_test::FakeBootServices Services;
  zorn_test::FakeDevicePathProtocols Paths;
};

TEST_F(DevicePathLib, NodeAccessorsReadUnalignedLengthsAndEndKinds) {
  // A node at an odd address, then an instance end, then the path end.
  std::vector<uint8_t> Bytes = {0, 0x03, 0x0B, 0x08, 0x00, 1, 2, 3, 4, 0x7F, 0x01, 4, 0, 0x7F, 0xFF, 4, 0};
  // The node starts at offset 1 and is 8 bytes long, so the instance end lies at offset 9 and the
  // path end at 9 + 4 = 13.
  const uint8_t *Node = Bytes.data() + 1;
  EXPECT_EQ(DevicePathType(Node), MESSAGING_DEVICE_PATH);
  EXPECT_EQ(DevicePathSubType(Node), MSG_MAC_ADDR_DP);
  EXPECT_EQ(NodeLength(Node), 8u);
  EFI_DEVICE_PATH_PROTOCOL *Instance = NodeNext(Node);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(Instance), Bytes.data() + 9);
  EXPECT_TRUE(NodeIsEndType(Instance));
  EXPECT_FALSE(IsDevicePathEnd(Instance));
  EXPECT_TRUE(IsDevicePathEnd(NodeNext(Instance)));
  EXPECT_FALSE(NodeIsEndType(Node));

  uint8_t End[4] = {};
  FillEndNode(End);
  EXPECT_EQ(std::vector<uint8_t>(End, End + 4), (std::vector<uint8_t>{0x7F, 0xFF, 0x04, 0x00}));
}

TEST_F(DevicePathLib, SizeCloneAndJoinGoThroughTheUtilities) {
  auto Path = DevicePathBuilder().Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 3}).Build();
  auto *P = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
  // A 4-byte header, 2 data bytes and the 4-byte end node make 10.
  EXPECT_EQ(DevicePathByteSize(P), 10u);
  EXPECT_EQ(DevicePathByteSize(nullptr), 0u);
  EFI_DEVICE_PATH_PROTOCOL *Copy = CloneDevicePath(P);
  ASSERT_NE(Copy, nullptr);
  EXPECT_EQ(std::memcmp(Copy, Path.data(), Path.size()), 0);
  EFI_DEVICE_PATH_PROTOCOL *Joined = JoinDevicePaths(P, Copy);
  // Joining drops the end node of the first path: 10 - 4 + 10 = 16.
  EXPECT_EQ(DevicePathByteSize(Joined), 16u);
  // A null first path counts as empty, so the result is a fresh copy of the second that needs its
  // own PoolFree.
  EFI_DEVICE_PATH_PROTOCOL *OnlySecond = JoinDevicePaths(nullptr, P);
  EXPECT_EQ(DevicePathByteSize(OnlySecond), 10u);
  PoolFree(Copy);
  PoolFree(Joined);
  PoolFree(OnlySecond);
}

TEST_F(DevicePathLib, MakeFileDevicePathWithoutHandleIsOneFileNode) {
  EFI_DEVICE_PATH_PROTOCOL *Path = MakeFileDevicePath(nullptr, u"\\EFI\\boot.efi");
  ASSERT_NE(Path, nullptr);
  const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(Path);
  size_t NameSize = sizeof(u"\\EFI\\boot.efi");
  EXPECT_EQ(Bytes[0], MEDIA_DEVICE_PATH);
  EXPECT_EQ(Bytes[1], MEDIA_FILEPATH_DP);
  EXPECT_EQ(NodeLength(Path), NameSize + 4);
  EXPECT_EQ(std::memcmp(Bytes + 4, u"\\EFI\\boot.efi", NameSize), 0);
  EXPECT_TRUE(IsDevicePathEnd(NodeNext(Path)));
  // The name is 13 characters and a terminator, 28 bytes; the node is then 32 bytes and the path
  // with its end node 36.
  EXPECT_EQ(DevicePathByteSize(Path), NameSize + 8);
  PoolFree(Path);
}

TEST_F(DevicePathLib, MakeFileDevicePathWithHandleFollowsTheDevicePath) {
  auto DevicePath = DevicePathBuilder().Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 3}).Build();
  EFI_HANDLE Device = Services.NewHandle();
  EFI_GUID DevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
  Services.InstallProtocol(Device, DevicePathGuid, DevicePath.data());
  EXPECT_EQ(GetHandleDevicePath(Device), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath.data()));

  EFI_DEVICE_PATH_PROTOCOL *Path = MakeFileDevicePath(Device, u"a.txt");
  ASSERT_NE(Path, nullptr);
  // The 6 bytes are the PCI node without its end node; the file node takes the end node's place.
  EXPECT_EQ(std::memcmp(Path, DevicePath.data(), 6), 0);
  EFI_DEVICE_PATH_PROTOCOL *File = NodeNext(Path);
  EXPECT_EQ(DevicePathSubType(File), MEDIA_FILEPATH_DP);
  EXPECT_EQ(NodeLength(File), sizeof(u"a.txt") + 4);
  EXPECT_TRUE(IsDevicePathEnd(NodeNext(File)));
  PoolFree(Path);

  // A handle without a device path gives the file node alone.
  Path = MakeFileDevicePath(Services.NewHandle(), u"a.txt");
  ASSERT_NE(Path, nullptr);
  EXPECT_EQ(DevicePathSubType(Path), MEDIA_FILEPATH_DP);
  PoolFree(Path);
}

TEST_F(DevicePathLib, MakeFileDevicePathRefusesANameTooLongForANode) {
  // The name takes 0x8001 characters with its terminator, 0x10002 bytes, which is already more
  // than a 16-bit node length can hold.
  std::u16string Name(0x8000, u'x');
  EXPECT_EQ(MakeFileDevicePath(nullptr, Name.c_str()), nullptr);
  EXPECT_FALSE(Machine.Assertions.empty());
}

TEST_F(DevicePathLib, TextComesFromTheToTextProtocolWithTheFlags) {
  auto Path = DevicePathBuilder().File(u"fs0").Build();
  CHAR16 *Text = DevicePathAsText(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), TRUE, FALSE);
  ASSERT_NE(Text, nullptr);
  EXPECT_EQ(std::u16string(Text), u"fs0");
  // The two flags are passed with different values so that swapped arguments would show up here.
  EXPECT_TRUE(Paths.LastDisplayOnly);
  EXPECT_FALSE(Paths.LastAllowShortcuts);
  PoolFree(Text);
}

// The pointers are cleared but no fakes are installed, so the lookups fail and the routines must
// fall back to 0 or null.
TEST(DevicePathLibAbsent, MissingProtocolsGiveNullResults) {
  zorn_test::FakeBootServices Services;
  mDevicePathLibDevicePathUtilities = nullptr;
  mDevicePathToText = nullptr;
  auto Path = DevicePathBuilder().File(u"fs0").Build();
  auto *P = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
  EXPECT_EQ(DevicePathByteSize(P), 0u);
  EXPECT_EQ(CloneDevicePath(P), nullptr);
  EXPECT_EQ(JoinDevicePaths(P, P), nullptr);
  EXPECT_EQ(DevicePathAsText(P, FALSE, FALSE), nullptr);
  // The file node is allocated before the join fails, so the pool check below also proves that it
  // is freed on this path.
  EXPECT_EQ(MakeFileDevicePath(nullptr, u"x"), nullptr);
  EXPECT_TRUE(Services.LivePool.empty());
}

}  // namespace
