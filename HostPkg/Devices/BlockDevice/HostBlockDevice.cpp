// Block I/O over an image file, and the partitions of its GPT or MBR. Every field read
// from the disk is checked against the disk's size before it is used.
#include <HostDevices/HostBlockDevice.h>
#include <Protocol/BlockIo.h>
#include <Protocol/DiskIo.h>
#include <Protocol/PartitionInfo.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace host_devices {

// The protocol structures handed out, with the way back to their unit. BlockIo must stay first
// because FromBlockIo casts its address directly; the other two are found by offset. Callers hold
// these addresses, so a unit must not move once installed.
struct UnitInterfaces {
  EFI_BLOCK_IO_PROTOCOL BlockIo;
  EFI_BLOCK_IO2_PROTOCOL BlockIo2;
  EFI_DISK_IO_PROTOCOL DiskIo;
  EFI_BLOCK_IO_MEDIA Media;
  EFI_PARTITION_INFO_PROTOCOL PartitionInfo;
  HostBlockDevice::Unit *Owner;
};

// One block device, either the whole disk or a partition. Fd is the same descriptor in all units
// and is closed by HostBlockDevice. DevicePath is installed by pointer, so its bytes must not be
// reallocated while Handle is in use.
struct HostBlockDevice::Unit {
  UnitInterfaces If{};
  int Fd = -1;
  uint64_t FirstLba = 0;
  bool Partition = false;
  Bytes DevicePath;
  EFI_HANDLE Handle = nullptr;
  EFI_BOOT_SERVICES *Bs = nullptr;
};
using Unit = HostBlockDevice::Unit;

// The reflected CRC-32 used by GPT, computed bit by bit. Empty input gives 0, which is what an
// empty entry array has to match.
uint32_t Crc32(const void *Data, size_t Size) {
  uint32_t Crc = 0xFFFFFFFFu;
  const auto *P = static_cast<const uint8_t *>(Data);
  for (size_t I = 0; I < Size; I++) {
    Crc ^= P[I];
    // The subtraction yields all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied only for a set bit.
    for (int K = 0; K < 8; K++) Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1)));
  }
  return ~Crc;
}

// Builds the PCI root and device nodes, then one node for the bus. Disks at the same PCI address
// are told apart only by that last node.
Bytes ControllerDevicePath(const DeviceLocation &L) {
  DevicePathBuilder B;
  B.PciRoot(0).Pci(L.PciDevice, L.PciFunction);
  switch (L.Bus) {
    case BusKind::Sata:
      B.Sata(L.Port, 0xFFFF, L.Lun);
      break;
    case BusKind::Scsi:
      B.Scsi(L.Port, L.Lun);
      break;
    case BusKind::Usb:
      B.Usb(static_cast<uint8_t>(L.Port), 0);
      break;
    case BusKind::Nvme:
      // Namespace numbers start at 1, so port 0 becomes namespace 1.
      B.Nvme(L.Port + 1u, 0);
      break;
    case BusKind::Ata:
      // Splits one port number into channel and drive: port 3 becomes channel 1, drive 1.
      B.Ata(static_cast<uint8_t>(L.Port / 2), static_cast<uint8_t>(L.Port % 2), L.Lun);
      break;
  }
  return B.Path();
}

// Appends a hard drive or CD-ROM node to the controller's path; any other media gets the
// controller's path alone. Controller stays in scope until the end because the builder starts from
// its bytes.
Bytes VolumeDevicePath(const DeviceLocation &Location, VolumeMedia Media, uint32_t Index, uint64_t Blocks) {
  Bytes Controller = ControllerDevicePath(Location);
  DevicePathBuilder B(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Controller.data()));
  if (Media == VolumeMedia::HardDrive) {
    // A stable partition GUID per volume, so consistent names stay the same across runs.
    uint8_t Signature[16] = {0x5A, 0x4F, 0x52, 0x4E, 0x00, 0x00, 0x00, 0x40, 0x80, 0, 0, 0, 0, 0, 0, 0};
    // Only the last four bytes differ between volumes, so distinct indexes give distinct
    // signatures.
    std::memcpy(Signature + 12, &Index, 4);
    B.HardDrive(1, 0x800, Blocks, Signature, MBR_TYPE_EFI_PARTITION_TABLE_HEADER, SIGNATURE_TYPE_GUID);
  } else if (Media == VolumeMedia::CdRom) {
    B.CdRom(0, 0, Blocks);
  }
  return B.Path();
}

