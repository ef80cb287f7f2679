// bcfg end to end: command sequences on a real volume, the variables read back from
// the platform and decoded with the harness's reader, independent of the firmware's.
#include <ShellCommandHarness.h>

#include <cstring>

namespace {

using shell_test::kGlobalVariableGuid;
using shell_test::ShellRun;
using Bytes = std::vector<uint8_t>;

// Runs bcfg scripts in a shell and checks both the printed lines and the variables left behind.
// The byte helpers build load options, orders and checksums by hand, WithStore puts them into a
// variable file, and RunScript starts a shell on that file. Global then fetches the resulting
// bytes, which are compared directly or decoded. Multi-byte values are little-endian throughout,
// as U16 reads them. Output is looked up by the index of the script line, so the order of the
// lines in a script matters to its checks.
uint16_t U16(const Bytes &B, size_t At) {
  return (uint16_t)(B[At] | (B[At + 1] << 8));
}

using shell_test::DecodedOption;
DecodedOption Decode(const Bytes &B) {
  return shell_test::DecodeLoadOption(B);
}

// Each char becomes one UTF-16 unit with a zero high byte, so this suits ASCII text only. The
// terminator is part of the result: "abc" gives 8 bytes.
Bytes Utf16z(const std::string &Text) {
  Bytes B;
  for (char C : Text) {
    B.push_back((uint8_t)C);
    B.push_back(0);
  }
  B.push_back(0);
  B.push_back(0);
  return B;
}

// A stored option of our own making: attributes 1, a description, a file node and the end.
Bytes MakeOption(const std::string &Description, const std::string &File, const Bytes &Optional = {}) {
  Bytes Node = Utf16z(File);
  Bytes B = {1, 0, 0, 0, 0, 0};
  Bytes D = Utf16z(Description);
  B.insert(B.end(), D.begin(), D.end());
  // The list length covers a 4-byte node header, the text and the 4-byte end node. For "\z.efi"
  // the text takes 14 bytes, so the list is 22 bytes long and the file node 18.
  uint16_t PathLength = (uint16_t)(4 + Node.size() + 4);
  B[4] = (uint8_t)PathLength;
  B[5] = (uint8_t)(PathLength >> 8);
  // The node length is written as one byte with a zero high byte, so the encoded file name may
  // take at most 251 bytes.
  B.insert(B.end(), {4, 4, (uint8_t)(4 + Node.size()), 0});
  B.insert(B.end(), Node.begin(), Node.end());
  // The end node closes the path; whatever follows it, past the list length, is optional data.
  B.insert(B.end(), {0x7F, 0xFF, 4, 0});
  B.insert(B.end(), Optional.begin(), Optional.end());
  return B;
}

// The file-path node texts of every path of a list, in order.
std::vector<std::string> FileNamesOf(const Bytes &Paths) {
  std::vector<std::string> Names;
  // Steps from header to header without stopping at end nodes, which is how the files of a second
  // path in the list are found too.
  for (size_t Node = 0; Node + 4 <= Paths.size();) {
    uint16_t Length = U16(Paths, Node + 2);
    // A node is at least as long as its own header. A length of 0 would keep the walk on the same
    // node forever.
    if (Length < 4) break;
    if (Paths[Node] == 4 && Paths[Node + 1] == 4) {
      std::string Name;
      for (size_t C = Node + 4; C + 1 < Node + Length && U16(Paths, C) != 0; C += 2)
        Name += (char)U16(Paths, C);
      Names.push_back(Name);
    }
    Node += Length;
  }
  return Names;
}

// An order variable is a plain array of 16-bit option numbers: {0xA, 1} becomes 0A 00 01 00.
Bytes OrderOf(std::initializer_list<uint16_t> Numbers) {
  Bytes B;
  for (uint16_t N : Numbers) {
    B.push_back((uint8_t)N);
    B.push_back((uint8_t)(N >> 8));
  }
  return B;
}

// Bitwise CRC-32 in its reflected form, starting from all ones and inverted at the end. It is
// computed here so that the hot key test does not depend on the firmware's own result.
uint32_t Crc32(const Bytes &Data) {
  uint32_t Crc = 0xFFFFFFFFu;
  for (uint8_t Byte : Data) {
    Crc ^= Byte;
    // 0u - (Crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied only for a set bit, without a branch.
    for (int Bit = 0; Bit < 8; Bit++) Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1)));
  }
  return ~Crc;
}

