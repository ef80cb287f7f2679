// The customized display library on the host platform's console and HII database:
// widths, glyph marks and blank fill, the dialog's highlighted line, and what one frame
// of a form costs.
#include <HostDevices/MachineDevices.h>
#include <HostPlatform/Platform.h>
#include <Library/BaseLib.h>
#include <Library/CustomizedDisplayLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

namespace {

// Exercises the display library by drawing through its calls and then reading single cells,
// attributes and the console mode back from the host platform. Before each test the fixture builds
// a platform of the requested size, installs the devices and runs the library constructors by
// hand; the display library's destructor follows the test. Screen area, footer height and form
// class are globals that outlive a test, so the tests that draw forms set them first. The last
// test also swaps two service pointers for counting wrappers and puts them back before it checks
// anything.
class DisplayLibTest : public ::testing::Test {
 protected:
  explicit DisplayLibTest(unsigned Columns = 80, unsigned Rows = 25) : P(Config(Columns, Rows)) {}
  // Static because the constructor calls it to initialize P, before the fixture object is
  // complete.
  static host::PlatformConfig Config(unsigned Columns, unsigned Rows) {
    host::PlatformConfig C;
    C.Columns = Columns;
    C.Rows = Rows;
    return C;
  }
  void SetUp() override {
    ASSERT_EQ(Devices.Install(P.BootServices()), EFI_SUCCESS) << Devices.Error;
    // The service libraries set globals such as gST and gBS, so they come before the display
    // library's constructor, which is then free to use them.
    UefiBootServicesTableLibConstructor(P.FirmwareHandle(), P.SystemTable());
    UefiRuntimeServicesTableLibConstructor(P.FirmwareHandle(), P.SystemTable());
    UefiHiiServicesLibConstructor(P.FirmwareHandle(), P.SystemTable());
    ASSERT_EQ(CustomizedDisplayLibConstructor(P.FirmwareHandle(), P.SystemTable()), EFI_SUCCESS);
    // The global survives the fixture, so an area set by an earlier test is cleared here.
    gScreenArea = {};
  }
  void TearDown() override { CustomizedDisplayLibDestructor(P.FirmwareHandle(), P.SystemTable()); }

  // Length counts cells, not bytes: an arrow is one cell but three bytes of the returned UTF-8.
  // Nothing wraps, so the caller keeps Column + Length within the row.
  std::string Text(unsigned Column, unsigned Row, size_t Length) {
    std::u16string Line;
    for (unsigned C = Column; C < Column + Length; C++) Line += P.Cell(C, Row).Char;
    return host::Utf8FromUcs2(Line);
  }

