/*
 * Builds small disk images in memory, writes them to a temporary file and drives HostBlockDevice
 * through the protocols it installs in a fake protocol database. GptDisk and MbrDisk lay out the
 * partition tables byte by byte. The fixture's Attach stores an image and installs a device over
 * it; tests then take handles from the device and look up their protocols in the database. The
 * fixture holds one device at a time, and its file must exist before the device is made. The last
 * test needs no disk and checks only device path building.
 */
#include <HostDevices/HostBlockDevice.h>
#include <Protocol/BlockIo.h>
#include <Protocol/DiskIo.h>
#include <Protocol/PartitionInfo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "FakeProtocolDatabase.h"

namespace host_devices {
namespace {

namespace fs = std::filesystem;
constexpr uint32_t kBlock = 512;
// The image is 128 * 512 = 65536 bytes, so the last valid block is 127.
constexpr uint64_t kBlocks = 128;

// Digits repeat by group so the expected path text can be read off: the first two bytes of the
// trailing array print as the fourth group, the other six as the fifth.
const EFI_GUID kPartGuid1 = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
const EFI_GUID kPartGuid2 = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};
const EFI_GUID kTypeGuid = {0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};

// Fills one 16-byte MBR record. Index must be 0 to 3, or the record would run over the boot
// signature at 510. The numbers are copied in host byte order, which matches the on-disk format on
// a little-endian host only.
void PutRecord(std::vector<uint8_t> &Disk, size_t Index, uint8_t Type, uint32_t Start, uint32_t Size) {
  uint8_t *R = Disk.data() + MBR_PARTITION_TABLE_OFFSET + 16 * Index;
  R[4] = Type;
  std::memcpy(R + 8, &Start, 4);
  std::memcpy(R + 12, &Size, 4);
}

// A disk with a protective MBR and a GPT of four entries: two partitions, one empty
// entry and one that runs past the usable area.
std::vector<uint8_t> GptDisk(bool CorruptEntries = false) {
  std::vector<uint8_t> Disk(kBlock * kBlocks, 0);
  Disk[510] = 0x55;
  Disk[511] = 0xAA;
  PutRecord(Disk, 0, MBR_PROTECTIVE_TYPE, 1, kBlocks - 1);
  // Entry 2 stays zeroed, and a zero type GUID marks it unused. The last block of an entry is
  // inclusive: 8 to 39 is 32 blocks.
  EFI_PARTITION_ENTRY Entries[4] = {};
  Entries[0] = {kTypeGuid, kPartGuid1, 8, 39, 0, {}};
  Entries[1] = {kTypeGuid, kPartGuid2, 40, 71, 0, {}};
  Entries[3] = {kTypeGuid, kPartGuid2, 100, 500, 0, {}};
  // Four entries of 128 bytes fill block 2 exactly, which is why the first usable block is 3.
  std::memcpy(Disk.data() + 2 * kBlock, Entries, sizeof(Entries));
  EFI_PARTITION_TABLE_HEADER H{};
  H.Signature = EFI_PTAB_HEADER_ID;
  H.Revision = 0x00010000;
  H.HeaderSize = sizeof(H);
  H.MyLBA = 1;
  H.AlternateLBA = kBlocks - 1;
  H.FirstUsableLBA = 3;
  H.LastUsableLBA = kBlocks - 2;
  H.PartitionEntryLBA = 2;
  H.NumberOfPartitionEntries = 4;
  H.SizeOfPartitionEntry = sizeof(EFI_PARTITION_ENTRY);
  // The array checksum has to be set before the header checksum, which covers it. The header's own
  // field is still zero while its sum is taken, as GPT requires.
  H.PartitionEntryArrayCRC32 = Crc32(Entries, sizeof(Entries));
  H.CRC32 = Crc32(&H, sizeof(H));
  std::memcpy(Disk.data() + kBlock, &H, sizeof(H));
  // Flips a bit in the first entry's last block (39 becomes 38) after the sums are taken. The
  // entry still looks plausible, so only the array checksum gives it away. No backup header is
  // written at block 127.
  if (CorruptEntries) Disk[2 * kBlock + 40] ^= 1;
  return Disk;
}

// A disk with an MBR: a FAT partition, an extended one (not shown), a Linux one, and
// one past the end of the disk.
std::vector<uint8_t> MbrDisk() {
  std::vector<uint8_t> Disk(kBlock * kBlocks, 0);
  Disk[510] = 0x55;
  Disk[511] = 0xAA;
  uint32_t Signature = 0xCAFEF00D;
  std::memcpy(Disk.data() + MBR_DISK_SIGNATURE_OFFSET, &Signature, 4);
  PutRecord(Disk, 0, 0x0C, 4, 20);
  PutRecord(Disk, 1, 0x05, 24, 4);
  PutRecord(Disk, 2, 0x83, 30, 10);
  // Blocks 120 to 219 do not fit on a disk of 128.
  PutRecord(Disk, 3, 0x83, 120, 100);
  return Disk;
}

class BlockDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char Template[] = "/tmp/hostblk-XXXXXX";
    Dir = mkdtemp(Template);
  }
  void TearDown() override {
    // The device goes first, while its image file is still there.
    Device.reset();
    fs::remove_all(Dir);
  }

  // Options is a copy, so the caller's ImageFile is left alone. The temporary stream closes at the
  // end of its statement, so the whole image is in the file before the device is created.
  HostBlockDevice &Attach(const std::vector<uint8_t> &Image, DiskOptions Options = {}) {
    Options.ImageFile = Dir / "disk.img";
    std::ofstream(Options.ImageFile, std::ios::binary)
        .write(reinterpret_cast<const char *>(Image.data()), Image.size());
    Device = std::make_unique<HostBlockDevice>(Db.Bs(), Options);
    EXPECT_EQ(Device->Install(), EFI_SUCCESS);
    return *Device;
  }
  EFI_BLOCK_IO_PROTOCOL *BlockIo(EFI_HANDLE H) {
    return static_cast<EFI_BLOCK_IO_PROTOCOL *>(Db.Find(H, gEfiBlockIoProtocolGuid));
  }
  std::u16string PathText(EFI_HANDLE H) {
    return DevicePathToText(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Db.Find(H, gEfiDevicePathProtocolGuid)),
                            false, false);
  }

  // Declared before Device so that it is destroyed after it; the device is built on Db.Bs().
  host_devices_test::FakeProtocolDatabase Db;
  fs::path Dir;
  std::unique_ptr<HostBlockDevice> Device;
};

