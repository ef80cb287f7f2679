// A simple file system over a host directory, with the behaviour of a FAT volume:
// names compared without regard to case, "\\" separators, "." and "..", directory
// reads of EFI_FILE_INFO records, file and volume information. Nothing an image does
// reaches outside the host directory: ".." at the root stays at the root, and
// symbolic links are neither listed nor followed.
#pragma once

#include <HostDevices/Common.h>
#include <Protocol/DevicePath.h>
#include <Protocol/SimpleFileSystem.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host_devices {

struct VolumeOptions {
  std::string HostDirectory;
  bool ReadOnly = false;
  // Free space the volume reports; writes that would grow files past it fail with
  // EFI_VOLUME_FULL. Unset: the host file system's own figures.
  std::optional<uint64_t> FreeSpace;
  std::u16string Label = u"";
  // The device path installed with the file system (with end node); empty: none.
  std::vector<uint8_t> DevicePath;
};

class HostFileSystem {
 public:
  HostFileSystem(EFI_BOOT_SERVICES *Bs, VolumeOptions Options);
  ~HostFileSystem();
  HostFileSystem(const HostFileSystem &) = delete;
  HostFileSystem &operator=(const HostFileSystem &) = delete;

  // Opens the host directory and installs the simple file system (and the device
  // path, when one was given) on *Handle. EFI_NOT_FOUND when the directory is missing.
  EFI_STATUS Install(EFI_HANDLE *Handle);
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Protocol();
  EFI_HANDLE Handle() const;

  // Work done on the host, for tests of the volume's cost.
  struct Counters {
    uint64_t DirectoryScans = 0;  // host directories read in full
    uint64_t HostReads = 0;       // read calls on host files
    uint64_t HostWrites = 0;      // write calls on host files
    uint64_t InfoStatus = 0;      // host status calls made to answer GetInfo
    uint64_t AttributeReads = 0;  // extended-attribute calls (name listings, reads) for stored extras
    uint64_t WritesLost = 0;      // handles closed with held writes the host refused (told on stderr)
    uint64_t OpenHandles = 0;     // file handles open now (the roots OpenVolume gave included)
  };
  Counters Count() const;

  struct Volume;

 private:
  std::unique_ptr<Volume> Volume_;
};

}  // namespace host_devices