  // Declared before Devices, so it is destroyed after the devices that were installed on its boot
  // services.
  host::Platform P;
  host_devices::MachineDevices Devices;
};

TEST_F(DisplayLibTest, StringWidthCountsWideGlyphsTwiceAndMarksNever) {
  struct Case {
    const char16_t *Text;
    UINTN Width;
  };
  // Widths are in bytes and include the terminator: "abc" gives (3 + 1) * 2 = 8. After the mark
  // 0xFFF1 a glyph counts two columns, so "ab" gives (4 + 1) * 2 = 10. 0xFFF0 returns to narrow,
  // hence (2 + 1 + 1) * 2 = 8 for the fourth case. Marks alone leave just the terminator, 2.
  for (const Case &C : {Case{u"abc", 8},
                        {u"\xFFF1"
                         u"ab",
                         10},
                        {u"", 2},
                        {u"\xFFF1"
                         u"a\xFFF0"
                         u"b",
                         8},
                        {u"\xFFF0\xFFF1", 2}}) {
    EXPECT_EQ(GetStringWidth(reinterpret_cast<const CHAR16 *>(C.Text)), C.Width)
        << host::Utf8FromUcs2(C.Text);
  }
}

TEST_F(DisplayLibTest, PrintCoreSwitchesTheWideBitAndFillsNarrow) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  Out->SetAttribute(Out, 0x1F);
  // The result is in columns, not characters: a takes 1, b and c take 2 each and d takes 1, which
  // makes 6. The letters therefore start at columns 0, 1, 3 and 5.
  EXPECT_EQ(PrintCore(0, 0, 0, u"%s",
                      u"a\xFFF1"
                      u"bc\xFFF0"
                      u"d"),
            6u);
  EXPECT_EQ(P.Cell(0, 0).Attribute, 0x1F);
  EXPECT_EQ(P.Cell(1, 0).Char, u'b');
  // 0x9F is the 0x1F set above with the wide bit 0x80 added. Both cells of a wide glyph carry it,
  // as column 4 shows for c.
  EXPECT_EQ(P.Cell(1, 0).Attribute, 0x9F);
  EXPECT_EQ(P.Cell(3, 0).Char, u'c');
  EXPECT_EQ(P.Cell(4, 0).Attribute, 0x9F);
  EXPECT_EQ(P.Cell(5, 0).Char, u'd');
  EXPECT_EQ(P.Cell(5, 0).Attribute, 0x1F);
  // Ending wide leaves the console narrow; the fill is narrow.
  EXPECT_EQ(PrintCore(10, 0, 1, u"%s",
                      u"\xFFF1"
                      u"ab"),
            10u);
  EXPECT_EQ(Out->Mode->Attribute, 0x1F);
  // The two wide glyphs cover columns 0 to 3, so column 4 is the first of six fill cells. It would
  // show 0x9F if the fill were printed before the wide bit was dropped.
  EXPECT_EQ(P.Cell(4, 1).Attribute, 0x1F);
  EXPECT_EQ(Out->Mode->CursorColumn, 10);
  // A text longer than the stack buffer, and a fill beyond the 1000 blanks.
  std::u16string Long(300, u'x');
  EXPECT_EQ(PrintCore(0, 0, 3, u"%s", Long.c_str()), 300u);
  // The text starts on row 3 and wraps every 80 columns, so its last character, index 299, lands
  // at column 59 of row 6.
  EXPECT_EQ(P.Cell(299 % 80, 3 + 299 / 80).Char, u'x');
  // A requested width of 1500 with empty text is cut to 1000 blanks, and the result reports what
  // was printed, not what was asked for.
  EXPECT_EQ(PrintCore(1500, 0, 0, u""), 1000u);
}

TEST_F(DisplayLibTest, DialogHighlightsALineThatStartsWithABlank) {
  gST->ConOut->SetAttribute(gST->ConOut, 0x07);
  // The longer line has 7 characters and its terminator makes 8, so the box starts at (80 - 8) / 2
  // = 36 and ends at 36 + 8 = 44. Two text lines and two border rows give the four rows.
  ShowDialog(nullptr, u"Plain", u" Chosen", nullptr);
  // Largest 8: box from column 36 to 44, rows 9 to 12.
  EXPECT_EQ(P.Cell(36, 9).Char, u'┌');
  EXPECT_EQ(P.Cell(44, 12).Char, u'┘');
  EXPECT_EQ(Text(38, 10, 5), "Plain");
  EXPECT_EQ(P.Cell(38, 10).Attribute, 0x17);
  // The leading blank only marks the line for highlighting: the text shows up without it, directly
  // beside the border.
  EXPECT_EQ(Text(37, 11, 6), "Chosen");
  EXPECT_EQ(P.Cell(37, 11).Attribute, 0x07);
  // Column 43 lies past the six letters but inside the box, so the highlight has to cover the full
  // inner width while the border keeps 0x17.
  EXPECT_EQ(P.Cell(43, 11).Attribute, 0x07);
  EXPECT_EQ(P.Cell(36, 11).Attribute, 0x17);
  EXPECT_EQ(P.Cell(36, 11).Char, u'│');
  EXPECT_EQ(gST->ConOut->Mode->Attribute, 0x07);  // restored
}

