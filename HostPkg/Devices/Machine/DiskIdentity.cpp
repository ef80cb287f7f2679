// Disk information and NVM Express pass-thru for volumes' disks.
#include <HostDevices/DiskIdentity.h>
#include <HostDevices/HostBlockDevice.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DiskInfo.h>
#include <Protocol/NvmExpressPassThru.h>

#include <cstring>

namespace host_devices {

namespace {

// Builds a disk's identification block once, from two short texts, and then answers firmware
// protocol calls by copying that block out. The bus picks both the block's layout and the way it
// is published: nvme gets a pass-thru interface on a new controller handle, the other buses get
// disk information on the disk's own handle. Construction fills the block, installation publishes
// pointers into the heap-held state, and destruction withdraws them before that state is freed.
// The protocol callbacks recover the state from the interface pointer they are given.
constexpr uint32_t kIdentifySize = 512, kInquirySize = 96, kNvmeIdentifySize = 4096;

// Text at Width bytes, blank-padded, cut when longer.
void PutField(uint8_t *At, size_t Width, const std::string &Text) {
  // Blanks go in first, so a short or empty text needs no separate padding step.
  memset(At, ' ', Width);
  memcpy(At, Text.data(), std::min(Width, Text.size()));
}

// ATA strings keep two characters per 16-bit word, the first in the high byte.
void PutAtaField(uint8_t *At, size_t Width, const std::string &Text) {
  PutField(At, Width, Text);
  for (size_t Index = 0; Index + 1 < Width; Index += 2) std::swap(At[Index], At[Index + 1]);
}

// The size is checked before the buffer, so a caller may pass a null buffer with *Size 0 to learn
// the size needed. On success *Size shrinks to the bytes copied.
EFI_STATUS CopyOut(const std::vector<uint8_t> &Data, void *Buffer, UINT32 *Size) {
  if (Size == nullptr) return EFI_INVALID_PARAMETER;
  if (*Size < Data.size()) {
    *Size = (UINT32)Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  memcpy(Buffer, Data.data(), Data.size());
  *Size = (UINT32)Data.size();
  return EFI_SUCCESS;
}

}  // namespace

// The installed interfaces point into this object, so it must keep its address while they are
// published; the owner holds it through a unique_ptr.
struct DiskIdentityDevice::State {
  EFI_DISK_INFO_PROTOCOL Info{};  // first: the interface pointers are the state's
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL PassThru{};
  EFI_NVM_EXPRESS_PASS_THRU_MODE Mode{};
  BusKind Bus;
  std::vector<uint8_t> Data;  // identify or inquiry data
  // Its storage is installed as the controller's device path, so it must not be resized after
  // installation.
  std::vector<uint8_t> ControllerPath;
  EFI_BOOT_SERVICES *Bs = nullptr;
  // Null means nothing to uninstall on that side.
  EFI_HANDLE InfoHandle = nullptr, Controller = nullptr;

  static State *OfInfo(EFI_DISK_INFO_PROTOCOL *This) { return reinterpret_cast<State *>(This); }
  static State *OfPassThru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This) {
    return reinterpret_cast<State *>(reinterpret_cast<uint8_t *>(This) - offsetof(State, PassThru));
  }

