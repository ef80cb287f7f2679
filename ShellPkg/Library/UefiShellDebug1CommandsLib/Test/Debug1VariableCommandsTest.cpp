// dmpstore and setvar, end to end through zorn-host: variables set, saved, deleted and
// loaded, compared with the platform's own variable dump.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "Debug1TestSupport.h"

namespace {

// Runs dmpstore and setvar in scripted shells and checks three things: the printed lines, the
// variables the platform holds when the run ends, and the bytes of the save files. Record builds a
// save-file record without the command's help, so tests can compare a saved file byte for byte or
// damage a record before it is loaded. Files on the volume carry over from one run to the next,
// but variables do so only when a variable file is set. Tests that need them in several runs
// therefore set them again or keep such a file.
constexpr char kTestGuid[] = "11111111-2222-3333-4444-555555555555";

// Values are ints so that numbers and character literals can stand in one list without casts; each
// is cut to its low eight bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> Values) {
  std::vector<uint8_t> Out;
  for (int Value : Values) Out.push_back((uint8_t)Value);
  return Out;
}

// Computes the CRC-32 bit by bit, starting from all ones and inverting at the end, so empty data
// gives 0. The loop takes bytes as unsigned char, because a negative char would be sign-extended
// and disturb the upper 24 bits.
uint32_t Crc32(const std::string &Data) {
  uint32_t Crc = 0xFFFFFFFFu;
  for (unsigned char Byte : Data) {
    Crc ^= Byte;
    // Subtracting the low bit from 0 gives all ones when the bit is set and zero otherwise, so the
    // polynomial is mixed in for a set bit alone.
    for (int Bit = 0; Bit < 8; Bit++) Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1u)));
  }
  return ~Crc;
}

// Appends the low byte first: 4096, which is 0x1000, becomes 00 10 00 00.
void PutU32(std::string &Out, uint32_t Value) {
  for (int Index = 0; Index < 4; Index++) Out.push_back((char)(Value >> (8 * Index)));
}

// Reads from the highest byte down to undo PutU32. The cast stops bytes of 0x80 and above from
// being sign-extended. Four bytes have to be present from Offset on, as there is no check here.
uint32_t GetU32(const std::string &In, size_t Offset) {
  uint32_t Value = 0;
  for (int Index = 3; Index >= 0; Index--) Value = (Value << 8) | (unsigned char)In[Offset + Index];
  return Value;
}

// The GUID 11111111-2222-3333-4444-555555555555 in its binary layout.
std::string TestGuidBytes() {
  std::string Out;
  // Each of the first three fields repeats a single byte, so the literal reads the same in either
  // byte order. Another GUID would need its two 16-bit fields written low byte first. These bytes
  // have to stay in step with kTestGuid.
  PutU32(Out, 0x11111111);
  Out += std::string("\x22\x22\x33\x33\x44\x44\x55\x55\x55\x55\x55\x55", 12);
  return Out;
}

// One save-file record: sizes, UCS-2 name, GUID, attributes, data, CRC-32.
std::string Record(const std::string &Name, uint32_t Attributes, const std::string &Data) {
  std::string NameBytes;
  // The braces make a string of two characters, the letter and a zero. With parentheses, the
  // letter would be taken as a count of zeros. Names have to be plain ASCII for this widening to
  // be right.
  for (char C : Name) NameBytes += std::string{C, '\0'};
  // The terminator counts in the name size: "One" takes 8 bytes, not 6.
  NameBytes += std::string(2, '\0');
  std::string Out;
  PutU32(Out, (uint32_t)NameBytes.size());
  PutU32(Out, (uint32_t)Data.size());
  Out += NameBytes + TestGuidBytes();
  PutU32(Out, Attributes);
  Out += Data;
  // The CRC covers all that has been appended so far, the two size fields included. It is computed
  // before PutU32 adds to the string, so it does not cover itself.
  PutU32(Out, Crc32(Out));
  return Out;
}

class DmpstoreTest : public Debug1Test {};

