// Descriptions of bootable devices: "UEFI " and the first description a builder finds
// (USB strings, disk identify or inquiry data, network, load file, NVMe identify data,
// the kind of device).
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerLib.h>
#include <Library/BootManagerRoutines.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/BlockIo.h>
#include <Protocol/DiskInfo.h>
#include <Protocol/LoadFile.h>
#include <Protocol/NvmExpressPassThru.h>
#include <Protocol/SimpleFileSystem.h>
#include <Protocol/UsbIo.h>

namespace {

// Turns a device handle into a readable name that starts with "UEFI ". A fixed list of builders is
// tried in order; each one looks at the handle's protocols or device path and returns pool text,
// or NULL to pass the handle on to the next. The first text found wins, gets the prefix, and
// belongs to the caller. Builders that join fields clean up the padding with BmSqueezeSpaces
// before they return.
constexpr UINT16 kUsbEnglish = 0x0409;
constexpr UINTN kIdentifySize = 512;
constexpr UINTN kInquirySize = 96;
constexpr UINTN kNvmeIdentifySize = 4096;
constexpr UINT64 kNvmeTimeout = 50000000;  // 5 s in 100 ns units

BOOLEAN SameGuid(CONST EFI_GUID &A, CONST EFI_GUID &B) {
  return MemCompare(&A, &B, sizeof(EFI_GUID)) == 0;
}

// A missing protocol gives NULL, which most builders take as the sign that the device is not
// theirs.
template <typename T>
T *HandleInterface(EFI_HANDLE Handle, EFI_GUID *Guid) {
  VOID *Interface = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, Guid, &Interface))) return NULL;
  return static_cast<T *>(Interface);
}

// Fixed texts are copied too, because BmBootDescription frees whatever a builder returns. StrSize
// includes the terminator.
CHAR16 *CopyText(CONST CHAR16 *Text) {
  return static_cast<CHAR16 *>(PoolAllocateCopy(StrSize(Text), Text));
}

// Characters of an ASCII field of Width bytes, up to its first zero byte.
UINTN AppendAsciiField(CHAR16 *Out, CONST UINT8 *Field, UINTN Width) {
  // No terminator is written, so the caller's buffer has to supply the zero after the last field.
  UINTN Count = 0;
  while (Count < Width && Field[Count] != 0) {
    Out[Count] = Field[Count];
    Count++;
  }
  return Count;
}

// Joins manufacturer, product and serial number with blanks. A string that can't be read is left
// out, but if all three are missing or empty, the next builder gets its turn.
CHAR16 *UsbDescription(EFI_HANDLE Handle) {
  EFI_USB_IO_PROTOCOL *UsbIo = HandleInterface<EFI_USB_IO_PROTOCOL>(Handle, &gEfiUsbIoProtocolGuid);
  if (UsbIo == NULL) return NULL;
  EFI_USB_DEVICE_DESCRIPTOR Device;
  if (EFI_ERROR(UsbIo->UsbGetDeviceDescriptor(UsbIo, &Device))) return NULL;
  CONST UINT8 Indexes[3] = {Device.StrManufacturer, Device.StrProduct, Device.StrSerialNumber};
  zorn::PoolString Strings[3];
  UINTN Total = 0;
  BOOLEAN Any = FALSE;
  for (UINTN Index = 0; Index < 3; Index++) {
    if (EFI_ERROR(UsbIo->UsbGetStringDescriptor(UsbIo, kUsbEnglish, Indexes[Index], Strings[Index].out())))
      Strings[Index].reset();
    if (Strings[Index] && Strings[Index][0] != 0) Any = TRUE;
    // Each size includes a terminator, and those three places cover the two blanks and the final
    // zero. "Disk", "Key" and "7" take 10 + 8 + 4 = 22 bytes, or 11 characters, just what "Disk
    // Key 7" needs; the allocation adds one to spare.
    Total += Strings[Index] ? StrSize(Strings[Index].get()) : sizeof(CHAR16);
  }
  if (!Any) return NULL;
  zorn::PoolString Text = zorn::PoolAllocArray<CHAR16>(Total / sizeof(CHAR16) + 1);
  if (!Text) return NULL;
  for (UINTN Index = 0; Index < 3; Index++) {
    if (Strings[Index]) WideAppendChecked(Text.get(), Total / sizeof(CHAR16) + 1, Strings[Index].get());
    if (Index < 2) WideAppendChecked(Text.get(), Total / sizeof(CHAR16) + 1, u" ");
  }
  // Missing strings leave blanks next to each other, which are merged here.
  BmSqueezeSpaces(Text.get());
  return Text.release();
}

