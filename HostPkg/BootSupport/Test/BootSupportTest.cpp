// The boot manager's stand-ins on a platform of their own: option parsing, the HOB list
// and tables they publish, the RAM disk interface's checks.
#include <HostPlatform/Platform.h>
#include <Pi/PiHob.h>
#include <Protocol/BlockIo.h>
#include <Protocol/RamDisk.h>
#include <gtest/gtest.h>

#include <cstring>

#include "BootSupport.h"

namespace {

using host_boot::BootSupportOptions;

// Walks the system table's configuration entries in order and returns the first match's own
// pointer, not a copy, so what it points to still belongs to the platform. An absent GUID gives
// null, which the callers assert against before reading.
void *ConfigTable(host::Platform &P, const EFI_GUID &Guid) {
  EFI_SYSTEM_TABLE *St = P.SystemTable();
  for (UINTN Index = 0; Index < St->NumberOfTableEntries; Index++)
    if (memcmp(&St->ConfigurationTable[Index].VendorGuid, &Guid, sizeof(EFI_GUID)) == 0)
      return St->ConfigurationTable[Index].VendorTable;
  return nullptr;
}

// One GUID serves twice in these tests: as the name of the HOB that carries the memory-type rows,
// and as the key of the configuration table.
const EFI_GUID kMemoryTypes = {0x4C19049F, 0x4137, 0x4DD3, {0x9C, 0x10, 0x8B, 0x97, 0xA8, 0x3F, 0xFD, 0xFA}};

// Runs the three option parsers on text alone, with no platform. The file cases need /etc/hostname
// and /tmp to exist on the machine that runs the test.
TEST(BootSupportOptions, ParseAndReject) {
  std::vector<host_boot::MemoryTypeRow> Rows;
  std::string Error;
  // Fields are type, previous and current, and decimal and 0x numbers may be mixed: "0x9:0x4:5"
  // becomes type 9, previous 4, current 5.
  ASSERT_TRUE(host_boot::ParseMemoryTypes("3:10:20,0x9:0x4:5", Rows, Error)) << Error;
  ASSERT_EQ(Rows.size(), 2u);
  EXPECT_EQ(Rows[1].Type, 9u);
  EXPECT_EQ(Rows[1].Previous, 4u);
  EXPECT_EQ(Rows[1].Current, 5u);
  // Covers empty text, too few and too many fields, type 15, a non-number, a value above 32 bits
  // and a trailing comma. Type 15 is what closes the published rows in the next test, so it can't
  // be a row of its own.
  for (const char *Bad : {"", "3", "3:1", "3:1:2:4", "15:1:1", "3:x:1", "3:1:99999999999", "3:1:1,"}) {
    Rows.clear();
    EXPECT_FALSE(host_boot::ParseMemoryTypes(Bad, Rows, Error)) << Bad;
  }
  host_boot::LoadFileDeviceOptions Device;
  // In order: nothing at all, an unknown node, a path with no source, a missing file, a plain file
  // given as the disk directory, both sources at once, and an unknown flag.
  for (const char *Bad : {"", "NoSuchNode(1)", "PciRoot(0x0)/MAC(020000000001,0x1)",
                          "PciRoot(0x0)/MAC(020000000001,0x1),file=/no/such/file",
                          "PciRoot(0x0)/MAC(020000000001,0x1),disk=/etc/hostname",
                          "PciRoot(0x0)/MAC(020000000001,0x1),file=/etc/hostname,disk=/tmp",
                          "PciRoot(0x0)/MAC(020000000001,0x1),file=/etc/hostname,fast"}) {
    // Starts each case from defaults, so a field filled by an earlier string can't influence the
    // next result.
    Device = {};
    EXPECT_FALSE(host_boot::ParseLoadFileDevice(Bad, Device, Error)) << Bad;
  }
  ASSERT_TRUE(host_boot::ParseLoadFileDevice(
      "PciRoot(0x0)/MAC(020000000001,0x1)/IPv4(0.0.0.0),disk=/tmp,short", Device, Error))
      << Error;
  EXPECT_EQ(Device.DiskDirectory, "/tmp");
  EXPECT_TRUE(Device.Short);
  host_boot::FirmwareFileOptions File;
  ASSERT_TRUE(
      host_boot::ParseFirmwareFile("462CAA21-7614-4503-836E-8AB6F4662331:/etc/hostname:raw", File, Error))
      << Error;
  EXPECT_EQ(File.Name.Data1, 0x462CAA21u);
  // The last two text digits, 31, land in the last byte of Data4, which shows that the trailing
  // groups are read byte by byte in written order.
  EXPECT_EQ(File.Name.Data4[7], 0x31);
  EXPECT_TRUE(File.Raw);
  EXPECT_EQ(File.HostFile, "/etc/hostname");
  for (const char *Bad :
       {"", "462CAA21-7614-4503-836E-8AB6F4662331", "462CAA21-7614-4503-836E8AB6F4662331:/etc/hostname",
        "462CAA21-7614-4503-836E-8AB6F4662331:/no/such/file"})
    EXPECT_FALSE(host_boot::ParseFirmwareFile(Bad, File, Error)) << Bad;
}

// The boot mode and the memory-type rows reach the HOB list and the table; the list
// still starts with the hand-off table and ends with its end record.
TEST(BootSupportOnPlatform, HobListAndMemoryTypeTable) {
  host::Platform P;
  BootSupportOptions Options;
  Options.BootMode = 0x20;
  Options.MemoryTypes = {{3, 10, 20}, {4, 7, 8}};
  host_boot::InstallBootSupport(P, Options);
  auto *Hob = static_cast<const uint8_t *>(ConfigTable(P, gEfiHobListGuid));
  ASSERT_NE(Hob, nullptr);
  auto *Handoff = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(Hob);
  ASSERT_EQ(Handoff->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(Handoff->BootMode, 0x20u);
  const uint32_t *Rows = nullptr;
  size_t RowBytes = 0;
  const uint8_t *At = Hob;
  // Bounds the walk to 64 records, so a list without an end record can't keep the test running.
  for (int Guard = 0; Guard < 64; Guard++) {
    auto *Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(At);
    // A length below the header's size, zero above all, would stop the walk from advancing.
    ASSERT_GE(Header->HobLength, sizeof(EFI_HOB_GENERIC_HEADER));
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      // The hand-off table's end pointer must name the end record itself, not the byte after it.
      EXPECT_EQ((uintptr_t)At, (uintptr_t)Handoff->EfiEndOfHobList);
      break;
    }
    auto *Guid = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(At);
    // The type is tested first because only GUID extension records have a Name to compare.
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && memcmp(&Guid->Name, &kMemoryTypes, 16) == 0) {
      Rows = reinterpret_cast<const uint32_t *>(Guid + 1);
      RowBytes = Header->HobLength - sizeof(EFI_HOB_GUID_TYPE);
    }
    At += Header->HobLength;
  }
  ASSERT_NE(Rows, nullptr);
  // Two rows and the closing pair make six 32-bit values, 24 bytes. More is accepted because a
  // HOB's length may include padding.
  ASSERT_GE(RowBytes, 24u);
  // The HOB carries each type with its previous count, the configuration table below with its
  // current one: {3, 10, 20} gives 3, 10 here and 3, 20 there. The pair 15, 0 closes both.
  EXPECT_EQ(std::vector<uint32_t>(Rows, Rows + 6), (std::vector<uint32_t>{3, 10, 4, 7, 15, 0}));
  auto *Table = static_cast<const uint32_t *>(ConfigTable(P, kMemoryTypes));
  ASSERT_NE(Table, nullptr);
  EXPECT_EQ(std::vector<uint32_t>(Table, Table + 6), (std::vector<uint32_t>{3, 20, 4, 8, 15, 0}));
}