namespace {

Unit *FromBlockIo(EFI_BLOCK_IO_PROTOCOL *This) {
  return This == nullptr ? nullptr : reinterpret_cast<UnitInterfaces *>(This)->Owner;
}
// BlockIo2 is not at the start of UnitInterfaces, so its offset is subtracted to reach the start
// and then Owner.
Unit *FromBlockIo2(EFI_BLOCK_IO2_PROTOCOL *This) {
  if (This == nullptr) return nullptr;
  return reinterpret_cast<UnitInterfaces *>(reinterpret_cast<uint8_t *>(This) -
                                            offsetof(UnitInterfaces, BlockIo2))
      ->Owner;
}
Unit *FromDiskIo(EFI_DISK_IO_PROTOCOL *This) {
  if (This == nullptr) return nullptr;
  return reinterpret_cast<UnitInterfaces *>(reinterpret_cast<uint8_t *>(This) -
                                            offsetof(UnitInterfaces, DiskIo))
      ->Owner;
}

// Reads or writes Size bytes at byte Offset of the unit.
EFI_STATUS Transfer(Unit *U, bool Write, uint64_t Offset, size_t Size, void *Buffer) {
  // Turns a unit-relative offset into a place in the image: with 512-byte blocks, a partition at
  // block 2048 starts at byte 1,048,576. Bounds are not checked here; BlockTransfer and
  // DiskTransfer do that first.
  uint64_t Base = U->FirstLba * U->If.Media.BlockSize;
  size_t Done = 0;
  // pread and pwrite may move fewer bytes than asked, so the rest is requested again from where
  // they stopped.
  while (Done < Size) {
    ssize_t N = Write ? pwrite(U->Fd, static_cast<uint8_t *>(Buffer) + Done, Size - Done,
                               static_cast<off_t>(Base + Offset + Done))
                      : pread(U->Fd, static_cast<uint8_t *>(Buffer) + Done, Size - Done,
                              static_cast<off_t>(Base + Offset + Done));
    // Zero means the file ended early, for example after it was shortened. Without this case the
    // loop would never finish.
    if (N <= 0) return EFI_DEVICE_ERROR;
    Done += static_cast<size_t>(N);
  }
  return EFI_SUCCESS;
}

// Shared by the Block I/O and Block I/O 2 calls. The order of the checks decides which status is
// returned when several apply: media problems come before buffer problems, and a null buffer is
// refused even for size 0.
EFI_STATUS BlockTransfer(Unit *U, bool Write, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID *Buffer) {
  if (U == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_BLOCK_IO_MEDIA &M = U->If.Media;
  if (!M.MediaPresent) return EFI_NO_MEDIA;
  if (MediaId != M.MediaId) return EFI_MEDIA_CHANGED;
  if (Write && M.ReadOnly) return EFI_WRITE_PROTECTED;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Must come before the range check, where Blocks - 1 would wrap for zero blocks.
  if (BufferSize == 0) return EFI_SUCCESS;
  if (BufferSize % M.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  uint64_t Blocks = BufferSize / M.BlockSize;
  // Compares by subtraction, so a huge Lba can't wrap. With LastBlock 7, two blocks from Lba 7
  // fail because 1 is greater than 0.
  if (Lba > M.LastBlock || Blocks - 1 > M.LastBlock - Lba) return EFI_INVALID_PARAMETER;
  return Transfer(U, Write, Lba * M.BlockSize, BufferSize, Buffer);
}

EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN) {
  return FromBlockIo(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}
EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size,
                             VOID *Buffer) {
  return BlockTransfer(FromBlockIo(This), false, MediaId, Lba, Size, Buffer);
}
EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size,
                              VOID *Buffer) {
  return BlockTransfer(FromBlockIo(This), true, MediaId, Lba, Size, Buffer);
}
// Syncs the whole image, even when called on a partition, because the descriptor is shared.
EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL *This) {
  Unit *U = FromBlockIo(This);
  if (U == nullptr) return EFI_INVALID_PARAMETER;
  if (U->If.Media.ReadOnly) return EFI_SUCCESS;
  return fsync(U->Fd) == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// Block I/O 2 completes every request at once; with a token, its status and event
// report the result and the call itself succeeds.
EFI_STATUS Finish(Unit *U, EFI_BLOCK_IO2_TOKEN *Token, EFI_STATUS Status) {
  // Without an event the request is a plain blocking one, and the status goes back as the return
  // value.
  if (Token == nullptr || Token->Event == nullptr) return Status;
  // A failure is returned directly; the token stays unchanged and its event unsignalled. This also
  // covers a null unit, for which the callers always arrive with an error, so U is not
  // dereferenced below.
  if (EFI_ERROR(Status)) return Status;
  Token->TransactionStatus = Status;
  SignalIfSet(U->Bs, Token->Event);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ResetEx(EFI_BLOCK_IO2_PROTOCOL *This, BOOLEAN) {
  return FromBlockIo2(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}
EFI_STATUS EFIAPI ReadBlocksEx(EFI_BLOCK_IO2_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                               EFI_BLOCK_IO2_TOKEN *Token, UINTN Size, VOID *Buffer) {
  Unit *U = FromBlockIo2(This);
  // The transfer is finished before Finish runs, so the data is in place when the event is
  // signalled.
  return Finish(U, Token, BlockTransfer(U, false, MediaId, Lba, Size, Buffer));
}
EFI_STATUS EFIAPI WriteBlocksEx(EFI_BLOCK_IO2_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                EFI_BLOCK_IO2_TOKEN *Token, UINTN Size, VOID *Buffer) {
  Unit *U = FromBlockIo2(This);
  return Finish(U, Token, BlockTransfer(U, true, MediaId, Lba, Size, Buffer));
}
EFI_STATUS EFIAPI FlushBlocksEx(EFI_BLOCK_IO2_PROTOCOL *This, EFI_BLOCK_IO2_TOKEN *Token) {
  Unit *U = FromBlockIo2(This);
  if (U == nullptr) return EFI_INVALID_PARAMETER;
  return Finish(U, Token, FlushBlocks(&U->If.BlockIo));
}

// Works in bytes, so neither Offset nor Size needs to be a multiple of the block size. Unlike
// BlockTransfer, it accepts a null buffer when Size is 0.
EFI_STATUS DiskTransfer(Unit *U, bool Write, UINT32 MediaId, UINT64 Offset, UINTN Size, VOID *Buffer) {
  if (U == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_BLOCK_IO_MEDIA &M = U->If.Media;
  if (!M.MediaPresent) return EFI_NO_MEDIA;
  if (MediaId != M.MediaId) return EFI_MEDIA_CHANGED;
  if (Write && M.ReadOnly) return EFI_WRITE_PROTECTED;
  if (Size == 0) return EFI_SUCCESS;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  uint64_t Total = (M.LastBlock + 1) * M.BlockSize;
  // On a 4096-byte unit, 100 bytes at offset 4000 fail because only 96 remain. Testing Offset
  // first keeps the subtraction from wrapping.
  if (Offset > Total || Size > Total - Offset) return EFI_INVALID_PARAMETER;
  return Transfer(U, Write, Offset, Size, Buffer);
}
EFI_STATUS EFIAPI ReadDisk(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN Size,
                           VOID *Buffer) {
  return DiskTransfer(FromDiskIo(This), false, MediaId, Offset, Size, Buffer);
}
EFI_STATUS EFIAPI WriteDisk(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN Size,
                            VOID *Buffer) {
  return DiskTransfer(FromDiskIo(This), true, MediaId, Offset, Size, Buffer);
}

// Assembles the value byte by byte, so alignment and host byte order don't matter: 00 08 00 00
// gives 2048. The top byte is cast because shifting 0x80 or more by 24 would not fit a signed int.
uint32_t Le32(const uint8_t *P) {
  return P[0] | P[1] << 8 | P[2] << 16 | static_cast<uint32_t>(P[3]) << 24;
}

// A partition accepted by either parser, in the form Install needs. Start and Blocks count disk
// blocks. An MBR partition fills only the first four signature bytes and leaves the rest zero.
struct Found {
  uint32_t Number;
  uint64_t Start;
  uint64_t Blocks;
  uint8_t Signature[16];
  uint8_t Format;
  EFI_PARTITION_INFO_PROTOCOL Info;
};

// A short read counts as failure, so callers never parse a partly filled buffer.
bool ReadAt(int Fd, uint64_t Offset, void *Buffer, size_t Size) {
  return pread(Fd, Buffer, Size, static_cast<off_t>(Offset)) == static_cast<ssize_t>(Size);
}

// The partitions of a GPT whose header (at LBA 1) and entry array pass their checks.
bool ParseGpt(int Fd, uint32_t BlockSize, uint64_t DiskBlocks, std::vector<Found> &Out) {
  std::vector<uint8_t> Block(BlockSize);
  // Block 0 holds the MBR and block 1 the header, so the entry array needs at least a third block.
  if (DiskBlocks < 3 || !ReadAt(Fd, BlockSize, Block.data(), BlockSize)) return false;
  EFI_PARTITION_TABLE_HEADER H;
  std::memcpy(&H, Block.data(), sizeof(H));
  // HeaderSize must cover the structure and stay within one block, since the checksum below reads
  // that many bytes from Block.
  if (H.Signature != EFI_PTAB_HEADER_ID || H.HeaderSize < sizeof(H) || H.HeaderSize > BlockSize ||
      H.MyLBA != 1) {
    return false;
  }
  uint32_t Crc = H.CRC32;
  // The header's checksum is defined with its own field as zero, so the stored value is saved
  // first and then cleared in the buffer.
  std::memset(Block.data() + OFFSET_OF(EFI_PARTITION_TABLE_HEADER, CRC32), 0, 4);
  if (Crc32(Block.data(), H.HeaderSize) != Crc) return false;
  // With these limits the array takes at most 4 MiB, so a damaged header can't demand a huge
  // allocation.
  if (H.SizeOfPartitionEntry < sizeof(EFI_PARTITION_ENTRY) || H.SizeOfPartitionEntry % 8 != 0 ||
      H.SizeOfPartitionEntry > 4096 || H.NumberOfPartitionEntries > 1024) {
    return false;
  }
  if (H.FirstUsableLBA > H.LastUsableLBA || H.LastUsableLBA >= DiskBlocks) return false;
  uint64_t ArrayBytes = static_cast<uint64_t>(H.NumberOfPartitionEntries) * H.SizeOfPartitionEntry;
  // Rounds up to whole blocks: 128 entries of 128 bytes are 16,384 bytes, or 32 blocks of 512.
  uint64_t ArrayBlocks = (ArrayBytes + BlockSize - 1) / BlockSize;
  if (H.PartitionEntryLBA < 2 || H.PartitionEntryLBA >= DiskBlocks ||
      ArrayBlocks > DiskBlocks - H.PartitionEntryLBA) {
    return false;
  }
  std::vector<uint8_t> Array(ArrayBytes);
  if (ArrayBytes != 0 && !ReadAt(Fd, H.PartitionEntryLBA * BlockSize, Array.data(), ArrayBytes)) return false;
  if (Crc32(Array.data(), ArrayBytes) != H.PartitionEntryArrayCRC32) return false;
  static const uint8_t Unused[16] = {};
  for (uint32_t I = 0; I < H.NumberOfPartitionEntries; I++) {
    EFI_PARTITION_ENTRY E;
    // Steps by the size given in the header, which may be larger than the structure; the extra
    // bytes are ignored.
    std::memcpy(&E, Array.data() + static_cast<size_t>(I) * H.SizeOfPartitionEntry, sizeof(E));
    if (std::memcmp(&E.PartitionTypeGUID, Unused, 16) == 0) continue;
    // An entry outside the usable range is dropped on its own, and the others are still reported.
    if (E.StartingLBA > E.EndingLBA || E.StartingLBA < H.FirstUsableLBA || E.EndingLBA > H.LastUsableLBA)
      continue;
    Found F{};
    // The number comes from the slot, not from how many were found: with slots 1 and 3 in use, the
    // partitions are 1 and 3.
    F.Number = I + 1;
    F.Start = E.StartingLBA;
    // EndingLBA is inclusive, so 2048 to 4095 is 2048 blocks.
    F.Blocks = E.EndingLBA - E.StartingLBA + 1;
    std::memcpy(F.Signature, &E.UniquePartitionGUID, 16);
    F.Format = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
    F.Info.Revision = EFI_PARTITION_INFO_PROTOCOL_REVISION;
    F.Info.Type = PARTITION_TYPE_GPT;
    F.Info.Info.Gpt = E;
    Out.push_back(F);
  }
  return true;
}

// Types of extended partitions, which are containers. ParseMbr skips them and does not look for
// logical partitions inside.
bool IsExtended(uint8_t Type) {
  return Type == 0x05 || Type == 0x0F || Type == 0x85;
}

// Reads the four primary records. The caller has already checked the sector's signature and found
// no protective record.
void ParseMbr(const uint8_t *Mbr, uint64_t DiskBlocks, std::vector<Found> &Out) {
  for (int I = 0; I < 4; I++) {
    MBR_PARTITION_RECORD R;
    std::memcpy(&R, Mbr + MBR_PARTITION_TABLE_OFFSET + 16 * I, sizeof(R));
    uint64_t Start = Le32(R.StartingLBA), Size = Le32(R.SizeInLBA);
    if (R.OSIndicator == 0 || Size == 0 || IsExtended(R.OSIndicator)) continue;
    // A start of 0 would include the MBR itself. The size is compared with what is left after
    // Start, so the sum of the two is never needed.
    if (Start == 0 || Start >= DiskBlocks || Size > DiskBlocks - Start) continue;
    Found F{};
    F.Number = static_cast<uint32_t>(I + 1);
    F.Start = Start;
    F.Blocks = Size;
    // All partitions of the disk share this signature; their number and start tell them apart.
    std::memcpy(F.Signature, Mbr + MBR_DISK_SIGNATURE_OFFSET, 4);
    F.Format = MBR_TYPE_PCAT;
    F.Info.Revision = EFI_PARTITION_INFO_PROTOCOL_REVISION;
    F.Info.Type = PARTITION_TYPE_MBR;
    F.Info.System = R.BootIndicator == 0x80;
    F.Info.Info.Mbr = R;
    Out.push_back(F);
  }
}

// Returns an empty list when the sector can't be read or carries no signature, so the image still
// works as a disk without partitions.
std::vector<Found> FindPartitions(int Fd, uint32_t BlockSize, uint64_t DiskBlocks) {
  std::vector<Found> Out;
  uint8_t Mbr[512];
  if (BlockSize < 512 || !ReadAt(Fd, 0, Mbr, sizeof(Mbr))) return Out;
  if (Mbr[510] != 0x55 || Mbr[511] != 0xAA) return Out;
  bool Protective = false;
  for (int I = 0; I < 4; I++)
    Protective |= Mbr[MBR_PARTITION_TABLE_OFFSET + 16 * I + 4] == MBR_PROTECTIVE_TYPE;
  // One protective record is enough to select GPT. If the GPT then fails its checks, no partitions
  // are reported and the MBR records are not used instead.
  if (Protective) {
    ParseGpt(Fd, BlockSize, DiskBlocks, Out);
  } else {
    ParseMbr(Mbr, DiskBlocks, Out);
  }
  return Out;
}

// U.Partition must be set beforehand, as it is copied into the media here. Blocks must be at least
// 1, or LastBlock would wrap; Install and both parsers ensure this. The protocols point at the
// media inside U, so U must stay where it is.
void InitUnit(Unit &U, EFI_BOOT_SERVICES *Bs, int Fd, const DiskOptions &O, uint64_t First, uint64_t Blocks) {
  U.Bs = Bs;
  U.Fd = Fd;
  U.FirstLba = First;
  U.If.Owner = &U;
  EFI_BLOCK_IO_MEDIA &M = U.If.Media;
  M.MediaId = 1;
  M.RemovableMedia = O.Removable;
  M.MediaPresent = TRUE;
  M.LogicalPartition = U.Partition;
  M.ReadOnly = O.ReadOnly;
  M.WriteCaching = FALSE;
  M.BlockSize = O.BlockSize;
  M.IoAlign = 0;
  M.LastBlock = Blocks - 1;
  M.LogicalBlocksPerPhysicalBlock = 1;
  U.If.BlockIo = {EFI_BLOCK_IO_PROTOCOL_REVISION3, &M, Reset, ReadBlocks, WriteBlocks, FlushBlocks};
  U.If.BlockIo2 = {&M, ResetEx, ReadBlocksEx, WriteBlocksEx, FlushBlocksEx};
  U.If.DiskIo = {EFI_DISK_IO_PROTOCOL_REVISION, ReadDisk, WriteDisk};
}

}  // namespace

HostBlockDevice::HostBlockDevice(EFI_BOOT_SERVICES *Bs, DiskOptions Options)
    : Bs_(Bs), Options_(std::move(Options)) {}

// Removes units in reverse, partitions before the disk, and closes the descriptor last because
// every unit reads through it. Units without a handle were never installed and are skipped.
HostBlockDevice::~HostBlockDevice() {
  for (auto It = Units_.rbegin(); It != Units_.rend(); ++It) {
    Unit &U = **It;
    if (U.Handle == nullptr) continue;
    if (U.Partition) {
      Bs_->UninstallMultipleProtocolInterfaces(U.Handle, &gEfiPartitionInfoProtocolGuid, &U.If.PartitionInfo,
                                               nullptr);
    }
    Bs_->UninstallMultipleProtocolInterfaces(
        U.Handle, &gEfiDevicePathProtocolGuid, U.DevicePath.data(), &gEfiBlockIoProtocolGuid, &U.If.BlockIo,
        &gEfiBlockIo2ProtocolGuid, &U.If.BlockIo2, &gEfiDiskIoProtocolGuid, &U.If.DiskIo, nullptr);
  }
  if (Fd_ >= 0) close(Fd_);
}

// Opens the image, builds all units and only then installs them. On failure, whatever is already
// open or installed stays until the destructor cleans it up.
EFI_STATUS HostBlockDevice::Install() {
  // A power of two has no bits in common with itself minus one: 512 & 511 is 0, while 520 & 519 is
  // not.
  if (Options_.BlockSize < 512 || (Options_.BlockSize & (Options_.BlockSize - 1)) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  Fd_ = open(Options_.ImageFile.c_str(), (Options_.ReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (Fd_ < 0) return EFI_NOT_FOUND;
  struct stat St;
  if (fstat(Fd_, &St) != 0 || !S_ISREG(St.st_mode)) return EFI_NOT_FOUND;
  // A trailing partial block is left out: 1,000,000 bytes give 1953 blocks of 512, and the last 64
  // bytes can't be reached.
  uint64_t Blocks = static_cast<uint64_t>(St.st_size) / Options_.BlockSize;
  if (Blocks == 0) return EFI_BAD_BUFFER_SIZE;

  auto Disk = std::make_unique<Unit>();
  InitUnit(*Disk, Bs_, Fd_, Options_, 0, Blocks);
  Disk->DevicePath = ControllerDevicePath(Options_.Location);
  // The whole disk must be the first unit; the partition paths below, DiskHandle and
  // PartitionHandles all rely on that.
  Units_.push_back(std::move(Disk));
  for (const Found &F : FindPartitions(Fd_, Options_.BlockSize, Blocks)) {
    auto Part = std::make_unique<Unit>();
    // Set before InitUnit, which reads it for the media's LogicalPartition.
    Part->Partition = true;
    InitUnit(*Part, Bs_, Fd_, Options_, F.Start, F.Blocks);
    Part->If.Media.RemovableMedia = Options_.Removable;
    Part->If.PartitionInfo = F.Info;
    // A partition's path is the disk's path with a hard drive node appended, so the disk's path
    // must be complete by now.
    DevicePathBuilder B(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Units_[0]->DevicePath.data()));
    B.HardDrive(F.Number, F.Start, F.Blocks, F.Signature, F.Format,
                F.Format == MBR_TYPE_PCAT ? SIGNATURE_TYPE_MBR : SIGNATURE_TYPE_GUID);
    Part->DevicePath = B.Path();
    Units_.push_back(std::move(Part));
  }
  for (auto &U : Units_) {
    EFI_STATUS Status = Bs_->InstallMultipleProtocolInterfaces(
        &U->Handle, &gEfiDevicePathProtocolGuid, U->DevicePath.data(), &gEfiBlockIoProtocolGuid,
        &U->If.BlockIo, &gEfiBlockIo2ProtocolGuid, &U->If.BlockIo2, &gEfiDiskIoProtocolGuid, &U->If.DiskIo,
        nullptr);
    if (EFI_ERROR(Status)) {
      // Makes the destructor skip this unit, since none of its protocols were installed.
      U->Handle = nullptr;
      return Status;
    }
    if (U->Partition) {
      Status = Bs_->InstallMultipleProtocolInterfaces(&U->Handle, &gEfiPartitionInfoProtocolGuid,
                                                      &U->If.PartitionInfo, nullptr);
      if (EFI_ERROR(Status)) return Status;
    }
  }
  return EFI_SUCCESS;
}

EFI_HANDLE HostBlockDevice::DiskHandle() const {
  return Units_.empty() ? nullptr : Units_[0]->Handle;
}

std::vector<EFI_HANDLE> HostBlockDevice::PartitionHandles() const {
  std::vector<EFI_HANDLE> Out;
  // Starts at 1 to leave out the whole disk. After an Install that stopped partway, some of the
  // handles can be null.
  for (size_t I = 1; I < Units_.size(); I++) Out.push_back(Units_[I]->Handle);
  return Out;
}

}  // namespace host_devices
