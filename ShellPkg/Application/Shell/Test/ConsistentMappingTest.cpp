// Consistent mapping names: letter and digit forms, hexadecimal texts, and names of a
// table of device paths.
#include <Library/MemoryAllocationLib.h>
#include <Protocol/UsbIo.h>
#include <gtest/gtest.h>

#include "MappingTestPlatform.h"
#include "ShellMappings.h"

using namespace shell_test;

namespace {

// Copies the text into a string before freeing the pool buffer, so the comparison in the caller
// doesn't read released memory. It takes ownership: the pointer must not be used again afterwards.
std::u16string TakeText(CHAR16 *Text) {
  std::u16string Result = U(Text);
  if (Text != nullptr) PoolFree(Text);
  return Result;
}

struct NumberCase {
  UINT64 Value;
  BOOLEAN DigitMode;
  const char16_t *Expected;
};

class MapNumberTest : public ::testing::TestWithParam<NumberCase> {};

// Letter form is base 25 with the digits a to y, so z does not occur: 25 is 1 x 25 + 0, "ba", and
// 65535 is 4, 4, 21, 10, "eevk". Digit form is plain decimal. The mode flips after each number, so
// two neighbouring numbers in a name stay separable without a delimiter.
TEST_P(MapNumberTest, WritesLetterOrDigitFormAndFlipsMode) {
  zorn_test::FakeBootServices Fake;
  MapNameState State = {0, MediaUnknown, nullptr, GetParam().DigitMode};
  ASSERT_EQ(AppendMapNumber(&State, GetParam().Value), EFI_SUCCESS);
  EXPECT_EQ(TakeText(State.Text), GetParam().Expected);
  EXPECT_EQ(State.DigitMode, !GetParam().DigitMode);
}

INSTANTIATE_TEST_SUITE_P(Forms, MapNumberTest,
                         ::testing::Values(NumberCase{0, FALSE, u"a"}, NumberCase{24, FALSE, u"y"},
                                           NumberCase{25, FALSE, u"ba"}, NumberCase{26, FALSE, u"bb"},
                                           NumberCase{624, FALSE, u"yy"}, NumberCase{625, FALSE, u"baa"},
                                           NumberCase{65535, FALSE, u"eevk"},
                                           NumberCase{65535, TRUE, u"65535"}, NumberCase{0, TRUE, u"0"}));

struct HexCase {
  const char16_t *Text;
  BOOLEAN DigitMode;
  const char16_t *Expected;
};

class HexDigitsTest : public ::testing::TestWithParam<HexCase> {};

// Letter form writes a to p for the values 0 to 15. Digit form writes decimal, except that 1
// becomes 16: "1f" gives "16" and "15". A leading 1 therefore belongs to a two-digit group, and
// "12" can only mean c, not 1 followed by 2. The mode flips once for the whole text, not once per
// character.
TEST_P(HexDigitsTest, MapsEachHexCharacterAndSkipsOthers) {
  zorn_test::FakeBootServices Fake;
  MapNameState State = {0, MediaUnknown, nullptr, GetParam().DigitMode};
  ASSERT_EQ(AppendHexDigits(&State, (const CHAR16 *)GetParam().Text), EFI_SUCCESS);
  EXPECT_EQ(TakeText(State.Text), GetParam().Expected);
  EXPECT_EQ(State.DigitMode, !GetParam().DigitMode);
}

INSTANTIATE_TEST_SUITE_P(Texts, HexDigitsTest,
                         ::testing::Values(HexCase{u"c0a80101", TRUE, u"120108016016"},
                                           HexCase{u"c0a80101", FALSE, u"makiabab"},
                                           HexCase{u"1f", TRUE, u"1615"}, HexCase{u"1F", FALSE, u"bp"},
                                           HexCase{u"1-f", TRUE, u"1615"}));

// A plain function pointer carries no context, so the descriptor that FakeGetInterface hands out
// has to live in a global. The test fills it before names are made.
EFI_USB_INTERFACE_DESCRIPTOR gUsbInterface;
EFI_STATUS EFIAPI FakeGetInterface(EFI_USB_IO_PROTOCOL *, EFI_USB_INTERFACE_DESCRIPTOR *Descriptor) {
  *Descriptor = gUsbInterface;
  return EFI_SUCCESS;
}

struct NameCase {
  const char *Label;
  Bytes DevicePath;
  const char16_t *Expected;  // nullptr: no consistent name
  int UsbSubClass = -1;      // >= 0: a mass-storage USB I/O interface of that sub-class on the USB node
};

class ConsistentNameTest : public ::testing::TestWithParam<NameCase> {};

// Registers the volume first, then the USB interface if the case asks for one, and only then
// builds the table, because the table is made from the handles present at that moment.
TEST_P(ConsistentNameTest, NamesTheDevice) {
  Platform P;
  FakeVolume Volume;
  Bytes Disk = GetParam().DevicePath;
  P.AddVolume(Disk, Volume);
  EFI_USB_IO_PROTOCOL UsbIo{};
  if (GetParam().UsbSubClass >= 0) {
    UsbIo.UsbGetInterfaceDescriptor = FakeGetInterface;
    // Clears what an earlier case left in the global.
    gUsbInterface = {};
    gUsbInterface.InterfaceClass = USB_MASS_STORE_CLASS;
    gUsbInterface.InterfaceSubClass = (UINT8)GetParam().UsbSubClass;
    // The handle path is fixed, so a USB case in the table below must use the same PCI and USB
    // nodes, or its name won't find this interface.
    EFI_HANDLE UsbHandle = P.AddHandle(Path({PciRoot(), Pci(0x1D, 0), Usb(1, 0)}));
    P.AddProtocol(UsbHandle, &gEfiUsbIoProtocolGuid, &UsbIo);
  }
  EFI_DEVICE_PATH_PROTOCOL **Table = nullptr;
  ASSERT_EQ(BuildConsistentMapTable(&Table), EFI_SUCCESS);
  CHAR16 *Name = MakeConsistentMapName(Dp(Disk), Table);
  if (GetParam().Expected == nullptr) {
    EXPECT_EQ(Name, nullptr) << U(Name).size();
  } else {
    EXPECT_EQ(U(Name), GetParam().Expected);
  }
  if (Name != nullptr) PoolFree(Name);
  FreeConsistentMapTable(Table);
  // Both the name and the table must be back in the pool by now, also in the cases that end
  // without a name.
  EXPECT_EQ(P.Fake.LivePool.size(), 0u);
}

// A name is the media prefix, the index of the hardware path in the table, then the numbers of the
// remaining nodes in alternating form. SataPartition: index 0, port 0 as a, 0xFFFF as 65535, 0 as
// a, partition 1 as 1. The prefix is F when no node tells the media. A USB sub-class of 2 keeps CD
// even with a partition node behind it, while a CD-ROM node replaces the HD of an earlier hard
// drive node. ShortSataNode carries two payload bytes where a SATA node has six, and gets no name.
INSTANTIATE_TEST_SUITE_P(
    Devices, ConsistentNameTest,
    ::testing::Values(
        NameCase{"SataPartition", Path({PciRoot(), Pci(0x1F, 2), Sata(0, 0xFFFF, 0), HardDrive(1)}),
                 u"HD0a65535a1:"},
        NameCase{"SataWholeDisk", Path({PciRoot(), Pci(0x1F, 2), Sata(2, 0xFFFF, 0)}), u"F0c65535a:"},
        NameCase{"ScsiPartition", Path({PciRoot(), Pci(3, 0), Scsi(2, 0), HardDrive(2)}), u"HD0c0c:"},
        NameCase{"NvmePartition", Path({PciRoot(), Pci(4, 0), Nvme(1, 0x1122), HardDrive(1)}), u"HD0b:"},
        NameCase{"CdRomOnSata", Path({PciRoot(), Pci(0x1F, 2), Sata(1, 0xFFFF, 0), CdRom(0)}),
                 u"CD0b65535a0:"},
        NameCase{"PciOnly", Path({PciRoot(), Pci(5, 0)}), u"F0:"},
        NameCase{"UsbHardDisk", Path({PciRoot(), Pci(0x1D, 0), Usb(1, 0), HardDrive(1)}), u"HD0b0b:", 6},
        NameCase{"UsbFloppy", Path({PciRoot(), Pci(0x1D, 0), Usb(1, 0)}), u"FP0b0:", 4},
        NameCase{"UsbCdRomThenPartition", Path({PciRoot(), Pci(0x1D, 0), Usb(1, 0), HardDrive(1)}),
                 u"CD0b0b:", 2},
        NameCase{"UsbWithoutUsbIo", Path({PciRoot(), Pci(0x1D, 0), Usb(1, 0)}), nullptr},
        NameCase{"CdRomOverridesHardDrive",
                 Path({PciRoot(), Pci(0x1F, 2), Sata(0, 0, 0), HardDrive(1), CdRom(3)}), u"CD0a0a1d:"},
        NameCase{"ShortSataNode", Path({PciRoot(), Pci(0x1F, 2), Node(3, 0x12, {0, 0})}), nullptr}),
    [](const auto &Info) { return std::string(Info.param.Label); });

// The volumes are added with PCI device 2 before device 1, so index 0 for device 1 can only come
// from sorting. The two partitions on device 2 share one hardware path and so one entry, index 1.
TEST(ConsistentMapTableTest, SortsHardwarePathsAndSharesIndexPerDisk) {
  Platform P;
  FakeVolume V1, V2, V3;
  Bytes Second1 = Path({PciRoot(), Pci(2, 0), Sata(0, 0xFFFF, 0), HardDrive(1)});
  Bytes Second2 = Path({PciRoot(), Pci(2, 0), Sata(0, 0xFFFF, 0), HardDrive(2)});
  Bytes First = Path({PciRoot(), Pci(1, 0), Scsi(0, 0), HardDrive(1)});
  P.AddVolume(Second1, V1);
  P.AddVolume(Second2, V2);
  P.AddVolume(First, V3);
  P.AddHandle(Path({PciRoot(), Pci(7, 0)}));  // no storage interface: not in the table

  EFI_DEVICE_PATH_PROTOCOL **Table = nullptr;
  ASSERT_EQ(BuildConsistentMapTable(&Table), EFI_SUCCESS);
  ASSERT_NE(Table[0], nullptr);
  ASSERT_NE(Table[1], nullptr);
  // The null entry ends the table, and its place shows that three volumes gave two entries.
  EXPECT_EQ(Table[2], nullptr);
  Bytes Expected0 = Path({PciRoot(), Pci(1, 0)});
  EXPECT_EQ(PathText(Table[0]), PathText(Dp(Expected0)));

  EXPECT_EQ(TakeText(MakeConsistentMapName(Dp(First), Table)), u"HD0a0b:");
  EXPECT_EQ(TakeText(MakeConsistentMapName(Dp(Second1), Table)), u"HD1a65535a1:");
  EXPECT_EQ(TakeText(MakeConsistentMapName(Dp(Second2), Table)), u"HD1a65535a2:");
  // A hardware path that is not in the table has no index, so there is no name.
  Bytes Unknown = Path({PciRoot(), Pci(9, 0)});
  EXPECT_EQ(MakeConsistentMapName(Dp(Unknown), Table), nullptr);
  FreeConsistentMapTable(Table);
}

TEST(HardwarePathTest, KeepsHardwareNodesWithInstanceBreaksForSkippedOnes) {
  Platform P;
  // ACPI floppy controller (PNP0604) is not hardware; PCI root (PNP0A03) is.
  Bytes Floppy = Node(2, 1, {0xD0, 0x41, 0x04, 0x06, 0, 0, 0, 0});
  Bytes Full = Path({PciRoot(), Floppy, Pci(1, 0)});
  EFI_DEVICE_PATH_PROTOCOL *Hardware = HardwarePathOf(Dp(Full));
  // A skipped node does not just vanish: an end-of-instance node of four bytes stands in its place
  // between the two kept nodes.
  Bytes EndInstance = {0x7F, 0x01, 4, 0};
  Bytes Expected = Path({PciRoot(), EndInstance, Pci(1, 0)});
  ASSERT_NE(Hardware, nullptr);
  EXPECT_EQ(Bytes((uint8_t *)Hardware, (uint8_t *)Hardware + Expected.size()), Expected);
  // The hardware path is a pool allocation that belongs to the caller.
  PoolFree(Hardware);
}

}  // namespace
