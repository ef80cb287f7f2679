// The devices of a machine description: volumes over host directories, disks over
// image files, and the services every machine has (device-path utilities and text,
// Unicode collation, HII). Option values read as
//   volume DIR[,ro][,free=BYTES][,label=NAME][,bus=sata|scsi|usb|nvme|ata][,port=N]
//          [,pci=DEV.FN][,media=hd|cdrom|none][,disk][,usb=VID:PID[:SERIAL]][,identity=A:B]
//   disk IMAGE[,ro][,removable][,block=BYTES][,bus=...][,port=N][,pci=DEV.FN]
#pragma once

#include <HostDevices/DevicePathServices.h>
#include <HostDevices/HiiServices.h>
#include <HostDevices/HostBlockDevice.h>
#include <HostDevices/HostFileSystem.h>
#include <HostDevices/UnicodeCollationService.h>

#include <HostDevices/DiskIdentity.h>
#include <HostDevices/UsbIoDevice.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host_devices {

struct VolumeSpec {
  VolumeOptions Options;
  DeviceLocation Location;
  bool PortGiven = false;
  VolumeMedia Media = VolumeMedia::HardDrive;
  // The volume is the partition of a disk of its own: block I/O on the disk's path (the
  // volume's path without its last node) and on the volume's handle (a logical
  // partition). Their blocks read as zeros.
  bool OwnDisk = false;
  // usb=VID:PID[:SERIAL] (bus usb, implies disk): the disk's handle carries USB I/O.
  std::optional<UsbIdentity> Usb;
  // identity=A:B (implies disk): what the disk's controller driver reports about it
  // (DiskIdentity.h); one such volume per NVMe controller.
  std::optional<DiskIdentity> Identity;
};

// The block devices of a volume on a disk of its own.
struct VolumeDisk;

struct DiskSpec {
  DiskOptions Options;
  bool PortGiven = false;
};

// Parse one option value; false with Error set when it is malformed.
bool ParseVolumeSpec(const std::string &Value, VolumeSpec &Spec, std::string &Error);
bool ParseDiskSpec(const std::string &Value, DiskSpec &Spec, std::string &Error);

class MachineDevices {
 public:
  std::vector<VolumeSpec> Volumes;
  std::vector<DiskSpec> Disks;
  bool Services = true;

  // Installs the services, then the disks, then the volumes. Devices on one bus without
  // an explicit port get consecutive ports, so that every device path differs.
  EFI_STATUS Install(EFI_BOOT_SERVICES *Bs);
  std::string Error;  // what failed, after Install returned an error

  // The device path of the host file HostPath as an installed volume serves it: the
  // volume's device path, a file-path node with the name inside the volume ("\\"
  // separated), the end node. Empty when no volume's directory holds the file.
  std::vector<uint8_t> FilePathOnVolume(EFI_BOOT_SERVICES *Bs, const std::string &HostPath) const;

  std::vector<std::unique_ptr<HostFileSystem>> FileSystems;
  std::vector<std::unique_ptr<HostBlockDevice>> BlockDevices;
  std::vector<std::unique_ptr<VolumeDisk>> VolumeDisks;
  std::vector<std::unique_ptr<UsbIoDevice>> UsbDevices;
  std::vector<std::unique_ptr<DiskIdentityDevice>> DiskIdentities;
  MachineDevices();
  ~MachineDevices();
  std::unique_ptr<DevicePathServices> DevicePaths;
  std::unique_ptr<UnicodeCollationService> Collation;
  std::unique_ptr<HiiServices> Hii;
};

}  // namespace host_devices
