/*
 * Runs the iSCSI configuration form in process, with a scripted display in place of a user. The
 * constructor brings up the platform, browser, display, controllers, attempt slots and form in
 * that order, and the destructor unloads the form first. Run passes its steps to the browser: at
 * each display ShowForm records the form and lets the next step fill in the user's input. The
 * keyword calls, Route and Extract reach the same form without a display. The callbacks take no
 * context argument, so they find their session through gSession, and two sessions must not be
 * alive at once.
 */
#include "IScsiFormSession.h"

#include <Library/DevicePathLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <cstring>

namespace tarnwick_form_test {

namespace {

FormSession *gSession = nullptr;

EFI_STATUS EFIAPI ShowForm(FormDisplayForm *Form, FormDisplayUserInput *Input) {
  Shown View = host_form_browser::CaptureShownForm(Form);
  // Recorded before the script is looked at, so the form shown after the last step is in Displays
  // too.
  gSession->Displays.push_back(View);
  if (gSession->Next >= gSession->Script.size()) {
    Input->Request = ActionExit;  // the script is done: leave the browser
    return EFI_SUCCESS;
  }
  // Next moves on before the step runs, so a failed step counts as used. Its false return closes
  // the browser, and Run then reports the steps behind it as left over.
  if (!gSession->Script[gSession->Next++](View, Input)) Input->Request = ActionExit;
  return EFI_SUCCESS;
}
VOID EFIAPI EndDisplay() {}
UINTN EFIAPI ConfirmSave() {
  return ActionDiscard;
}

VOID RecordPopup(CONST CHAR16 *Text) {
  gSession->Popups.push_back(reinterpret_cast<const char16_t *>(Text));
}

// Two lower-case digits for each byte, high half first and in memory order: {0x0A, 0xBB} gives
// "0abb".
std::u16string Hex(const uint8_t *P, size_t N) {
  static const char16_t D[] = u"0123456789abcdef";
  std::u16string Out;
  for (size_t I = 0; I < N; I++) {
    Out += D[P[I] >> 4];
    Out += D[P[I] & 15];
  }
  return Out;
}

EFI_CONFIG_KEYWORD_HANDLER_PROTOCOL *Keywords() {
  VOID *Interface = nullptr;
  EXPECT_EQ(gBS->LocateProtocol(&gEfiConfigKeywordHandlerProtocolGuid, nullptr, &Interface), EFI_SUCCESS);
  return static_cast<EFI_CONFIG_KEYWORD_HANDLER_PROTOCOL *>(Interface);
}

// The PATH element of a keyword string is the device path's bytes as hex digits, here 24 bytes and
// so 48 digits.
std::u16string FormPathHex() {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(mCallbackInfo->DriverHandle, &gEfiDevicePathProtocolGuid, (VOID **)&Path),
            EFI_SUCCESS);
  return Hex(reinterpret_cast<const uint8_t *>(Path), 24);
}

}  // namespace

std::u16string U16(const std::string &Text) {
  return host::Ucs2FromUtf8(Text);
}
std::string U8(const std::u16string &Text) {
  return host::Utf8FromUcs2(Text);
}
// Stops at the null or after Chars characters, so a field filled to its end without a null is read
// no further than its array.
std::u16string FieldText(const CHAR16 *Field, size_t Chars) {
  std::u16string Out;
  for (size_t I = 0; I < Chars && Field[I] != 0; I++) Out += static_cast<char16_t>(Field[I]);
  return Out;
}