// The interface GUID decides which command the data comes from. An interface not listed here, or a
// failed command, leaves the device to the later builders.
CHAR16 *DiskInfoDescription(EFI_HANDLE Handle) {
  EFI_DISK_INFO_PROTOCOL *Info = HandleInterface<EFI_DISK_INFO_PROTOCOL>(Handle, &gEfiDiskInfoProtocolGuid);
  if (Info == NULL) return NULL;
  if (SameGuid(Info->Interface, gEfiDiskInfoAhciInterfaceGuid) ||
      SameGuid(Info->Interface, gEfiDiskInfoIdeInterfaceGuid)) {
    UINT8 Identify[kIdentifySize] = {};
    UINT32 Size = sizeof(Identify);
    if (EFI_ERROR(Info->Identify(Info, Identify, &Size))) return NULL;
    // 40 model characters (bytes 54 to 93), a blank, 20 serial characters (bytes 20 to
    // 39); each 16-bit word holds its two characters swapped.
    zorn::PoolString Text = zorn::PoolAllocArray<CHAR16>(62);
    if (!Text) return NULL;
    // Bytes "iDks" come out as "Disk": index 0 takes byte 55 and index 1 takes byte 54, then 57
    // and 56 follow. The serial number below is handled the same way from index 41 on.
    for (UINTN Index = 0; Index < 40; Index += 2) {
      Text[Index] = Identify[54 + Index + 1];
      Text[Index + 1] = Identify[54 + Index];
    }
    Text[40] = u' ';
    for (UINTN Index = 0; Index < 20; Index += 2) {
      Text[41 + Index] = Identify[20 + Index + 1];
      Text[41 + Index + 1] = Identify[20 + Index];
    }
    // A zero byte inside a field ends the text there, as it would end a string.
    BmSqueezeSpaces(Text.get());
    return Text.release();
  }
  if (SameGuid(Info->Interface, gEfiDiskInfoScsiInterfaceGuid)) {
    UINT8 Inquiry[kInquirySize] = {};
    UINT32 Size = sizeof(Inquiry);
    if (EFI_ERROR(Info->Inquiry(Info, Inquiry, &Size))) return NULL;
    // Vendor (bytes 8 to 15) and product (16 to 31) at their widths: padded fields have
    // no zero byte.
    zorn::PoolString Text = zorn::PoolAllocArray<CHAR16>(26);
    if (!Text) return NULL;
    // At is the number of characters really copied, so a vendor field that ends after 3 bytes puts
    // the blank at index 3. At full width the text takes 8 + 1 + 16 characters, and the 26th is
    // for the terminator.
    UINTN At = AppendAsciiField(Text.get(), Inquiry + 8, 8);
    Text[At++] = u' ';
    AppendAsciiField(Text.get() + At, Inquiry + 16, 16);
    BmSqueezeSpaces(Text.get());
    return Text.release();
  }
  if (SameGuid(Info->Interface, gEfiDiskInfoSdMmcInterfaceGuid)) {
    for (EFI_DEVICE_PATH_PROTOCOL *Node = GetHandleDevicePath(Handle); Node != NULL && !NodeIsEndType(Node);
         Node = NodeNext(Node)) {
      // Only the first messaging node counts: if it is neither SD nor eMMC, the search ends.
      if (DevicePathType(Node) != MESSAGING_DEVICE_PATH) continue;
      if (DevicePathSubType(Node) == MSG_SD_DP) return CopyText(u"SD Device");
      if (DevicePathSubType(Node) == MSG_EMMC_DP) return CopyText(u"eMMC Device");
      return NULL;
    }
  }
  return NULL;
}

