// Device path <-> text. Each node kind is one entry of a table: its name, type and
// sub-type, minimum length, and the fields shown between the parentheses in order.
// The same entry drives printing and parsing, and every printed node is parsed back
// and compared, so a node that a form cannot reproduce exactly falls back to the
// generic Path(type,subtype,hex) form: to-text then from-text always gives the same bytes.
#include <HostDevices/DevicePathServices.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace host_devices {
namespace {

// The order of the kinds carries meaning: HasTail treats TailHex and everything after it as
// reading bytes beyond the fixed part. A new fixed-size kind has to go before TailHex, and a new
// tail kind after it.
enum class F : uint8_t {
  Hex,         // 0x-prefixed number of Size bytes
  Dec,         // decimal number of Size bytes
  Guid,        // 16 bytes in registry form
  HexBytes,    // Size bytes as hex digits, in memory order
  EuiDash,     // 8 bytes, highest first, separated by '-'
  Eisa,        // compressed EISA id, "PNP0A03"
  Ipv4,        // dotted address; Size is the offset of a port shown as ":port" (0: none)
  Ipv6,        // eight groups
  Enum,        // a name from Names or a number, of (value & Mask)
  Const,       // fixed number, not shown
  ConstGuid,   // fixed GUID, not shown
  Mac,         // 32-byte MAC address shown to the length its interface type implies
  HdFormat,    // MBR / GPT (partition format and signature type)
  HdSig,       // signature as its type implies
  TailHex,     // the bytes after the fixed part, hex; omitted when empty
  TailAscii,   // the bytes after the fixed part as text, no terminator
  TailAsciiZ,  // the bytes after the fixed part as NUL-terminated text
  TailUcs2,    // the bytes after the fixed part as UCS-2 text, no terminator
  ZStr,        // the Size-th of the NUL-terminated strings after the fixed part
};

// Lists of names end with an entry whose Text is null. The end can't be marked by Value, since 0
// is a real value in many of them.
struct Name {
  uint64_t Value;
  const char16_t *Text;
};

// Off counts from the start of the node, header included. Size is normally the width in bytes, but
// for Ipv4 it is the offset of the port and for ZStr the index of the string.
struct Field {
  F Kind;
  uint16_t Off;
  uint16_t Size;
  const Name *Names = nullptr;
  uint64_t Value = 0;  // Const value, or Enum mask (0: all bits)
  const EFI_GUID *Guid = nullptr;
};

struct Form {
  const char16_t *Text;
  uint8_t Type;
  uint8_t SubType;
  // Includes the 4-byte header. It is the exact node length for a form without a tail and the
  // minimum for one with a tail.
  uint16_t Fixed;  // node length without tail
  std::vector<Field> Fields;
  // Counts printed arguments, so constants don't use up a place: with 1, an IPv4 node shows just
  // its first address and port.
  uint8_t DisplayFields = 0;  // fields shown in display-only text (0: all)
};

constexpr Name kAtaChannel[] = {{0, u"Primary"}, {1, u"Secondary"}, {0, nullptr}};
constexpr Name kAtaDrive[] = {{0, u"Master"}, {1, u"Slave"}, {0, nullptr}};
constexpr Name kParity[] = {{0, u"D"}, {1, u"N"}, {2, u"E"}, {3, u"O"}, {4, u"M"}, {5, u"S"}, {0, nullptr}};
constexpr Name kStopBits[] = {{0, u"D"}, {1, u"1"}, {2, u"1.5"}, {3, u"2"}, {0, nullptr}};
constexpr Name kIpProtocol[] = {{6, u"TCP"}, {17, u"UDP"}, {0, nullptr}};
constexpr Name kIpv4Type[] = {{0, u"DHCP"}, {1, u"Static"}, {0, nullptr}};
constexpr Name kIpv6Origin[] = {
    {0, u"Static"}, {1, u"StatelessAutoConfigure"}, {2, u"StatefulAutoConfigure"}, {0, nullptr}};
constexpr Name kBbsType[] = {{1, u"Floppy"}, {2, u"HD"},      {3, u"CDROM"}, {4, u"PCMCIA"},
                             {5, u"USB"},    {6, u"Network"}, {0, nullptr}};
constexpr Name kFlowControl[] = {{0, u"None"}, {1, u"Hardware"}, {2, u"XonXoff"}, {0, nullptr}};
constexpr Name kDigest[] = {{0, u"None"}, {2, u"CRC32C"}, {0, nullptr}};
constexpr Name kDataDigest[] = {{0, u"None"}, {8, u"CRC32C"}, {0, nullptr}};
// Values are the bits as they sit in the flags word, not shifted down: 0x800 and 0x1000 are
// compared after masking with 0x1800. Both bits set has no name here, so such a node gets the
// generic form.
constexpr Name kAuth[] = {{0, u"CHAP_BI"}, {0x800, u"None"}, {0x1000, u"CHAP_UNI"}, {0, nullptr}};
constexpr Name kNetProtocol[] = {{0, u"TCP"}, {0, nullptr}};
// Holds just the end marker, so a memory type is printed and parsed as a number.
constexpr Name kMemoryType[] = {{0, nullptr}};

EFI_GUID kPcAnsi = {0xE0C14753, 0xF9BE, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
EFI_GUID kVt100 = {0xDFA66065, 0xB419, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
EFI_GUID kVt100Plus = {0x7BAEC70B, 0x57E0, 0x4C76, {0x8E, 0x87, 0x2F, 0x9E, 0x28, 0x08, 0x83, 0x43}};
EFI_GUID kUtf8 = {0xAD15A0D6, 0x8BEC, 0x4ACF, {0xA0, 0x73, 0xD0, 0x1D, 0xE7, 0x7E, 0x2D, 0x88}};
EFI_GUID kFlowCtrl = {0x37499A9D, 0x542F, 0x4C89, {0xA0, 0x26, 0x35, 0xDA, 0x14, 0x20, 0x94, 0xE4}};
EFI_GUID kDebugPort = {0xEBA4E8D2, 0x3858, 0x41EC, {0xA2, 0x81, 0x26, 0x47, 0xBA, 0x96, 0x60, 0xD0}};
EFI_GUID kVirtualDisk = {0x77AB535A, 0x45FC, 0x624B, {0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E}};
EFI_GUID kVirtualCd = {0x3D5ABD30, 0x4175, 0x87CE, {0x6D, 0x64, 0xD2, 0xAD, 0xE5, 0x23, 0xC4, 0xBB}};
EFI_GUID kPersistentDisk = {0x5CEA02C9, 0x4D07, 0x69D3, {0x26, 0x9F, 0x44, 0x96, 0xFB, 0xE0, 0x96, 0xF9}};
EFI_GUID kPersistentCd = {0x08018188, 0x42CD, 0xBB48, {0x10, 0x0F, 0x53, 0x87, 0xD5, 0x3D, 0xED, 0x3D}};

constexpr uint8_t HW = HARDWARE_DEVICE_PATH, AC = ACPI_DEVICE_PATH, MS = MESSAGING_DEVICE_PATH,
                  MD = MEDIA_DEVICE_PATH, BB = BBS_DEVICE_PATH;

Field H(uint16_t Off, uint16_t Size) {
  return {F::Hex, Off, Size};
}
Field D(uint16_t Off, uint16_t Size) {
  return {F::Dec, Off, Size};
}
Field G(uint16_t Off) {
  return {F::Guid, Off, 16};
}
// The mask travels in the Value slot of Field, which Const uses for its number. Mask 0 means the
// whole field is compared.
Field E(uint16_t Off, uint16_t Size, const Name *Names, uint64_t Mask = 0) {
  return {F::Enum, Off, Size, Names, Mask};
}
Field C(uint16_t Off, uint16_t Size, uint64_t Value) {
  return {F::Const, Off, Size, nullptr, Value};
}
Field CG(uint16_t Off, const EFI_GUID *Guid) {
  return {F::ConstGuid, Off, 16, nullptr, 0, Guid};
}
// Leaving Size at 0 matters for Ipv4, where it means that the address has no port.
Field K(F Kind, uint16_t Off, uint16_t Size = 0) {
  return {Kind, Off, Size};
}

uint64_t Pnp(uint32_t Product) {
  return EISA_PNP_ID(Product);
}

// Order matters: the first form whose constants match prints a node, so special
// forms stand before the general one of the same type.
const std::vector<Form> &Forms() {
  // Built once, on the first call, and shared by reference afterwards. Fields are listed in the
  // order of the text, not of the bytes: Pci prints byte 5 before byte 4. When parsing, a form is
  // found by its name alone, so names must stay unique.
  static const std::vector<Form> Table = {
      {u"Pci", HW, HW_PCI_DP, 6, {H(5, 1), H(4, 1)}},
      {u"PcCard", HW, HW_PCCARD_DP, 5, {H(4, 1)}},
      {u"MemoryMapped", HW, HW_MEMMAP_DP, 24, {E(4, 4, kMemoryType), H(8, 8), H(16, 8)}},
      {u"VenHw", HW, HW_VENDOR_DP, 20, {G(4), K(F::TailHex, 20)}},
      {u"Ctrl", HW, HW_CONTROLLER_DP, 8, {H(4, 4)}},
      {u"BMC", HW, HW_BMC_DP, 13, {H(4, 1), H(5, 8)}},
      {u"PciRoot", AC, ACPI_DP, 12, {C(4, 4, Pnp(0x0A03)), H(8, 4)}},
      {u"PcieRoot", AC, ACPI_DP, 12, {C(4, 4, Pnp(0x0A08)), H(8, 4)}},
      {u"Floppy", AC, ACPI_DP, 12, {C(4, 4, Pnp(0x0604)), H(8, 4)}},
      {u"Keyboard", AC, ACPI_DP, 12, {C(4, 4, Pnp(0x0301)), H(8, 4)}},
      {u"Serial", AC, ACPI_DP, 12, {C(4, 4, Pnp(0x0501)), H(8, 4)}},
      {u"ParallelPort", AC, ACPI_DP, 12, {C(4, 4, Pnp(0x0401)), H(8, 4)}},
      {u"Acpi", AC, ACPI_DP, 12, {K(F::Eisa, 4), H(8, 4)}},
      {u"AcpiEx",
       AC,
       ACPI_EXTENDED_DP,
       16,
       {K(F::Eisa, 4), K(F::Eisa, 12), H(8, 4), K(F::ZStr, 16, 0), K(F::ZStr, 16, 2), K(F::ZStr, 16, 1)}},
      {u"AcpiAdr", AC, ACPI_ADR_DP, 8, {H(4, 4)}},
      {u"Ata", MS, MSG_ATAPI_DP, 8, {E(4, 1, kAtaChannel), E(5, 1, kAtaDrive), H(6, 2)}},
      {u"Scsi", MS, MSG_SCSI_DP, 8, {H(4, 2), H(6, 2)}},
      {u"Fibre", MS, MSG_FIBRECHANNEL_DP, 24, {C(4, 4, 0), H(8, 8), H(16, 8)}},
      {u"I1394", MS, MSG_1394_DP, 16, {C(4, 4, 0), H(8, 8)}},
      {u"USB", MS, MSG_USB_DP, 6, {H(4, 1), H(5, 1)}},
      {u"I2O", MS, MSG_I2O_DP, 8, {H(4, 4)}},
      {u"Infiniband", MS, MSG_INFINIBAND_DP, 48, {H(4, 4), G(8), H(24, 8), H(32, 8), H(40, 8)}},
      {u"VenPcAnsi", MS, MSG_VENDOR_DP, 20, {CG(4, &kPcAnsi)}},
      {u"VenVt100", MS, MSG_VENDOR_DP, 20, {CG(4, &kVt100)}},
      {u"VenVt100Plus", MS, MSG_VENDOR_DP, 20, {CG(4, &kVt100Plus)}},
      {u"VenUtf8", MS, MSG_VENDOR_DP, 20, {CG(4, &kUtf8)}},
      {u"DebugPort", MS, MSG_VENDOR_DP, 20, {CG(4, &kDebugPort)}},
      {u"UartFlowCtrl", MS, MSG_VENDOR_DP, 24, {CG(4, &kFlowCtrl), E(20, 4, kFlowControl)}},
      {u"VenMsg", MS, MSG_VENDOR_DP, 20, {G(4), K(F::TailHex, 20)}},
      {u"MAC", MS, MSG_MAC_ADDR_DP, 37, {K(F::Mac, 4, 32), H(36, 1)}},
      {u"IPv4",
       MS,
       MSG_IPv4_DP,
       27,
       {K(F::Ipv4, 8, 14), E(16, 2, kIpProtocol), E(18, 1, kIpv4Type), K(F::Ipv4, 4, 12), K(F::Ipv4, 19),
        K(F::Ipv4, 23)},
       1},
      {u"IPv6",
       MS,
       MSG_IPv6_DP,
       60,
       {K(F::Ipv6, 20), E(40, 2, kIpProtocol), E(42, 1, kIpv6Origin), K(F::Ipv6, 4), D(43, 1), K(F::Ipv6, 44),
        C(36, 4, 0)},
       1},
      {u"Uart", MS, MSG_UART_DP, 19, {C(4, 4, 0), D(8, 8), D(16, 1), E(17, 1, kParity), E(18, 1, kStopBits)}},
      {u"UsbClass", MS, MSG_USB_CLASS_DP, 11, {H(4, 2), H(6, 2), H(8, 1), H(9, 1), H(10, 1)}},
      {u"UsbWwid", MS, MSG_USB_WWID_DP, 10, {H(6, 2), H(8, 2), H(4, 2), K(F::TailUcs2, 10)}},
      {u"Unit", MS, MSG_DEVICE_LOGICAL_UNIT_DP, 5, {H(4, 1)}},
      {u"Sata", MS, MSG_SATA_DP, 10, {H(4, 2), H(6, 2), H(8, 2)}},
      {u"iSCSI",
       MS,
       MSG_ISCSI_DP,
       18,
       {K(F::TailAscii, 18), H(16, 2), K(F::HexBytes, 8, 8), E(6, 2, kDigest, 0x2), E(6, 2, kDataDigest, 0x8),
        E(6, 2, kAuth, 0x1800), E(4, 2, kNetProtocol)},
       2},
      {u"Vlan", MS, MSG_VLAN_DP, 6, {D(4, 2)}},
      {u"FibreEx", MS, MSG_FIBRECHANNELEX_DP, 24, {C(4, 4, 0), K(F::HexBytes, 8, 8), K(F::HexBytes, 16, 8)}},
      {u"SasEx", MS, MSG_SASEX_DP, 24, {K(F::HexBytes, 4, 8), K(F::HexBytes, 12, 8), H(22, 2), H(20, 2)}},
      {u"NVMe", MS, MSG_NVME_NAMESPACE_DP, 16, {H(4, 4), K(F::EuiDash, 8, 8)}},
      {u"Uri", MS, MSG_URI_DP, 4, {K(F::TailAscii, 4)}},
      {u"UFS", MS, MSG_UFS_DP, 6, {H(4, 1), H(5, 1)}},
      {u"SD", MS, MSG_SD_DP, 5, {H(4, 1)}},
      {u"Bluetooth", MS, MSG_BLUETOOTH_DP, 10, {K(F::HexBytes, 4, 6)}},
      {u"Wi-Fi", MS, MSG_WIFI_DP, 36, {K(F::HexBytes, 4, 32)}},
      {u"eMMC", MS, MSG_EMMC_DP, 5, {H(4, 1)}},
      {u"BluetoothLE", MS, MSG_BLUETOOTH_LE_DP, 11, {K(F::HexBytes, 4, 6), H(10, 1)}},
      {u"HD", MD, MEDIA_HARDDRIVE_DP, 42, {D(4, 4), K(F::HdFormat, 40), K(F::HdSig, 24), H(8, 8), H(16, 8)}},
      {u"CDROM", MD, MEDIA_CDROM_DP, 24, {H(4, 4), H(8, 8), H(16, 8)}},
      {u"VenMedia", MD, MEDIA_VENDOR_DP, 20, {G(4), K(F::TailHex, 20)}},
      {u"Media", MD, MEDIA_PROTOCOL_DP, 20, {G(4)}},
      {u"FvFile", MD, MEDIA_PIWG_FW_FILE_DP, 20, {G(4)}},
      {u"Fv", MD, MEDIA_PIWG_FW_VOL_DP, 20, {G(4)}},
      {u"Offset", MD, MEDIA_RELATIVE_OFFSET_RANGE_DP, 24, {C(4, 4, 0), H(8, 8), H(16, 8)}},
      {u"VirtualDisk", MD, MEDIA_RAM_DISK_DP, 38, {H(4, 8), H(12, 8), D(36, 2), CG(20, &kVirtualDisk)}},
      {u"VirtualCD", MD, MEDIA_RAM_DISK_DP, 38, {H(4, 8), H(12, 8), D(36, 2), CG(20, &kVirtualCd)}},
      {u"PersistentVirtualDisk",
       MD,
       MEDIA_RAM_DISK_DP,
       38,
       {H(4, 8), H(12, 8), D(36, 2), CG(20, &kPersistentDisk)}},
      {u"PersistentVirtualCD",
       MD,
       MEDIA_RAM_DISK_DP,
       38,
       {H(4, 8), H(12, 8), D(36, 2), CG(20, &kPersistentCd)}},
      {u"RamDisk", MD, MEDIA_RAM_DISK_DP, 38, {H(4, 8), H(12, 8), D(36, 2), G(20)}},
      {u"BBS", BB, BBS_BBS_DP, 8, {E(4, 2, kBbsType), K(F::TailAsciiZ, 8), H(6, 2)}},
  };
  return Table;
}

// Decides whether DeviceNodeToText takes Fixed as a minimum or as the exact length.
bool HasTail(const Form &Fm) {
  for (const Field &Fd : Fm.Fields) {
    if (Fd.Kind >= F::TailHex) return true;
  }
  return false;
}

// Reads little-endian by starting at the last byte: 34 12 gives 0x12, then 0x1234. Size may be at
// most 8, the width of the result.
uint64_t GetN(const uint8_t *P, size_t Size) {
  uint64_t V = 0;
  for (size_t I = Size; I-- > 0;) V = (V << 8) | P[I];
  return V;
}
// The inverse of GetN: the lowest byte goes first, and bits above Size bytes are dropped, so
// callers bound the value beforehand.
void PutN(uint8_t *P, size_t Size, uint64_t V) {
  for (size_t I = 0; I < Size; I++, V >>= 8) P[I] = static_cast<uint8_t>(V);
}

std::u16string Ascii(const std::string &S) {
  return std::u16string(S.begin(), S.end());
}
std::u16string Num(const char *Format, unsigned long long V) {
  char Buffer[40];
  std::snprintf(Buffer, sizeof(Buffer), Format, V);
  return Ascii(Buffer);
}
std::u16string HexOf(const uint8_t *P, size_t Size) {
  std::u16string Out;
  for (size_t I = 0; I < Size; I++) Out += Num("%02X", P[I]);
  return Out;
}
std::u16string GuidText(const uint8_t *P) {
  EFI_GUID G;
  // Copying into a local GUID avoids any alignment demand on the node, whose fields can start at
  // odd offsets.
  std::memcpy(&G, P, 16);
  char Buffer[40];
  std::snprintf(Buffer, sizeof(Buffer), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2,
                G.Data3, G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6],
                G.Data4[7]);
  return Ascii(Buffer);
}
// The low 16 bits hold three letters of five bits each, with 1 for 'A', and the high 16 bits hold
// the product. 0x0A0341D0 splits into 16, 14, 16 and 0x0A03, giving "PNP0A03". A zero letter
// prints as '@', which ParseEisa accepts again.
std::u16string EisaText(uint32_t Id) {
  std::u16string Out;
  Out += static_cast<char16_t>(((Id >> 10) & 0x1F) + 'A' - 1);
  Out += static_cast<char16_t>(((Id >> 5) & 0x1F) + 'A' - 1);
  Out += static_cast<char16_t>((Id & 0x1F) + 'A' - 1);
  return Out + Num("%04X", Id >> 16);
}
std::u16string Ipv4Text(const uint8_t *P) {
  return Num("%u", P[0]) + u"." + Num("%u", P[1]) + u"." + Num("%u", P[2]) + u"." + Num("%u", P[3]);
}
// Groups are read high byte first and zero runs are not shortened, so the loopback address prints
// as 0:0:0:0:0:0:0:1. ParseIpv6 also takes the "::" shorthand.
std::u16string Ipv6Text(const uint8_t *P) {
  std::u16string Out;
  for (int I = 0; I < 8; I++) {
    if (I != 0) Out += u":";
    Out += Num("%x", (P[2 * I] << 8) | P[2 * I + 1]);
  }
  return Out;
}

// The NUL-terminated strings after the fixed part; false when the tail is not made of
// exactly Count of them.
bool SplitZ(const uint8_t *P, size_t Size, size_t Count, std::vector<std::string> &Out) {
  size_t Start = 0;
  for (size_t I = 0; I < Size; I++) {
    if (P[I] == 0) {
      Out.emplace_back(reinterpret_cast<const char *>(P) + Start, I - Start);
      Start = I + 1;
    }
  }
  // Start reaches Size only if the last byte was a NUL, so an unterminated remainder fails. The
  // bytes 'A', 0, 0 give "A" and an empty string, which passes for a Count of 2.
  return Start == Size && Out.size() == Count;
}

// Each ZStr field stands for one stored string. ParseField and ParseForm keep them in an array of
// three, so a form can't have more than that.
size_t ZStrCount(const Form &Fm) {
  size_t N = 0;
  for (const Field &Fd : Fm.Fields) N += Fd.Kind == F::ZStr;
  return N;
}

// Reads at the form's offsets without checking the node's length, so the length test in
// DeviceNodeToText has to come first.
bool ConstsMatch(const Form &Fm, const uint8_t *P) {
  for (const Field &Fd : Fm.Fields) {
    if (Fd.Kind == F::Const && GetN(P + Fd.Off, Fd.Size) != Fd.Value) return false;
    if (Fd.Kind == F::ConstGuid && std::memcmp(P + Fd.Off, Fd.Guid, 16) != 0) return false;
  }
  return true;
}

// One field's text; false when the form cannot show this node.
bool FieldText(const Form &Fm, const Field &Fd, const uint8_t *P, size_t Length, std::u16string &Out) {
  const uint8_t *Q = P + Fd.Off;
  // The caller must have made sure that Length is at least Fixed; otherwise this unsigned
  // subtraction wraps to a huge tail.
  size_t TailSize = Length - Fm.Fixed;
  switch (Fd.Kind) {
    case F::Hex:
      Out = Num("0x%llX", GetN(Q, Fd.Size));
      return true;
    case F::Dec:
      Out = Num("%llu", GetN(Q, Fd.Size));
      return true;
    case F::Guid:
      Out = GuidText(Q);
      return true;
    case F::HexBytes:
      Out = HexOf(Q, Fd.Size);
      return true;
    case F::EuiDash:
      // Byte 7 comes first and carries no dash; ParseField puts the groups back in the same
      // reversed order.
      for (int I = 7; I >= 0; I--) Out += Num(I == 7 ? "%02X" : "-%02X", Q[I]);
      return true;
    case F::Eisa:
      Out = EisaText(static_cast<uint32_t>(GetN(Q, 4)));
      return true;
    case F::Ipv4:
      Out = Ipv4Text(Q);
      // A zero port is left out. Parsing then leaves the port bytes zero, so the node still
      // compares equal.
      if (Fd.Size != 0 && GetN(P + Fd.Size, 2) != 0) Out += Num(":%llu", GetN(P + Fd.Size, 2));
      return true;
    case F::Ipv6:
      Out = Ipv6Text(Q);
      return true;
    case F::Enum: {
      uint64_t V = GetN(Q, Fd.Size);
      if (Fd.Value != 0) V &= Fd.Value;
      for (const Name *N = Fd.Names; N->Text != nullptr; N++) {
        if (N->Value == V) {
          Out = N->Text;
          return true;
        }
      }
      // A masked field shares its word with others and has no numeric spelling, which ParseField
      // refuses too. Failing here sends the node on to the generic form.
      if (Fd.Value != 0) return false;
      Out = Num("0x%llX", V);
      return true;
    }
    case F::Mac: {
      // Byte 36 is the interface type; for 0 and 1 the address is taken to be 6 bytes long. If any
      // of the other 26 bytes is set, the text loses it, the comparison in SameAsNode fails and
      // the node is shown generically.
      size_t Shown = (P[36] == 0 || P[36] == 1) ? 6 : 32;
      Out = HexOf(Q, Shown);
      return true;
    }
    case F::HdFormat:
      if (P[40] == MBR_TYPE_PCAT && P[41] == SIGNATURE_TYPE_MBR) {
        Out = u"MBR";
      } else if (P[40] == MBR_TYPE_EFI_PARTITION_TABLE_HEADER && P[41] == SIGNATURE_TYPE_GUID) {
        Out = u"GPT";
      } else {
        // Shows byte 40 alone. The parser leaves byte 41 zero in this case, so a node with another
        // value there doesn't survive the comparison.
        Out = Num("0x%llX", P[40]);
      }
      return true;
    case F::HdSig:
      if (P[41] == SIGNATURE_TYPE_GUID) {
        Out = GuidText(Q);
      } else if (P[41] == SIGNATURE_TYPE_MBR) {
        // Prints 4 of the 16 signature bytes; a node with something in the other 12 fails the
        // comparison with its parsed text.
        Out = Num("0x%08llX", GetN(Q, 4));
      } else {
        // Stands for an all-zero signature. Nonzero bytes under an unknown type are caught when
        // the text is parsed back.
        Out = u"0";
      }
      return true;
    case F::TailHex:
      Out = HexOf(Q, TailSize);
      return true;
    case F::TailAscii:
      for (size_t I = 0; I < TailSize; I++) Out += static_cast<char16_t>(Q[I]);
      return true;
    case F::TailAsciiZ:
      // The terminator isn't printed and the parser adds it again, so a tail without one can't be
      // expressed in this form.
      if (TailSize == 0 || Q[TailSize - 1] != 0) return false;
      for (size_t I = 0; I + 1 < TailSize; I++) Out += static_cast<char16_t>(Q[I]);
      return true;
    case F::TailUcs2:
      if (TailSize % 2 != 0) return false;
      for (size_t I = 0; I < TailSize; I += 2) Out += static_cast<char16_t>(Q[I] | (Q[I + 1] << 8));
      return true;
    case F::ZStr: {
      std::vector<std::string> Parts;
      // The count is checked before Parts is indexed, so the index in Fd.Size is in range.
      if (!SplitZ(Q, TailSize, ZStrCount(Fm), Parts)) return false;
      Out = Ascii(Parts[Fd.Size]);
      return true;
    }
    case F::Const:
    case F::ConstGuid:
      return true;
  }
  return false;
}

// Collects the text of each shown field first and joins afterwards, so one field that can't be
// shown rejects the whole form. The display-only cut is applied last and doesn't affect whether
// the form succeeds.
std::optional<std::u16string> FormText(const Form &Fm, const uint8_t *P, size_t Length, bool DisplayOnly) {
  std::u16string Out = std::u16string(Fm.Text) + u"(";
  std::vector<std::u16string> Args;
  for (const Field &Fd : Fm.Fields) {
    if (Fd.Kind == F::Const || Fd.Kind == F::ConstGuid) continue;
    std::u16string Arg;
    if (!FieldText(Fm, Fd, P, Length, Arg)) return std::nullopt;
    // Without this an empty tail would leave a comma at the end, as in VenHw(guid,). Other empty
    // arguments keep their place, because later ones are matched by position.
    if (Fd.Kind == F::TailHex && Arg.empty()) continue;
    Args.push_back(Arg);
  }
  size_t Shown = DisplayOnly && Fm.DisplayFields != 0 ? Fm.DisplayFields : Args.size();
  for (size_t I = 0; I < Shown && I < Args.size(); I++) Out += (I ? u"," : u"") + Args[I];
  return Out + u")";
}

// Works for any node with a full header, whatever its type: the bytes 01 05 05 00 0C become
// Path(1,5,0C). The length isn't printed, since ParseGeneric works it out again, and a node of 4
// bytes gets no third argument.
std::u16string GenericText(const uint8_t *P, size_t Length) {
  return Num("Path(%llu,", P[0]) + Num("%llu", P[1]) + (Length > 4 ? u"," + HexOf(P + 4, Length - 4) : u"") +
         u")";
}

//
// Parsing.
//
std::u16string Trim(std::u16string_view S) {
  size_t B = 0, E = S.size();
  while (B < E && S[B] == u' ') B++;
  while (E > B && S[E - 1] == u' ') E--;
  return std::u16string(S.substr(B, E - B));
}

// Splits at Sep outside parentheses.
std::vector<std::u16string> SplitTop(std::u16string_view S, char16_t Sep) {
  // There is at least one piece in the result, an empty one for empty input, and neighbouring
  // separators give empty pieces. Callers rely on this to notice missing nodes and arguments.
  std::vector<std::u16string> Out;
  int Depth = 0;
  size_t Start = 0;
  for (size_t I = 0; I < S.size(); I++) {
    if (S[I] == u'(') Depth++;
    // A stray ')' is ignored at depth 0, so the depth can't go negative and hide later separators.
    if (S[I] == u')' && Depth > 0) Depth--;
    if (S[I] == Sep && Depth == 0) {
      Out.emplace_back(S.substr(Start, I - Start));
      Start = I + 1;
    }
  }
  Out.emplace_back(S.substr(Start));
  return Out;
}

int HexDigit(char16_t C) {
  if (C >= u'0' && C <= u'9') return C - u'0';
  if (C >= u'a' && C <= u'f') return C - u'a' + 10;
  if (C >= u'A' && C <= u'F') return C - u'A' + 10;
  return -1;
}

// Accepts decimal, or hex after 0x, and fails if the value doesn't fit in Size bytes. V is changed
// even on failure, so callers use it only after a true result.
bool ParseNumber(std::u16string_view S, size_t Size, uint64_t &V) {
  V = 0;
  if (S.empty()) return false;
  // Needs a digit after the prefix: a bare "0x" is read as decimal and fails at the 'x'.
  bool Hex = S.size() > 2 && S[0] == u'0' && (S[1] == u'x' || S[1] == u'X');
  size_t I = Hex ? 2 : 0;
  // Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined.
  uint64_t Max = Size >= 8 ? ~0ull : ((1ull << (8 * Size)) - 1);
  for (; I < S.size(); I++) {
    int Dg = HexDigit(S[I]);
    if (Dg < 0 || (!Hex && Dg > 9)) return false;
    uint64_t Base = Hex ? 16 : 10;
    // Tests before multiplying, so V can't wrap. For one byte and V = 25, the digit 5 gives (255 -
    // 5) / 10 = 25 and passes, while 6 gives 24 and is refused.
    if (V > (Max - Dg) / Base) return false;
    V = V * Base + Dg;
  }
  return true;
}

// Appends to Out without clearing it. ParseGuid uses this to join two groups, and ParseGeneric to
// put the payload behind the header. On failure the bytes converted so far stay in Out.
bool ParseHexBytes(std::u16string_view S, std::vector<uint8_t> &Out) {
  if (S.size() % 2 != 0) return false;
  for (size_t I = 0; I < S.size(); I += 2) {
    int Hi = HexDigit(S[I]), Lo = HexDigit(S[I + 1]);
    if (Hi < 0 || Lo < 0) return false;
    Out.push_back(static_cast<uint8_t>(Hi << 4 | Lo));
  }
  return true;
}

bool ParseGuid(std::u16string_view S, uint8_t *Out) {
  // The length and dash checks come first, so the fixed positions cut out below all exist.
  if (S.size() != 36 || S[8] != u'-' || S[13] != u'-' || S[18] != u'-' || S[23] != u'-') return false;
  uint64_t A, B, Cc;
  std::vector<uint8_t> Rest;
  // The 0x prefix makes ParseNumber read these groups as hex. The last two groups are plain bytes
  // in memory order, whereas the first three are numbers stored low byte first.
  if (!ParseNumber(u"0x" + std::u16string(S.substr(0, 8)), 4, A) ||
      !ParseNumber(u"0x" + std::u16string(S.substr(9, 4)), 2, B) ||
      !ParseNumber(u"0x" + std::u16string(S.substr(14, 4)), 2, Cc) || !ParseHexBytes(S.substr(19, 4), Rest) ||
      !ParseHexBytes(S.substr(24, 12), Rest)) {
    return false;
  }
  PutN(Out, 4, A);
  PutN(Out + 4, 2, B);
  PutN(Out + 6, 2, Cc);
  std::memcpy(Out + 8, Rest.data(), 8);
  return true;
}

bool ParseEisa(std::u16string_view S, uint32_t &Id) {
  if (S.size() != 7) return false;
  uint32_t V = 0;
  for (int I = 0; I < 3; I++) {
    char16_t Ch = S[I];
    // '@' to '_' are exactly the 32 characters that map to 0 to 31, so each fits its five bits and
    // EisaText can print each of them.
    if (Ch < u'@' || Ch > u'_') return false;
    V = (V << 5) | static_cast<uint32_t>(Ch - u'A' + 1);
  }
  uint64_t Product;
  if (!ParseNumber(u"0x" + std::u16string(S.substr(3)), 2, Product)) return false;
  Id = V | static_cast<uint32_t>(Product << 16);
  return true;
}

// Writes each byte as soon as it is parsed, so Out may be half filled on failure; ParseForm then
// drops the whole node.
bool ParseIpv4(std::u16string_view S, uint8_t *Out) {
  auto Parts = SplitTop(S, u'.');
  if (Parts.size() != 4) return false;
  for (int I = 0; I < 4; I++) {
    uint64_t V;
    if (Parts[I].empty() || Parts[I].size() > 3 || !ParseNumber(Parts[I], 1, V)) return false;
    Out[I] = static_cast<uint8_t>(V);
  }
  return true;
}

bool ParseIpv6(std::u16string_view S, uint8_t *Out) {
  std::vector<std::u16string> Head, Tail;
  size_t Gap = S.find(u"::");
  if (Gap == std::u16string_view::npos) {
    Head = SplitTop(S, u':');
  } else {
    if (Gap > 0) Head = SplitTop(S.substr(0, Gap), u':');
    if (Gap + 2 < S.size()) Tail = SplitTop(S.substr(Gap + 2), u':');
  }
  // With "::" up to eight groups may be given, without it exactly eight. The limit also keeps the
  // subtraction in the resize below from wrapping and the resize from cutting off groups of Head.
  if (Head.size() + Tail.size() > 8 || (Gap == std::u16string_view::npos && Head.size() != 8)) return false;
  std::vector<std::u16string> Groups = Head;
  // Fills the gap with zero groups: for "fe80::1" Head grows from 1 to 7 groups and Tail adds the
  // eighth. A second "::" leaves an empty group, which the loop rejects.
  Groups.resize(8 - Tail.size(), u"0");
  Groups.insert(Groups.end(), Tail.begin(), Tail.end());
  for (int I = 0; I < 8; I++) {
    uint64_t V;
    if (Groups[I].empty() || Groups[I].size() > 4 || !ParseNumber(u"0x" + Groups[I], 2, V)) return false;
    Out[2 * I] = static_cast<uint8_t>(V >> 8);
    Out[2 * I + 1] = static_cast<uint8_t>(V);
  }
  return true;
}

// Stores one argument. Fixed fields are written into Node, which must already have the form's full
// Fixed size; tail bytes go to Tail and NUL-terminated strings to Strings, for ParseForm to
// append. A false result may leave any of them partly changed.
bool ParseField(const Field &Fd, const std::u16string &Arg, Bytes &Node, Bytes &Tail,
                std::array<std::string, 3> &Strings) {
  // For tail kinds Off equals the fixed size, so Q points just past the node and is not used.
  uint8_t *Q = Node.data() + Fd.Off;
  uint64_t V;
  switch (Fd.Kind) {
    case F::Hex:
    case F::Dec:
      if (!ParseNumber(Arg, Fd.Size, V)) return false;
      PutN(Q, Fd.Size, V);
      return true;
    case F::Guid:
      return ParseGuid(Arg, Q);
    case F::HexBytes: {
      std::vector<uint8_t> B;
      if (!ParseHexBytes(Arg, B) || B.size() != Fd.Size) return false;
      std::memcpy(Q, B.data(), Fd.Size);
      return true;
    }
    case F::EuiDash: {
      auto Parts = SplitTop(Arg, u'-');
      if (Parts.size() != 8) return false;
      for (int I = 0; I < 8; I++) {
        std::vector<uint8_t> B;
        if (!ParseHexBytes(Parts[I], B) || B.size() != 1) return false;
        // The first group of the text is the highest byte, mirroring how FieldText prints it.
        Q[7 - I] = B[0];
      }
      return true;
    }
    case F::Eisa: {
      uint32_t Id;
      if (!ParseEisa(Arg, Id)) return false;
      PutN(Q, 4, Id);
      return true;
    }
    case F::Ipv4: {
      size_t Colon = Arg.find(u':');
      if (Colon != std::u16string::npos) {
        // A port is refused when the field has none. Without a colon the port bytes keep their
        // zero, and the substr below takes the whole argument.
        if (Fd.Size == 0 || !ParseNumber(std::u16string_view(Arg).substr(Colon + 1), 2, V)) return false;
        PutN(Node.data() + Fd.Size, 2, V);
      }
      return ParseIpv4(std::u16string_view(Arg).substr(0, Colon), Q);
    }
    case F::Ipv6:
      return ParseIpv6(Arg, Q);
    case F::Enum: {
      bool Found = false;
      for (const Name *N = Fd.Names; N->Text != nullptr; N++) {
        if (Arg == N->Text) {
          V = N->Value;
          Found = true;
          break;
        }
      }
      // Numbers are accepted only for unmasked fields; in a masked one a free number could set
      // bits that belong to a neighbouring field.
      if (!Found && (Fd.Value != 0 || !ParseNumber(Arg, Fd.Size, V))) return false;
      // ORs into the word because several fields can share it. In iSCSI the two digests and the
      // authentication all sit at offset 6: CRC32C, CRC32C and None build up 0x2, 0xA, 0x80A. It
      // relies on the node starting out zeroed.
      PutN(Q, Fd.Size, GetN(Q, Fd.Size) | V);
      return true;
    }
    case F::Mac: {
      std::vector<uint8_t> B;
      if (!ParseHexBytes(Arg, B) || B.size() > 32) return false;
      // A shorter address leaves the rest of the 32 bytes zero, as the 6-byte form of the text
      // expects.
      if (!B.empty()) std::memcpy(Q, B.data(), B.size());
      return true;
    }
    case F::HdFormat:
      if (Arg == u"MBR") {
        Node[40] = MBR_TYPE_PCAT;
        Node[41] = SIGNATURE_TYPE_MBR;
      } else if (Arg == u"GPT") {
        Node[40] = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
        Node[41] = SIGNATURE_TYPE_GUID;
      } else {
        if (!ParseNumber(Arg, 1, V)) return false;
        Node[40] = static_cast<uint8_t>(V);
      }
      return true;
    case F::HdSig:
      // Depends on byte 41, which the HdFormat field sets, so HdFormat must stand before HdSig in
      // the form's list.
      if (Node[41] == SIGNATURE_TYPE_GUID) return ParseGuid(Arg, Q);
      if (Node[41] == SIGNATURE_TYPE_MBR) {
        if (!ParseNumber(Arg, 4, V)) return false;
        PutN(Q, 4, V);
        return true;
      }
      // With no known signature type there is nowhere to put a value, so only zero is accepted.
      return ParseNumber(Arg, 8, V) && V == 0;
    case F::TailHex:
      return ParseHexBytes(Arg, Tail);
    case F::TailAscii:
    case F::TailAsciiZ:
      for (char16_t Ch : Arg) {
        // The tail has one byte per character, so anything above 0xFF would be cut to a different
        // character.
        if (Ch > 0xFF) return false;
        Tail.push_back(static_cast<uint8_t>(Ch));
      }
      if (Fd.Kind == F::TailAsciiZ) Tail.push_back(0);
      return true;
    case F::TailUcs2:
      for (char16_t Ch : Arg) {
        Tail.push_back(static_cast<uint8_t>(Ch));
        Tail.push_back(static_cast<uint8_t>(Ch >> 8));
      }
      return true;
    case F::ZStr:
      for (char16_t Ch : Arg) {
        // A NUL inside an argument would split it into two strings in the stored tail and shift
        // those after it.
        if (Ch == 0 || Ch > 0xFF) return false;
      }
      // Placed by storage index, not argument order: AcpiEx shows strings 0, 2, 1, but they are
      // stored as 0, 1, 2.
      Strings[Fd.Size] = std::string(Arg.begin(), Arg.end());
      return true;
    case F::Const:
    case F::ConstGuid:
      return true;
  }
  return false;
}

// Builds a node from zeroed bytes: header and constants first, then the arguments in field order,
// then the tail. The length is written last, once the tail's size is known. Any argument that
// doesn't parse discards the node.
std::optional<Bytes> ParseForm(const Form &Fm, const std::vector<std::u16string> &Args) {
  Bytes Node(Fm.Fixed, 0);
  Bytes Tail;
  std::array<std::string, 3> Strings;
  Node[0] = Fm.Type;
  Node[1] = Fm.SubType;
  for (const Field &Fd : Fm.Fields) {
    if (Fd.Kind == F::Const) PutN(Node.data() + Fd.Off, Fd.Size, Fd.Value);
    if (Fd.Kind == F::ConstGuid) std::memcpy(Node.data() + Fd.Off, Fd.Guid, 16);
  }
  size_t ArgIndex = 0;
  for (const Field &Fd : Fm.Fields) {
    if (Fd.Kind == F::Const || Fd.Kind == F::ConstGuid) continue;
    if (ArgIndex >= Args.size()) {
      // Missing trailing arguments stay zero; a NUL-terminated tail still needs its end.
      if (Fd.Kind == F::TailAsciiZ) Tail.push_back(0);
      continue;
    }
    if (!ParseField(Fd, Args[ArgIndex++], Node, Tail, Strings)) return std::nullopt;
  }
  // Surplus arguments are an error. The exception is the single empty argument that SplitTop
  // returns for "()", which a form without shown fields, such as VenPcAnsi, has to accept.
  if (ArgIndex < Args.size() && !(Args.size() == 1 && Args[0].empty())) return std::nullopt;
  size_t Z = ZStrCount(Fm);
  // Each string gets its NUL even if its argument was missing, so SplitZ finds the expected number
  // when the node is printed.
  for (size_t I = 0; I < Z; I++) {
    Tail.insert(Tail.end(), Strings[I].begin(), Strings[I].end());
    Tail.push_back(0);
  }
  Node.insert(Node.end(), Tail.begin(), Tail.end());
  // The length field in the header is 16 bits wide.
  if (Node.size() > 0xFFFF) return std::nullopt;
  PutN(Node.data() + 2, 2, Node.size());
  return Node;
}

std::optional<Bytes> ParseGeneric(const std::vector<std::u16string> &Args) {
  uint64_t Type, SubType;
  if (Args.size() < 2 || Args.size() > 3 || !ParseNumber(Args[0], 1, Type) ||
      !ParseNumber(Args[1], 1, SubType)) {
    return std::nullopt;
  }
  Bytes Node = {static_cast<uint8_t>(Type), static_cast<uint8_t>(SubType), 0, 0};
  if (Args.size() == 3 && !ParseHexBytes(Args[2], Node)) return std::nullopt;
  // End nodes are refused because TextToDevicePath places them itself; one from the text would end
  // the path or instance early.
  if (Node.size() > 0xFFFF || Type == END_DEVICE_PATH_TYPE) return std::nullopt;
  PutN(Node.data() + 2, 2, Node.size());
  return Node;
}

// The name is stored as little-endian UTF-16 with a terminator, so "a" makes 4 + 2 + 2 = 8 bytes.
// The length isn't checked here; ParseNode limits the text beforehand.
Bytes FilePathNode(std::u16string_view Text) {
  Bytes Node = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 0, 0};
  for (char16_t Ch : Text) {
    Node.push_back(static_cast<uint8_t>(Ch));
    Node.push_back(static_cast<uint8_t>(Ch >> 8));
  }
  Node.push_back(0);
  Node.push_back(0);
  PutN(Node.data() + 2, 2, Node.size());
  return Node;
}

// Reads one node. Once the name before the parenthesis is known, bad arguments are an error; text
// with an unknown name, or without parentheses, is taken as a file path. Form names are compared
// with exact case.
std::optional<Bytes> ParseNode(std::u16string_view RawText) {
  std::u16string Text = Trim(RawText);
  size_t Open = Text.find(u'(');
  if (Open != std::u16string::npos && Open > 0 && Text.back() == u')') {
    std::u16string NameText = Text.substr(0, Open);
    auto Args = SplitTop(std::u16string_view(Text).substr(Open + 1, Text.size() - Open - 2), u',');
    for (auto &A : Args) A = Trim(A);
    if (NameText == u"Path") return ParseGeneric(Args);
    for (const Form &Fm : Forms()) {
      if (NameText == Fm.Text) return ParseForm(Fm, Args);
    }
  }
  // At the limit of 0x7FF0 characters the node takes 4 + 0xFFE0 + 2 = 0xFFE6 bytes, which still
  // fits the 16-bit length.
  if (Text.empty() || Text.size() > 0x7FF0) return std::nullopt;
  return FilePathNode(Text);
}

std::optional<std::u16string> FilePathText(const uint8_t *P, size_t Length) {
  // Six bytes are the least for a header and a terminator, and whole UTF-16 units need an even
  // length.
  if (Length < 6 || Length % 2 != 0) return std::nullopt;
  std::u16string Out;
  for (size_t I = 4; I + 2 < Length; I += 2) {
    char16_t Ch = static_cast<char16_t>(P[I] | (P[I + 1] << 8));
    // A NUL before the end would be followed by data that reading the text as a name could not
    // show.
    if (Ch == 0) return std::nullopt;
    Out += Ch;
  }
  if (P[Length - 2] != 0 || P[Length - 1] != 0) return std::nullopt;
  return Out;
}

// A node's text inside a path text: the path is split at "/" and "," outside
// parentheses, so a text with unbalanced parentheses or a separator at its top level
// would not come back as one node.
bool StandsAlone(const std::u16string &Text) {
  int Depth = 0;
  for (char16_t Ch : Text) {
    if (Ch == u'(') {
      Depth++;
    } else if (Ch == u')') {
      if (Depth == 0) return false;
      Depth--;
    } else if ((Ch == u'/' || Ch == u',') && Depth == 0) {
      return false;
    }
  }
  return Depth == 0;
}

// The text parses back to exactly these bytes, also as part of a path.
bool SameAsNode(const std::u16string &Text, const uint8_t *P, size_t Length) {
  if (!StandsAlone(Text)) return false;
  // ParseNode trims spaces, so a file name that begins or ends with one comes back shorter and
  // fails the comparison.
  auto Back = ParseNode(Text);
  return Back && Back->size() == Length && std::memcmp(Back->data(), P, Length) == 0;
}

}  // namespace