struct IoCase {
  const char *Label;
  bool Write;
  UINT32 MediaId;
  EFI_LBA Lba;
  UINTN Size;
  EFI_STATUS Expected;
};

class BlockIoCases : public BlockDeviceTest, public ::testing::WithParamInterface<IoCase> {};

TEST_P(BlockIoCases, Table) {
  const IoCase &C = GetParam();
  HostBlockDevice &Disk = Attach(std::vector<uint8_t>(kBlock * kBlocks, 0x5A));
  EFI_BLOCK_IO_PROTOCOL *B = BlockIo(Disk.DiskHandle());
  ASSERT_NE(B, nullptr);
  // The extra byte keeps data() a real pointer in the case with size 0.
  std::vector<uint8_t> Buffer(C.Size + 1, 0xC3);
  EXPECT_EQ((C.Write ? B->WriteBlocks : B->ReadBlocks)(B, C.MediaId, C.Lba, C.Size, Buffer.data()),
            C.Expected);
}

// Media ID 1 is the accepted one. HugeLba guards against a range check that adds: ~0 plus one
// block wraps to 0 and would seem in range. WritePastEnd starts at 126 and needs blocks up to 129.
// Labels become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Table, BlockIoCases,
    ::testing::Values(IoCase{"ReadFirst", false, 1, 0, kBlock, EFI_SUCCESS},
                      IoCase{"ReadLast", false, 1, kBlocks - 1, kBlock, EFI_SUCCESS},
                      IoCase{"ReadPastEnd", false, 1, kBlocks - 1, 2 * kBlock, EFI_INVALID_PARAMETER},
                      IoCase{"ReadBeyond", false, 1, kBlocks, kBlock, EFI_INVALID_PARAMETER},
                      IoCase{"HugeLba", false, 1, ~0ull, kBlock, EFI_INVALID_PARAMETER},
                      IoCase{"PartialBlock", false, 1, 0, 100, EFI_BAD_BUFFER_SIZE},
                      IoCase{"Nothing", false, 1, 0, 0, EFI_SUCCESS},
                      IoCase{"WrongMedia", false, 2, 0, kBlock, EFI_MEDIA_CHANGED},
                      IoCase{"WriteMany", true, 1, 3, 4 * kBlock, EFI_SUCCESS},
                      IoCase{"WritePastEnd", true, 1, kBlocks - 2, 4 * kBlock, EFI_INVALID_PARAMETER}),
    [](const auto &Info) { return std::string(Info.param.Label); });

