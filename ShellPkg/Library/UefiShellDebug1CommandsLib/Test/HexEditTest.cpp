// hexedit, end to end: bytes of a file, of disk blocks and of a memory window edited
// through key scripts and compared afterwards; selections, refusals and the screen.
#include <fstream>
#include <iterator>
#include <sstream>

#include "Debug1TestSupport.h"

namespace {

std::string Bytes(size_t Count, int First = 0) {
  std::string Out;
  for (size_t Index = 0; Index < Count; Index++) Out += (char)((First + Index) & 0xFF);
  return Out;
}

class HexEditTest : public Debug1Test {
 protected:
  // The editor needs the CPU I/O interface whatever it edits.
  RunOptions Machine(const std::string &Keys) {
    RunOptions Options;
    Options.HostArgs = {"--cpu-io", "--mmio=0x1FE000000"};
    Options.Keys = Keys;
    return Options;
  }
  shell_test::ShellRun HexEdit(const std::string &Args, const std::string &Keys) {
    shell_test::ShellRun Run = RunScript({"hexedit " + Args}, Machine(Keys));
    EXPECT_EQ(Run.ExitCode, 0) << Run.Describe();
    return Run;
  }
  static std::vector<std::string> ScreenRows(const std::string &Screen) {
    std::vector<std::string> Rows;
    std::istringstream In(Screen);
    for (std::string Row; std::getline(In, Row);) Rows.push_back(Row);
    return Rows;
  }
};

TEST_P(HexEditTest, EditsNibblesAndSavesAFile) {
  struct Case {
    const char *Keys;
    std::string After;
  };
  const std::string Old = Bytes(17, 0x10);
  const std::vector<Case> Cases = {
      // Digits shift in from the right: two digits set a byte and move on.
      {"A5c", std::string("\xA5\x1C") + Bytes(15, 0x12)},
      // Appending at the end, then Backspace and Delete.
      {"{Down}{End}78{Bs}{Home}{Del}", Bytes(16, 0x10)},
      {"{Down}{End}789", Bytes(17, 0x10) + "\x78\x09"},
      {"{PgDn}{Left}{Del}", Bytes(15, 0x10) + "\x20"},
  };
  for (const Case &C : Cases) {
    WriteFile("f.bin", Old);
    shell_test::ShellRun Run = HexEdit("f.bin", std::string(C.Keys) + "{F2}{Enter}{F3}");
    EXPECT_EQ(ReadFile("f.bin"), C.After) << C.Keys << "\n" << Run.Describe();
    EXPECT_SHOWS(Run, "Lines Written");
  }
}

TEST_P(HexEditTest, CutsAndPastesTheSelection) {
  WriteFile("f.bin", Bytes(40));
  // Select offsets 4 to 7, cut them, paste them before the first byte.
  shell_test::ShellRun Run = HexEdit("f.bin", "{F1}4\n{F4}{F1}7\n{F5}{F6}{F1}0\n{F7}{F2}{Enter}{F3}");
  EXPECT_EQ(ReadFile("f.bin"), Bytes(4, 4) + Bytes(4) + Bytes(32, 8)) << Run.Describe();
  // A delete inside the selection drops it: nothing is cut afterwards.
  WriteFile("f.bin", Bytes(40));
  Run = HexEdit("f.bin", "{F1}4\n{F4}{F1}7\n{F5}{F1}5\n{Del}{F6}{F2}{Enter}{F3}");
  EXPECT_SHOWS(Run, "No Block is Selected");
  EXPECT_EQ(ReadFile("f.bin"), Bytes(5) + Bytes(34, 6));
  // A delete before the selection moves it with its bytes.
  WriteFile("f.bin", Bytes(40));
  Run = HexEdit("f.bin", "{F1}4\n{F4}{F1}7\n{F5}{Home}{Del}{F6}{F2}{Enter}{F3}");
  EXPECT_EQ(ReadFile("f.bin"), Bytes(3, 1) + Bytes(32, 8));
  // Refusals of the selection commands and of paste.
  Run = HexEdit("f.bin", "{F7}{F6}{F1}99\n{F1}3\n{F5}{F1}5\n{F4}{F3}");
  EXPECT_SHOWS(Run, "Nothing to Paste");
  EXPECT_SHOWS(Run, "Invalid Offset");
  EXPECT_SHOWS(Run, "Invalid Block Start");
}

TEST_P(HexEditTest, SavingKeepsAttributesAndTheOldFileOnFailure) {
  WriteFile("f.bin", Bytes(32));
  // The attributes survive the save.
  shell_test::ShellRun Run =
      RunScript({"attrib +s +h f.bin", "hexedit f.bin", "attrib f.bin"}, Machine("11{F2}{Enter}{F3}"));
  EXPECT_EQ(ReadFile("f.bin"), "\x11" + Bytes(31, 1));
  ASSERT_FALSE(Run.OutputOf(2).empty()) << Run.Describe();
  EXPECT_NE(Run.OutputOf(2)[0].find("S"), std::string::npos) << Run.Describe();
  EXPECT_NE(Run.OutputOf(2)[0].find("H"), std::string::npos) << Run.Describe();

  // A full volume keeps the old file and the changes.
  SetVolumeOptions(0, ",free=16");
  WriteFile("f.bin", Bytes(32));
  Run = HexEdit("f.bin", "22{F2}{Enter}{F3}n");
  EXPECT_SHOWS(Run, "Write File Failed");
  EXPECT_SHOWS(Run, "Buffer modified. Save (Yes/No/Cancel) ? ");
  EXPECT_EQ(ReadFile("f.bin"), Bytes(32));
  SetVolumeOptions(0, "");

  // A read-only file is never reported as saved.
  WriteFile("ro.bin", Bytes(8));
  std::filesystem::permissions(Volume(0) / "ro.bin", std::filesystem::perms::owner_read);
  Run = HexEdit("ro.bin", "33{F3}y{F3}n");
  EXPECT_SHOWS(Run, "Read Only File Can Not Be Saved");
  EXPECT_LACKS(Run, "Lines Written");
  std::filesystem::permissions(Volume(0) / "ro.bin", std::filesystem::perms::owner_all);
  EXPECT_EQ(ReadFile("ro.bin"), Bytes(8));
}

TEST_P(HexEditTest, EditsDiskBlocksAndAMemoryWindowAtA64BitAddress) {
  std::string Image = Bytes(16 * 512);
  std::ofstream(Scratch() / "disk.img", std::ios::binary) << Image;
  RunOptions Options = Machine("{Right}77{Del}{F2}y{F3}");
  Options.HostArgs.push_back("--disk=" + (Scratch() / "disk.img").string());
  shell_test::ShellRun Run = RunScript({"hexedit -d blk0 1 2"}, Options);
  EXPECT_SHOWS(Run, "Disk/Mem Buffer Length should not be changed");
  std::ifstream In(Scratch() / "disk.img", std::ios::binary);
  std::string After((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  // Block 1's second byte is 77 and the removed byte leaves a zero at the end of block 2.
  std::string Expected = Image;
  Expected[513] = 0x77;
  Expected.replace(514, 1022, Image.substr(515, 1021) + std::string(1, '\0'));
  EXPECT_EQ(After, Expected) << Run.Describe();

  // Memory above 4 GiB: the address is used whole, and written only after Yes.
  Run = RunScript({"hexedit -m 0x1FE000010 0x20", "mm 1FE000010 -mmio -w 8", "hexedit -m 0x1FE000010 0x20",
                   "mm 1FE000010 -mmio -w 8"},
                  Machine("aabb{F2}n{F3}n"
                          "aabb{F2}y{F3}"));
  EXPECT_EQ(Run.OutputOf(1), std::vector<std::string>{"0x1716151413121110"}) << Run.Describe();
  EXPECT_EQ(Run.OutputOf(3), std::vector<std::string>{"0x171615141312BBAA"}) << Run.Describe();
  EXPECT_SHOWS(Run, "Dangerous to save disk/mem buffer. Save (Yes/No/Cancel) ? ");
}

TEST_P(HexEditTest, RefusesBadArgumentsAndRangesPastTheEnd) {
  std::ofstream(Scratch() / "disk.img", std::ios::binary) << Bytes(16 * 512);
  RunOptions Options = Machine("");
  Options.HostArgs.push_back("--disk=" + (Scratch() / "disk.img").string());
  struct Case {
    const char *Line;
    const char *Message;
    const char *Status;
  };
  const Case Cases[] = {
      {"hexedit -d blk0 0", "hexedit: Too few arguments.", "0x2"},
      {"hexedit -d blk0 x 2", "hexedit: Missing argument for flag - '-d'", "0x2"},
      {"hexedit -d blk0 15 2", "Invalid Offset + Size", "0x3"},
      {"hexedit -d blk0 0xFFFFFFFFFFFFFFFF 2", "hexedit: Missing argument for flag - '-d'", "0x2"},
      {"hexedit -d blk0 0xFFFFFFFFFFFFFFFE 3", "Invalid Offset + Size", "0x3"},
      {"hexedit -d nodisk 0 1", "Cannot Find Device", "0x3"},
      {"hexedit -m 0xFFFFFFFFFFFFFFF0 0x20", "hexedit: Invalid argument - '0x20'", "0x2"},
      {"hexedit -m 1", "hexedit: Too few arguments.", "0x2"},
      {"hexedit a b", "hexedit: Too many arguments.", "0x2"},
      {"hexedit a<b", "hexedit: Invalid argument - 'a<b'", "0x2"},
      {"hexedit -z", "hexedit: Unknown flag - '-z'", "0x2"},
  };
  for (const Case &C : Cases) {
    shell_test::ShellRun Run = RunScript({C.Line}, Options);
    EXPECT_EQ(Run.ExitCode, 0) << Run.Describe();
    EXPECT_SHOWS(Run, C.Message);
    EXPECT_EQ(Run.LastError(), C.Status) << C.Line;
  }
  // Without the CPU I/O interface a file is still edited; only memory is refused.
  WriteFile("f.bin", Bytes(4));
  RunOptions Bare;
  Bare.Keys = "99{F2}{Enter}{F3}";
  shell_test::ShellRun Run = RunScript({"hexedit f.bin", "hexedit -m 0x1000 0x10"}, Bare);
  EXPECT_EQ(ReadFile("f.bin"), "\x99" + Bytes(3, 1)) << Run.Describe();
  EXPECT_LINE(Run, "Memory Specified Not Accessible");
  EXPECT_EQ(Run.LastError(), "0x3");
}

TEST_P(HexEditTest, OpensAnotherFileDiskOrMemoryAndFallsBackOnFailure) {
  WriteFile("f.bin", Bytes(40));
  WriteFile("g.bin", "GGGG");
  std::ofstream(Scratch() / "disk.img", std::ios::binary) << Bytes(16 * 512);
  // Open g.bin, change it, save it when opening the next source (ESC stays), open the
  // disk and then memory; a range past the top of the address space is refused.
  RunOptions Options = Machine(
      "{F8}g.bin\n11{F8}y{Esc}{Ctrl+i}blk0\n1\n1\n{F10}1FE000000\n10\n"
      "{F10}FFFFFFFFFFFFFFF0\n20\n{F3}");
  Options.HostArgs.push_back("--disk=" + (Scratch() / "disk.img").string());
  shell_test::ShellRun Run = RunScript({"hexedit f.bin"}, Options);
  EXPECT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_EQ(ReadFile("g.bin"), "\x11GGG");
  EXPECT_SHOWS(Run, "Offset 1 | Size 1");
  EXPECT_SHOWS(Run, "33 Lines Read");  // the disk block
  EXPECT_SHOWS(Run, "2 Lines Read");   // the 16 bytes of memory
  EXPECT_SHOWS(Run, "Invalid parameter");
  EXPECT_EQ(ReadFile("f.bin"), Bytes(40));
}

TEST_P(HexEditTest, DraggingThePointerSelectsBytes) {
  WriteFile("f.bin", Bytes(40));
  // Press on byte 3, drag to byte 20 (line 2, byte 4), release, cut.
  HexEdit("f.bin", "{Mouse:30,0,L}{Mouse:15,16,L}{Mouse:0,0,L}{Mouse:0,0}{F6}{F2}{Enter}{F3}");
  EXPECT_EQ(ReadFile("f.bin"), Bytes(2) + Bytes(20, 20));
  // A drag that ends before its start selects nothing.
  WriteFile("f.bin", Bytes(40));
  shell_test::ShellRun Run =
      HexEdit("f.bin", "{Mouse:30,16,L}{Mouse:0,-16,L}{Mouse:0,0,L}{Mouse:0,0}{F6}{F3}");
  EXPECT_SHOWS(Run, "No Block is Selected");
}

TEST_P(HexEditTest, DrawsTheHexViewForTheTextMode) {
  for (const char *Screen : {"80x25", "100x31", "90x30"}) {
    WriteFile("f.bin", Bytes(32, 0x41));
    RunOptions Options = Machine("{Down}{Right}{F1}");  // ends at the go-to question
    Options.Screen = Screen;
    shell_test::ShellRun Run = RunScript({"hexedit f.bin"}, Options);
    ASSERT_TRUE(Run.WaitedForInput()) << Run.Describe();
    std::vector<std::string> Rows = ScreenRows(Run.Screen);
    size_t RowCount = std::stoul(std::string(Screen).substr(std::string(Screen).find('x') + 1));
    ASSERT_GE(Rows.size(), RowCount) << Run.Screen;
    EXPECT_EQ(Rows[0], "UEFI HEXEDIT f.bin");
    EXPECT_EQ(Rows[1], "00000000 41 42 43 44 45 46 47 48  49 4A 4B 4C 4D 4E 4F 50  ABCDEFGHIJKLMNOP");
    EXPECT_EQ(Rows[2], "00000010 51 52 53 54 55 56 57 58  59 5A 5B 5C 5D 5E 5F 60  QRSTUVWXYZ[\\]^_`");
    EXPECT_EQ(Rows[3], "00000020");
    EXPECT_EQ(Rows[RowCount - 1].rfind("Go To Offset:", 0), 0u) << Rows[RowCount - 1];
  }
}

}  // namespace

SHELL_COMMAND_TEST_SUITE(HexEditTest);
