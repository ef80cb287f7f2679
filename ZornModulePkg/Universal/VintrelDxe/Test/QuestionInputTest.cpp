// Question input on a console grid with scripted keys: numeric typing and steps by size,
// display and limits; date and time fields with their day fix-ups; string and password
// entry in the input frame; the selection pop-up of one-of and ordered-list questions.
// Each case is a key script and the value handed back (or the refusal).
#include <HostDevices/MachineDevices.h>
#include <HostPlatform/Platform.h>
#include <Library/BaseLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "../../../../ZornPkg/Test/Support/FakeConsole.h"
#include "KeyLoop.h"
#include "QuestionInput.h"
#include "Vintrel.h"

namespace {

// The GUID under which SetUp registers the engine's strings. TearDown removes that package list
// again, so one value serves all tests.
EFI_GUID gInputGuid = {0x5A1B2C3D, 0x4E5F, 0x4061, {0x72, 0x83, 0x94, 0xA5, 0xB6, 0xC7, 0xD8, 0xE9}};

// The mode number is ignored and the size comes from the current FakeConsole, so one has to be
// alive whenever this is called.
EFI_STATUS EFIAPI GridQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN, UINTN *Columns, UINTN *Rows) {
  *Columns = zorn_test::FakeConsole::Current->Columns;
  *Rows = zorn_test::FakeConsole::Current->Rows;
  return EFI_SUCCESS;
}

// Keeps the cursor state in the mode record, where code that reads CursorVisible finds it.
EFI_STATUS EFIAPI GridEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  This->Mode->CursorVisible = Visible;
  return EFI_SUCCESS;
}

// "{Esc}", "{Up}", "{Down}", "{Left}", "{Right}", "{Del}", "{Home}", "{F1}", "{Enter}",
// "{Bs}"; any other character is typed as it is.
std::vector<EFI_INPUT_KEY> ParseKeys(const std::u16string &Script) {
  // A key is a pair of scan code and character. The named keys set one of the two and leave the
  // other 0, while plain characters are queued with scan code 0.
  struct Named {
    const char16_t *Name;
    EFI_INPUT_KEY Key;
  } Names[] = {
      {u"Esc", {SCAN_ESC, 0}},      {u"Up", {SCAN_UP, 0}},       {u"Down", {SCAN_DOWN, 0}},
      {u"Left", {SCAN_LEFT, 0}},    {u"Right", {SCAN_RIGHT, 0}}, {u"Del", {SCAN_DELETE, 0}},
      {u"Home", {SCAN_HOME, 0}},    {u"F1", {SCAN_F1, 0}},       {u"Enter", {0, CHAR_CARRIAGE_RETURN}},
      {u"Bs", {0, CHAR_BACKSPACE}},
  };
  std::vector<EFI_INPUT_KEY> Keys;
  for (size_t I = 0; I < Script.size(); I++) {
    if (Script[I] == u'{') {
      // A script has to close each brace, because End is used as found. It follows that a literal
      // '{' cannot be typed through a script.
      size_t End = Script.find(u'}', I);
      std::u16string Name = Script.substr(I + 1, End - I - 1);
      bool Found = false;
      for (const Named &N : Names) {
        if (Name == N.Name) {
          Keys.push_back(N.Key);
          Found = true;
        }
      }
      // An unknown name fails the test but queues no key, and parsing goes on. ASSERT_TRUE cannot
      // be used here, since it needs a function that returns void.
      EXPECT_TRUE(Found) << "unknown key";
      I = End;
      continue;
    }
    Keys.push_back({0, Script[I]});
  }
  return Keys;
}