// Fixture that adds access to global variables before and after a run. Global returns null for a
// variable that does not exist, and otherwise a pointer to the data of the found variable, not a
// copy. Tests dereference it directly where the variable has to exist.
class BcfgTest : public shell_test::ShellCommandTest {
 protected:
  const Bytes *Global(const ShellRun &Run, const std::string &Name) {
    // Widens char by char, which is enough for ASCII variable names such as Boot0001.
    std::u16string Wide(Name.begin(), Name.end());
    const shell_test::Variable *V = Run.FindVariable(Wide, kGlobalVariableGuid);
    return V == nullptr ? nullptr : &V->Data;
  }
  // Starts the run with these global variables in the store.
  shell_test::RunOptions WithStore(const std::vector<std::pair<std::string, Bytes>> &Vars) {
    std::vector<shell_test::Variable> List;
    for (const auto &[Name, Data] : Vars)
      List.push_back(shell_test::MakeVariable(kGlobalVariableGuid, Name, Data));
    shell_test::RunOptions Options;
    // The file name is fixed, so a second call within one test writes its store to the same path.
    // Passing the same options to several runs lets a later run see what an earlier one stored.
    Options.VarFile = (Scratch() / "vars.bin").string();
    shell_test::WriteVariableFile(Options.VarFile, List);
    return Options;
  }
};

// The order grows from {0} to {0, 1} and then to {0, 2, 1}: the new option number is the lowest
// free one, while the argument only chooses the position. The adds also cover a full path, a
// relative path and a target word in capitals.
TEST_P(BcfgTest, AddInsertsAtThePositionWithTheLowestFreeNumberAndDumpShowsIt) {
  WriteFile("app.efi", "MZ");
  WriteFile("tools/other.efi", "MZ");
  ShellRun Run = RunScript({"bcfg boot dump", "bcfg boot add 0 fs0:\\app.efi \"Disk boot\"",
                            "bcfg boot add 7 tools\\other.efi Second", "bcfg BOOT add 1 app.efi Middle",
                            "bcfg boot DUMP"});
  EXPECT_EQ(Run.OutputOf(0), std::vector<std::string>{"No options found."});
  EXPECT_EQ(Run.OutputOf(1), (std::vector<std::string>{"Target = 0000.", "bcfg: Add Boot0000 as 0"}));
  // Position 7 of a one-entry order is its end.
  EXPECT_EQ(Run.OutputOf(2), (std::vector<std::string>{"Target = 0001.", "bcfg: Add Boot0001 as 1"}));
  EXPECT_EQ(Run.OutputOf(3), (std::vector<std::string>{"Target = 0002.", "bcfg: Add Boot0002 as 1"}));
  const Bytes *Order = Global(Run, "BootOrder");
  ASSERT_NE(Order, nullptr) << Run.Describe();
  EXPECT_EQ(*Order, OrderOf({0, 2, 1}));
  const shell_test::Variable *Boot0 = Run.FindVariable(u"Boot0000", kGlobalVariableGuid);
  ASSERT_NE(Boot0, nullptr);
  // 7 is non-volatile, boot-service and runtime access together. These are the attributes of the
  // variable, not the load option's own attributes checked further down.
  EXPECT_EQ(Boot0->Attributes, 7u);
  DecodedOption D = Decode(Boot0->Data);
  ASSERT_TRUE(D.Valid);
  EXPECT_EQ(D.Attributes, 1u);
  EXPECT_EQ(D.Description, "Disk boot");
  EXPECT_EQ(D.LastFileName, "\\app.efi");
  EXPECT_TRUE(D.Optional.empty());
  // Header, description and path account for every byte, so nothing was stored behind the path.
  // The description takes 20 bytes here: nine characters and the terminator.
  EXPECT_EQ(Boot0->Data.size(), 6 + Utf16z("Disk boot").size() + D.Path.size());
  EXPECT_EQ(Decode(*Global(Run, "Boot0001")).LastFileName, "\\tools\\other.efi");

  std::vector<std::string> Dump = Run.OutputOf(4);
  ASSERT_EQ(Dump.size(), 12u) << Run.Describe();
  EXPECT_EQ(Dump[0], "Option: 00. Variable: Boot0000   ");
  EXPECT_EQ(Dump[1], "  Desc    - Disk boot");
  EXPECT_EQ(Dump[2].rfind("  DevPath - ", 0), 0u);
  // The device part in front depends on the volume, so only the label and the last nine characters
  // of the line are compared.
  EXPECT_EQ(Dump[2].substr(Dump[2].size() - 9), "/\\app.efi");
  EXPECT_EQ(Dump[3], "  Optional- N");
  EXPECT_EQ(Dump[4], "Option: 01. Variable: Boot0002   ");
  EXPECT_EQ(Dump[8], "Option: 02. Variable: Boot0001   ");
}

