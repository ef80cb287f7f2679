// The stand-in form browser over small form sets (Rules.forms), each shown through a
// scripted display that records every FormDisplayForm and answers a given input.
#include <HostDevices/HiiServices.h>
#include <HostFormBrowser/FormBrowser.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "FakeBootServices.h"
#include "FakeDevicePath.h"
#include "FakeMachine.h"
#include "RulesForms.h"
#include "RulesStrings.h"

namespace {

using Answer = std::function<void(FormDisplayForm *, FormDisplayUserInput *)>;

// The statements of a form as "code:question:flags=value" words, nested ones in [].
std::string Describe(const LIST_ENTRY *Head) {
  // Each statement becomes one word, so a numeric 0x11 holding 5 reads "07:11:0=5". All numbers
  // are hexadecimal. The function calls itself for a statement's nested list, which puts those
  // words in brackets right behind their parent.
  std::string Out;
  for (const LIST_ENTRY *L = Head->ForwardLink; L != Head; L = L->ForwardLink) {
    const auto *S = reinterpret_cast<const FormDisplayStatement *>(reinterpret_cast<const uint8_t *>(L) -
                                                                   OFFSET_OF(FormDisplayStatement, Link));
    const uint8_t *Op = reinterpret_cast<const uint8_t *>(S->OpCode);
    if (!Out.empty()) Out += " ";
    char Word[64];
    // Bit 7 of an opcode's second byte marks an opened scope, so the mask 0x7F leaves the length.
    // A question's id sits at bytes 6-7 and needs at least 8 bytes. A text opcode is that long too
    // but holds its second string id there, hence the exclusion by code.
    uint16_t Question = (Op[1] & 0x7F) >= 8 && Op[0] != EFI_IFR_TEXT_OP && Op[0] != EFI_IFR_SUBTITLE_OP
                            ? uint16_t(Op[6] | Op[7] << 8)
                            : 0;
    // Eight bytes of the value union are taken whatever the value's type, so bytes left over
    // beyond a narrow value would show up in the expected strings.
    uint64_t Value = 0;
    std::memcpy(&Value, &S->Value.Scalar, sizeof(Value));
    std::snprintf(Word, sizeof(Word), "%02x:%x:%x=%llx", Op[0], Question, S->Flags,
                  (unsigned long long)Value);
    Out += Word;
    // An empty list's head links to itself, so a statement without nested ones gets no brackets.
    if (S->NestedStatements.ForwardLink != &S->NestedStatements)
      Out += "[" + Describe(&S->NestedStatements) + "]";
  }
  return Out;
}

// The statement record of a question in a shown form.
FormDisplayStatement *Find(FormDisplayForm *Form, uint16_t Question) {
  // Walks the form's top-level items only and gives null when the question is not among them, for
  // instance because it is suppressed. Nested statements are not searched.
  for (LIST_ENTRY *L = Form->Items.ForwardLink; L != &Form->Items; L = L->ForwardLink) {
    auto *S = reinterpret_cast<FormDisplayStatement *>(reinterpret_cast<uint8_t *>(L) -
                                                       OFFSET_OF(FormDisplayStatement, Link));
    const uint8_t *Op = reinterpret_cast<const uint8_t *>(S->OpCode);
    if ((Op[1] & 0x7F) >= 8 && uint16_t(Op[6] | Op[7] << 8) == Question) return S;
  }
  return nullptr;
}

// Builds the answer that picks a question and hands over a value. The arguments are captured by
// copy because the answer is queued and runs only when the browser shows the form. The statement
// is likewise looked up at that moment, in the form then shown.
Answer Choose(uint16_t Question, uint64_t Value = 0, UINT32 Request = 0) {
  return [=](FormDisplayForm *Form, FormDisplayUserInput *Input) {
    Input->Chosen = Find(Form, Question);
    std::memcpy(&Input->NewValue.Scalar, &Value, sizeof(Value));
    Input->Request = Request;
  };
}
// Leaves the chosen statement and the value as the browser handed them in and sets just the
// request.
Answer Press(UINT32 Request) {
  return [=](FormDisplayForm *, FormDisplayUserInput *Input) { Input->Request = Request; };
}

// Plays both neighbours of the browser: the display engine, whose showings are answered from the
// Answers queue, and the driver behind the forms, whose config access calls are logged. A test
// fills Answers, calls Send, which returns once the browser has left the form set, and then
// compares what was recorded.
class FormBrowserRules : public ::testing::Test {
 protected:
  // The protocol functions are plain function pointers without a context argument, so they reach
  // the running fixture through this pointer. It is set first in SetUp and cleared last in
  // TearDown.
  static FormBrowserRules *Current;

