// The structure printer, type by type, on dump files built here: version-dependent
// fields, bit and value decoding, the event log of a type 15 structure, and the
// out-of-range and cut-text cases.
#include <ShellCommandHarness.h>

#include <cstring>

namespace {

using shell_test::ShellRun;
using Bytes = std::string;

// Builds SMBIOS dump files byte by byte, runs smbiosview on them and compares the printed lines
// with the values put in. The little-endian helpers fill the bodies, Structure adds header and
// string area, Dump joins the structures behind an entry point, and View stores the result and
// passes its path to the host. The event log tests also depend on addresses: one works out where
// its log lands inside the table, the other points at RAM that the host provides.
Bytes Le16(uint16_t V) {
  return Bytes{(char)V, (char)(V >> 8)};
}
Bytes Le32(uint32_t V) {
  return Le16((uint16_t)V) + Le16((uint16_t)(V >> 16));
}
Bytes Le64(uint64_t V) {
  return Le32((uint32_t)V) + Le32((uint32_t)(V >> 32));
}

Bytes Structure(uint8_t Type, uint16_t Handle, const Bytes &Body,
                const std::vector<std::string> &Strings = {}) {
  // The length byte covers the 4-byte header and Body but not the strings, so Body can hold at
  // most 251 bytes before the value wraps.
  Bytes S = {(char)Type, (char)(4 + Body.size())};
  S += Le16(Handle) + Body;
  for (const std::string &T : Strings) S += T + '\0';
  // The string area must end in two zero bytes even when it is empty. With strings, the terminator
  // of the last one and the final zero form that pair; without any, this byte supplies the first
  // of the two.
  if (Strings.empty()) S += '\0';
  return S + '\0';
}

// The structures (each ended by the end-of-table one) behind a 32-bit entry point of
// version Major.Minor, placed where the host puts a dump's table.
Bytes Dump(uint8_t Major, uint8_t Minor, const std::vector<Bytes> &Structures) {
  Bytes Table;
  for (const Bytes &S : Structures) Table += S;
  Table += Structure(127, 0xFEFF, "");
  Bytes E(0x20, '\0');
  std::memcpy(&E[0], "_SM_", 4);
  E[5] = 0x1F;
  E[6] = (char)Major;
  E[7] = (char)Minor;
  std::memcpy(&E[0x10], "_DMI_", 5);
  E.replace(0x16, 2, Le16((uint16_t)Table.size()));
  // The count includes the end-of-table structure appended above, hence the + 1.
  E.replace(0x1C, 2, Le16((uint16_t)(Structures.size() + 1)));
  return E + Table;
}

constexpr uint32_t kTableAddress = 0x5A000000;  // where zorn-host places a dump's table

class SmbiosPrinterTest : public shell_test::ShellCommandTest {
 protected:
  // The file is written through a relative path and handed to the host through Scratch(), so the
  // two expressions must go on naming the same file.
  ShellRun View(const Bytes &DumpFile) {
    WriteFile("../dump.bin", DumpFile);
    shell_test::RunOptions Options;
    Options.HostArgs = {"--smbios=" + (Scratch() / "dump.bin").string()};
    return RunScript({"smbiosview"}, Options);
  }
};

TEST_P(SmbiosPrinterTest, VersionDecidesWhichFieldsAndBitsAreShown) {
  // Type 0 with extension byte 2 = 0x1F; type 4 with family 0xFE and family 2 RV64.
  Bytes Bios = Bytes{1, 2} + Le16(0xE800) + Bytes{3, 0} + Le64(0x80) + Bytes{0x01, 0x1F, 1, 2, 3, 4};
  // Body starts after the 4-byte header, so each structure offset is written minus 4. The full
  // length 0x2A ends just behind the family 2 word at 0x28.
  Bytes Cpu(0x2A - 4, '\0');
  // Family 0xFE refers the reader to the family 2 word, where 0x201 stands for RV64.
  Cpu[0x06 - 4] = (char)0xFE;
  Cpu.replace(0x28 - 4, 2, Le16(0x201));
  std::vector<Bytes> Structures = {Structure(0, 0, Bios, {"V", "1", "D"}), Structure(4, 4, Cpu)};

  // Both runs show the same structures and differ only in the declared version, so a changed line
  // can come only from the version checks. Under 2.3 just bits 0 and 1 of the 0x1F byte have a
  // meaning and bits 2 to 7 count as reserved; under 2.7 bits 2 to 4 are decoded too.
  ShellRun Old = View(Dump(2, 3, Structures));
  EXPECT_LINE(Old, "BIOS Boot Specification supported");
  EXPECT_LINE(Old, "Function key-initiated Network Service boot supported");
  EXPECT_NO_LINE(Old, "UEFI Specification is supported");
  EXPECT_LINE(Old, " Bits 2:7 are reserved for future assignment");
  EXPECT_NO_LINE(Old, "SystemBiosMajorRelease: 1");
  EXPECT_LINE(Old, "PCI is supported");
  EXPECT_LINE(Old, "ACPI supported");
  // Family 2 came after version 2.3, so the printer must not follow 0xFE to it here, although the
  // word is present in the structure.
  EXPECT_LINE(Old, "Processor Family: Undefined processor family and type");

  ShellRun New = View(Dump(2, 7, Structures));
  EXPECT_LINE(New, "Enable Targeted Content Distribution");
  EXPECT_LINE(New, "UEFI Specification is supported");
  EXPECT_LINE(New, "The SMBIOS table describes a virtual machine");
  EXPECT_LINE(New, " Bits 5:7 are reserved for future assignment");
  EXPECT_LINE(New, "SystemBiosMajorRelease: 1");
  EXPECT_LINE(New, "EmbeddedControllerFirmwareMinorRelease: 4");
  EXPECT_LINE(New, "Processor Family: RISC-V RV64");
}

TEST_P(SmbiosPrinterTest, TypesZeroToNine) {
  // The type byte 0x83 holds two values: bit 7 is the lock and the low seven bits, 3, are the
  // desktop type. The later 3, 4, 5, 1 are the boot-up, power supply, thermal and security states.
  Bytes Chassis = Bytes{1, (char)0x83, 0, 0, 0, 3, 4, 5, 1};
  // The value 40 is an exponent for the module size in MB, and the 2 after the voltage byte is the
  // number of handles that follow, 0x10 and 0x11.
  Bytes Controller = Bytes{3, 0x08, 3, 3, 40} + Le16(0x04) + Le16(0x100) + Bytes{0x01, 2} + Le16(0x10) +
                     Le16(0x11) + Bytes{0x04};
  // Installed size 0x85 has bit 7 set for a double-bank module and 5 in the low bits, so 2^5 = 32
  // MB. The enabled size 0x7F is a reserved code for an empty socket and must not be taken as an
  // exponent.
  Bytes Module = Bytes{1, 0x12, 60} + Le16(0x100) + Bytes{(char)0x85, 0x7F, 0x03};
  // Configuration 0x0181 splits into level bits 1, which count from zero and so give Level 2, bit
  // 7 for enabled, and mode bits 8 and 9 equal to 1 for write back.
  Bytes Cache =
      Bytes{1} + Le16(0x0181) + Le16(0x80) + Le16(0x80) + Le16(0x10) + Le16(0x10) + Bytes{0, 5, 5, 7};
  // Type 0x04 is Micro Channel, whose slot number is limited to 1 to 15. Slot1 uses the last valid
  // number and Slot2 the first one beyond it.
  Bytes Slot1 = Bytes{1, 0x04, 0x05, 0x04, 0x03} + Le16(15) + Bytes{0x06, 0x00};
  Bytes Slot2 = Bytes{1, 0x04, 0x05, 0x04, 0x03} + Le16(16) + Bytes{0x00, 0x00};
  // Type 0x23 has a name long enough to be cut, and 0x10 sets a bit of the second characteristics
  // byte that the printer reports as reserved.
  Bytes Slot3 = Bytes{1, 0x23, 0x05, 0x04, 0x03} + Le16(1) + Bytes{0x00, 0x10};
  ShellRun Run =
      View(Dump(3, 2,
                {Structure(3, 3, Chassis, {"Maker"}), Structure(5, 5, Controller), Structure(6, 6, Module),
                 Structure(7, 7, Cache, {"L1"}), Structure(9, 9, Slot1, {"S"}),
                 Structure(9, 10, Slot2, {"S"}), Structure(9, 11, Slot3, {"S"})}));
  EXPECT_LINE(Run, "System Enclosure or Chassis Types:  Desktop");
  EXPECT_LINE(Run, "Chassis Lock present");
  EXPECT_LINE(Run, "Bootup state System Enclosure or Chassis Status:  Safe");
  EXPECT_LINE(Run, "Thermal state System Enclosure or Chassis Status:  Critical");
  EXPECT_LINE(Run, "Security Status System Enclosure or Chassis Security Status:  Other");
  // 2 to the power 40 does not fit: shown as out of range, never wrapped.
  EXPECT_LINE(Run, "The size of the largest memory module supported (per slot): 2^40 (out of range) MB");
  EXPECT_LINE(Run, "Memory Controller Error DetectMethod:None");
  EXPECT_LINE(Run, "Support Memory Controller Interleave Support:One-Way Interleave");
  EXPECT_LINE(Run, "There are 2 Handles controlled by this controller");
  EXPECT_LINE(Run, "Handle2: 0x0011");
  EXPECT_LINE(Run, "Bank Connections:Banks 1 & 2(RAS# 1 & 2)");
  EXPECT_LINE(Run, "Installed Memory Size: Memory Size: 32 MB");
  EXPECT_LINE(Run, "The memory module has a Double-bank connection");
  EXPECT_LINE(Run, "Enabled Memory Size: Not installed");
  EXPECT_LINE(Run,
              "Memory Module Error Status:  Uncorrectable errors received |  Correctable errors received");
  EXPECT_LINE(Run, "Write Back");
  EXPECT_LINE(Run, "Enabled");
  EXPECT_LINE(Run, "Level 2");
  EXPECT_LINE(Run, "Cache Associativity:8-way Set-Associative");
  EXPECT_LINE(Run, " Slot Id: the logical Micro Channel slot number is: 15");
  EXPECT_LINE(Run, " Slot Id: the logical Micro Channel slot number is: error, not 1-15.");
  EXPECT_LINE(Run, "Slot characteristics 1:  Provides 5.0 Volts |  Provides 3.3 Volts");
  EXPECT_LINE(Run, "Slot characteristics 2: No Info");
  // A text longer than 65 characters is cut, and still ends its line.
  EXPECT_LINE(Run, "System Slot Type: PCI Express Mini 76-pin (CEM spec. 2.0) Corresponds to Display-Mi");
  EXPECT_SHOWS(Run,
               "Slot characteristics 2: No Info\r\nIt also has reserved bits set 1 --- reserved bits: 0x10");
}

TEST_P(SmbiosPrinterTest, TypesTenToFortyFour) {
  // Size 0x7FFF means that the real size is in the extended field, here 65536. The two large
  // 64-bit values use distinct digits throughout, so a lost or swapped half would show.
  Bytes Memory17 = Le16(0x1000) + Le16(0xFFFE) + Le16(64) + Le16(64) + Le16(0x7FFF) +
                   Bytes{0x09, 0, 1, 2, 0x1A} + Le16(0x0080) + Le16(3200) + Bytes{3, 4, 5, 6, 2} +
                   Le32(65536) + Le16(3200) + Le16(1200) + Le16(1200) + Le16(1200) + Bytes{0x03} +
                   Le16(0x08) + Bytes{0} + Le16(0x2C80) + Le16(1) + Le16(0) + Le16(0) + Le64(0) +
                   Le64(0x123456789ABCDEF0ull) + Le64(0) + Le64(0xFEDCBA9876543210ull);
  // The packed date holds years since 1980 from bit 9, the month from bit 5 and the day below: 20,
  // 3 and 5 give 05/03/2000, printed with the day first.
  Bytes Battery = Bytes{1, 2, 3, 4, 5, 0x06} + Le16(4000) + Le16(11100) + Bytes{0, 1} + Le16(7) +
                  Le16((uint16_t)(20 << 9 | 3 << 5 | 5)) + Bytes{0, 1} + Le32(0);
  // In 0x2000 the type is bits 10 to 13, and 0x2000 >> 10 = 8 is a regulator. The status bits 7 to
  // 9 are zero, which has no defined meaning, and bit 0 is clear, so the supply is not hot
  // replaceable.
  Bytes Supply = Bytes{1, 1, 2, 3, 4, 5, 6, 7} + Le16(500) + Le16(0x2000) + Le16(1) + Le16(2) + Le16(3);
  // Each entry starts with its own length, which includes five fixed bytes. Lengths 6 and 7
  // therefore leave values of one and two bytes, the size=1 and size=2 lines below.
  Bytes Additional = Bytes{2, 6} + Le16(0x44) + Bytes{4, 1, (char)0xAB, 7} + Le16(0x45) + Bytes{5, 0, 1, 2};
  Bytes Tpm = Bytes{'Z', 'R', 'N', 0, 2, 0} + Le32(1) + Le32(2) + Bytes{1} + Le64(0x08) + Le32(0x55);
  Bytes Processor44 = Le16(4) + Bytes{2, 0x07, 0};
  ShellRun Run = View(Dump(
      3, 2,
      {Structure(10, 10, Bytes{(char)0x83, 1, 0x05, 2, 0x7F}, {"Video", "Net"}),
       Structure(11, 11, Bytes{3}, {"one", "two"}), Structure(14, 14, Bytes{1, 5, 44, 1}, {"G"}),
       Structure(17, 17, Memory17, {"DIMM", "Bank", "Maker", "1", "2", "3"}),
       Structure(22, 22, Battery, {"L", "M", "D", "S", "N"}),
       Structure(39, 39, Supply, {"L", "D", "M", "S", "A", "P", "R"}), Structure(40, 40, Additional, {"X"}),
       Structure(43, 43, Tpm, {"TPM"}), Structure(44, 44, Processor44), Structure(200, 200, Bytes{1, 2})}));
  EXPECT_LINE(Run, "Device Enabled");
  EXPECT_LINE(Run, "Onboard Device Type:   Video");
  EXPECT_LINE(Run, "Description String: Video");
  EXPECT_LINE(Run, "Device Disabled");
  EXPECT_LINE(Run, "Onboard Device Type:   Ethernet");
  // Length 9: (9 - 4) / 2 devices, the odd byte dropped.
  EXPECT_NO_LINE(Run, "Onboard Device Type: Undefined Value");
  // The structure claims three strings but carries two, so the third must come out as the null
  // string instead of bytes from the next structure.
  EXPECT_LINE(Run, "StringCount: 3");
  EXPECT_LINE(Run, "two");
  EXPECT_LINE(Run, "<null string>");
  EXPECT_LINE(Run, "ItemType 1: 5");
  // The handle is stored as the bytes 44 and 1, so 44 + 1 * 256 = 300.
  EXPECT_LINE(Run, "ItemHandle 1: 300");
  EXPECT_LINE(Run, "Memory Device - Type:   DDR4");
  EXPECT_LINE(Run, "Memory Device - Type Detail:  Synchronous");
  EXPECT_LINE(Run, "ExtendedSize: 65536");
  EXPECT_LINE(Run, "Memory Device - Memory Technology:  DRAM");
  EXPECT_LINE(Run, "Memory Device - Memory Operating Mode Capability:  Volatile memory");
  EXPECT_LINE(Run, "VolatileSize: 0x123456789ABCDEF0");
  EXPECT_LINE(Run, "LogicalSize: 0xFEDCBA9876543210");
  EXPECT_LINE(Run, "Portable Battery - Device Chemistry: Lithium-ion ");
  EXPECT_LINE(Run, "SBDS Manufacture Date: 05/03/2000");
  EXPECT_LINE(Run, "Type -  Regulator");
  EXPECT_LINE(Run, " Status -  Undefined ");
  EXPECT_LINE(Run, "Power supply is not hot replaceable");
  EXPECT_LINE(Run, "Entry Length: 0x6");
  EXPECT_LINE(Run, "Referenced Handle: 0x45");
  EXPECT_LINE(Run, "size=1:");
  EXPECT_LINE(Run, "size=2:");
  EXPECT_LINE(Run, "Family configurable via firmware update");
  EXPECT_LINE(Run, "Bits 6:63 are reserved");
  EXPECT_LINE(Run, "Processor Architecture Type: 64-bit RISC-V (RV64) ");
  // Type 200 is in the vendor range and has no printer of its own.
  EXPECT_LINE(Run, "Structure Type:Undefined Value");
  EXPECT_LINE(Run, "Structure Type undefined!");
}

TEST_P(SmbiosPrinterTest, EventLogRecordsWithBcdYears) {
  // The log lies in the table itself: in the formatted area of an OEM structure that
  // follows the type 15 one. Header type 1 (16 bytes), then three records.
  Bytes Header(16, '\0');
  Header[5] = 0x07;
  Header[15] = 0x01;
  // The low seven bits of the second byte are the record length and the top bit is a read flag:
  // 0x8A gives 10 bytes, 0x08 gives 8 and 0x0D gives 13. The lengths must match the bytes written,
  // because the walk steps from record to record by them until the 0xFF end record.
  Bytes Records = Bytes{0x01, (char)0x8A, 0x19, 0x12, 0x25, 0x10, 0x30, 0x00, 0x00, 0x00} +
                  Bytes{0x17, 0x08, (char)0x9A, 0x01, 0x01, 0x00, 0x00, 0x00} +
                  Bytes{0x10, 0x0D, (char)0x99, 0x12, 0x31, 0x23, 0x59, 0x59, 0x05} + Le32(0x10) +
                  Bytes{(char)0xFF, 0};
  Bytes Log = Header + Records;
  // The log header begins at offset 0 of the log area and the records at 16, directly behind the
  // header. Access method 3 makes the address field a physical memory address.
  Bytes Event = Le16((uint16_t)Log.size()) + Le16(0) + Le16(16) + Bytes{3, 0x01} + Le32(1);
  size_t EventLength = 4 + 21 + 2;  // header, the formatted area below, the two NULs
  // The type 15 structure must stay first in the table: the log then begins after its 27 bytes and
  // the 4-byte header of the OEM structure.
  uint32_t LogAddress = kTableAddress + (uint32_t)EventLength + 4;
  Event += Le32(LogAddress) + Bytes{0x01, 1, 2, 0x01, 0x00};
  // LogAddress was computed before Event was complete, so a change to the body that forgets
  // EventLength stops the test here.
  ASSERT_EQ(4 + Event.size() + 2, EventLength);
  ShellRun Run = View(Dump(3, 2, {Structure(15, 15, Event), Structure(0x80, 0x80, Log)}));
  EXPECT_LINE(Run, "Access method: Memory-mapped physical 32-bit address");
  EXPECT_LINE(Run, "Log Status: Log area valid");
  EXPECT_LINE(Run, "Supported Event Log Type Descriptors 1:");
  EXPECT_LINE(Run, "System Event Log Header Type1 Format:");
  EXPECT_LINE(Run, "Multiple Event Time Window: 0x7");
  EXPECT_LINE(Run, "System Event Log Type:  Single-bit ECC memory error");
  EXPECT_LINE(Run, "Log Header Len:  10");
  EXPECT_LINE(Run, "This record has been read");
  EXPECT_LINE(Run, "Date/Time: 2019/12/25, 10:30:0");
  EXPECT_LINE(Run, "No standard format data is available");
  // 0x9A is no BCD year; 0x99 is 1999 (a plain-number comparison would call it an error).
  EXPECT_SHOWS(Run, "Date/Time: error");
  EXPECT_LINE(Run, "Date/Time: 1999/12/31, 23:59:59");
  EXPECT_LINE(Run, "System Management Types:  System board temperature out of range ");
  EXPECT_EQ(Run.ExitCode, 0) << Run.Describe();
}

// A log outside the table, as real firmware places it, is read where the memory map
// describes it as memory. The fixed RAM holds the low byte of each offset, so a data
// area from offset 0x0F holds one record of 16 bytes: type 0x0F, written 2011/12/13.
TEST_P(SmbiosPrinterTest, EventLogOutsideTheTableIsReadWhereTheMemoryMapHasMemory) {
  // At offset 0x0F the RAM reads 0x0F, 0x10, 0x11 and so on: type, length 16, then the date and
  // time bytes. The next record would start at 0x1F, where the 0x20-byte log area has a single
  // byte left.
  Bytes Event = Le16(0x20) + Le16(0) + Le16(0x0F) + Bytes{3, 0x01} + Le32(1);
  Event += Le32(0x5B000000) + Bytes{0x00, 1, 2, 0x01, 0x00};
  WriteFile("../dump.bin", Dump(3, 2, {Structure(15, 15, Event)}));
  struct Case {
    const char *Range;  // --memory-range over the RAM, or none
    bool Read;
  };
  // The first two cases describe the same range and differ only in the leading number. In the UEFI
  // memory types 0 is reserved memory and 11 is memory-mapped I/O; the last case leaves the
  // address out of the added ranges altogether.
  const Case Cases[] = {{"0,0x5B000000,1", true}, {"11,0x5B000000,1", false}, {nullptr, false}};
  for (const Case &C : Cases) {
    shell_test::RunOptions Options;
    Options.HostArgs = {"--smbios=" + (Scratch() / "dump.bin").string(), "--ram=0x5B000000"};
    if (C.Range != nullptr) Options.HostArgs.push_back(std::string("--memory-range=") + C.Range);
    ShellRun Run = RunScript({"smbiosview -t 15"}, Options);
    EXPECT_EQ(Run.ExitCode, 0) << Run.Describe();
    // The record and the refusal message exclude each other, so each case checks that one appears
    // and the other does not.
    EXPECT_EQ(Run.HasLine("Date/Time: 2011/12/13, 14:15:16"), C.Read) << Run.Describe();
    EXPECT_EQ(Run.Shows("The log area at 0x5B000000 is not memory in the memory map; it is not read."),
              !C.Read)
        << Run.Describe();
  }
}

SHELL_COMMAND_TEST_SUITE(SmbiosPrinterTest);

}  // namespace
