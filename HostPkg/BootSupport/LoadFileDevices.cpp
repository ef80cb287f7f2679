// Network load-file devices and the RAM disk interface of the host platform.
//
// A load-file device stands where a network boot driver would: on a handle whose device
// path is a network path (MAC, VLAN, IPv4/IPv6, DNS, URI nodes), it serves a host file
// (EFI_BUFFER_TOO_SMALL, then the file) or a disk image (EFI_WARN_FILE_SYSTEM, then the
// image placed in the caller's pages and registered as a RAM disk below the device).
// There is no FAT driver on the host, so the RAM disk of a disk image carries a host
// directory as its file system, which the disk's bytes (zeros) stand for.
//
// The RAM disk interface is a stand-in too, until the real RAM disk driver exists:
// Register installs block I/O over the memory on Parent/RamDisk(...), Unregister removes
// that handle again; both are logged ("[host] ram disk register|unregister START-END").
#include <HostDevices/DevicePathServices.h>
#include <HostDevices/HostFileSystem.h>
#include <Library/HostMachineSeam.h>
#include <Protocol/BlockIo.h>
#include <Protocol/DevicePath.h>
#include <Protocol/LoadFile.h>
#include <Protocol/RamDisk.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <list>
#include <memory>

#include "BootSupport.h"

namespace host_boot {

namespace {

constexpr uint32_t kRamDiskBlock = 512;

struct RamDisk {
  uint64_t Base = 0;
  uint64_t Size = 0;
  std::vector<uint8_t> Path;
  EFI_BLOCK_IO_MEDIA Media{};
  EFI_BLOCK_IO_PROTOCOL BlockIo{};
  EFI_HANDLE Handle = nullptr;
  std::unique_ptr<host_devices::HostFileSystem> Files;  // the disk image's contents
};

struct LoadFileDevice {
  LoadFileDeviceOptions Options;
  std::vector<uint8_t> Path;
  std::vector<uint8_t> Content;  // the file, or the disk image's bytes
  EFI_LOAD_FILE_PROTOCOL LoadFile{};
  EFI_HANDLE Handle = nullptr;
};

struct Devices {
  host::Platform *Owner = nullptr;
  EFI_RAM_DISK_PROTOCOL RamDiskInterface{};
  EFI_HANDLE RamDiskHandle = nullptr;
  std::list<RamDisk> Disks;
  std::list<LoadFileDevice> LoadFiles;
  std::string PendingDirectory;  // the directory the next registered RAM disk serves
};

Devices *gDevices = nullptr;

void Log(const std::string &Text) {
  HOST_MACHINE_MODEL *Model = gDevices->Owner->MachineModel();
  std::string Line = "[host] " + Text + "\n";
  Model->PortOutString(Model->Context, 0x402, 1, Line.size(), Line.data());
}

std::string Range(uint64_t Start, uint64_t End) {
  char Text[48];
  snprintf(Text, sizeof(Text), "%llX-%llX", (unsigned long long)Start, (unsigned long long)End);
  return Text;
}

const EFI_DEVICE_PATH_PROTOCOL *NextNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const uint8_t *>(Node) +
                                                            (Node->Length[0] | Node->Length[1] << 8));
}

bool IsEnd(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == END_DEVICE_PATH_TYPE;
}

size_t NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Length[0] | Node->Length[1] << 8;
}

// The URI node of a device path, or null.
const EFI_DEVICE_PATH_PROTOCOL *UriNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsEnd(Node); Node = NextNode(Node)) {
    if (NodeLength(Node) < 4) return nullptr;
    if (Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_URI_DP) return Node;
  }
  return nullptr;
}

// Whether the device serves FilePath (its own whole path, what remains of it, or a short
// form), as a network boot driver reads it: a URI node anywhere in it names the file,
// which must be the device's own; no URI node, or an empty one, asks for the device's
// default file.
bool Serves(const LoadFileDevice &Device, const EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  if (FilePath == nullptr) return true;
  const EFI_DEVICE_PATH_PROTOCOL *Asked = UriNode(FilePath);
  if (Asked == nullptr || NodeLength(Asked) <= 4) return true;
  const auto *Own = UriNode(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Device.Path.data()));
  return Own != nullptr && NodeLength(Own) == NodeLength(Asked) && memcmp(Own, Asked, NodeLength(Asked)) == 0;
}