FormSession::FormSession(std::vector<std::vector<uint8_t>> Macs, bool WithName) {
  gImageHandle = Platform.P->FirmwareHandle();
  gST = Platform.P->SystemTable();
  // The device-path library keeps the interfaces it found: none of an earlier session.
  mDevicePathLibDevicePathUtilities = nullptr;
  mDevicePathToText = nullptr;
  EXPECT_EQ(Devices.Install(gBS), EFI_SUCCESS) << Devices.Error;
  Browser = std::make_unique<host_form_browser::FormBrowser>(gBS);
  EXPECT_EQ(Browser->Install(nullptr), EFI_SUCCESS);
  Display = {ShowForm, EndDisplay, ConfirmSave};
  EXPECT_EQ(Platform.P->InstallProtocol(&DisplayHandle, gFormDisplayProtocolGuid, &Display), EFI_SUCCESS);
  // Looks up the HII protocols and keeps them in globals such as gHiiConfigRouting, which Extract
  // uses. They have to be installed by now.
  UefiHiiServicesLibConstructor(gImageHandle, gST);
  // Set ahead of the pop-up hook and of the form code below, because RecordPopup dereferences it.
  gSession = this;
  gIScsiFormPopup = RecordPopup;
  uint8_t Device = 3;
  for (auto &Mac : Macs) {
    Nics.push_back(std::make_unique<tarnwick_test::FakeNic>(Mac, 0, Device++));
    UINT8 Index = 0;
    EXPECT_EQ(IScsiAddNic(Nics.back()->Handle, &Index), EFI_SUCCESS);
    mPrivate->ActiveNicIndex = Index;
  }
  // The loop leaves the last controller active. The first one, index 1, is made active again
  // before the slots and the form are set up.
  if (!Macs.empty()) mPrivate->ActiveNicIndex = 1;
  if (WithName) {
    char Name[] = "iqn.2026-12.test:initiator";
    // The size includes the terminating null: 26 characters and one more make 27.
    UINTN Size = sizeof(Name);
    EXPECT_EQ(IScsiSetInitiatorName(&gIScsiInitiatorName, &Size, Name), EFI_SUCCESS);
  }
  EXPECT_EQ(IScsiCreateAttempts(kIScsiMaxAttempts), EFI_SUCCESS);
  EXPECT_EQ(IScsiFormInit(gImageHandle), EFI_SUCCESS);
  EXPECT_EQ(IScsiFormBuildKeywords(), EFI_SUCCESS);
}

FormSession::~FormSession() {
  IScsiFormUnload();
  Nics.clear();
  gIScsiFormPopup = nullptr;
  gSession = nullptr;
  Browser.reset();
  // Display is a member of this object, so its interface has to leave the protocol database before
  // the object's memory goes.
  gBS->UninstallMultipleProtocolInterfaces(DisplayHandle, &gFormDisplayProtocolGuid, &Display, nullptr);
  // These globals outlive the session. Cleared, they cannot lead the next session to protocols of
  // this one's platform.
  gHiiDatabase = nullptr;
  gHiiString = nullptr;
  gHiiConfigRouting = nullptr;
  mDevicePathLibDevicePathUtilities = nullptr;
  mDevicePathToText = nullptr;
}

// Starts with an empty Displays list and the first step, but keeps Popups, which gathers texts
// over several runs until a test clears it.
EFI_STATUS FormSession::Run(std::vector<Step> Steps) {
  Displays.clear();
  Script = std::move(Steps);
  Next = 0;
  EFI_FORM_BROWSER2_PROTOCOL *Form = Browser->Protocol();
  EFI_HII_HANDLE Handle = mCallbackInfo->RegisteredHandle;
  EFI_GUID Guid = IScsiConfigFormSetGuid;
  EFI_BROWSER_ACTION_REQUEST Request = 0;
  EFI_STATUS Status = Form->SendForm(Form, &Handle, 1, &Guid, kFormMain, nullptr, &Request);
  EXPECT_EQ(Next, Script.size()) << "steps left over";
  return Status;
}

// A string value is sent as four hex digits for each character, high byte first: "ab" becomes
// 00610062. Progress and Error are dropped, so a caller sees the status alone.
EFI_STATUS FormSession::SetKeyword(const std::string &Keyword, const std::u16string &Text) {
  std::u16string Value;
  for (char16_t C : Text) {
    uint8_t B[2] = {static_cast<uint8_t>(C >> 8), static_cast<uint8_t>(C)};
    Value += Hex(B, 2);
  }
  std::u16string All =
      u"NAMESPACE=x-UEFI-ns&PATH=" + FormPathHex() + u"&KEYWORD=" + U16(Keyword) + u"&VALUE=" + Value;
  EFI_STRING Progress = nullptr;
  UINT32 Error = 0;
  return Keywords()->SetData(Keywords(), reinterpret_cast<CHAR16 *>(All.data()), &Progress, &Error);
}

// Sends the low Width bytes, highest first: 0x1234 with Width 2 gives 1234, and with Width 1 gives
// 34. Width must not exceed 8, the bytes of Value.
EFI_STATUS FormSession::SetKeywordNumber(const std::string &Keyword, uint64_t Value, unsigned Width) {
  std::vector<uint8_t> Big;
  for (unsigned I = Width; I-- > 0;) Big.push_back(static_cast<uint8_t>(Value >> (8 * I)));
  std::u16string All = u"NAMESPACE=x-UEFI-ns&PATH=" + FormPathHex() + u"&KEYWORD=" + U16(Keyword) +
                       u"&VALUE=" + Hex(Big.data(), Big.size());
  EFI_STRING Progress = nullptr;
  UINT32 Error = 0;
  return Keywords()->SetData(Keywords(), reinterpret_cast<CHAR16 *>(All.data()), &Progress, &Error);
}

