// edit, end to end: keys typed through a key script, the file's bytes compared
// afterwards, the screen checked while the editor waits in its help screen.
#include <sstream>

#include "Debug1TestSupport.h"

namespace {

class EditTest : public Debug1Test {
 protected:
  // Runs "edit Args" with Keys typed; the keys must leave the editor.
  shell_test::ShellRun Edit(const std::string &Args, const std::string &Keys, RunOptions Options = {}) {
    Options.Keys = Keys;
    shell_test::ShellRun Run = RunScript({"edit " + Args}, Options);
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

TEST_P(EditTest, EditsAndSavesKeepingEachFilesEncodingAndLineEnds) {
  struct Case {
    const char *Name;
    std::string Before;
    std::string Keys;
    std::string After;
  };
  const std::string Ucs2Before = std::string("\xFF\xFE", 2) + std::string("a\0\r\0\n\0b\0", 8);
  const std::string Ucs2After = std::string("\xFF\xFE", 2) + std::string("A\0a\0\r\0\n\0b\0!\0", 12);
  const std::vector<Case> Cases = {
      // Capitals and shifted symbols arrive with the shift state set and are typed.
      {"lf.txt", "ab\ncd\n", "X{Right}{Right}Y{Down}{End}!{Enter}New Line", "XabY\ncd!\nNew Line\n"},
      // A line made in the editor takes the ending of the line before it.
      {"crlf.txt", "x\r\ny", "{Down}{End}{Enter}z", "x\r\ny\r\nz"},
      {"mixed.txt", "1\n2\r\n3\r4", "{Down}{Del}{Down}{Bs}{Bs}", "13\n4"},
      {"u.txt", Ucs2Before, "A{Down}{End}!", Ucs2After},
      // Overwrite mode replaces in the middle and appends at the end.
      {"ovr.txt", "abc", "{Ins}XY{End}Z", "XYcZ"},
      // Backspace at the start of line 3 joins it to line 2.
      {"join.txt", "1\n2\n3\n", "{Down}{Down}{Bs}+", "1\n2+3\n"},
  };
  for (const Case &C : Cases) {
    WriteFile(C.Name, C.Before);
    shell_test::ShellRun Run = Edit(C.Name, C.Keys + "{F2}{Enter}{F3}");
    EXPECT_EQ(ReadFile(C.Name), C.After) << C.Name << "\n" << Run.Describe();
    EXPECT_SHOWS(Run, "Lines Written");
  }
}

TEST_P(EditTest, CutsPastesSearchesAndReplaces) {
  WriteFile("t.txt", "one\ntwo\nthree\n");
  // Cut line 1, paste it twice above line 3.
  Edit("t.txt", "{Ctrl+k}{Down}{Ctrl+u}{Ctrl+u}{F2}{Enter}{F3}");
  EXPECT_EQ(ReadFile("t.txt"), "two\none\none\nthree\n");

  WriteFile("r.txt", "a_a\nxabab\nabab\n");
  // Replace every a on from the first line by aa.
  Edit("r.txt", "{Ctrl+r}a\naa\nA{F2}{Enter}{F3}");
  EXPECT_EQ(ReadFile("r.txt"), "aa_aa\nxaabaab\naabaab\n");

  WriteFile("s.txt", "xabab\nab\n");
  // Find ab twice and mark the second match; then replace the next one by nothing.
  shell_test::ShellRun Run = Edit("s.txt", "{Ctrl+f}ab\nyn#{Ctrl+r}ab\n\nyn{F2}{Enter}{F3}");
  EXPECT_EQ(ReadFile("s.txt"), "xab#\nab\n");
  Run = Edit("s.txt", "{Ctrl+f}zz\n{F1}9\n{F1}2\nok{F2}{Enter}{F3}");
  EXPECT_SHOWS(Run, "Search String Not Found");
  EXPECT_SHOWS(Run, "No Such Line");
  EXPECT_EQ(ReadFile("s.txt"), "xab#\nokab\n");
}

TEST_P(EditTest, AsksBeforeLosingChangesAndSavesUnderANewName) {
  WriteFile("a.txt", "keep\n");
  WriteFile("b.txt", "other\n");
  // Exit with changes: Cancel stays, No leaves without writing.
  shell_test::ShellRun Run = Edit("a.txt", "x{F3}c{F3}n");
  EXPECT_SHOWS(Run, "File modified. Save (Yes/No/Cancel) ? ");
  EXPECT_EQ(ReadFile("a.txt"), "keep\n");
  // Save as an existing file: No leaves both alone, Yes overwrites it.
  Edit("a.txt", "1{F2}b.txt\nn{F2}b.txt\ny{F3}");
  EXPECT_EQ(ReadFile("a.txt"), "keep\n");
  EXPECT_EQ(ReadFile("b.txt"), "1keep\n");
  // Save as a new name, then Yes on exit writes under that name.
  Edit("a.txt", "2{F2}c.txt\n3{F3}y");
  EXPECT_EQ(ReadFile("c.txt"), "23keep\n");
  EXPECT_EQ(ReadFile("a.txt"), "keep\n");
}

TEST_P(EditTest, AFailedSaveKeepsTheOldFileAndTheChanges) {
  const std::string Old(3000, 'a');
  struct Case {
    const char *Options;
    const char *Message;
  };
  for (const Case &C : {Case{",free=1000", "Write File Failed"}, Case{",ro", "Create File Failed"}}) {
    SetVolumeOptions(0, C.Options);
    WriteFile("t.txt", Old);
    // The save fails; the buffer is still modified, so exit asks again.
    shell_test::ShellRun Run = Edit("t.txt", "Z{F2}{Enter}{F3}n");
    EXPECT_SHOWS(Run, C.Message);
    EXPECT_SHOWS(Run, "File modified. Save (Yes/No/Cancel) ? ");
    EXPECT_LACKS(Run, "Lines Written");
    EXPECT_EQ(ReadFile("t.txt"), Old) << C.Options;
    size_t Files = 0;
    for ([[maybe_unused]] auto &Entry : std::filesystem::directory_iterator(Volume(0))) Files++;
    EXPECT_EQ(Files, 1u) << "a partial file was left behind";
  }
}

TEST_P(EditTest, AReadOnlyFileIsOnlyViewed) {
  WriteFile("ro.txt", "fixed\n");
  std::filesystem::permissions(Volume(0) / "ro.txt", std::filesystem::perms::owner_read);
  shell_test::ShellRun Run = Edit("ro.txt", "x{Ctrl+k}{F2}{Enter}{Ctrl+t}{F3}");
  EXPECT_SHOWS(Run, "ReadOnly");
  EXPECT_SHOWS(Run, "Read Only File Can Not Be Modified");
  EXPECT_SHOWS(Run, "Access Denied");
  EXPECT_LACKS(Run, "Lines Written");
  std::filesystem::permissions(Volume(0) / "ro.txt", std::filesystem::perms::owner_all);
  EXPECT_EQ(ReadFile("ro.txt"), "fixed\n");
}

TEST_P(EditTest, DrawsTitleStatusAndHelpForTheTextMode) {
  for (const char *Screen : {"80x25", "80x50", "100x31", "90x30"}) {
    WriteFile("t.txt", "first\n%second\n");
    RunOptions Options;
    Options.Screen = Screen;
    Options.Keys = "{Down}{End}X{Ctrl+e}";  // ends while the help waits for Ctrl-W
    shell_test::ShellRun Run = RunScript({"edit t.txt"}, Options);
    ASSERT_TRUE(Run.WaitedForInput()) << Run.Describe();
    std::vector<std::string> Rows = ScreenRows(Run.Screen);
    size_t Columns = std::stoul(Screen);
    size_t RowCount = std::stoul(std::string(Screen).substr(std::string(Screen).find('x') + 1));
    ASSERT_GE(Rows.size(), RowCount) << Run.Screen;
    EXPECT_EQ(Rows[0].rfind("UEFI EDIT t.txt                       ASCII                Modified", 0), 0u)
        << Rows[0];
    EXPECT_EQ(Rows[1].rfind("Help", 0), 0u);
    EXPECT_EQ(Rows[5].rfind("Ctrl-G        F1             Go To Line", 0), 0u);
    EXPECT_EQ(Rows[15].rfind("Use Ctrl-W to exit this help", 0), 0u);
    const std::string &Status = Rows[RowCount - 1];
    EXPECT_EQ(Status.rfind(" 2,9 ", 0), 0u) << Status;
    EXPECT_EQ(Status.find("|INS|   Help: Ctrl-E"), Columns - 21) << Status;
    // Text rows below the help show the file.
    WriteFile("t.txt", "first\n%second\n");
    Options.Keys = "{End}{Ctrl+g}2\n{Ins}{F1}";  // ends at the go-to question
    Run = RunScript({"edit t.txt"}, Options);
    Rows = ScreenRows(Run.Screen);
    ASSERT_GE(Rows.size(), 3u) << Run.Screen;
    EXPECT_EQ(Rows[1], "first");
    EXPECT_EQ(Rows[2], "%second");  // '%' shown as it is
    EXPECT_EQ(Rows[RowCount - 1].rfind("Go To Line:", 0), 0u) << Rows[RowCount - 1];
  }
}

TEST_P(EditTest, TheTitleBarCutsLongNames) {
  struct Case {
    const char *Name;
    const char *Title;
  };
  const Case Cases[] = {
      {"abcdefghijklmnop.txt", "UEFI EDIT abcdefghijklmnop.txt        ASCII"},
      {"abcdefghijklmnopq.txt", "UEFI EDIT abcdefghijklmnopq...        ASCII"},
  };
  for (const Case &C : Cases) {
    WriteFile(C.Name, "x");
    RunOptions Options;
    Options.Keys = "{F1}";  // ends at the go-to question
    shell_test::ShellRun Run = RunScript({std::string("edit ") + C.Name}, Options);
    std::vector<std::string> Rows = ScreenRows(Run.Screen);
    ASSERT_FALSE(Rows.empty()) << Run.Describe();
    EXPECT_EQ(Rows[0], C.Title) << C.Name;
  }
}

TEST_P(EditTest, ChecksArgumentsAndPicksADefaultName) {
  std::vector<debug1_test::LineResult> Results = RunEach({"edit a b", "edit -x"});
  EXPECT_EQ(Results[0].Output, std::vector<std::string>{"edit: Too many arguments."});
  EXPECT_EQ(Results[0].Status, "0x2");
  EXPECT_EQ(Results[1].Output, std::vector<std::string>{"edit: Unknown flag - '-x'"});
  EXPECT_EQ(Results[1].Status, "0x2");

  WriteFile("NewFile0.txt", "");
  shell_test::ShellRun Run = Edit("", "hi{F3}y");
  EXPECT_SHOWS(Run, "NewFile1.txt");
  EXPECT_EQ(ReadFile("NewFile1.txt"), std::string("\xFF\xFEh\0i\0", 6));
  EXPECT_EQ(ReadFile("NewFile0.txt"), "");
  // A new name is not created until the buffer is saved.
  Edit("fresh.txt", "{F3}");
  EXPECT_FALSE(Exists("fresh.txt"));
  EXPECT_EQ(Run.LastError(), "0x0");
}

TEST_P(EditTest, OpensAnotherFileAndSwitchesTheFileType) {
  WriteFile("a.txt", "aaa\n");
  WriteFile("b.txt", "bbb\n");
  // Open b.txt, switch it to UCS-2 and save; a directory is refused and b.txt stays.
  std::filesystem::create_directory(Volume(0) / "sub");
  shell_test::ShellRun Run = Edit("a.txt", "{Ctrl+o}b.txt\n{F9}{F2}{Enter}{Ctrl+o}sub\n{F3}");
  EXPECT_EQ(ReadFile("b.txt"), std::string("\xFF\xFE"
                                           "b\0b\0b\0\n\0",
                                           10));
  EXPECT_SHOWS(Run, "UNICODE");
  EXPECT_SHOWS(Run, "Directory Can Not Be Edited");
  EXPECT_EQ(ReadFile("a.txt"), "aaa\n");
}

// Both editors poll for keys: a key script waits for them with {Wait}, and a script that
// runs out inside an editor ends the run as waiting for input instead of spinning.
TEST_P(EditTest, KeyScriptsWaitForTheEditorsAndEndInsideThem) {
  struct Case {
    const char *Line;
    const char *Keys;
    std::string After;
  };
  const Case Cases[] = {
      {"edit t.txt", "{Wait}x{Wait}{F2}{Enter}{Wait}{F3}", "xab"},
      {"hexedit t.txt", "{Wait}41{Wait}{F2}{Enter}{Wait}{F3}", "Ab"},
  };
  for (const Case &C : Cases) {
    WriteFile("t.txt", "ab");
    RunOptions Options;
    Options.Keys = C.Keys;
    shell_test::ShellRun Run = RunScript({C.Line, "echo after"}, Options);
    EXPECT_EQ(Run.ExitCode, 0) << Run.Describe();
    EXPECT_LINE(Run, "after");
    EXPECT_EQ(ReadFile("t.txt"), C.After) << C.Line;
    Options.Keys = "{Wait}";
    Run = RunScript({C.Line, "echo after"}, Options);
    EXPECT_TRUE(Run.WaitedForInput()) << Run.Describe();
    EXPECT_LACKS(Run, "after");
  }
}

// Ctrl-S saves in both editors and is theirs alone: it must not also pause the shell's
// output, which would swallow the answer to the save question.
TEST_P(EditTest, CtrlSSavesWithoutPausingTheShell) {
  struct Case {
    const char *Line;
    const char *Keys;
    std::string After;
  };
  const Case Cases[] = {
      {"edit t.txt", "{Wait}x{Ctrl+s}{Enter}{F3}", "xab"},
      {"hexedit t.txt", "{Wait}41{Ctrl+s}{Enter}{F3}", "Ab"},
  };
  for (const Case &C : Cases) {
    WriteFile("t.txt", "ab");
    RunOptions Options;
    Options.Keys = C.Keys;
    shell_test::ShellRun Run = RunScript({C.Line, "echo after"}, Options);
    EXPECT_EQ(Run.ExitCode, 0) << Run.Describe();
    EXPECT_EQ(ReadFile("t.txt"), C.After) << C.Line << "\n" << Run.Describe();
    EXPECT_LINE(Run, "after");
  }
}

// At a fresh prompt there is no current directory: edit takes the root of the first file
// system on "path" and opens the file there.
TEST_P(EditTest, FirstThingAtThePromptEditsInTheFirstFileSystemsRoot) {
  WriteFile("x.txt", "old");
  RunOptions Options;
  Options.Interactive = true;
  Options.Keys = "edit x.txt\n{Wait}Z{F2}{Enter}{F3}{Wait}exit\n";
  shell_test::ShellRun Run = RunScript({}, Options);
  EXPECT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_EQ(ReadFile("x.txt"), "Zold") << Run.Describe();
}

// The key script's pointer: 5 counts a column and 16 a row on an 80x25 screen.
TEST_P(EditTest, APointerClickMovesTheCursor) {
  WriteFile("t.txt", "line one\nline two\nline three\n");
  // Click at screen row 3, column 6: line 2, column 6. A click below the last line
  // lands on the last line.
  Edit("t.txt", "{Mouse:25,16}{Mouse:0,0,L}{Mouse:0,0}X{Mouse:0,400,L}{Mouse:0,0}Y{F2}{Enter}{F3}");
  EXPECT_EQ(ReadFile("t.txt"), "line one\nline Xtwo\nline three\nY");
}

// Opening, moving to the end and saving a 10 MB file must stay linear in its lines: a
// step that walked the list once per line took minutes here.
TEST_P(EditTest, OpensMovesToTheEndAndSavesALargeFileQuickly) {
  const std::string Line = std::string(79, 'a') + "\n";
  std::string Text;
  for (size_t Count = 0; Count < 131072; Count++) Text += Line;
  WriteFile("big.txt", Text);
  RunOptions Options;
  Options.Timed = true;
  Edit("big.txt", "{Ctrl+g}131073\nend{F2}{Enter}{F3}", Options);
  RecordProperty("milliseconds", std::to_string((long long)WallMilliseconds));
  EXPECT_LT(WallMilliseconds, 60000.0);
  EXPECT_EQ(ReadFile("big.txt"), Text + "end");
}

}  // namespace

SHELL_COMMAND_TEST_SUITE(EditTest);