TEST_F(BlockDeviceTest, WritesReachTheImageAndMediaDescribesIt) {
  HostBlockDevice &Disk = Attach(std::vector<uint8_t>(kBlock * kBlocks, 0));
  EFI_BLOCK_IO_PROTOCOL *B = BlockIo(Disk.DiskHandle());
  EXPECT_EQ(B->Media->BlockSize, kBlock);
  EXPECT_EQ(B->Media->LastBlock, kBlocks - 1);
  EXPECT_TRUE(B->Media->MediaPresent);
  EXPECT_FALSE(B->Media->LogicalPartition);
  std::vector<uint8_t> Out(2 * kBlock), In(2 * kBlock);
  // Neighbouring bytes differ, so data shifted by a few bytes would not compare equal.
  for (size_t I = 0; I < Out.size(); I++) Out[I] = static_cast<uint8_t>(I * 13);
  ASSERT_EQ(B->WriteBlocks(B, 1, 5, Out.size(), Out.data()), EFI_SUCCESS);
  EXPECT_EQ(B->FlushBlocks(B), EFI_SUCCESS);
  std::ifstream File(Dir / "disk.img", std::ios::binary);
  File.seekg(5 * kBlock);
  File.read(reinterpret_cast<char *>(In.data()), In.size());
  EXPECT_EQ(In, Out);

  // Disk I/O reads across block boundaries.
  auto *D = static_cast<EFI_DISK_IO_PROTOCOL *>(Db.Find(Disk.DiskHandle(), gEfiDiskIoProtocolGuid));
  uint8_t Bytes[10];
  // Takes five bytes from the end of block 5 and five from the start of block 6.
  ASSERT_EQ(D->ReadDisk(D, 1, 5 * kBlock + 507, sizeof(Bytes), Bytes), EFI_SUCCESS);
  EXPECT_EQ(0, std::memcmp(Bytes, Out.data() + 507, sizeof(Bytes)));
  EXPECT_EQ(D->ReadDisk(D, 1, kBlocks * kBlock - 4, 8, Bytes), EFI_INVALID_PARAMETER);

  // Block I/O 2 finishes at once and signals the token.
  auto *B2 = static_cast<EFI_BLOCK_IO2_PROTOCOL *>(Db.Find(Disk.DiskHandle(), gEfiBlockIo2ProtocolGuid));
  EFI_BLOCK_IO2_TOKEN Token{};
  ASSERT_EQ(Db.Bs()->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Token.Event), EFI_SUCCESS);
  // Preset to another value so that the success seen below must come from the call.
  Token.TransactionStatus = EFI_NOT_READY;
  ASSERT_EQ(B2->ReadBlocksEx(B2, 1, 5, &Token, kBlock, In.data()), EFI_SUCCESS);
  EXPECT_EQ(Token.TransactionStatus, EFI_SUCCESS);
  EXPECT_EQ(Db.Event(Token.Event)->Signals, 1u);
  EXPECT_EQ(B2->ReadBlocksEx(B2, 1, kBlocks, &Token, kBlock, In.data()), EFI_INVALID_PARAMETER);
}

TEST_F(BlockDeviceTest, ReadOnlyDiskRefusesWrites) {
  DiskOptions Options;
  Options.ReadOnly = true;
  HostBlockDevice &Disk = Attach(GptDisk(), Options);
  std::vector<uint8_t> Buffer(kBlock);
  EFI_BLOCK_IO_PROTOCOL *B = BlockIo(Disk.DiskHandle());
  EXPECT_TRUE(B->Media->ReadOnly);
  EXPECT_EQ(B->WriteBlocks(B, 1, 0, kBlock, Buffer.data()), EFI_WRITE_PROTECTED);
  // A partition takes on the disk's read-only state, yet can still be read.
  EFI_BLOCK_IO_PROTOCOL *P = BlockIo(Disk.PartitionHandles().at(0));
  EXPECT_EQ(P->WriteBlocks(P, 1, 0, kBlock, Buffer.data()), EFI_WRITE_PROTECTED);
  EXPECT_EQ(P->ReadBlocks(P, 1, 0, kBlock, Buffer.data()), EFI_SUCCESS);
}