// Drives ProcessQuestion without a browser. A test builds a question with one of the builders,
// which write opcode bytes and keep them in the fixture, and passes it to Run with a key script.
// Run fills Record, queues the keys and calls ProcessQuestion, which leaves its result in Input.
// Wrote, NewText and the two key counters then tell what was shown, what was handed back and
// whether the script was used up exactly.
class QuestionInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Devices.Install(P.BootServices()), EFI_SUCCESS) << Devices.Error;
    UefiBootServicesTableLibConstructor(P.FirmwareHandle(), P.SystemTable());
    UefiRuntimeServicesTableLibConstructor(P.FirmwareHandle(), P.SystemTable());
    UefiHiiServicesLibConstructor(P.FirmwareHandle(), P.SystemTable());
    Console = std::make_unique<zorn_test::FakeConsole>(80, 25);
    // Both replacements are in place before the display library's constructor runs, so a call it
    // makes already sees the 80 by 25 grid.
    Console->Out.QueryMode = GridQueryMode;
    Console->Out.EnableCursor = GridEnableCursor;
    ASSERT_EQ(CustomizedDisplayLibConstructor(P.FirmwareHandle(), P.SystemTable()), EFI_SUCCESS);
    // The package list is added before LoadEngineStrings, which loads the engine's texts from it.
    gEngineHiiHandle = HiiPackagesAdd(&gInputGuid, P.FirmwareHandle(), EngineHiiStrings, NULL);
    ASSERT_NE(gEngineHiiHandle, nullptr);
    ASSERT_EQ(LoadEngineStrings(), EFI_SUCCESS);
    // The form shares the engine's package list, so the tests can use STR_ENGINE_ ids as prompts
    // and option texts.
    Form.HiiHandle = gEngineHiiHandle;
    ListInit(&Form.Items);
    ListInit(&Form.KeyList);
    gFormData = &Form;
    gUserInput = &Input;
    // The layout, the screen area and the console describe the same 80 by 25 screen and have to
    // change together.
    ASSERT_EQ(ComputeFormLayout(80, 25, 0, 80, 0, 25, 0, FALSE, FALSE, &gLayout), EFI_SUCCESS);
    gScreenArea = {0, 80, 0, 25};
    gFooterHeight = gLayout.FooterHeight;
  }
  // Undoes SetUp. The result is freed and the engine's strings go before their package list is
  // removed. gFormData and gUserInput point into this fixture, so they are cleared before it dies.
  void TearDown() override {
    FreeNewValue();
    gFormData = NULL;
    gUserInput = NULL;
    FreeEngineStrings();
    HiiPackagesRemove(gEngineHiiHandle);
    CustomizedDisplayLibDestructor(P.FirmwareHandle(), P.SystemTable());
    Console.reset();
  }
  // The test owns the buffer that an accepted input leaves in NewValue.Data. Zeroing Input
  // afterwards makes a second call harmless. Run calls this first, so a result can be read only
  // until the next Run.
  void FreeNewValue() {
    if (Input.NewValue.Data != nullptr) PoolFree(Input.NewValue.Data);
    Input = {};
  }

  // A statement of the opcode bytes given (the header's length set from their size).
  FormDisplayStatement *Statement(std::vector<UINT8> Op, UINT8 Kind) {
    // The length field is one byte, so an opcode built here can have at most 255 bytes. The
    // builders may leave this byte 0.
    Op[1] = (UINT8)Op.size();
    std::vector<UINT8> &Stored = OpCodes.emplace_back(std::move(Op));
    FormDisplayStatement &S = Statements.emplace_back();
    S.Signature = FORM_DISPLAY_STATEMENT_SIGNATURE;
    S.OpCode = reinterpret_cast<EFI_IFR_OP_HEADER *>(Stored.data());
    S.Value.Kind = Kind;
    ListInit(&S.NestedStatements);
    ListInit(&S.Options);
    return &S;
  }
  // The 13 bytes that the question opcodes share: opcode, length, prompt id at 2 and question id
  // at 6. Just the low bytes of the two ids are written, so both have to be below 256.
  static std::vector<UINT8> Header(UINT8 Code, UINT16 Question = 0x20) {
    std::vector<UINT8> Op(13, 0);
    Op[0] = Code;
    Op[2] = (UINT8)STR_ENGINE_KEY_YES;
    Op[6] = (UINT8)Question;
    return Op;
  }
  // Low byte first: Append(Op, 0xFFF6, 2) adds F6 and then FF. Bytes of Value beyond Width are
  // dropped.
  static void Append(std::vector<UINT8> &Op, UINT64 Value, UINTN Width) {
    for (UINTN I = 0; I < Width; I++) Op.push_back((UINT8)(Value >> (8 * I)));
  }
  FormDisplayStatement *Numeric(UINTN Width, UINT8 Display, UINT64 Min, UINT64 Max, UINT64 Step,
                                UINT64 Value) {
    std::vector<UINT8> Op = Header(EFI_IFR_NUMERIC_OP);
    // The size bits double as the value's kind: widths 1, 2, 4 and 8 give 0, 1, 2 and 3. The
    // display bits are or-ed in above them.
    UINT8 SizeBits = Width == 1 ? 0 : Width == 2 ? 1 : Width == 4 ? 2 : 3;
    Op.push_back((UINT8)(SizeBits | Display));
    Append(Op, Min, Width);
    Append(Op, Max, Width);
    Append(Op, Step, Width);
    FormDisplayStatement *S = Statement(Op, SizeBits);
    // A negative value is given as the bit pattern of its own width, so -1 in a byte is 0xFF and
    // not a sign-extended quad.
    S->Value.Scalar.u64 = Value;
    return S;
  }
  FormDisplayStatement *Date(UINT16 Year, UINT8 Month, UINT8 Day) {
    std::vector<UINT8> Op = Header(EFI_IFR_DATE_OP);
    Op.push_back(0);
    FormDisplayStatement *S = Statement(Op, EFI_IFR_TYPE_DATE);
    EFI_HII_DATE D = {Year, Month, Day};
    // The date's four bytes go to the start of the scalar, in the order of the structure's fields;
    // the tests read the result back in the same way.
    std::memcpy(&S->Value.Scalar, &D, sizeof(D));
    return S;
  }
  FormDisplayStatement *Time(UINT8 Hour, UINT8 Minute, UINT8 Second) {
    std::vector<UINT8> Op = Header(EFI_IFR_TIME_OP);
    Op.push_back(0);
    FormDisplayStatement *S = Statement(Op, EFI_IFR_TYPE_TIME);
    EFI_HII_TIME T = {Hour, Minute, Second};
    std::memcpy(&S->Value.Scalar, &T, sizeof(T));
    return S;
  }
  // A string (or password) question over a buffer of Characters characters.
  FormDisplayStatement *Text(UINT8 Code, UINT16 Min, UINT16 Max, UINTN Characters,
                             const std::u16string &Value) {
    std::vector<UINT8> Op = Header(Code);
    // A string opcode holds its limits in one byte each and a flags byte after them; a password
    // opcode holds them in two bytes each and has no flags.
    if (Code == EFI_IFR_STRING_OP) {
      Op.push_back((UINT8)Min);
      Op.push_back((UINT8)Max);
      Op.push_back(0);
    } else {
      Append(Op, Min, 2);
      Append(Op, Max, 2);
    }
    FormDisplayStatement *S = Statement(Op, EFI_IFR_TYPE_STRING);
    // The buffer keeps its full size whatever the text: "hi" over 10 characters gives 20 bytes,
    // the last 16 of them zero. Value must not be longer than Characters, since the copy below
    // goes by the text's length.
    std::vector<UINT8> &Data = Buffers.emplace_back(Characters * 2, 0);
    std::memcpy(Data.data(), Value.data(), Value.size() * 2);
    S->Value.Data = Data.data();
    S->Value.DataSize = (UINT16)Data.size();
    return S;
  }
  void AddOption(FormDisplayStatement *S, EFI_STRING_ID Text, UINT8 Type, UINT64 Value) {
    // Six bytes come before the value: opcode, length, the text id in two bytes, flags and type. A
    // one-byte option is therefore 7 bytes long. The length is filled in once the value has been
    // added.
    std::vector<UINT8> Op = {EFI_IFR_ONE_OF_OPTION_OP, 0, (UINT8)Text, (UINT8)(Text >> 8), 0, Type};
    Append(Op, Value, TypeWidth(Type));
    Op[1] = (UINT8)Op.size();
    std::vector<UINT8> &Stored = OpCodes.emplace_back(std::move(Op));
    QuestionOption &O = Options.emplace_back();
    O.Signature = QUESTION_OPTION_SIGNATURE;
    O.OptionOpCode = reinterpret_cast<EFI_IFR_ONE_OF_OPTION *>(Stored.data());
    // The link lies inside the record, so the order of the AddOption calls is the order of the
    // list, and the record must not move afterwards.
    ListAppend(&S->Options, &O.Link);
  }

  // Runs the input with the keys; a guard of ESC and ENTER keys after them ends any
  // input or dialog the script leaves open. *Left: the script's keys not read.
  EFI_STATUS Run(FormDisplayStatement *S, const std::u16string &Keys, UINT16 Direction = AdjustNone,
                 UINTN Field = 0) {
    FreeNewValue();
    // Nothing of the previous case's record may carry over, as one Record serves all runs of a
    // test.
    Record = {};
    Record.Signature = MENU_OPTION_SIGNATURE;
    Record.Statement = S;
    Record.Handle = Form.HiiHandle;
    Record.Row = 6;
    // The column depends on the field. In "[02/28/2023]" the bracket stands at 30, the day at 34
    // and the year at 37; field 0 uses the bracket's column, the other two that of their first
    // digit. Time fields have the same widths up to the third.
    Record.ValueCol = 30 + (S->OpCode->OpCode == EFI_IFR_DATE_OP || S->OpCode->OpCode == EFI_IFR_TIME_OP
                                ? (Field == 0   ? 0
                                   : Field == 1 ? 4
                                                : 7)
                                : 0);
    Record.Field = Field;
    // Keys and output left from an earlier run would falsify the counters and Wrote, so both start
    // empty.
    Console->Keys.clear();
    Console->Written.clear();
    std::vector<EFI_INPUT_KEY> Script = ParseKeys(Keys);
    for (const EFI_INPUT_KEY &K : Script) Console->QueueKey(K);
    // Four pairs make the eight guard keys that the counting below relies on; the two numbers have
    // to change together.
    for (int I = 0; I < 4; I++) {
      Console->QueueKey({SCAN_ESC, 0});
      Console->QueueKey({0, CHAR_CARRIAGE_RETURN});
    }
    EFI_STATUS Status = ProcessQuestion(&Record, &Input, Direction);
    size_t Left = Console->Keys.size();
    // Keys are read from the front, so the guards are the last to go. With 6 keys left, two guards
    // were read; with 11 left, none was and three script keys remain; with exactly 8, the script
    // was used up and no more.
    GuardsRead = Left <= 8 ? 8 - Left : 0;
    ScriptLeft = Left > 8 ? Left - 8 : 0;
    return Status;
  }
  bool Wrote(const std::u16string &Text) const { return Console->Written.find(Text) != std::u16string::npos; }
  std::u16string NewText() const {
    if (Input.NewValue.Data == nullptr) return u"<none>";
    const CHAR16 *Chars = reinterpret_cast<const CHAR16 *>(Input.NewValue.Data);
    std::u16string Out;
    for (UINTN I = 0; I < Input.NewValue.DataSize / 2 && Chars[I] != 0; I++) Out += Chars[I];
    return Out;
  }

  // Declared first and so destroyed last: the devices are installed in this platform's boot
  // services, and the console goes before both.
  host::Platform P;
  host_devices::MachineDevices Devices;
  std::unique_ptr<zorn_test::FakeConsole> Console;
  FormDisplayForm Form = {};
  FormDisplayUserInput Input = {};
  MenuOption Record = {};
  size_t GuardsRead = 0;  // guard keys the input read after the script
  size_t ScriptLeft = 0;  // script keys it did not read
  // Deques, because adding at the end leaves the existing elements where they are. Statements
  // point at opcodes and buffers, lists link the options, and tests keep the returned statement
  // pointers, so a vector that grew would leave them dangling.
  std::deque<std::vector<UINT8>> OpCodes;
  std::deque<std::vector<UINT8>> Buffers;
  std::deque<FormDisplayStatement> Statements;
  std::deque<QuestionOption> Options;
};

