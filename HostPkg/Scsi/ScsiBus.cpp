/*
 * Turns the LUNs behind an extended SCSI pass-thru into child handles with Block I/O. Start holds
 * the pass-thru open and hands each reported LUN to Probe, which fills in a ScsiDisk, installs its
 * interfaces and moves it into Disks_; Stop and Remove undo this. Reads and writes find their
 * ScsiDisk from This and go to Transfer, which cuts them into commands for Command; flushes call
 * Command directly. Command folds adapter status, target status and sense data into one
 * EFI_STATUS, and its callers choose retries and chunk sizes from that value. Probe must settle
 * the geometry in Media before the interfaces are installed, because Transfer relies on it.
 */
#include "ScsiBus.h"

#include <HostPlatform/DriverBindingThunks.h>

#include <cstring>

namespace host_scsi {

namespace {

using Thunks = host::DriverBindingThunks<ScsiBusDriver>;

// kReadCapacity16 is not an opcode: it is the service action that goes in byte 1 of a
// kServiceActionIn16 command.
constexpr uint8_t kTestUnitReady = 0x00, kRequestSense = 0x03, kInquiry = 0x12, kReadCapacity10 = 0x25,
                  kRead10 = 0x28, kWrite10 = 0x2A, kSynchronizeCache10 = 0x35, kRead16 = 0x88,
                  kWrite16 = 0x8A, kServiceActionIn16 = 0x9E, kReadCapacity16 = 0x10;
constexpr uint8_t kSenseNotReady = 2, kSenseMediumError = 3, kSenseHardwareError = 4,
                  kSenseIllegalRequest = 5, kSenseUnitAttention = 6, kSenseDataProtect = 7;
constexpr uint64_t kCommandTimeout = 30ull * 10000000;  // 30 s in 100 ns units
constexpr uint32_t kSenseSize = 18;

ScsiDisk &DiskOf(EFI_BLOCK_IO_PROTOCOL *This) {
  return *reinterpret_cast<ScsiDisk *>(This);
}

// Stores the low Bytes bytes of Value, most significant first, by filling from the end; higher
// bits are dropped. PutBe(Cdb + 2, 5, 4) writes 00 00 00 05.
void PutBe(uint8_t *At, uint64_t Value, int Bytes) {
  for (int I = Bytes - 1; I >= 0; I--, Value >>= 8) At[I] = (uint8_t)Value;
}
uint64_t GetBe(const uint8_t *At, int Bytes) {
  uint64_t Value = 0;
  for (int I = 0; I < Bytes; I++) Value = Value << 8 | At[I];
  return Value;
}

// Maps a sense key to the status that callers act on: EFI_MEDIA_CHANGED makes Probe and Transfer
// try again, and EFI_UNSUPPORTED lets a flush succeed. Fewer than three bytes cannot hold the key
// in both formats, so they give a device error.
EFI_STATUS FromSense(const uint8_t *Sense, uint32_t Length) {
  // Fixed format (0x70/0x71) keeps the key in byte 2; descriptor format (0x72/0x73) in byte 1.
  if (Length < 3) return EFI_DEVICE_ERROR;
  // The top bit is a flag and not part of the response code: 0xF0 and 0x70 are both fixed format.
  uint8_t Code = Sense[0] & 0x7F;
  uint8_t Key = (Code == 0x72 || Code == 0x73) ? Sense[1] & 0x0F : Sense[2] & 0x0F;
  switch (Key) {
    case 0:
    case 1:  // recovered error: the data is good
      return EFI_SUCCESS;
    case kSenseNotReady:
      return EFI_NO_MEDIA;
    case kSenseUnitAttention:
      return EFI_MEDIA_CHANGED;
    case kSenseDataProtect:
      return EFI_WRITE_PROTECTED;
    case kSenseIllegalRequest:
      return EFI_UNSUPPORTED;
    case kSenseMediumError:
    case kSenseHardwareError:
    default:
      return EFI_DEVICE_ERROR;
  }
}

// A pass-thru that cannot reset a single LUN does not make the Block I/O reset fail.
EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN) {
  ScsiDisk &D = DiskOf(This);
  EFI_STATUS Status = D.PassThru->ResetTargetLun(D.PassThru, D.Target, D.Lun);
  return Status == EFI_UNSUPPORTED ? EFI_SUCCESS : Status;
}

// The media ID is compared before anything else, so a caller holding a stale ID gets
// EFI_MEDIA_CHANGED whatever the other arguments are.
EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size,
                             VOID *Buffer) {
  ScsiDisk &D = DiskOf(This);
  if (MediaId != D.Media.MediaId) return EFI_MEDIA_CHANGED;
  return D.Driver->Transfer(D, false, Lba, Size, Buffer);
}

EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size,
                              VOID *Buffer) {
  ScsiDisk &D = DiskOf(This);
  if (MediaId != D.Media.MediaId) return EFI_MEDIA_CHANGED;
  if (D.Media.ReadOnly) return EFI_WRITE_PROTECTED;
  return D.Driver->Transfer(D, true, Lba, Size, Buffer);
}

EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL *This) {
  ScsiDisk &D = DiskOf(This);
  // The remaining bytes stay zero: LBA 0 with a block count of 0 asks for the whole medium to be
  // synchronized.
  uint8_t Cdb[10] = {kSynchronizeCache10};
  EFI_STATUS Status = D.Driver->Command(D, Cdb, sizeof(Cdb), false, nullptr, 0, nullptr);
  return Status == EFI_UNSUPPORTED ? EFI_SUCCESS : Status;  // a device without a cache
}

}  // namespace

ScsiBusDriver::ScsiBusDriver(host::Platform &P) : P_(P) {
  Binding_.Protocol = {Thunks::Supported, Thunks::Start, Thunks::Stop, 0x10, nullptr, nullptr};
  Binding_.Self = this;
  // Pins Self to the byte right after the protocol table; a change that puts a field or padding
  // between them stops the build.
  static_assert(offsetof(Binding, Self) == sizeof(EFI_DRIVER_BINDING_PROTOCOL));
}

ScsiBusDriver::~ScsiBusDriver() {
  // The front disk is read afresh each round, because disconnecting its controller runs Stop,
  // which takes the disks off the list. A failed disconnect ends the loop, since the same disk
  // would come up again.
  while (!Disks_.empty()) {
    EFI_HANDLE Controller = Disks_.front()->Controller;
    if (EFI_ERROR(P_.BootServices()->DisconnectController(Controller, Handle_, nullptr))) break;
  }
  if (Handle_ != nullptr)
    P_.BootServices()->UninstallMultipleProtocolInterfaces(Handle_, &gEfiDriverBindingProtocolGuid,
                                                           &Binding_.Protocol, nullptr);
}

EFI_STATUS ScsiBusDriver::Install() {
  EFI_STATUS Status = P_.BootServices()->InstallMultipleProtocolInterfaces(
      &Handle_, &gEfiDriverBindingProtocolGuid, &Binding_.Protocol, nullptr);
  // Handle_ is null before the install and is created by it, so these two fields can only be
  // filled in afterwards. The same handle is the agent in the OpenProtocol and CloseProtocol calls
  // below.
  Binding_.Protocol.ImageHandle = Handle_;
  Binding_.Protocol.DriverBindingHandle = Handle_;
  return Status;
}