// Driver0000 exists but is not in the order, and 5 is in the order without a variable. The new
// option has to take number 1, go in front of 5 and leave the stray bytes as they were.
TEST_P(BcfgTest, AddNeverOverwritesAnOptionTheOrderDoesNotList) {
  WriteFile("app.efi", "MZ");
  Bytes Stray = MakeOption("Stray", "\\stray.efi");
  ShellRun Run = RunScript({"bcfg driver add 0 app.efi Loader"},
                           WithStore({{"Driver0000", Stray}, {"DriverOrder", OrderOf({5})}}));
  EXPECT_EQ(Run.OutputOf(0), (std::vector<std::string>{"Target = 0001.", "bcfg: Add Driver0001 as 0"}));
  EXPECT_EQ(*Global(Run, "Driver0000"), Stray);
  EXPECT_EQ(*Global(Run, "DriverOrder"), OrderOf({1, 5}));
  EXPECT_EQ(Decode(*Global(Run, "Driver0001")).Description, "Loader");
}

// Arguments are positions in the current order, not option numbers. The order {1, 2, A} becomes
// {A, 1, 2} after mv 2 0, so mod 1 renames Boot0001, and modf 2 and rm 2 both act on Boot0002.
// What remains is {A, 1}.
TEST_P(BcfgTest, RemoveMoveAndModifyRewriteTheOrderAndTheOption) {
  WriteFile("new.efi", "MZ");
  auto Options = WithStore({{"Boot0001", MakeOption("One", "\\one.efi", {0xAA})},
                            {"Boot0002", MakeOption("Two", "\\two.efi")},
                            {"Boot000A", MakeOption("Ten", "\\ten.efi")},
                            {"BootOrder", OrderOf({1, 2, 0xA})}});
  ShellRun Run = RunScript({"bcfg boot mv 2 0", "bcfg boot mod 1 Renamed", "bcfg boot modf 2 new.efi",
                            "bcfg boot rm 2", "bcfg boot dump -v"},
                           Options);
  EXPECT_EQ(*Global(Run, "BootOrder"), OrderOf({0xA, 1})) << Run.Describe();
  DecodedOption One = Decode(*Global(Run, "Boot0001"));
  EXPECT_EQ(One.Description, "Renamed");
  EXPECT_EQ(One.LastFileName, "\\one.efi");
  // The byte appended to the option has to survive the rename, which rewrites the variable with a
  // description of another length.
  EXPECT_EQ(One.Optional, Bytes{0xAA});
  // modf changed Boot0002's file, then rm 2 removed it from the store.
  EXPECT_EQ(Global(Run, "Boot0002"), nullptr);
  std::vector<std::string> Dump = Run.OutputOf(4);
  ASSERT_GE(Dump.size(), 9u) << Run.Describe();
  EXPECT_EQ(Dump[0], "Option: 00. Variable: Boot000A   ");
  EXPECT_EQ(Dump[4], "Option: 01. Variable: Boot0001   ");
  EXPECT_EQ(Dump[7], "  Optional- Y");
  // With -v the optional bytes follow as a hex dump, so the second option takes a fifth line.
  EXPECT_EQ(Dump[8], "  00000000: AA                                               *.*");
}

