// What a disk controller's driver tells about a volume's disk: the disk-information
// interface on the disk's handle (ATA identify data on the sata and ata buses, SCSI
// inquiry data on scsi) or, on nvme, the NVM Express pass-thru interface on a controller
// handle above the namespace, answering the controller's identify command.
#pragma once

#include <HostDevices/Common.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace host_devices {

enum class BusKind;

// "A:B": model and serial (sata, ata, nvme) or vendor and product (scsi). Each is
// stored at its field's width, padded with blanks: no zero byte ends it.
struct DiskIdentity {
  std::string First;
  std::string Second;
};

bool ParseDiskIdentity(const std::string &Text, DiskIdentity &Identity, std::string &Error);

class DiskIdentityDevice {
 public:
  DiskIdentityDevice(BusKind Bus, const DiskIdentity &Identity);
  ~DiskIdentityDevice();
  DiskIdentityDevice(const DiskIdentityDevice &) = delete;
  DiskIdentityDevice &operator=(const DiskIdentityDevice &) = delete;

  // Disk is the whole disk's handle and DiskPath its device path (with end node).
  EFI_STATUS Install(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Disk, const std::vector<uint8_t> &DiskPath);

  struct State;

 private:
  std::unique_ptr<State> State_;
};

}  // namespace host_devices