LoadFileDevice *DeviceOf(EFI_LOAD_FILE_PROTOCOL *This) {
  for (LoadFileDevice &Device : gDevices->LoadFiles)
    if (&Device.LoadFile == This) return &Device;
  return nullptr;
}

EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                           BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer) {
  LoadFileDevice *Device = DeviceOf(This);
  if (Device == nullptr || FilePath == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (!BootPolicy) return EFI_UNSUPPORTED;  // a boot device: only boot-policy loads
  if (!Serves(*Device, FilePath)) return EFI_NOT_FOUND;
  size_t Size = Device->Content.size();
  EFI_STATUS Announce = Device->Options.DiskDirectory.empty() ? EFI_BUFFER_TOO_SMALL : EFI_WARN_FILE_SYSTEM;
  if (Buffer == nullptr || *BufferSize < Size) {
    *BufferSize = Size;
    return Announce;
  }
  // A device that breaks off delivers only part of what it announced.
  size_t Delivered = Device->Options.Short ? Size / 2 : Size;
  memcpy(Buffer, Device->Content.data(), Delivered);
  *BufferSize = Delivered;
  if (Device->Options.DiskDirectory.empty()) return EFI_SUCCESS;
  EFI_RAM_DISK_PROTOCOL *Disks = nullptr;
  EFI_BOOT_SERVICES *Bs = gDevices->Owner->BootServices();
  if (EFI_ERROR(Bs->LocateProtocol(&gEfiRamDiskProtocolGuid, nullptr, (void **)&Disks))) return EFI_NOT_FOUND;
  EFI_GUID VirtualDisk = {0x77AB535A, 0x45FC, 0x624B, {0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E}};
  EFI_DEVICE_PATH_PROTOCOL *DiskPath = nullptr;
  gDevices->PendingDirectory = Device->Options.DiskDirectory;
  // The disk covers what arrived, as a driver registers the image it received.
  EFI_STATUS Status =
      Disks->Register((uint64_t)(uintptr_t)Buffer, Delivered, &VirtualDisk,
                      reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Device->Path.data()), &DiskPath);
  gDevices->PendingDirectory.clear();
  if (EFI_ERROR(Status)) return Status;
  Bs->FreePool(DiskPath);
  return EFI_WARN_FILE_SYSTEM;
}

RamDisk *DiskOf(EFI_BLOCK_IO_PROTOCOL *This) {
  for (RamDisk &Disk : gDevices->Disks)
    if (&Disk.BlockIo == This) return &Disk;
  return nullptr;
}

EFI_STATUS EFIAPI DiskReset(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) {
  return EFI_SUCCESS;
}