TEST_P(DmpstoreTest, SaveDeleteAndLoadRestoreTheVariables) {
  std::string Guid = kTestGuid;
  // One run holds all the steps, so the load has to bring back what the delete just removed. Other
  // is set without -guid and stays outside the filter; it must not turn up in any of the lists
  // below.
  shell_test::ShellRun Run = RunScript({
      "setvar One -guid " + Guid + " -bs =H0102",
      "setvar Two -guid " + Guid + " -nv -rt =Shello",
      "setvar Other -bs =H99",
      "dmpstore -guid " + Guid + " -s save.bin",
      "dmpstore -guid " + Guid + " -d",
      "dmpstore -guid " + Guid,
      "dmpstore -guid " + Guid + " -l save.bin",
  });
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  // The walk handles the variables last enumerated first; the save file holds them in
  // that order.
  EXPECT_EQ(Run.OutputOf(3), (std::vector<std::string>{"Save variable to file: save.bin.",
                                                       "Variable NV+RT+BS '" + Guid + ":Two' DataSize = 0x05",
                                                       "Variable BS '" + Guid + ":One' DataSize = 0x02"}))
      << Run.Describe();
  EXPECT_EQ(Run.OutputOf(4), (std::vector<std::string>{"Delete variable '" + Guid + ":Two': Success",
                                                       "Delete variable '" + Guid + ":One': Success"}));
  // The listing between the delete and the load proves that the variables were really gone, so
  // finding them later is the work of the load.
  EXPECT_EQ(Run.OutputOf(5), std::vector<std::string>{"dmpstore: No matching variables found. Guid " + Guid});
  EXPECT_EQ(Run.OutputOf(6), (std::vector<std::string>{"Load and set variables from file: save.bin.",
                                                       "Variable NV+RT+BS '" + Guid + ":Two' DataSize = 0x05",
                                                       "Variable BS '" + Guid + ":One' DataSize = 0x02"}));
  EXPECT_EQ(Run.LastError(), "0x0");

  // The variables are back as the platform keeps them.
  const shell_test::Variable *One = Run.FindVariable(u"One", Guid);
  const shell_test::Variable *Two = Run.FindVariable(u"Two", Guid);
  ASSERT_NE(One, nullptr) << Run.Describe();
  ASSERT_NE(Two, nullptr);
  EXPECT_EQ(One->Attributes, 2u);
  EXPECT_EQ(One->Data, Bytes({1, 2}));
  // The value 7 is non-volatile (1), boot service (2) and runtime (4) together. Two was set with
  // -nv and -rt alone, so boot service access was added to them.
  EXPECT_EQ(Two->Attributes, 7u);
  EXPECT_EQ(Two->Data, Bytes({'h', 'e', 'l', 'l', 'o'}));

  // The save file is exactly the two records.
  EXPECT_EQ(ReadFile("save.bin"), Record("Two", 7, "hello") + Record("One", 2, "\x01\x02"));
  // No file with the added suffix may be left behind once a save has succeeded.
  EXPECT_FALSE(Exists("save.bin.dmpstore-new"));
}

// Every variable of one machine, saved, then restored on a fresh one after it deleted
// all of its own: the platform ends with the same variables.
TEST_P(DmpstoreTest, DeleteAllAndLoadReproduceAnotherMachinesVariables) {
  std::string Guid = kTestGuid;
  // This run and the next are separate machines. What they share is the volume, which carries
  // all.bin across.
  shell_test::ShellRun Saved =
      RunScript({"setvar One -guid " + Guid + " -bs =H0102", "setvar Two -guid " + Guid + " -nv -rt =Shello",
                 "setvar Three -bs =H33", "dmpstore -all -s all.bin"});
  ASSERT_EQ(Saved.LastError(), "0x0") << Saved.Describe();
  // The delete has to come first, since otherwise variables the second machine already had could
  // hide records that the load missed.
  shell_test::ShellRun Restored = RunScript({"dmpstore -all -d", "dmpstore -all -l all.bin"});
  ASSERT_EQ(Restored.LastError(), "0x0") << Restored.Describe();
  // Joins the fields of a variable into one text, so that sets can be compared whatever the
  // enumeration order. One with the bytes 1 and 2 ends in ":One:2:1,2,". Data bytes are printed as
  // ints, because a uint8_t would go out as a raw character.
  auto Key = [](const shell_test::Variable &V) {
    std::ostringstream Out;
    Out << V.Guid << ":" << std::string(V.Name.begin(), V.Name.end()) << ":" << V.Attributes << ":";
    for (uint8_t Byte : V.Data) Out << (int)Byte << ",";
    return Out.str();
  };
  std::set<std::string> Before, After;
  for (const shell_test::Variable &V : Saved.Variables) Before.insert(Key(V));
  for (const shell_test::Variable &V : Restored.Variables) After.insert(Key(V));
  // Three variables were set, so at least four means that the machine's own are included. It also
  // keeps two empty sets from passing as equal.
  EXPECT_GE(Before.size(), 4u);
  EXPECT_EQ(Before, After) << Restored.Describe();
}