// Display bits of a numeric opcode, combined with the size bits below them: a hex word has flags
// 0x21.
constexpr UINT8 Signed = 0x00, Unsigned = 0x10, Hex = 0x20;
// A refusal does not end the input. The first guard ESC does, so the status is the same as when
// the script itself leaves with ESC.
constexpr EFI_STATUS Refused = EFI_DEVICE_ERROR;  // ESC after the value was refused

// One numeric question with its script. Value, the limits and Expected are bit patterns of the
// given width, so -128 in a byte is 0x80. Expected counts only when Status is success.
struct NumericCase {
  const char *What;
  UINTN Width;
  UINT8 Display;
  // A Max of 0 stands for no maximum, and the largest value of the width takes its place: in an
  // unsigned byte 999 stops at 99, because 999 passes 255, and in a signed one 128 stops at 12.
  UINT64 Min, Max, Step, Value;
  std::u16string Keys;
  // A step starts from Value and needs no keys. With limits 10 and 20 and step 5, '+' on 18 would
  // give 23 and stops at 20; on 20 itself it wraps to 10. '-' mirrors this: 12 stops at 10, and 10
  // wraps to 20.
  UINT16 Direction;
  EFI_STATUS Status;
  UINT64 Expected;
};

TEST_F(QuestionInputTest, NumericTypingAndSteps) {
  const UINT64 All = ~(UINT64)0;
  // A digit that would pass the limit is refused and the number before it stays: 200 in a signed
  // byte goes 2, 20 and ends as 20, and -129 ends as -12, which is 0xF4. The other limit can be
  // checked only on accept, as more digits might still reach it: 3 with a minimum of 5 is refused
  // at ENTER, and so is -0 where the maximum is -2.
  const NumericCase Cases[] = {
      // Typing.
      {"signed byte: the third digit of 200 passes 127", 1, Signed, 0x80, 0x7F, 1, 0, u"200{Enter}", 0,
       EFI_SUCCESS, 20},
      {"signed byte: -128 is the minimum", 1, Signed, 0x80, 0x7F, 1, 0, u"-128{Enter}", 0, EFI_SUCCESS, 0x80},
      {"signed byte: -129 refuses the 9", 1, Signed, 0x80, 0x7F, 1, 0, u"-129{Enter}", 0, EFI_SUCCESS, 0xF4},
      {"signed byte: backspace over the sign", 1, Signed, 0x80, 0x7F, 1, 0, u"-{Bs}5{Enter}", 0, EFI_SUCCESS,
       5},
      {"signed byte: a second '-' and '+' are ignored", 1, Signed, 0x80, 0x7F, 1, 0, u"--+7{Enter}", 0,
       EFI_SUCCESS, 0xF9},
      {"signed byte: the sign comes first only", 1, Signed, 0x80, 0x7F, 1, 0, u"3-{Enter}", 0, EFI_SUCCESS,
       3},
      {"signed word: a negative value above the maximum is refused on accept", 2, Signed, 0xFFF6, 0xFFFE, 1,
       0, u"-0{Enter}", 0, Refused, 0},
      {"hex byte: two digits", 1, Hex, 0, 0xFF, 1, 0, u"fF{Enter}", 0, EFI_SUCCESS, 0xFF},
      {"hex byte: a third digit is not taken", 1, Hex, 0, 0xFF, 1, 0, u"1FF{Enter}", 0, EFI_SUCCESS, 0x1F},
      {"unsigned word: 65535", 2, Unsigned, 0, 0xFFFF, 1, 0, u"65535{Enter}", 0, EFI_SUCCESS, 65535},
      {"unsigned word: 65536 refuses the 6", 2, Unsigned, 0, 0xFFFF, 1, 0, u"65536{Enter}", 0, EFI_SUCCESS,
       6553},
      {"signed dword: the most negative", 4, Signed, 0x80000000, 0x7FFFFFFF, 1, 0, u"-2147483648{Enter}", 0,
       EFI_SUCCESS, 0x80000000},
      {"signed dword: one past the maximum", 4, Signed, 0x80000000, 0x7FFFFFFF, 1, 0, u"2147483648{Enter}", 0,
       EFI_SUCCESS, 214748364},
      {"hex dword", 4, Hex, 0, 0xFFFFFFFF, 1, 0, u"DEADbeef{Enter}", 0, EFI_SUCCESS, 0xDEADBEEF},
      {"hex word: four digits of both cases", 2, Hex, 0, 0xFFFF, 1, 0, u"aBcD{Enter}", 0, EFI_SUCCESS,
       0xABCD},
      {"hex word: a fifth digit is not taken", 2, Hex, 0, 0xFFFF, 1, 0, u"12345{Enter}", 0, EFI_SUCCESS,
       0x1234},
      {"hex word: 'g' is no digit", 2, Hex, 0, 0xFFFF, 1, 0, u"1g2{Enter}", 0, EFI_SUCCESS, 0x12},
      {"unsigned: a digit outside the set", 4, Unsigned, 0, 1000, 1, 0, u"4x2{Enter}", 0, EFI_SUCCESS, 42},
      {"unsigned: backspace undoes a digit", 4, Unsigned, 0, 1000, 1, 0, u"45{Bs}7{Enter}", 0, EFI_SUCCESS,
       47},
      {"unsigned: below the minimum on accept", 4, Unsigned, 5, 1000, 1, 0, u"3{Enter}", 0, Refused, 0},
      {"unsigned: RIGHT accepts", 4, Unsigned, 5, 1000, 1, 0, u"9{Right}", 0, EFI_SUCCESS, 9},
      {"unsigned: '+' accepts", 4, Unsigned, 5, 1000, 1, 0, u"8+", 0, EFI_SUCCESS, 8},
      {"ESC leaves", 4, Unsigned, 0, 1000, 1, 0, u"12{Esc}", 0, EFI_DEVICE_ERROR, 0},
      {"no maximum of a byte is 255, not 999", 1, Unsigned, 0, 0, 1, 0, u"999{Enter}", 0, EFI_SUCCESS, 99},
      {"no maximum of a signed byte is 127", 1, Signed, 0x80, 0, 1, 0, u"128{Enter}", 0, EFI_SUCCESS, 12},
      {"20 nines do not wrap into a 64-bit range", 8, Unsigned, 0, 0, 1, 0, u"99999999999999999999{Enter}", 0,
       EFI_SUCCESS, 9999999999999999999ull},
      {"the largest 64-bit value is taken", 8, Unsigned, 0, All, 1, 0, u"18446744073709551615{Enter}", 0,
       EFI_SUCCESS, All},
      {"one past it refuses the last digit", 8, Unsigned, 0, All, 1, 0, u"18446744073709551616{Enter}", 0,
       EFI_SUCCESS, 1844674407370955161ull},
      {"the most negative 64-bit value", 8, Signed, 0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull, 1, 0,
       u"-9223372036854775808{Enter}", 0, EFI_SUCCESS, 0x8000000000000000ull},
      {"hex quad: 16 digits", 8, Hex, 0, All, 1, 0, u"FFFFFFFFFFFFFFFF0{Enter}", 0, EFI_SUCCESS, All},
      // Steps.
      {"'+' on the maximum wraps to the minimum", 4, Unsigned, 10, 20, 5, 20, u"", AdjustIncrease,
       EFI_SUCCESS, 10},
      {"'+' past the maximum stops at it", 4, Unsigned, 10, 20, 5, 18, u"", AdjustIncrease, EFI_SUCCESS, 20},
      {"'-' on the minimum wraps to the maximum", 4, Unsigned, 10, 20, 5, 10, u"", AdjustDecrease,
       EFI_SUCCESS, 20},
      {"'-' below the minimum stops at it", 4, Unsigned, 10, 20, 5, 12, u"", AdjustDecrease, EFI_SUCCESS, 10},
      {"'-' on an unsigned 0 wraps to the maximum, not past it", 1, Unsigned, 0, 0, 1, 0, u"", AdjustDecrease,
       EFI_SUCCESS, 0xFF},
      {"'+' on the largest quad wraps", 8, Unsigned, 3, All, 1, All, u"", AdjustIncrease, EFI_SUCCESS, 3},
      {"signed quad: '+' on the maximum", 8, Signed, 0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull, 1,
       0x7FFFFFFFFFFFFFFFull, u"", AdjustIncrease, EFI_SUCCESS, 0x8000000000000000ull},
      {"signed quad: '-' on the minimum", 8, Signed, 0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull, 1,
       0x8000000000000000ull, u"", AdjustDecrease, EFI_SUCCESS, 0x7FFFFFFFFFFFFFFFull},
      {"signed byte: -1 '+' gives 0", 1, Signed, 0x80, 0x7F, 1, 0xFF, u"", AdjustIncrease, EFI_SUCCESS, 0},
      {"step 0 ignores '+'", 2, Unsigned, 0, 100, 0, 7, u"", AdjustIncrease, EFI_UNSUPPORTED, 0},
  };
  for (const NumericCase &C : Cases) {
    SCOPED_TRACE(C.What);
    // A fresh question for each case, so no value or limit carries over.
    FormDisplayStatement *S = Numeric(C.Width, C.Display, C.Min, C.Max, C.Step, C.Value);
    EFI_STATUS Status = Run(S, C.Keys, C.Direction);
    EXPECT_EQ(Status, C.Status);
    if (Status == EFI_SUCCESS) {
      // The whole quad is compared, so a narrow result has to come back with its upper bytes zero:
      // -12 in a byte is 0xF4, without sign extension.
      UINT64 Got = Input.NewValue.Scalar.u64;
      EXPECT_EQ(Got, C.Expected);
      EXPECT_EQ(Input.NewValue.Kind, S->Value.Kind);
    }
  }
}

