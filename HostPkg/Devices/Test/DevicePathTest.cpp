/*
 * Checks the conversion of UEFI device paths between bytes and text, and the protocols that offer
 * it together with the path utilities. Small helpers assemble nodes byte by byte, so in the node
 * table the expected bytes do not come from the code under test; the whole-path tests use
 * DevicePathBuilder instead. The text tests print bytes, parse the text and compare the result
 * with the starting bytes, which catches a field lost in either direction. The fixture tests run
 * the services over a fake protocol database that counts live pool buffers, so a test that ends by
 * expecting zero must first free each buffer it was given.
 */
#include <HostDevices/DevicePathServices.h>
#include <gtest/gtest.h>

#include <cstring>

#include "FakeProtocolDatabase.h"

namespace host_devices {
namespace {

using Bytes = std::vector<uint8_t>;

// The length in bytes 2 and 3 is little-endian and counts the four header bytes as well as the
// body. A two-byte Pci body gives 6, stored as 06 00. A body above 65531 bytes would overflow the
// field.
Bytes NodeOf(uint8_t Type, uint8_t SubType, Bytes Body) {
  Bytes N = {Type, SubType, static_cast<uint8_t>(Body.size() + 4),
             static_cast<uint8_t>((Body.size() + 4) >> 8)};
  N.insert(N.end(), Body.begin(), Body.end());
  return N;
}

// Steps of 7 wrap modulo 256 and do not repeat within 256 bytes, so a swapped, shifted or dropped
// byte shows up in a comparison. Seq(8) is 01 08 0F 16 1D 24 2B 32, which the Iscsi case prints in
// this order and the Nvme case in reverse.
Bytes Seq(size_t Count, uint8_t Start = 1) {
  Bytes B(Count);
  for (size_t I = 0; I < Count; I++) B[I] = static_cast<uint8_t>(Start + I * 7);
  return B;
}

// Joins the parts in order without padding, since node fields are packed and a gap would shift the
// ones after it.
Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes Out;
  for (auto &P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}

// Least significant byte first, as device path nodes store numbers: 0x0A0341D0 becomes D0 41 03
// 0A.
Bytes U32(uint32_t V) {
  return {uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16), uint8_t(V >> 24)};
}
Bytes Zeros(size_t N) {
  return Bytes(N, 0);
}
// Nul decides whether the terminator belongs to the node. AcpiEx needs it to separate its three
// strings, while the Uri and iSCSI target texts end where the node length ends.
Bytes Text8(const char *S, bool Nul) {
  Bytes B(S, S + std::strlen(S));
  if (Nul) B.push_back(0);
  return B;
}

// In memory order the first three GUID fields are little-endian, so 91 6E 57 09 prints as
// 09576E91, while the last eight bytes print in the order they stand.
const Bytes kGuid = {0x91, 0x6E, 0x57, 0x09, 0x3F, 0x6D, 0xD2, 0x11,
                     0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B};

// Name becomes part of the GoogleTest test name, so it must be unique in the table and hold just
// letters, digits or underscores.
struct NodeCase {
  const char *Name;
  Bytes Node;
  const char16_t *Text;  // expected full text; null: only the round trip is checked
};

class NodeRoundTrip : public ::testing::TestWithParam<NodeCase> {};

TEST_P(NodeRoundTrip, TextGivesTheSameBytes) {
  const NodeCase &C = GetParam();
  // No end node follows these bytes, so the length in the node's own header is the one bound on
  // what may be read.
  auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(C.Node.data());
  std::u16string Text = DeviceNodeToText(Node, false, false);
  if (C.Text != nullptr) EXPECT_EQ(Text, std::u16string(C.Text));
  auto Back = TextToDeviceNode(Text);
  // Stops here on a parse failure, because the next line dereferences the optional. The narrowing
  // copy of the text serves the failure message alone.
  ASSERT_TRUE(Back.has_value()) << std::string(Text.begin(), Text.end());
  EXPECT_EQ(*Back, C.Node) << std::string(Text.begin(), Text.end());
  // The display-only form is text of some kind for every node.
  EXPECT_FALSE(DeviceNodeToText(Node, true, true).empty());
}

// The address field is 32 bytes wide whatever the address length, hence 6 bytes plus 26 zeros
// before the interface type. With type 1 the text shows six bytes; MacLongType fills all 32 to
// check that none is lost for another type.
const Bytes kMacBody = Cat({Bytes{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, Zeros(26), Bytes{0x01}});

INSTANTIATE_TEST_SUITE_P(
    EveryKind, NodeRoundTrip,
    ::testing::Values(
        NodeCase{"Pci", NodeOf(1, 1, {0x2, 0x1F}), u"Pci(0x1F,0x2)"},
        NodeCase{"PcCard", NodeOf(1, 2, {0x3}), u"PcCard(0x3)"},
        NodeCase{"MemMap", NodeOf(1, 3, Cat({U32(11), Seq(16)})), nullptr},
        NodeCase{"VenHw", NodeOf(1, 4, kGuid), u"VenHw(09576E91-6D3F-11D2-8E39-00A0C969723B)"},
        NodeCase{"VenHwData", NodeOf(1, 4, Cat({kGuid, Bytes{0xAB, 0x01}})),
                 u"VenHw(09576E91-6D3F-11D2-8E39-00A0C969723B,AB01)"},
        NodeCase{"Ctrl", NodeOf(1, 5, U32(2)), u"Ctrl(0x2)"}, NodeCase{"Bmc", NodeOf(1, 6, Seq(9)), nullptr},
        NodeCase{"PciRoot", NodeOf(2, 1, Cat({U32(0x0A0341D0), U32(0)})), u"PciRoot(0x0)"},
        NodeCase{"PcieRoot", NodeOf(2, 1, Cat({U32(0x0A0841D0), U32(1)})), u"PcieRoot(0x1)"},
        NodeCase{"Keyboard", NodeOf(2, 1, Cat({U32(0x030141D0), U32(0)})), u"Keyboard(0x0)"},
        NodeCase{"Acpi", NodeOf(2, 1, Cat({U32(0x050141D0 + 0x10000 * 2), U32(5)})), u"Acpi(PNP0503,0x5)"},
        NodeCase{"AcpiEx",
                 NodeOf(2, 2,
                        Cat({U32(0x0A0341D0), U32(1), U32(0x0A0841D0), Text8("HID", true), Text8("", true),
                             Text8("CID", true)})),
                 u"AcpiEx(PNP0A03,PNP0A08,0x1,HID,CID,)"},
        NodeCase{"AcpiAdr", NodeOf(2, 3, U32(0x80010100)), u"AcpiAdr(0x80010100)"},
        NodeCase{"Ata", NodeOf(3, 1, {1, 0, 0, 0}), u"Ata(Secondary,Master,0x0)"},
        NodeCase{"Scsi", NodeOf(3, 2, {1, 0, 2, 0}), u"Scsi(0x1,0x2)"},
        NodeCase{"Fibre", NodeOf(3, 3, Cat({Zeros(4), Seq(16)})), nullptr},
        NodeCase{"I1394", NodeOf(3, 4, Cat({Zeros(4), Seq(8)})), nullptr},
        NodeCase{"Usb", NodeOf(3, 5, {3, 0}), u"USB(0x3,0x0)"},
        NodeCase{"I2O", NodeOf(3, 6, U32(9)), u"I2O(0x9)"},
        NodeCase{"Infiniband", NodeOf(3, 9, Seq(44)), nullptr},
        NodeCase{"VenPcAnsi",
                 NodeOf(3, 10,
                        {0x53, 0x47, 0xC1, 0xE0, 0xBE, 0xF9, 0xD2, 0x11, 0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F,
                         0xC1, 0x4D}),
                 u"VenPcAnsi()"},
        NodeCase{"VenMsg", NodeOf(3, 10, Cat({kGuid, Bytes{1, 2, 3}})), nullptr},
        NodeCase{"Mac", NodeOf(3, 11, kMacBody), u"MAC(525400123456,0x1)"},
        NodeCase{"MacLongType", NodeOf(3, 11, Cat({Seq(32), Bytes{0x20}})), nullptr},
        NodeCase{"Ipv4",
                 NodeOf(3, 12,
                        Cat({Bytes{192, 168, 0, 2}, Bytes{10, 0, 0, 1}, Bytes{0x44, 0, 0x45, 0},
                             Bytes{17, 0, 1}, Bytes{192, 168, 0, 1}, Bytes{255, 255, 255, 0}})),
                 u"IPv4(10.0.0.1:69,UDP,Static,192.168.0.2:68,192.168.0.1,255.255.255.0)"},
        NodeCase{"Ipv6", NodeOf(3, 13, Cat({Seq(16), Seq(16, 3), Zeros(4), Bytes{6, 0, 1, 64}, Seq(16, 9)})),
                 nullptr},
        NodeCase{"Ipv6WithPorts",
                 NodeOf(3, 13, Cat({Seq(16), Seq(16, 3), Bytes{1, 0, 2, 0}, Zeros(4), Seq(16)})), nullptr},
        NodeCase{"Uart",
                 NodeOf(3, 14, Cat({Zeros(4), Bytes{0x00, 0xC2, 0x01, 0, 0, 0, 0, 0}, Bytes{8, 1, 1}})),
                 u"Uart(115200,8,N,1)"},
        NodeCase{"UsbClass", NodeOf(3, 15, Seq(7)), nullptr},
        NodeCase{"UsbWwid", NodeOf(3, 16, Cat({Bytes{1, 0, 0x34, 0x12, 0x78, 0x56}, Bytes{'A', 0, 'b', 0}})),
                 u"UsbWwid(0x1234,0x5678,0x1,Ab)"},
        NodeCase{"Unit", NodeOf(3, 17, {4}), u"Unit(0x4)"},
        NodeCase{"Sata", NodeOf(3, 18, {0, 0, 0xFF, 0xFF, 0, 0}), u"Sata(0x0,0xFFFF,0x0)"},
        NodeCase{"Iscsi",
                 NodeOf(3, 19, Cat({Bytes{0, 0, 0x02, 0x08}, Seq(8), Bytes{1, 0}, Text8("iqn.x:t", false)})),
                 u"iSCSI(iqn.x:t,0x1,01080F161D242B32,CRC32C,None,None,TCP)"},
        NodeCase{"IscsiOddOptions", NodeOf(3, 19, Cat({Bytes{0, 0, 0x01, 0x00}, Seq(8), Bytes{1, 0}})),
                 nullptr},
        NodeCase{"Vlan", NodeOf(3, 20, {100, 0}), u"Vlan(100)"},
        NodeCase{"FibreEx", NodeOf(3, 21, Cat({Zeros(4), Seq(16)})), nullptr},
        NodeCase{"SasEx", NodeOf(3, 22, Seq(20)), nullptr},
        NodeCase{"Nvme", NodeOf(3, 23, Cat({U32(1), Seq(8)})), u"NVMe(0x1,32-2B-24-1D-16-0F-08-01)"},
        NodeCase{"Uri", NodeOf(3, 24, Text8("http://h/a,b", false)), nullptr},
        NodeCase{"Ufs", NodeOf(3, 25, {1, 2}), u"UFS(0x1,0x2)"},
        NodeCase{"Sd", NodeOf(3, 26, {1}), u"SD(0x1)"}, NodeCase{"Bluetooth", NodeOf(3, 27, Seq(6)), nullptr},
        NodeCase{"Wifi", NodeOf(3, 28, Seq(32)), nullptr}, NodeCase{"Emmc", NodeOf(3, 29, {0}), u"eMMC(0x0)"},
        NodeCase{"BluetoothLe", NodeOf(3, 30, Seq(7)), nullptr},
        NodeCase{"Dns", NodeOf(3, 31, Cat({Bytes{0}, Seq(16)})), nullptr},
        NodeCase{"HdGpt",
                 NodeOf(4, 1,
                        Cat({U32(1), Bytes{0, 8, 0, 0, 0, 0, 0, 0}, Bytes{0, 0, 1, 0, 0, 0, 0, 0}, kGuid,
                             Bytes{2, 2}})),
                 u"HD(1,GPT,09576E91-6D3F-11D2-8E39-00A0C969723B,0x800,0x10000)"},
        NodeCase{"HdMbr",
                 NodeOf(4, 1,
                        Cat({U32(2), Bytes{0x3F, 0, 0, 0, 0, 0, 0, 0}, Bytes{0, 0x10, 0, 0, 0, 0, 0, 0},
                             U32(0xCAFEF00D), Zeros(12), Bytes{1, 1}})),
                 u"HD(2,MBR,0xCAFEF00D,0x3F,0x1000)"},
        NodeCase{"HdOdd", NodeOf(4, 1, Cat({U32(2), Seq(16), Seq(16), Bytes{1, 2}})), nullptr},
        NodeCase{"CdRom", NodeOf(4, 2, Cat({U32(0), Seq(16)})), nullptr},
        NodeCase{"VenMedia", NodeOf(4, 3, kGuid), nullptr},
        NodeCase{"File", NodeOf(4, 4, {'\\', 0, 'a', 0, '.', 0, 'e', 0, 'f', 0, 'i', 0, 0, 0}), u"\\a.efi"},
        NodeCase{"FileWithSlash", NodeOf(4, 4, {'a', 0, '/', 0, 'b', 0, 0, 0}),
                 u"Path(4,4,61002F0062000000)"},
        NodeCase{"FileUnterminated", NodeOf(4, 4, {'a', 0}), nullptr},
        NodeCase{"MediaProtocol", NodeOf(4, 5, kGuid), u"Media(09576E91-6D3F-11D2-8E39-00A0C969723B)"},
        NodeCase{"FvFile", NodeOf(4, 6, kGuid), u"FvFile(09576E91-6D3F-11D2-8E39-00A0C969723B)"},
        NodeCase{"Fv", NodeOf(4, 7, kGuid), u"Fv(09576E91-6D3F-11D2-8E39-00A0C969723B)"},
        NodeCase{"Offset", NodeOf(4, 8, Cat({Zeros(4), Seq(16)})), nullptr},
        NodeCase{"RamDisk", NodeOf(4, 9, Cat({Seq(16), kGuid, Bytes{1, 0}})), nullptr},
        NodeCase{"VirtualDisk",
                 NodeOf(4, 9,
                        Cat({Seq(16),
                             Bytes{0x5A, 0x53, 0xAB, 0x77, 0xFC, 0x45, 0x4B, 0x62, 0x55, 0x60, 0xF7, 0xB2,
                                   0x81, 0xD1, 0xF9, 0x6E},
                             Bytes{0, 0}})),
                 nullptr},
        NodeCase{"Bbs", NodeOf(5, 1, Cat({Bytes{2, 0, 0, 0}, Text8("Disk", true)})), u"BBS(HD,Disk,0x0)"},
        NodeCase{"Unknown", NodeOf(3, 0x7E, {1, 2, 3}), u"Path(3,126,010203)"},
        NodeCase{"WrongLength", NodeOf(1, 1, {1, 2, 3}), u"Path(1,1,010203)"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(DevicePathText, WholePathsWithInstancesRoundTrip) {
  Bytes Path = DevicePathBuilder().PciRoot(0).Pci(0x1F, 2).Sata(0, 0xFFFF, 0).Path();
  // The closing end node takes the last four bytes: type, subtype, two of length. Offset size - 3
  // is thus its subtype, and changing it turns the end of the path into a separator between
  // instances.
  Path[Path.size() - 3] = END_INSTANCE_DEVICE_PATH_SUBTYPE;
  Bytes Second = DevicePathBuilder().PciRoot(0).Pci(1, 0).FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI").Path();
  // The second path keeps its own end node, which now closes the whole; in the text the separator
  // shows as a comma.
  Path.insert(Path.end(), Second.begin(), Second.end());
  std::u16string Text =
      DevicePathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), false, false);
  EXPECT_EQ(
      Text,
      u"PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0),PciRoot(0x0)/Pci(0x1,0x0)/\\EFI\\BOOT\\BOOTX64.EFI");
  auto Back = TextToDevicePath(Text);
  ASSERT_TRUE(Back.has_value());
  EXPECT_EQ(*Back, Path);
}

// Names and strings holding the characters that delimit nodes in a path text print in
// a form that comes back as the same nodes.
TEST(DevicePathText, DelimitersInsideNodesRoundTrip) {
  std::vector<Bytes> Paths;
  for (const char16_t *Name : {u"a(", u")", u"a)b(", u"((x)", u"x(y)z", u"p,q", u"s/t", u"f(1,2)"}) {
    // The name stands once before another node and once last, since an unbalanced parenthesis
    // could swallow the node that follows or run past the end of the text.
    Paths.push_back(DevicePathBuilder().FilePath(Name).Pci(0, 0).Path());
    Paths.push_back(DevicePathBuilder().PciRoot(0).FilePath(Name).Path());
  }
  for (const char16_t *Text :
       {u"iSCSI())", u"iSCSI(a(b)", u"Uri(http://h/x,y)", u"BBS(HD,a)b,0x0)", u"MAC()"}) {
    // These texts may be refused without failing the test. When one parses, its bytes become the
    // reference, not its spelling.
    auto Parsed = TextToDevicePath(Text);
    if (Parsed) Paths.push_back(*Parsed);
  }
  // Eight names give 16 paths, so at least two of the five texts above must have parsed.
  ASSERT_GE(Paths.size(), 18u);
  for (const Bytes &Path : Paths) {
    std::u16string Text =
        DevicePathToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), false, false);
    auto Back = TextToDevicePath(Text);
    ASSERT_TRUE(Back.has_value()) << std::string(Text.begin(), Text.end());
    EXPECT_EQ(*Back, Path) << std::string(Text.begin(), Text.end());
  }
}

// Each text breaks one rule: a value too big for its one-byte field (0x1FF), a non-number, a bad
// GUID, an empty node between slashes, an end node (127,255) written as text, and a fourth
// argument where Sata takes three.
TEST(DevicePathText, RejectsMalformedText) {
  for (const char16_t *Text : {u"Pci(0x1FF,0x0)", u"Pci(zz,0)", u"HD(1,GPT,not-a-guid,0,0)",
                               u"PciRoot(0x0)//Pci(0,0)", u"Path(127,255)", u"Sata(1,2,3,4)"}) {
    EXPECT_FALSE(TextToDevicePath(Text).has_value())
        << std::string(Text, Text + std::char_traits<char16_t>::length(Text));
  }
}

// The zeros stand for ports, protocol, origin flag, gateway and mask, which keeps the body at the
// 23 bytes of a full IPv4 node. The display form then leaves just the remote address.
TEST(DevicePathText, DisplayOnlyShortensAddresses) {
  Bytes Node = NodeOf(3, 12, Cat({Bytes{192, 168, 0, 2}, Bytes{10, 0, 0, 1}, Zeros(6), Bytes{0}, Zeros(8)}));
  EXPECT_EQ(DeviceNodeToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node.data()), true, true),
            u"IPv4(10.0.0.1)");
}

