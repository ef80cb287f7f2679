// mm, dmem and dblk end to end: every address space on the host machine's PCI root
// bridge, CPU I/O interface, memory-mapped I/O window and fixed RAM.
#include <algorithm>
#include <cstring>
#include <fstream>

#include "../../../Test/CommandHarness/ShellCommandHarness.h"
#include "PciSpaceBuilder.h"

namespace {

using shell_test::RunOptions;
using shell_test::ShellRun;

// Host memory at a fixed address (bytes hold their offset), and the MMIO window.
constexpr char kRam[] = "--ram=0x5A000000";
// The window must end below 0xFE001000, because a later test expects a read there to be refused.
// It also has to stay clear of the RAM address above, which serves as an address outside the
// window for mm -mmio.
constexpr char kMmio[] = "--mmio=0xFE000000";

// Holds the machine that the access tests share. Machine() writes its fixture files again at each
// call and returns a fresh set of options, so a test may change its copy, as the interactive test
// does, without affecting another test.
class MachineAccessTest : public shell_test::ShellCommandTest {
 protected:
  // A PCI Express endpoint at 0:0.0 with an extended capability at 0x100, and a
  // conventional function at 0:2.1.
  RunOptions Machine() {
    // Vendor 0x1AF4 and device 0x1041 fill the first two words, so a 4-byte read of register 0
    // gives 0x10411AF4. The default size of 4096 bytes leaves room for the registers from 0x100 up
    // that the -pcie commands reach.
    pci_test::ConfigSpace Endpoint;
    Endpoint.Header(0x1AF4, 0x1041, 0x02, 0x00, 0x00, 0x00).Word(4, 0x0006).Dword(0x10, 0xFEB00000);
    Endpoint.FirstCapability(0x40).Capability(0x40, 0x10, 0x00).Word(0x42, 0x0002);
    // Qword stores the low half first, so 0x89ABCDEF lands at 0x104 and 0x01234567 at 0x108. A
    // 2-byte write of 0x55AA at 0x104 then replaces just 0xCDEF, and a 4-byte read gives
    // 0x89AB55AA.
    Endpoint.Extended(0x100, 0x0003, 1, 0).Qword(0x104, 0x0123456789ABCDEFull);
    Endpoint.Save(Scratch() / "endpoint.cfg");
    // A 256-byte space ends at 0xFF, so this function has no extended registers. Its vendor ID can
    // still be read through both address layouts, -pci and -pcie.
    pci_test::ConfigSpace Conventional(256);
    Conventional.Header(0x8086, 0x7113, 0x06, 0x80, 0x00, 0x80);
    Conventional.Save(Scratch() / "conventional.cfg");
    RunOptions Options;
    // The options carry paths, not contents, so both files must be saved before the host starts.
    // PciOption prints its four numbers in hexadecimal.
    Options.HostArgs = {"--cpu-io", kMmio, kRam, pci_test::PciOption(0, 0, 0, 0, Scratch() / "endpoint.cfg"),
                        pci_test::PciOption(0, 0, 2, 1, Scratch() / "conventional.cfg")};
    return Options;
  }
};

// Turns literals into the vector that OutputOf is compared with, so a comparison covers the number
// of lines as well as their text. Lines({}) therefore states that a command printed nothing, as a
// successful mm write does.
std::vector<std::string> Lines(std::initializer_list<const char *> Texts) {
  return std::vector<std::string>(Texts.begin(), Texts.end());
}

// The commands share one run because later reads check what earlier writes left behind. The
// numbers beside the script lines are the indexes given to OutputOf, so inserting a command shifts
// the expectations after it.
TEST_P(MachineAccessTest, ReadsAndWritesEveryAddressSpace) {
  ShellRun Run = RunScript(
      {
          "mm 80 -io -w 4",                          // 0: scratch port, reset to zero
          "mm 80 A5C3 -io -w 2",                     // 1
          "mm 80 -io -w 4",                          // 2
          "mm 402 -io",                              // 3: the debug port answers E9
          "mm FE000004 -mmio -w 4",                  // 4: window registers start as offsets
          "mm FE000004 AABBCCDD -mmio -w 4",         // 5
          "mm FE000000 -mmio -w 8",                  // 6
          "mm 5A000010 -w 8",                        // 7: plain memory
          "mm 5A000010 1122334455667788 -mem -w 8",  // 8
          "mm 5A000010 -w 8",                        // 9
          "mm 0000000000 -pci -w 4",                 // 10: vendor and device
          "mm 0000000000 FFFF -pci -w 2",            // 11: read-only
          "mm 0000000004 0147 -pci -w 2",            // 12: command is writable
          "mm 0000000000 -pci -w 4",                 // 13
          "mm 0000000004 -pci -w 2",                 // 14
          "mm 0000000000020100 -pci -w 2",           // 15: device 2 function 1
          "mm 0000000000000108 -pcie -w 4",          // 16: extended register
          "mm 0000000000000104 55AA -pcie -w 2",     // 17
          "mm 0000000000000104 -pcie -w 4",          // 18
          "mm 0000000000201000 -pcie -w 2",          // 19: device 2 function 1
          "mm 0000000000030000 -pci -w 2",           // 20: absent function
          "mm 5A000020 -mmio -w 4",                  // 21: outside the window, through CPU I/O
      },
      Machine());
  // This check has to come first and has to stop the test: after a failed run the outputs below
  // would say nothing about mm.
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_EQ(Run.OutputOf(0), Lines({"0x00000000"}));
  EXPECT_EQ(Run.OutputOf(1), Lines({}));
  // The write was two bytes wide, so 0xA5C3 fills the low half of the four bytes and the upper
  // half keeps its zeros.
  EXPECT_EQ(Run.OutputOf(2), Lines({"0x0000A5C3"}));
  // Without -w mm moves one byte, which is why the answer has two digits.
  EXPECT_EQ(Run.OutputOf(3), Lines({"0xE9"}));
  EXPECT_EQ(Run.OutputOf(4), Lines({"0x07060504"}));
  // The eight bytes join two registers in little-endian order: offsets 0 to 3 still hold 03020100,
  // and the value written at offset 4 forms the upper half.
  EXPECT_EQ(Run.OutputOf(6), Lines({"0xAABBCCDD03020100"}));
  EXPECT_EQ(Run.OutputOf(7), Lines({"0x1716151413121110"}));
  EXPECT_EQ(Run.OutputOf(9), Lines({"0x1122334455667788"}));
  // A -pci address holds, from the right, two digits each for register, function, device and bus,
  // with the segment above them. 0x20100 is thus device 2, function 1, register 0. For -pcie the
  // register takes three digits, which turns the same place into 0x201000.
  EXPECT_EQ(Run.OutputOf(10), Lines({"0x10411AF4"}));
  EXPECT_EQ(Run.OutputOf(11), Lines({}));
  // Writing 0xFFFF to the vendor ID printed no error, yet the IDs are unchanged. The command
  // register written next does take its value, 0x0147 in place of the fixture's 0x0006.
  EXPECT_EQ(Run.OutputOf(13), Lines({"0x10411AF4"}));
  EXPECT_EQ(Run.OutputOf(14), Lines({"0x0147"}));
  EXPECT_EQ(Run.OutputOf(15), Lines({"0x8086"}));
  EXPECT_EQ(Run.OutputOf(16), Lines({"0x01234567"}));
  EXPECT_EQ(Run.OutputOf(18), Lines({"0x89AB55AA"}));
  EXPECT_EQ(Run.OutputOf(19), Lines({"0x8086"}));
  // Nothing sits at device 3, and a configuration read of an absent function gives all ones rather
  // than an error.
  EXPECT_EQ(Run.OutputOf(20), Lines({"0xFFFF"}));
  EXPECT_EQ(Run.OutputOf(21), Lines({"0x23222120"}));
  EXPECT_EQ(Run.LastError(), "0x0");
}

// Takes one run per case, so the final status belongs to the line under test and no case sees what
// another wrote. Bad arguments end with 0x2 and accesses that were tried and failed end with 0x7.
TEST_P(MachineAccessTest, RejectsBadArgumentsAndReportsFailedAccesses) {
  struct Case {
    const char *Line;
    const char *Message;
    const char *Status;
  };
  // Several cases depend on defaults or on the address layout. 1FF is refused because the default
  // width is one byte, whose largest value is FF. 0005000000 names bus 5 and 0100000000 names
  // segment 1, neither of which this machine has.
  const Case Cases[] = {
      {"mm", "mm: Too few arguments.", "0x2"},
      {"mm 1 2 3", "mm: Too many arguments.", "0x2"},
      {"mm 80 -io -w", "mm: Missing argument for flag - '-w'", "0x2"},
      {"mm 80 -io -w 3", "mm: Bad value - '3' for flag - '-w'", "0x2"},
      {"mm 80 -io -pci", "mm: Too many arguments.", "0x2"},
      {"mm 81 -io -w 2", "mm: Address parameter 0000000000000081 is not aligned.", "0x2"},
      {"mm zz", "mm: Invalid argument - 'zz'", "0x2"},
      {"mm 80 1FF -io", "mm: Invalid argument - '1FF'", "0x2"},
      {"mm 80 -io -x", "mm: Unknown flag - '-x'", "0x2"},
      {"mm 0005000000 -pci", "mm: Address parameter 0000000005000000 is not a valid PCI/PCIE address.",
       "0x2"},
      {"mm 0100000000 -pci", "mm: Address parameter 0000000100000000 is not a valid PCI/PCIE address.",
       "0x2"},
      // Device 0x20 fits the address layout but no bridge decodes it.
      {"mm 0000200000 -pci", "mm: Cannot read address 0000000000200000 - Invalid Parameter", "0x7"},
      {"mm 0000200000 5 -pci", "mm: Cannot write address 0000000000200000 - Invalid Parameter", "0x7"},
      // No root bridge, CPU I/O interface or instruction moves 8 bytes of ports.
      {"mm 80 -io -w 8", "mm: Cannot read address 0000000000000080 - Unsupported", "0x7"},
      {"mm 80 1 -io -w 8", "mm: Cannot write address 0000000000000080 - Unsupported", "0x7"},
  };
  for (const Case &C : Cases) {
    ShellRun Run = RunScript({C.Line}, Machine());
    // The whole output is compared, so a message followed by a prompt, a value or a second message
    // would fail here.
    EXPECT_EQ(Run.OutputOf(0), Lines({C.Message})) << C.Line;
    EXPECT_EQ(Run.LastError(), C.Status) << C.Line;
  }
}

// An address with nothing behind it (no RAM, outside the MMIO window and the fixed RAM)
// is refused through the CPU I/O interface, and the command says so and goes on.
TEST_P(MachineAccessTest, AddressesWithNothingBehindThemAreRefused) {
  struct Case {
    const char *Line;
    const char *Message;
    const char *Status;
  };
  const Case Cases[] = {
      {"mm 0 -n", "mm: Cannot read address 0000000000000000 - Invalid Parameter", "0x7"},
      {"mm 0 -MMIO -n", "mm: Cannot read address 0000000000000000 - Invalid Parameter", "0x7"},
      {"mm 1000 5 -w 4", "mm: Cannot write address 0000000000001000 - Invalid Parameter", "0x7"},
      {"mm FE001000 -mmio -w 4", "mm: Cannot read address 00000000FE001000 - Invalid Parameter", "0x7"},
      {"dmem 1000 10", "dmem: Cannot read memory at 0000000000001000 - Invalid Parameter", "0x7"},
      {"dmem 0 10", "dmem: Cannot read memory at 0000000000000000 - Invalid Parameter", "0x7"},
      // A range that runs past the end of the fixed RAM.
      {"dmem 5A000FF8 10", "dmem: Cannot read memory at 000000005A000FF8 - Invalid Parameter", "0x7"},
      {"hexedit -m 0 10", "Memory Specified Not Accessible", "0x3"},
  };
  std::vector<std::string> Script;
  // One run has a single final status, so an echo after each command captures its own. Case N
  // therefore prints at index 2N and its status at 2N + 1; case 3, for example, uses outputs 6 and
  // 7.
  for (const Case &C : Cases) Script.insert(Script.end(), {C.Line, "echo %lasterror%"});
  ShellRun Run = RunScript(Script, Machine());
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  for (size_t Index = 0; Index < std::size(Cases); Index++) {
    const Case &C = Cases[Index];
    std::vector<std::string> Output = Run.OutputOf(2 * Index);
    // The message is searched for instead of compared with the whole output, so other lines that a
    // command prints around it do not matter.
    EXPECT_NE(std::find(Output.begin(), Output.end(), C.Message), Output.end()) << C.Line << "\n"
                                                                                << Run.Describe();
    EXPECT_EQ(Run.OutputOf(2 * Index + 1), Lines({C.Status})) << C.Line;
  }
  // Without the interface a load at the null address is refused all the same.
  Run = RunScript({"dmem 0 10", "mm 0 -n"});
  EXPECT_EQ(Run.OutputOf(0), Lines({"dmem: Cannot read memory at 0000000000000000 - Invalid Parameter"}));
  EXPECT_EQ(Run.OutputOf(1), Lines({"mm: Cannot read address 0000000000000000 - Invalid Parameter"}));
}

TEST_P(MachineAccessTest, PciSpacesNeedARootBridge) {
  RunOptions Options;
  // Just the fixed RAM is given: no CPU I/O interface, no MMIO window and no configuration files.
  // The I/O and memory commands must then work directly, while those that need a root bridge
  // report its absence.
  Options.HostArgs = {kRam};
  ShellRun Run = RunScript(
      {"mm 0 -pcie", "mm 402 -io", "dmem 0 10 -mmio", "mm 5A000020 -mmio -w 4", "mm 0 -pci"}, Options);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_EQ(Run.OutputOf(0), Lines({"mm: Protocol - PciRootBridgeIo not found."}));
  EXPECT_EQ(Run.OutputOf(1), Lines({"0xE9"}));  // a direct port read
  EXPECT_EQ(Run.OutputOf(2), Lines({"dmem: Protocol - PciRootBridgeIo not found."}));
  EXPECT_EQ(Run.OutputOf(3), Lines({"0x23222120"}));  // a direct load
  EXPECT_EQ(Run.OutputOf(4), Lines({"mm: Protocol - PciRootBridgeIo not found."}));
  // The status is that of the last command, so a -pci or -pcie access has to stay at the end of
  // the script.
  EXPECT_EQ(Run.LastError(), "0xe");
}

// zorn-host refuses configuration files it cannot use, and malformed option values.
TEST_P(MachineAccessTest, HostRefusesBadPciOptions) {
  // 100 bytes is neither of the two sizes the host takes. The file none.cfg in the first case is
  // not written at all, which gives the unreadable one.
  WriteFile("short.cfg", std::string(100, '\0'));
  const std::pair<std::string, const char *> Cases[] = {
      {"--pci=0:0:0.0=" + (Volume(0) / "none.cfg").string(), "pci: cannot read"},
      {"--pci=0:0:0.0=" + (Volume(0) / "short.cfg").string(), "256 or 4096 bytes"},
      {"--pci=0:0:20.0=x", "out of range"},
      {"--pci-root=0:5-4", "pci-root: expected"},
      {"--mmio=0:0", "mmio: expected"},
      {"--ram=0x5A000100", "page-aligned"},
  };
  // A refused option stops the host, so each one needs a run of its own. Device 20 is hexadecimal,
  // 32, one past the highest device number 31; 5-4 is a bus range that runs backwards; 0x5A000100
  // is no multiple of 4096.
  for (const auto &[Option, Message] : Cases) {
    RunOptions Options;
    Options.HostArgs = {Option};
    ShellRun Run = RunScript({"mm 0 -pci"}, Options);
    EXPECT_NE(Run.ExitCode, 0) << Option;
    EXPECT_NE(Run.Stderr.find(Message), std::string::npos) << Option << "\n" << Run.Stderr;
  }
}

// At the prompt mm shows each unit and takes a new value, Enter (keep), text that is
// no number (asked again), and q (ends after this unit).
TEST_P(MachineAccessTest, EditsInteractivelyAtThePrompt) {
  RunOptions Options = Machine();
  Options.Interactive = true;
  // The keys feed both commands. 12 goes to port 80, Enter leaves 81 at zero, zz is refused so 34
  // answers the same port 82, and q leaves 83 alone. The bytes 12 00 34 00 then read back as
  // 0x00340012.
  Options.Keys = "mm 80 -io\n12\n\nzz\n34\nq\nmm 80 -io -w 4 -n\n";
  ShellRun Run = RunScript({}, Options);
  // Each pass ends with mm's line end after the prompt's own; a refused text does not.
  const std::vector<std::string> Expected = {
      "Shell> mm 80 -io",
      "IO  0x0000000000000080 : 0x00 > 12",
      "",
      "IO  0x0000000000000081 : 0x00 > ",
      "",
      "IO  0x0000000000000082 : 0x00 > zz",
      "mm: Input had incorrect format",
      "IO  0x0000000000000082 : 0x00 > 34",
      "",
      "IO  0x0000000000000083 : 0x00 > q",
      "",
      "Shell> mm 80 -io -w 4 -n",
      "IO  0x0000000000000080 : 0x00340012",
  };
  auto Start = std::find(Run.Lines.begin(), Run.Lines.end(), Expected[0]);
  ASSERT_NE(Start, Run.Lines.end()) << Run.Describe();
  EXPECT_EQ(std::vector<std::string>(Start, std::min(Run.Lines.end(), Start + (long)Expected.size())),
            Expected)
      << Run.Describe();
}

TEST_P(MachineAccessTest, DumpsMemoryWindowsAndTheSystemTable) {
  ShellRun Run = RunScript({"dmem 5A000008 18", "dmem FE000010 10 -mmio", "dmem", "dmem zz yy", "dmem 1 2 3",
                            "dmem 5A000000 1 -x"},
                           Machine());
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  // Sizes are hexadecimal, so 18 is 24 bytes: one full row and one of eight. Rows count from the
  // address given, not from a multiple of 16, and a short row is padded so that its text column
  // still lines up.
  EXPECT_EQ(Run.OutputOf(0),
            Lines({"Memory Address 000000005A000008 18 Bytes",
                   "  5A000008: 08 09 0A 0B 0C 0D 0E 0F-10 11 12 13 14 15 16 17  *................*",
                   "  5A000018: 18 19 1A 1B 1C 1D 1E 1F-                         *........*"}));
  EXPECT_EQ(Run.OutputOf(1),
            Lines({"Memory Mapped IO Address 00000000FE000010 10 Bytes",
                   "  FE000010: 10 11 12 13 14 15 16 17-18 19 1A 1B 1C 1D 1E 1F  *................*"}));
  std::vector<std::string> Table = Run.OutputOf(2);
  ASSERT_GE(Table.size(), 21u) << Run.Describe();
  EXPECT_EQ(Table[0].rfind("Memory Address ", 0), 0u);
  EXPECT_NE(Table[0].find(" 78 Bytes"), std::string::npos);
  EXPECT_NE(Table[1].find("*IBI SYST"), std::string::npos) << Table[1];
  EXPECT_EQ(Table[9], "");
  EXPECT_EQ(Table[10].rfind("Valid EFI Header at Address ", 0), 0u);
  EXPECT_EQ(Table[11], "---------------------------------------------");
  EXPECT_EQ(Table[12].rfind("System: Table Structure size 00000078 revision ", 0), 0u);
  EXPECT_EQ(Table[16], "SAL System Table 0000000000000000");
  EXPECT_EQ(Run.OutputOf(3), Lines({"dmem: Invalid argument - 'zz'", "dmem: Invalid argument - 'yy'"}));
  EXPECT_EQ(Run.OutputOf(4), Lines({"dmem: Too many arguments."}));
  EXPECT_EQ(Run.OutputOf(5), Lines({"dmem: Unknown flag - '-x'"}));
}

// A size that the dump would cut to 32 bits, or that runs past the end of the address
// space, is refused before anything is read.
TEST_P(MachineAccessTest, DmemRefusesSizesThatDoNotFit) {
  // 100000000 needs 33 bits. In the last case the start is 0x100 below the top of the address
  // space, so a size of 101 runs one byte past it.
  for (const std::string Line :
       {"dmem 0 100000000", "dmem 1000 FFFFFFFFFFFFFFFF", "dmem FFFFFFFFFFFFFF00 101"}) {
    ShellRun Run = RunScript({Line}, Machine());
    std::string SizeText = Line.substr(Line.rfind(' ') + 1);
    EXPECT_EQ(Run.OutputOf(0), std::vector<std::string>{"dmem: Invalid argument - '" + SizeText + "'"})
        << Run.Describe();
    EXPECT_EQ(Run.LastError(), "0x2") << Line;
  }
}

// A disk with a protective MBR and a GPT header, with a text in every block.
void WriteDisk(const shell_test::fs::path &File) {
  std::vector<uint8_t> Disk(64 * 512, 0);
  // Starts at block 2, since block 0 takes the MBR and block 1 the GPT signature. The number is
  // decimal, so LBA 3F shows as "block 63".
  for (unsigned Block = 2; Block < 64; Block++)
    std::snprintf((char *)&Disk[Block * 512], 16, "block %02u", Block);
  // 0x1BE is the first MBR partition entry, with the type at +4, the first LBA at +8 and the block
  // count at +12. One byte is enough for each number because the fields are little-endian and the
  // rest is zero: LBA 1 and 63 blocks cover the disk after the MBR.
  Disk[0x1BE + 4] = 0xEE;  // protective partition
  Disk[0x1BE + 8] = 1;
  Disk[0x1BE + 12] = 63;
  Disk[510] = 0x55;
  Disk[511] = 0xAA;
  std::memcpy(&Disk[512], "EFI PART", 8);
  std::ofstream(File, std::ios::binary).write((const char *)Disk.data(), (std::streamsize)Disk.size());
}

TEST_P(MachineAccessTest, DumpsBlocksOfAMappedDisk) {
  WriteDisk(Scratch() / "disk.img");
  RunOptions Options;
  Options.ShellOptions = "-noversion";
  Options.HostArgs = {"--disk=" + (Scratch() / "disk.img").string()};
  ShellRun Run = RunScript({"dblk blk0 1", "dblk blk0 0 20", "dblk blk0 3F", "dblk blk0 0 0", "dblk nosuch",
                            "dblk fs0", "dblk", "dblk blk0 1 2 3", "dblk blk0 zz"},
                           Options);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  std::vector<std::string> One = Run.OutputOf(0);
  // One heading and 512 / 16 = 32 rows. When no count is given, dblk reads one block.
  ASSERT_EQ(One.size(), 33u) << Run.Describe();
  EXPECT_EQ(One[0].rfind("LBA 0000000000000001 Size 00000200 bytes BlkIo ", 0), 0u) << One[0];
  EXPECT_EQ(One[1], "  00000000: 45 46 49 20 50 41 52 54-00 00 00 00 00 00 00 00  *EFI PART........*");
  std::vector<std::string> Sixteen = Run.OutputOf(1);
  // The script asks for hexadecimal 20, 32 blocks, but dblk shows no more than 16, hence the size
  // 0x2000 in the heading. There is one heading for the whole range, so block B starts at line B *
  // 32 + 1.
  ASSERT_EQ(Sixteen.size(), 16u * 32 + 1) << Run.Describe();
  EXPECT_EQ(Sixteen[0].rfind("LBA 0000000000000000 Size 00002000 bytes BlkIo ", 0), 0u);
  EXPECT_EQ(Sixteen[32], "  000001F0: 00 00 00 00 00 00 00 00-00 00 00 00 00 00 55 AA  *..............U.*");
  EXPECT_EQ(Sixteen[15 * 32 + 1],
            "  00001E00: 62 6C 6F 63 6B 20 31 35-00 00 00 00 00 00 00 00  *block 15........*");
  EXPECT_EQ(Run.OutputOf(2)[1],
            "  00000000: 62 6C 6F 63 6B 20 36 33-00 00 00 00 00 00 00 00  *block 63........*");
  EXPECT_EQ(Run.OutputOf(3), Lines({"dblk: Invalid argument - '0'"}));
  EXPECT_EQ(Run.OutputOf(4), Lines({"dblk: Invalid argument - 'nosuch'"}));
  EXPECT_EQ(Run.OutputOf(5), Lines({"dblk: Mapped device 'fs0' does not have protocol BlockIo"}));
  // fs0 is a mapping that exists but lacks BlockIo, so its message differs from the one for the
  // unknown name before it.
  EXPECT_EQ(Run.OutputOf(6), Lines({"dblk: Too few arguments."}));
  EXPECT_EQ(Run.OutputOf(7), Lines({"dblk: Too many arguments."}));
  EXPECT_EQ(Run.OutputOf(8), Lines({"dblk: Invalid argument - 'zz'"}));
}

TEST_P(MachineAccessTest, HelpPagesShowTheirSynopses) {
  // Help is printed without any PCI options on the host, so these pages must not depend on a root
  // bridge being present.
  ShellRun Run = RunScript({"mm -?", "dmem -?", "dblk -?", "pci -?"});
  EXPECT_LINE(Run, "MM Address [Value] [-w 1|2|4|8] [-MEM | -MMIO | -IO | -PCI | -PCIE] [-n]");
  EXPECT_LINE(Run, "DMEM [-b] [address] [size] [-MMIO]");
  EXPECT_LINE(Run, "DBLK device [lba] [blocks] [-b]");
  EXPECT_LINE(Run, "PCI [Bus Dev [Func] [-s Seg] [-i [-ec ID]]]");
}

SHELL_COMMAND_TEST_SUITE(MachineAccessTest);

}  // namespace
