// map: the mapping table of a machine with USB, SATA and NVMe volumes and a GPT disk,
// and creating, deleting, re-creating and updating mappings through the shell.
#include <cstring>
#include <fstream>

#include "ShellCommandHarness.h"

namespace {

using shell_test::RunOptions;
using shell_test::ShellRun;

// Boots the shell on a machine with four file system volumes and a generated GPT disk, then
// compares what map prints with tables built from the same pieces. GptDisk makes the disk bytes,
// using this checksum for both GPT CRCs; SetUp writes them to a file, and Map passes that file to
// each run. Entry, Verbose and Join assemble the expected lines from the path constants. Those
// constants repeat facts from GptDisk and SetUp, so partition ranges, bus options and paths have
// to be changed together.
uint32_t Crc32(const uint8_t *Data, size_t Size) {
  uint32_t Crc = 0xFFFFFFFFu;
  for (size_t I = 0; I < Size; I++) {
    Crc ^= Data[I];
    // The mask is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch. It is the bit-reversed form that GPT's CRC32 uses.
    for (int Bit = 0; Bit < 8; Bit++) Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1)));
  }
  return ~Crc;
}

// Copies the value in the host's byte order, which has to be little-endian for MBR and GPT fields.
// memcpy also allows unaligned offsets such as 446 + 8 = 454. The caller keeps Offset plus the
// size of T inside Disk, and names T outright because it sets the field's width.
template <typename T>
void Put(std::vector<uint8_t> &Disk, size_t Offset, T Value) {
  std::memcpy(Disk.data() + Offset, &Value, sizeof(Value));
}