// The first run renames an option that has two paths; the second replaces the first of these
// paths, dumps the store and removes an entry whose option is absent. The second path and the
// optional byte must come through both changes.
TEST_P(BcfgTest, ModifyKeepsEveryPathDumpShowsAnOptionWithoutPathsAndRmDropsAnEntryWithoutOption) {
  WriteFile("new.efi", "MZ");
  // Boot0001 holds two paths; the second is the first one of a one-path option.
  Bytes TwoPaths = MakeOption("Two", "\\one.efi", {7});
  Bytes Second = MakeOption("", "\\extra.efi");
  // Skips the 6-byte header and the 2-byte terminator of the empty description, which leaves just
  // the path with its end node.
  Bytes SecondPath(Second.begin() + 8, Second.end());
  uint16_t FirstLength = U16(TwoPaths, 4);
  // The last byte is the optional data, so the second path goes in just before it and directly
  // behind the first path's end node.
  TwoPaths.insert(TwoPaths.end() - 1, SecondPath.begin(), SecondPath.end());
  // The list length must cover both paths: 26 bytes for "\one.efi" and 30 for "\extra.efi" give
  // 56. Were it left at 26, the second path would count as optional data.
  uint16_t ListLength = (uint16_t)(FirstLength + SecondPath.size());
  TwoPaths[4] = (uint8_t)ListLength;
  TwoPaths[5] = (uint8_t)(ListLength >> 8);
  Bytes NoPath = {1, 0, 0, 0, 0, 0};
  Bytes Description = Utf16z("None");
  NoPath.insert(NoPath.end(), Description.begin(), Description.end());
  // With a list length of 0, the bytes right after the description are optional data, hence the
  // "Optional- Y" expected below.
  NoPath.insert(NoPath.end(), {5, 6});
  auto Options = WithStore({{"Boot0001", TwoPaths}, {"Boot0002", NoPath}, {"BootOrder", OrderOf({1, 2, 9})}});
  ShellRun Run = RunScript({"bcfg boot mod 0 Renamed"}, Options);
  DecodedOption D = Decode(*Global(Run, "Boot0001"));
  EXPECT_EQ(D.Description, "Renamed");
  EXPECT_EQ(FileNamesOf(D.Path), (std::vector<std::string>{"\\one.efi", "\\extra.efi"})) << Run.Describe();
  EXPECT_EQ(D.Optional, Bytes{7});

  // The store lives on in the variable file.
  Run = RunScript({"bcfg boot modf 0 new.efi", "bcfg boot dump", "bcfg boot rm 2"}, Options);
  D = Decode(*Global(Run, "Boot0001"));
  EXPECT_EQ(D.Description, "Renamed");
  EXPECT_EQ(FileNamesOf(D.Path), (std::vector<std::string>{"\\new.efi", "\\extra.efi"})) << Run.Describe();
  EXPECT_EQ(D.Optional, Bytes{7});
  std::vector<std::string> Dump = Run.OutputOf(1);
  // Four lines for each of the two stored options and a single one for the entry 9, which has no
  // variable.
  ASSERT_EQ(Dump.size(), 9u) << Run.Describe();
  // The first four lines belong to Boot0001 and are skipped; its contents were already checked
  // from the variable.
  EXPECT_EQ(std::vector<std::string>(Dump.begin() + 4, Dump.end()),
            (std::vector<std::string>{"Option: 01. Variable: Boot0002   ", "  Desc    - None",
                                      "  DevPath - <null string>", "  Optional- Y",
                                      "bcfg: Unable to read from 'Boot0009'"}));
  EXPECT_EQ(Run.OutputOf(2),
            std::vector<std::string>{
                "bcfg: Option 'Boot0009' did not exist; its entry is removed from the order."});
  // Position 2 held number 9. Only that entry goes, and the two options in front of it keep their
  // order.
  EXPECT_EQ(*Global(Run, "BootOrder"), OrderOf({1, 2}));
}