// Needs both a load-file protocol and a MAC node in the device path. The nodes after the MAC then
// decide the wording.
CHAR16 *NetworkDescription(EFI_HANDLE Handle) {
  VOID *LoadFile = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiLoadFileProtocolGuid, &LoadFile))) return NULL;
  EFI_DEVICE_PATH_PROTOCOL *Node = GetHandleDevicePath(Handle);
  if (Node == NULL) return NULL;
  while (!NodeIsEndType(Node) &&
         !(DevicePathType(Node) == MESSAGING_DEVICE_PATH && DevicePathSubType(Node) == MSG_MAC_ADDR_DP))
    Node = NodeNext(Node);
  // The 4-byte node header and the 6 address bytes printed below must fit in the node.
  if (NodeIsEndType(Node) || NodeLength(Node) < 4 + 6) return NULL;
  CONST UINT8 *Mac = reinterpret_cast<CONST UINT8 *>(Node) + 4;
  Node = NodeNext(Node);
  // Node is captured by reference, so the test follows each move along the path. The end check
  // comes first, so the cursor never steps past the end node.
  auto At = [&](UINT8 SubType) {
    return !NodeIsEndType(Node) && DevicePathType(Node) == MESSAGING_DEVICE_PATH &&
           DevicePathSubType(Node) == SubType;
  };
  BOOLEAN Vlan = FALSE;
  UINT16 VlanId = 0;
  // The nodes from here on are optional but expected in this order: VLAN, Wi-Fi, IP, DNS, URI.
  // MAC, IPv6, DNS, URI gives "HTTPv6"; a MAC alone gives "PXEv4".
  if (At(MSG_VLAN_DP) && NodeLength(Node) >= 6) {
    Vlan = TRUE;
    VlanId = LoadU16Unaligned(reinterpret_cast<CONST UINT16 *>(reinterpret_cast<CONST UINT8 *>(Node) + 4));
    Node = NodeNext(Node);
  }
  if (At(MSG_WIFI_DP)) Node = NodeNext(Node);
  UINTN Version = 4;
  if (At(MSG_IPv4_DP)) {
    Node = NodeNext(Node);
  } else if (At(MSG_IPv6_DP)) {
    Version = 6;
    Node = NodeNext(Node);
  }
  if (At(MSG_DNS_DP)) Node = NodeNext(Node);
  CONST CHAR16 *Kind = At(MSG_URI_DP) ? u"HTTP" : u"PXE";
  // In bytes, so 36 characters. The longest text, HTTP with a five-digit VLAN number, takes 35 and
  // the terminator.
  constexpr UINTN kSize = 72;
  zorn::PoolString Text(static_cast<CHAR16 *>(PoolAllocZeroed(kSize)));
  if (!Text) return NULL;
  if (Vlan) {
    WideFormat(Text.get(), kSize, u"%sv%d (MAC:%02x%02x%02x%02x%02x%02x VLAN%d)", Kind, Version, Mac[0],
               Mac[1], Mac[2], Mac[3], Mac[4], Mac[5], (UINTN)VlanId);
  } else {
    WideFormat(Text.get(), kSize, u"%sv%d (MAC:%02x%02x%02x%02x%02x%02x)", Kind, Version, Mac[0], Mac[1],
               Mac[2], Mac[3], Mac[4], Mac[5]);
  }
  return Text.release();
}

// Uses the text of the first file path node. Network devices have load file as well, but those
// with a MAC node have been named before this builder runs.
CHAR16 *LoadFileDescription(EFI_HANDLE Handle) {
  VOID *LoadFile = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiLoadFileProtocolGuid, &LoadFile))) return NULL;
  for (EFI_DEVICE_PATH_PROTOCOL *Node = GetHandleDevicePath(Handle); Node != NULL && !NodeIsEndType(Node);
       Node = NodeNext(Node)) {
    if (DevicePathType(Node) != MEDIA_DEVICE_PATH || DevicePathSubType(Node) != MEDIA_FILEPATH_DP) continue;
    // The node's text, terminated within the node even when the node holds no NUL.
    UINTN Characters = (NodeLength(Node) - 4) / sizeof(CHAR16);
    zorn::PoolString Text = zorn::PoolAllocArray<CHAR16>(Characters + 1);
    if (!Text) return NULL;
    MemCopy(Text.get(), reinterpret_cast<CONST UINT8 *>(Node) + 4, Characters * sizeof(CHAR16));
    return Text.release();
  }
  return NULL;
}

