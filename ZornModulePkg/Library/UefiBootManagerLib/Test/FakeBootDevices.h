// Bootable devices for the enumeration tests: handles with a device path and whichever
// of block I/O, file system, load file, USB I/O, disk information and NVMe pass-thru a
// test asks for, answering with the data it gives.
#pragma once

#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/BlockIo.h>
#include <Protocol/DiskInfo.h>
#include <Protocol/LoadFile.h>
#include <Protocol/NvmExpressPassThru.h>
#include <Protocol/SimpleFileSystem.h>
#include <Protocol/UsbIo.h>

#include <cstring>
#include <list>
#include <string>

#include "DevicePathBytes.h"

namespace bm_test {

// The protocol structs and the path bytes are installed by address, so a device must stay where it
// is once Install has run. The protocol callbacks get back to their device from the address of the
// struct they are called with.
struct FakeDevice {
  EFI_HANDLE Handle = nullptr;
  Bytes DevicePath;
  EFI_BLOCK_IO_MEDIA Media{};
  EFI_BLOCK_IO_PROTOCOL BlockIo{};
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL FileSystem{};
  EFI_LOAD_FILE_PROTOCOL LoadFile{};
  // USB I/O: the descriptor's string indexes 1 to 3 answer these (empty: no string).
  EFI_USB_IO_PROTOCOL UsbIo{};
  std::u16string UsbStrings[3];
  // Disk information: identify (ATA) or inquiry (SCSI) data.
  EFI_DISK_INFO_PROTOCOL DiskInfo{};
  Bytes DiskData;
  // NVMe: the controller's identify data.
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL NvmePassThru{};
  Bytes NvmeIdentify;

