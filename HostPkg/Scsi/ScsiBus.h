// A SCSI bus and disk driver over any extended SCSI pass-thru: on each controller with
// the pass-thru it walks the targets and LUNs, and gives every direct-access device a
// child with its device path (the controller's, then the pass-thru's node) and Block I/O
// through INQUIRY, TEST UNIT READY, READ CAPACITY (10, then 16 beyond 2 TiB), READ and
// WRITE (10, or 16 on a disk that needed READ CAPACITY 16 or past LBA 0xFFFFFFFF) and
// REQUEST SENSE when the pass-thru returned no sense data.
#pragma once

#include <HostPlatform/Platform.h>
#include <Protocol/BlockIo.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/ExtScsiPassThru.h>

#include <list>
#include <memory>
#include <vector>

namespace host_scsi {

class ScsiBusDriver;

struct ScsiDisk {
  EFI_BLOCK_IO_PROTOCOL BlockIo;  // first: members find the disk from This
  EFI_BLOCK_IO_MEDIA Media{};
  ScsiBusDriver *Driver = nullptr;
  EFI_HANDLE Controller = nullptr;
  EFI_HANDLE Handle = nullptr;
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru = nullptr;
  uint8_t Target[TARGET_MAX_BYTES] = {};
  uint64_t Lun = 0;
  bool Sixteen = false;         // READ CAPACITY 16 gave the size: 16-byte commands past 2 TiB
  uint32_t MaxBlocks = 0xFFFF;  // per command; lowered when the pass-thru says so
  std::vector<uint8_t> Path;
};

struct ScsiCommandResult {
  EFI_STATUS Status;
  uint32_t Transferred;
};

class ScsiBusDriver {
 public:
  explicit ScsiBusDriver(host::Platform &P);
  ~ScsiBusDriver();
  EFI_STATUS Install();
  EFI_HANDLE Handle() const { return Handle_; }

  EFI_STATUS Supported(EFI_HANDLE Controller);
  EFI_STATUS Start(EFI_HANDLE Controller);
  EFI_STATUS Stop(EFI_HANDLE Controller, UINTN Count, EFI_HANDLE *Children);

  // One command to the disk's target and LUN; a check condition is turned into a status
  // from its sense key (REQUEST SENSE first when no sense came with it).
  EFI_STATUS Command(ScsiDisk &D, const uint8_t *Cdb, uint8_t CdbLength, bool Write, void *Data,
                     uint32_t Length, uint32_t *Transferred);
  EFI_STATUS Transfer(ScsiDisk &D, bool Write, EFI_LBA Lba, UINTN Size, void *Buffer);
  host::Platform &Platform() { return P_; }

 private:
  EFI_STATUS Probe(EFI_HANDLE Controller, EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru, const uint8_t *Target,
                   uint64_t Lun);
  EFI_STATUS Remove(ScsiDisk &D);
  host::Platform &P_;
  EFI_HANDLE Handle_ = nullptr;
  struct Binding {
    EFI_DRIVER_BINDING_PROTOCOL Protocol;
    ScsiBusDriver *Self;
  } Binding_;
  std::list<std::unique_ptr<ScsiDisk>> Disks_;
};

}  // namespace host_scsi