TEST_F(QuestionInputTest, TypingShowsTheFieldAndTheErrorMark) {
  // The 'x' is refused and raises the error mark; -12 stays and is accepted.
  FormDisplayStatement *S = Numeric(1, Signed, 0x80, 0x7F, 1, 0);
  EXPECT_EQ(Run(S, u"-12x{Enter}"), EFI_SUCCESS);
  // "[" + 4 digit places + "]" at the value column, the sign and digits in 0x07.
  EXPECT_EQ(Console->Row(6).substr(30, 6), u"[-12 ]");
  EXPECT_EQ(Console->At(31, 6).Attribute, 0x07);
  // Written holds all output of the run, while Row shows what stands on the grid now. It takes
  // both to prove that the mark appeared and was later cleared.
  EXPECT_TRUE(Wrote(u"!!")) << "the mark of the 'x'";
  EXPECT_EQ(Console->Row(24).find(u"!!"), std::u16string::npos) << "cleared by the accept";
}

// Serves dates and times. For a time, Year, Month and Day carry the hour, minute and second, in
// the inputs and in the expected values alike.
struct DateCase {
  const char *What;
  bool IsDate;
  UINT16 Year;
  UINT8 Month, Day;
  // Counts the fields in the order shown: month, day, year for a date; hour, minute, second for a
  // time.
  UINTN Field;
  std::u16string Keys;
  UINT16 Direction;
  EFI_STATUS Status;
  UINT16 NewYear;
  UINT8 NewMonth, NewDay;
};