TEST_P(DmpstoreTest, ListsWithStandardFormatAndSelectsByNameAndGuid) {
  std::string Guid = kTestGuid;
  shell_test::ShellRun Run = RunScript({
      "setvar Alpha -guid " + Guid + " -bs =HABCD01",
      "setvar Beta -guid " + Guid + " -bs =H02",
      "dmpstore -guid " + Guid + " -sfo",
      "dmpstore -all Al*",
      "dmpstore -all NoSuch -sfo",
      "dmpstore NoSuch -sfo",
      "dmpstore -guid " + Guid + "0",
      "dmpstore -all -guid " + Guid,
      "dmpstore -s a -l b",
      "dmpstore -d -s a",
      "dmpstore -sfo -l b",
      "dmpstore a b",
  });
  // Beta was set last and is listed first. Attributes and size are hexadecimal, so 0x3 stands for
  // the three bytes AB CD 01.
  EXPECT_EQ(Run.OutputOf(2),
            (std::vector<std::string>{"ShellCommand,\"dmpstore\"",
                                      "VariableInfo,\"Beta\",\"" + Guid + "\",\"0x2\",\"0x1\",\"02\"",
                                      "VariableInfo,\"Alpha\",\"" + Guid + "\",\"0x2\",\"0x3\",\"ABCD01\""}))
      << Run.Describe();
  // The pattern Al* picks Alpha and leaves Beta out; without -sfo a dump of the data follows.
  EXPECT_EQ(Run.OutputOf(3),
            (std::vector<std::string>{"Variable BS '" + Guid + ":Alpha' DataSize = 0x03",
                                      "  00000000: AB CD 01                                         *...*"}));
  // With -all there is no GUID filter, and a name without a match gives one record holding the
  // name and empty fields.
  EXPECT_EQ(Run.OutputOf(4), (std::vector<std::string>{"ShellCommand,\"dmpstore\"",
                                                       "VariableInfo,\"NoSuch\",\"\",\"\",\"\",\"\""}));
  // With a name and a GUID filter the normal message stands, even with -sfo.
  EXPECT_EQ(Run.OutputOf(5), (std::vector<std::string>{"ShellCommand,\"dmpstore\"",
                                                       "dmpstore: No matching variables found. Guid "
                                                       "8BE4DF61-93CA-11D2-AA0D-00E098032B8C, Name NoSuch"}));
  EXPECT_EQ(Run.OutputOf(6), std::vector<std::string>{"dmpstore: Invalid argument - '" + Guid + "0'"});
  EXPECT_EQ(Run.OutputOf(7), std::vector<std::string>{"dmpstore: Flags conflict with - '-all' and '-guid'"});
  // The message names the flags in its own order, not in the order typed: -s came before -l on
  // this line.
  EXPECT_EQ(Run.OutputOf(8), std::vector<std::string>{"dmpstore: Flags conflict with - '-l' and '-s'"});
  EXPECT_EQ(Run.OutputOf(9), std::vector<std::string>{"dmpstore: Flags conflict with - '-l or -s' and '-d'"});
  EXPECT_EQ(Run.OutputOf(10),
            std::vector<std::string>{"dmpstore: Flags conflict with - '-l or -s' and '-sfo'"});
  EXPECT_EQ(Run.OutputOf(11), std::vector<std::string>{"dmpstore: Too many arguments."});
}