class DevicePathUtilitiesTest : public ::testing::Test {
 protected:
  // Declaration order matters: Services takes the boot services from Db when constructed, and U
  // refers to a member of Services.
  host_devices_test::FakeProtocolDatabase Db;
  DevicePathServices Services{Db.Bs()};
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL &U = Services.Utilities;

  // Borrows the vector's storage, so the vector must outlive the pointer and must not be resized
  // meanwhile.
  static const EFI_DEVICE_PATH_PROTOCOL *P(const Bytes &B) {
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(B.data());
  }
  // Takes ownership of a pool buffer: the bytes, end node included, are copied out before the
  // free, so a result can be compared by value without leaking.
  Bytes Take(EFI_DEVICE_PATH_PROTOCOL *Path) {
    size_t Size = DevicePathSize(Path);
    Bytes Out(reinterpret_cast<uint8_t *>(Path), reinterpret_cast<uint8_t *>(Path) + Size);
    Db.Bs()->FreePool(Path);
    return Out;
  }
};

TEST_F(DevicePathUtilitiesTest, AppendAndInstances) {
  Bytes A = DevicePathBuilder().PciRoot(0).Path();
  Bytes B = DevicePathBuilder().Pci(1, 0).Path();
  Bytes AB = DevicePathBuilder().PciRoot(0).Pci(1, 0).Path();
  EXPECT_EQ(U.GetDevicePathSize(P(AB)), AB.size());
  EXPECT_EQ(U.GetDevicePathSize(nullptr), 0u);
  EXPECT_EQ(Take(U.AppendDevicePath(P(A), P(B))), AB);
  EXPECT_EQ(Take(U.AppendDevicePath(nullptr, nullptr)), DevicePathBuilder().Path());
  // B holds a Pci node and an end node, but just its first node is appended; the result equals AB,
  // with a single end node.
  EXPECT_EQ(Take(U.AppendDeviceNode(P(A), P(B))), AB);
  EXPECT_EQ(Take(U.AppendDeviceNode(nullptr, P(B))), B);
  EXPECT_EQ(Take(U.DuplicateDevicePath(P(AB))), AB);

  // A is 12 + 4 = 16 bytes and AB is 12 + 6 + 4 = 22, joined with A's end node as the instance
  // separator.
  EFI_DEVICE_PATH_PROTOCOL *Multi = U.AppendDevicePathInstance(P(A), P(AB));
  ASSERT_NE(Multi, nullptr);
  EXPECT_TRUE(U.IsDevicePathMultiInstance(Multi));
  EXPECT_FALSE(U.IsDevicePathMultiInstance(P(AB)));
  // The walk moves this pointer, so Multi keeps the start of the buffer for the later FreePool.
  EFI_DEVICE_PATH_PROTOCOL *Walk = Multi;
  UINTN Size = 0;
  // An instance comes back as a separate pool copy closed by a full end node, not the separator,
  // which is why it equals A.
  EXPECT_EQ(Take(U.GetNextDevicePathInstance(&Walk, &Size)), A);
  EXPECT_EQ(Size, A.size());
  ASSERT_NE(Walk, nullptr);
  EXPECT_EQ(Take(U.GetNextDevicePathInstance(&Walk, &Size)), AB);
  // A null cursor marks the end of the walk, after the last instance has been returned.
  EXPECT_EQ(Walk, nullptr);
  Db.Bs()->FreePool(Multi);

  EFI_DEVICE_PATH_PROTOCOL *Node = U.CreateDeviceNode(3, 18, sizeof(SATA_DEVICE_PATH));
  ASSERT_NE(Node, nullptr);
  EXPECT_EQ(NodeLength(Node), sizeof(SATA_DEVICE_PATH));
  Db.Bs()->FreePool(Node);
  // The length argument includes the four-byte header, so 3 cannot describe a node, and no buffer
  // is handed out.
  EXPECT_EQ(U.CreateDeviceNode(3, 18, 3), nullptr);
  EXPECT_EQ(Db.LivePool(), 0u);
}