TEST_F(QuestionInputTest, DateAndTimeFields) {
  // Changing one field can leave a day that does not exist. January 31 with the month set to April
  // is cut to 30, but February 29 with the year set to 2023 goes to 1. Typing goes by the month's
  // own length: 1900 is divisible by 100 but not by 400, so February has 28 days, the 9 of 29 is
  // refused and the day stays 2. In 2000 the same keys give 29.
  const DateCase Cases[] = {
      {"'+' on February 28, 2023 wraps the day to 1", true, 2023, 2, 28, 1, u"", AdjustIncrease, EFI_SUCCESS,
       2023, 2, 1},
      {"February 29, 2024 to 2023 makes the day 1", true, 2024, 2, 29, 2, u"2023{Enter}", 0, EFI_SUCCESS,
       2023, 2, 1},
      {"January 31 to April makes the day 30", true, 2024, 1, 31, 0, u"4{Enter}", 0, EFI_SUCCESS, 2024, 4,
       30},
      {"February 29 in 2024 is a day", true, 2024, 2, 1, 1, u"29{Enter}", 0, EFI_SUCCESS, 2024, 2, 29},
      {"February 29 in 2023 refuses the 9", true, 2023, 2, 1, 1, u"29{Enter}", 0, EFI_SUCCESS, 2023, 2, 2},
      {"1900 is no leap year", true, 1900, 2, 1, 1, u"29{Enter}", 0, EFI_SUCCESS, 1900, 2, 2},
      {"2000 is a leap year", true, 2000, 2, 1, 1, u"29{Enter}", 0, EFI_SUCCESS, 2000, 2, 29},
      {"'+' on year 65535 wraps to 1", true, 0xFFFF, 3, 15, 2, u"", AdjustIncrease, EFI_SUCCESS, 1, 3, 15},
      {"'-' on month 1 wraps to 12", true, 2024, 1, 15, 0, u"", AdjustDecrease, EFI_SUCCESS, 2024, 12, 15},
      {"month 13 refuses the 3", true, 2024, 5, 15, 0, u"13{Enter}", 0, EFI_SUCCESS, 2024, 1, 15},
      {"year 0 is below the minimum", true, 2024, 5, 15, 2, u"0{Enter}", 0, EFI_DEVICE_ERROR, 0, 0, 0},
      {"'+' on a date field accepts like RIGHT", true, 2024, 5, 15, 1, u"7+", 0, EFI_SUCCESS, 2024, 5, 7},
      {"'+' on hour 23 wraps to 0", false, 23, 59, 0, 0, u"", AdjustIncrease, EFI_SUCCESS, 0, 59, 0},
      {"minute 60 refuses the 0", false, 10, 20, 30, 1, u"60{Enter}", 0, EFI_SUCCESS, 10, 6, 30},
      {"'-' on second 0 wraps to 59", false, 10, 20, 0, 2, u"", AdjustDecrease, EFI_SUCCESS, 10, 20, 59},
      {"hour 0 is typed", false, 10, 20, 30, 0, u"0{Enter}", 0, EFI_SUCCESS, 0, 20, 30},
  };
  for (const DateCase &C : Cases) {
    SCOPED_TRACE(C.What);
    FormDisplayStatement *S = C.IsDate ? Date(C.Year, C.Month, C.Day) : Time((UINT8)C.Year, C.Month, C.Day);
    EFI_STATUS Status = Run(S, C.Keys, C.Direction, C.Field);
    ASSERT_EQ(Status, C.Status);
    // After a refusal there is no new value to compare; the zeros in that case are fillers.
    if (Status != EFI_SUCCESS) continue;
    EXPECT_EQ(Input.NewValue.Kind, S->Value.Kind);
    if (C.IsDate) {
      EFI_HII_DATE D;
      std::memcpy(&D, &Input.NewValue.Scalar, sizeof(D));
      EXPECT_EQ(D.Year, C.NewYear);
      EXPECT_EQ(D.Month, C.NewMonth);
      EXPECT_EQ(D.Day, C.NewDay);
    } else {
      EFI_HII_TIME T;
      std::memcpy(&T, &Input.NewValue.Scalar, sizeof(T));
      EXPECT_EQ(T.Hour, C.NewYear);
      EXPECT_EQ(T.Minute, C.NewMonth);
      EXPECT_EQ(T.Second, C.NewDay);
    }
  }
  // A step redraws the field: the day of "[02/28/2023]" becomes "01/".
  FormDisplayStatement *S = Date(2023, 2, 28);
  // Field 1 is placed at column 34, so the three cells read below are the day and its separator.
  ASSERT_EQ(Run(S, u"", AdjustIncrease, 1), EFI_SUCCESS);
  EXPECT_EQ(Console->Row(6).substr(34, 3), u"01/");
}

