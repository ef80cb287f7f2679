// Registers the machine-description options for volumes and disks with zorn-host and
// installs the devices, with the always-present services, on the new platform.
#include <HostDevices/MachineDevices.h>
#include <HostPlatform/Extension.h>
#include <HostPlatform/Platform.h>

#include <cstdio>

namespace {

// Lives as long as the process: images may hold its interfaces until the very end.
host_devices::MachineDevices &Machine() {
  static auto *Devices = new host_devices::MachineDevices;
  return *Devices;
}

host::ExtensionRegistrar gDevices(
    {"devices",
     {{"volume",
       "DIR[,ro][,free=N][,label=L][,bus=B][,port=N][,pci=D.F][,media=hd|cdrom|none][,disk][,usb=VID:PID[:"
       "SERIAL]][,identity=A:B]",
       "a FAT-like file system over a host directory (bus: sata, scsi, usb, nvme, ata; usb=: a USB device of "
       "that identity on a disk of its own)",
       [](const std::string &Value, std::string &Error) {
         host_devices::VolumeSpec Spec;
         if (!host_devices::ParseVolumeSpec(Value, Spec, Error)) return false;
         Machine().Volumes.push_back(Spec);
         return true;
       }},
      {"disk", "IMAGE[,ro][,removable][,block=N][,bus=B][,port=N][,pci=D.F]",
       "a block device over an image file; its GPT or MBR partitions get handles of their own",
       [](const std::string &Value, std::string &Error) {
         host_devices::DiskSpec Spec;
         if (!host_devices::ParseDiskSpec(Value, Spec, Error)) return false;
         Machine().Disks.push_back(Spec);
         return true;
       }}},
     [](host::Platform &P) {
       EFI_STATUS Status = Machine().Install(P.BootServices());
       if (EFI_ERROR(Status) && !Machine().Error.empty())
         std::fprintf(stderr, "zorn-host: %s\n", Machine().Error.c_str());
       // An image file inside a volume's directory is loaded from that volume.
       if (!EFI_ERROR(Status)) {
         P.AddImageLocator(
             [&P](const std::string &Path) { return Machine().FilePathOnVolume(P.BootServices(), Path); });
       }
       return Status;
     }});

}  // namespace
