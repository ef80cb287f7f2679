// The display records built from a form's statements: fields of dates, prompt heights,
// nested statements and the statements that are left out.
#include <HostDevices/MachineDevices.h>
#include <HostPlatform/Platform.h>
#include <Library/HiiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "MenuOption.h"
#include "Vintrel.h"

namespace {

// Builds small forms from hand-made opcodes, runs BuildMenu over them and compares the resulting
// list of records. SetUp brings up the host platform, the libraries, the string package and an
// 80x25 layout that the tests share. Add then appends statements to the form or to another
// statement's nested list, and BuildMenu must come after the last Add. The tests walk Menu from
// its head and check order, heights, flags and the width left for prompts.
EFI_GUID gMenuGuid = {0x6A1B2C3D, 0x4E5F, 0x4061, {0x92, 0x83, 0x74, 0x65, 0x56, 0x47, 0x38, 0x29}};

class MenuOptionTest : public ::testing::Test {
 protected:
  // The order matters: the boot services constructor sets the global table pointer through which
  // the HII constructor finds its protocols, and the string package can be added only after that.
  void SetUp() override {
    ASSERT_EQ(Devices.Install(P.BootServices()), EFI_SUCCESS) << Devices.Error;
    UefiBootServicesTableLibConstructor(P.FirmwareHandle(), P.SystemTable());
    UefiRuntimeServicesTableLibConstructor(P.FirmwareHandle(), P.SystemTable());
    UefiHiiServicesLibConstructor(P.FirmwareHandle(), P.SystemTable());
    ASSERT_EQ(CustomizedDisplayLibConstructor(P.FirmwareHandle(), P.SystemTable()), EFI_SUCCESS);
    // Prompts are string ids in this package list, and the records are expected to carry its
    // handle.
    Form.HiiHandle = HiiPackagesAdd(&gMenuGuid, P.FirmwareHandle(), EngineHiiStrings, NULL);
    ASSERT_NE(Form.HiiHandle, nullptr);
    ListInit(&Form.Items);
    ListInit(&Form.KeyList);
    // An area of 80 columns gives prompt and value spans of 27 each, the base of the widths
    // expected below.
    ASSERT_EQ(ComputeFormLayout(80, 25, 0, 80, 0, 25, 0, FALSE, FALSE, &Layout), EFI_SUCCESS);
  }
  // Goes backwards through SetUp: records first, since they carry the form's handle, then the
  // strings, then the display library.
  void TearDown() override {
    FreeMenu(&Menu);
    HiiPackagesRemove(Form.HiiHandle);
    CustomizedDisplayLibDestructor(P.FirmwareHandle(), P.SystemTable());
  }

  // A statement of the given opcode, length and prompt, appended to List.
  FormDisplayStatement *Add(LIST_ENTRY *List, UINT8 OpCode, UINT8 Length, EFI_STRING_ID Prompt,
                            UINT32 Flags = 0) {
    // At least 4 bytes are allocated even for a shorter Length, so that writing the prompt id
    // stays inside the buffer while the header still claims the short length.
    std::vector<UINT8> &Op = OpCodes.emplace_back(Length < 4 ? 4 : Length, 0);
    Op[0] = OpCode;
    Op[1] = Length;
    Op[2] = (UINT8)Prompt;
    Op[3] = (UINT8)(Prompt >> 8);
    FormDisplayStatement &S = Statements.emplace_back();
    S.Signature = FORM_DISPLAY_STATEMENT_SIGNATURE;
    S.OpCode = reinterpret_cast<EFI_IFR_OP_HEADER *>(Op.data());
    S.Flags = Flags;
    ListInit(&S.NestedStatements);
    ListInit(&S.Options);
    ListAppend(List, &S.Link);
    return &S;
  }

