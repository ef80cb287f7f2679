// Machine-description options for volumes and disks, and their installation.
#include <HostDevices/Decompress.h>
#include <HostDevices/MachineDevices.h>

#include <Protocol/BlockIo.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

namespace host_devices {
namespace {

// Option strings for volumes and disks are parsed into specs here, and the specs are later
// installed as UEFI devices. The parsers cut a string at its commas, take the first part as the
// host path and feed the rest through one loop that stops at the first error.
// MachineDevices::Install first settles each device's port, then attaches the disks, then opens
// the volumes, adding an empty disk with optional USB and identity interfaces where a volume asks
// for one. FilePathOnVolume goes the other way and turns a host path into a device path on an
// installed volume. It relies on file systems and volume specs standing in the same order.
std::vector<std::string> Split(const std::string &Value) {
  std::vector<std::string> Out;
  size_t Start = 0;
  // Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty string gives one empty part.
  // So the result has at least one element, and the parsers may read Parts[0] without a size
  // check. There is no escape for a comma, so a path cannot contain one.
  for (;;) {
    size_t Comma = Value.find(',', Start);
    Out.push_back(Value.substr(Start, Comma == std::string::npos ? std::string::npos : Comma - Start));
    if (Comma == std::string::npos) return Out;
    Start = Comma + 1;
  }
}

// Takes decimal, 0x hexadecimal and 0-prefixed octal numbers, since strtoull runs with base 0. Out
// is written only on success, so callers that set it to 0 beforehand still hold 0 after a failure.
bool Unsigned(const std::string &Text, uint64_t Max, uint64_t &Out) {
  if (Text.empty()) return false;
  errno = 0;
  char *End = nullptr;
  unsigned long long V = std::strtoull(Text.c_str(), &End, 0);
  // errno catches values beyond 64 bits, and *End catches trailing text as well as text with no
  // digits at all. A leading minus needs its own test because strtoull accepts it and wraps: "-1"
  // would become the largest 64-bit value.
  if (errno != 0 || *End != 0 || V > Max || Text[0] == '-') return false;
  Out = V;
  return true;
}

// The PCI device a controller of each bus sits at, unless given.
void DefaultPci(DeviceLocation &L) {
  // Must run after all settings are read, because the result depends on the final bus. A SATA
  // device without pci= lands at 1F.2, a USB one at 1D.0.
  switch (L.Bus) {
    case BusKind::Sata:
      L.PciDevice = 0x1F, L.PciFunction = 2;
      break;
    case BusKind::Scsi:
      L.PciDevice = 0x03, L.PciFunction = 0;
      break;
    case BusKind::Usb:
      L.PciDevice = 0x1D, L.PciFunction = 0;
      break;
    case BusKind::Nvme:
      L.PciDevice = 0x04, L.PciFunction = 0;
      break;
    case BusKind::Ata:
      L.PciDevice = 0x01, L.PciFunction = 1;
      break;
  }
}

// Reads the settings shared by volumes and disks; false when Key is not one of them.
bool LocationSetting(const std::string &Key, const std::string &Value, DeviceLocation &L, bool &PciGiven,
                     bool &PortGiven, std::string &Error) {
  // N stays 0 when a number is bad, so what is stored then is a harmless zero next to the message
  // in Error. A true result means only that the key was recognised; a bad value is reported
  // through Error alone.
  uint64_t N = 0;
  if (Key == "bus") {
    static const std::map<std::string, BusKind> Buses = {{"sata", BusKind::Sata},
                                                         {"scsi", BusKind::Scsi},
                                                         {"usb", BusKind::Usb},
                                                         {"nvme", BusKind::Nvme},
                                                         {"ata", BusKind::Ata}};
    auto It = Buses.find(Value);
    if (It == Buses.end()) {
      Error = "unknown bus '" + Value + "'";
    } else {
      L.Bus = It->second;
    }
    return true;
  }
  if (Key == "port") {
    // The limit is 0xFFFE so that port + 1, which Install computes for the next free port, still
    // fits in 16 bits.
    if (!Unsigned(Value, 0xFFFE, N)) Error = "bad port '" + Value + "'";
    L.Port = static_cast<uint16_t>(N);
    PortGiven = true;
    return true;
  }
  if (Key == "pci") {
    // Both halves go through Unsigned, so "31.2" and "0x1F.2" name the same function. Hexadecimal
    // needs its 0x prefix here.
    size_t Dot = Value.find('.');
    uint64_t Dev, Fn;
    // Dev and Fn have no initial value and are read only in the branch where both parses
    // succeeded.
    if (Dot == std::string::npos || !Unsigned(Value.substr(0, Dot), 31, Dev) ||
        !Unsigned(Value.substr(Dot + 1), 7, Fn)) {
      Error = "bad pci '" + Value + "' (DEV.FN)";
    } else {
      L.PciDevice = static_cast<uint8_t>(Dev);
      L.PciFunction = static_cast<uint8_t>(Fn);
    }
    // Tells the parser to keep this address; otherwise DefaultPci would overwrite it after the
    // loop.
    PciGiven = true;
    return true;
  }
  return false;
}

// Hands each setting after the first part to Apply as the whole part, its key and the
// text after its "=" (empty without one), until Error holds a message.
template <typename F>
void ForEachSetting(const std::vector<std::string> &Parts, const std::string &Error, F Apply) {
  // Error refers to the same string that Apply writes to, which is how a message set inside the
  // callback ends the loop. A caller must therefore pass an empty Error, or no setting is applied.
  for (size_t I = 1; I < Parts.size() && Error.empty(); I++) {
    // Only the first "=" separates key and text, so "label=a=b" gives the key "label" and the text
    // "a=b". Without one, substr takes the whole part as the key.
    size_t Equals = Parts[I].find('=');
    std::string Key = Parts[I].substr(0, Equals);
    std::string Arg = Equals == std::string::npos ? "" : Parts[I].substr(Equals + 1);
    Apply(Parts[I], Key, Arg);
  }
}

}  // namespace

// Spec is reset first, so nothing of an earlier parse survives. Error must be empty on entry,
// since the result is simply whether it is still empty at the end.
bool ParseVolumeSpec(const std::string &Value, VolumeSpec &Spec, std::string &Error) {
  auto Parts = Split(Value);
  Spec = {};
  Spec.Options.HostDirectory = Parts[0];
  if (Parts[0].empty()) {
    Error = "volume needs a directory";
    return false;
  }
  bool PciGiven = false;
  ForEachSetting(Parts, Error, [&](const std::string &Part, const std::string &Key, const std::string &Arg) {
    uint64_t N = 0;
    if (Key == "ro") {
      Spec.Options.ReadOnly = true;
    } else if (Key == "free") {
      // A bare "free" fails too, because Unsigned refuses empty text.
      if (!Unsigned(Arg, ~0ull, N)) Error = "bad free space '" + Arg + "'";
      Spec.Options.FreeSpace = N;
    } else if (Key == "label") {
      Spec.Options.Label = Utf8ToUtf16(Arg);
    } else if (Key == "media") {
      if (Arg == "hd") {
        Spec.Media = VolumeMedia::HardDrive;
      } else if (Arg == "cdrom") {
        Spec.Media = VolumeMedia::CdRom;
      } else if (Arg == "none") {
        Spec.Media = VolumeMedia::None;
      } else {
        Error = "unknown media '" + Arg + "'";
      }
    } else if (Key == "disk" && Arg.empty()) {
      Spec.OwnDisk = true;
    } else if (Key == "identity") {
      DiskIdentity Identity;
      // The identity is stored only when it parsed. OwnDisk is switched on as well because Install
      // puts the identity on the handle of the volume's own disk and looks at it only inside the
      // OwnDisk branch.
      if (ParseDiskIdentity(Arg, Identity, Error)) Spec.Identity = Identity;
      Spec.OwnDisk = true;
    } else if (Key == "usb") {
      UsbIdentity Identity;
      if (ParseUsbIdentity(Arg, Identity, Error)) Spec.Usb = Identity;
      // A USB interface also needs the disk's handle, so usb= implies disk.
      Spec.OwnDisk = true;
    } else if (!LocationSetting(Key, Arg, Spec.Location, PciGiven, Spec.PortGiven, Error)) {
      Error = "unknown volume setting '" + Part + "'";
    }
  });
  // Checked after the loop so that the order of settings does not matter: "usb=..." may come
  // before "bus=usb".
  if (Error.empty() && Spec.Usb && Spec.Location.Bus != BusKind::Usb) Error = "usb= needs bus=usb";
  if (!PciGiven) DefaultPci(Spec.Location);
  return Error.empty();
}

// Follows the same scheme as ParseVolumeSpec, including the need for an empty Error on entry. The
// location lives inside the options here, as HostBlockDevice receives only those.
bool ParseDiskSpec(const std::string &Value, DiskSpec &Spec, std::string &Error) {
  auto Parts = Split(Value);
  Spec = {};
  Spec.Options.ImageFile = Parts[0];
  if (Parts[0].empty()) {
    Error = "disk needs an image file";
    return false;
  }
  bool PciGiven = false;
  ForEachSetting(Parts, Error, [&](const std::string &Part, const std::string &Key, const std::string &Arg) {
    uint64_t N = 0;
    if (Key == "ro") {
      Spec.Options.ReadOnly = true;
    } else if (Key == "removable") {
      Spec.Options.Removable = true;
    } else if (Key == "block") {
      // N & (N - 1) clears the lowest set bit, so it is zero only for powers of two. 4096 & 4095
      // is 0 and passes; 1000 & 999 is 992 and fails. The accepted sizes are therefore 512, 1024
      // and so on up to 65536.
      if (!Unsigned(Arg, 65536, N) || N < 512 || (N & (N - 1)) != 0) Error = "bad block size '" + Arg + "'";
      Spec.Options.BlockSize = static_cast<uint32_t>(N);
    } else if (!LocationSetting(Key, Arg, Spec.Options.Location, PciGiven, Spec.PortGiven, Error)) {
      Error = "unknown disk setting '" + Part + "'";
    }
  });
  if (!PciGiven) DefaultPci(Spec.Options.Location);
  return Error.empty();
}

// Two block devices without contents: the whole disk and its one partition.
struct VolumeDisk {
  // BlockIo points at the Media beside it, so a Device must not be copied or moved once Prepare
  // has run. Install keeps each VolumeDisk on the heap for that reason.
  struct Device {
    EFI_BLOCK_IO_PROTOCOL BlockIo{};
    EFI_BLOCK_IO_MEDIA Media{};
  };
  Device Whole, Partition;
  // Handed to the firmware as a raw pointer, so it must not be resized between Install and the
  // destructor.
  std::vector<uint8_t> WholePath;
  EFI_HANDLE WholeHandle = nullptr;
  EFI_HANDLE PartitionHandle = nullptr;
  EFI_BOOT_SERVICES *Bs = nullptr;