  void SetUp() override {
    Current = this;
    EFI_HANDLE HiiHandle = Services.NewHandle();
    Services.InstallProtocol(HiiHandle, gEfiHiiDatabaseProtocolGuid, Hii.Database());
    Services.InstallProtocol(HiiHandle, gEfiHiiStringProtocolGuid, Hii.String());
    // Fills the global HII pointers that the HII library calls go through, so the database and
    // string protocols have to be installed before it.
    UefiHiiServicesLibConstructor(gImageHandle, gST);
    Display = {ShowForm, EndDisplay, ConfirmSave};
    Services.InstallProtocol(Services.NewHandle(), gFormDisplayProtocolGuid, &Display);
    Services.InstallProtocol(Services.NewHandle(), gEfiDevicePathToTextProtocolGuid, &Paths.ToText);
    ASSERT_EQ(Browser.Install(nullptr), EFI_SUCCESS);
    Access = {ExtractConfig, RouteConfig, Callback};
    // One handle carries the device path and the config access protocol, and the package list is
    // added with that handle. This ties the forms to ExtractConfig, RouteConfig and Callback
    // below.
    Driver = Services.NewHandle();
    Services.InstallProtocol(Driver, gEfiDevicePathProtocolGuid, Path);
    Services.InstallProtocol(Driver, gEfiHiiConfigAccessProtocolGuid, &Access);
    // The packages form a variable argument list, which the closing null ends.
    List = HiiPackagesAdd(&ValuesSet, Driver, RulesHiiForms, RulesHiiStrings, nullptr);
    ASSERT_NE(List, nullptr);
  }
  void TearDown() override {
    // The list goes while the HII globals are still set. They are cleared afterwards because they
    // refer to this fixture's own HII services, which are destroyed with it.
    HiiPackagesRemove(List);
    gHiiDatabase = nullptr;
    gHiiString = nullptr;
    Current = nullptr;
  }

  // SendForm takes a pointer to a non-const GUID, so it gets a local copy. Form 0 names no
  // particular form; the form sets here then start with their form 1.
  EFI_STATUS Send(const EFI_GUID &Set, EFI_FORM_ID Form = 0, EFI_BROWSER_ACTION_REQUEST *Request = nullptr) {
    EFI_GUID Guid = Set;
    return Browser.Protocol()->SendForm(Browser.Protocol(), &List, 1, &Guid, Form, nullptr, Request);
  }