// Value is the text the question holds when the input opens. Expected is looked at only on
// success.
struct TextCase {
  const char *What;
  UINT16 Min, Max;
  std::u16string Value, Keys;
  EFI_STATUS Status;
  std::u16string Expected;
};

TEST_F(QuestionInputTest, StringEntry) {
  // In the LEFT, DELETE, RIGHT case the cursor goes back behind the 'a', DELETE takes the 'b', X
  // gives "aXc", RIGHT moves behind the 'c' and Y ends the text. The too-short case needs a second
  // ENTER to close the message.
  const TextCase Cases[] = {
      {"typed and accepted", 0, 10, u"", u"abc{Enter}", EFI_SUCCESS, u"abc"},
      {"the current text is edited", 0, 10, u"hi", u"{Bs}{Bs}yo{Enter}", EFI_SUCCESS, u"yo"},
      {"the maximum stops the typing", 0, 4, u"", u"abcdef{Enter}", EFI_SUCCESS, u"abcd"},
      {"LEFT, DELETE, RIGHT", 0, 10, u"", u"abc{Left}{Left}{Del}X{Right}Y{Enter}", EFI_SUCCESS, u"aXcY"},
      {"backspace in the middle", 0, 10, u"", u"abc{Left}{Bs}{Enter}", EFI_SUCCESS, u"ac"},
      {"scan keys put nothing into the text", 0, 10, u"", u"a{Home}{Up}{F1}b{Enter}", EFI_SUCCESS, u"ab"},
      {"control characters are no text", 0, 10, u"", u"a\tb{Enter}", EFI_SUCCESS, u"ab"},
      {"too short: the message, no change", 3, 10, u"", u"ab{Enter}{Enter}", EFI_DEVICE_ERROR, u""},
      {"ESC", 0, 10, u"", u"ab{Esc}", EFI_DEVICE_ERROR, u""},
  };
  for (const TextCase &C : Cases) {
    SCOPED_TRACE(C.What);
    FormDisplayStatement *S = Text(EFI_IFR_STRING_OP, C.Min, C.Max, 10, C.Value);
    EFI_STATUS Status = Run(S, C.Keys);
    ASSERT_EQ(Status, C.Status);
    // A minimum of 3 marks the one case that is too short, so no flag for the message is needed in
    // the table.
    if (C.Min == 3) EXPECT_TRUE(Wrote(u"Please enter enough characters"));
    if (Status != EFI_SUCCESS) {
      EXPECT_EQ(Input.NewValue.Data, nullptr);
      // No guard read and no key left over means the input ended on the script's last key.
      EXPECT_EQ(GuardsRead + ScriptLeft, 0u) << "the script's keys end the input";
      continue;
    }
    EXPECT_EQ(NewText(), C.Expected);
    // The size is that of the question's buffer, 10 characters of two bytes, and not that of the
    // typed text.
    EXPECT_EQ(Input.NewValue.DataSize, 20);
    EXPECT_EQ(Input.NewValue.Kind, EFI_IFR_TYPE_STRING);
    // The text comes back twice: in the buffer and as a string in the form's package list, under
    // this id. Both have to agree.
    EFI_STRING_ID Id = Input.NewValue.Scalar.string;
    ASSERT_NE(Id, 0);
    EFI_STRING Stored = HiiStringFetch(gEngineHiiHandle, Input.NewValue.Scalar.string, NULL);
    ASSERT_NE(Stored, nullptr);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(Stored)), C.Expected);
    PoolFree(Stored);
  }
  // A maximum above the question's buffer is cut to it: five characters in 10 bytes.
  FormDisplayStatement *S = Text(EFI_IFR_STRING_OP, 0, 40, 5, u"");
  ASSERT_EQ(Run(S, u"abcdefgh{Enter}"), EFI_SUCCESS);
  EXPECT_EQ(NewText(), u"abcde");
  EXPECT_EQ(Input.NewValue.DataSize, 10);
}

// The browser's password check, answering from a script and recording what it was
// asked (null recorded as "<null>").
struct PasswordCheck {
  // Taken from the front, one for each call with a password; calls with null use none up.
  std::vector<EFI_STATUS> Answers;
  std::vector<std::u16string> Asked;
};
// The callback has no argument for a context, so it reaches its script through this pointer. It
// has to be set before Run and is cleared afterwards, because it points at a local of the test.
PasswordCheck *gCheck = nullptr;

EFI_STATUS EFIAPI ScriptedCheck(FormDisplayForm *, FormDisplayStatement *, CHAR16 *Password) {
  gCheck->Asked.push_back(Password == NULL ? u"<null>"
                                           : std::u16string(reinterpret_cast<char16_t *>(Password)));
  // A null password makes the checker forget its state, so it is recorded but takes no answer.
  if (Password == NULL) return EFI_SUCCESS;
  // With the answers used up, further checks succeed; an extra call then shows in Asked.
  if (gCheck->Answers.empty()) return EFI_SUCCESS;
  EFI_STATUS Status = gCheck->Answers.front();
  gCheck->Answers.erase(gCheck->Answers.begin());
  return Status;
}