  static EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
  // Checks the request against the media and answers with zeros, since there is no content behind
  // the device. The order matters: Lba is compared with LastBlock before it is subtracted from it.
  static EFI_STATUS EFIAPI Read(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size,
                                VOID *Buffer) {
    const EFI_BLOCK_IO_MEDIA &M = *This->Media;
    if (MediaId != M.MediaId) return EFI_MEDIA_CHANGED;
    if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
    if (Size % M.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
    // LastBlock - Lba + 1 is the number of blocks left from Lba on. With LastBlock 0xFFFFF and Lba
    // 0xFFFFF one block is left, so 512 bytes pass and 1024 are refused. Counting what is left
    // avoids the overflow that Lba plus a length could cause.
    if (Lba > M.LastBlock || Size / M.BlockSize > M.LastBlock - Lba + 1) return EFI_INVALID_PARAMETER;
    memset(Buffer, 0, Size);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Write(EFI_BLOCK_IO_PROTOCOL *, UINT32, EFI_LBA, UINTN, VOID *) {
    return EFI_WRITE_PROTECTED;
  }
  static EFI_STATUS EFIAPI Flush(EFI_BLOCK_IO_PROTOCOL *) { return EFI_SUCCESS; }

  // Blocks must be at least 1, because LastBlock is an inclusive index. ReadOnly agrees with
  // Write, which refuses everything.
  static void Prepare(Device &D, uint64_t Blocks, bool Partition) {
    D.Media.MediaPresent = TRUE;
    D.Media.LogicalPartition = Partition;
    D.Media.ReadOnly = TRUE;
    D.Media.BlockSize = 512;
    D.Media.LastBlock = Blocks - 1;
    D.BlockIo = {0x00010000, &D.Media, Reset, Read, Write, Flush};
  }

  // The volume's path is the disk's path and one partition node.
  EFI_STATUS Install(EFI_BOOT_SERVICES *Services, EFI_HANDLE Volume, const std::vector<uint8_t> &VolumePath,
                     uint64_t PartitionBlocks) {
    Bs = Services;
    // Finds the start of the last node before the end node. With nodes of 12, 6, 10 and 42 bytes,
    // Last ends at 28, and the disk's path becomes the first 28 bytes plus a new end node.
    size_t Last = 0;
    for (size_t At = 0; At + 4 <= VolumePath.size();) {
      // The node length is a little-endian 16-bit value that includes the 4-byte header. A length
      // below 4 stops the walk, since a zero would keep At in place for ever.
      size_t Length = VolumePath[At + 2] | (VolumePath[At + 3] << 8);
      if (VolumePath[At] == END_DEVICE_PATH_TYPE || Length < 4) break;
      Last = At;
      At += Length;
    }
    WholePath.assign(VolumePath.begin(), VolumePath.begin() + (long)Last);
    WholePath.insert(WholePath.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    // The whole disk is 0x800 blocks larger than its partition, 0x100800 blocks for a partition of
    // 0x100000.
    Prepare(Whole, PartitionBlocks + 0x800, false);
    Prepare(Partition, PartitionBlocks, true);
    EFI_STATUS Status =
        Bs->InstallMultipleProtocolInterfaces(&WholeHandle, &gEfiDevicePathProtocolGuid, WholePath.data(),
                                              &gEfiBlockIoProtocolGuid, &Whole.BlockIo, nullptr);
    if (EFI_ERROR(Status)) return Status;
    // Starting from the volume's handle adds the partition's block device to the handle that
    // already carries the file system. WholeHandle began as null, so the disk got a new handle of
    // its own.
    PartitionHandle = Volume;
    return Bs->InstallMultipleProtocolInterfaces(&PartitionHandle, &gEfiBlockIoProtocolGuid,
                                                 &Partition.BlockIo, nullptr);
  }
  ~VolumeDisk() {
    // Bs is null when Install was never called, and then there is nothing to take back. Otherwise
    // the interfaces go in reverse order of installation, with the same pointers they were
    // installed with.
    if (Bs == nullptr) return;
    if (PartitionHandle != nullptr)
      Bs->UninstallMultipleProtocolInterfaces(PartitionHandle, &gEfiBlockIoProtocolGuid, &Partition.BlockIo,
                                              nullptr);
    if (WholeHandle != nullptr)
      Bs->UninstallMultipleProtocolInterfaces(WholeHandle, &gEfiDevicePathProtocolGuid, WholePath.data(),
                                              &gEfiBlockIoProtocolGuid, &Whole.BlockIo, nullptr);
  }
};

MachineDevices::MachineDevices() = default;
MachineDevices::~MachineDevices() {
  // The block devices of volumes go before the file systems they sit under.
  UsbDevices.clear();
  // USB and identity interfaces sit on the handle of a VolumeDisk, so both lists are emptied
  // before VolumeDisks removes that handle's block device and path.
  DiskIdentities.clear();
  VolumeDisks.clear();
}

// Returns at the first failure; devices attached before it stay in their lists until this object
// is destroyed. For a disk or volume, Error then names the one that failed.
EFI_STATUS MachineDevices::Install(EFI_BOOT_SERVICES *Bs) {
  if (Services) {
    DevicePaths = std::make_unique<DevicePathServices>(Bs);
    Collation = std::make_unique<UnicodeCollationService>(Bs);
    Hii = std::make_unique<HiiServices>(Bs);
    // Each service starts from its own null handle. Status carries the first failure through the
    // chain, so later services are skipped once one has failed.
    EFI_HANDLE H1 = nullptr, H2 = nullptr, H3 = nullptr;
    EFI_STATUS Status = DevicePaths->Install(&H1);
    if (!EFI_ERROR(Status)) Status = Collation->Install(&H2);
    if (!EFI_ERROR(Status)) Status = Hii->Install(&H3);
    EFI_HANDLE H4 = nullptr;
    if (!EFI_ERROR(Status))
      Status = InstallProtocol(Bs, &H4, &gEfiDecompressProtocolGuid, DecompressProtocol());
    if (EFI_ERROR(Status)) return Status;
  }
  // Ports handed out per bus to devices that named none.
  std::map<std::pair<int, int>, uint16_t> NextPort;
  auto Assign = [&](DeviceLocation &L, bool Given) {
    // Ports are counted per controller, that is per bus and PCI function. 1F.2 becomes 0x1F << 3 |
    // 2 = 0xFA, so a second SATA controller elsewhere starts again at port 0.
    auto Key = std::make_pair(static_cast<int>(L.Bus), L.PciDevice << 3 | L.PciFunction);
    if (Given) {
      // A device given port 3 moves the counter to 4, and the next unnamed device on that
      // controller takes 4. The maximum keeps a lower given port from moving the counter back.
      NextPort[Key] = std::max<uint16_t>(NextPort[Key], static_cast<uint16_t>(L.Port + 1));
    } else {
      L.Port = NextPort[Key]++;
    }
  };
  // All ports are settled before anything is installed, because options and device paths are built
  // from the locations. Assign writes into the stored specs themselves, disks first.
  for (DiskSpec &D : Disks) Assign(D.Options.Location, D.PortGiven);
  for (VolumeSpec &V : Volumes) Assign(V.Location, V.PortGiven);
  for (DiskSpec &D : Disks) {
    auto Device = std::make_unique<HostBlockDevice>(Bs, D.Options);
    EFI_STATUS Status = Device->Install();
    if (EFI_ERROR(Status)) {
      Error = "disk " + D.Options.ImageFile + " cannot be attached";
      return Status;
    }
    BlockDevices.push_back(std::move(Device));
  }
  uint32_t Index = 0;
  std::set<int> NvmeControllers;
  for (VolumeSpec &V : Volumes) {
    VolumeOptions Options = V.Options;
    // The same 0x100000 is passed to VolumeDisk::Install below as the partition's block count, so
    // the two must be changed together.
    Options.DevicePath = VolumeDevicePath(V.Location, V.Media, Index++, 0x100000);
    auto Fs = std::make_unique<HostFileSystem>(Bs, Options);
    EFI_HANDLE Handle = nullptr;
    EFI_STATUS Status = Fs->Install(&Handle);
    if (EFI_ERROR(Status)) {
      Error = "volume " + V.Options.HostDirectory + " cannot be opened";
      return Status;
    }
    // One entry is added per volume, in order, so FileSystems[i] belongs to Volumes[i].
    // FilePathOnVolume depends on this pairing.
    FileSystems.push_back(std::move(Fs));
    if (V.OwnDisk) {
      auto Disk = std::make_unique<VolumeDisk>();
      Status = Disk->Install(Bs, Handle, Options.DevicePath, 0x100000);
      if (EFI_ERROR(Status)) {
        Error = "volume " + V.Options.HostDirectory + " cannot get its disk";
        return Status;
      }
      if (V.Usb) {
        auto Usb = std::make_unique<UsbIoDevice>(*V.Usb);
        Status = Usb->Install(Bs, Disk->WholeHandle);
        if (EFI_ERROR(Status)) {
          Error = "volume " + V.Options.HostDirectory + " cannot get its USB device";
          return Status;
        }
        UsbDevices.push_back(std::move(Usb));
      }
      if (V.Identity) {
        auto Key = V.Location.PciDevice << 3 | V.Location.PciFunction;
        // insert reports false for a controller already in the set, so a second identity on the
        // same NVMe function is refused. For other buses the first test ends the expression and
        // nothing is recorded.
        if (V.Location.Bus == BusKind::Nvme && !NvmeControllers.insert(Key).second) {
          Error = "volume " + V.Options.HostDirectory + ": one identity per NVMe controller";
          return EFI_INVALID_PARAMETER;
        }
        auto Identity = std::make_unique<DiskIdentityDevice>(V.Location.Bus, *V.Identity);
        Status = Identity->Install(Bs, Disk->WholeHandle, Disk->WholePath);
        if (EFI_ERROR(Status)) {
          Error = "volume " + V.Options.HostDirectory + " cannot get its disk information";
          return Status;
        }
        DiskIdentities.push_back(std::move(Identity));
      }
      // Moved last, because the steps above still use Disk for its handle and path.
      VolumeDisks.push_back(std::move(Disk));
    }
  }
  return EFI_SUCCESS;
}

}  // namespace host_devices

namespace host_devices {

std::vector<uint8_t> MachineDevices::FilePathOnVolume(EFI_BOOT_SERVICES *Bs,
                                                      const std::string &HostPath) const {
  namespace fs = std::filesystem;
  // The error_code overloads report a bad path through Failure instead of throwing.
  // weakly_canonical also accepts a file that does not exist yet.
  std::error_code Failure;
  fs::path File = fs::weakly_canonical(fs::absolute(HostPath, Failure), Failure);
  if (Failure) return {};
  // Both bounds are needed: after a failed Install there can be fewer file systems than volumes.
  // The first volume that holds the file wins, so with nested directories the order of the options
  // decides.
  for (size_t Index = 0; Index < FileSystems.size() && Index < Volumes.size(); Index++) {
    fs::path Root =
        fs::weakly_canonical(fs::absolute(Volumes[Index].Options.HostDirectory, Failure), Failure);
    if (Failure) continue;
    fs::path Inside = File.lexically_relative(Root);
    // An empty result means no relative path exists, ".." means the file lies outside the volume,
    // and "." means it is the volume's directory itself. None of these names a file on the volume.
    if (Inside.empty() || *Inside.begin() == ".." || *Inside.begin() == ".") continue;
    std::u16string Name;
    // Each component gets a leading backslash: with the volume at /vol, /vol/efi/a.efi becomes
    // \efi\a.efi.
    for (const fs::path &Part : Inside) Name += u"\\" + Utf8ToUtf16(Part.string());
    EFI_DEVICE_PATH_PROTOCOL *Device = nullptr;
    if (EFI_ERROR(Bs->HandleProtocol(FileSystems[Index]->Handle(), &gEfiDevicePathProtocolGuid,
                                     reinterpret_cast<void **>(&Device))) ||
        Device == nullptr)
      continue;
    size_t DeviceSize = DevicePathSize(Device);
    // A 4-byte header plus the name and its terminator in 16-bit units: \a.efi has 6 characters
    // and needs 4 + 7 * 2 = 18 bytes. The length field has 16 bits, hence the 0xFFFF limit below.
    size_t NodeSize = 4 + (Name.size() + 1) * 2;
    if (DeviceSize < 4 || NodeSize > 0xFFFF) continue;
    auto *Start = reinterpret_cast<const uint8_t *>(Device);
    // Copies the volume's path without its 4-byte end node, so that the file node can follow
    // directly.
    std::vector<uint8_t> Path(Start, Start + DeviceSize - 4);
    size_t Node = Path.size();
    // The zero fill supplies the name's terminator and the high byte of the end node's length,
    // neither of which is written below.
    Path.resize(Node + NodeSize + 4, 0);
    Path[Node] = MEDIA_DEVICE_PATH;
    Path[Node + 1] = MEDIA_FILEPATH_DP;
    Path[Node + 2] = static_cast<uint8_t>(NodeSize);
    Path[Node + 3] = static_cast<uint8_t>(NodeSize >> 8);
    memcpy(Path.data() + Node + 4, Name.data(), Name.size() * 2);
    Path[Node + NodeSize] = END_DEVICE_PATH_TYPE;
    Path[Node + NodeSize + 1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    Path[Node + NodeSize + 2] = 4;
    return Path;
  }
  // An empty result tells the caller that no installed volume holds the file.
  return {};
}

}  // namespace host_devices