// The new path is shorter or longer than the old one without touching its neighbours: the
// description in front and the optional bytes behind must come back unchanged.
TEST_P(BcfgTest, ModfChangesOnlyThePath) {
  WriteFile("new.efi", "MZ");
  auto Options =
      WithStore({{"Boot0003", MakeOption("Three", "\\old.efi", {1, 2})}, {"BootOrder", OrderOf({3})}});
  ShellRun Run = RunScript({"bcfg boot modf 0 new.efi"}, Options);
  DecodedOption D = Decode(*Global(Run, "Boot0003"));
  EXPECT_EQ(D.Description, "Three");
  EXPECT_EQ(D.LastFileName, "\\new.efi");
  EXPECT_EQ(D.Optional, (Bytes{1, 2}));
}

TEST_P(BcfgTest, OptionalDataFromQuotedTextOrAFileReplacesTheOldData) {
  // The explicit length keeps the string constructor from treating the bytes as terminated text.
  WriteFile("data.bin", std::string("\x01\x02\x03", 3));
  auto Options =
      WithStore({{"Boot0000", MakeOption("Zero", "\\z.efi", {9, 9, 9, 9})}, {"BootOrder", OrderOf({0})}});
  // Quoted as typed, or with escaped quotes; quoted text with a blank is text too.
  for (const char *Line : {"bcfg boot -opt 0 \"abc\"", "bcfg boot -opt 0 ^\"abc^\""}) {
    ShellRun Run = RunScript({Line}, Options);
    DecodedOption D = Decode(*Global(Run, "Boot0000"));
    // Text is stored as UTF-16 with its terminator, so three characters become 8 bytes and nothing
    // of the old four bytes is left.
    EXPECT_EQ(D.Optional, (Bytes{'a', 0, 'b', 0, 'c', 0, 0, 0})) << Line << "\n" << Run.Describe();
    EXPECT_EQ(D.Description, "Zero");
  }
  ShellRun Run = RunScript({"bcfg boot -opt 0 \"a b\" -v"}, Options);
  EXPECT_EQ(Decode(*Global(Run, "Boot0000")).Optional, (Bytes{'a', 0, ' ', 0, 'b', 0, 0, 0}))
      << Run.Describe();
  // An unquoted word names a file, whose bytes are stored as they are, with no widening and no
  // terminator.
  Run = RunScript({"bcfg boot -opt 0 data.bin"}, Options);
  EXPECT_EQ(Decode(*Global(Run, "Boot0000")).Optional, (Bytes{1, 2, 3})) << Run.Describe();
}

