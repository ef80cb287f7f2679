// What a scripted display was shown of one form: for tests that drive the stand-in form
// browser and pick statements by their prompt or question id.
#pragma once

#include <HostPlatform/Platform.h>
#include <Library/BaseLib.h>
#include <Library/HiiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/FormDisplay.h>

#include <string>
#include <vector>

namespace host_form_browser {

struct ShownForm {
  uint16_t FormId = 0;
  EFI_HII_HANDLE Handle = nullptr;
  std::vector<std::string> Prompts;   // every statement's prompt, UTF-8
  std::vector<uint16_t> QuestionIds;  // 0 for statements without one
  std::vector<FormDisplayStatement *> Statements;
  uint32_t Outcome = 0;
};

// The prompt of the statement whose opcode is Op ("" when it has none).
inline std::string ShownPrompt(EFI_HII_HANDLE Handle, const uint8_t *Op) {
  if ((Op[1] & 0x7F) < 4) return "";
  EFI_STRING_ID Id = static_cast<EFI_STRING_ID>(Op[2] | Op[3] << 8);
  CHAR16 *Text = HiiStringFetch(Handle, Id, nullptr);
  if (Text == nullptr) return "";
  std::string Utf8 = host::Utf8FromUcs2(std::u16string(reinterpret_cast<char16_t *>(Text)));
  gBS->FreePool(Text);
  return Utf8;
}

// Every statement of Form but the labels, with its prompt and question id.
inline ShownForm CaptureShownForm(const FormDisplayForm *Form) {
  ShownForm View;
  View.FormId = Form->FormId;
  View.Handle = Form->HiiHandle;
  View.Outcome = Form->Outcome;
  for (LIST_ENTRY *L = Form->Items.ForwardLink; L != &Form->Items; L = L->ForwardLink) {
    auto *S = BASE_CR(L, FormDisplayStatement, Link);
    const uint8_t *Op = reinterpret_cast<const uint8_t *>(S->OpCode);
    if (Op[0] == EFI_IFR_GUID_OP) continue;  // labels
    View.Prompts.push_back(ShownPrompt(Form->HiiHandle, Op));
    bool Question = (Op[1] & 0x7F) >= 8 && Op[0] != EFI_IFR_TEXT_OP && Op[0] != EFI_IFR_SUBTITLE_OP;
    View.QuestionIds.push_back(Question ? static_cast<uint16_t>(Op[6] | Op[7] << 8) : 0);
    View.Statements.push_back(S);
  }
  return View;
}

}  // namespace host_form_browser