CHAR16 *NvmeDescription(EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Remaining = GetHandleDevicePath(Handle);
  if (Remaining == NULL) return NULL;
  EFI_HANDLE Controller = NULL;
  // The search moves Remaining to the first node after the controller's path, and that must be the
  // namespace node. Its 8 bytes are the header and the 32-bit namespace number.
  if (EFI_ERROR(gBS->LocateDevicePath(&gEfiNvmExpressPassThruProtocolGuid, &Remaining, &Controller)))
    return NULL;
  if (DevicePathType(Remaining) != MESSAGING_DEVICE_PATH ||
      DevicePathSubType(Remaining) != MSG_NVME_NAMESPACE_DP || NodeLength(Remaining) < 8)
    return NULL;
  UINT32 NamespaceId =
      LoadU32Unaligned(reinterpret_cast<CONST UINT32 *>(reinterpret_cast<CONST UINT8 *>(Remaining) + 4));
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru =
      HandleInterface<EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL>(Controller, &gEfiNvmExpressPassThruProtocolGuid);
  ASSERT(PassThru != NULL);
  if (PassThru == NULL) return NULL;
  zorn::PoolPtr<UINT8[]> Identify = zorn::PoolAllocArray<UINT8>(kNvmeIdentifySize);
  if (!Identify) return NULL;
  EFI_NVM_EXPRESS_COMMAND Command{};
  Command.Cdw0 = 6;  // Identify
  Command.Nsid = 0;
  Command.Cdw10 = 1;  // the controller
  Command.Flags = CDW10_VALID;
  EFI_NVM_EXPRESS_COMPLETION Completion{};
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET Packet{};
  Packet.CommandTimeout = kNvmeTimeout;
  Packet.TransferBuffer = Identify.get();
  Packet.TransferLength = kNvmeIdentifySize;
  Packet.QueueType = NVME_ADMIN_QUEUE;
  Packet.NvmeCmd = &Command;
  Packet.NvmeCompletion = &Completion;
  // Without an event the command is carried out before the call returns, so the command,
  // completion and packet may live on the stack.
  if (EFI_ERROR(PassThru->PassThru(PassThru, 0, &Packet, NULL))) return NULL;
  constexpr UINTN kSize = 202;
  zorn::PoolString Text(static_cast<CHAR16 *>(PoolAllocZeroed(kSize)));
  if (!Text) return NULL;
  // Model (offset 24, 40 bytes) and serial (offset 4, 20 bytes), each with a blank.
  UINTN At = AppendAsciiField(Text.get(), &Identify[24], 40);
  Text[At++] = u' ';
  At += AppendAsciiField(Text.get() + At, &Identify[4], 20);
  Text[At++] = u' ';
  // The room left shrinks by two bytes for each character used: with full fields At is 62, so 202
  // - 124 = 78 bytes remain, plenty for ten digits. The number tells apart namespaces of one
  // controller, which share model and serial.
  WideNumberToText(Text.get() + At, kSize - At * sizeof(CHAR16), 0, NamespaceId, 0);
  BmSqueezeSpaces(Text.get());
  return Text.release();
}

