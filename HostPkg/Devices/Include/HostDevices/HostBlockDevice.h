// Block devices over host image files: block I/O, block I/O 2 and disk I/O on the
// disk's handle, and one child handle per GPT or MBR partition with its hard-drive
// node and partition information. Device paths name a PCI root, a PCI device and the
// bus the machine description chooses.
#pragma once

#include <HostDevices/Common.h>
#include <HostDevices/DevicePathServices.h>

#include <memory>
#include <string>
#include <vector>

namespace host_devices {

enum class BusKind { Sata, Scsi, Usb, Nvme, Ata };

struct DeviceLocation {
  BusKind Bus = BusKind::Sata;
  uint8_t PciDevice = 0x1F;
  uint8_t PciFunction = 2;
  uint16_t Port = 0;  // SATA/USB port, SCSI target, ATA channel*2+drive, NVMe namespace-1
  uint16_t Lun = 0;
};

// PciRoot(0x0)/Pci(dev,fn)/<bus node>, with end node.
Bytes ControllerDevicePath(const DeviceLocation &Location);

enum class VolumeMedia { HardDrive, CdRom, None };
// The path of a host-directory volume that sits on a disk of its own: the controller
// path, then an HD node (partition 1, a GPT signature made from Index) or a CD-ROM node.
Bytes VolumeDevicePath(const DeviceLocation &Location, VolumeMedia Media, uint32_t Index, uint64_t Blocks);

struct DiskOptions {
  std::string ImageFile;
  uint32_t BlockSize = 512;
  bool ReadOnly = false;
  bool Removable = false;
  DeviceLocation Location;
};

class HostBlockDevice {
 public:
  HostBlockDevice(EFI_BOOT_SERVICES *Bs, DiskOptions Options);
  ~HostBlockDevice();
  HostBlockDevice(const HostBlockDevice &) = delete;
  HostBlockDevice &operator=(const HostBlockDevice &) = delete;

  // Opens the image and installs the disk and its partitions. EFI_NOT_FOUND when the
  // image cannot be opened, EFI_BAD_BUFFER_SIZE when it holds less than one block.
  EFI_STATUS Install();
  EFI_HANDLE DiskHandle() const;
  std::vector<EFI_HANDLE> PartitionHandles() const;

  struct Unit;

 private:
  EFI_BOOT_SERVICES *Bs_;
  DiskOptions Options_;
  int Fd_ = -1;
  std::vector<std::unique_ptr<Unit>> Units_;  // the disk first, then its partitions
};

uint32_t Crc32(const void *Data, size_t Size);

}  // namespace host_devices
