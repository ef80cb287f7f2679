// Drawing statements on a console grid: wrapped prompts, date fields on one row with a
// suppressed part, scroll marks, help pages, and the highlight kept across a rebuild.
#include <HostDevices/MachineDevices.h>
#include <HostPlatform/Platform.h>
#include <Library/HiiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "../../../../ZornPkg/Test/Support/FakeConsole.h"
#include "FormDraw.h"
#include "KeyLoop.h"
#include "SavedHighlight.h"
#include "Vintrel.h"

namespace {

EFI_GUID gDrawGuid = {0x7B2C3D4E, 0x5F60, 0x4172, {0x83, 0x94, 0xA5, 0xB6, 0xC7, 0xD8, 0xE9, 0xFA}};

EFI_STATUS EFIAPI GridQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Mode, UINTN *Columns,
                                UINTN *Rows) {
  *Columns = zorn_test::FakeConsole::Current->Columns;
  *Rows = zorn_test::FakeConsole::Current->Rows;
  return EFI_SUCCESS;
}

class FormDrawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Devices.Install(P.BootServices()), EFI_SUCCESS) << Devices.Error;
    UefiBootServicesTableLibConstructor(P.FirmwareHandle(), P.SystemTable());
    UefiRuntimeServicesTableLibConstructor(P.FirmwareHandle(), P.SystemTable());
    UefiHiiServicesLibConstructor(P.FirmwareHandle(), P.SystemTable());
    Console = std::make_unique<zorn_test::FakeConsole>(80, 25);
    Console->Out.QueryMode = GridQueryMode;
    ASSERT_EQ(CustomizedDisplayLibConstructor(P.FirmwareHandle(), P.SystemTable()), EFI_SUCCESS);
    gEngineHiiHandle = HiiPackagesAdd(&gDrawGuid, P.FirmwareHandle(), EngineHiiStrings, NULL);
    ASSERT_EQ(LoadEngineStrings(), EFI_SUCCESS);
    Form.HiiHandle = gEngineHiiHandle;
    Form.FormId = 1;
    ListInit(&Form.Items);
    ListInit(&Form.KeyList);
    ListInit(&View.Menu);
    gFormData = &Form;
    gUserInput = &Input;
    ClearSavedHighlight();
    gRestoreHighlight = FALSE;
    ASSERT_EQ(ComputeFormLayout(80, 25, 0, 80, 0, 25, 0, FALSE, FALSE, &gLayout), EFI_SUCCESS);
  }
  void TearDown() override {
    FreeMenu(&View.Menu);
    FreeHelp(Help);
    ClearSavedHighlight();
    gFormData = NULL;
    gUserInput = NULL;
    FreeEngineStrings();
    HiiPackagesRemove(gEngineHiiHandle);
    CustomizedDisplayLibDestructor(P.FirmwareHandle(), P.SystemTable());
    Console.reset();
  }

  FormDisplayStatement *Add(UINT8 OpCode, UINT8 Length, EFI_STRING_ID Prompt, UINT16 Question = 0,
                            EFI_STRING_ID HelpId = 0) {
    std::vector<UINT8> &Op = OpCodes.emplace_back(Length, 0);
    Op[0] = OpCode;
    Op[1] = Length;
    Op[2] = (UINT8)Prompt;
    Op[3] = (UINT8)(Prompt >> 8);
    if (Length >= 6) {
      Op[4] = (UINT8)HelpId;
      Op[5] = (UINT8)(HelpId >> 8);
    }
    if (Length >= 13) {
      Op[6] = (UINT8)Question;
      Op[7] = (UINT8)(Question >> 8);
    }
    FormDisplayStatement &S = Statements.emplace_back();
    S.Signature = FORM_DISPLAY_STATEMENT_SIGNATURE;
    S.OpCode = reinterpret_cast<EFI_IFR_OP_HEADER *>(Op.data());
    ListInit(&S.NestedStatements);
    ListInit(&S.Options);
    ListAppend(&Form.Items, &S.Link);
    return &S;
  }
  void Build() {
    FreeMenu(&View.Menu);
    ASSERT_EQ(BuildMenu(&View.Menu, &Form, gLayout), EFI_SUCCESS);
  }
  MenuOption *Record(UINTN Index) {
    LIST_ENTRY *Link = View.Menu.ForwardLink;
    for (UINTN I = 0; I < Index && Link != &View.Menu; I++) Link = Link->ForwardLink;
    return Link == &View.Menu ? nullptr : MenuOptionFromLink(Link);
  }
  UINTN IndexOf(MenuOption *Option) {
    UINTN I = 0;
    for (LIST_ENTRY *Link = View.Menu.ForwardLink; Link != &View.Menu; Link = Link->ForwardLink, I++)
      if (MenuOptionFromLink(Link) == Option) return I;
    return ~(UINTN)0;
  }
  std::string Text(UINTN Column, UINTN Row, size_t Length) {
    std::u16string Line = Console->Row(Row);
    Line.resize(std::max(Line.size(), Column + Length), u' ');
    return host::Utf8FromUcs2(Line.substr(Column, Length));
  }
  std::string RowText(UINTN Row) { return host::Utf8FromUcs2(Console->Row(Row)); }

  host::Platform P;
  host_devices::MachineDevices Devices;
  std::unique_ptr<zorn_test::FakeConsole> Console;
  FormDisplayForm Form = {};
  FormDisplayUserInput Input = {};
  FormView View = {};
  HelpView Help = {};
  std::deque<std::vector<UINT8>> OpCodes;
  std::deque<FormDisplayStatement> Statements;
};