struct PasswordCase {
  const char *What;
  std::vector<EFI_STATUS> Answers;
  std::u16string Keys;
  EFI_STATUS Status;
  std::u16string Expected;  // the new password, or "<none>"
  // The full list of calls in order. It begins with the empty text, which asks whether a password
  // exists.
  std::vector<std::u16string> Asked;
  const char16_t *Message;  // shown, or null
};

TEST_F(QuestionInputTest, PasswordFlow) {
  // This answer to the empty text makes the input ask for the old password first. Success means
  // there is none, and the new one is asked for at once.
  const EFI_STATUS Set = EFI_ALREADY_STARTED;  // a password exists
  // When both steps go well, the checker sees "" and "old" but not the new password, which is just
  // typed twice and handed back. If the new one is left with ESC, is too short or differs the
  // second time, a null call follows. Leaving at the old password, or failing its check, makes no
  // such call.
  const PasswordCase Cases[] = {
      {"no password yet: new one twice",
       {EFI_SUCCESS},
       u"abc{Enter}abc{Enter}",
       EFI_SUCCESS,
       u"abc",
       {u""},
       nullptr},
      {"typed twice differently",
       {EFI_SUCCESS},
       u"abc{Enter}abd{Enter}{Enter}",
       EFI_INVALID_PARAMETER,
       u"<none>",
       {u"", u"<null>"},
       u"Passwords are not the same"},
      {"cannot be set now", {EFI_NOT_AVAILABLE_YET}, u"", EFI_NOT_AVAILABLE_YET, u"<none>", {u""}, nullptr},
      {"not interactive",
       {EFI_UNSUPPORTED},
       u"{Enter}",
       EFI_UNSUPPORTED,
       u"<none>",
       {u""},
       u"Unsupported! Because no interactieve flag or no ConfigAccess protocol!"},
      {"the old one is wrong",
       {Set, EFI_NOT_READY},
       u"old{Enter}{Enter}",
       EFI_NOT_READY,
       u"<none>",
       {u"", u"old"},
       u"Incorrect password"},
      {"the old one, then the new one",
       {Set, EFI_SUCCESS},
       u"old{Enter}xyz{Enter}xyz{Enter}",
       EFI_SUCCESS,
       u"xyz",
       {u"", u"old"},
       nullptr},
      {"another error after the check changes nothing",
       {Set, EFI_ACCESS_DENIED},
       u"old{Enter}",
       EFI_ACCESS_DENIED,
       u"<none>",
       {u"", u"old"},
       nullptr},
      {"ESC at the old one", {Set}, u"ol{Esc}", EFI_DEVICE_ERROR, u"<none>", {u""}, nullptr},
      {"ESC at the new one forgets the state",
       {EFI_SUCCESS},
       u"ne{Esc}",
       EFI_DEVICE_ERROR,
       u"<none>",
       {u"", u"<null>"},
       nullptr},
      {"ESC at the confirmation",
       {EFI_SUCCESS},
       u"xyz{Enter}x{Esc}",
       EFI_DEVICE_ERROR,
       u"<none>",
       {u"", u"<null>"},
       nullptr},
      {"too short a new one",
       {EFI_SUCCESS},
       u"n{Enter}{Enter}",
       EFI_DEVICE_ERROR,
       u"<none>",
       {u"", u"<null>"},
       u"Please enter enough characters"},
  };
  for (const PasswordCase &C : Cases) {
    SCOPED_TRACE(C.What);
    PasswordCheck Check{C.Answers, {}};
    gCheck = &Check;
    // The minimum of 2 is what makes the single "n" too short, and "abc", "abd", "old" and "xyz"
    // all fit the range.
    FormDisplayStatement *S = Text(EFI_IFR_PASSWORD_OP, 2, 8, 8, u"");
    S->CheckPassword = ScriptedCheck;
    EFI_STATUS Status = Run(S, C.Keys);
    EXPECT_EQ(Status, C.Status);
    EXPECT_EQ(NewText(), C.Expected);
    EXPECT_EQ(Check.Asked, C.Asked);
    if (C.Message != nullptr) EXPECT_TRUE(Wrote(C.Message));
    EXPECT_EQ(GuardsRead + ScriptLeft, 0u) << "the script's keys end the input";
    // Typed passwords show as stars only.
    EXPECT_FALSE(Wrote(u"old") || Wrote(u"xyz") || Wrote(u"abc"));
    gCheck = nullptr;
  }
  // The new password's string is blanked at the next display.
  PasswordCheck Check{{EFI_SUCCESS}, {}};
  gCheck = &Check;
  FormDisplayStatement *S = Text(EFI_IFR_PASSWORD_OP, 0, 8, 8, u"");
  S->CheckPassword = ScriptedCheck;
  ASSERT_EQ(Run(S, u"pw{Enter}pw{Enter}"), EFI_SUCCESS);
  EFI_STRING_ID Id = Input.NewValue.Scalar.string;
  // Called directly in place of a display. The id stays in use: the fetch still finds a string
  // under it, but an empty one.
  ForgetPasswordString();
  EFI_STRING Stored = HiiStringFetch(gEngineHiiHandle, Id, NULL);
  ASSERT_NE(Stored, nullptr);
  EXPECT_EQ(Stored[0], 0);
  PoolFree(Stored);
  gCheck = nullptr;
}

