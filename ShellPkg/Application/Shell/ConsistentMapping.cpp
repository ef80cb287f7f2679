// Consistent mapping names: a media prefix, the device's place in the sorted table of
// hardware paths, and the values of its device-path nodes written alternately as
// base-25 letters and decimal digits, so the name stays put while the hardware does.
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/SortLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Protocol/BlockIo.h>
#include <Protocol/SimpleFileSystem.h>
#include <Protocol/UsbIo.h>

#include "ShellCoreText.h"
#include "ShellDevicePathSupport.h"
#include "ShellMappings.h"

using shell_core::kMaxTextLength;

// Writes Value in the current mode and then flips the mode, so two neighbouring numbers stay apart
// without a separator: 5 and 30, starting in letters, give "f30". The flip happens only on
// success.
EFI_STATUS AppendMapNumber(MapNameState *State, UINT64 Value) {
  EFI_STATUS Status;
  if (State->DigitMode) {
    Status = TakeGrownText(&State->Text, AppendFormatted(State->Text, u"%ld", Value));
  } else {
    CHAR16 Letters[16];  // 25^14 > 2^64
    UINTN Count = 0;
    // Digits come out lowest first and are reversed below. Letters run from a to y, so 30 becomes
    // "bf" (1 * 25 + 5). The do-while makes zero yield "a" instead of an empty piece, which would
    // let the neighbouring numbers run together.
    do {
      Letters[Count++] = (CHAR16)(u'a' + (Value % 25));
      Value /= 25;
    } while (Value != 0);
    CHAR16 Ordered[16];
    for (UINTN Index = 0; Index < Count; Index++) Ordered[Index] = Letters[Count - 1 - Index];
    Ordered[Count] = 0;
    Status = TakeGrownText(&State->Text, AppendFormatted(State->Text, u"%s", Ordered));
  }
  if (!EFI_ERROR(Status)) State->DigitMode = !State->DigitMode;
  return Status;
}

// Writes a hexadecimal text digit by digit in the current mode. Characters that are not
// hexadecimal digits are skipped, and the mode flips once for the whole text, not once per digit.
// After a failure the digits already appended stay in State->Text, so the caller has to drop the
// whole name.
EFI_STATUS AppendHexDigits(MapNameState *State, CONST CHAR16 *Text) {
  ASSERT(State != nullptr && Text != nullptr);
  if (State == nullptr || Text == nullptr) return EFI_INVALID_PARAMETER;
  for (UINTN Index = 0; Text[Index] != 0 && Index < kMaxTextLength; Index++) {
    CHAR16 C = Text[Index];
    UINT32 Value;
    if (C >= u'0' && C <= u'9') {
      Value = C - u'0';
    } else if (C >= u'a' && C <= u'f') {
      Value = C - u'a' + 10;
    } else if (C >= u'A' && C <= u'F') {
      Value = C - u'A' + 10;
    } else {
      continue;
    }
    CHAR16 Piece[3] = {0, 0, 0};
    // Letter mode maps 0 to 15 onto a to p, one letter per digit, so "1a" becomes "bk".
    if (!State->DigitMode) {
      Piece[0] = (CHAR16)(u'a' + Value);
    } else if (Value == 1) {
      Piece[0] = u'1';
      Piece[1] = u'6';
    } else if (Value >= 10) {
      Piece[0] = u'1';
      Piece[1] = (CHAR16)(u'0' + (Value - 10));
    } else {
      Piece[0] = (CHAR16)(u'0' + Value);
    }
    EFI_STATUS Status = TakeGrownText(&State->Text, AppendFormatted(State->Text, u"%s", Piece));
    if (EFI_ERROR(Status)) return Status;
  }
  State->DigitMode = !State->DigitMode;
  return EFI_SUCCESS;
}