EFI_STATUS Transfer(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size, VOID *Buffer,
                    bool Write) {
  RamDisk *Disk = DiskOf(This);
  if (Disk == nullptr) return EFI_INVALID_PARAMETER;
  if (MediaId != Disk->Media.MediaId) return EFI_MEDIA_CHANGED;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (Size % kRamDiskBlock != 0) return EFI_BAD_BUFFER_SIZE;
  uint64_t Blocks = Disk->Size / kRamDiskBlock;
  if (Lba > Blocks || Size / kRamDiskBlock > Blocks - Lba) return EFI_INVALID_PARAMETER;
  auto *At = reinterpret_cast<uint8_t *>((uintptr_t)Disk->Base) + Lba * kRamDiskBlock;
  if (Write) {
    memcpy(At, Buffer, Size);
  } else {
    memcpy(Buffer, At, Size);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DiskRead(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size,
                           VOID *Buffer) {
  return Transfer(This, MediaId, Lba, Size, Buffer, false);
}
EFI_STATUS EFIAPI DiskWrite(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size,
                            VOID *Buffer) {
  return Transfer(This, MediaId, Lba, Size, Buffer, true);
}
EFI_STATUS EFIAPI DiskFlush(EFI_BLOCK_IO_PROTOCOL *) {
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegisterRamDisk(UINT64 Base, UINT64 Size, EFI_GUID *Type, EFI_DEVICE_PATH_PROTOCOL *Parent,
                                  EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  if (Base == 0 || Size == 0 || Size % kRamDiskBlock != 0 || Type == nullptr || DevicePath == nullptr ||
      Base + Size < Base)
    return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *Bs = gDevices->Owner->BootServices();
  RamDisk &Disk = gDevices->Disks.emplace_back();
  Disk.Base = Base;
  Disk.Size = Size;
  if (Parent != nullptr) {
    size_t ParentSize = host::DevicePathSize(Parent);
    Disk.Path.assign(reinterpret_cast<uint8_t *>(Parent),
                     reinterpret_cast<uint8_t *>(Parent) + ParentSize - 4);
  }
  MEDIA_RAM_DISK_DEVICE_PATH Node{};
  Node.Header = {MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, {sizeof(Node), 0}};
  uint64_t End = Base + Size - 1;
  memcpy(Node.StartingAddr, &Base, 8);
  memcpy(Node.EndingAddr, &End, 8);
  Node.TypeGuid = *Type;
  const auto *NodeBytes = reinterpret_cast<const uint8_t *>(&Node);
  Disk.Path.insert(Disk.Path.end(), NodeBytes, NodeBytes + sizeof(Node));
  Disk.Path.insert(Disk.Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  Disk.Media = {1, FALSE, TRUE, FALSE, FALSE, FALSE, kRamDiskBlock, 0, Size / kRamDiskBlock - 1, 0, 1, 0};
  Disk.BlockIo = {0x00010000, &Disk.Media, DiskReset, DiskRead, DiskWrite, DiskFlush};
  EFI_STATUS Status =
      Bs->InstallMultipleProtocolInterfaces(&Disk.Handle, &gEfiDevicePathProtocolGuid, Disk.Path.data(),
                                            &gEfiBlockIoProtocolGuid, &Disk.BlockIo, nullptr);
  if (EFI_ERROR(Status)) {
    gDevices->Disks.pop_back();
    return Status;
  }
  if (!gDevices->PendingDirectory.empty()) {
    host_devices::VolumeOptions Volume;
    Volume.HostDirectory = gDevices->PendingDirectory;
    Volume.ReadOnly = true;
    Disk.Files = std::make_unique<host_devices::HostFileSystem>(Bs, Volume);
    EFI_HANDLE Handle = Disk.Handle;
    if (EFI_ERROR(Disk.Files->Install(&Handle))) Disk.Files.reset();
  }
  void *Copy = nullptr;
  if (EFI_ERROR(Bs->AllocatePool(EfiBootServicesData, Disk.Path.size(), &Copy))) return EFI_OUT_OF_RESOURCES;
  memcpy(Copy, Disk.Path.data(), Disk.Path.size());
  *DevicePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Copy);
  Log("ram disk register " + Range(Base, End));
  return EFI_SUCCESS;
}

void RemoveDisk(std::list<RamDisk>::iterator Disk) {
  EFI_BOOT_SERVICES *Bs = gDevices->Owner->BootServices();
  Disk->Files.reset();
  Bs->UninstallMultipleProtocolInterfaces(Disk->Handle, &gEfiDevicePathProtocolGuid, Disk->Path.data(),
                                          &gEfiBlockIoProtocolGuid, &Disk->BlockIo, nullptr);
  gDevices->Disks.erase(Disk);
}

EFI_STATUS EFIAPI UnregisterRamDisk(EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  size_t Size = host::DevicePathSize(DevicePath);
  for (auto Disk = gDevices->Disks.begin(); Disk != gDevices->Disks.end(); ++Disk) {
    // The RAM disk's own path, or any longer path below it.
    if (Size < Disk->Path.size() || memcmp(DevicePath, Disk->Path.data(), Disk->Path.size() - 4) != 0)
      continue;
    Log("ram disk unregister " + Range(Disk->Base, Disk->Base + Disk->Size - 1));
    RemoveDisk(Disk);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

std::vector<uint8_t> ReadHostFile(const std::string &Name) {
  std::ifstream In(Name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}

}  // namespace

bool ParseLoadFileDevice(const std::string &Text, LoadFileDeviceOptions &Device, std::string &Error) {
  // The path's own commas sit inside parentheses: the options follow the last ')'.
  Device = {};
  size_t Close = Text.rfind(')');
  size_t Comma = Text.find(',', Close == std::string::npos ? 0 : Close);
  Device.Path = Text.substr(0, Comma);
  if (Device.Path.empty() || !host_devices::TextToDevicePath(host::Ucs2FromUtf8(Device.Path))) {
    Error = "--load-file needs a device path: " + Device.Path;
    return false;
  }
  while (Comma != std::string::npos) {
    size_t Next = Text.find(',', Comma + 1);
    std::string Item =
        Text.substr(Comma + 1, Next == std::string::npos ? std::string::npos : Next - Comma - 1);
    struct stat St;
    if (Item.rfind("file=", 0) == 0 && stat(Item.c_str() + 5, &St) == 0 && S_ISREG(St.st_mode)) {
      Device.File = Item.substr(5);
    } else if (Item.rfind("disk=", 0) == 0 && stat(Item.c_str() + 5, &St) == 0 && S_ISDIR(St.st_mode)) {
      Device.DiskDirectory = Item.substr(5);
    } else if (Item == "short") {
      Device.Short = true;
    } else {
      Error = "bad --load-file option \"" + Item + "\" (file=HOSTFILE, disk=DIRECTORY, short)";
      return false;
    }
    Comma = Next;
  }
  if (Device.File.empty() == Device.DiskDirectory.empty()) {
    Error = "--load-file needs one of file=HOSTFILE and disk=DIRECTORY";
    return false;
  }
  return true;
}

void InstallLoadFileDevices(host::Platform &P, const BootSupportOptions &Options) {
  if (Options.LoadFiles.empty() && !Options.RamDisk) return;
  auto Self = std::make_shared<Devices>();
  Self->Owner = &P;
  gDevices = Self.get();
  EFI_BOOT_SERVICES *Bs = P.BootServices();
  Self->RamDiskInterface = {RegisterRamDisk, UnregisterRamDisk};
  Bs->InstallProtocolInterface(&Self->RamDiskHandle, &gEfiRamDiskProtocolGuid, EFI_NATIVE_INTERFACE,
                               &Self->RamDiskInterface);
  for (const LoadFileDeviceOptions &Options : Options.LoadFiles) {
    LoadFileDevice &Device = Self->LoadFiles.emplace_back();
    Device.Options = Options;
    Device.Path = *host_devices::TextToDevicePath(host::Ucs2FromUtf8(Options.Path));
    // A disk image of 64 KiB: its bytes stand for the directory the RAM disk serves.
    Device.Content = Options.File.empty() ? std::vector<uint8_t>(64 * 1024) : ReadHostFile(Options.File);
    Device.LoadFile.LoadFile = LoadFile;
    Bs->InstallMultipleProtocolInterfaces(&Device.Handle, &gEfiDevicePathProtocolGuid, Device.Path.data(),
                                          &gEfiLoadFileProtocolGuid, &Device.LoadFile, nullptr);
  }
  P.AtTeardown([Self, &P]() mutable {
    EFI_BOOT_SERVICES *Bs = P.BootServices();
    while (!Self->Disks.empty()) RemoveDisk(Self->Disks.begin());
    for (LoadFileDevice &Device : Self->LoadFiles)
      Bs->UninstallMultipleProtocolInterfaces(Device.Handle, &gEfiDevicePathProtocolGuid, Device.Path.data(),
                                              &gEfiLoadFileProtocolGuid, &Device.LoadFile, nullptr);
    Bs->UninstallProtocolInterface(Self->RamDiskHandle, &gEfiRamDiskProtocolGuid, &Self->RamDiskInterface);
    if (gDevices == Self.get()) gDevices = nullptr;
    Self.reset();
  });
}

}  // namespace host_boot