TEST_F(FormDrawTest, WrappedPromptsAndDateFieldsOnOneRow) {
  // 42 characters: two lines in the 26 columns of the prompt.
  Add(EFI_IFR_CHECKBOX_OP, 15, STR_ENGINE_OPTION_MISMATCH, 0x10);
  FormDisplayStatement *Date = Add(EFI_IFR_DATE_OP, 14, STR_ENGINE_KEY_YES, 0x11);
  EFI_HII_DATE Day = {2026, 3, 7};
  std::memcpy(&Date->Value.Scalar, &Day, sizeof(Day));
  Date->Value.Kind = EFI_IFR_TYPE_DATE;
  FormDisplayStatement *Hidden = Add(EFI_IFR_DATE_OP, 14, STR_ENGINE_KEY_NO, 0x12);
  std::memcpy(&Hidden->Value.Scalar, &Day, sizeof(Day));
  Hidden->Value.Kind = EFI_IFR_TYPE_DATE;
  reinterpret_cast<UINT8 *>(Hidden->OpCode)[13] = 0x02;  // the month suppressed
  Build();
  ChooseHighlightAndTop(View, &Form, &Input, gLayout.Rows);
  ASSERT_EQ(RepaintStatements(View), EFI_SUCCESS);

  EXPECT_EQ(Text(3, 4, 27), "Question value mismatch    ") << RowText(4);
  EXPECT_EQ(Text(3, 5, 27), "with Option value!         ");
  EXPECT_EQ(Text(30, 4, 3), "[ ]");
  EXPECT_EQ(Text(3, 6, 5), "Y (y)") << "the date follows the two rows of the checkbox";
  EXPECT_EQ(Text(30, 6, 12), "[03/07/2026]") << RowText(6);
  EXPECT_EQ(Text(30, 7, 12), "[  /07/2026]") << RowText(7);
  EXPECT_EQ(Record(1)->Row, 6u);
  EXPECT_EQ(Record(3)->Row, 6u);
  EXPECT_EQ(Record(2)->ValueCol, 34u) << "the day field after \"[MM/\"";
  EXPECT_EQ(Record(3)->ValueCol, 37u);
  // The first selectable statement is highlighted in its value column only.
  EXPECT_EQ(View.Current, Record(0));
  EXPECT_EQ(Input.Chosen, Statements[0].OpCode == Record(0)->Statement->OpCode ? &Statements[0] : nullptr);
  EXPECT_EQ(Console->At(30, 4).Attribute, 0x07);
  EXPECT_EQ(Console->At(3, 4).Attribute, 0x70);
  // Everything fits: no scroll marks.
  EXPECT_EQ(Console->At(55, 3).Char, u' ');
  EXPECT_EQ(Console->At(55, 19).Char, u' ');
}