namespace {

// Shared shape of the table's functions: Node is the raw node starting at its 4-byte header, and
// WholePath is the full path, which SerialiseUsb needs to find the device. A failure from any of
// them makes MakeConsistentMapName give up the name.
typedef EFI_STATUS (*NodeSerialiser)(CONST UINT8 *Node, MapNameState *State,
                                     CONST EFI_DEVICE_PATH_PROTOCOL *WholePath);

// Copies the bytes out instead of casting the pointer, because nodes are packed back to back and a
// field can sit at an unaligned address. The caller must know that the node reaches Offset +
// sizeof(T); the MinLength column sees to that.
template <typename T>
T Field(CONST UINT8 *Node, UINTN Offset) {
  T Value;
  MemCopy(&Value, Node + Offset, sizeof(T));
  return Value;
}

// Appends Count bytes as one hexadecimal text of "%02x" pairs.
EFI_STATUS AppendHexBytes(MapNameState *State, CONST UINT8 *Bytes, UINTN Count) {
  CHAR16 Text[2 * 32 + 1];
  // Text holds 32 pairs and a terminator, so longer input is cut to 32 bytes.
  if (Count > 32) Count = 32;
  // The size passed covers two digits and a terminator. Each terminator is overwritten by the next
  // pair, and the last pair ends exactly at the end of Text when Count is 32.
  for (UINTN Index = 0; Index < Count; Index++)
    WideFormat(Text + 2 * Index, 3 * sizeof(CHAR16), u"%02x", Bytes[Index]);
  Text[2 * Count] = 0;
  return AppendHexDigits(State, Text);
}

// Appends each value in turn as a map number, stopping at the first failure.
template <typename... T>
EFI_STATUS AppendMapNumbers(MapNameState *State, T... Values) {
  EFI_STATUS Status = EFI_SUCCESS;
  ((Status = EFI_ERROR(Status) ? Status : AppendMapNumber(State, Values)), ...);
  return Status;
}

// For nodes that are recognised but add nothing to the text. A PCI node still counts, because it
// is part of the hardware path that decides the table index.
EFI_STATUS SerialiseNothing(CONST UINT8 *, MapNameState *, CONST EFI_DEVICE_PATH_PROTOCOL *) {
  return EFI_SUCCESS;
}

// Only the floppy product number 0x0604 adds text, namely the 32-bit field at offset 8. Other ACPI
// nodes succeed silently. The media type is set even when an earlier node has already chosen one.
EFI_STATUS SerialiseAcpi(CONST UINT8 *Node, MapNameState *State, CONST EFI_DEVICE_PATH_PROTOCOL *) {
  UINT32 Hid = Field<UINT32>(Node, 4);
  if ((Hid & 0xFFFF) == PNP_EISA_ID_CONST && (Hid >> 16) == 0x0604) {
    State->MediaType = MediaFloppy;
    return AppendMapNumber(State, Field<UINT32>(Node, 8));
  }
  return EFI_SUCCESS;
}

// Folds the two selector bytes into one number: for values of 0 or 1 the result is 0 to 3, so 1
// and 1 give 3.
EFI_STATUS SerialiseAtapi(CONST UINT8 *Node, MapNameState *State, CONST EFI_DEVICE_PATH_PROTOCOL *) {
  return AppendMapNumber(State, (UINT64)Node[4] * 2 + Node[5]);
}

EFI_STATUS SerialiseScsi(CONST UINT8 *Node, MapNameState *State, CONST EFI_DEVICE_PATH_PROTOCOL *) {
  return AppendMapNumbers(State, Field<UINT16>(Node, 4), Field<UINT16>(Node, 6));
}

// The values start at offset 8 because four reserved bytes follow the header.
EFI_STATUS SerialiseFibre(CONST UINT8 *Node, MapNameState *State, CONST EFI_DEVICE_PATH_PROTOCOL *) {
  return AppendMapNumbers(State, Field<UINT64>(Node, 8), Field<UINT64>(Node, 16));
}

// A 64-bit value needs at most 16 hexadecimal digits, which with the terminator fill Text. Leading
// zeros are not written.
EFI_STATUS Serialise1394(CONST UINT8 *Node, MapNameState *State, CONST EFI_DEVICE_PATH_PROTOCOL *) {
  CHAR16 Text[17];
  WideFormat(Text, sizeof(Text), u"%lx", Field<UINT64>(Node, 8));
  return AppendHexDigits(State, Text);
}

// After the port and interface numbers: a mass-storage interface tells the media.
EFI_STATUS SerialiseUsb(CONST UINT8 *Node, MapNameState *State, CONST EFI_DEVICE_PATH_PROTOCOL *WholePath) {
  EFI_STATUS Status = AppendMapNumbers(State, Node[4], Node[5]);
  if (EFI_ERROR(Status)) return Status;
  EFI_HANDLE UsbHandle = nullptr;
  // The media type is not in the node, so the USB I/O protocol of the device on the path is asked
  // for its interface descriptor. If the device or its protocol can't be reached, the error fails
  // the whole name, although the two numbers are already in the text.
  Status = LocateDeviceOnPath(&gEfiUsbIoProtocolGuid, WholePath, &UsbHandle);
  if (EFI_ERROR(Status)) return Status;
  EFI_USB_IO_PROTOCOL *UsbIo = nullptr;
  Status = gBS->OpenProtocol(UsbHandle, &gEfiUsbIoProtocolGuid, (VOID **)&UsbIo, gImageHandle, nullptr,
                             EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  if (UsbIo == nullptr || UsbIo->UsbGetInterfaceDescriptor == nullptr) return EFI_UNSUPPORTED;
  EFI_USB_INTERFACE_DESCRIPTOR Interface;
  MemClear(&Interface, sizeof(Interface));
  Status = UsbIo->UsbGetInterfaceDescriptor(UsbIo, &Interface);
  if (EFI_ERROR(Status)) return Status;
  // A media type set by an earlier node wins. Subclasses outside the switch leave it unknown, so a
  // later hard drive or CD-ROM node can still decide.
  if (Interface.InterfaceClass == USB_MASS_STORE_CLASS && State->MediaType == MediaUnknown) {
    switch (Interface.InterfaceSubClass) {
      case USB_MASS_STORE_SCSI:
        State->MediaType = MediaHardDisk;
        break;
      case USB_MASS_STORE_UFI:
      case USB_MASS_STORE_8070I:
        State->MediaType = MediaFloppy;
        break;
      case USB_MASS_STORE_8020I:
        State->MediaType = MediaCdRom;
        break;
      default:
        break;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS SerialiseI2o(CONST UINT8 *Node, MapNameState *State, CONST EFI_DEVICE_PATH_PROTOCOL *) {
  return AppendMapNumber(State, Field<UINT32>(Node, 4));
}

// The address field is 32 bytes wide whatever is used of it, so the interface type lies at offset
// 36 and the node needs 37 bytes. Types 0 and 1 use six address bytes; for other types the full
// field is written.
EFI_STATUS SerialiseMac(CONST UINT8 *Node, MapNameState *State, CONST EFI_DEVICE_PATH_PROTOCOL *) {
  UINT8 IfType = Node[4 + 32];
  return AppendHexBytes(State, Node + 4, (IfType == 0 || IfType == 1) ? 6 : 32);
}

// IPv4 and IPv6 nodes: the local address, the local port, the remote address and the
// remote port (the addresses follow the header, the two ports follow the addresses).
template <UINTN AddressBytes>
EFI_STATUS SerialiseIp(CONST UINT8 *Node, MapNameState *State, CONST EFI_DEVICE_PATH_PROTOCOL *) {
  // With 4-byte addresses the local one is at offset 4, the remote one at 8 and the ports at 12
  // and 14. With 16-byte addresses these are 4, 20, 36 and 38. The text order therefore differs
  // from the order in the node.
  EFI_STATUS Status = AppendHexBytes(State, Node + 4, AddressBytes);
  if (!EFI_ERROR(Status)) Status = AppendMapNumber(State, Field<UINT16>(Node, 4 + 2 * AddressBytes));
  if (!EFI_ERROR(Status)) Status = AppendHexBytes(State, Node + 4 + AddressBytes, AddressBytes);
  if (!EFI_ERROR(Status)) Status = AppendMapNumber(State, Field<UINT16>(Node, 6 + 2 * AddressBytes));
  return Status;
}

EFI_STATUS SerialiseInfiniBand(CONST UINT8 *Node, MapNameState *State, CONST EFI_DEVICE_PATH_PROTOCOL *) {
  // Skips the four bytes after the header; the 16-byte identifier goes in as one hexadecimal text,
  // followed by three 64-bit numbers.
  EFI_STATUS Status = AppendHexBytes(State, Node + 8, 16);
  if (EFI_ERROR(Status)) return Status;
  return AppendMapNumbers(State, Field<UINT64>(Node, 24), Field<UINT64>(Node, 32), Field<UINT64>(Node, 40));
}

EFI_STATUS SerialiseUart(CONST UINT8 *Node, MapNameState *State, CONST EFI_DEVICE_PATH_PROTOCOL *) {
  return AppendMapNumbers(State, Field<UINT64>(Node, 8), Node[16], Node[17], Node[18]);
}

constexpr EFI_GUID kSasDevicePathGuid = {
    0xD487DDB4, 0x008B, 0x11D9, {0xAF, 0xDC, 0x00, 0x10, 0x83, 0xFF, 0xCA, 0x4D}};
// In bytes 4 + 16 + 4 + 8 + 8 + 2 + 2 = 44, which is also where the last read in SerialiseVendor
// ends.
constexpr UINTN kSasNodeLength = 44;  // header, GUID, reserved, address, LUN, topology, port

// The GUID is written for any vendor node, messaging or media. The table only guarantees 20 bytes,
// so the additional SAS fields are read only when both the GUID and the longer length match.
EFI_STATUS SerialiseVendor(CONST UINT8 *Node, MapNameState *State, CONST EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_GUID Guid;
  MemCopy(&Guid, Node + 4, sizeof(Guid));
  // The GUID's "%g" text without its dashes: the same hexadecimal digits in order.
  CHAR16 Text[33];
  WideFormat(Text, sizeof(Text), u"%08x%04x%04x%02x%02x%02x%02x%02x%02x%02x%02x", Guid.Data1, Guid.Data2,
             Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4],
             Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  EFI_STATUS Status = AppendHexDigits(State, Text);
  if (EFI_ERROR(Status)) return Status;
  if (CompareGuid(&Guid, &kSasDevicePathGuid) &&
      NodeLength((CONST EFI_DEVICE_PATH_PROTOCOL *)Node) >= kSasNodeLength) {
    Status = AppendMapNumbers(State, Field<UINT64>(Node, 24), Field<UINT64>(Node, 32),
                              Field<UINT16>(Node, 40), Field<UINT16>(Node, 42));
  }
  return Status;
}

EFI_STATUS SerialiseLogicalUnit(CONST UINT8 *Node, MapNameState *State, CONST EFI_DEVICE_PATH_PROTOCOL *) {
  return AppendMapNumber(State, Node[4]);
}

EFI_STATUS SerialiseSata(CONST UINT8 *Node, MapNameState *State, CONST EFI_DEVICE_PATH_PROTOCOL *) {
  return AppendMapNumbers(State, Field<UINT16>(Node, 4), Field<UINT16>(Node, 6), Field<UINT16>(Node, 8));
}

// Sets the hard disk type only if nothing earlier has chosen one, so a partition on a USB floppy
// keeps the floppy prefix. The partition number tells apart partitions that share a hardware path.
EFI_STATUS SerialiseHardDrive(CONST UINT8 *Node, MapNameState *State, CONST EFI_DEVICE_PATH_PROTOCOL *) {
  if (State->MediaType == MediaUnknown) State->MediaType = MediaHardDisk;
  return AppendMapNumber(State, Field<UINT32>(Node, 4));
}

// Unlike a hard drive node this overrides an earlier choice: a USB device first taken for a hard
// disk gets the CD prefix once its path has a CD-ROM node.
EFI_STATUS SerialiseCdRom(CONST UINT8 *Node, MapNameState *State, CONST EFI_DEVICE_PATH_PROTOCOL *) {
  State->MediaType = MediaCdRom;
  return AppendMapNumber(State, Field<UINT32>(Node, 4));
}

struct SerialiserRow {
  UINT8 Type;
  UINT8 SubType;
  UINT8 MinLength;  // bytes the serialiser reads; a shorter node fails the name
  NodeSerialiser Serialise;
};

// Searched from the top until the row whose Serialise is null, so that row must stay last. When a
// serialiser starts reading further into its node, MinLength has to grow with it.
constexpr SerialiserRow mNodeSerialisers[] = {
    {HARDWARE_DEVICE_PATH, HW_PCI_DP, 4, SerialiseNothing},
    {ACPI_DEVICE_PATH, ACPI_DP, 12, SerialiseAcpi},
    {MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, 6, SerialiseAtapi},
    {MESSAGING_DEVICE_PATH, MSG_SCSI_DP, 8, SerialiseScsi},
    {MESSAGING_DEVICE_PATH, MSG_FIBRECHANNEL_DP, 24, SerialiseFibre},
    {MESSAGING_DEVICE_PATH, MSG_1394_DP, 16, Serialise1394},
    {MESSAGING_DEVICE_PATH, MSG_USB_DP, 6, SerialiseUsb},
    {MESSAGING_DEVICE_PATH, MSG_I2O_DP, 8, SerialiseI2o},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 37, SerialiseMac},
    {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, 16, SerialiseIp<4>},
    {MESSAGING_DEVICE_PATH, MSG_IPv6_DP, 40, SerialiseIp<16>},
    {MESSAGING_DEVICE_PATH, MSG_INFINIBAND_DP, 48, SerialiseInfiniBand},
    {MESSAGING_DEVICE_PATH, MSG_UART_DP, 19, SerialiseUart},
    {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, 20, SerialiseVendor},
    {MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, 5, SerialiseLogicalUnit},
    {MESSAGING_DEVICE_PATH, MSG_SATA_DP, 10, SerialiseSata},
    {MESSAGING_DEVICE_PATH, MSG_ISCSI_DP, 4, SerialiseNothing},
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, 8, SerialiseHardDrive},
    {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, 8, SerialiseCdRom},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, SerialiseVendor},
    {0, 0, 0, nullptr},
};

struct MediaPrefix {
  UINT32 Type;
  CONST CHAR16 *Prefix;
};
// The null Prefix ends the search, not the number beside it, so a new media type goes in front of
// that row.
constexpr MediaPrefix mMediaPrefixes[] = {
    {MediaUnknown, u"F"}, {MediaFloppy, u"FP"}, {MediaHardDisk, u"HD"}, {MediaCdRom, u"CD"}, {4, nullptr}};

// A node type without a row adds nothing and does not fail the name. A node that has a row but is
// shorter than MinLength does, before any of its fields are read.
EFI_STATUS SerialiseNode(CONST EFI_DEVICE_PATH_PROTOCOL *Node, MapNameState *State,
                         CONST EFI_DEVICE_PATH_PROTOCOL *WholePath) {
  for (CONST SerialiserRow *Row = mNodeSerialisers; Row->Serialise != nullptr; Row++) {
    if (Row->Type == Node->Type && Row->SubType == Node->SubType) {
      if (NodeLength(Node) < Row->MinLength) return EFI_INVALID_PARAMETER;
      return Row->Serialise((CONST UINT8 *)Node, State, WholePath);
    }
  }
  return EFI_SUCCESS;
}

// Decides which nodes go into the sorted table's paths. An ACPI node qualifies unless its product
// number, the upper half of the 32-bit ID at offset 4, is one of the four listed. 0x0604 is the
// floppy that SerialiseAcpi names, so it is told apart in the suffix instead. A node too short to
// hold the ID doesn't count.
BOOLEAN IsHardwareNode(CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (Node->Type == HARDWARE_DEVICE_PATH) return TRUE;
  if (Node->Type != ACPI_DEVICE_PATH || NodeLength(Node) < 8) return FALSE;
  UINT16 Product = Field<UINT16>((CONST UINT8 *)Node, 6);
  return Product != 0x0301 && Product != 0x0401 && Product != 0x0501 && Product != 0x0604;
}

}  // namespace

// Reduces a device path to its hardware nodes and returns a new pool block that the caller frees,
// or null on a bad path or lack of memory. Nodes after the last hardware node leave no trace, so
// partitions of one disk normally share a result and thus a table index.
EFI_DEVICE_PATH_PROTOCOL *HardwarePathOf(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (DevicePathByteSize(DevicePath) == 0) return nullptr;
  // The end-only start; each append goes through the utilities protocol that the
  // size query above has located.
  auto *Result = (EFI_DEVICE_PATH_PROTOCOL *)PoolAlloc(END_DEVICE_PATH_LENGTH);
  if (Result == nullptr) return nullptr;
  FillEndNode(Result);
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL *Utilities = mDevicePathLibDevicePathUtilities;
  // Counts the skipped nodes from the start of the path and is not reset. With hardware nodes A,
  // B, C and others x, y, the path A x B y C becomes A, one break, B, two breaks, C.
  UINTN Skipped = 0;
  EFI_DEVICE_PATH_PROTOCOL EndInstance = {
      END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, {END_DEVICE_PATH_LENGTH, 0}};
  for (CONST EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath; !IsDevicePathEnd(Node); Node = NodeNext(Node)) {
    if (!IsHardwareNode(Node)) {
      Skipped++;
      continue;
    }
    // The skipped nodes before a hardware node are kept as instance breaks, so two
    // devices that differ only in what lies between keep different paths.
    for (UINTN Index = 0; Index <= Skipped; Index++) {
      // The append returns a fresh copy and leaves its input alone, so the old path is freed in
      // either case, also when the append has failed.
      EFI_DEVICE_PATH_PROTOCOL *Grown =
          Utilities->AppendDeviceNode(Result, Index < Skipped ? &EndInstance : Node);
      PoolFree(Result);
      if (Grown == nullptr) return nullptr;
      Result = Grown;
    }
  }
  return Result;
}

// Collects the distinct hardware paths of handles that carry block I/O or a simple file system,
// then sorts them. On success the caller owns the table and releases it with
// FreeConsistentMapTable. If the handles can't be listed, the result is an empty table, not an
// error.
EFI_STATUS BuildConsistentMapTable(EFI_DEVICE_PATH_PROTOCOL ***Table) {
  if (Table == nullptr) return EFI_INVALID_PARAMETER;
  *Table = nullptr;
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status =
      gBS->LocateHandleBuffer(ByProtocol, &gEfiDevicePathProtocolGuid, nullptr, &HandleCount, &Handles);
  ASSERT(!EFI_ERROR(Status));
  if (EFI_ERROR(Status)) {
    HandleCount = 0;
    Handles = nullptr;
  }
  // One more entry than there are handles, zeroed, so a null pointer still ends the table when
  // every handle is stored. The lookup and the release both rely on it.
  auto *Entries = (EFI_DEVICE_PATH_PROTOCOL **)PoolAllocZeroed((HandleCount + 1) * sizeof(VOID *));
  if (Entries == nullptr) {
    if (Handles != nullptr) PoolFree(Handles);
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Stored = 0;
  for (UINTN Index = 0; Index < HandleCount; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *Path = GetHandleDevicePath(Handles[Index]);
    if (Path == nullptr) continue;
    EFI_DEVICE_PATH_PROTOCOL *Hardware = HardwarePathOf(Path);
    if (Hardware == nullptr) continue;
    VOID *Interface = nullptr;
    // The interface pointer itself is not used; the calls only test for presence. Either protocol
    // is enough.
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiBlockIoProtocolGuid, &Interface)) &&
        EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiSimpleFileSystemProtocolGuid, &Interface))) {
      PoolFree(Hardware);
      continue;
    }
    BOOLEAN Known = FALSE;
    for (UINTN Seen = 0; Seen < Stored && !Known; Seen++) {
      // Equal paths share one entry. Keeping duplicates would shift the index of the entries
      // sorted after them.
      Known = CompareDevicePathsAsText(&Entries[Seen], &Hardware) == 0;
    }
    if (Known) {
      PoolFree(Hardware);
      continue;
    }
    Entries[Stored++] = Hardware;
  }
  // The position after sorting becomes the number in the name, so it does not hang on the order in
  // which the handles were returned. Adding an entry later would renumber the ones behind it.
  QuickSortEntries(Entries, Stored);
  *Table = Entries;
  if (Handles != nullptr) PoolFree(Handles);
  return EFI_SUCCESS;
}