// Text and Number are two readings of the same hex digits, and either may be null. Ask for Number
// on numeric keywords only, since stoull throws when the digits exceed 64 bits. If GetData fails,
// the outputs stay as they were.
EFI_STATUS FormSession::GetKeyword(const std::string &Keyword, std::u16string *Text, uint64_t *Number,
                                   bool *ReadOnly) {
  std::u16string Request = u"PATH=" + FormPathHex() + u"&KEYWORD=" + U16(Keyword);
  std::u16string Namespace = u"x-UEFI-ns";
  EFI_STRING Progress = nullptr, Results = nullptr;
  UINT32 Error = 0;
  EFI_STATUS Status =
      Keywords()->GetData(Keywords(), reinterpret_cast<CHAR16 *>(Namespace.data()),
                          reinterpret_cast<CHAR16 *>(Request.data()), &Progress, &Error, &Results);
  if (EFI_ERROR(Status)) return Status;
  std::u16string Out(reinterpret_cast<char16_t *>(Results));
  gBS->FreePool(Results);
  size_t At = Out.find(u"&VALUE=");
  EXPECT_NE(At, std::u16string::npos);
  std::u16string Value = Out.substr(At + 7);
  // After the 7 characters of "&VALUE=" the value runs to the next '&' or the end. From
  // "01&READONLY" End is 2, the value is "01" and ReadOnly is true.
  size_t End = Value.find(u'&');
  if (ReadOnly != nullptr) *ReadOnly = End != std::u16string::npos && Value.substr(End) == u"&READONLY";
  if (End != std::u16string::npos) Value = Value.substr(0, End);
  if (Text != nullptr) {
    Text->clear();
    for (size_t I = 0; I + 4 <= Value.size(); I += 4) {
      Text->push_back(static_cast<char16_t>(std::stoul(U8(Value.substr(I, 4)), nullptr, 16)));
    }
  }
  if (Number != nullptr) *Number = Value.empty() ? 0 : std::stoull(U8(Value), nullptr, 16);
  return Status;
}

EFI_STATUS FormSession::Route(const std::vector<std::pair<size_t, std::vector<uint8_t>>> &Blocks) {
  EFI_GUID Guid = IScsiConfigFormSetGuid;
  CHAR16 *Header = BuildConfigHeader(&Guid, u"ISCSI_CONFIG_IFR_NVDATA", mCallbackInfo->DriverHandle);
  std::u16string Text(reinterpret_cast<char16_t *>(Header));
  gBS->FreePool(Header);
  char Buffer[64];
  for (auto &[Offset, Bytes] : Blocks) {
    snprintf(Buffer, sizeof(Buffer), "&OFFSET=%zx&WIDTH=%zx&VALUE=", Offset, Bytes.size());
    Text += U16(Buffer);
    // Bytes is in memory order, while VALUE is written as a number with its highest byte first:
    // {0x34, 0x12} is sent as 1234. OFFSET and WIDTH are hex as well.
    std::vector<uint8_t> Reversed(Bytes.rbegin(), Bytes.rend());
    Text += Hex(Reversed.data(), Reversed.size());
  }
  EFI_STRING Progress = nullptr;
  return mCallbackInfo->ConfigAccess.RouteConfig(&mCallbackInfo->ConfigAccess,
                                                 reinterpret_cast<CHAR16 *>(Text.data()), &Progress);
}

EFI_STATUS FormSession::Extract(IScsiConfigIfrNvData *Data) {
  EFI_GUID Guid = IScsiConfigFormSetGuid;
  CHAR16 *Header = BuildConfigHeader(&Guid, u"ISCSI_CONFIG_IFR_NVDATA", mCallbackInfo->DriverHandle);
  EFI_STRING Progress = nullptr, Results = nullptr;
  EFI_STATUS Status =
      mCallbackInfo->ConfigAccess.ExtractConfig(&mCallbackInfo->ConfigAccess, Header, &Progress, &Results);
  gBS->FreePool(Header);
  if (EFI_ERROR(Status)) return Status;
  UINTN Size = sizeof(*Data);
  // A pattern other than zero makes bytes that ConfigToBlock does not write stand out from fields
  // that are really zero.
  memset(Data, 0xA5, sizeof(*Data));
  Status = gHiiConfigRouting->ConfigToBlock(gHiiConfigRouting, Results, reinterpret_cast<UINT8 *>(Data),
                                            &Size, &Progress);
  gBS->FreePool(Results);
  return Status;
}

