// A small platform for the mapping and shell-protocol tests: handles with protocols
// (in the fake boot services' protocol database), a generic device-path-to-text
// interface, a variable store, and builders for device-path nodes.
#pragma once

#include <Guid/FileInfo.h>
#include <Protocol/DevicePath.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/Shell.h>
#include <Protocol/SimpleFileSystem.h>
#include <Protocol/UnicodeCollation.h>
#include <Uefi.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FakeBootServices.h"
#include "FakeCollation.h"
#include "FakeDevicePath.h"

namespace shell_test {

using Bytes = std::vector<uint8_t>;

// Device-path node builders (little-endian fields).
Bytes Node(uint8_t Type, uint8_t SubType, const Bytes &Body);
Bytes PciRoot(uint32_t Uid = 0);
Bytes Pci(uint8_t Device, uint8_t Function);
Bytes Sata(uint16_t Port, uint16_t Multiplier, uint16_t Lun);
Bytes Scsi(uint16_t Pun, uint16_t Lun);
Bytes Usb(uint8_t Port, uint8_t Interface);
Bytes Nvme(uint32_t Namespace, uint64_t Eui);
Bytes HardDrive(uint32_t Partition);
Bytes CdRom(uint32_t BootEntry);
Bytes FilePathNode(const std::u16string &Name);
// The nodes joined, followed by the end node.
Bytes Path(std::initializer_list<Bytes> Nodes);
inline EFI_DEVICE_PATH_PROTOCOL *Dp(Bytes &P) {
  return (EFI_DEVICE_PATH_PROTOCOL *)P.data();
}

std::u16string U(const CHAR16 *Text);

// An in-memory directory tree served through EFI_FILE_PROTOCOL.
struct FakeVolume {
  struct Entry {
    std::u16string Name;
    bool Directory = false;
    std::string Data;
    std::vector<std::unique_ptr<Entry>> Children;
    Entry *Parent = nullptr;
  };
  Entry Root;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL FileSystem{};
  size_t OpenHandles = 0;

  FakeVolume();
  // Adds "a\\b\\c.txt" (directories along the way); a trailing "\\" makes a directory.
  void Add(const std::u16string &Path, const std::string &Data = "");
  Entry *Find(const std::u16string &Path);
};

class Platform {
 public:
  Platform();
  ~Platform();

  zorn_test::FakeBootServices Fake;
  // The device path utilities protocol (the to-text protocol is the platform's own),
  // and the collation interface the shell core compares and matches names with; it
  // is made the command registry's mCollation.
  zorn_test::FakeDevicePathProtocols DevicePaths;
  zorn_test::FakeCollation Collation;

  // A new handle with the given device path; returns it.
  EFI_HANDLE AddHandle(const Bytes &DevicePath);
  void AddProtocol(EFI_HANDLE Handle, EFI_GUID *Guid, void *Interface);
  // A handle with a device path and a simple file system over the volume.
  EFI_HANDLE AddVolume(const Bytes &DevicePath, FakeVolume &Volume);
  // A handle with a device path and a (dummy) block I/O interface.
  EFI_HANDLE AddBlockDevice(const Bytes &DevicePath);

  // Variables: name -> {attributes, raw bytes}, per vendor GUID (as text).
  struct Variable {
    uint32_t Attributes;
    Bytes Data;
  };
  std::map<std::pair<std::string, std::u16string>, Variable> Variables;
  std::vector<std::pair<std::string, std::u16string>> VariableOrder;
  EFI_STATUS FailVariableWrites = EFI_SUCCESS;
  std::u16string VariableText(EFI_GUID *Guid, const std::u16string &Name);
  bool HasVariable(EFI_GUID *Guid, const std::u16string &Name);

  // Handles made by AddHandle, with the device path bytes they carry; their
  // protocols are in the fake boot services' protocol database.
  struct HandleRecord {
    Bytes DevicePath;
  };
  std::vector<std::unique_ptr<HandleRecord>> Handles;

  // Images: LoadImage makes a handle with a loaded-image interface of this code type;
  // StartImage records the arguments it was started with and answers StartStatus.
  EFI_MEMORY_TYPE NextImageCodeType = EfiLoaderCode;
  EFI_STATUS StartStatus = EFI_SUCCESS;
  std::vector<std::u16string> StartedArguments;
  std::u16string StartedPathText;
  size_t Unloaded = 0;
  std::vector<std::unique_ptr<EFI_LOADED_IMAGE_PROTOCOL>> LoadedImages;
  uint8_t BlockIoDummy[8] = {};

  static Platform *Current;
  static std::string GuidKey(const EFI_GUID *Guid);
};

// The text a device path gets from the fake to-text interface.
std::u16string PathText(const EFI_DEVICE_PATH_PROTOCOL *Path);

}  // namespace shell_test