  // Records the form before it looks for an answer, so a showing without an answer is still in the
  // records. Shown, Areas, Focus, FocusCode and KeyCount each gain one entry per call, so the same
  // index means the same showing.
  static EFI_STATUS EFIAPI ShowForm(FormDisplayForm *Form, FormDisplayUserInput *Input) {
    FormBrowserRules &T = *Current;
    char Head[32];
    // The outcome of the previous input appears only when it is not zero, and a star marks unsaved
    // changes: "form 1* (80000007): " is a modified form shown again with an outcome.
    if (Form->Outcome != 0) {
      std::snprintf(Head, sizeof(Head), "form %x%s (%x): ", Form->FormId, Form->Modified ? "*" : "",
                    Form->Outcome);
    } else {
      std::snprintf(Head, sizeof(Head), "form %x%s: ", Form->FormId, Form->Modified ? "*" : "");
    }
    T.Shown.push_back(Head + Describe(&Form->Items));
    // A shallow copy: its lists and pointers still refer to the browser's memory, and the copied
    // list heads are not the ones the entries link back to. After SendForm returns, only plain
    // fields such as Flags can be read from it.
    T.LastForm = *Form;
    if (Form->ScreenDimensions == nullptr) {
      T.Areas.push_back("none");
    } else {
      const EFI_SCREEN_DESCRIPTOR &D = *Form->ScreenDimensions;
      T.Areas.push_back(std::to_string(D.LeftColumn) + "," + std::to_string(D.RightColumn) + "," +
                        std::to_string(D.TopRow) + "," + std::to_string(D.BottomRow));
    }
    T.FocusCode.push_back(Form->Focus == nullptr ? 0
                                                 : reinterpret_cast<const uint8_t *>(Form->Focus->OpCode)[0]);
    T.Focus.push_back(Form->Focus == nullptr ? 0 : [&] {
      // The question id of a question; a check's opcode is shorter and has none.
      const uint8_t *Op = reinterpret_cast<const uint8_t *>(Form->Focus->OpCode);
      return (Op[1] & 0x7F) >= 8 ? uint16_t(Op[6] | Op[7] << 8) : uint16_t(0);
    }());
    T.KeyCount.push_back(0);
    for (LIST_ENTRY *L = Form->KeyList.ForwardLink; L != &Form->KeyList; L = L->ForwardLink)
      T.KeyCount.back()++;
    // A showing the test did not script ends with an error instead of reading an empty queue.
    if (T.Answers.empty()) return EFI_ABORTED;
    // The answer is copied and taken off the queue before it runs, so the queue may change
    // meanwhile without affecting it.
    Answer Next = T.Answers.front();
    T.Answers.pop_front();
    Next(Form, Input);
    return EFI_SUCCESS;
  }
  static VOID EFIAPI EndDisplay() { Current->Log.push_back("end-display"); }
  static UINTN EFIAPI ConfirmSave() {
    Current->Log.push_back("confirm-save");
    // Read at the time of the call, so an answer can still change the reply for the exit it is
    // about to request.
    return Current->SaveAnswer;
  }
  static EFI_STATUS EFIAPI ExtractConfig(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, CONST EFI_STRING Request,
                                         EFI_STRING *Progress, EFI_STRING *Results) {
    FormBrowserRules &T = *Current;
    std::u16string Text(Request);
    // The log leaves out the routing header in front of "&OFFSET" and keeps the block that was
    // asked for.
    T.Log.push_back("extract " + std::string(Text.begin() + Text.find(u"&OFFSET"), Text.end()));
    // The same four bytes answer every request. A VALUE is written highest byte first, so 00050001
    // is the bytes 01 00 05 00: the values form's checkbox at offset 0 reads 1 and its 16-bit
    // numeric at offset 2 reads 5.
    std::u16string Out = Text.substr(0, Text.find(u"&OFFSET")) + u"&OFFSET=0&WIDTH=4&VALUE=00050001";
    *Results = static_cast<EFI_STRING>(PoolAllocZeroed((Out.size() + 1) * 2));
    // The copy leaves the terminator out; the extra zeroed character of the allocation provides
    // it.
    std::memcpy(*Results, Out.c_str(), Out.size() * 2);
    *Progress = Request + Text.size();
    // Progress at the string's terminator tells the caller that the whole request was processed.
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI RouteConfig(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, CONST EFI_STRING Configuration,
                                       EFI_STRING *Progress) {
    // The configuration is logged and not kept, so the next SendForm extracts the initial values
    // again, whatever an earlier one submitted.
    std::u16string Text(Configuration);
    Current->Log.push_back("route " + std::string(Text.begin() + Text.find(u"&OFFSET"), Text.end()));
    *Progress = Configuration + Text.size();
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Callback(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION Action,
                                    EFI_QUESTION_ID Question, UINT8, EFI_IFR_TYPE_VALUE *Value,
                                    EFI_BROWSER_ACTION_REQUEST *Request) {
    FormBrowserRules &T = *Current;
    // Indexed by the action's value, 0 to 5. Larger actions, such as those that ask for defaults,
    // are logged as "?".
    static const char *Names[] = {"changing", "changed", "retrieve", "open", "close", "submitted"};
    char Line[48];
    std::snprintf(Line, sizeof(Line), "%s %x", Action < 6 ? Names[Action] : "?", Question);
    T.Log.push_back(Line);
    EXPECT_NE(Value, nullptr);
    EXPECT_NE(Request, nullptr);
    // The call is logged before the test's own handler runs, so a nested SendForm started by the
    // handler logs behind it. Without a handler the driver answers EFI_UNSUPPORTED, which does not
    // stop a change from being kept.
    if (T.OnCallback) return T.OnCallback(Action, Question, Request);
    return EFI_UNSUPPORTED;
  }

  zorn_test::FakeMachine Machine;
  // Has to stay ahead of Hii and Browser: members are constructed in the order of their
  // declaration, and both take the address of its boot services.
  zorn_test::FakeBootServices Services;
  host_devices::HiiServices Hii{&Services.BootServices};
  zorn_test::FakeDevicePathProtocols Paths;
  host_form_browser::FormBrowser Browser{&Services.BootServices};
  FormDisplayProtocol Display{};
  EFI_HII_CONFIG_ACCESS_PROTOCOL Access{};
  EFI_HANDLE Driver = nullptr;
  EFI_HII_HANDLE List = nullptr;
  // A vendor hardware node and the end node.
  uint8_t Path[24] = {0x01, 0x04, 20, 0,  1,  2,  3,  4,  5,    6,    7, 8,
                      9,    10,   11, 12, 13, 14, 15, 16, 0x7F, 0xFF, 4, 0};
  std::deque<Answer> Answers;
  // Log holds the driver's calls and the display's end-display and confirm-save in one sequence,
  // which lets a test check their order relative to each other.
  std::vector<std::string> Shown, Log, Areas;
  std::vector<uint16_t> Focus;
  std::vector<uint8_t> FocusCode;
  std::vector<size_t> KeyCount;
  FormDisplayForm LastForm{};
  UINTN SaveAnswer = ActionSubmit;
  std::function<EFI_STATUS(EFI_BROWSER_ACTION, EFI_QUESTION_ID, EFI_BROWSER_ACTION_REQUEST *)> OnCallback;
};
FormBrowserRules *FormBrowserRules::Current = nullptr;

TEST_F(FormBrowserRules, ValuesLoadChangeAndSubmitWithTheirCallbacks) {
  Answers = {Choose(0x11, 7), Press(ActionSubmit), Press(ActionExit)};
  // A value that is no expected result, so the check at the end proves that SendForm wrote it.
  EFI_BROWSER_ACTION_REQUEST Request = 99;
  EXPECT_EQ(Send(ValuesSet, 0, &Request), EFI_SUCCESS);
  // The extracted values (checkbox 1, numeric 5), then the changed numeric.
  ASSERT_EQ(Shown.size(), 3u);
  EXPECT_EQ(Shown[0], "form 1: 06:10:0=1 07:11:0=5 05:12:0=0 0f:13:0=0");
  EXPECT_EQ(Shown[1], "form 1*: 06:10:0=1 07:11:0=7 05:12:0=0 0f:13:0=0");
  EXPECT_EQ(Shown[2], "form 1: 06:10:0=1 07:11:0=7 05:12:0=0 0f:13:0=0");
  // The varstore is read once as a whole, 16 bytes, but only the two bytes of the changed numeric
  // are routed. Question 12 is shown and hears no callbacks. There is no confirm-save, because the
  // submit left nothing unsaved before the exit.
  EXPECT_EQ(Log,
            (std::vector<std::string>{"extract &OFFSET=0000&WIDTH=0010", "open 10", "open 11", "open 13",
                                      "changing 11", "changed 11", "route &OFFSET=0002&WIDTH=0002&VALUE=0007",
                                      "close 10", "close 11", "close 13", "end-display"}));
  // A submitted change of a reset-required question: a reset, and slot 11 from then on.
  EXPECT_EQ(Request, EFI_BROWSER_ACTION_REQUEST_RESET);
  EXPECT_TRUE(Browser.Extension()->IsResetRequired());
}

TEST_F(FormBrowserRules, GotoNavigatesAndEscapeReturnsWithFocusOnIt) {
  // The first form exit leaves form 2 for form 1, the second leaves the form set.
  Answers = {Choose(0x13), Press(ActionFormExit), Press(ActionFormExit)};
  EXPECT_EQ(Send(ValuesSet), EFI_SUCCESS);
  ASSERT_EQ(Shown.size(), 3u);
  EXPECT_EQ(Shown[1], "form 2: 0c:20:0=0 03:0:0=0");
  EXPECT_EQ(Focus, (std::vector<uint16_t>{0, 0, 0x13}));
  // Each move between forms closes every callback question of the old form before it opens those
  // of the new one. The single extract shows that navigation does not read the varstore again. The
  // goto hears "changing" but no "changed".
  EXPECT_EQ(Log, (std::vector<std::string>{"extract &OFFSET=0000&WIDTH=0010", "open 10", "open 11", "open 13",
                                           "changing 13", "close 10", "close 11", "close 13", "open 20",
                                           "close 20", "open 10", "open 11", "open 13", "close 10",
                                           "close 11", "close 13", "end-display"}));
  EXPECT_FALSE(Browser.Extension()->IsResetRequired());
}

// The caller's screen area reaches the engine with every form, also after the engine
// wrote into the one it was handed; without one the engine gets none.
TEST_F(FormBrowserRules, ScreenDimensionsReachEveryForm) {
  EFI_SCREEN_DESCRIPTOR Area = {10, 70, 2, 22};
  EFI_GUID Guid = ValuesSet;
  Answers = {[](FormDisplayForm *Form, FormDisplayUserInput *Input) {
               Form->ScreenDimensions->LeftColumn = 0;  // the engine's own business
               Choose(0x13)(Form, Input);
             },
             Press(ActionFormExit), Press(ActionExit)};
  EXPECT_EQ(Browser.Protocol()->SendForm(Browser.Protocol(), &List, 1, &Guid, 0, &Area, nullptr),
            EFI_SUCCESS);
  // The left column is 10 in all three showings although the first answer set it to 0, so each
  // form gets a fresh copy of the caller's area.
  EXPECT_EQ(Areas, (std::vector<std::string>{"10,70,2,22", "10,70,2,22", "10,70,2,22"}));
  EXPECT_EQ(Area.LeftColumn, 10u);

  Areas.clear();
  Answers = {Press(ActionExit)};
  EXPECT_EQ(Send(ValuesSet), EFI_SUCCESS);
  EXPECT_EQ(Areas, (std::vector<std::string>{"none"}));
}

TEST_F(FormBrowserRules, UnknownFormSetsAndMalformedPackagesDrawNothing) {
  EFI_GUID Unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(Send(Unknown), EFI_NOT_FOUND);
  EXPECT_EQ(Send(ValuesSet, 9), EFI_NOT_FOUND);
  EXPECT_EQ(Browser.Protocol()->SendForm(Browser.Protocol(), nullptr, 0, nullptr, 0, nullptr, nullptr),
            EFI_INVALID_PARAMETER);

  // An opcode that claims to run past its package, and a scope left open.
  for (int Break = 0; Break < 2; Break++) {
    // Works on a copy of the package, whose last two bytes are the END opcode and length that
    // close the form set's scope.
    std::vector<uint8_t> Bad(RulesHiiForms, RulesHiiForms + RulesHiiFormsSize);
    if (Break == 0) {
      Bad[Bad.size() - 1] = 0x7F;  // the final END's length
    } else {
      Bad[Bad.size() - 2] = EFI_IFR_TEXT_OP;  // the final END is no END
      Bad[Bad.size() - 1] = 2;
    }
    EFI_GUID Guid = {0xBAD, 0, 0, {0}};
    EFI_HII_HANDLE Broken = HiiPackagesAdd(&Guid, nullptr, Bad.data(), RulesHiiStrings, nullptr);
    ASSERT_NE(Broken, nullptr);
    EXPECT_EQ(Browser.Protocol()->SendForm(Browser.Protocol(), &Broken, 1, nullptr, 0, nullptr, nullptr),
              EFI_INVALID_PARAMETER);
    HiiPackagesRemove(Broken);
  }
  // The failures come before the driver or the display hears anything: no extract, no form-open
  // callback and no end-display.
  EXPECT_TRUE(Shown.empty());
  EXPECT_TRUE(Log.empty());
}

TEST_F(FormBrowserRules, SuppressedQuestionsHearFormOpenButAreNotShown) {
  Answers = {Press(ActionExit)};
  EXPECT_EQ(Send(ConditionsSet), EFI_SUCCESS);
  ASSERT_EQ(Shown.size(), 1u);
  EXPECT_EQ(Shown[0], "form 1: 03:0:1=0 03:0:0=0");
  // Question 30 gets its open and close although it is missing from the line shown above.
  EXPECT_EQ(Log, (std::vector<std::string>{"open 30", "close 30", "end-display"}));
  EXPECT_EQ(LastForm.Flags, 0u);

  // A modal tag and a locked opcode in a form's scope become the form's flags.
  Answers = {Press(ActionExit)};
  EXPECT_EQ(Send(ModalSet), EFI_SUCCESS);
  EXPECT_EQ(LastForm.Flags, UINT32(FORM_DISPLAY_MODAL | FORM_DISPLAY_LOCKED));
}

TEST_F(FormBrowserRules, LeavingWithChangesAsksTheDisplay) {
  // Stay (0x10000): the form is shown again; then discard (1): nothing is routed.
  SaveAnswer = ActionNone;
  // Clearing the checkbox, extracted as 1, makes the form modified. The first exit is answered
  // with ActionNone and leads to the third showing, whose answer switches the reply to discard
  // before it exits. That gives two confirm-saves.
  Answers = {Choose(0x10, 0), Press(ActionExit), [&](FormDisplayForm *, FormDisplayUserInput *Input) {
               SaveAnswer = ActionDiscard;
               Input->Request = ActionExit;
             }};
  EXPECT_EQ(Send(ValuesSet), EFI_SUCCESS);
  EXPECT_EQ(std::count(Log.begin(), Log.end(), "confirm-save"), 2);
  for (const std::string &Line : Log) EXPECT_EQ(Line.rfind("route", 0), std::string::npos) << Line;
  EXPECT_EQ(Shown.size(), 3u);
}

TEST_F(FormBrowserRules, CallbacksReadTheEditCopyAndReenterThreeDeep) {
  // The action's callback reads the browser's copy of the current varstore, and opens the
  // nested form set again until three SendForm calls are active.
  int Depth = 0;
  std::vector<std::u16string> Read;
  OnCallback = [&](EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Question, EFI_BROWSER_ACTION_REQUEST *) {
    if (Action == EFI_BROWSER_ACTION_CHANGED && Question == 0x40 && Depth < 2) {
      // Raised before the nested Send, since the next callback runs inside that call. The chosen
      // action is pushed ahead of the queued exits, so each new level first picks it again. At
      // Depth 2 the third level stops nesting, and the three exits then unwind the levels from the
      // inside out.
      Depth++;
      Answers.push_front(Choose(0x40));
      EXPECT_EQ(Send(NestedSet), EFI_SUCCESS);
    }
    if (Action == EFI_BROWSER_ACTION_CHANGED && Question == 0x20) {
      // The returned string belongs to the caller and is freed here. A null result is recorded as
      // "<null>", so it fails the comparison instead of crashing the test.
      CHAR16 *Data = BrowserDataAccess(nullptr, nullptr, nullptr);
      Read.push_back(Data == nullptr ? u"<null>" : Data);
      if (Data != nullptr) PoolFree(Data);
    }
    return EFI_SUCCESS;
  };
  Answers = {Choose(0x40), Press(ActionExit), Press(ActionExit), Press(ActionExit)};
  EXPECT_EQ(Send(NestedSet), EFI_SUCCESS);
  EXPECT_EQ(Depth, 2);
  // Only the outermost SendForm ends the display; the two nested ones return without it.
  EXPECT_EQ(std::count(Log.begin(), Log.end(), "end-display"), 1);
  EXPECT_EQ(Log.back(), "end-display");

  // In the values form set, a callback sees the uncommitted copy of its one varstore.
  Log.clear();
  Answers = {Choose(0x13), Choose(0x20), Press(ActionExit)};
  EXPECT_EQ(Send(ValuesSet), EFI_SUCCESS);
  ASSERT_EQ(Read.size(), 1u);
  // Sixteen bytes make 32 digits with the highest offset first, so the extracted 00050001 stands
  // at the end and the bytes the driver did not supply are zero.
  EXPECT_EQ(Read[0], u"&OFFSET=0000&WIDTH=0010&VALUE=00000000000000000000000000050001");
}

TEST_F(FormBrowserRules, FormSetGotosSearchTheDatabaseByTheirDevicePathText) {
  Answers = {Choose(0x50), Press(ActionExit), Choose(0x51),     Press(ActionExit),
             Choose(0x52), Choose(0x53),      Press(ActionExit)};
  EXPECT_EQ(Send(GotosSet), EFI_SUCCESS);
  // Showings 0, 2 and 4 are the goto form itself. The gotos 50 and 51 open the values form set,
  // seen in 1 and 3 and left by an exit. The gotos 52 and 53 open nothing: 5 and 6 are the goto
  // form again, each with an outcome.
  ASSERT_EQ(Shown.size(), 7u);
  EXPECT_EQ(Shown[1].substr(0, 9), "form 1: 0");  // the values form set, nested
  EXPECT_NE(Shown[1].find("06:10"), std::string::npos);
  EXPECT_NE(Shown[3].find("06:10"), std::string::npos);  // the path text matched the driver's
  EXPECT_EQ(Shown[5].substr(0, 20), "form 1 (80000005): 0");
  EXPECT_EQ(Shown[6].substr(0, 20), "form 1 (80000003): 0");
  EXPECT_EQ(std::count(Log.begin(), Log.end(), "end-display"), 1);
}

TEST_F(FormBrowserRules, ChecksRefuseWarnAndHoldBackTheSubmit) {
  // 13 is inconsistent: refused, the check highlighted; 7 warns and is kept (and shows the
  // text that is suppressed unless the value is 7); 99 holds a no-submit-if: the submit is
  // refused; after a discard nothing is routed.
  // A value and an action come in two displays: a request of its own carries no value.
  Answers = {Choose(0x60, 13),    Choose(0x60, 7),      Choose(0x60, 99),
             Press(ActionSubmit), Press(ActionDiscard), Press(ActionExit)};
  EXPECT_EQ(Send(ChecksSet), EFI_SUCCESS);
  ASSERT_EQ(Shown.size(), 6u);
  EXPECT_EQ(Shown[0], "form 1: 07:60:0=1");
  // The refused 13 never reaches the form: the value is still 1 and there is no star.
  EXPECT_EQ(Shown[1], "form 1 (80000006): 07:60:0=1");
  EXPECT_EQ(Shown[2], "form 1* (80000007): 07:60:0=7 03:0:0=0");
  // 99 is 63 in hexadecimal. It is accepted without an outcome, since its check applies only to a
  // submit, and the text that needs a 7 is gone again.
  EXPECT_EQ(Shown[3], "form 1*: 07:60:0=63");
  EXPECT_EQ(Shown[4], "form 1* (80000002): 07:60:0=63");
  EXPECT_EQ(Shown[5], "form 1: 07:60:0=1");
  // Where a check fired, the focus is the check's own opcode rather than its question. In the
  // other showings after an input it is the numeric, and the first showing has no focus.
  EXPECT_EQ(FocusCode,
            (std::vector<uint8_t>{0, EFI_IFR_INCONSISTENT_IF_OP, EFI_IFR_WARNING_IF_OP, EFI_IFR_NUMERIC_OP,
                                  EFI_IFR_NO_SUBMIT_IF_OP, EFI_IFR_NUMERIC_OP}));
  for (const std::string &Line : Log) EXPECT_EQ(Line.rfind("route", 0), std::string::npos) << Line;
}

TEST_F(FormBrowserRules, PasswordsAreCheckedAgainstTheStoreOrByTheDriver) {
  // The driver refuses every text for the interactive password.
  UINT8 *Handed = nullptr;
  OnCallback = [&](EFI_BROWSER_ACTION Action, EFI_QUESTION_ID Question, EFI_BROWSER_ACTION_REQUEST *) {
    return Action == EFI_BROWSER_ACTION_CHANGING && Question == 0x71 ? EFI_NOT_READY : EFI_UNSUPPORTED;
  };
  std::vector<EFI_STATUS> Stored, Interactive;
  auto Check = [&](FormDisplayForm *Form, uint16_t Question, const char16_t *Text) {
    FormDisplayStatement *S = Find(Form, Question);
    // EFI_ABORTED is in none of the expected lists, so a missing statement or password check fails
    // the comparison.
    return S == nullptr || S->CheckPassword == nullptr ? EFI_ABORTED
                                                       : S->CheckPassword(Form, S, (CHAR16 *)Text);
  };
  Answers = {[&](FormDisplayForm *Form, FormDisplayUserInput *Input) {
               Stored = {Check(Form, 0x70, u""), Check(Form, 0x70, nullptr)};
               Interactive = {Check(Form, 0x71, u"secret")};
               // The new password "ab", as the display engine hands it over.
               Input->Chosen = Find(Form, 0x70);
               Input->NewValue.Kind = EFI_IFR_TYPE_STRING;
               // Six bytes: two characters and the terminator.
               Input->NewValue.Data = Handed = static_cast<UINT8 *>(PoolAllocZeroed(6));
               std::memcpy(Input->NewValue.Data, u"ab", 6);
               Input->NewValue.DataSize = 6;
             },
             [&](FormDisplayForm *Form, FormDisplayUserInput *Input) {
               // These checks run in the second showing, after "ab" was taken over but not
               // submitted, so they compare with the browser's edit copy and not with what the
               // driver holds.
               Stored.push_back(Check(Form, 0x70, u""));
               Stored.push_back(Check(Form, 0x70, u"ab"));
               Stored.push_back(Check(Form, 0x70, u"xy"));
               Input->Request = ActionDiscard | ActionExit;
             }};
  EXPECT_EQ(Send(PasswordsSet), EFI_SUCCESS);
  // While no password is set, the empty text and null both succeed. Once "ab" is set, the empty
  // text gives EFI_ALREADY_STARTED, the right text EFI_SUCCESS and a wrong one EFI_NOT_READY.
  EXPECT_EQ(Stored, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_SUCCESS, EFI_ALREADY_STARTED, EFI_SUCCESS,
                                             EFI_NOT_READY}));
  EXPECT_EQ(Interactive, (std::vector<EFI_STATUS>{EFI_NOT_READY}));
  EXPECT_NE(std::find(Log.begin(), Log.end(), "changing 71"), Log.end());
  // The engine's buffer passed to the browser, which freed it.
  EXPECT_EQ(Services.LivePool.count(Handed), 0u);
}

TEST_F(FormBrowserRules, HotKeysReachEveryForm) {
  EFI_INPUT_KEY F10 = {0x14, 0};
  EFI_INPUT_KEY F9 = {0x13, 0};
  ASSERT_EQ(Browser.Extension()->AddHotKey(&F10, ActionSubmit, 0, (CHAR16 *)u"F10=Save"), EFI_SUCCESS);
  ASSERT_EQ(Browser.Extension()->AddHotKey(&F9, ActionDefault, 0, (CHAR16 *)u"F9=Reset to Defaults"),
            EFI_SUCCESS);
  Answers = {Press(ActionDefault), Press(ActionExit)};
  // Loading defaults modifies the form, so the exit asks; discarding keeps the defaults from being
  // routed.
  SaveAnswer = ActionDiscard;
  EXPECT_EQ(Send(ValuesSet), EFI_SUCCESS);
  EXPECT_EQ(KeyCount, (std::vector<size_t>{2, 2}));
  // Standard defaults: the one-of's default option, the checkbox off.
  ASSERT_EQ(Shown.size(), 2u);
  // The numeric has no default for this store and keeps its extracted 5.
  EXPECT_EQ(Shown[1], "form 1*: 06:10:0=0 07:11:0=5 05:12:0=2 0f:13:0=0");

  // Manufacturing defaults: the options and checkboxes flagged for that store.
  Shown.clear();
  Answers = {[](FormDisplayForm *, FormDisplayUserInput *Input) {
               Input->Request = ActionDefault;
               Input->DefaultStore = EFI_HII_DEFAULT_CLASS_MANUFACTURING;
             },
             Press(ActionExit)};
  EXPECT_EQ(Send(ValuesSet), EFI_SUCCESS);
  ASSERT_EQ(Shown.size(), 2u);
  EXPECT_EQ(Shown[1], "form 1*: 06:10:0=1 07:11:0=5 05:12:0=1 0f:13:0=0");
}

// Defaults loaded from each store the engine names: standard from flags and DEFAULT 0,
// the others from their DEFAULT opcodes only; a store without any changes nothing.
TEST_F(FormBrowserRules, DefaultsOfEveryStore) {
  SaveAnswer = ActionDiscard;
  struct Case {
    UINT16 Store;
    const char *Shown;
  };
  // The expected values are hexadecimal: the numeric's a, 16 and 28 are 10, 22 and 40. Store 3 has
  // no defaults, so its form stays unstarred.
  for (const Case &C : {Case{EFI_HII_DEFAULT_CLASS_STANDARD, "form 1*: 06:50:0=0 07:51:0=a 05:52:0=1"},
                        {EFI_HII_DEFAULT_CLASS_SAFE, "form 1*: 06:50:0=1 07:51:0=16 05:52:0=3"},
                        {0x4000, "form 1*: 06:50:0=1 07:51:0=28 05:52:0=0"},
                        {3, "form 1: 06:50:0=1 07:51:0=5 05:52:0=0"}}) {
    SCOPED_TRACE(C.Store);
    // The checks below index from 0, so each case starts with an empty record. The values start
    // over as well, because the discard on exit leaves nothing behind and every SendForm extracts
    // anew.
    Shown.clear();
    Answers = {[&](FormDisplayForm *, FormDisplayUserInput *Input) {
                 Input->Request = ActionDefault;
                 Input->DefaultStore = C.Store;
               },
               Press(ActionExit)};
    EXPECT_EQ(Send(DefaultsSet), EFI_SUCCESS);
    ASSERT_EQ(Shown.size(), 2u);
    EXPECT_EQ(Shown[0], "form 1: 06:50:0=1 07:51:0=5 05:52:0=0");
    EXPECT_EQ(Shown[1], C.Shown);
  }
}

}  // namespace