// Tests by really opening the pass-thru BY_DRIVER, which fails when a driver already holds it that
// way. It is closed again at once, so that Start can open it for itself.
EFI_STATUS ScsiBusDriver::Supported(EFI_HANDLE Controller) {
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru = nullptr;
  EFI_STATUS Status =
      P_.BootServices()->OpenProtocol(Controller, &gEfiExtScsiPassThruProtocolGuid, (VOID **)&PassThru,
                                      Handle_, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  P_.BootServices()->CloseProtocol(Controller, &gEfiExtScsiPassThruProtocolGuid, Handle_, Controller);
  return EFI_SUCCESS;
}

EFI_STATUS ScsiBusDriver::Start(EFI_HANDLE Controller) {
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru = nullptr;
  EFI_STATUS Status = Bs->OpenProtocol(Controller, &gEfiExtScsiPassThruProtocolGuid, (VOID **)&PassThru,
                                       Handle_, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  uint8_t Target[TARGET_MAX_BYTES];
  // A target of all 0xFF bytes asks GetNextTargetLun for the first LUN.
  memset(Target, 0xFF, sizeof(Target));
  // GetNextTargetLun takes the address of this pointer and may point it at its own storage, so the
  // loop reads the target through Cursor and not through Target.
  uint8_t *Cursor = Target;
  uint64_t Lun = 0;
  // Every target and LUN the pass-thru reports (at most a few thousand: a channel that
  // never ends its list is cut off).
  for (int Count = 0; Count < 4096 && PassThru->GetNextTargetLun(PassThru, &Cursor, &Lun) == EFI_SUCCESS;
       Count++)
    Probe(Controller, PassThru, Cursor, Lun);
  // Probe results are ignored, so one LUN that fails or is no disk does not hide the others. The
  // pass-thru stays open, even with no disk found, until Stop is called with no children.
  return EFI_SUCCESS;
}

// Builds one disk in steps: identify the device, find its medium and geometry, compose the device
// path, then publish. Until the final push_back the unique_ptr owns the disk, so an early return
// frees it. A device without a usable medium is still published, with MediaPresent false.
EFI_STATUS ScsiBusDriver::Probe(EFI_HANDLE Controller, EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru,
                                const uint8_t *Target, uint64_t Lun) {
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  auto Disk = std::make_unique<ScsiDisk>();
  ScsiDisk &D = *Disk;
  D.BlockIo = {0x00010000, &D.Media, Reset, ReadBlocks, WriteBlocks, FlushBlocks};
  D.Driver = this;
  D.Controller = Controller;
  D.PassThru = PassThru;
  // Copied because the pass-thru may reuse the storage behind Target for the next LUN.
  memcpy(D.Target, Target, TARGET_MAX_BYTES);
  D.Lun = Lun;
  // INQUIRY: a connected direct-access device (qualifier 0, type 0) becomes a disk.
  uint8_t Inquiry[36] = {};
  uint8_t InquiryCdb[6] = {kInquiry, 0, 0, 0, sizeof(Inquiry), 0};
  uint32_t Got = 0;
  if (EFI_ERROR(Command(D, InquiryCdb, sizeof(InquiryCdb), false, Inquiry, sizeof(Inquiry), &Got)) || Got < 5)
    return EFI_NOT_FOUND;
  // The top three bits are the qualifier and the low five the device type. A tape answers 0x01,
  // fails the second test and gets no child.
  if ((Inquiry[0] & 0xE0) != 0 || (Inquiry[0] & 0x1F) != 0) return EFI_UNSUPPORTED;
  D.Media.RemovableMedia = (Inquiry[1] & 0x80) != 0;
  D.Media.MediaId = 1;
  // TEST UNIT READY, once more after a unit attention (a power-on or reset report).
  uint8_t Ready[6] = {kTestUnitReady};
  EFI_STATUS Status = Command(D, Ready, sizeof(Ready), false, nullptr, 0, nullptr);
  if (Status == EFI_MEDIA_CHANGED) Status = Command(D, Ready, sizeof(Ready), false, nullptr, 0, nullptr);
  D.Media.MediaPresent = !EFI_ERROR(Status);
  if (D.Media.MediaPresent) {
    uint8_t Capacity[8] = {};
    uint8_t Cdb10[10] = {kReadCapacity10};
    Status = Command(D, Cdb10, sizeof(Cdb10), false, Capacity, sizeof(Capacity), &Got);
    if (EFI_ERROR(Status) || Got < 8) {
      D.Media.MediaPresent = FALSE;
    } else {
      // Bytes 0 to 3 hold the address of the last block, not the block count: a disk of 1024
      // blocks reports 1023. Bytes 4 to 7 hold the block size.
      uint64_t Last = GetBe(Capacity, 4);
      uint32_t BlockSize = (uint32_t)GetBe(Capacity + 4, 4);
      if (Last == 0xFFFFFFFF) {
        // Beyond what 32 bits hold: READ CAPACITY 16.
        uint8_t Long[32] = {};
        uint8_t Cdb16[16] = {kServiceActionIn16, kReadCapacity16};
        PutBe(Cdb16 + 10, sizeof(Long), 4);
        Status = Command(D, Cdb16, sizeof(Cdb16), false, Long, sizeof(Long), &Got);
        // Twelve bytes cover the last LBA and the block size. Long starts zeroed, so alignment
        // fields that a shorter reply leaves untouched read as one logical block per physical
        // block and offset 0.
        if (!EFI_ERROR(Status) && Got >= 12) {
          Last = GetBe(Long, 8);
          BlockSize = (uint32_t)GetBe(Long + 8, 4);
          D.Sixteen = true;
          uint8_t Exponent = Long[13] & 0x0F;
          // The field is a power of two: an exponent of 3 means 8 logical blocks, so 512-byte
          // sectors on 4096-byte physical ones.
          D.Media.LogicalBlocksPerPhysicalBlock = Exponent < 16 ? 1u << Exponent : 1;
          // Only the low 14 bits are the alignment; the top two bits of this field are flags.
          D.Media.LowestAlignedLba = GetBe(Long + 14, 2) & 0x3FFF;
        } else {
          D.Media.MediaPresent = FALSE;
        }
      }
      // A block size that is no power of two from 512 up cannot be addressed in whole
      // sectors by the layers above: no medium.
      if (BlockSize < 512 || BlockSize > 65536 || (BlockSize & (BlockSize - 1)) != 0)
        D.Media.MediaPresent = FALSE;
      D.Media.BlockSize = BlockSize;
      D.Media.LastBlock = Last;
    }
  }
  // Replaces whatever geometry was read, so that a disk without a medium still shows a nonzero
  // block size. Transfer refuses it on MediaPresent before using either value.
  if (!D.Media.MediaPresent) {
    D.Media.BlockSize = 512;
    D.Media.LastBlock = 0;
  }
  D.Media.IoAlign = PassThru->Mode != nullptr ? PassThru->Mode->IoAlign : 0;
  // The child's path: the controller's, then the pass-thru's node for the target and LUN.
  EFI_DEVICE_PATH_PROTOCOL *Parent = nullptr, *Node = nullptr;
  Bs->HandleProtocol(Controller, &gEfiDevicePathProtocolGuid, (VOID **)&Parent);
  if (Parent == nullptr ||
      EFI_ERROR(PassThru->BuildDevicePath(PassThru, const_cast<uint8_t *>(Target), Lun, &Node)) ||
      Node == nullptr)
    return EFI_DEVICE_ERROR;
  // The last 4 bytes of the parent path are its end node. They are dropped, the LUN's node is
  // appended and a new end node closes the path: a 22-byte parent and an 8-byte node give 18 + 8 +
  // 4 = 30 bytes.
  size_t ParentSize = host::DevicePathSize(Parent);
  size_t NodeSize = (size_t)(Node->Length[0] | Node->Length[1] << 8);
  if (ParentSize < 4 || NodeSize < 4) {
    Bs->FreePool(Node);
    return EFI_DEVICE_ERROR;
  }
  const uint8_t *P = reinterpret_cast<const uint8_t *>(Parent);
  D.Path.assign(P, P + ParentSize - 4);
  const uint8_t *N = reinterpret_cast<const uint8_t *>(Node);
  D.Path.insert(D.Path.end(), N, N + NodeSize);
  Bs->FreePool(Node);
  const uint8_t End[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  D.Path.insert(D.Path.end(), End, End + 4);
  // D.Handle is null here, so a new handle is made. The handle database keeps the pointers to
  // D.Path's bytes and D.BlockIo: neither may move or be reallocated while installed, and Remove
  // must pass the same ones.
  Status = Bs->InstallMultipleProtocolInterfaces(&D.Handle, &gEfiDevicePathProtocolGuid, D.Path.data(),
                                                 &gEfiBlockIoProtocolGuid, &D.BlockIo, nullptr);
  if (EFI_ERROR(Status)) return Status;
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL *Opened = nullptr;
  // Records the new handle as a child of the controller. This link is how a disconnect finds the
  // children it passes to Stop.
  Bs->OpenProtocol(Controller, &gEfiExtScsiPassThruProtocolGuid, (VOID **)&Opened, Handle_, D.Handle,
                   EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  // Moving the unique_ptr leaves the ScsiDisk at its address, so the installed pointers stay
  // valid.
  Disks_.push_back(std::move(Disk));
  return EFI_SUCCESS;
}

// Drops the child link first, then the interfaces. If the uninstall is refused, the link is opened
// again and the disk stays in Disks_, so a later Stop can find it. On success D is destroyed, so
// the caller must not touch it afterwards.
EFI_STATUS ScsiBusDriver::Remove(ScsiDisk &D) {
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  Bs->CloseProtocol(D.Controller, &gEfiExtScsiPassThruProtocolGuid, Handle_, D.Handle);
  EFI_STATUS Status = Bs->UninstallMultipleProtocolInterfaces(
      D.Handle, &gEfiDevicePathProtocolGuid, D.Path.data(), &gEfiBlockIoProtocolGuid, &D.BlockIo, nullptr);
  if (EFI_ERROR(Status)) {
    EFI_EXT_SCSI_PASS_THRU_PROTOCOL *Opened = nullptr;
    Bs->OpenProtocol(D.Controller, &gEfiExtScsiPassThruProtocolGuid, (VOID **)&Opened, Handle_, D.Handle,
                     EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    return Status;
  }
  Disks_.remove_if([&D](const std::unique_ptr<ScsiDisk> &Item) { return Item.get() == &D; });
  return EFI_SUCCESS;
}

// Called with children to remove them, and with a count of 0 to let go of the controller itself.
// One child that fails does not stop the rest, but the result is then EFI_DEVICE_ERROR. Handles
// that match no disk are passed over.
EFI_STATUS ScsiBusDriver::Stop(EFI_HANDLE Controller, UINTN Count, EFI_HANDLE *Children) {
  if (Count == 0) {
    return P_.BootServices()->CloseProtocol(Controller, &gEfiExtScsiPassThruProtocolGuid, Handle_,
                                            Controller);
  }
  EFI_STATUS Result = EFI_SUCCESS;
  for (UINTN Index = 0; Index < Count; Index++) {
    for (auto &D : Disks_) {
      if (D->Handle != Children[Index]) continue;
      if (EFI_ERROR(Remove(*D))) Result = EFI_DEVICE_ERROR;
      // Needed for more than speed: Remove may have erased the element this loop stands on, so it
      // must not advance.
      break;
    }
  }
  return Result;
}

EFI_STATUS ScsiBusDriver::Command(ScsiDisk &D, const uint8_t *Cdb, uint8_t CdbLength, bool Write, void *Data,
                                  uint32_t Length, uint32_t *Transferred) {
  uint8_t Sense[kSenseSize] = {};
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Packet{};
  Packet.Timeout = kCommandTimeout;
  Packet.Cdb = const_cast<uint8_t *>(Cdb);
  Packet.CdbLength = CdbLength;
  Packet.SenseData = Sense;
  Packet.SenseDataLength = sizeof(Sense);
  // Commands without data pass Write as false and so go out as reads with a null buffer and length
  // 0.
  Packet.DataDirection = Write ? EFI_EXT_SCSI_DATA_DIRECTION_WRITE : EFI_EXT_SCSI_DATA_DIRECTION_READ;
  if (Write) {
    Packet.OutDataBuffer = Data;
    Packet.OutTransferLength = Length;
  } else {
    Packet.InDataBuffer = Data;
    Packet.InTransferLength = Length;
  }
  // The null event makes the call blocking, so the packet, the CDB and the sense buffer can live
  // on the stack.
  EFI_STATUS Status = D.PassThru->PassThru(D.PassThru, D.Target, D.Lun, &Packet, nullptr);
  uint32_t Moved = Write ? Packet.OutTransferLength : Packet.InTransferLength;
  // The pass-thru cannot report more than it was given.
  if (Moved > Length) Moved = Length;
  // Set before any status is checked, because Transfer needs the count when the packet was refused
  // as too large.
  if (Transferred != nullptr) *Transferred = Moved;
  if (Status == EFI_BAD_BUFFER_SIZE) return Status;  // not executed; Moved says what fits
  if (EFI_ERROR(Status)) return Status;
  // An overrun or underrun is let through, as the byte count already shows it: Transfer rejects a
  // short count, while Probe accepts a short INQUIRY reply of at least 5 bytes.
  if (Packet.HostAdapterStatus != EFI_EXT_SCSI_STATUS_HOST_ADAPTER_OK &&
      Packet.HostAdapterStatus != EFI_EXT_SCSI_STATUS_HOST_ADAPTER_DATA_OVERRUN_UNDERRUN)
    return Packet.HostAdapterStatus == EFI_EXT_SCSI_STATUS_HOST_ADAPTER_TIMEOUT_COMMAND ||
                   Packet.HostAdapterStatus == EFI_EXT_SCSI_STATUS_HOST_ADAPTER_TIMEOUT ||
                   Packet.HostAdapterStatus == EFI_EXT_SCSI_STATUS_HOST_ADAPTER_SELECTION_TIMEOUT
               ? EFI_TIMEOUT
               : EFI_DEVICE_ERROR;
  if (Packet.TargetStatus == EFI_EXT_SCSI_STATUS_TARGET_GOOD ||
      Packet.TargetStatus == EFI_EXT_SCSI_STATUS_TARGET_CONDITION_MET)
    return EFI_SUCCESS;
  if (Packet.TargetStatus != EFI_EXT_SCSI_STATUS_TARGET_CHECK_CONDITION) return EFI_DEVICE_ERROR;
  uint32_t SenseLength = Packet.SenseDataLength < sizeof(Sense) ? Packet.SenseDataLength : sizeof(Sense);
  if (SenseLength == 0 && Cdb[0] != kRequestSense) {
    // No sense came with the check condition: ask for it.
    uint8_t Ask[6] = {kRequestSense, 0, 0, 0, kSenseSize, 0};
    // Goes straight to the pass-thru instead of through Command, so a failing REQUEST SENSE cannot
    // start another one.
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Request{};
    Request.Timeout = kCommandTimeout;
    Request.Cdb = Ask;
    Request.CdbLength = sizeof(Ask);
    Request.InDataBuffer = Sense;
    Request.InTransferLength = sizeof(Sense);
    Request.DataDirection = EFI_EXT_SCSI_DATA_DIRECTION_READ;
    if (EFI_ERROR(D.PassThru->PassThru(D.PassThru, D.Target, D.Lun, &Request, nullptr)) ||
        Request.TargetStatus != EFI_EXT_SCSI_STATUS_TARGET_GOOD)
      return EFI_DEVICE_ERROR;
    SenseLength = Request.InTransferLength < sizeof(Sense) ? Request.InTransferLength : sizeof(Sense);
  }
  EFI_STATUS FromKey = FromSense(Sense, SenseLength);
  // A check condition never counts as a whole transfer, even with a "no sense" key.
  return FromKey == EFI_SUCCESS ? EFI_DEVICE_ERROR : FromKey;
}

// Sends the request as a series of commands, moving At, Lba and Blocks on only after a chunk has
// moved completely. On an error, earlier chunks have already been transferred, and the caller is
// not told how many.
EFI_STATUS ScsiBusDriver::Transfer(ScsiDisk &D, bool Write, EFI_LBA Lba, UINTN Size, void *Buffer) {
  if (!D.Media.MediaPresent) return EFI_NO_MEDIA;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (Size == 0) return EFI_SUCCESS;
  const uint32_t BlockSize = D.Media.BlockSize;
  if (Size % BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  uint64_t Blocks = Size / BlockSize;
  // The first test keeps the subtraction from wrapping. With LastBlock 1023 and Lba 1022, 1023 -
  // 1022 + 1 = 2 blocks are left, so a request for 3 is refused.
  if (Lba > D.Media.LastBlock || Blocks > D.Media.LastBlock - Lba + 1) return EFI_INVALID_PARAMETER;
  if (D.Media.IoAlign > 1 && reinterpret_cast<uintptr_t>(Buffer) % D.Media.IoAlign != 0)
    return EFI_INVALID_PARAMETER;
  uint8_t *At = static_cast<uint8_t *>(Buffer);
  bool Retried = false;
  while (Blocks > 0) {
    uint64_t Chunk = Blocks < D.MaxBlocks ? Blocks : D.MaxBlocks;
    // The largest byte count one packet carries.
    uint64_t MaxChunk = 0xFFFFFFFFull / BlockSize;
    if (Chunk > MaxChunk) Chunk = MaxChunk;
    uint8_t Cdb[16] = {};
    uint8_t Length;
    // The choice looks at the last block of the chunk, not the first, so a chunk that crosses LBA
    // 0xFFFFFFFF already uses the 16-byte form. The 10-byte form has two bytes for the count,
    // which MaxBlocks, never above 0xFFFF, always fits.
    if (Lba + Chunk - 1 > 0xFFFFFFFFull || D.Sixteen) {
      Cdb[0] = Write ? kWrite16 : kRead16;
      PutBe(Cdb + 2, Lba, 8);
      PutBe(Cdb + 10, Chunk, 4);
      Length = 16;
    } else {
      Cdb[0] = Write ? kWrite10 : kRead10;
      PutBe(Cdb + 2, Lba, 4);
      PutBe(Cdb + 7, Chunk, 2);
      Length = 10;
    }
    uint32_t Bytes = (uint32_t)(Chunk * BlockSize), Moved = 0;
    EFI_STATUS Status = Command(D, Cdb, Length, Write, At, Bytes, &Moved);
    // Both bounds matter: at least one block keeps MaxBlocks above zero, and less than Bytes makes
    // each retry smaller, so the loop cannot spin. Moved = 8192 with 512-byte blocks gives 16
    // blocks per command, kept in the disk for later requests too.
    if (Status == EFI_BAD_BUFFER_SIZE && Moved >= BlockSize && Moved < Bytes) {
      // The pass-thru carries at most Moved bytes: smaller commands from now on.
      D.MaxBlocks = Moved / BlockSize;
      continue;
    }
    if (Status == EFI_MEDIA_CHANGED && !Retried) {
      Retried = true;  // a unit attention once, then the command again
      continue;
    }
    if (EFI_ERROR(Status)) return Status;
    // A residual: fewer bytes than asked moved. Never reported as a whole transfer.
    if (Moved != Bytes) return EFI_DEVICE_ERROR;
    At += Bytes;
    Lba += Chunk;
    Blocks -= Chunk;
    // The single retry is counted per chunk, so a long transfer survives a unit attention on more
    // than one of its commands.
    Retried = false;
  }
  return EFI_SUCCESS;
}

}  // namespace host_scsi