  // Declared before Devices and therefore destroyed after it, as the devices are installed into
  // this platform's boot services.
  host::Platform P;
  host_devices::MachineDevices Devices;
  FormDisplayForm Form = {};
  FormLayout Layout = {};
  // SetUp does not initialise this list head; the tests hand it zeroed to BuildMenu.
  LIST_ENTRY Menu = {};
  std::deque<std::vector<UINT8>> OpCodes;
  // A deque keeps its elements in place when it grows at the end. The form's lists link straight
  // into these statements, so a vector that reallocates would leave them dangling.
  std::deque<FormDisplayStatement> Statements;
};

TEST_F(MenuOptionTest, RecordsInStatementOrder) {
  // 42 characters: two lines in the prompt column (26), one across both columns (52).
  constexpr EFI_STRING_ID Long = STR_ENGINE_OPTION_MISMATCH;
  Add(&Form.Items, EFI_IFR_SUBTITLE_OP, 7, STR_ENGINE_KEY_YES);
  Add(&Form.Items, EFI_IFR_DATE_OP, 14, STR_ENGINE_KEY_NO);
  // Expected to give no record and to use up no ordinal: the checkbox after it has ordinal 2,
  // right behind the date's 1.
  Add(&Form.Items, EFI_IFR_GUID_OP, 18, STR_ENGINE_KEY_YES);
  FormDisplayStatement *Check = Add(&Form.Items, EFI_IFR_CHECKBOX_OP, 15, Long, STATEMENT_GRAYED_OUT);
  // Nested under a grayed-out checkbox, yet expected to be not dimmed itself; its own read-only
  // flag shows up as NoEdit.
  Add(&Check->NestedStatements, EFI_IFR_NUMERIC_OP, 18, STR_ENGINE_KEY_YES, STATEMENT_READ_ONLY);
  Add(&Form.Items, EFI_IFR_REF_OP, 15, Long);
  ASSERT_EQ(BuildMenu(&Menu, &Form, Layout), EFI_SUCCESS);

  // A date becomes three records with one ordinal and fields 0 to 2. Only the last has height 1,
  // so together they take a single row.
  struct Expected {
    UINT8 Op;
    UINT16 Ordinal;
    UINTN Field, Height;
    BOOLEAN Dimmed, NoEdit, QuestionOp, Nested;
  } Want[] = {
      {EFI_IFR_SUBTITLE_OP, 0, 0, 1, FALSE, FALSE, FALSE, FALSE},
      {EFI_IFR_DATE_OP, 1, 0, 0, FALSE, FALSE, TRUE, FALSE},
      {EFI_IFR_DATE_OP, 1, 1, 0, FALSE, FALSE, TRUE, FALSE},
      {EFI_IFR_DATE_OP, 1, 2, 1, FALSE, FALSE, TRUE, FALSE},
      {EFI_IFR_CHECKBOX_OP, 2, 0, 2, TRUE, FALSE, TRUE, FALSE},
      {EFI_IFR_NUMERIC_OP, 3, 0, 1, FALSE, TRUE, TRUE, TRUE},
      {EFI_IFR_REF_OP, 4, 0, 1, FALSE, FALSE, FALSE, FALSE},
  };
  UINTN I = 0;
  for (LIST_ENTRY *Link = Menu.ForwardLink; Link != &Menu; Link = Link->ForwardLink, I++) {
    // Stops before Want is read past its end if there are too many records; the count after the
    // loop catches too few.
    ASSERT_LT(I, std::size(Want));
    SCOPED_TRACE(testing::Message() << "record " << I);
    MenuOption *O = MenuOptionFromLink(Link);
    EXPECT_EQ(O->Signature, MENU_OPTION_SIGNATURE);
    EXPECT_EQ(O->Statement->OpCode->OpCode, Want[I].Op);
    EXPECT_EQ(O->Ordinal, Want[I].Ordinal);
    EXPECT_EQ(O->Field, Want[I].Field);
    EXPECT_EQ(O->Height, Want[I].Height);
    EXPECT_EQ(O->Dimmed, Want[I].Dimmed);
    EXPECT_EQ(O->NoEdit, Want[I].NoEdit);
    EXPECT_EQ(O->QuestionOp, Want[I].QuestionOp);
    EXPECT_EQ(O->Nested, Want[I].Nested);
    EXPECT_EQ(O->Handle, Form.HiiHandle);
    EXPECT_EQ(O->Row, 0u);
  }
  EXPECT_EQ(I, std::size(Want));
}

TEST_F(MenuOptionTest, StatementsOfAnotherImageAreLeftOutAndTheRestDrawn) {
  Add(&Form.Items, EFI_IFR_CHECKBOX_OP, 2, STR_ENGINE_KEY_YES);  // shorter than its header
  Add(&Form.Items, EFI_IFR_CHECKBOX_OP, 15, 0);                  // no prompt
  Add(&Form.Items, EFI_IFR_TEXT_OP, 8, STR_ENGINE_KEY_NO);
  ASSERT_EQ(BuildMenu(&Menu, &Form, Layout), EFI_SUCCESS);
  // An empty list would link back to its head, which must not be converted to a MenuOption.
  ASSERT_NE(Menu.ForwardLink, &Menu);
  MenuOption *Only = MenuOptionFromLink(Menu.ForwardLink);
  EXPECT_EQ(Only->Statement->OpCode->OpCode, EFI_IFR_TEXT_OP);
  // Left-out statements use up no ordinal, so the third statement is numbered 0.
  EXPECT_EQ(Only->Ordinal, 0u);
  EXPECT_EQ(Only->Link.ForwardLink, &Menu);
}

TEST_F(MenuOptionTest, PromptWidthsByKindNestingAndModal) {
  Add(&Form.Items, EFI_IFR_NUMERIC_OP, 18, STR_ENGINE_KEY_YES);
  FormDisplayStatement *Ref = Add(&Form.Items, EFI_IFR_REF_OP, 15, STR_ENGINE_KEY_YES);
  Add(&Ref->NestedStatements, EFI_IFR_ACTION_OP, 15, STR_ENGINE_KEY_NO);
  // A text whose second text names a non-empty string has a value column.
  FormDisplayStatement *Text = Add(&Form.Items, EFI_IFR_TEXT_OP, 8, STR_ENGINE_KEY_NO);
  // Byte 6 is the low byte of the second text's id. Byte 7 stays zero, so this works for ids below
  // 256.
  reinterpret_cast<UINT8 *>(Text->OpCode)[6] = (UINT8)STR_ENGINE_KEY_YES;
  Add(&Form.Items, EFI_IFR_TEXT_OP, 8, STR_ENGINE_KEY_NO);
  FormDisplayStatement *EmptySecond = Add(&Form.Items, EFI_IFR_TEXT_OP, 8, STR_ENGINE_KEY_NO);
  reinterpret_cast<UINT8 *>(EmptySecond->OpCode)[6] = (UINT8)STR_ENGINE_EMPTY_LINE;
  ASSERT_EQ(BuildMenu(&Menu, &Form, Layout), EFI_SUCCESS);
  // With a value column the width is 27 - 1 = 26, without one 27 + 27 - 2 = 52, and nesting takes
  // off 2 more, giving 50. A second text that is empty counts as no value column.
  struct {
    UINT16 Width;
    UINTN Adjust;
  } Want[] = {{26, 1}, {52, 2}, {50, 2}, {26, 1}, {52, 2}, {52, 2}};
  UINTN I = 0;
  for (LIST_ENTRY *Link = Menu.ForwardLink; Link != &Menu; Link = Link->ForwardLink, I++) {
    ASSERT_LT(I, std::size(Want));
    SCOPED_TRACE(testing::Message() << "record " << I);
    UINTN Adjust = 0;
    EXPECT_EQ(PromptColumnWidth(MenuOptionFromLink(Link), Layout, FALSE, &Adjust), Want[I].Width);
    EXPECT_EQ(Adjust, Want[I].Adjust);
    // Modal: W - 2 x MI - 6, but a statement with a value column stops before it.
    EXPECT_EQ(PromptColumnWidth(MenuOptionFromLink(Link), Layout, TRUE, &Adjust),
              Want[I].Adjust == 1 ? 27u - 3u : 80u - 26u - 6u);
    // The modal adjustment is 3 for each kind; the nested action also gets the full 80 - 26 - 6 =
    // 48, without the nesting deduction.
    EXPECT_EQ(Adjust, 3u);
  }
  EXPECT_EQ(I, std::size(Want));
}

}  // namespace
