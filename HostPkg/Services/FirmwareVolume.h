// A firmware volume file as the firmware-volume interface on a handle of its own, and a
// HOB list file as the HOB-list configuration table. zorn-host's "--fv" and "--hob-list".
#pragma once

#include <HostPlatform/Platform.h>

#include <cstdint>
#include <string>
#include <vector>

namespace host_services {

// One file of an FFS2 volume: its name, type and sections (type, body).
struct VolumeFile {
  EFI_GUID Name;
  uint8_t Type;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> Sections;
};

// Parses an FFS2 volume; false with Error on anything that does not fit its bounds.
bool ParseVolume(const std::vector<uint8_t> &Bytes, std::vector<VolumeFile> &Files, std::string &Error);

// Installs the volume's interface (with a memory-mapped device path) on a new handle;
// images that zorn-host loads afterwards take that handle as their device.
EFI_STATUS InstallVolume(host::Platform &P, const std::vector<uint8_t> &Bytes, std::string &Error);
// Installs Bytes (a binary HOB list ending in the end HOB) as the HOB-list table.
EFI_STATUS InstallHobList(host::Platform &P, const std::vector<uint8_t> &Bytes, std::string &Error);

}  // namespace host_services