// Key0000 is already taken, so the new key must go to Key0001. Index 0 is a position in the order,
// and the key has to record the option number found there, which is 7.
TEST_P(BcfgTest, HotKeyIsWrittenWithTheBootOptionsCrc) {
  Bytes Boot = MakeOption("Zero", "\\z.efi");
  auto Options = WithStore({{"Boot0007", Boot}, {"BootOrder", OrderOf({7})}, {"Key0000", Bytes{1, 2}}});
  ShellRun Run =
      RunScript({"bcfg boot -opt 0 0x40000200 0 0x42", "bcfg driver -opt 0 0x40000200 0 0x42"}, Options);
  const Bytes *Key = Global(Run, "Key0001");
  ASSERT_NE(Key, nullptr) << Run.Describe();
  // The checksum runs over the whole stored option, from its attributes to its last byte, so a
  // change to any part of the option would give another value.
  uint32_t Crc = Crc32(Boot);
  // Fourteen bytes: the key data 0x40000200, the checksum, the option number 7, the scan code 0
  // and the character 0x42. The first two take four bytes each, the others two.
  Bytes Expected = {0x00,
                    0x02,
                    0x00,
                    0x40,
                    (uint8_t)Crc,
                    (uint8_t)(Crc >> 8),
                    (uint8_t)(Crc >> 16),
                    (uint8_t)(Crc >> 24),
                    7,
                    0,
                    0,
                    0,
                    0x42,
                    0};
  EXPECT_EQ(*Key, Expected);
  EXPECT_EQ(Run.FindVariable(u"Key0001", kGlobalVariableGuid)->Attributes, 7u);
  // No DriverOrder: the index is out of range before the target is looked at.
  EXPECT_EQ(Run.OutputOf(1), std::vector<std::string>{"bcfg: Invalid argument - 'Option Index'"});
  // With a DriverOrder present, index 0 is valid, so the command now gets as far as refusing the
  // driver target.
  Options = WithStore({{"Driver0000", Boot}, {"DriverOrder", OrderOf({0})}});
  Run = RunScript({"bcfg driver -opt 0 0x40000200 0 0x42"}, Options);
  EXPECT_EQ(Run.OutputOf(0), std::vector<std::string>{"bcfg: Boot must be selected for hot key options."});
}

// Each variable breaks one rule of the option format, and the good option near the end shows that
// the dump carries on past all of them.
TEST_P(BcfgTest, DamagedOptionsAreReportedAndTheDumpGoesOn) {
  // The description has no terminator before the data ends, so there is no point where the path
  // list could start.
  Bytes NoTerminator = {1, 0, 0, 0, 4, 0, 'A', 0, 'B', 0};
  Bytes ZeroPathLength = MakeOption("Zero", "\\z.efi");
  // The path bytes stay in place, but with a length of 0 they count as optional data. That is why
  // the dump shows a null path and "Optional- Y".
  ZeroPathLength[4] = ZeroPathLength[5] = 0;
  Bytes PathPastEnd = MakeOption("Far", "\\f.efi");
  // The list now claims 255 bytes, far more than the option holds.
  PathPastEnd[4] = 0xFF;
  // The file node has length 0, so a walk that trusts it would never reach the end node behind it.
  // The list length of 8 is itself consistent.
  Bytes ZeroNode = {1, 0, 0, 0, 8, 0, 0, 0, 4, 4, 0, 0, 0x7F, 0xFF, 4, 0};
  // Three bytes are fewer than the 6-byte header, so not even the list length can be read.
  auto Options = WithStore({{"Boot0000", {1, 0, 0}},
                            {"Boot0001", NoTerminator},
                            {"Boot0002", ZeroPathLength},
                            {"Boot0003", PathPastEnd},
                            {"Boot0004", ZeroNode},
                            {"Boot0005", MakeOption("Good", "\\g.efi")},
                            {"BootOrder", OrderOf({0, 1, 2, 3, 4, 5, 6})}});
  ShellRun Run = RunScript({"bcfg boot dump", "bcfg boot mod 1 x"}, Options);
  std::vector<std::string> Dump = Run.OutputOf(0);
  // FilePathListLength 0 is no damage for the dump: the option has no path.
  std::vector<std::string> Expected = {"bcfg: Variable 'Boot0000' corrupt.",
                                       "bcfg: Variable 'Boot0001' corrupt.",
                                       "Option: 02. Variable: Boot0002   ",
                                       "  Desc    - Zero",
                                       "  DevPath - <null string>",
                                       "  Optional- Y",
                                       "bcfg: Variable 'Boot0003' corrupt.",
                                       "bcfg: Variable 'Boot0004' corrupt.",
                                       "Option: 05. Variable: Boot0005   ",
                                       "  Desc    - Good",
                                       "  DevPath - \\g.efi",
                                       "  Optional- N",
                                       "bcfg: Unable to read from 'Boot0006'"};
  EXPECT_EQ(Dump, Expected) << Run.Describe();
  // Position 1 is the option without a terminator. Modifying it is refused with this message, and
  // the stored bytes stay exactly as they were.
  EXPECT_EQ(Run.OutputOf(1), std::vector<std::string>{"No options found."});
  EXPECT_EQ(*Global(Run, "Boot0001"), NoTerminator);
}