  static EFI_STATUS EFIAPI Inquiry(EFI_DISK_INFO_PROTOCOL *This, VOID *Data, UINT32 *Size) {
    State *S = OfInfo(This);
    return S->Bus == BusKind::Scsi ? CopyOut(S->Data, Data, Size) : EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI Identify(EFI_DISK_INFO_PROTOCOL *This, VOID *Data, UINT32 *Size) {
    State *S = OfInfo(This);
    return S->Bus == BusKind::Scsi ? EFI_NOT_FOUND : CopyOut(S->Data, Data, Size);
  }
  static EFI_STATUS EFIAPI SenseData(EFI_DISK_INFO_PROTOCOL *, VOID *, UINT32 *, UINT8 *) {
    return EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI WhichIde(EFI_DISK_INFO_PROTOCOL *, UINT32 *, UINT32 *) { return EFI_UNSUPPORTED; }

  // Answers within the call itself. Copying a full 4096 bytes relies on the block built for nvme,
  // the one bus on which this interface is installed.
  static EFI_STATUS EFIAPI NvmePassThru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 Namespace,
                                        EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *Packet, EFI_EVENT) {
    if (This == nullptr || Packet == nullptr || Packet->NvmeCmd == nullptr ||
        Packet->NvmeCompletion == nullptr)
      return EFI_INVALID_PARAMETER;
    State *S = OfPassThru(This);
    // The opcode is the low byte of Cdw0 and the CNS value the low byte of Cdw10, which counts
    // only when the flags mark Cdw10 as valid.
    const EFI_NVM_EXPRESS_COMMAND &Command = *Packet->NvmeCmd;
    // Only the admin queue's identify of the controller (opcode 6, CNS 1).
    if (Packet->QueueType != NVME_ADMIN_QUEUE || (Command.Cdw0 & 0xFF) != 6 || Namespace != 0 ||
        !(Command.Flags & CDW10_VALID) || (Command.Cdw10 & 0xFF) != 1)
      return EFI_UNSUPPORTED;
    if (Packet->TransferBuffer == nullptr || Packet->TransferLength < kNvmeIdentifySize) {
      // Tells the caller the length to retry with.
      Packet->TransferLength = kNvmeIdentifySize;
      return EFI_BAD_BUFFER_SIZE;
    }
    memcpy(Packet->TransferBuffer, S->Data.data(), kNvmeIdentifySize);
    Packet->TransferLength = kNvmeIdentifySize;
    *Packet->NvmeCompletion = {};
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI NvmeUnsupported() { return EFI_UNSUPPORTED; }
};

// Splits at the first colon, so "A:B:C" gives "A" and "B:C". An empty second part is accepted and
// becomes an all-blank field; an empty first part is refused. Identity is left untouched on
// failure.
bool ParseDiskIdentity(const std::string &Text, DiskIdentity &Identity, std::string &Error) {
  size_t Colon = Text.find(':');
  if (Colon == std::string::npos || Colon == 0) {
    Error = "bad identity '" + Text + "' (MODEL:SERIAL, or VENDOR:PRODUCT on scsi)";
    return false;
  }
  Identity.First = Text.substr(0, Colon);
  Identity.Second = Text.substr(Colon + 1);
  return true;
}

DiskIdentityDevice::DiskIdentityDevice(BusKind Bus, const DiskIdentity &Identity)
    : State_(std::make_unique<State>()) {
  State &S = *State_;
  S.Bus = Bus;
  // Field offsets and widths follow each standard's own data layout; bytes outside the two fields
  // stay zero.
  switch (Bus) {
    case BusKind::Scsi:
      S.Data.assign(kInquirySize, 0);
      PutField(&S.Data[8], 8, Identity.First);     // vendor
      PutField(&S.Data[16], 16, Identity.Second);  // product
      break;
    case BusKind::Nvme:
      S.Data.assign(kNvmeIdentifySize, 0);
      PutField(&S.Data[24], 40, Identity.First);  // model
      PutField(&S.Data[4], 20, Identity.Second);  // serial
      break;
    // Sata, ata and usb share the ATA layout, whose strings need the byte swap.
    default:
      S.Data.assign(kIdentifySize, 0);
      PutAtaField(&S.Data[54], 40, Identity.First);   // model
      PutAtaField(&S.Data[20], 20, Identity.Second);  // serial
      break;
  }
}

// Bs is used here, so the boot-services table must still be usable when this object is destroyed.
DiskIdentityDevice::~DiskIdentityDevice() {
  State &S = *State_;
  if (S.InfoHandle != nullptr)
    S.Bs->UninstallMultipleProtocolInterfaces(S.InfoHandle, &gEfiDiskInfoProtocolGuid, &S.Info, nullptr);
  if (S.Controller != nullptr)
    S.Bs->UninstallMultipleProtocolInterfaces(S.Controller, &gEfiDevicePathProtocolGuid,
                                              S.ControllerPath.data(), &gEfiNvmExpressPassThruProtocolGuid,
                                              &S.PassThru, nullptr);
}

EFI_STATUS DiskIdentityDevice::Install(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Disk,
                                       const std::vector<uint8_t> &DiskPath) {
  State &S = *State_;
  S.Bs = Bs;
  if (S.Bus != BusKind::Nvme) {
    S.Info.Interface = S.Bus == BusKind::Scsi   ? gEfiDiskInfoScsiInterfaceGuid
                       : S.Bus == BusKind::Sata ? gEfiDiskInfoAhciInterfaceGuid
                                                : gEfiDiskInfoIdeInterfaceGuid;
    S.Info.Inquiry = State::Inquiry;
    S.Info.Identify = State::Identify;
    S.Info.SenseData = State::SenseData;
    S.Info.WhichIde = State::WhichIde;
    // The install call takes the handle by address; a non-null value adds the protocol to that
    // existing handle.
    EFI_HANDLE Handle = Disk;
    EFI_STATUS Status =
        Bs->InstallMultipleProtocolInterfaces(&Handle, &gEfiDiskInfoProtocolGuid, &S.Info, nullptr);
    // Recorded only on success, so the destructor does not withdraw an interface that was never
    // installed.
    if (!EFI_ERROR(Status)) S.InfoHandle = Disk;
    return Status;
  }
  // The controller sits at the disk's path without its namespace node.
  size_t Last = 0;
  // Last ends as the offset of the final node before the end node. With nodes of 12, 6 and 16
  // bytes it is 18, so the controller path is those 18 bytes plus a 4-byte end node. A length
  // below 4 stops the walk, since a zero length would loop forever.
  for (size_t At = 0; At + 4 <= DiskPath.size();) {
    size_t Length = DiskPath[At + 2] | (DiskPath[At + 3] << 8);
    if (DiskPath[At] == END_DEVICE_PATH_TYPE || Length < 4) break;
    Last = At;
    At += Length;
  }
  S.ControllerPath.assign(DiskPath.begin(), DiskPath.begin() + (long)Last);
  S.ControllerPath.insert(S.ControllerPath.end(),
                          {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  S.Mode = {0x3, 0, 0x10400};  // physical and logical, version 1.4
  S.PassThru.Mode = &S.Mode;
  S.PassThru.PassThru = State::NvmePassThru;
  S.PassThru.GetNextNamespace = S.PassThru.BuildDevicePath = S.PassThru.GetNamespace = State::NvmeUnsupported;
  // Controller is still null here, so the call creates a new handle and stores it for the
  // destructor; Disk is not used on this branch.
  return Bs->InstallMultipleProtocolInterfaces(&S.Controller, &gEfiDevicePathProtocolGuid,
                                               S.ControllerPath.data(), &gEfiNvmExpressPassThruProtocolGuid,
                                               &S.PassThru, nullptr);
}

}  // namespace host_devices