// A save file damaged in any way sets nothing: the records are all checked first.
TEST_P(DmpstoreTest, ADamagedSaveFileSetsNothing) {
  std::string Good = Record("First", 3, "abc") + Record("Second", 3, "defg");
  std::string FlippedCrc = Good;
  // The last four bytes are the CRC, so size - 5 is the final data byte and size - 6 the one
  // before it. The flip turns "f" (0x66) into "g" (0x67) and leaves the stored CRC as it was.
  FlippedCrc[FlippedCrc.size() - 6] ^= 0x01;  // a data byte of the second record
  // A good record goes in front, so the test also shows that records before the damaged one are
  // not set.
  std::string Wrapping = Record("First", 3, "abc");
  // Sizes whose 32-bit sum wraps to a small record length.
  std::string Wrap;
  // 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits. With the 32 fixed bytes of a record that makes 48,
  // exactly the 8 + 40 bytes present here, so a length check on the wrapped sum would accept it.
  // The name size is even, so it is not refused for being odd.
  PutU32(Wrap, 0xFFFFFFF0u);
  PutU32(Wrap, 0x20u);
  Wrap += std::string(40, '\0');
  Wrapping += Wrap;
  std::string PastEnd = Record("First", 3, "abc");
  PastEnd.replace(4, 4, std::string("\x00\x10\x00\x00", 4));  // DataSize 4096 in a short file
  std::string OddName = Record("First", 3, "abc");
  // The true size is 12, five letters and a terminator at two bytes each. Changing the low byte is
  // enough, as the other three are zero.
  OddName[0] = 11;  // an odd NameSize
  struct Case {
    const char *Name;
    std::string Bytes;
  };
  // The first case loses three of the four bytes of its last CRC. In the last case both records
  // are good and just the two bytes after them are wrong.
  const std::vector<Case> Cases = {
      {"truncated", Good.substr(0, Good.size() - 3)},
      {"bad CRC", FlippedCrc},
      {"sizes that wrap", Wrapping},
      {"data past the end", PastEnd},
      {"odd name size", OddName},
      {"trailing bytes", Good + "xy"},
  };
  std::vector<std::string> Lines;
  for (size_t Index = 0; Index < Cases.size(); Index++) {
    WriteFile("bad" + std::to_string(Index) + ".bin", Cases[Index].Bytes);
    Lines.push_back("dmpstore -all -l bad" + std::to_string(Index) + ".bin");
  }
  // An empty file holds no records but is not malformed: the message about the file format is not
  // expected for it.
  WriteFile("empty.bin", "");
  Lines.push_back("dmpstore -all -l empty.bin");
  // One run loads them all: no variable of any of them may appear.
  shell_test::ShellRun Run = RunScript(Lines);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  for (size_t Index = 0; Index < Cases.size(); Index++) {
    std::string File = "bad" + std::to_string(Index) + ".bin";
    EXPECT_EQ(Run.OutputOf(Index),
              (std::vector<std::string>{"Load and set variables from file: " + File + ".",
                                        "dmpstore: Incorrect file format.",
                                        "dmpstore: No matching variables found."}))
        << Cases[Index].Name << "\n"
        << Run.Describe();
  }
  // The empty file was added after the cases, so its output has the index Cases.size().
  EXPECT_EQ(Run.OutputOf(Cases.size()),
            (std::vector<std::string>{"Load and set variables from file: empty.bin.",
                                      "dmpstore: No matching variables found."}));
  EXPECT_EQ(Run.LastError(), "0xe");
  EXPECT_EQ(Run.FindVariable(u"First", kTestGuid), nullptr);
  EXPECT_EQ(Run.FindVariable(u"Second", kTestGuid), nullptr);
  // The status above belongs to the empty file, the last line of the script. A damaged file needs
  // a run of its own for its status to be seen.
  std::vector<debug1_test::LineResult> Results = RunEach({"dmpstore -all -l bad1.bin"});
  EXPECT_EQ(Results[0].Status, "0xe");
}

TEST_P(DmpstoreTest, LoadingWithoutAllSetsOnlyGlobalVariables) {
  WriteFile("mixed.bin", Record("Mine", 3, "xyz"));
  // Both loads are in one run, so the final lookup cannot tell which one set Mine. The expected
  // output of the first, no match under the global GUID, shows that it was the second.
  shell_test::ShellRun Run = RunScript({"dmpstore -l mixed.bin", "dmpstore -all -l mixed.bin"});
  EXPECT_EQ(Run.OutputOf(0), (std::vector<std::string>{"Load and set variables from file: mixed.bin.",
                                                       "dmpstore: No matching variables found. Guid "
                                                       "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"}))
      << Run.Describe();
  const shell_test::Variable *Mine = Run.FindVariable(u"Mine", kTestGuid);
  ASSERT_NE(Mine, nullptr);
  EXPECT_EQ(Mine->Attributes, 3u);
  EXPECT_EQ(Mine->Data, Bytes({'x', 'y', 'z'}));
}