std::vector<uint8_t> FormSession::Variable(const std::u16string &Name, const EFI_GUID &Guid) {
  UINTN Size = 0;
  std::u16string N = Name;
  // Asked with size 0, an existing variable answers that the buffer is too small and gives its
  // size. Other answers, such as not found, yield an empty vector.
  EFI_STATUS Status = gRT->GetVariable(reinterpret_cast<CHAR16 *>(N.data()), const_cast<EFI_GUID *>(&Guid),
                                       nullptr, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return {};
  std::vector<uint8_t> Data(Size);
  gRT->GetVariable(reinterpret_cast<CHAR16 *>(N.data()), const_cast<EFI_GUID *>(&Guid), nullptr, &Size,
                   Data.data());
  return Data;
}

IScsiAttemptRecord FormSession::Attempt(uint8_t Index) {
  IScsiAttemptRecord Record{};
  auto Data = Variable(U16("Attempt " + std::to_string(Index)), gEfiIScsiInitiatorNameProtocolGuid);
  // A missing variable or one of another size leaves the record all zeros, so InUse reads false.
  if (Data.size() == sizeof(Record)) memcpy(&Record, Data.data(), sizeof(Record));
  return Record;
}

Step FormSession::Pick(const std::string &Prompt) {
  return [Prompt](const Shown &View, FormDisplayUserInput *Input) {
    for (size_t I = 0; I < View.Prompts.size(); I++) {
      // Prompts, QuestionIds and Statements run in parallel. Id 0 marks a statement that is no
      // question, so plain text with the same prompt is passed over.
      if (View.Prompts[I] == Prompt && View.QuestionIds[I] != 0) {
        Input->Chosen = View.Statements[I];
        return true;
      }
    }
    ADD_FAILURE() << "no question \"" << Prompt << "\" on form " << View.FormId;
    return false;
  };
}

Step FormSession::PickId(uint16_t Id) {
  return [Id](const Shown &View, FormDisplayUserInput *Input) {
    for (size_t I = 0; I < View.QuestionIds.size(); I++) {
      if (View.QuestionIds[I] == Id) {
        Input->Chosen = View.Statements[I];
        return true;
      }
    }
    ADD_FAILURE() << "no question " << Id << " on form " << View.FormId;
    return false;
  };
}

Step FormSession::TypeText(uint16_t Id, const std::u16string &Text) {
  return [Id, Text](const Shown &View, FormDisplayUserInput *Input) {
    for (size_t I = 0; I < View.Statements.size(); I++) {
      if (View.QuestionIds[I] != Id) continue;
      // Bytes including the null: "1" takes 4. DataSize has 16 bits, so a text may have at most
      // 32766 characters.
      size_t Size = (Text.size() + 1) * sizeof(char16_t);
      VOID *Data = nullptr;
      if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Data))) return false;
      memcpy(Data, Text.c_str(), Size);
      Input->Chosen = View.Statements[I];
      Input->NewValue.Kind = EFI_IFR_TYPE_STRING;
      Input->NewValue.Data = static_cast<UINT8 *>(Data);
      Input->NewValue.DataSize = static_cast<UINT16>(Size);
      return true;
    }
    ADD_FAILURE() << "no question " << Id << " on form " << View.FormId;
    return false;
  };
}

Step FormSession::SetNumber(uint16_t Id, uint64_t Value, uint8_t Type) {
  return [Id, Value, Type](const Shown &View, FormDisplayUserInput *Input) {
    for (size_t I = 0; I < View.Statements.size(); I++) {
      if (View.QuestionIds[I] != Id) continue;
      Input->Chosen = View.Statements[I];
      Input->NewValue.Kind = Type;
      Input->NewValue.Scalar.u64 = Value;
      return true;
    }
    ADD_FAILURE() << "no question " << Id << " on form " << View.FormId;
    return false;
  };
}

Step FormSession::Leave() {
  return [](const Shown &, FormDisplayUserInput *Input) {
    // Leaves the shown form only, where the ActionExit in ShowForm ends the whole browser run.
    Input->Request = ActionFormExit;
    return true;
  };
}

Step FormSession::Expect(std::function<void(const Shown &)> Check, Step Next) {
  // Check and Next share one display and count as one step. A failed EXPECT in Check does not keep
  // Next from running.
  return [Check, Next](const Shown &View, FormDisplayUserInput *Input) {
    Check(View);
    return Next(View, Input);
  };
}

}  // namespace tarnwick_form_test