TEST_F(DisplayLibTest, BannerCellsOutsideTheTableAreIgnored) {
  // Builds an opcode whose 19 fixed bytes are followed by title, line and alignment, low byte
  // first. Those 5 bytes bring it to the 24 that its second byte declares.
  auto Banner = [](uint16_t Title, uint16_t Line, uint8_t Alignment) {
    std::vector<uint8_t> Op = {0x5F, 24,   0x35, 0x17, 0x0B, 0x0F, 0xA0, 0x87, 0x93, 0x41,
                               0xB2, 0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE, 1};
    Op.insert(Op.end(), {uint8_t(Title), uint8_t(Title >> 8), uint8_t(Line), uint8_t(Line >> 8), Alignment});
    return Op;
  };
  std::vector<uint8_t> Subclass = {0x5F, 21,   0x35, 0x17, 0x0B, 0x0F, 0xA0, 0x87, 0x93, 0x41, 0xB2,
                                   0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE, 4,    2,    0};
  // Set explicitly because the class decides whether a banner opcode is taken, and another test
  // may have left a different one.
  gFormClass = FORM_CLASS_STANDARD;
  std::vector<uint8_t> Early = Banner(7, 0, 0);
  ScanFormSetOpCode(reinterpret_cast<EFI_IFR_OP_HEADER *>(Early.data()));
  EXPECT_EQ(BannerTitle(0, 0), 0);  // only for the front-page class
  ScanFormSetOpCode(reinterpret_cast<EFI_IFR_OP_HEADER *>(Subclass.data()));
  EXPECT_EQ(gFormClass, FORM_CLASS_FRONT_PAGE);
  // Only the first of these four cells may be stored. The full scan below would expose a write
  // from one of the others that landed in a different cell of the table.
  for (auto [Line, Alignment] : {std::pair<uint16_t, uint8_t>{5, 2}, {6, 0}, {0, 3}, {0xFFFF, 0xFF}}) {
    std::vector<uint8_t> Op = Banner(9, Line, Alignment);
    ScanFormSetOpCode(reinterpret_cast<EFI_IFR_OP_HEADER *>(Op.data()));
  }
  EXPECT_EQ(BannerTitle(5, 2), 9);
  for (UINTN Line = 0; Line < BANNER_ROWS; Line++)
    for (UINTN Alignment = 0; Alignment < BANNER_COLUMNS; Alignment++)
      if (Line != 5 || Alignment != 2) EXPECT_EQ(BannerTitle(Line, Alignment), 0) << Line << "," << Alignment;
  // A GUID opcode too short for its fields is passed over.
  std::vector<uint8_t> Short = Banner(3, 1, 1);
  // Only the declared length shrinks; the vector keeps its 24 bytes. A scan that ignored the
  // length would thus store title 3 instead of reading out of bounds.
  Short[1] = 20;
  ScanFormSetOpCode(reinterpret_cast<EFI_IFR_OP_HEADER *>(Short.data()));
  EXPECT_EQ(BannerTitle(1, 1), 0);
}