// Tries the file path form, then the table, and falls back to the generic form. Candidates other
// than the generic one must parse back to the same bytes before they are used. A null, too short
// or end node gives an empty text.
std::u16string DeviceNodeToText(const EFI_DEVICE_PATH_PROTOCOL *Node, bool DisplayOnly, bool AllowShortcuts) {
  if (Node == nullptr) return {};
  const auto *P = reinterpret_cast<const uint8_t *>(Node);
  size_t Length = NodeLength(Node);
  if (Length < 4 || IsEndNode(Node)) return {};
  // A file whose name looks like a node, say Pci(0x1,0x0), would be parsed as that node;
  // SameAsNode notices this and the generic form is used.
  if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_FILEPATH_DP) {
    // A name with a separator of the path text is shown in the generic form.
    auto Text = FilePathText(P, Length);
    if (Text && Text->find_first_of(u"/,") == std::u16string::npos && SameAsNode(*Text, P, Length))
      return *Text;
  }
  for (const Form &Fm : Forms()) {
    if (Fm.Type != Node->Type || Fm.SubType != Node->SubType) continue;
    // Must precede ConstsMatch and FormText, which read at fixed offsets and subtract Fixed. It
    // also passes odd sizes on: a vendor node with the kPcAnsi GUID and 4 extra bytes doesn't fit
    // VenPcAnsi, but VenMsg shows it with a hex tail.
    if (HasTail(Fm) ? Length < Fm.Fixed : Length != Fm.Fixed) continue;
    if (!ConstsMatch(Fm, P)) continue;
    auto Full = FormText(Fm, P, Length, false);
    if (!Full || !SameAsNode(*Full, P, Length)) continue;
    // The shortened text may drop fields and so isn't compared; the full one has been. The
    // dereference holds because the second call reads the same fields, which have just succeeded.
    return DisplayOnly ? *FormText(Fm, P, Length, true) : *Full;
  }
  return GenericText(P, Length);
}