TEST_F(FormDrawTest, ScrollMarksAndARefreshThatMovesTheHighlight) {
  for (int I = 0; I < 20; I++) Add(EFI_IFR_CHECKBOX_OP, 15, STR_ENGINE_KEY_YES, (UINT16)(0x20 + I));
  Build();
  ChooseHighlightAndTop(View, &Form, &Input, gLayout.Rows);
  ASSERT_EQ(RepaintStatements(View), EFI_SUCCESS);
  EXPECT_EQ(Console->At(55, 3).Char, u' ');
  EXPECT_EQ(Console->At(55, 19).Char, u'\x2193');
  EXPECT_EQ(Console->At(55, 19).Attribute, 0x7C);
  EXPECT_EQ(Text(3, 18, 5), "Y (y)") << "row 18 is the last statement row";

  // A refresh redraws the two records only.
  MenuOption *Previous = View.Current;
  View.Current = Record(1);
  unsigned Before = Console->OutputStringCalls;
  // Without a form the key help (drawn by the library on the footer) is left out.
  gFormData = NULL;
  ASSERT_EQ(RefreshHighlight(View, Previous), EFI_SUCCESS);
  gFormData = &Form;
  EXPECT_EQ(Console->At(30, 4).Attribute, 0x70);
  EXPECT_EQ(Console->At(30, 5).Attribute, 0x07);
  EXPECT_LT(Console->OutputStringCalls - Before, 40u);

  View.Top = Record(5);
  ASSERT_EQ(RepaintStatements(View), EFI_SUCCESS);
  EXPECT_EQ(Console->At(55, 3).Char, u'\x2191');
  EXPECT_EQ(Console->At(55, 19).Char, u' ') << "records 5 to 19 fill the 15 rows";
}

TEST_F(FormDrawTest, HighlightAndTopKeptWhenTheStatementsAreRebuilt) {
  // Texts without question ids, all alike: known by their opcode and duplicate index.
  auto Fill = [&] {
    Form.Items = {};
    ListInit(&Form.Items);
    Statements.clear();
    OpCodes.clear();
    for (int I = 0; I < 30; I++) Add(EFI_IFR_TEXT_OP, 8, STR_ENGINE_KEY_YES);
  };
  Fill();
  Build();
  ChooseHighlightAndTop(View, &Form, &Input, gLayout.Rows);
  View.Current = Record(22);
  View.Top = Record(10);
  SaveHighlight(View, &Form, &Input);
  EXPECT_EQ(Input.Chosen, Record(22)->Statement);

  Fill();  // new statements and opcodes with the same bytes
  Build();
  gRestoreHighlight = TRUE;
  ChooseHighlightAndTop(View, &Form, &Input, gLayout.Rows);
  EXPECT_EQ(IndexOf(View.Current), 22u);
  EXPECT_EQ(IndexOf(View.Top), 10u);
  EXPECT_FALSE(gRestoreHighlight);

  // Another form of the same handle starts from its first record.
  Form.FormId = 2;
  gRestoreHighlight = TRUE;
  ChooseHighlightAndTop(View, &Form, &Input, gLayout.Rows);
  EXPECT_EQ(IndexOf(View.Current), 0u);
  EXPECT_EQ(IndexOf(View.Top), 0u);
}

TEST_F(FormDrawTest, HighlightFollowsTheQuestionIdAndAFarTopIsRecomputed) {
  for (int I = 0; I < 30; I++) Add(EFI_IFR_CHECKBOX_OP, 15, STR_ENGINE_KEY_YES, (UINT16)(0x40 + I));
  Build();
  View.Current = Record(25);
  View.Top = Record(2);  // more than a screen above the highlight
  SaveHighlight(View, &Form, &Input);
  // The statement moves to the front of the form.
  ListUnlink(&Statements[25].Link);
  ListPrepend(&Form.Items, &Statements[25].Link);
  Build();
  gRestoreHighlight = TRUE;
  ChooseHighlightAndTop(View, &Form, &Input, gLayout.Rows);
  EXPECT_EQ(View.Current->Statement, &Statements[25]);
  EXPECT_EQ(IndexOf(View.Current), 0u);
  EXPECT_EQ(IndexOf(View.Top), 0u) << "the saved top lies below the highlight now";

  // The focus of a form not shown before is its first record, put on the last rows.
  ClearSavedHighlight();
  Form.Focus = &Statements[20];
  ChooseHighlightAndTop(View, &Form, &Input, gLayout.Rows);
  EXPECT_EQ(View.Current->Statement, &Statements[20]);
  EXPECT_EQ(IndexOf(View.Top), IndexOf(View.Current) - (gLayout.Rows - 1));
}