// Register checks what it is given; Unregister finds only what was registered, and the
// block device reads the memory within its bounds only.
TEST(BootSupportOnPlatform, RamDiskInterface) {
  host::Platform P;
  BootSupportOptions Options;
  Options.RamDisk = true;
  host_boot::InstallBootSupport(P, Options);
  EFI_BOOT_SERVICES *Bs = P.BootServices();
  EFI_RAM_DISK_PROTOCOL *Disks = nullptr;
  ASSERT_EQ(Bs->LocateProtocol(&gEfiRamDiskProtocolGuid, nullptr, (void **)&Disks), EFI_SUCCESS);
  std::vector<uint8_t> Memory(4096, 0x5A);
  EFI_GUID Type = {};
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  uint64_t Base = (uint64_t)(uintptr_t)Memory.data();
  // 1000 is not a whole number of 512-byte blocks.
  EXPECT_EQ(Disks->Register(Base, 1000, &Type, nullptr, &Path), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Disks->Register(0, 4096, &Type, nullptr, &Path), EFI_INVALID_PARAMETER);
  // The base is 512 bytes below the top of the address space, so adding 1024 wraps round to 512. A
  // check that merely compared the sum would miss it.
  EXPECT_EQ(Disks->Register(~0ull - 511, 1024, &Type, nullptr, &Path), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Disks->Register(Base, 4096, nullptr, nullptr, &Path), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Disks->Register(Base, 4096, &Type, nullptr, &Path), EFI_SUCCESS);
  ASSERT_NE(Path, nullptr);
  // LocateDevicePath moves the pointer it is given past the matched part, so a copy is passed and
  // Path stays whole for Unregister and FreePool.
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Bs->LocateDevicePath(&gEfiBlockIoProtocolGuid, &Remaining, &Handle), EFI_SUCCESS);
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Handle, &gEfiBlockIoProtocolGuid, (void **)&BlockIo), EFI_SUCCESS);
  // 4096 bytes are eight blocks of 512, numbered 0 to 7.
  EXPECT_EQ(BlockIo->Media->LastBlock, 7u);
  uint8_t Block[512];
  EXPECT_EQ(BlockIo->ReadBlocks(BlockIo, 1, 7, 512, Block), EFI_SUCCESS);
  EXPECT_EQ(Block[0], 0x5A);
  // Two blocks from block 7 would run into block 8. Block holds only 512 bytes, so the refusal has
  // to come before any copying.
  EXPECT_EQ(BlockIo->ReadBlocks(BlockIo, 1, 7, 1024, Block), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BlockIo->ReadBlocks(BlockIo, 1, ~0ull, 512, Block), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BlockIo->ReadBlocks(BlockIo, 1, 0, 100, Block), EFI_BAD_BUFFER_SIZE);
  std::vector<uint8_t> Other = host::FilePathDevicePath(u"\\x");
  EXPECT_EQ(Disks->Unregister(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Other.data())), EFI_NOT_FOUND);
  EXPECT_EQ(Disks->Unregister(Path), EFI_SUCCESS);
  // The same path is unknown the second time. Path is the caller's pool memory and is still valid
  // after Unregister, so it is freed only after this call.
  EXPECT_EQ(Disks->Unregister(Path), EFI_NOT_FOUND);
  Bs->FreePool(Path);
}

}  // namespace