// The two runs share nothing but the variable file, so whatever the later shell lists was read
// back from there. The key gets number 0 because the store started empty.
TEST_P(BcfgTest, OptionsAndHotKeysOutliveTheShellThroughTheVariableFile) {
  WriteFile("app.efi", "MZ");
  shell_test::RunOptions Options;
  Options.VarFile = (Scratch() / "store.bin").string();
  RunScript({"bcfg boot add 0 app.efi Kept", "bcfg boot -opt 0 0x40000200 0 0x42"}, Options);
  ShellRun Later = RunScript({"bcfg boot dump"}, Options);
  std::vector<std::string> Dump = Later.OutputOf(0);
  ASSERT_GE(Dump.size(), 2u) << Later.Describe();
  EXPECT_EQ(Dump[0], "Option: 00. Variable: Boot0000   ");
  EXPECT_EQ(Dump[1], "  Desc    - Kept");
  EXPECT_NE(Global(Later, "Key0000"), nullptr);
  EXPECT_EQ(*Global(Later, "BootOrder"), OrderOf({0}));
}

// All command lines run in one script against a single option, and none of them may change the
// order or remove that option. A number out of range and a word that is no valid number give
// different messages, as rm 1 and rm x show.
TEST_P(BcfgTest, Refusals) {
  auto Options = WithStore({{"Boot0000", MakeOption("Zero", "\\z.efi")}, {"BootOrder", OrderOf({0})}});
  struct Case {
    const char *Line;
    std::vector<std::string> Output;
  } Cases[] = {
      {"bcfg boot", {"bcfg: Too few arguments."}},
      {"bcfg disk dump", {"bcfg: Driver or Boot must be selected."}},
      {"bcfg boot dump -x", {"bcfg: Unknown flag - '-x'"}},
      {"bcfg boot dump extra", {"bcfg: Too many arguments"}},
      {"bcfg boot rm 0 -v", {"bcfg: Invalid argument - '-v (without dump)'"}},
      {"bcfg boot rm 1", {"bcfg: Numbers must be under 1."}},
      {"bcfg boot rm x", {"bcfg: Invalid argument - 'x'"}},
      {"bcfg boot rm 10000", {"bcfg: Invalid argument - '10000'"}},
      {"bcfg boot mv 0 0", {"bcfg: Numbers must be under 1."}},
      {"bcfg boot frob", {"bcfg: Invalid argument - 'frob'"}},
      {"bcfg boot add 0 nosuch.efi Desc", {"bcfg: Cannot open file - 'nosuch.efi'"}},
      {"bcfg boot add 0", {"bcfg: Too few arguments."}},
      {"bcfg boot addh 0 zz Desc", {"bcfg: Invalid argument - 'zz'"}},
      {"bcfg boot addh 0 FFFF Desc", {"bcfg: Invalid argument - 'Handle Number'"}},
      {"bcfg boot -opt", {"bcfg: Missing argument for flag - '-opt'"}},
  };
  std::vector<std::string> Lines;
  for (const Case &C : Cases) Lines.push_back(C.Line);
  ShellRun Run = RunScript(Lines, Options);
  for (size_t I = 0; I < std::size(Cases); I++) EXPECT_EQ(Run.OutputOf(I), Cases[I].Output) << Cases[I].Line;
  EXPECT_EQ(*Global(Run, "BootOrder"), OrderOf({0}));
  ASSERT_NE(Global(Run, "Boot0000"), nullptr);
  // bcfg never sets lasterror, whatever it returned.
  EXPECT_TRUE(Run.LastError() == "" || Run.LastError() == "0x0") << Run.LastError();
}

SHELL_COMMAND_TEST_SUITE(BcfgTest);

}  // namespace