// A save that fails part-way leaves the earlier save file as it was; one that succeeds
// replaces it.
TEST_P(DmpstoreTest, AFailedSaveKeepsThePreviousFile) {
  // Each record below takes 32 + 10 + 1000 = 1042 bytes. Ten of them need 10,420 and cannot fit in
  // 8192, while a single one can.
  SetVolumeOptions(0, ",free=8192");
  WriteFile("keep.bin", "previous save");
  std::vector<std::string> Lines;
  std::string Big = "=H" + std::string(2000, '5');  // 1000 bytes each
  for (int Index = 0; Index < 10; Index++) {
    Lines.push_back("setvar Big" + std::to_string(Index) + " -guid " + kTestGuid + " -bs " + Big);
  }
  // The setvar lines are passed as setup because the variables do not outlast a run; the same
  // lines are given again for the second save.
  std::vector<debug1_test::LineResult> Results =
      RunEach({"dmpstore -guid " + std::string(kTestGuid) + " -s keep.bin"}, Lines);
  ASSERT_FALSE(Results[0].Output.empty());
  EXPECT_EQ(Results[0].Output.back(), "dmpstore: Write file error - 'keep.bin'");
  EXPECT_NE(Results[0].Status, "0x0");
  // The old contents are intact, and the next check shows that the partly written new file is gone
  // as well.
  EXPECT_EQ(ReadFile("keep.bin"), "previous save");
  EXPECT_FALSE(Exists("keep.bin.dmpstore-new"));

  Results = RunEach({"dmpstore -guid " + std::string(kTestGuid) + " Big1 -s keep.bin"}, Lines);
  EXPECT_EQ(Results[0].Status, "0x0");
  std::string Saved = ReadFile("keep.bin");
  // The 32 fixed bytes are two sizes, the GUID, the attributes and the CRC: 4 + 4 + 16 + 4 + 4.
  // "Big1" with its terminator takes 10 bytes.
  ASSERT_EQ(Saved.size(), 32u + 10 + 1000);
  EXPECT_EQ(GetU32(Saved, 0), 10u);
  // The literal is split before the digit because "\01" would be read as one octal escape instead
  // of a zero followed by "1". The name starts at offset 8, after the two sizes.
  EXPECT_EQ(Saved.substr(8, 10), std::string("B\0i\0g\0"
                                             "1\0\0\0",
                                             10));
  EXPECT_FALSE(Exists("keep.bin.dmpstore-new"));
}

SHELL_COMMAND_TEST_SUITE(DmpstoreTest);

class SetvarTest : public Debug1Test {};

TEST_P(SetvarTest, EachDataElementGivesItsBytes) {
  struct Case {
    std::string Elements;
    std::vector<uint8_t> Expected;
  };
  // PciRoot(0) as a device path: the ACPI node and the end node.
  std::vector<uint8_t> PciRoot =
      Bytes({0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, 0x7F, 0xFF, 0x04, 0});
  // A number takes the smallest of 1, 2, 4 or 8 bytes that holds it, low byte first: 0x12345 needs
  // more than two and gets four. Without a prefix, 0A0b is read as two bytes, while abc and 0zz
  // stay text. In the last case the elements are joined in order, and 0x without digits adds
  // nothing.
  const std::vector<Case> Cases = {
      {"=0x1234", Bytes({0x34, 0x12})},
      {"=0x12345", Bytes({0x45, 0x23, 0x01, 0x00})},
      {"=0X7", Bytes({0x07})},
      {"=0x123456789", Bytes({0x89, 0x67, 0x45, 0x23, 0x01, 0, 0, 0})},
      {"=H0102", Bytes({0x01, 0x02})},
      {"=Sab", Bytes({0x61, 0x62})},
      {"=Lab", Bytes({0x61, 0x00, 0x62, 0x00})},
      {"=abc", Bytes({0x61, 0x62, 0x63})},
      {"=0A0b", Bytes({0x0A, 0x0B})},
      {"=0zz", Bytes({'0', 'z', 'z'})},
      {"=PPciRoot(0)", PciRoot},
      {"=--PciRoot(0)", PciRoot},
      {"=0x01 =H0203 =Sx =0x", Bytes({0x01, 0x02, 0x03, 'x'})},
  };
  std::vector<std::string> Lines;
  for (size_t Index = 0; Index < Cases.size(); Index++) {
    // The index goes into the variable name, so the cases do not overwrite one another and can all
    // be checked after one run.
    Lines.push_back("setvar V" + std::to_string(Index) + " -guid " + kTestGuid + " -bs " +
                    Cases[Index].Elements);
  }
  shell_test::ShellRun Run = RunScript(Lines);
  for (size_t Index = 0; Index < Cases.size(); Index++) {
    EXPECT_TRUE(Run.OutputOf(Index).empty()) << Cases[Index].Elements << "\n" << Run.Describe();
    std::string Number = std::to_string(Index);
    // The number is widened to UTF-16 character by character, which is right because it consists
    // of ASCII digits.
    const shell_test::Variable *Var =
        Run.FindVariable(u"V" + std::u16string(Number.begin(), Number.end()), kTestGuid);
    ASSERT_NE(Var, nullptr) << Cases[Index].Elements << "\n" << Run.Describe();
    EXPECT_EQ(Var->Data, Cases[Index].Expected) << Cases[Index].Elements;
    EXPECT_EQ(Var->Attributes, 2u);
  }
}