EFI_STATUS FreeConsistentMapTable(EFI_DEVICE_PATH_PROTOCOL **Table) {
  ASSERT(Table != nullptr);
  if (Table == nullptr) return EFI_INVALID_PARAMETER;
  for (UINTN Index = 0; Table[Index] != nullptr; Index++) PoolFree(Table[Index]);
  PoolFree(Table);
  return EFI_SUCCESS;
}

// Finds the path's place in the table, gathers text and media type from its nodes, and joins them.
// A SATA node with 2, 0, 0 and partition 1 on table entry 0 yields "HD0c0a1:". Returns null if the
// hardware is not in the table, for example because it appeared after the table was built.
CHAR16 *MakeConsistentMapName(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_DEVICE_PATH_PROTOCOL **Table) {
  ASSERT(DevicePath != nullptr && Table != nullptr);
  if (DevicePath == nullptr || Table == nullptr) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Hardware = HardwarePathOf(DevicePath);
  if (Hardware == nullptr) return nullptr;
  UINTN Index = 0;
  while (Table[Index] != nullptr && CompareDevicePathsAsText(&Table[Index], &Hardware) != 0) Index++;
  BOOLEAN Found = Table[Index] != nullptr;
  PoolFree(Hardware);
  if (!Found) return nullptr;

  // Starts in letter mode because the table index before the text ends in a decimal digit; a
  // number written in digits would merge with it.
  MapNameState State = {Index, MediaUnknown, nullptr, FALSE};
  for (CONST EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath; !IsDevicePathEnd(Node); Node = NodeNext(Node)) {
    // One failing node discards the text gathered so far, since a shortened name could match that
    // of another device.
    if (EFI_ERROR(SerialiseNode(Node, &State, DevicePath))) {
      if (State.Text != nullptr) PoolFree(State.Text);
      return nullptr;
    }
  }

  CONST CHAR16 *Prefix = u"";
  // The prefix is chosen after the walk because any node up to the last may still set the media
  // type. A path that sets none gets "F".
  for (CONST MediaPrefix *Row = mMediaPrefixes; Row->Prefix != nullptr; Row++) {
    if (Row->Type == State.MediaType) Prefix = Row->Prefix;
  }
  CHAR16 *Name = AppendFormatted(nullptr, u"%s%d%s:", Prefix, (INT32)State.TableIndex,
                                 State.Text != nullptr ? State.Text : u"");
  if (State.Text != nullptr) PoolFree(State.Text);
  return Name;
}
