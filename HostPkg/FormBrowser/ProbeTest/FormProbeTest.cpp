// The probe image (ZornPkg/TestImages/FormProbe) on the host platform with the stand-in
// browser and a scripted display: its generated forms and strings register through the
// HII library, the browser reads the varstore through its ExtractConfig, and a changed
// question reaches its RouteConfig, each step logged on the debug port.
#include <HostDevices/MachineDevices.h>
#include <HostFormBrowser/FormBrowser.h>
#include <HostPlatform/Platform.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> gShown;
int gStep = 0;

// The statement record of a question of the form.
FormDisplayStatement *Question(FormDisplayForm *Form, uint16_t Id) {
  for (LIST_ENTRY *L = Form->Items.ForwardLink; L != &Form->Items; L = L->ForwardLink) {
    auto *S = reinterpret_cast<FormDisplayStatement *>(reinterpret_cast<uint8_t *>(L) -
                                                       OFFSET_OF(FormDisplayStatement, Link));
    const uint8_t *Op = reinterpret_cast<const uint8_t *>(S->OpCode);
    if ((Op[1] & 0x7F) >= 8 && Op[0] != EFI_IFR_TEXT_OP && uint16_t(Op[6] | Op[7] << 8) == Id) return S;
  }
  return nullptr;
}

// Shows the main form three times: the numeric set to 7, a submit, the exit.
EFI_STATUS EFIAPI ShowForm(FormDisplayForm *Form, FormDisplayUserInput *Input) {
  std::string Line = "form " + std::to_string(Form->FormId) + ":";
  for (LIST_ENTRY *L = Form->Items.ForwardLink; L != &Form->Items; L = L->ForwardLink) {
    auto *S = reinterpret_cast<FormDisplayStatement *>(reinterpret_cast<uint8_t *>(L) -
                                                       OFFSET_OF(FormDisplayStatement, Link));
    char Word[16];
    std::snprintf(Word, sizeof(Word), " %02x", reinterpret_cast<const uint8_t *>(S->OpCode)[0]);
    Line += Word;
  }
  gShown.push_back(Line);
  switch (gStep++) {
    case 0:
      Input->Chosen = Question(Form, 0x101);
      Input->NewValue.Kind = EFI_IFR_TYPE_NUM_SIZE_16;
      Input->NewValue.Scalar.u16 = 7;
      return Input->Chosen != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
    case 1:
      Input->Request = ActionSubmit;
      return EFI_SUCCESS;
    default:
      Input->Request = ActionExit;
      return EFI_SUCCESS;
  }
}
VOID EFIAPI EndDisplay() {}
UINTN EFIAPI ConfirmSave() {
  return ActionDiscard;
}

TEST(FormProbe, RegistersItsFormsAndRoutesAChangedQuestion) {
  host::Platform Platform;
  host_devices::MachineDevices Devices;
  ASSERT_EQ(Devices.Install(Platform.BootServices()), EFI_SUCCESS) << Devices.Error;
  host_form_browser::FormBrowser Browser(Platform.BootServices());
  ASSERT_EQ(Browser.Install(nullptr), EFI_SUCCESS);
  FormDisplayProtocol Display = {ShowForm, EndDisplay, ConfirmSave};
  EFI_HANDLE DisplayHandle = nullptr;
  ASSERT_EQ(Platform.InstallProtocol(&DisplayHandle, gFormDisplayProtocolGuid, &Display), EFI_SUCCESS);

  host::RunResult Result = Platform.RunImageFile(FORM_PROBE);
  ASSERT_FALSE(Result.Failed) << Result.FailureText;
  EXPECT_EQ(Result.Status, EFI_SUCCESS);
  // Subtitle, checkbox, numeric, one-of, string, password, date, time, ordered list,
  // action, goto, reset, the grayed-out text; the suppressed text is not shown.
  ASSERT_EQ(gShown.size(), 3u);
  EXPECT_EQ(gShown[0], "form 1: 02 06 07 05 1c 08 1a 1b 23 0c 0f 0d 03");
  const std::string &Log = Platform.DebugLog();
  std::vector<std::string> Lines;
  for (size_t At = 0, End; (End = Log.find('\n', At)) != std::string::npos; At = End + 1) {
    std::string Line = Log.substr(At, End - At);
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    if (Line.rfind("FormProbe: ", 0) == 0) Lines.push_back(Line.substr(11));
  }
  ASSERT_GE(Lines.size(), 14u) << Log;
  EXPECT_EQ(Lines[0], "extract Success");
  // FORM_OPEN (3) to each of the ten callback questions, in form order.
  for (unsigned I = 0; I < 10; I++) {
    char Expected[64];
    std::snprintf(Expected, sizeof(Expected), "callback 3 question 0x%x", 0x100 + I);
    EXPECT_EQ(Lines[1 + I].rfind(Expected, 0), 0u) << Lines[1 + I];
  }
  EXPECT_EQ(Lines[11].rfind("callback 0 question 0x101 type 1 value 0x7", 0), 0u) << Lines[11];
  EXPECT_EQ(Lines[12].rfind("callback 1 question 0x101", 0), 0u) << Lines[12];
  EXPECT_EQ(Lines[13], "route Success");
  EXPECT_EQ(Lines.back(), "SendForm Success, action request 0");
}

}  // namespace
