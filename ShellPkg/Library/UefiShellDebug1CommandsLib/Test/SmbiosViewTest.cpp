// smbiosview end to end: the default tables of the host platform and dump files the
// test builds in the format `dmidecode --dump-bin` writes, hostile ones included.
#include <ShellCommandHarness.h>

#include <algorithm>
#include <cstring>

namespace {

using shell_test::ShellRun;
using Bytes = std::string;

// A structure: type, handle, formatted bytes after the header, strings.
Bytes Structure(uint8_t Type, uint16_t Handle, const Bytes &Body,
                const std::vector<std::string> &Strings = {}) {
  // The length byte leaves the strings out, so a reader has to scan for the two closing zero bytes
  // to find the next structure.
  Bytes S = {(char)Type, (char)(4 + Body.size()), (char)Handle, (char)(Handle >> 8)};
  S += Body;
  for (const std::string &T : Strings) S += T + '\0';
  // A structure without strings still needs two zero bytes at its end; this adds the one that a
  // string terminator would have supplied.
  if (Strings.empty()) S += '\0';
  S += '\0';
  return S;
}

Bytes EndOfTable(uint16_t Handle = 0xFEFF) {
  return Structure(127, Handle, "");
}

// A dump file: an entry point of either form at 0, the structures at 0x20.
Bytes Dump(bool Is64, const Bytes &Table, uint16_t Count, uint32_t DeclaredLength = 0xFFFFFFFF) {
  // 0xFFFFFFFF stands for the real table size. Another value lets a test declare a length that
  // disagrees with the bytes present.
  uint32_t Length = DeclaredLength == 0xFFFFFFFF ? (uint32_t)Table.size() : DeclaredLength;
  Bytes E(0x20, '\0');
  // The 64-bit form has no structure count, so Count is ignored here and Length becomes the
  // maximum table size. Copying the integers with memcpy relies on a little-endian build machine.
  if (Is64) {
    std::memcpy(&E[0], "_SM3_", 5);
    E[6] = 0x18;
    E[7] = 3;
    E[8] = 4;
    std::memcpy(&E[0x0C], &Length, 4);
    uint64_t Address = 0x20;
    std::memcpy(&E[0x10], &Address, 8);
  } else {
    std::memcpy(&E[0], "_SM_", 4);
    E[5] = 0x1F;
    E[6] = 2;
    E[7] = 8;
    std::memcpy(&E[0x10], "_DMI_", 5);
    // The 32-bit form has only 16 bits for the length, so the higher bits of Length are dropped.
    E[0x16] = (char)Length;
    E[0x17] = (char)(Length >> 8);
    E[0x18] = 0x20;
    E[0x1C] = (char)Count;
    E[0x1D] = (char)(Count >> 8);
    E[0x1E] = 0x28;
  }
  return E + Table;
}

class SmbiosViewTest : public shell_test::ShellCommandTest {
 protected:
  ShellRun RunWithDump(const Bytes &DumpFile, const std::vector<std::string> &Lines) {
    std::string Path = (Scratch() / "dump.bin").string();
    WriteFile("../dump.bin", DumpFile);
    shell_test::RunOptions Options;
    Options.HostArgs = {"--smbios=" + Path};
    return RunScript(Lines, Options);
  }
  // Counts the lines that contain Text, not the occurrences: a line with two of them adds one.
  static size_t Count(const ShellRun &Run, const std::string &Text) {
    size_t N = 0;
    for (const std::string &L : Run.Lines) N += L.find(Text) != std::string::npos;
    return N;
  }
};

TEST_P(SmbiosViewTest, StatisticsOfBothDefaultTables) {
  ShellRun Run = RunScript({"smbiosview -s"});
  EXPECT_LINE(Run, "SMBIOS Entry Point Structure:");
  EXPECT_LINE(Run, "SMBIOS 3.0 (64-bit) Entry Point Structure:");
  EXPECT_LINE(Run, "Anchor String:        _SM_");
  EXPECT_LINE(Run, "Anchor String:        _SM3_");
  EXPECT_LINE(Run, "Version:              3.2");
  EXPECT_LINE(Run, "Inter Anchor:         _DMI_");
  EXPECT_LINE(Run, "Index=0001   Type=000   Handle=0x0000   Offset=0x0000   Length=0x003B");
  // Each of the two tables has its own end-of-table structure, so two matches show that both were
  // walked to the end.
  EXPECT_EQ(Count(Run, "Type=127   Handle=0xFEFF"), 2u) << Run.Describe();
  EXPECT_EQ(Run.LastError(), "0x0");
}

TEST_P(SmbiosViewTest, QueriesByTypeAndHandleAndTheLevelThatStays) {
  // The table is laid out so that the type 44 structure is second, between two of type 1. That
  // lets the position in the walk differ from the position among the matches.
  Bytes Table = Structure(1, 0x0A, Bytes(23, '\0'), {"Maker"}) + Structure(44, 0x1A, Bytes(6, '\0')) +
                Structure(1, 0x30, Bytes(23, '\0')) + EndOfTable();
  // One script runs all six queries because the last depends on an earlier one: -a sets the
  // display level, and the later -t 1 must still report it.
  ShellRun Run =
      RunWithDump(Dump(false, Table, 4), {"smbiosview -t 300", "smbiosview -t 254", "smbiosview -h 10",
                                          "smbiosview -h 1A", "smbiosview -a", "smbiosview -t 1"});
  // The type is cut to one byte: 300 - 256 = 44.
  std::vector<std::string> Type44 = Run.OutputOf(0);
  EXPECT_NE(std::find(Type44.begin(), Type44.end(), "QueryType   = 44"), Type44.end()) << Run.Describe();
  EXPECT_NE(std::find(Type44.begin(), Type44.end(), "Type=44, Handle=0x1A"), Type44.end());
  // With -t the counter is the position in the walk, not among the matches.
  EXPECT_NE(std::find_if(Type44.begin(), Type44.end(),
                         [](const std::string &L) { return L.rfind("Index=1,Length=0xC,Addr=0x", 0) == 0; }),
            Type44.end());
  std::vector<std::string> Any = Run.OutputOf(1);
  EXPECT_NE(std::find(Any.begin(), Any.end(), "QueryType   = Random "), Any.end());
  // Handle text made of decimal digits is read as decimal, so 10 is 0xA. The next query has a
  // hexadecimal digit, so 1A is read as 0x1A.
  std::vector<std::string> Handle10 = Run.OutputOf(2);
  EXPECT_NE(std::find(Handle10.begin(), Handle10.end(), "QueryHandle = 0xA"), Handle10.end());
  EXPECT_NE(std::find(Handle10.begin(), Handle10.end(), "Type=1, Handle=0xA"), Handle10.end());
  std::vector<std::string> Handle1A = Run.OutputOf(3);
  EXPECT_NE(std::find(Handle1A.begin(), Handle1A.end(), "Type=44, Handle=0x1A"), Handle1A.end());
  EXPECT_EQ(std::count(Handle1A.begin(), Handle1A.end(), "Dump Structure as:"), 1);
  std::vector<std::string> Later = Run.OutputOf(5);
  EXPECT_NE(std::find(Later.begin(), Later.end(), "ShowType    = SHOW_ALL"), Later.end()) << Run.Describe();
}

TEST_P(SmbiosViewTest, ASixtyFourBitOnlyDumpIsMeasuredAndShown) {
  // The 20 zero bytes behind the end-of-table structure count towards the declared maximum size,
  // so a walk guided by size alone would go on into them.
  Bytes Table = Structure(1, 0x0A, Bytes(23, '\0'), {"Maker"}) +
                Structure(2, 0x0B, Bytes{1, 0, 0, 0}, {"Board"}) + EndOfTable() + Bytes(20, '\0');
  ShellRun Run = RunWithDump(Dump(true, Table, 0), {"smbiosview -s", "smbiosview -t 2"});
  EXPECT_NO_LINE(Run, "SMBIOS Entry Point Structure:");
  EXPECT_LINE(Run, "Anchor String:        _SM3_");
  // The walk stops at the end-of-table structure, whatever the maximum size allows.
  EXPECT_LINE(Run, "Index=0003   Type=127   Handle=0xFEFF   Offset=0x0031   Length=0x0006");
  EXPECT_NO_LINE(Run, "Index=0004   Type=000   Handle=0x0000   Offset=0x0037   Length=0x0000");
  EXPECT_LINE(Run, "Type=2, Handle=0xB");
  EXPECT_LINE(Run, "Manufacturer: Board");
  EXPECT_EQ(Run.LastError(), "0x0");
}

TEST_P(SmbiosViewTest, Refusals) {
  ShellRun Run = RunScript({"smbiosview 3", "smbiosview -t", "smbiosview -t 1 -s", "smbiosview -x"});
  EXPECT_EQ(Run.OutputOf(0), std::vector<std::string>{"smbiosview: Too many arguments."});
  EXPECT_EQ(Run.OutputOf(1), std::vector<std::string>{"smbiosview: Missing argument for flag - '-t'"});
  EXPECT_EQ(Run.OutputOf(2), std::vector<std::string>{"smbiosview: Too many arguments."});
  EXPECT_EQ(Run.OutputOf(3), std::vector<std::string>{"smbiosview: Unknown flag - '-x'"});
  // The last error is that of the final command, and 2 is the shell's invalid parameter status.
  EXPECT_EQ(Run.LastError(), "0x2");
}

TEST_P(SmbiosViewTest, DamagedTablesEndTheWalkWithAMessage) {
  struct Case {
    const char *Why;
    Bytes DumpFile;
    std::string Message;
  } Cases[] = {
      {"length below 4", Dump(false, Bytes("\x01\x02\x00\x00\0\0", 6) + EndOfTable(), 2),
       "SmbiosView: the structure at offset 0x0 of the table is damaged: its length is below 4."},
      {"formatted area past the end", Dump(false, Structure(1, 1, Bytes(23, '\0')), 1, 10),
       "SmbiosView: the structure at offset 0x0 of the table is damaged: its formatted area runs past the "
       "table's "
       "end."},
      {"strings without two zero bytes", Dump(false, Structure(1, 1, "", {"abc"}).substr(0, 8), 1),
       "SmbiosView: the structure at offset 0x0 of the table is damaged: its strings do not end in two zero "
       "bytes "
       "inside the table."},
      {"64-bit table without an end", Dump(true, Structure(1, 1, "") + Structure(2, 2, ""), 0),
       "SmbiosView: no end-of-table structure within the table's maximum size of 12 bytes."},
  };
  for (const Case &C : Cases) {
    ShellRun Run = RunWithDump(C.DumpFile, {"smbiosview"});
    EXPECT_LINE(Run, C.Message) << C.Why;
    // Damage is reported as text, and the run itself must still finish normally.
    EXPECT_EQ(Run.ExitCode, 0) << C.Why << Run.Describe();
  }
}

// The entry point's structure count only bounds the walk: -s lists the structures the
// table holds and stops at its end, as -a does.
TEST_P(SmbiosViewTest, StatisticsStopAtTheTableEnd) {
  Bytes Table = Structure(0, 0, Bytes(14, '\0'), {"v"}) + Structure(1, 1, Bytes(23, '\0')) + EndOfTable(2);
  // The count claims 65535 structures where the table has three.
  ShellRun Run = RunWithDump(Dump(false, Table, 65535), {"smbiosview -s"});
  EXPECT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_EQ(Count(Run, "Index"), 3u) << Run.Describe();
  // Bounds the whole output, so a message or blank line for each missing structure would fail even
  // though no Index line is printed.
  EXPECT_LT(Run.Lines.size(), 80u);
}

SHELL_COMMAND_TEST_SUITE(SmbiosViewTest);

}  // namespace
