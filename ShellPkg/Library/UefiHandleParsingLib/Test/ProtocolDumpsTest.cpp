// Protocol dumps against expected text, over the host device fixtures.
#include "HandleParsingTestSupport.h"

using namespace host_fixtures;

namespace hp_test {
namespace {

// Host fixtures turn small specifications into handles with working protocols, and the tests
// compare dump text with the values put in. The constructor installs path-to-text support first,
// because several dumps print device paths. Short results are compared whole; long ones are
// checked by their prefix and by selected fragments. Some tests then alter the fixture's data in
// place and dump again, so the second result depends on that change. The debug-name test works on
// raw image bytes instead of a handle.
class DumpsTest : public HandleParsingTest {
 protected:
  DumpsTest() { InstallPathToText(); }
};

TEST_F(DumpsTest, MemoryTypeNames) {
  EXPECT_EQ(Take(MemoryTypeName(0)), u"EfiReservedMemoryType");
  EXPECT_EQ(Take(MemoryTypeName(13)), u"EfiPalCode");
  // The names have a hole: 14 has none although 15 does, so a simple upper-bound check would not
  // be enough. 16 lies past the end.
  EXPECT_EQ(MemoryTypeName(14), nullptr);
  EXPECT_EQ(Take(MemoryTypeName(15)), u"EfiMaxMemoryType");
  EXPECT_EQ(MemoryTypeName(16), nullptr);
}

TEST_F(DumpsTest, HexDumpOfTwentyBytes) {
  UINT8 Data[20];
  // The values run from 0x70 to 0x83. Letters up to 0x7A appear as themselves, while 0x7B to 0x7E
  // are shown as dots although they are printable ASCII.
  for (int I = 0; I < 20; I++) Data[I] = static_cast<UINT8>(0x70 + I);
  CHAR16 *Start = static_cast<CHAR16 *>(PoolAllocateCopy(sizeof(u"Data:\r\n"), u"Data:\r\n"));
  // Twenty bytes make one full row of 16 and a second row of 4 at offset 0x10. The short row is
  // padded so that its text column stays aligned.
  EXPECT_EQ(Take(HexDumpText(Start, sizeof(Data), Data)),
            u"Data:\r\n"
            u"    00000000: 70 71 72 73 74 75 76 77-78 79 7A 7B 7C 7D 7E 7F  *pqrstuvwxyz.....*\r\n"
            u"    00000010: 80 81 82 83                                      *....*\r\n");
  // With neither leading text nor data there is nothing to return, and the result is null.
  EXPECT_EQ(HexDumpText(nullptr, 0, Data), nullptr);
}

TEST_F(DumpsTest, BlockIoMediaLine) {
  BlockSpec Spec;
  Spec.Media.MediaId = 7;
  Spec.Media.MediaPresent = TRUE;
  Spec.Media.BlockSize = 512;
  // The last block is an index, so the disk has 2048 blocks. 2048 * 512 gives the 1,048,576 bytes
  // in the expected line, while 200 and 7FF are the same inputs in hexadecimal.
  Spec.Media.LastBlock = 2047;
  Spec.Media.WriteCaching = FALSE;
  Spec.Partition = true;
  Spec.Media.LogicalPartition = TRUE;
  BlockFixture Disk(&Services.SystemTable, Spec);
  EXPECT_EQ(BlockIoDump(Disk.Handle, FALSE), nullptr);
  EXPECT_EQ(Take(BlockIoDump(Disk.Handle, TRUE)),
            u"  Fixed MId:%H7%N bsize %H200%N, lblock 7FF (1,048,576), partition rw !cached");
  EXPECT_EQ(Take(PartitionInfoDump(Disk.Handle, TRUE)),
            u"  Partition Type       : GPT\r\n  EFI System Partition : No");
  EXPECT_EQ(PartitionInfoDump(Disk.Handle, FALSE), nullptr);
  // Changing the type in the fixture's own record is enough for the next dump. A type the dump
  // does not know gives null even in verbose mode.
  Disk.PartitionInfo.Type = 3;
  EXPECT_EQ(PartitionInfoDump(Disk.Handle, TRUE), nullptr);
}

TEST_F(DumpsTest, PciIoLocationIdentifiersAndConfigurationBytes) {
  PciSpec Spec;
  PciFunctionSpec Fn{0, 3, 1};
  // Each configuration byte equals its offset, so a field read from the wrong place shows at once:
  // the device ID at offset 2 reads 0302, and the class code bytes are 09 0A 0B.
  for (int I = 0; I < 64; I++) Fn.Config[I] = static_cast<UINT8>(I);
  // The vendor ID is little-endian, so bytes 86 80 print as 8086, while the raw header dump below
  // keeps them in memory order.
  Fn.Config[0] = 0x86;
  Fn.Config[1] = 0x80;
  Fn.RomSize = 0x10000;
  Spec.Functions.push_back(Fn);
  // Each window becomes one table row with type, flag, base, limit and granularity.
  Spec.Windows = {{ACPI_ADDRESS_SPACE_TYPE_BUS, 0, 0, 0xFF, 0},
                  {ACPI_ADDRESS_SPACE_TYPE_IO, 0, 0x1000, 0xFFFF, 0}};
  // Supports and Attributes get different values so that swapping the two lines would be noticed.
  Spec.Supports = 0x3;
  Spec.Attributes = 0x1;
  PciFixture Pci(&Services.SystemTable, Spec);
  std::u16string Text = Take(PciIoDump(Pci.Functions[0]->Handle, TRUE));
  EXPECT_EQ(
      Text,
      u"  Segment #.....: 00\r\n  Bus #.........: 00\r\n  Device #......: 03\r\n  Function #....: 01\r\n"
      u"  ROM Size......: 10000\r\n  ROM Location..: 00000000\r\n  Vendor ID.....: 8086\r\n"
      u"  Device ID.....: 0302\r\n  Class Code....: 09 0A 0B\r\n  Configuration Header :"
      u"\r\n       868002030405060708090A0B0C0D0E0F"
      u"\r\n       101112131415161718191A1B1C1D1E1F"
      u"\r\n       202122232425262728292A2B2C2D2E2F"
      u"\r\n       303132333435363738393A3B3C3D3E3F");
  EXPECT_EQ(Take(PciRootBridgeIoDump(Pci.RootBridge, FALSE)), u"PciRootBridgeIo");
  EXPECT_EQ(Take(PciRootBridgeIoDump(Pci.RootBridge, TRUE)),
            u"  ParentHandle..: %H0%N\r\n  Segment #.....: %H0%N\r\n  Attributes....: %H1%N\r\n"
            u"  Supports......: %H3%N\r\n"
            u"   Type  Flag  Base              Limit             Gran\r\n"
            u"   ====  ====  ================  ================  ===="
            u"\r\n   BUS : %H00    0000000000000000  00000000000000FF  00%N"
            u"\r\n   IO  : %H00    0000000000001000  000000000000FFFF  00%N");
}

TEST_F(DumpsTest, GraphicsOutputAndEdid) {
  GraphicsSpec Spec;
  Spec.Modes = {{640, 480}, {800, 600}};
  Spec.CurrentMode = 1;
  // Twenty bytes give the size 0x00000014 in the discovered EDID dump.
  Spec.Edid.assign(20, 0x7B);
  GraphicsFixture Screen(&Services.SystemTable, Spec);
  std::u16string Text = Take(GraphicsOutputDump(Screen.Handle, TRUE));
  EXPECT_NE(
      Text.find(u"  Max Mode..............: %H0x00000002%N\r\n  Current Mode..........: %H0x00000001%N"),
      std::u16string::npos)
      << Narrow(Text);
  EXPECT_NE(Text.find(u"    Pixel Format........: %HPixelBlueGreenRedReserved8BitPerColor%N"),
            std::u16string::npos);
  // The fragment ends at the heading of the second resolution, which shows that the list goes on
  // past the first mode.
  EXPECT_NE(
      Text.find(u"  Supported Resolution List\r\n    Resolution[%H0%N]:\r\n      Horizontal........: %H640%N"
                u"\r\n      Vertical..........: %H480%N\r\n    Resolution[%H1%N]:"),
      std::u16string::npos);
  EXPECT_EQ(Take(EdidActiveDump(Screen.Handle, FALSE)), u"EDIDActive");
  Text = Take(EdidDiscoveredDump(Screen.Handle, TRUE));
  // Position 0 limits the backward search to the start of the text, so this checks a prefix.
  EXPECT_EQ(
      Text.rfind(u"  EDID Discovered Size : %H0x00000014%N\r\n  EDID Discovered Data :\r\n    00000000: 7B",
                 0),
      0u);
  EXPECT_NE(Text.find(u"*..........."), std::u16string::npos);  // 0x7B is shown as "."
  // With a size of zero the dump ends after the size line and prints no data heading.
  Screen.Active.SizeOfEdid = 0;
  EXPECT_EQ(Take(EdidActiveDump(Screen.Handle, TRUE)), u"  EDID Active Size : %H0x00000000%N\r\n");
}

TEST_F(DumpsTest, LoadedImageNamesFromFirmwareVolumeAndDebugRecord) {
  EFI_GUID File = {0xA1B2C3D4, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  FirmwareVolumeFixture Volume(&Services.SystemTable, {{File, u"Shell"}});
  // The file path is empty, so the short name "Shell" has to come from the firmware volume through
  // the file GUID.
  LoadedImageFixture Image(&Services.SystemTable,
                           ImageSpec{u"", &File, Volume.Handle, "c:\\build\\Shell.pdb"});
  EXPECT_EQ(Take(LoadedImageDump(Image.Handle, FALSE)), u"Shell");
  EXPECT_STREQ(ImageDebugFileName(Image.ImageBytes.data(), Image.ImageBytes.size()), "c:\\build\\Shell.pdb");
  std::u16string Text = Take(LoadedImageDump(Image.Handle, TRUE));
  EXPECT_EQ(Text.rfind(u"  Name..........: %HShell%N\r\n  Revision......: %H0x00001000%N\r\n", 0), 0u);
  EXPECT_NE(Text.find(u"  PdbFileName...: %Hc:\\build\\Shell.pdb%N"), std::u16string::npos);
  EXPECT_NE(
      Text.find(u"  CodeType......: %HEfiBootServicesCode%N\r\n  DataType......: %HEfiBootServicesData%N"),
      std::u16string::npos);

  LoadedImageFixture Plain(&Services.SystemTable,
                           ImageSpec{u"\\EFI\\Tools\\Tool.efi", nullptr, nullptr, "Tool.pdb"});
  // Without a firmware volume name the file path is shown, in preference to the debug file name
  // "Tool.pdb".
  EXPECT_EQ(Take(LoadedImageDump(Plain.Handle, FALSE)), u"\\EFI\\Tools\\Tool.efi");
}

TEST_F(DumpsTest, DebugNameReaderRefusesImagesThatPointOutside) {
  LoadedImageFixture Image(&Services.SystemTable, ImageSpec{u"\\a.efi", nullptr, nullptr, "a.pdb"});
  std::vector<UINT8> Bytes = Image.ImageBytes;
  // The record's name without its terminator inside the image.
  Bytes.resize(0x240 + 24 + 3);
  // The cut keeps the 24-byte record header and three characters of "a.pdb". The reader must give
  // up at the end of the buffer instead of running on to find a terminator.
  EXPECT_EQ(ImageDebugFileName(Bytes.data(), Bytes.size()), nullptr);
  // A debug directory beyond the image.
  Bytes = Image.ImageBytes;
  UINT32 Far = 0x7FFFFFF0;
  // With the PE header at 0x80, 0xB8 is the address field of the debug directory in a 64-bit
  // image: 4 + 20 + 112 bytes, plus six directory entries of 8.
  std::memcpy(&Bytes[0x80 + 0xB8], &Far, 4);
  EXPECT_EQ(ImageDebugFileName(Bytes.data(), Bytes.size()), nullptr);
  // A TE image: the debug directory is found through the stripped-size adjustment.
  std::vector<UINT8> Te(0x200, 0);
  UINT16 Sig = 0x5A56, Stripped = 0x100;
  UINT32 Rva = 0x150, Size = 28, Type = 2, DataSize = 32, DataRva = 0x180;
  std::memcpy(&Te[0], &Sig, 2);
  std::memcpy(&Te[6], &Stripped, 2);
  std::memcpy(&Te[0x20], &Rva, 4);
  std::memcpy(&Te[0x24], &Size, 4);
  // A TE image drops Stripped bytes and puts a 40-byte header in their place, so file offset =
  // address + 40 - Stripped. Here 0x150 becomes 0x78, and the record at 0x180 becomes 0xA8.
  size_t Dir = Rva + 40 - Stripped;
  std::memcpy(&Te[Dir + 12], &Type, 4);
  std::memcpy(&Te[Dir + 16], &DataSize, 4);
  std::memcpy(&Te[Dir + 20], &DataRva, 4);
  size_t Rec = DataRva + 40 - Stripped;
  std::memcpy(&Te[Rec], "NB10", 4);
  // An NB10 record has 16 bytes before the name. Seven bytes are copied so that the terminator is
  // included, and 16 + 7 stays within the 32-byte record size.
  std::memcpy(&Te[Rec + 16], "te.pdb", 7);
  EXPECT_STREQ(ImageDebugFileName(Te.data(), Te.size()), "te.pdb");
}

TEST_F(DumpsTest, DevicePathsShortenedToThirtyCharacters) {
  std::vector<UINT8> Thirty = DevicePathBuilder().File(std::u16string(30, u'a')).Build();
  std::vector<UINT8> ThirtyOne = DevicePathBuilder().File(u"b" + std::u16string(30, u'a')).Build();
  EFI_HANDLE A = Database.NewHandle({{&gEfiDevicePathProtocolGuid, Thirty.data()}});
  EFI_HANDLE B = Database.NewHandle({{&gEfiDevicePathProtocolGuid, ThirtyOne.data()}});
  EXPECT_EQ(Take(DevicePathDump(A, FALSE)), std::u16string(30, u'a'));
  // The limit of 30 includes the two dots, so a path of 31 characters keeps only its last 28. Here
  // "b" and two of the letters are lost.
  EXPECT_EQ(Take(DevicePathDump(B, FALSE)), u".." + std::u16string(28, u'a'));
  EXPECT_EQ(Take(DevicePathDump(B, TRUE)), u"  b" + std::u16string(30, u'a'));
}

TEST_F(DumpsTest, BusDriverImagesShowTheirNames) {
  DriverModelFixture Model(&Services.SystemTable, DriverModelSpec{});
  EXPECT_EQ(Take(ProtocolInfoText(Model.BusDriver, &gEfiLoadedImageProtocolGuid, FALSE)), u"\\BusDriver.efi");
  NetworkFixture Nic(&Services.SystemTable, NetworkSpec{});
  // The kept tail is again 28 characters, and the cut may fall in the middle of a node.
  EXPECT_EQ(Take(DevicePathDump(Nic.Handle, FALSE)), u"..0x0)/Pci(0x5,0x0)/Node(3,11)");
}

}  // namespace
}  // namespace hp_test
