// Registers the machine-description options for volumes and disks with zorn-host and
// installs the devices, with the always-present services, on the new platform.
#include <HostDevices/MachineDevices.h>
#include <HostPlatform/Extension.h>
#include <HostPlatform/Platform.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

// Lives as long as the process: images may hold its interfaces until the very end.
host_devices::MachineDevices &Machine() {
  static auto *Devices = new host_devices::MachineDevices;
  return *Devices;
}

// An image file inside a volume's directory is loaded from that volume: the volume's
// device path, then a file-path node with the name inside the volume.
std::vector<uint8_t> VolumeFilePath(const std::string &HostPath) {
  namespace fs = std::filesystem;
  std::error_code Error;
  fs::path File = fs::weakly_canonical(fs::absolute(HostPath, Error), Error);
  if (Error) return {};
  host_devices::MachineDevices &Devices = Machine();
  for (size_t Index = 0; Index < Devices.FileSystems.size() && Index < Devices.Volumes.size(); Index++) {
    fs::path Root = fs::weakly_canonical(fs::absolute(Devices.Volumes[Index].Options.HostDirectory, Error), Error);
    if (Error) continue;
    fs::path Inside = File.lexically_relative(Root);
    if (Inside.empty() || *Inside.begin() == "..") continue;
    std::u16string Name;
    for (const fs::path &Part : Inside) Name += u"\\" + host::Ucs2FromUtf8(Part.string());
    EFI_DEVICE_PATH_PROTOCOL *Device = nullptr;
    EFI_BOOT_SERVICES *Bs = host::Platform::Current()->BootServices();
    if (EFI_ERROR(Bs->HandleProtocol(Devices.FileSystems[Index]->Handle(), &gEfiDevicePathProtocolGuid,
                                     (void **)&Device)) ||
        Device == nullptr)
      continue;
    size_t DeviceSize = host::DevicePathSize(Device);
    if (DeviceSize < 4) continue;
    std::vector<uint8_t> Path(reinterpret_cast<const uint8_t *>(Device),
                              reinterpret_cast<const uint8_t *>(Device) + DeviceSize - 4);
    std::vector<uint8_t> FileNode = host::FilePathDevicePath(Name);
    Path.insert(Path.end(), FileNode.begin(), FileNode.end());
    return Path;
  }
  return {};
}

host::ExtensionRegistrar gDevices(
    {"devices",
     {{"volume", "DIR[,ro][,free=N][,label=L][,bus=B][,port=N][,pci=D.F][,media=hd|cdrom|none]",
       "a FAT-like file system over a host directory (bus: sata, scsi, usb, nvme, ata)",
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
       if (!EFI_ERROR(Status)) P.AddImageLocator(VolumeFilePath);
       return Status;
     }});

}  // namespace