// The key help of each kind of statement, selected or not, on 80 columns with two hot
// keys (F = 4): slots at columns 2, 26 and 52 of rows 22 (R2) and 21 (R1), where the hot
// keys also go (the first right, the second in the middle).
TEST_F(DisplayLibTest, KeyHelpTable) {
  FormDisplayForm Form = {};
  ListInit(&Form.Items);
  ListInit(&Form.SetItems);
  ListInit(&Form.KeyList);
  EFI_INPUT_KEY Codes[2] = {{SCAN_F1, 0}, {SCAN_F2, 0}};
  BrowserHotKey Keys[2] = {};
  CHAR16 Help[2][8] = {u"F1=One", u"F2=Two"};
  // The list links point into Keys, which points into Codes and Help, so these arrays have to live
  // as long as the form is drawn.
  for (int I = 0; I < 2; I++) {
    Keys[I].Key = &Codes[I];
    Keys[I].HelpString = Help[I];
    ListAppend(&Form.KeyList, &Keys[I].Link);
  }
  gScreenArea = {0, 80, 0, 25};
  gFooterHeight = 4;
  const std::string Arrows = "\u2191\u2193=Move Highlight";
  const std::string FourArrows = "\u2191\u2193\u2192\u2190=Move Highlight";
  struct Case {
    const char *Name;
    std::vector<uint8_t> Op;
    bool Selected;
    uint16_t Class;
    // C1/R2, C2/R2, C3/R2, C1/R1, C2/R1, C3/R1
    std::vector<std::string> Slots;
  };
  // A numeric with one-byte values: the flags are at offset 13, then minimum 0, maximum 9 and the
  // step at offset 16. A step of 0 must remove the "+/-" hint.
  auto Numeric = [](uint8_t Flags, uint8_t Step) {
    return std::vector<uint8_t>{0x07, 17, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, Flags, 0, 9, Step};
  };
  auto Op = [](uint8_t Code, uint8_t Flags = 0) {
    return std::vector<uint8_t>{Code, 15, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, Flags, 0};
  };
  const Case Cases[] = {
      {"numeric",
       Numeric(0, 1),
       false,
       1,
       {Arrows, "<Enter>=Select Entry", "Esc=Exit", "+/- =Adjust Value", "F2=Two", "F1=One"}},
      {"numeric without step",
       Numeric(0, 0),
       false,
       1,
       {Arrows, "<Enter>=Select Entry", "Esc=Exit", "", "F2=Two", "F1=One"}},
      {"numeric selected",
       Numeric(0, 1),
       true,
       1,
       {"", "Esc=Exit Entry", "<Enter>=Complete Entry", "", "0123456789 are valid input", ""}},
      {"hexadecimal selected",
       Numeric(0x20, 1),
       true,
       1,
       {"", "Esc=Exit Entry", "<Enter>=Complete Entry", "", "0-9 a-f are valid inputs", ""}},
      {"one-of selected",
       Op(0x05),
       true,
       1,
       {Arrows, "Esc=Exit Entry", "<Enter>=Complete Entry", "", "", ""}},
      {"ordered list selected",
       Op(0x23),
       true,
       1,
       {Arrows, "Esc=Exit Entry", "<Enter>=Complete Entry", "+ =Move Selection Up", "",
        "- =Move Selection Down"}},
      {"date",
       Op(0x1A),
       false,
       1,
       {FourArrows, "<Enter>=Select Entry", "Esc=Exit", "+/- =Adjust Value", "F2=Two", "F1=One"}},
      {"time selected",
       Op(0x1B, 0x20),
       true,
       1,
       {"", "Esc=Exit Entry", "<Enter>=Complete Entry", "", "0-9 a-f are valid inputs", ""}},
      {"subtitle", Op(0x02), false, 1, {Arrows, "", "Esc=Exit", "", "F2=Two", "F1=One"}},
      {"text selected", Op(0x03), true, 1, {"", "Esc=Exit Entry", "<Enter>=Complete Entry", "", "", ""}},
      {"password", Op(0x08), false, 1, {Arrows, "<Enter>=Select Entry", "Esc=Exit", "", "F2=Two", "F1=One"}},
      {"ref selected", Op(0x0F), true, 1, {"", "", "", "", "", ""}},
      {"checkbox selected",
       Op(0x06),
       true,
       1,
       {Arrows, "<Spacebar>Toggle Checkbox", "Esc=Exit", "", "F2=Two", "F1=One"}},
      {"front page", Op(0x0C), false, 2, {Arrows, "<Enter>=Select Entry", "", "", "F2=Two", "F1=One"}},
  };
  // The slots meet without overlapping: 2 + 24 = 26, 26 + 26 = 52, and the last ends at column 78.
  const unsigned Columns[3] = {2, 26, 52};
  const unsigned Widths[3] = {24, 26, 27};
  for (const Case &C : Cases) {
    gFormClass = C.Class;
    // Wipes the rows read below, so text from the previous case cannot pass for output of this
    // one.
    BlankRows(0, 80, 20, 23, 0x00);
    FormDisplayStatement Statement = {};
    // The case is const while OpCode takes a non-const pointer, so the bytes are copied. The copy
    // must stay alive until DrawKeyHelp returns.
    std::vector<uint8_t> Bytes = C.Op;
    Statement.OpCode = reinterpret_cast<EFI_IFR_OP_HEADER *>(Bytes.data());
    DrawKeyHelp(&Form, &Statement, C.Selected);
    for (unsigned Slot = 0; Slot < 6; Slot++) {
      unsigned Row = Slot < 3 ? 22 : 21;
      std::string Shown = Text(Columns[Slot % 3], Row, Widths[Slot % 3]);
      // For an all-blank slot the search returns npos, and npos + 1 wraps to 0, so the whole
      // string is erased and matches "".
      Shown.erase(Shown.find_last_not_of(' ') + 1);
      EXPECT_EQ(Shown, C.Slots[Slot]) << C.Name << ", slot " << Slot;
    }
  }
  // A modal form gets no key help.
  BlankRows(0, 80, 20, 23, 0x00);
  Form.Flags = FORM_DISPLAY_MODAL;
  DrawKeyHelp(&Form, nullptr, FALSE);
  EXPECT_EQ(Text(0, 22, 80), std::string(80, ' '));
  EXPECT_EQ(gST->ConOut->Mode->Attribute, 0x07);
}