TEST_P(SetvarTest, ShowsKeepsAttributesAndDeletes) {
  std::string Guid = kTestGuid;
  // Keep is set twice with different flags and lengths, so the third line shows whether the data
  // was replaced as a whole. For Gone, a bare "=" is the delete.
  shell_test::ShellRun Run = RunScript({
      "setvar Keep -guid " + Guid + " -nv -rt =H00",
      "setvar Keep -guid " + Guid + " -bs =H0A0B0C",
      "setvar Keep -guid " + Guid,
      "setvar Gone -guid " + Guid + " -bs =H01",
      "setvar Gone -guid " + Guid + " =",
      "setvar Gone -guid " + Guid,
  });
  EXPECT_EQ(Run.OutputOf(2), (std::vector<std::string>{Guid + " - Keep - 0003 Bytes", "0A 0B 0C "}))
      << Run.Describe();
  EXPECT_EQ(Run.OutputOf(5), std::vector<std::string>{"setvar: Unable to get - " + Guid + " - Gone"});
  // The status is that of the last line, the lookup of the deleted variable.
  EXPECT_EQ(Run.LastError(), "0xf");
  const shell_test::Variable *Keep = Run.FindVariable(u"Keep", Guid);
  ASSERT_NE(Keep, nullptr);
  EXPECT_EQ(Keep->Attributes, 7u);  // the flags of the change are ignored
  EXPECT_EQ(Run.FindVariable(u"Gone", Guid), nullptr);
}

TEST_P(SetvarTest, RejectsBadElementsAndChangesNothing) {
  std::string Guid = kTestGuid;
  // The first line has a good element before the bad one: 17 digits are more than 8 bytes can
  // hold. The variable must not be set from the good part alone.
  shell_test::ShellRun Run = RunScript({
      "setvar Bad -guid " + Guid + " -bs =H01 =0x12345678901234567",
      "setvar Bad -guid " + Guid + " -bs =Hxyz",
      "setvar Bad -guid " + Guid + " -bs H01",
      "setvar Bad -guid not-a-guid -bs =H01",
      "setvar Bad -bs -bs =H01",
      "setvar",
      "setvar Bad -guid " + Guid + " -bs =PPci(zz)",
  });
  std::string Failed = "setvar: Unable to set - " + Guid + " - Bad";
  EXPECT_EQ(Run.OutputOf(0),
            (std::vector<std::string>{"setvar: Invalid argument - '0x12345678901234567'", Failed}))
      << Run.Describe();
  EXPECT_EQ(Run.OutputOf(1), (std::vector<std::string>{"setvar: Invalid argument - 'Hxyz'", Failed}));
  EXPECT_EQ(Run.OutputOf(2), (std::vector<std::string>{"setvar: Invalid argument - 'H01'", Failed}));
  // A bad GUID or a repeated flag ends the command with a single message; the "Unable to set" line
  // follows when the data is at fault.
  EXPECT_EQ(Run.OutputOf(3), std::vector<std::string>{"setvar: Invalid argument - 'not-a-guid'"});
  EXPECT_EQ(Run.OutputOf(4), std::vector<std::string>{"setvar: Duplicate flag - '-bs'"});
  EXPECT_EQ(Run.OutputOf(5), std::vector<std::string>{"setvar: Too few arguments."});
  EXPECT_EQ(Run.OutputOf(6),
            (std::vector<std::string>{"setvar: DevicePathFromText conversion was not successful.",
                                      "setvar: Invalid argument - 'PPci(zz)'", Failed}));
  EXPECT_EQ(Run.FindVariable(u"Bad", Guid), nullptr);
  // The line with the repeated -bs names no GUID, so a variable set by mistake would be found
  // under the global one.
  EXPECT_EQ(Run.FindVariable(u"Bad", shell_test::kGlobalVariableGuid), nullptr);
  std::vector<debug1_test::LineResult> Results =
      RunEach({"setvar Bad -guid " + Guid + " -bs =Hxyz", "setvar Bad -guid not-a-guid -bs =H01"});
  // Bad data ends with 0xf and a bad GUID with 0x2. Each needs its own run, as a script shows the
  // status of its last line.
  EXPECT_EQ(Results[0].Status, "0xf");
  EXPECT_EQ(Results[1].Status, "0x2");
}