TEST_F(BlockDeviceTest, GptPartitionsGetHandlesWithHardDriveNodes) {
  HostBlockDevice &Disk = Attach(GptDisk());
  EXPECT_EQ(PathText(Disk.DiskHandle()), u"PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)");
  auto Parts = Disk.PartitionHandles();
  ASSERT_EQ(Parts.size(), 2u);
  EXPECT_EQ(PathText(Parts[0]),
            u"PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/"
            u"HD(1,GPT,11111111-2222-3333-4444-555555555555,0x8,0x20)");
  EXPECT_EQ(PathText(Parts[1]),
            u"PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/"
            u"HD(2,GPT,AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE,0x28,0x20)");
  EFI_BLOCK_IO_PROTOCOL *P = BlockIo(Parts[1]);
  EXPECT_TRUE(P->Media->LogicalPartition);
  // Blocks 40 to 71 make 32, numbered from 0 within the partition.
  EXPECT_EQ(P->Media->LastBlock, 31u);
  auto *Info = static_cast<EFI_PARTITION_INFO_PROTOCOL *>(Db.Find(Parts[1], gEfiPartitionInfoProtocolGuid));
  ASSERT_NE(Info, nullptr);
  EXPECT_EQ(Info->Type, static_cast<UINT32>(PARTITION_TYPE_GPT));

  // Partition block 0 is disk block 40; a write stays inside the partition.
  std::vector<uint8_t> Out(kBlock, 0xA5), In(kBlock);
  ASSERT_EQ(P->WriteBlocks(P, 1, 0, kBlock, Out.data()), EFI_SUCCESS);
  EFI_BLOCK_IO_PROTOCOL *B = BlockIo(Disk.DiskHandle());
  ASSERT_EQ(B->ReadBlocks(B, 1, 40, kBlock, In.data()), EFI_SUCCESS);
  EXPECT_EQ(In, Out);
  // Block 32 would be disk block 72, which exists on the disk but lies outside the partition.
  EXPECT_EQ(P->WriteBlocks(P, 1, 32, kBlock, Out.data()), EFI_INVALID_PARAMETER);
}

TEST_F(BlockDeviceTest, MbrPartitionsAndBadTables) {
  DiskOptions Options;
  Options.Location = {BusKind::Usb, 0x1D, 0, 3, 0};
  HostBlockDevice &Disk = Attach(MbrDisk(), Options);
  auto Parts = Disk.PartitionHandles();
  ASSERT_EQ(Parts.size(), 2u);
  EXPECT_EQ(PathText(Parts[0]), u"PciRoot(0x0)/Pci(0x1D,0x0)/USB(0x3,0x0)/HD(1,MBR,0xCAFEF00D,0x4,0x14)");
  // The number is the record's place in the table, so skipping the extended record leaves 3 here,
  // not 2.
  EXPECT_EQ(PathText(Parts[1]), u"PciRoot(0x0)/Pci(0x1D,0x0)/USB(0x3,0x0)/HD(3,MBR,0xCAFEF00D,0x1E,0xA)");
  // Attach rewrites the same image file and builds the new device before releasing the old, so the
  // old one is dropped first.
  Device.reset();

  Attach(GptDisk(true));  // the entry array fails its check
  // Being empty also shows that the protective MBR record is not offered as a partition instead.
  EXPECT_TRUE(Device->PartitionHandles().empty());
}

TEST(DeviceLocation, ControllerPathPerBus) {
  struct Case {
    DeviceLocation Location;
    const char16_t *Text;
  } Cases[] = {
      {{BusKind::Sata, 0x1F, 2, 1, 0}, u"PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x1,0xFFFF,0x0)"},
      {{BusKind::Scsi, 0x3, 0, 2, 1}, u"PciRoot(0x0)/Pci(0x3,0x0)/Scsi(0x2,0x1)"},
      {{BusKind::Nvme, 0x4, 0, 0, 0}, u"PciRoot(0x0)/Pci(0x4,0x0)/NVMe(0x1,00-00-00-00-00-00-00-00)"},
      {{BusKind::Ata, 0x1, 1, 1, 0}, u"PciRoot(0x0)/Pci(0x1,0x1)/Ata(Primary,Slave,0x0)"},
  };
  for (const Case &C : Cases) {
    Bytes Path = ControllerDevicePath(C.Location);
    EXPECT_EQ(DevicePathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), false, false),
              C.Text);
  }
  // An empty location gives the same SATA path as the default disk above; 100 blocks print as
  // 0x64.
  Bytes Volume = VolumeDevicePath({}, VolumeMedia::CdRom, 0, 100);
  EXPECT_EQ(DevicePathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Volume.data()), false, false),
            u"PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/CDROM(0x0,0x0,0x64)");
}

}  // namespace
}  // namespace host_devices