TEST_F(QuestionInputTest, OneOfPopup) {
  FormDisplayStatement *S = Statement(Header(EFI_IFR_ONE_OF_OP), EFI_IFR_TYPE_NUM_SIZE_8);
  AddOption(S, STR_ENGINE_KEY_YES, EFI_IFR_TYPE_NUM_SIZE_8, 1);
  AddOption(S, STR_ENGINE_KEY_NO, EFI_IFR_TYPE_NUM_SIZE_8, 2);
  AddOption(S, STR_ENGINE_KEY_OK, EFI_IFR_TYPE_NUM_SIZE_8, 3);
  // The pop-up opens on the option that holds the current value, here the middle one, so the cases
  // can move one way or the other.
  S->Value.Scalar.u8 = 2;
  struct {
    const char16_t *Keys;
    EFI_STATUS Status;
    UINT8 Value;
  } Cases[] = {
      {u"{Down}{Enter}", EFI_SUCCESS, 3},
      {u"{Up}{Up}{Up}{Enter}", EFI_SUCCESS, 1},  // no wrap
      {u"{Down}{Down}{Enter}", EFI_SUCCESS, 3},
      {u"{Enter}", EFI_DEVICE_ERROR, 0},  // the current value: no change
      {u"{Down}{Esc}", EFI_DEVICE_ERROR, 0},
      {u"+{Enter}", EFI_DEVICE_ERROR, 0},  // '+' moves only ordered lists
  };
  for (const auto &C : Cases) {
    // The script is narrowed character by character for the trace, which works because the key
    // scripts here are plain ASCII.
    SCOPED_TRACE(std::string(C.Keys, C.Keys + std::char_traits<char16_t>::length(C.Keys)).c_str());
    EXPECT_EQ(Run(S, C.Keys), C.Status);
    if (C.Status == EFI_SUCCESS) {
      UINT8 Got = Input.NewValue.Scalar.u8;
      EXPECT_EQ(Got, C.Value);
      EXPECT_EQ(Input.NewValue.Kind, EFI_IFR_TYPE_NUM_SIZE_8);
    }
  }
  // A one-of without options hands nothing back.
  FormDisplayStatement *Empty = Statement(Header(EFI_IFR_ONE_OF_OP), EFI_IFR_TYPE_NUM_SIZE_8);
  EXPECT_EQ(Run(Empty, u""), EFI_UNSUPPORTED);
  // No guard was read, so the call returned without waiting for a key.
  EXPECT_EQ(GuardsRead, 0u);
  // The box: the current option highlighted white on cyan, the others in the dialog
  // colours, between box borders.
  Console->Keys.clear();
  EXPECT_EQ(Run(S, u"{Esc}"), EFI_DEVICE_ERROR);
  bool Highlighted = false;
  // The box's position is not fixed here; the row is found by the text of the current option.
  for (UINTN Row = 0; Row < 25; Row++) {
    std::u16string Line = Console->Row(Row);
    size_t At = Line.find(u"N (n)");
    if (At == std::u16string::npos) continue;
    Highlighted = Console->At(At, Row).Attribute == 0x3F;
    // The border stands two columns before the text, with one column between them.
    EXPECT_EQ(Line[At - 2], u'\x2502');
    // The options appear in list order, so the first one is on the row above and has the plain
    // dialog colours.
    EXPECT_EQ(Console->At(Console->Row(Row - 1).find(u"Y (y)"), Row - 1).Attribute, 0x17);
  }
  // Also fails when the text was not found in any row, since the flag then keeps its first value.
  EXPECT_TRUE(Highlighted);
}

TEST_F(QuestionInputTest, OrderedListPopup) {
  // Builds a question of its own for each case, because moving entries in the pop-up reorders the
  // option list. The values are copied into the fixture's buffers, so the array outlives the
  // lambda's argument.
  auto List = [&](std::vector<UINT8> Values, UINT8 Containers) {
    std::vector<UINT8> Op = Header(EFI_IFR_ORDERED_LIST_OP);
    Op.push_back(Containers);
    Op.push_back(0);
    FormDisplayStatement *S = Statement(Op, EFI_IFR_TYPE_BUFFER);
    AddOption(S, STR_ENGINE_KEY_YES, EFI_IFR_TYPE_NUM_SIZE_8, 1);
    AddOption(S, STR_ENGINE_KEY_NO, EFI_IFR_TYPE_NUM_SIZE_8, 2);
    AddOption(S, STR_ENGINE_KEY_OK, EFI_IFR_TYPE_NUM_SIZE_8, 3);
    std::vector<UINT8> &Data = Buffers.emplace_back(Values);
    S->Value.Data = Data.data();
    S->Value.DataSize = (UINT16)Data.size();
    return S;
  };
  // '-' moves the highlighted option down and '+' moves it up, and the highlight goes along: "--"
  // on {1, 2, 3} carries the 1 to the end and gives {2, 3, 1}. '+' on the first option changes
  // nothing, and an unchanged order is handed back as no change.
  struct {
    const char16_t *Keys;
    std::vector<UINT8> Array;
    EFI_STATUS Status;
    std::vector<UINT8> Expected;
  } Cases[] = {
      {u"-{Enter}", {1, 2, 3}, EFI_SUCCESS, {2, 1, 3}},
      {u"{Down}{Down}+{Enter}", {1, 2, 3}, EFI_SUCCESS, {1, 3, 2}},
      {u"--{Enter}", {1, 2, 3}, EFI_SUCCESS, {2, 3, 1}},
      {u"{Enter}", {3, 1, 2}, EFI_DEVICE_ERROR, {}},  // the order shown is the array's
      {u"+{Enter}", {1, 2, 3}, EFI_DEVICE_ERROR, {}},
      {u"-{Esc}", {1, 2, 3}, EFI_DEVICE_ERROR, {}},
      {u"{Down}-{Enter}", {3, 1, 2}, EFI_SUCCESS, {3, 2, 1}},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(std::string(C.Keys, C.Keys + std::char_traits<char16_t>::length(C.Keys)).c_str());
    FormDisplayStatement *S = List(C.Array, 3);
    EXPECT_EQ(Run(S, C.Keys), C.Status);
    if (C.Status == EFI_SUCCESS) {
      ASSERT_NE(Input.NewValue.Data, nullptr);
      // The vector is built from DataSize, so a wrong length fails as well as a wrong order.
      EXPECT_EQ(std::vector<UINT8>(Input.NewValue.Data, Input.NewValue.Data + Input.NewValue.DataSize),
                C.Expected);
      EXPECT_EQ(Input.NewValue.Kind, EFI_IFR_TYPE_BUFFER);
    } else {
      EXPECT_EQ(Input.NewValue.Data, nullptr);
    }
    // After ESC the options follow the array again.
    if (std::u16string(C.Keys) == u"-{Esc}") {
      // The '-' had moved option 1 behind option 2. With the array still {1, 2, 3}, the first link
      // has to belong to the option with value 1 again, whose text is the one checked.
      LIST_ENTRY *First = S->Options.ForwardLink;
      EXPECT_EQ(BASE_CR(First, QuestionOption, Link)->OptionOpCode->Option, STR_ENGINE_KEY_YES);
    }
  }
}

}  // namespace