SHELL_COMMAND_TEST_SUITE(SetvarTest);

// dmpstore -s and -l of 1,000 variables; runs when ZORN_DEBUG1_TIMING=1 and prints the
// wall time of each step (the host platform, both images).
class DmpstoreTimingTest : public Debug1Test {};

TEST_P(DmpstoreTimingTest, SavesAndLoadsAThousandVariables) {
  const char *Wanted = std::getenv("ZORN_DEBUG1_TIMING");
  // The null check has to come first, since a std::string cannot be built from a null pointer.
  if (Wanted == nullptr || std::string(Wanted) != "1") GTEST_SKIP() << "set ZORN_DEBUG1_TIMING=1 to run";
  std::string Guid = kTestGuid;
  RunOptions Options;
  // The file carries the variables from the setup run into the timed runs, so making them does not
  // count in the times.
  Options.VarFile = (Scratch() / "vars.bin").string();
  Options.Timed = true;
  // The variables are made once and kept in the platform's variable file.
  std::vector<std::string> Setup;
  for (int Index = 0; Index < 1000; Index++) {
    Setup.push_back("setvar T" + std::to_string(Index) + " -guid " + Guid + " -nv -bs =H" +
                    std::string(64, '7'));
  }
  ASSERT_EQ(RunScript(Setup, Options).ExitCode, 0);
  // The median of five runs of each, less that of a run that does nothing.
  auto Median = [&](const std::vector<std::string> &Lines, const RunOptions &With) {
    std::vector<double> Times;
    for (int Round = 0; Round < 5; Round++) {
      shell_test::ShellRun Run = RunScript(Lines, With);
      EXPECT_EQ(Run.ExitCode, 0) << Run.Stderr;
      // The time is taken right after each run, before the next round starts.
      Times.push_back(WallMilliseconds);
    }
    std::sort(Times.begin(), Times.end());
    // Index 2 is the middle of five sorted times, so one slow round does not sway the result.
    return Times[2];
  };
  double Idle = Median({"dmpstore NoSuchName"}, Options);
  // Records are 32 fixed bytes, 32 of data and the name, so the file comes to 64,000 + 9,780 =
  // 73,780 bytes. It stays on the volume for the loads that follow.
  double Save = Median({"dmpstore -guid " + Guid + " -s t.bin"}, Options);
  // Names T0 to T999 with their terminators, 32 bytes of data and 32 of record each.
  EXPECT_EQ(ReadFile("t.bin").size(), 1000u * (32 + 32) + 2 * (10 * 3 + 90 * 4 + 900 * 5));
  // Each non-volatile SetVariable rewrites the platform's variable file, as a flash
  // write would; without a file the same load stays in memory.
  double Load = Median({"dmpstore -guid " + Guid + " -l t.bin"}, Options);
  // Without VarFile the runs start differently, so the loads in memory get an idle time of their
  // own to subtract.
  RunOptions InMemory;
  InMemory.Timed = true;
  double IdleInMemory = Median({"dmpstore NoSuchName"}, InMemory);
  double LoadInMemory = Median({"dmpstore -guid " + Guid + " -l t.bin"}, InMemory);
  // The times are printed and not checked against a limit, so a slow host does not fail the test.
  std::printf(
      "[timing %s] 1,000 variables: dmpstore -s %.0f ms; dmpstore -l %.0f ms with the variable file, %.0f ms "
      "without (idle runs %.0f / %.0f ms)\n",
      GetParam().Name.c_str(), Save - Idle, Load - Idle, LoadInMemory - IdleInMemory, Idle, IdleInMemory);
}

SHELL_COMMAND_TEST_SUITE(DmpstoreTimingTest);

}  // namespace