TEST_F(DevicePathUtilitiesTest, MalformedPathsAreRefused) {
  Bytes Bad = {1, 1, 2, 0};  // a node shorter than its header
  // A walk that trusted the length 2 would land inside the same header. The size is reported as 0,
  // the same answer as for a null path.
  EXPECT_EQ(U.GetDevicePathSize(P(Bad)), 0u);
  EXPECT_EQ(U.DuplicateDevicePath(P(Bad)), nullptr);
  EXPECT_EQ(Services.ToText.ConvertDevicePathToText(P(Bad), FALSE, FALSE), nullptr);
}

TEST_F(DevicePathUtilitiesTest, ProtocolsGivePoolBuffers) {
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Services.Install(&Handle), EFI_SUCCESS);
  // The database holds the address of the member itself, not a copy, so Services must live as long
  // as the installed protocol is used.
  EXPECT_EQ(Db.Find(Handle, gEfiDevicePathToTextProtocolGuid), &Services.ToText);
  // The protocol takes a non-const CHAR16 pointer; the cast is valid as long as the converter does
  // not write to the literal.
  EFI_DEVICE_PATH_PROTOCOL *Path =
      Services.FromText.ConvertTextToDevicePath(const_cast<CHAR16 *>(u"PciRoot(0x0)/Pci(0x2,0x0)"));
  ASSERT_NE(Path, nullptr);
  CHAR16 *Text = Services.ToText.ConvertDevicePathToText(Path, FALSE, FALSE);
  ASSERT_NE(Text, nullptr);
  EXPECT_EQ(std::u16string(Text), u"PciRoot(0x0)/Pci(0x2,0x0)");
  Db.Bs()->FreePool(Text);
  Db.Bs()->FreePool(Path);
  EXPECT_EQ(Db.LivePool(), 0u);
}

}  // namespace
}  // namespace host_devices