TEST_F(FormDrawTest, HelpPagesInTheSmallestFrontPageArea) {
  // Two statement rows: one help line per page between the "More" marks.
  ASSERT_EQ(ComputeFormLayout(80, 25, 0, 80, 0, 15, 0, TRUE, FALSE, &gLayout), EFI_SUCCESS);
  ASSERT_EQ(gLayout.Rows, 2u);
  Add(EFI_IFR_CHECKBOX_OP, 15, STR_ENGINE_KEY_YES, 0x10, STR_ENGINE_DISCARD_OR_GOTO);
  Build();
  ChooseHighlightAndTop(View, &Form, &Input, gLayout.Rows);
  ASSERT_EQ(UpdateHelp(View, Help, TRUE), EFI_SUCCESS);
  ASSERT_GE(Help.Count, 3u);
  std::string Seen;
  for (Help.Page = 0; Help.Page < Help.Paging.Pages; Help.Page++) {
    SCOPED_TRACE(testing::Message() << "page " << Help.Page);
    ASSERT_EQ(UpdateHelp(View, Help, FALSE), EFI_SUCCESS);
    std::string First = Text(57, 7, 23);
    std::string Second = Text(57, 8, 23);
    if (Help.Page > 0) {
      EXPECT_EQ(First, "             More (U/u)");
      EXPECT_EQ(Console->At(70, 7).Attribute, 0x7E);
      Seen += Second;
    } else {
      EXPECT_EQ(Second, "             More (D/d)");
      Seen += First;
    }
  }
  std::string Expected;
  for (UINTN I = 0; I < Help.Count; I++) {
    std::u16string Line;
    for (CHAR16 *C = Help.Lines[I]; *C != 0; C++)
      if (*C != NARROW_CHAR && *C != WIDE_CHAR) Line += *C;
    Line.resize(23, u' ');
    Expected += host::Utf8FromUcs2(Line);
  }
  EXPECT_EQ(Seen, Expected) << "every line once, in order";
}

}  // namespace

// The highlight moves over a subtitle and 40 one-row checkboxes, each from the screen
// the previous one left: scrolling by one record, paging both ways, wrapping at both
// ends, and UP on the first selectable statement scrolling to the top before wrapping.
TEST_F(FormDrawTest, HighlightMovesScrollAndWrap) {
  Add(EFI_IFR_SUBTITLE_OP, 6, STR_ENGINE_KEY_NO);
  for (int I = 0; I < 40; I++) Add(EFI_IFR_CHECKBOX_OP, 15, STR_ENGINE_KEY_YES, (UINT16)(0x10 + I));
  Build();
  const UINTN R = gLayout.Rows;
  ASSERT_GT(R, 5u);
  ChooseHighlightAndTop(View, &Form, &Input, R);
  ASSERT_EQ(RepaintStatements(View), EFI_SUCCESS);
  enum Key { Up, Down, PageUp, PageDown };
  struct Step {
    Key Pressed;
    UINTN Times, Top, Current;
    BOOLEAN Scrolled;
    const char *What;
  } Steps[] = {
      {Down, R - 2, 0, R - 1, FALSE, "DOWN to the last row"},
      {Down, 1, 1, R, TRUE, "DOWN scrolls by one record"},
      {Up, R - 1, 1, 1, FALSE, "UP back to the top row"},
      {Up, 1, 0, 1, TRUE, "UP on the first selectable one shows the subtitle"},
      {Up, 1, 41 - R, 40, TRUE, "UP again wraps to the last"},
      {Down, 1, 0, 1, TRUE, "DOWN on the last wraps to the first screen"},
      {PageDown, 1, R, R, TRUE, "PAGE DOWN: the record below the screen on top"},
      {PageDown, 1, 2 * R, 2 * R, TRUE, "PAGE DOWN again"},
      {PageUp, 1, R, R, TRUE, "PAGE UP"},
      {PageUp, 2, 0, 1, TRUE, "PAGE UP to the beginning: the first selectable one"},
  };
  for (const Step &S : Steps) {
    SCOPED_TRACE(S.What);
    BOOLEAN Full = FALSE;
    for (UINTN I = 0; I < S.Times; I++) {
      switch (S.Pressed) {
        case Up:
          MoveUp(View, &Full);
          break;
        case Down:
          while (MoveDown(View, &Full)) {
          }
          break;
        case PageUp:
          MovePageUp(View);
          Full = TRUE;
          break;
        case PageDown:
          MovePageDown(View, &Full);
          break;
      }
      ASSERT_EQ(RepaintStatements(View), EFI_SUCCESS);
    }
    EXPECT_EQ(IndexOf(View.Top), S.Top);
    EXPECT_EQ(View.TopSkip, 0u);
    EXPECT_EQ(IndexOf(View.Current), S.Current);
    EXPECT_EQ(Full, S.Scrolled);
  }
}

