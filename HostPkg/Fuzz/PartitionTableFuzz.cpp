// Feeds arbitrary disk images to the block device's partition reader (a protective MBR
// leads to the GPT, any other valid MBR to its four records). Every partition handle it
// makes must lie inside the disk, and its first and last blocks must read.
//
// Input: byte 0 holds options (bit 0: a block size of 4096, else 512; bit 1: put the
// right checksum into the GPT header at LBA 1; bit 2: put the right checksum of the
// entry array that the header names into it, before the header's own), the rest is
// the disk, padded with zeros to whole blocks.
#include <HostDevices/HostBlockDevice.h>
#include <HostPlatform/Platform.h>
#include <Protocol/BlockIo.h>
#include <Protocol/PartitionInfo.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "FuzzCheck.h"

namespace {

void Check(bool Condition, const char *What) {
  FuzzCheck(Condition, "PartitionTableFuzz", What);
}

const std::string &ImagePath() {
  static const std::string Path = "/tmp/zorn-partition-fuzz-" + std::to_string(getpid()) + ".img";
  return Path;
}

// The checksums a fuzzer cannot guess, filled in where the options ask.
void FixChecksums(std::vector<uint8_t> &Disk, uint32_t BlockSize, bool Header, bool Entries) {
  if (Disk.size() < 2 * (size_t)BlockSize) return;
  uint8_t *H = Disk.data() + BlockSize;
  EFI_PARTITION_TABLE_HEADER Table;
  std::memcpy(&Table, H, sizeof(Table));
  if (Entries) {
    uint64_t Bytes = (uint64_t)Table.NumberOfPartitionEntries * Table.SizeOfPartitionEntry;
    uint64_t Offset = Table.PartitionEntryLBA * (uint64_t)BlockSize;
    if (Table.PartitionEntryLBA < Disk.size() / BlockSize && Bytes <= Disk.size() - Offset) {
      uint32_t Crc = host_devices::Crc32(Disk.data() + Offset, (size_t)Bytes);
      std::memcpy(H + OFFSET_OF(EFI_PARTITION_TABLE_HEADER, PartitionEntryArrayCRC32), &Crc, 4);
    }
  }
  if (Header && Table.HeaderSize >= sizeof(Table) && Table.HeaderSize <= BlockSize) {
    std::memset(H + OFFSET_OF(EFI_PARTITION_TABLE_HEADER, CRC32), 0, 4);
    uint32_t Crc = host_devices::Crc32(H, Table.HeaderSize);
    std::memcpy(H + OFFSET_OF(EFI_PARTITION_TABLE_HEADER, CRC32), &Crc, 4);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1) return 0;
  uint32_t BlockSize = (Data[0] & 1) ? 4096 : 512;
  std::vector<uint8_t> Disk(Data + 1, Data + Size);
  Disk.resize((Disk.size() + BlockSize - 1) / BlockSize * BlockSize);
  FixChecksums(Disk, BlockSize, (Data[0] & 2) != 0, (Data[0] & 4) != 0);
  {
    FILE *File = std::fopen(ImagePath().c_str(), "wb");
    Check(File != nullptr, "cannot write the image");
    if (!Disk.empty()) std::fwrite(Disk.data(), 1, Disk.size(), File);
    std::fclose(File);
  }
  uint64_t DiskBlocks = Disk.size() / BlockSize;

  host::Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices();
  {
    host_devices::DiskOptions Options;
    Options.ImageFile = ImagePath();
    Options.BlockSize = BlockSize;
    Options.ReadOnly = true;
    host_devices::HostBlockDevice Device(Bs, Options);
    EFI_STATUS Status = Device.Install();
    if (DiskBlocks == 0) {
      Check(EFI_ERROR(Status), "an empty disk was installed");
    } else {
      Check(!EFI_ERROR(Status), "a disk was refused");
    }
    std::vector<uint8_t> Block(BlockSize);
    for (EFI_HANDLE Handle : Device.PartitionHandles()) {
      EFI_BLOCK_IO_PROTOCOL *Io = nullptr;
      Check(!EFI_ERROR(Bs->HandleProtocol(Handle, &gEfiBlockIoProtocolGuid, (VOID **)&Io)), "no block I/O");
      Check(Io->Media->BlockSize == BlockSize, "partition block size");
      Check(Io->Media->LastBlock < DiskBlocks, "partition larger than the disk");
      UINT32 Media = Io->Media->MediaId;
      Check(!EFI_ERROR(Io->ReadBlocks(Io, Media, 0, BlockSize, Block.data())), "first block unreadable");
      Check(!EFI_ERROR(Io->ReadBlocks(Io, Media, Io->Media->LastBlock, BlockSize, Block.data())),
            "last block unreadable");
      Check(EFI_ERROR(Io->ReadBlocks(Io, Media, Io->Media->LastBlock + 1, BlockSize, Block.data())),
            "a block past the partition was read");
    }
  }
  unlink(ImagePath().c_str());
  return 0;
}
