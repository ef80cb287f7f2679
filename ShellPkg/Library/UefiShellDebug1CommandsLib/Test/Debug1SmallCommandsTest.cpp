// mode, memmap, setsize and comp, end to end through zorn-host.
#include <map>
#include <regex>

#include "Debug1TestSupport.h"

namespace {

// Runs the mode, memmap, setsize and comp commands in a real shell and compares their output
// lines, statuses and effects on files. The fixtures add nothing to Debug1Test; they give each
// command a suite of its own. Tests use RunScript when a later line has to see what an earlier one
// did, and RunEach when the status of single lines matters. The memmap test works out its expected
// totals from the rows the command itself printed, with Fields splitting them, and adds by hand
// the ranges that have no row.
class ModeTest : public Debug1Test {};

TEST_P(ModeTest, ListsTheModesAndSwitchesToAMatchingOne) {
  // The three lines share one run because the second listing has to see the switched mode: the
  // asterisk moves from 80 by 25 to 100 by 31.
  shell_test::ShellRun Run = RunScript({"mode", "mode 100 31", "mode"});
  std::vector<std::string> Before = {"Available modes for console output device.", "  Col    80 Row    25  *",
                                     "  Col    80 Row    50   ", "  Col   100 Row    31   "};
  EXPECT_EQ(Run.OutputOf(0), Before) << Run.Describe();
  EXPECT_TRUE(Run.OutputOf(1).empty()) << Run.Describe();
  std::vector<std::string> After = {"Available modes for console output device.", "  Col    80 Row    25   ",
                                    "  Col    80 Row    50   ", "  Col   100 Row    31  *"};
  EXPECT_EQ(Run.OutputOf(2), After) << Run.Describe();
}

TEST_P(ModeTest, RejectsBadArgumentsAndUnknownSizes) {
  struct Case {
    std::string Line;
    std::vector<std::string> Output;
  };
  // An argument that is not a number gives two messages, its own and the one for no match. The
  // pair 81 and 25 is well formed but is not among the listed modes, so it gives the second alone.
  const std::vector<Case> Cases = {
      {"mode 80", {"mode: Too few arguments."}},
      {"mode 80 25 1", {"mode: Too many arguments."}},
      {"mode 80 x", {"mode: Invalid argument - 'x'", "mode: No matching mode found to set"}},
      {"mode 81 25", {"mode: No matching mode found to set"}},
      {"mode -z", {"mode: Unknown flag - '-z'"}},
  };
  std::vector<std::string> Lines;
  for (const Case &C : Cases) Lines.push_back(C.Line);
  // Results come back in the order of Lines, which was filled in the order of Cases, so one index
  // serves both below.
  std::vector<debug1_test::LineResult> Results = RunEach(Lines);
  for (size_t Index = 0; Index < Cases.size(); Index++) {
    EXPECT_EQ(Results[Index].Output, Cases[Index].Output) << Cases[Index].Line;
    EXPECT_EQ(Results[Index].Status, "0x2") << Cases[Index].Line;
  }
}

SHELL_COMMAND_TEST_SUITE(ModeTest);

class MemmapTest : public Debug1Test {};

// The -sfo records of one run: each row's type name and numbers.
struct MapRow {
  std::string Type;
  uint64_t Start, End, Pages, Attributes;
};

// Collects the texts between quotes and drops what stands outside them, such as the leading record
// name. An empty pair of quotes still gives an entry, so positions hold: X,"a","","b" gives a, an
// empty string and b.
std::vector<std::string> Fields(const std::string &Line) {
  std::vector<std::string> Out;
  // The regex is a named object because sregex_iterator keeps a pointer to it while the loop runs.
  std::regex Quoted("\"([^\"]*)\"");
  for (auto It = std::sregex_iterator(Line.begin(), Line.end(), Quoted); It != std::sregex_iterator(); ++It) {
    Out.push_back((*It)[1]);
  }
  return Out;
}

TEST_P(MemmapTest, TotalsAgreeWithTheMapAndTypesAbove14AreSorted) {
  RunOptions Options;
  // OEM and OS ranges (one type twice), and unusable memory, on top of the board's own.
  Options.HostArgs = {"--memory-range=0x80000010,0x300000000,3", "--memory-range=0x70000005,0x310000000,5",
                      "--memory-range=0x70000005,0x320000000,2", "--memory-range=8,0x330000000,7"};
  // Both listings come from one run, so the rows, the summary and the normal output can be checked
  // against the same map.
  shell_test::ShellRun Run = RunScript({"memmap -sfo", "memmap"}, Options);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();

  std::vector<std::string> Sfo = Run.OutputOf(0);
  ASSERT_FALSE(Sfo.empty());
  EXPECT_EQ(Sfo.front(), "ShellCommand,\"memmap\"");
  // A type can have several rows, so sizes are added up per name. A name seen for the first time
  // starts from zero.
  std::map<std::string, uint64_t> Bytes;
  std::vector<std::string> Summary;
  for (const std::string &Line : Sfo) {
    std::vector<std::string> F = Fields(Line);
    // rfind with position 0 tests for a prefix. The comma belongs to it: without the comma,
    // MemoryMapSummary records would match here too and fail the field count.
    if (Line.rfind("MemoryMap,", 0) == 0) {
      ASSERT_EQ(F.size(), 5u) << Line;
      uint64_t Start = std::stoull(F[1], nullptr, 16), End = std::stoull(F[2], nullptr, 16);
      uint64_t Pages = std::stoull(F[3], nullptr, 16);
      // The end address is inclusive. The range at 0x310000000 with 5 pages, for example, ends at
      // 0x310004FFF, which is the start plus 0x5000 less 1.
      EXPECT_EQ(End, Start + Pages * 4096 - 1) << Line;
      Bytes[F[0]] += Pages * 4096;
    } else if (Line.rfind("MemoryMapSummary,", 0) == 0) {
      Summary = F;
    }
  }
  // Types above 14 have no -sfo row.
  EXPECT_EQ(Bytes.count("70000005"), 0u);
  EXPECT_EQ(Bytes["UnusableMemory"], 7u * 4096);
  // Sixteen fields are the total followed by the fifteen named types; the indexing below depends
  // on that count.
  ASSERT_EQ(Summary.size(), 16u) << Run.Describe();
  const char *Order[] = {
      "Reserved",       "BootServiceCode",   "BootServiceData", "RuntimeCode",    "RuntimeData",
      "LoaderCode",     "LoaderData",        "Available",       "MemoryMappedIO", "MemoryMappedIOPortSpace",
      "UnusableMemory", "ACPIReclaimMemory", "ACPIMemoryNVS",   "PalCode",        "Persistent"};
  for (size_t Index = 0; Index < 15; Index++) {
    // Summary[0] is the total, so type number Index stands one place further on. Summary numbers
    // are read as decimal, while the row numbers above are read as hexadecimal. A type without a
    // row is looked up as zero, and the entry this inserts adds nothing to the total later.
    EXPECT_EQ(std::stoull(Summary[Index + 1]), Bytes[Order[Index]]) << Order[Index];
  }
  // Total leaves out reserved, unusable and MMIO memory but counts the types above 14.
  uint64_t Total = (3 + 5 + 2) * 4096ull;
  // The 7 pages of unusable memory have a row and a summary field of their own but must not reach
  // the total, so they are passed over here with the reserved and MMIO types.
  for (const auto &[Type, Size] : Bytes) {
    if (Type != "Reserved" && Type != "UnusableMemory" && Type != "MemoryMappedIO" &&
        Type != "MemoryMappedIOPortSpace") {
      Total += Size;
    }
  }
  // The board's own OEM and OS ranges count too.
  Total += (8 + 4) * 4096ull;
  // The 8 and 4 pages are those of types 70000001 and 80000002 in the list below. With the 10
  // pages from the host arguments, 22 pages or 90,112 bytes come on top of the named types.
  EXPECT_EQ(std::stoull(Summary[0]), Total) << Run.Describe();

  std::vector<std::string> Normal = Run.OutputOf(1);
  EXPECT_LINE(Run, "70000005   0000000310000000-0000000310004FFF 0000000000000005 0000000000000001");
  // The normal listing calls this type Unusable, where the -sfo rows say UnusableMemory.
  EXPECT_LINE(Run, "Unusable   0000000330000000-0000000330006FFF 0000000000000007 0000000000000001");
  // One summary line per type above 14, in ascending order, pages of a type added up.
  std::vector<std::string> Others;
  for (const std::string &Line : Normal) {
    // Two leading spaces and exactly eight hexadecimal digits pick out the numeric summary lines.
    // Map rows start with the type itself, and the named summary lines do not have this shape.
    if (std::regex_match(Line, std::regex("  [0-9a-fA-F]{8}  : .*"))) Others.push_back(Line);
  }
  // Type 70000005 was given as ranges of 5 and 2 pages and shows as 7 pages, 28,672 bytes. Type
  // 80000010 came first in the host arguments but is expected last, so the order comes from
  // sorting and not from the map.
  std::vector<std::string> Expected = {"  70000001  :              8 Pages (32,768 Bytes)",
                                       "  70000005  :              7 Pages (28,672 Bytes)",
                                       "  80000002  :              4 Pages (16,384 Bytes)",
                                       "  80000010  :              3 Pages (12,288 Bytes)"};
  EXPECT_EQ(Others, Expected) << Run.Describe();
  // The text spans line ends, so this checks that the separator stands directly between the last
  // summary line and the total.
  EXPECT_TRUE(Run.Shows("Bytes)\r\n              -------------- \r\nTotal Memory: ")) << Run.Describe();
  // Unusable memory has a map row but gets no line in the normal summary.
  EXPECT_NO_LINE(Run, "  Unusable  : ");
}

TEST_P(MemmapTest, RejectsArguments) {
  std::vector<debug1_test::LineResult> Results = RunEach({"memmap 1", "memmap -x"});
  EXPECT_EQ(Results[0].Output, std::vector<std::string>{"memmap: Too many arguments."});
  EXPECT_EQ(Results[0].Status, "0x2");
  EXPECT_EQ(Results[1].Output, std::vector<std::string>{"memmap: Unknown flag - '-x'"});
  EXPECT_EQ(Results[1].Status, "0x2");
}

SHELL_COMMAND_TEST_SUITE(MemmapTest);

class SetsizeTest : public Debug1Test {};

TEST_P(SetsizeTest, CreatesGrowsAndShrinksFiles) {
  WriteFile("big.txt", "0123456789");
  WriteFile("small.txt", "ab");
  // A size of 0 creates the missing file. One size then applies to both names of the second
  // command, cutting the ten-byte file and lengthening the two-byte one.
  std::vector<debug1_test::LineResult> Results =
      RunEach({"setsize 0 new.bin", "setsize 4 big.txt small.txt"});
  EXPECT_EQ(Results[0].Output, std::vector<std::string>{"Size changed on 'new.bin'."});
  EXPECT_EQ(Results[0].Status, "0x0");
  EXPECT_EQ(Results[1].Output,
            (std::vector<std::string>{"Size changed on 'big.txt'.", "Size changed on 'small.txt'."}));
  EXPECT_TRUE(Exists("new.bin"));
  EXPECT_EQ(ReadFile("new.bin"), "");
  EXPECT_EQ(ReadFile("big.txt"), "0123");
  // The added bytes are zeros. The length is given because a string built from the literal alone
  // would stop at the first zero.
  EXPECT_EQ(ReadFile("small.txt"), std::string("ab\0\0", 4));
}

TEST_P(SetsizeTest, ReportsBadSizesMissingFilesAndAFullVolume) {
  // With 4096 bytes free, the request for 100000 bytes below cannot be met, while shrinking to 1
  // byte can.
  SetVolumeOptions(0, ",free=4096");
  WriteFile("a.txt", "x");
  std::vector<debug1_test::LineResult> Results =
      RunEach({"setsize 5", "setsize ten a.txt", "setsize 100000 a.txt", "setsize 1 a.txt fs9:\\b.txt"});
  EXPECT_EQ(Results[0].Output, std::vector<std::string>{"setsize: Too few arguments."});
  EXPECT_EQ(Results[1].Output, std::vector<std::string>{"setsize: A valid size must be specified"});
  EXPECT_EQ(Results[1].Status, "0x2");
  EXPECT_EQ(Results[2].Output, std::vector<std::string>{"setsize: The volume is full"});
  EXPECT_EQ(Results[2].Status, "0xb");
  // Names are handled in order: a.txt has already been changed when fs9: cannot be opened, and the
  // failure still sets the status of the whole command.
  EXPECT_EQ(Results[3].Output, (std::vector<std::string>{"Size changed on 'a.txt'.",
                                                         "setsize: Cannot open file - 'fs9:\\b.txt'"}));
  EXPECT_EQ(Results[3].Status, "0x2");
}

SHELL_COMMAND_TEST_SUITE(SetsizeTest);

class CompTest : public Debug1Test {};

TEST_P(CompTest, EqualFilesShowNoDifference) {
  WriteFile("a.bin", "same bytes");
  WriteFile("b.bin", "same bytes");
  shell_test::ShellRun Run = RunScript({"comp a.bin b.bin"});
  EXPECT_EQ(Run.OutputOf(0), std::vector<std::string>{"[no differences encountered]"}) << Run.Describe();
  EXPECT_EQ(Run.LastError(), "0x0");
}

TEST_P(CompTest, ShowsEachDifferentRegionOfBothFiles) {
  WriteFile("a.bin", "abcdefgh");
  WriteFile("b.bin", "Xbcdefgh!");
  shell_test::ShellRun Run = RunScript({"comp a.bin b.bin"});
  std::vector<std::string> Expected = {"Difference # 1:",
                                       "File1: a.bin",
                                       "  00000001: 61    *a*",
                                       "File2: b.bin",
                                       "  00000001: 58    *X*",
                                       "Difference # 2:",
                                       "File1: a.bin",
                                       "  00000009: <EOF>    **",
                                       "File2: b.bin",
                                       "  00000009: 21 <EOF>    *!*",
                                       "[difference(s) encountered] "};
  // The region of the first difference ends at the first equal pair; it is shown with
  // the region size's worth of bytes from both files.
  std::vector<std::string> Output = Run.OutputOf(0);
  // The fatal check has to come before the indexing and before begin() + 5 is formed.
  ASSERT_GE(Output.size(), 5u) << Run.Describe();
  EXPECT_EQ(Output[0], "Difference # 1:");
  // Offsets count from 1, and four bytes are shown although the first alone differs.
  EXPECT_EQ(Output[2], "  00000001: 61 62 63 64    *abcd*");
  EXPECT_EQ(Output[4], "  00000001: 58 62 63 64    *Xbcd*");
  EXPECT_EQ(std::vector<std::string>(Output.begin() + 5, Output.end()),
            std::vector<std::string>(Expected.begin() + 5, Expected.end()))
      << Run.Describe();
  EXPECT_EQ(Run.LastError(), "0x1b");
}

TEST_P(CompTest, AFileLongerByZeroBytesDiffers) {
  WriteFile("a.bin", "abc");
  // The length keeps the two zero bytes that make this file longer. A comparison that took the end
  // of a file for a zero byte would call the two equal.
  WriteFile("b.bin", std::string("abc\0\0", 5));
  shell_test::ShellRun Run = RunScript({"comp a.bin b.bin"});
  std::vector<std::string> Expected = {"Difference # 1:",
                                       "File1: a.bin",
                                       "  00000004: <EOF>    **",
                                       "File2: b.bin",
                                       "  00000004: 00 00 <EOF>    *..*",
                                       "[difference(s) encountered] "};
  EXPECT_EQ(Run.OutputOf(0), Expected) << Run.Describe();
  EXPECT_EQ(Run.LastError(), "0x1b");
}

TEST_P(CompTest, AFileEndingInsideADifferenceIsHandledWithinItsRegion) {
  // File 2 ends inside the first difference while equal and differing bytes are still
  // held for file 1: the regions are advanced without reading past the shorter one.
  WriteFile("a.bin", std::string("aXb\0def", 7));
  WriteFile("b.bin", "aYb");
  shell_test::ShellRun Run = RunScript({"comp -n all a.bin b.bin"});
  std::vector<std::string> Output = Run.OutputOf(0);
  ASSERT_FALSE(Output.empty()) << Run.Describe();
  EXPECT_EQ(Output.back(), "[difference(s) encountered] ");
  // Four bytes from offset 2 are X, b, zero and d; the zero shows as a dot in the text column. The
  // other file has two bytes left there, so its row stops at <EOF>.
  EXPECT_EQ(Output[2], "  00000002: 58 62 00 64    *Xb.d*");
  EXPECT_EQ(Output[4], "  00000002: 59 62 <EOF>    *Yb*");
  EXPECT_EQ(Run.LastError(), "0x1b");
  // This is the exit code of the run, separate from the command's status: it shows that the shell
  // itself ended normally.
  EXPECT_EQ(Run.ExitCode, 0) << Run.Describe();
}

TEST_P(CompTest, LimitsTheDifferencesAndTheRegion) {
  std::string One(40, 'a'), Two(40, 'a');
  // The changed bytes are at 0, 3, 6 and so on up to 33. Two equal bytes lie between neighbours,
  // which keeps them twelve separate differences.
  for (size_t Index = 0; Index < 12; Index++) Two[Index * 3] = 'b';
  WriteFile("a.bin", One);
  WriteFile("b.bin", Two);
  WriteFile("c.bin", "0123456789");
  WriteFile("d.bin", "abcdefghij");
  shell_test::ShellRun Run = RunScript(
      {"comp a.bin b.bin", "comp -n all a.bin b.bin", "comp -n 2 a.bin b.bin", "comp -s 100 c.bin d.bin"});
  auto CountDifferences = [](const std::vector<std::string> &Lines) {
    size_t Count = 0;
    // The prefix test gives 0 or 1, so adding it counts the heading lines.
    for (const std::string &Line : Lines) Count += Line.rfind("Difference #", 0) == 0;
    return Count;
  };
  // Ten of the twelve are shown without -n, so ten is the default limit; "all" lifts it and 2
  // lowers it.
  EXPECT_EQ(CountDifferences(Run.OutputOf(0)), 10u) << Run.Describe();
  EXPECT_EQ(CountDifferences(Run.OutputOf(1)), 12u);
  EXPECT_EQ(CountDifferences(Run.OutputOf(2)), 2u);
  // A region of 100 bytes on 10-byte files is 10 bytes: no <EOF> mark when it is full.
  EXPECT_LINE(Run, "  00000001: 30 31 32 33 34 35 36 37 38 39    *0123456789*");
}

// The help pages say what the commands do today: comp's synopsis has its counts, and
// eficompress's output is cut to the new data.
TEST_P(CompTest, HelpPagesMatchTheOptionsAndOutputs) {
  shell_test::ShellRun Run = RunScript({"help comp", "help eficompress"});
  EXPECT_LINE(Run, "COMP [-b] [-n <diff count>] [-s <diff size>] file1 file2");
  EXPECT_SHOWS(Run, "An existing output file is replaced");
  EXPECT_LACKS(Run, "not shortened");
}

TEST_P(CompTest, ReportsBadOptionsAndMissingFiles) {
  WriteFile("a.bin", "a");
  std::vector<debug1_test::LineResult> Results =
      RunEach({"comp -n 0 -s x a.bin a.bin", "comp a.bin", "comp a.bin a.bin a.bin", "comp none1 none2"});
  // Both bad option values are reported, so the first does not end the checking. The files named
  // in that line exist, which leaves the options as the one cause.
  EXPECT_EQ(Results[0].Output, (std::vector<std::string>{"comp: Bad value - '0' for flag - '-n'",
                                                         "comp: Bad value - 'x' for flag - '-s'"}));
  EXPECT_EQ(Results[0].Status, "0x2");
  EXPECT_EQ(Results[1].Output, std::vector<std::string>{"comp: Too few arguments."});
  EXPECT_EQ(Results[2].Output, std::vector<std::string>{"comp: Too many arguments."});
  // Both missing files are named as well, and the status is 0xe where bad options give 0x2.
  EXPECT_EQ(Results[3].Output,
            (std::vector<std::string>{"comp: File not found - 'none1'", "comp: File not found - 'none2'"}));
  EXPECT_EQ(Results[3].Status, "0xe");
}

SHELL_COMMAND_TEST_SUITE(CompTest);

}  // namespace