std::u16string DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *Path, bool DisplayOnly, bool AllowShortcuts) {
  // Nothing is walked when no size can be determined; the loop below depends on reaching an end
  // node.
  if (DevicePathSize(Path) == 0) return {};
  std::u16string Out;
  bool First = true;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsEndEntire(Node); Node = NextNode(Node)) {
    if (IsEndNode(Node)) {
      if (Node->SubType != END_INSTANCE_DEVICE_PATH_SUBTYPE) break;
      Out += u",";
      // The comma already separates the instances, so the next node must not get a slash as well.
      First = true;
      continue;
    }
    if (!First) Out += u"/";
    Out += DeviceNodeToText(Node, DisplayOnly, AllowShortcuts);
    First = false;
  }
  return Out;
}

std::optional<Bytes> TextToDeviceNode(std::u16string_view Text) {
  return ParseNode(Text);
}

// Commas separate instances and slashes separate nodes, both outside parentheses.
// PciRoot(0x0)/Pci(0x1,0x0) gives 12 + 6 bytes and a 4-byte end node, 22 in all. One bad node
// fails the whole path.
std::optional<Bytes> TextToDevicePath(std::u16string_view Text) {
  Bytes Out;
  auto Instances = SplitTop(Text, u',');
  for (size_t I = 0; I < Instances.size(); I++) {
    std::u16string Instance = Trim(Instances[I]);
    // A leading '/' is allowed; empty nodes between separators are not.
    std::u16string_view View = Instance;
    if (!View.empty() && View[0] == u'/') View.remove_prefix(1);
    if (View.empty()) {
      // Blank text, or a lone '/', is an empty path and gets its end node below; an empty instance
      // beside others is an error.
      if (Instances.size() == 1) break;
      return std::nullopt;
    }
    for (const auto &NodeText : SplitTop(View, u'/')) {
      auto Node = ParseNode(NodeText);
      // Also catches "a//b", because ParseNode refuses the empty piece between the slashes.
      if (!Node) return std::nullopt;
      Out.insert(Out.end(), Node->begin(), Node->end());
    }
    // Every instance but the last closes with an end-instance node; the last one closes the entire
    // path.
    uint8_t Sub =
        I + 1 < Instances.size() ? END_INSTANCE_DEVICE_PATH_SUBTYPE : END_ENTIRE_DEVICE_PATH_SUBTYPE;
    Out.insert(Out.end(), {END_DEVICE_PATH_TYPE, Sub, 4, 0});
  }
  if (Out.empty()) Out = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  return Out;
}

}  // namespace host_devices