// The frame and key help of a form with three hot keys on 100 x 31: the time, the pool
// it takes and the outputs it makes. Per-call allocation must not dominate a frame.
class FrameCostTest : public DisplayLibTest {
 protected:
  FrameCostTest() : DisplayLibTest(100, 31) {}
};

UINTN gOutputs = 0;
UINTN gAllocated = 0;
EFI_TEXT_STRING gRealOutput = nullptr;
EFI_ALLOCATE_POOL gRealAllocate = nullptr;
EFI_STATUS EFIAPI CountOutput(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  gOutputs++;
  return gRealOutput(This, String);
}
// Adds up requested sizes and never subtracts on a free, so it measures allocation traffic rather
// than memory in use.
EFI_STATUS EFIAPI CountAllocate(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  gAllocated += Size;
  return gRealAllocate(Type, Size, Buffer);
}

TEST_F(FrameCostTest, AFullFrameOn100By31) {
  FormDisplayForm Form = {};
  ListInit(&Form.Items);
  ListInit(&Form.SetItems);
  ListInit(&Form.KeyList);
  Form.HiiHandle = gDisplayLibStringPackHandle;
  Form.Title = 13;
  Form.Modified = TRUE;
  EFI_INPUT_KEY Codes[3] = {{SCAN_F1, 0}, {SCAN_F2, 0}, {SCAN_F3, 0}};
  BrowserHotKey Keys[3] = {};
  CHAR16 Help[3][12] = {u"F1=One", u"F2=Two", u"F3=Three"};
  for (int I = 0; I < 3; I++) {
    Keys[I].Key = &Codes[I];
    Keys[I].HelpString = Help[I];
    ListAppend(&Form.KeyList, &Keys[I].Link);
  }
  gScreenArea = {0, 100, 0, 31};
  gFooterHeight = 3 / 3 + 4;
  gFormClass = FORM_CLASS_STANDARD;

  // The real pointers are saved before the wrappers go in; otherwise a wrapper would end up
  // calling itself.
  gRealOutput = gST->ConOut->OutputString;
  gRealAllocate = gBS->AllocatePool;
  gST->ConOut->OutputString = CountOutput;
  gBS->AllocatePool = CountAllocate;
  constexpr int Frames = 200;
  auto Start = std::chrono::steady_clock::now();
  for (int I = 0; I < Frames; I++) {
    DrawFrame(&Form);
    DrawKeyHelp(&Form, nullptr, FALSE);
  }
  double Micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - Start).count();
  // Restored before the expectations and the teardown, so that neither runs through the counters.
  gST->ConOut->OutputString = gRealOutput;
  gBS->AllocatePool = gRealAllocate;

  std::printf("frame on 100x31: %.1f us, %zu bytes of pool, %zu OutputString calls\n", Micros / Frames,
              (size_t)(gAllocated / Frames), (size_t)(gOutputs / Frames));
  // The 21 characters are centred: (100 - 21) / 2 = 39, rounded down.
  EXPECT_EQ(Text(39, 1, 21), "Configuration changed");  // the title, id 13
  EXPECT_EQ(Text(66, 27, 6), "F1=One");
  // Only the fetched title is allocated: no 64 KiB work buffers per print.
  EXPECT_LT(gAllocated / Frames, 256u);
  // Division rounds down, so this fails from a total of 80 * 200 = 16000 calls on, and the pool
  // limit from 256 * 200 = 51200 bytes on. The time is only printed, as it depends on the machine.
  EXPECT_LT(gOutputs / Frames, 80u);
}

}  // namespace