// The fallback walks the device path and returns at the first node that settles the kind of
// device. If none does, the presence of a file system decides.
CHAR16 *MiscDescription(EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Node = GetHandleDevicePath(Handle);
  ASSERT(Node != NULL);
  if (Node == NULL) return CopyText(u"Misc Device");
  EFI_BLOCK_IO_PROTOCOL *BlockIo = HandleInterface<EFI_BLOCK_IO_PROTOCOL>(Handle, &gEfiBlockIoProtocolGuid);
  // Without block I/O or media information the device counts as fixed.
  BOOLEAN Removable = BlockIo != NULL && BlockIo->Media != NULL && BlockIo->Media->RemovableMedia;
  for (; !NodeIsEndType(Node); Node = NodeNext(Node)) {
    UINT8 Type = DevicePathType(Node);
    UINT8 SubType = DevicePathSubType(Node);
    // Bytes 6 and 7 are the upper half of the hardware ID, which holds the product number; 0x0604
    // is the PNP number of a floppy controller.
    if (Type == ACPI_DEVICE_PATH && NodeLength(Node) >= 8 &&
        LoadU16Unaligned(reinterpret_cast<CONST UINT16 *>(reinterpret_cast<CONST UINT8 *>(Node) + 6)) ==
            0x0604)
      return CopyText(u"Floppy");
    if (Type == HARDWARE_DEVICE_PATH && SubType == HW_CONTROLLER_DP) {
      if (BlockIo == NULL) return CopyText(u"Misc Device");
      return CopyText(Removable ? u"Removable Disk" : u"Hard Drive");
    }
    if (Type != MESSAGING_DEVICE_PATH) continue;
    // Only the last messaging node before the end (logical units after it skipped).
    EFI_DEVICE_PATH_PROTOCOL *After = NodeNext(Node);
    while (!NodeIsEndType(After) && DevicePathType(After) == MESSAGING_DEVICE_PATH &&
           DevicePathSubType(After) == MSG_DEVICE_LOGICAL_UNIT_DP)
      After = NodeNext(After);
    // With two USB nodes in a row, as behind a hub, the first is passed over and the second
    // decides. A SATA node followed only by a logical unit still counts as the last one.
    if (!NodeIsEndType(After)) continue;
    if (SubType == MSG_ATAPI_DP || SubType == MSG_SATA_DP) {
      ASSERT(BlockIo != NULL);
      return CopyText(Removable ? u"DVD/CDROM" : u"Hard Drive");
    }
    if (SubType == MSG_SCSI_DP) return CopyText(u"SCSI Device");
    if (SubType == MSG_USB_DP) return CopyText(u"USB Device");
  }
  VOID *FileSystem = NULL;
  if (!EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid, &FileSystem)))
    return CopyText(u"Non-Block Boot Device");
  return CopyText(u"Misc Device");
}

typedef CHAR16 *(*DescriptionBuilder)(EFI_HANDLE Handle);

// The order matters. MiscDescription answers for nearly any handle and must stay last, and
// NetworkDescription must precede LoadFileDescription because both accept load-file devices.
CONST DescriptionBuilder kBuilders[] = {UsbDescription,      DiskInfoDescription, NetworkDescription,
                                        LoadFileDescription, NvmeDescription,     MiscDescription};

}  // namespace

extern "C" {

// Works in place, since the write position never gets ahead of the read position. Blanks at the
// start vanish and each run shrinks to one, also at the end: "  Disk   7 " becomes "Disk 7 " with
// its last blank.
VOID EFIAPI BmSqueezeSpaces(CHAR16 *String) {
  if (String == NULL) return;
  CHAR16 *Out = String;
  BOOLEAN AfterBlank = TRUE;  // drops blanks at the start
  for (CONST CHAR16 *In = String; *In != 0; In++) {
    if (*In == u' ') {
      if (AfterBlank) continue;
      AfterBlank = TRUE;
    } else {
      AfterBlank = FALSE;
    }
    *Out++ = *In;
  }
  *Out = 0;
}

CHAR16 *EFIAPI BmBootDescription(EFI_HANDLE Handle) {
  for (DescriptionBuilder Builder : kBuilders) {
    zorn::PoolString Found(Builder(Handle));
    if (!Found) continue;
    // The 12 extra bytes hold the five characters of "UEFI " and one spare; StrSize already counts
    // the terminator. "Floppy" gives 14 + 12 = 26 bytes, or 13 characters, for the 12 that are
    // needed.
    UINTN Size = StrSize(Found.get()) + 12;
    zorn::PoolString Text(static_cast<CHAR16 *>(PoolAllocZeroed(Size)));
    // A lack of memory ends the search with NULL; a later, less exact builder is not tried
    // instead.
    if (!Text) return NULL;
    WideCopyChecked(Text.get(), Size / sizeof(CHAR16), u"UEFI ");
    WideAppendChecked(Text.get(), Size / sizeof(CHAR16), Found.get());
    return Text.release();
  }
  UNREACHABLE_ASSERT();
  return NULL;
}

}  // extern "C"