// A 64 KiB disk: a protective MBR and a GPT with two partitions.
std::vector<uint8_t> GptDisk() {
  constexpr size_t kBlock = 512, kBlocks = 128, kEntry = 128;
  // The zero fill matters: unused partition entries, reserved fields and the header's own CRC
  // field are counted on to be zero.
  std::vector<uint8_t> Disk(kBlock * kBlocks, 0);
  // The first MBR partition entry starts at byte 446. Type 0xEE marks it as protective, and it
  // covers blocks 1 to 127, the whole disk after the MBR.
  Disk[446 + 4] = 0xEE;
  Put<uint32_t>(Disk, 446 + 8, 1);
  Put<uint32_t>(Disk, 446 + 12, kBlocks - 1);
  Disk[510] = 0x55;
  Disk[511] = 0xAA;
  // EFI system partition type; partition GUIDs 11111111-... and AAAAAAAA-...
  const uint8_t Type[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                            0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  // Every GUID field repeats one byte, so its printed form in kPart1Path and kPart2Path does not
  // depend on byte order.
  const uint8_t Unique[2][16] = {
      {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55},
      {0xAA, 0xAA, 0xAA, 0xAA, 0xBB, 0xBB, 0xCC, 0xCC, 0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};
  size_t Entries = 2 * kBlock;
  for (size_t I = 0; I < 2; I++) {
    size_t At = Entries + I * kEntry;
    std::memcpy(Disk.data() + At, Type, 16);
    std::memcpy(Disk.data() + At + 16, Unique[I], 16);
    // First and last block are both inclusive: partition 1 is 8 to 39 and partition 2 is 40 to 71,
    // 32 blocks each. The paths show them as 0x8,0x20 and 0x28,0x20.
    Put<uint64_t>(Disk, At + 32, 8 + 32 * I);
    Put<uint64_t>(Disk, At + 40, 39 + 32 * I);
  }
  size_t Header = kBlock;
  std::memcpy(Disk.data() + Header, "EFI PART", 8);
  Put<uint32_t>(Disk, Header + 8, 0x00010000);
  Put<uint32_t>(Disk, Header + 12, 92);
  Put<uint64_t>(Disk, Header + 24, 1);
  Put<uint64_t>(Disk, Header + 32, kBlocks - 1);
  // Block 3 is the first usable one because the header takes block 1 and the four entries of 128
  // bytes fill block 2 exactly.
  Put<uint64_t>(Disk, Header + 40, 3);
  Put<uint64_t>(Disk, Header + 48, kBlocks - 2);
  std::memset(Disk.data() + Header + 56, 0x01, 16);
  Put<uint64_t>(Disk, Header + 72, 2);
  Put<uint32_t>(Disk, Header + 80, 4);
  Put<uint32_t>(Disk, Header + 84, kEntry);
  // The checksum covers all four declared entries, including the two empty ones, so it has to
  // follow the loop that fills them.
  Put<uint32_t>(Disk, Header + 88, Crc32(Disk.data() + Entries, 4 * kEntry));
  // This must be the last write to the header. It covers the entry checksum stored just before,
  // and it is computed while its own field at offset 16 is still zero, as GPT requires.
  Put<uint32_t>(Disk, Header + 16, Crc32(Disk.data() + Header, 92));
  return Disk;
}

// The digits that differ between the volumes' partition GUIDs follow the volume number: 0 for USB,
// 1 for SATA, 2 for NVMe and 3 for the script's volume.
const char kUsbPath[] =
    "PciRoot(0x0)/Pci(0x1D,0x0)/USB(0x0,0x0)/HD(1,GPT,4E524F5A-0000-4000-8000-000000000000,0x800,0x100000)";
const char kSataPath[] =
    "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x1,0xFFFF,0x0)/"
    "HD(1,GPT,4E524F5A-0000-4000-8000-000001000000,0x800,0x100000)";
const char kNvmePath[] =
    "PciRoot(0x0)/Pci(0x4,0x0)/NVMe(0x1,00-00-00-00-00-00-00-00)/"
    "HD(1,GPT,4E524F5A-0000-4000-8000-000002000000,"
    "0x800,0x100000)";
const char kScriptPath[] =
    "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x2,0xFFFF,0x0)/"
    "HD(1,GPT,4E524F5A-0000-4000-8000-000003000000,0x800,0x100000)";
const char kDiskPath[] = "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)";
// The GUID, start and length come from GptDisk's first entry, and the part before HD is kDiskPath.
const char kPart1Path[] =
    "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,11111111-2222-3333-4444-555555555555,0x8,0x20)";
const char kPart2Path[] =
    "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/"
    "HD(2,GPT,AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE,0x28,0x20)";

// Keeps one disk image per test and gives all runs of that test the same hardware, so names found
// in one run can be compared with those of another.
class MapTest : public shell_test::ShellCommandTest {
 protected:
  void SetUp() override {
    ShellCommandTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // USB sorts first (FS0:), then the SATA volume (FS1:), the script's own volume on
    // the next SATA port (FS2:) and NVMe (FS3:); the disk is on SATA port 0.
    SetVolumeOptions(0, ",bus=usb");
    SetVolumeOptions(1, ",bus=sata");
    SetVolumeOptions(2, ",bus=nvme");
    DiskImage = (Scratch() / "gpt.img").string();
    std::vector<uint8_t> Disk = GptDisk();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a shell opens it.
    std::ofstream(DiskImage, std::ios::binary)
        .write(reinterpret_cast<const char *>(Disk.data()), Disk.size());
  }
  ShellRun Map(const std::vector<std::string> &Lines) {
    RunOptions Options;
    Options.HostArgs = {"--disk=" + DiskImage};
    // With these buses the script's volume comes up as FS2:, and the run has to be told so to find
    // its script there.
    Options.ScriptMapping = "FS2:";
    return RunScript(Lines, Options);
  }
  std::string DiskImage;
};

// One entry of the table as map prints it.
std::vector<std::string> Entry(const std::string &Name, const std::string &Aliases, const std::string &Path) {
  // Names are right-aligned to 10 columns: "FS0:" gets 6 spaces. "HD1b65535a1:" has 12 characters
  // and gets none; without the test, 10 - 12 would wrap to a huge unsigned count.
  return {std::string(Name.size() < 10 ? 10 - Name.size() : 0, ' ') + Name + " Alias(s):" + Aliases,
          "          " + Path};
}

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> Parts) {
  std::vector<std::string> All;
  // Parts are appended in the order given, which is the order the comparisons demand of the
  // output.
  for (const auto &Part : Parts) All.insert(All.end(), Part.begin(), Part.end());
  return All;
}

std::vector<std::string> Verbose(const std::string &Media, const std::string &Removable,
                                 const std::string &Dir) {
  // For a mapping shown under its FS or BLK name, Dir is that same name, as no test that uses this
  // has changed the directory first.
  return {"         Media Type:  " + Media, "         Removable:   " + Removable,
          "         Current Dir: " + Dir};
}

// The verbose lines without the handle number, which the platform chooses.
std::vector<std::string> WithoutHandles(const std::vector<std::string> &Lines) {
  std::vector<std::string> Kept;
  // Lines are dropped by their fixed prefix, so the rest of a verbose entry is still compared in
  // full.
  for (const std::string &Line : Lines)
    if (Line.rfind("         Handle:      [", 0) != 0) Kept.push_back(Line);
  return Kept;
}

TEST_P(MapTest, ListsEveryDeviceWithTheShellCoresNames) {
  // The four forms run in one script against the same mappings, which lets the outputs be compared
  // with each other. The expected order is not numerical: FS3: is listed before FS2:.
  ShellRun Run = Map({"map", "map -v", "map -f", "map -c"});
  const std::vector<std::string> Header = {"Mapping table"};
  // The consistent names are the shell core's: HD1b65535a1: for SATA port 1, HD2b: for
  // NVMe; the USB volume and the raw disk have none.
  EXPECT_EQ(
      Run.OutputOf(0),
      Join({Header, Entry("FS0:", "", kUsbPath), Entry("FS1:", "HD1b65535a1:", kSataPath),
            Entry("FS3:", "HD2b:", kNvmePath), Entry("FS2:", "HD1c65535a1:", kScriptPath),
            Entry("BLK0:", "", kDiskPath), Entry("BLK1:", "", kPart1Path), Entry("BLK2:", "", kPart2Path)}))
      << Run.Describe();
  // The USB volume is the one removable device, and the raw disk the one with an unknown media
  // type; its two partitions report HardDisk.
  EXPECT_EQ(WithoutHandles(Run.OutputOf(1)),
            Join({Header, Entry("FS0:", "", kUsbPath), Verbose("HardDisk", "Yes", "FS0:"),
                  Entry("FS1:", "HD1b65535a1:", kSataPath), Verbose("HardDisk", "No", "FS1:"),
                  Entry("FS3:", "HD2b:", kNvmePath), Verbose("HardDisk", "No", "FS3:"),
                  Entry("FS2:", "HD1c65535a1:", kScriptPath), Verbose("HardDisk", "No", "FS2:"),
                  Entry("BLK0:", "", kDiskPath), Verbose("Unknown", "No", "BLK0:"),
                  Entry("BLK1:", "", kPart1Path), Verbose("HardDisk", "No", "BLK1:"),
                  Entry("BLK2:", "", kPart2Path), Verbose("HardDisk", "No", "BLK2:")}));
  EXPECT_EQ(Run.OutputOf(2), Run.OutputOf(0)) << "every device has an FS or BLK name";
  // With -c the names trade places: the consistent name leads and the FS name becomes the alias.
  // FS0: has no consistent name and keeps its own, and the BLK devices are left out.
  EXPECT_EQ(Run.OutputOf(3),
            Join({Header, Entry("FS0:", "", kUsbPath), Entry("HD1b65535a1:", "FS1:", kSataPath),
                  Entry("HD2b:", "FS3:", kNvmePath), Entry("HD1c65535a1:", "FS2:", kScriptPath)}));
  EXPECT_EQ(Run.LastError(), "0x0");
}

TEST_P(MapTest, ConsistentNamesNameTheSameVolumes) {
  WriteFile("here.txt", "x", 2);
  ShellRun Run = Map({"HD2b:", "cd", "map -sfo hd2b"});
  // The prompt keeps the name that was used to switch, so cd answers HD2b: and not FS3:, although
  // both are the same volume.
  EXPECT_EQ(Run.OutputOf(1), std::vector<std::string>{"HD2b:"}) << Run.Describe();
  EXPECT_EQ(Run.OutputOf(2),
            (std::vector<std::string>{"ShellCommand,\"map\"",
                                      "Mappings,\"FS3:\",\"" + std::string(kNvmePath) + "\",\"HD2b:\""}));
}

TEST_P(MapTest, StandardFormatTypesAndOneName) {
  // Numbers 0 to 7 below follow this list. The type hd leaves out FS0:, whose media type is
  // HardDisk but which has no HD name.
  ShellRun Run = Map({"map -sfo", "map -sfo fs1", "map -t hd,cd", "map fs1", "map -v fs1", "map -t cd",
                      "mount fs1", "map -v -t hd"});
  auto Record = [](const std::string &Name, const std::string &Path, const std::string &Others) {
    return "Mappings,\"" + Name + "\",\"" + Path + "\",\"" + Others + "\"";
  };
  // Without a name the last field is empty even for FS1:, which has a consistent name; asking for
  // fs1 alone fills it in.
  EXPECT_EQ(Run.OutputOf(0),
            (std::vector<std::string>{"ShellCommand,\"map\"", Record("FS0:", kUsbPath, ""),
                                      Record("FS1:", kSataPath, ""), Record("FS3:", kNvmePath, ""),
                                      Record("FS2:", kScriptPath, ""), Record("BLK0:", kDiskPath, ""),
                                      Record("BLK1:", kPart1Path, ""), Record("BLK2:", kPart2Path, "")}))
      << Run.Describe();
  // The name after -sfo is still the mapping to show.
  EXPECT_EQ(Run.OutputOf(1),
            (std::vector<std::string>{"ShellCommand,\"map\"", Record("FS1:", kSataPath, "HD1b65535a1:")}));
  // One header; the hard drives, then nothing for CD-ROMs (reported at the cursor).
  EXPECT_EQ(Run.OutputOf(2), Join({{"Mapping table"},
                                   Entry("FS1:", "HD1b65535a1:", kSataPath),
                                   Entry("FS3:", "HD2b:", kNvmePath),
                                   Entry("FS2:", "HD1c65535a1:", kScriptPath),
                                   {"map: No mapping found."}}));
  // The name matches without its colon and in lower case.
  EXPECT_EQ(Run.OutputOf(3), Join({{"Mapping table"}, Entry("FS1:", "HD1b65535a1:", kSataPath)}));
  EXPECT_EQ(Run.OutputOf(4), Run.OutputOf(3)) << "-v has no effect with a name";
  EXPECT_EQ(Run.OutputOf(5), (std::vector<std::string>{"Mapping table", "map: No mapping found."}));
  EXPECT_EQ(Run.OutputOf(6), Run.OutputOf(3)) << "mount is map";
  // -v with a type shows each entry's verbose lines.
  EXPECT_EQ(WithoutHandles(Run.OutputOf(7)), Join({{"Mapping table"},
                                                   Entry("FS1:", "HD1b65535a1:", kSataPath),
                                                   Verbose("HardDisk", "No", "FS1:"),
                                                   Entry("FS3:", "HD2b:", kNvmePath),
                                                   Verbose("HardDisk", "No", "FS3:"),
                                                   Entry("FS2:", "HD1c65535a1:", kScriptPath),
                                                   Verbose("HardDisk", "No", "FS2:")}))
      << Run.Describe();
}

TEST_P(MapTest, UnknownNameFailsOverTheHeader) {
  ShellRun Run = Map({"map nosuch"});
  EXPECT_EQ(Run.OutputOf(0),
            (std::vector<std::string>{"Mapping table", "map: Cannot find mapped device - 'nosuch'"}));
  EXPECT_EQ(Run.LastError(), "0xe") << "a name that matches nothing is a failure";
  // OutputOf holds the lines in the order they were written, while Screen shows what is left after
  // the cursor has moved back over the header.
  EXPECT_NE(Run.Screen.find("map: Cannot find mapped device - 'nosuch'"), std::string::npos);
  EXPECT_EQ(Run.Screen.find("Mapping table"), std::string::npos)
      << "the message replaces the header on screen";
}

TEST_P(MapTest, CreatesMappingsForMappingsAndHandles) {
  ShellRun Run = Map({"map data fs3:", "map -sfo data", "data:", "cd"});
  // The new name joins the existing alias after a semicolon and replaces nothing.
  EXPECT_EQ(Run.OutputOf(0), Join({{"Mapping table"}, Entry("FS3:", "HD2b:;data:", kNvmePath)}))
      << Run.Describe();
  EXPECT_EQ(Run.OutputOf(3), std::vector<std::string>{"data:"});
  EXPECT_EQ(Run.LastError(), "0x0");

  // The handle number of the disk, from its verbose entry.
  ShellRun Verbose = Map({"map -v"});
  std::string Handle;
  std::vector<std::string> Lines = Verbose.OutputOf(0);
  // Adding 2 to the index, instead of taking 2 from the size, avoids wrapping when there are fewer
  // than two lines.
  for (size_t I = 0; I + 2 < Lines.size(); I++) {
    // The handle line is the second one after the name, with the path between them. Two characters
    // after the bracket are taken as the number, and the assertion below stops the test if no
    // BLK0: entry was found.
    if (Lines[I] == "     BLK0: Alias(s):") Handle = Lines[I + 2].substr(Lines[I + 2].find('[') + 1, 2);
  }
  ASSERT_EQ(Handle.size(), 2u) << Verbose.Describe();
  ShellRun ByHandle = Map({"map raw " + Handle});
  EXPECT_EQ(ByHandle.OutputOf(0), Join({{"Mapping table"}, Entry("BLK0:", "raw:", kDiskPath)}))
      << ByHandle.Describe();
}

TEST_P(MapTest, CreationRefusals) {
  const std::vector<std::pair<std::string, std::string>> Cases = {
      {"map da-ta fs1:", "map: Invalid argument - 'da-ta'"},
      {"map data zz", "map: Invalid argument - 'zz'"},
      {"map data nosuch:", "map: Invalid argument - 'nosuch:'"},
      {"map a b c", "map: Too many arguments."},
      {"map -x", "map: Unknown flag - '-x'"},
      {"map -t xx", "map: Invalid argument - 'xx'"},
  };
  std::vector<std::string> Lines;
  for (const auto &Case : Cases) Lines.push_back(Case.first);
  // This extra query comes after the table's lines, so its output has the index Cases.size(). It
  // looks for the name data, which two of the refused lines tried to create.
  Lines.push_back("map -sfo data");
  ShellRun Run = Map(Lines);
  for (size_t I = 0; I < Cases.size(); I++) {
    std::vector<std::string> Out = Run.OutputOf(I);
    EXPECT_FALSE(Out.empty()) << Cases[I].first;
    // The last line is compared because a header may come before the message. The emptiness test
    // is needed since back() on an empty vector is undefined.
    if (!Out.empty()) EXPECT_EQ(Out.back(), Cases[I].second) << Cases[I].first << "\n" << Run.Describe();
  }
  EXPECT_EQ(Run.OutputOf(Cases.size()).back(), "map: Cannot find mapped device - 'data'")
      << "nothing was created";
}

TEST_P(MapTest, DeletesResetsAndUpdates) {
  // Deleting takes the exact name: "fs1" is refused while "fs1:" works, although the queries
  // accept both. The order matters, since the queries after the deletion show its effect and the
  // last one shows what -r restored.
  ShellRun Run = Map({"map -d fs1", "map -d fs1: -v", "map -d", "map -d fs1:", "map -sfo fs1",
                      "map -sfo hd1b*", "map -r", "map -sfo fs1"});
  EXPECT_EQ(Run.OutputOf(0), std::vector<std::string>{"map: Cannot find mapped device - 'fs1'"})
      << Run.Describe();
  EXPECT_EQ(Run.OutputOf(1), std::vector<std::string>{"map: Parameters conflict."});
  EXPECT_EQ(Run.OutputOf(2), std::vector<std::string>{"map: Too few arguments."});
  // A successful deletion prints nothing, so the next query is what proves it.
  EXPECT_TRUE(Run.OutputOf(3).empty());
  EXPECT_EQ(Run.OutputOf(4).back(), "map: Cannot find mapped device - 'fs1'");
  // The last field is empty because FS1: was the other name and is gone; the device is still
  // reachable through its HD name.
  EXPECT_EQ(Run.OutputOf(5).back(), "Mappings,\"HD1b65535a1:\",\"" + std::string(kSataPath) + "\",\"\"")
      << "the device keeps its other name";
  EXPECT_EQ(Run.OutputOf(7).back(), "Mappings,\"FS1:\",\"" + std::string(kSataPath) + "\",\"HD1b65535a1:\"")
      << "-r re-creates the default mappings";

  // With a pattern every device loses its first matching name (the USB volume its
  // only one); -u gives the file systems without a name the next default names and
  // their consistent names back.
  ShellRun Update = Map({"map -d fs*", "map -d hd*", "map -sfo", "map -u", "map -sfo fs4", "map -sfo hd2b"});
  // The two patterns together take both names from the SATA, NVMe and script volumes, so just the
  // BLK devices remain.
  EXPECT_EQ(Update.OutputOf(2),
            (std::vector<std::string>{"ShellCommand,\"map\"",
                                      "Mappings,\"BLK0:\",\"" + std::string(kDiskPath) + "\",\"\"",
                                      "Mappings,\"BLK1:\",\"" + std::string(kPart1Path) + "\",\"\"",
                                      "Mappings,\"BLK2:\",\"" + std::string(kPart2Path) + "\",\"\""}))
      << Update.Describe();
  // Numbering goes on after the deleted FS0: to FS3:. The four volumes therefore get FS4: to FS7:,
  // with USB first and NVMe last, and the USB volume again has no consistent name.
  EXPECT_EQ(Update.OutputOf(4).back(), "Mappings,\"FS4:\",\"" + std::string(kUsbPath) + "\",\"\"");
  EXPECT_EQ(Update.OutputOf(5).back(), "Mappings,\"FS7:\",\"" + std::string(kNvmePath) + "\",\"HD2b:\"");
}
SHELL_COMMAND_TEST_SUITE(MapTest);

}  // namespace
