// Device-path utilities, device path to text and text to device path, as the three
// protocols and as hosted helpers for the rest of the host platform.
#pragma once

#include <HostDevices/Common.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DevicePathFromText.h>
#include <Protocol/DevicePathToText.h>
#include <Protocol/DevicePathUtilities.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host_devices {

using Bytes = std::vector<uint8_t>;

// Byte size of a device path including its end node (all instances); 0 when the path
// is null or malformed (a node shorter than its header, or no end within the limit).
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path, size_t Limit = 1u << 20);
inline size_t NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return static_cast<size_t>(Node->Length[0]) | (static_cast<size_t>(Node->Length[1]) << 8);
}
inline const EFI_DEVICE_PATH_PROTOCOL *NextNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const uint8_t *>(Node) +
                                                            NodeLength(Node));
}
inline bool IsEndNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == END_DEVICE_PATH_TYPE;
}
inline bool IsEndEntire(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// Builds device paths node by node; Path() gives the bytes with the end node.
class DevicePathBuilder {
 public:
  DevicePathBuilder() = default;
  explicit DevicePathBuilder(const EFI_DEVICE_PATH_PROTOCOL *Prefix);
  DevicePathBuilder &Node(uint8_t Type, uint8_t SubType, const void *Body, size_t BodySize);
  DevicePathBuilder &RawNode(const Bytes &Node);
  DevicePathBuilder &Pci(uint8_t Device, uint8_t Function);
  DevicePathBuilder &PciRoot(uint32_t Uid);
  DevicePathBuilder &Sata(uint16_t Port, uint16_t Multiplier, uint16_t Lun);
  DevicePathBuilder &Scsi(uint16_t Pun, uint16_t Lun);
  DevicePathBuilder &Usb(uint8_t Port, uint8_t Interface);
  DevicePathBuilder &Nvme(uint32_t Namespace, uint64_t Eui);
  DevicePathBuilder &Ata(uint8_t PrimarySecondary, uint8_t SlaveMaster, uint16_t Lun);
  DevicePathBuilder &HardDrive(uint32_t Number, uint64_t Start, uint64_t Size, const uint8_t Signature[16],
                               uint8_t MbrType, uint8_t SignatureType);
  DevicePathBuilder &CdRom(uint32_t BootEntry, uint64_t Start, uint64_t Size);
  DevicePathBuilder &FilePath(std::u16string_view Name);
  DevicePathBuilder &VendorHardware(const EFI_GUID &Guid, const Bytes &Data = {});
  Bytes Path() const;
  const EFI_DEVICE_PATH_PROTOCOL *Data() {
    Cache_ = Path();
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Cache_.data());
  }

 private:
  Bytes Nodes_;
  Bytes Cache_;
};

// Text of one node or of a whole path (instances separated by ","); the empty text for
// a null or malformed path.
std::u16string DeviceNodeToText(const EFI_DEVICE_PATH_PROTOCOL *Node, bool DisplayOnly, bool AllowShortcuts);
std::u16string DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *Path, bool DisplayOnly, bool AllowShortcuts);
// The node (without end node) or the path (with end node) that a text names.
std::optional<Bytes> TextToDeviceNode(std::u16string_view Text);
std::optional<Bytes> TextToDevicePath(std::u16string_view Text);

// The three protocols. Their members carry no instance pointer, so the buffers they
// return come from the boot-services table of the most recently built instance.
class DevicePathServices {
 public:
  explicit DevicePathServices(EFI_BOOT_SERVICES *Bs);
  ~DevicePathServices();
  DevicePathServices(const DevicePathServices &) = delete;
  DevicePathServices &operator=(const DevicePathServices &) = delete;

  // Installs all three on *Handle (a new handle when null).
  EFI_STATUS Install(EFI_HANDLE *Handle);

  EFI_DEVICE_PATH_UTILITIES_PROTOCOL Utilities{};
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL ToText{};
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL FromText{};

  static EFI_BOOT_SERVICES *BootServices;

 private:
  EFI_BOOT_SERVICES *Bs_;
  EFI_HANDLE Handle_ = nullptr;
};

}  // namespace host_devices