// A short list: PAGE DOWN goes to the last selectable statement without scrolling, and
// FindNextSelectable reports the end of the list.
TEST_F(FormDrawTest, PageDownOnAShortListAndTheEndOfTheSearch) {
  for (int I = 0; I < 3; I++) Add(EFI_IFR_CHECKBOX_OP, 15, STR_ENGINE_KEY_YES, (UINT16)(0x10 + I));
  Add(EFI_IFR_SUBTITLE_OP, 6, STR_ENGINE_KEY_NO);
  Build();
  ChooseHighlightAndTop(View, &Form, &Input, gLayout.Rows);
  ASSERT_EQ(RepaintStatements(View), EFI_SUCCESS);
  BOOLEAN Full = FALSE;
  MovePageDown(View, &Full);
  EXPECT_FALSE(Full);
  EXPECT_EQ(IndexOf(View.Top), 0u);
  EXPECT_EQ(IndexOf(View.Current), 2u);
  MenuOption *Position = Record(3);
  EXPECT_EQ(FindNextSelectable(View, FALSE, &Position, 10, FALSE), -1);
  EXPECT_EQ(Position, Record(3));
  Position = Record(3);
  EXPECT_EQ(FindNextSelectable(View, TRUE, &Position, 10, FALSE), 1) << "the subtitle's row before it";
  EXPECT_EQ(Position, Record(2));
}

EFI_STATUS EFIAPI NoCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) {
  return EFI_SUCCESS;
}

// The key loop's cost per key: a DOWN inside the screen redraws the two records whose
// highlight changed and the new one's help, and writes as many cells on a form of 1,000
// statements as on one of 30; a key that moves nothing cuts no help. Cells are the
// characters the loop sends to the console (ESC alone, which draws nothing, is the base).
TEST_F(FormDrawTest, DownRedrawsTwoRecordsWhateverTheFormsLength) {
  Console->Out.EnableCursor = NoCursor;
  gScreenArea = {0, 80, 0, 25};
  gFooterHeight = gLayout.FooterHeight;
  auto Cells = [&](int Count, std::vector<EFI_INPUT_KEY> Keys, std::u16string *Written = nullptr) {
    FreeMenu(&View.Menu);
    FreeHelp(Help);
    ClearSavedHighlight();
    ListInit(&Form.Items);
    Statements.clear();
    OpCodes.clear();
    for (int I = 0; I < Count; I++)
      Add(EFI_IFR_CHECKBOX_OP, 15, STR_ENGINE_KEY_YES, (UINT16)(0x100 + I), STR_ENGINE_OPTION_MISMATCH);
    Build();
    ChooseHighlightAndTop(View, &Form, &Input, gLayout.Rows);
    EXPECT_EQ(RepaintStatements(View), EFI_SUCCESS);
    EXPECT_EQ(UpdateHelp(View, Help, TRUE), EFI_SUCCESS);
    Console->Written.clear();
    Console->Keys.clear();
    for (const EFI_INPUT_KEY &K : Keys) Console->QueueKey(K);
    Console->QueueKey({SCAN_ESC, 0});
    EXPECT_EQ(RunFormKeys(View, Help, &Form, &Input), EFI_SUCCESS);
    EXPECT_EQ(Input.Request, ActionFormExit);
    if (Written != nullptr) *Written = Console->Written;
    return Console->Written.size();
  };
  const EFI_INPUT_KEY Down = {SCAN_DOWN, 0};
  const EFI_INPUT_KEY Other = {0, u'x'};
  size_t Base = Cells(30, {});
  std::u16string Written;
  size_t OneDown = Cells(30, {Down}, &Written) - Base;
  EXPECT_NE(Written.find(u"Question value"), std::u16string::npos) << "the help cut again";
  // Two records of prompt and value columns and the help column's rows, no more.
  const size_t Record = gLayout.PromptSpan + gLayout.ValueSpan;
  EXPECT_LE(OneDown, 2 * Record + gLayout.Rows * (gLayout.HelpSpan + 1u) + 200u) << "the key help included";
  EXPECT_EQ(Cells(30, {Down, Down, Down}) - Base, 3 * OneDown);
  EXPECT_EQ(Cells(1000, {Down}) - Cells(1000, {}), OneDown) << "no key costs more on a longer form";
  size_t Still = Cells(30, {Other}, &Written) - Base;
  EXPECT_EQ(Written.find(u"Question value"), std::u16string::npos) << "no help without a move";
  EXPECT_LT(Still, OneDown);
}