  // The first call finds Handle null, which makes the boot services create a handle and store it
  // there; later calls add their interface to that same handle.
  void Install(EFI_GUID *Guid, void *Interface) {
    gBS->InstallProtocolInterface(&Handle, Guid, EFI_NATIVE_INTERFACE, Interface);
  }
};

inline std::list<FakeDevice> &Devices() {
  // A list, because adding a device must not move the ones whose members are already installed.
  static std::list<FakeDevice> All;
  return All;
}

template <typename T>
FakeDevice &OwnerOf(T *Member, T FakeDevice::*Field) {
  // The callbacks receive only a This pointer. It is the address of a member of one device, so
  // comparing addresses finds the device without a back pointer in the protocol struct.
  for (FakeDevice &D : Devices())
    if (&(D.*Field) == Member) return D;
  return Devices().front();
}

inline EFI_STATUS EFIAPI FakeUsbDevice(EFI_USB_IO_PROTOCOL *, EFI_USB_DEVICE_DESCRIPTOR *Descriptor) {
  memset(Descriptor, 0, sizeof(*Descriptor));
  // These indexes are one above the slots in UsbStrings: index 2, the product, reads
  // UsbStrings[1]. Index 0 is not used for text, as USB reserves it for "no string".
  Descriptor->StrManufacturer = 1;
  Descriptor->StrProduct = 2;
  Descriptor->StrSerialNumber = 3;
  return EFI_SUCCESS;
}
inline EFI_STATUS EFIAPI FakeUsbString(EFI_USB_IO_PROTOCOL *This, UINT16 Language, UINT8 Index,
                                       CHAR16 **String) {
  FakeDevice &D = OwnerOf(This, &FakeDevice::UsbIo);
  // Only US English (0x0409) is answered. The range check comes before the lookup because Index -
  // 1 would otherwise leave the array.
  if (Language != 0x0409 || Index < 1 || Index > 3 || D.UsbStrings[Index - 1].empty()) return EFI_NOT_FOUND;
  // The caller gets its own pool copy with the terminator: three characters take (3 + 1) * 2 = 8
  // bytes.
  const std::u16string &Text = D.UsbStrings[Index - 1];
  *String = (CHAR16 *)PoolAllocateCopy((Text.size() + 1) * 2, Text.c_str());
  return EFI_SUCCESS;
}
// Serves both Identify and Inquiry. Size holds the buffer's capacity on entry and the number of
// bytes copied on success.
inline EFI_STATUS EFIAPI FakeDiskData(EFI_DISK_INFO_PROTOCOL *This, VOID *Data, UINT32 *Size) {
  FakeDevice &D = OwnerOf(This, &FakeDevice::DiskInfo);
  if (D.DiskData.empty()) return EFI_DEVICE_ERROR;
  if (*Size < D.DiskData.size()) return EFI_BUFFER_TOO_SMALL;
  memcpy(Data, D.DiskData.data(), D.DiskData.size());
  *Size = (UINT32)D.DiskData.size();
  return EFI_SUCCESS;
}
inline EFI_STATUS EFIAPI FakeNvmePassThru(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *This, UINT32 Namespace,
                                          EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET *Packet, EFI_EVENT) {
  FakeDevice &D = OwnerOf(This, &FakeDevice::NvmePassThru);
  // Identify controller on the admin queue only.
  if (Namespace != 0 || Packet->QueueType != NVME_ADMIN_QUEUE || (Packet->NvmeCmd->Cdw0 & 0xFF) != 6 ||
      Packet->NvmeCmd->Cdw10 != 1 || Packet->TransferLength < 4096 || D.NvmeIdentify.empty())
    return EFI_DEVICE_ERROR;
  // The check above ensures room for 4096 bytes only, so NvmeIdentify must not be longer. Shorter
  // data leaves the rest of the caller's buffer as it was.
  memcpy(Packet->TransferBuffer, D.NvmeIdentify.data(), D.NvmeIdentify.size());
  return EFI_SUCCESS;
}

// Bits to be combined with |. Removable and Partition only set media flags, so they have no effect
// without WithBlockIo.
enum DeviceParts : unsigned {
  WithBlockIo = 1,
  Removable = 2,
  Partition = 4,
  WithFileSystem = 8,
  WithLoadFile = 16,
};

// A new device handle with a device path and the parts named.
inline FakeDevice &AddDevice(const Bytes &DevicePath, unsigned Parts) {
  FakeDevice &D = Devices().emplace_back();
  // The device keeps its own copy and installs that, so the caller's bytes may be a temporary.
  D.DevicePath = DevicePath;
  D.Install(&gEfiDevicePathProtocolGuid, D.DevicePath.data());
  if (Parts & WithBlockIo) {
    D.Media.MediaPresent = TRUE;
    D.Media.RemovableMedia = (Parts & Removable) != 0;
    D.Media.LogicalPartition = (Parts & Partition) != 0;
    D.Media.BlockSize = 512;
    D.BlockIo.Media = &D.Media;
    D.Install(&gEfiBlockIoProtocolGuid, &D.BlockIo);
  }
  // The file system and load file structs are installed zeroed, with null function pointers. They
  // mark the handle as having the protocol; a test that needs a call answered has to fill them in.
  if (Parts & WithFileSystem) D.Install(&gEfiSimpleFileSystemProtocolGuid, &D.FileSystem);
  if (Parts & WithLoadFile) D.Install(&gEfiLoadFileProtocolGuid, &D.LoadFile);
  return D;
}

// An empty string makes its index answer EFI_NOT_FOUND, so a test can leave out one of the three.
inline void GiveUsb(FakeDevice &D, std::u16string Maker, std::u16string Product, std::u16string Serial) {
  D.UsbStrings[0] = Maker;
  D.UsbStrings[1] = Product;
  D.UsbStrings[2] = Serial;
  D.UsbIo.UsbGetDeviceDescriptor = FakeUsbDevice;
  D.UsbIo.UsbGetStringDescriptor = FakeUsbString;
  D.Install(&gEfiUsbIoProtocolGuid, &D.UsbIo);
}

inline void GiveDiskInfo(FakeDevice &D, const EFI_GUID &Interface, const Bytes &Data) {
  // Both functions below return the same bytes, so this GUID is what tells a reader whether they
  // are ATA or SCSI data.
  D.DiskInfo.Interface = Interface;
  D.DiskInfo.Identify = FakeDiskData;
  D.DiskInfo.Inquiry = FakeDiskData;
  D.DiskData = Data;
  D.Install(&gEfiDiskInfoProtocolGuid, &D.DiskInfo);
}

// Empty Identify data makes the identify command fail with EFI_DEVICE_ERROR.
inline void GiveNvme(FakeDevice &D, const Bytes &Identify) {
  D.NvmePassThru.PassThru = FakeNvmePassThru;
  D.NvmeIdentify = Identify;
  D.Install(&gEfiNvmExpressPassThruProtocolGuid, &D.NvmePassThru);
}

// ATA identify data: the text in words whose two characters are swapped.
inline void PutAtaText(Bytes &Identify, size_t Offset, const std::string &Text, size_t Width) {
  std::string Padded = Text;
  // Pads short text with spaces and cuts long text to Width.
  Padded.resize(Width, ' ');
  // Width must be even and Identify must already reach Offset + Width. "ABC" in a width of 4 is
  // padded to "ABC " and stored as "BA C".
  for (size_t I = 0; I < Width; I += 2) {
    Identify[Offset + I] = (uint8_t)Padded[I + 1];
    Identify[Offset + I + 1] = (uint8_t)Padded[I];
  }
}

}  // namespace bm_test
