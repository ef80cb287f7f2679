// A scripted display engine for the setup tests: it installs the display interface the
// form browser draws through and answers each form shown with the next step of the
// "SetupScript" variable (ASCII, steps separated by ";"):
//   choose ID [VALUE]  the question ID, with VALUE (a byte) for a value question
//   goto               the form's first goto (gotos may have no question id)
//   submit             submit the changes
//   formexit           leave the form (back to the form that led to it)
//   exit               leave the browser
// Every form shown is logged with its question ids, as
//   "SetupScript: form 0xFORM of SET: 0xID 0xID ..." (continued on lines starting
//   "SetupScript:+"). When the steps run out, the browser is left. Not a deliverable.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/FormDisplay.h>

namespace {

constexpr EFI_GUID kScriptGuid = {0x5A6F726E, 0x5353, 0x0000, {0, 0, 0, 0, 0, 0, 0, 1}};
CHAR8 mScript[512];
UINTN mAt = 0;

FormDisplayStatement *StatementOf(LIST_ENTRY *Link) {
  return reinterpret_cast<FormDisplayStatement *>(reinterpret_cast<UINT8 *>(Link) -
                                                  OFFSET_OF(FormDisplayStatement, Link));
}

// The question id of a statement, 0 for one without a question.
UINT16 QuestionIdOf(FormDisplayStatement *S) {
  CONST UINT8 *Op = reinterpret_cast<CONST UINT8 *>(S->OpCode);
  static CONST UINT8 Questions[] = {EFI_IFR_ONE_OF_OP,      EFI_IFR_CHECKBOX_OP, EFI_IFR_NUMERIC_OP,
                                    EFI_IFR_PASSWORD_OP,    EFI_IFR_ACTION_OP,   EFI_IFR_REF_OP,
                                    EFI_IFR_DATE_OP,        EFI_IFR_TIME_OP,     EFI_IFR_STRING_OP,
                                    EFI_IFR_ORDERED_LIST_OP};
  if ((Op[1] & 0x7F) < 8) return 0;
  for (UINT8 Kind : Questions) {
    if (Op[0] == Kind) return (UINT16)(Op[6] | Op[7] << 8);
  }
  return 0;
}

UINT64 Number(CONST CHAR8 **Text) {
  while (**Text == ' ') (*Text)++;
  UINT64 Value = 0;
  UINTN Base = 10;
  if ((*Text)[0] == '0' && ((*Text)[1] == 'x' || (*Text)[1] == 'X')) {
    Base = 16;
    *Text += 2;
  }
  for (;; (*Text)++) {
    CHAR8 C = **Text;
    UINTN Digit = C >= '0' && C <= '9'   ? (UINTN)(C - '0')
                  : C >= 'a' && C <= 'f' ? (UINTN)(C - 'a' + 10)
                  : C >= 'A' && C <= 'F' ? (UINTN)(C - 'A' + 10)
                                         : 99;
    if (Digit >= Base) return Value;
    Value = Value * Base + Digit;
  }
}

// The debug port takes lines of up to 255 characters: the ids go out 16 a line, each
// line after the first starting "SetupScript:+".
VOID LogForm(FormDisplayForm *Form) {
  DEBUG((DEBUG_INFO, "SetupScript: form 0x%x of %g:", (UINT32)Form->FormId, &Form->FormSetGuid));
  CHAR8 Line[16 * 7 + 1];
  UINTN Used = 0;
  BOOLEAN First = TRUE;
  LIST_ENTRY *L = Form->Items.ForwardLink;
  while (TRUE) {
    UINT16 Id = L != &Form->Items ? QuestionIdOf(StatementOf(L)) : 0;
    if (Id != 0) {
      CONST CHAR8 Hex[] = "0123456789abcdef";
      Line[Used++] = ' ';
      Line[Used++] = '0';
      Line[Used++] = 'x';
      for (INTN Shift = 12; Shift >= 0; Shift -= 4) Line[Used++] = Hex[(Id >> Shift) & 0xF];
    }
    if (Used == sizeof(Line) - 1 || L == &Form->Items) {
      Line[Used] = 0;
      if (First) {
        DEBUG((DEBUG_INFO, "%a\n", Line));
      } else if (Used != 0) {
        DEBUG((DEBUG_INFO, "SetupScript:+%a\n", Line));
      }
      First = FALSE;
      Used = 0;
    }
    if (L == &Form->Items) break;
    L = L->ForwardLink;
  }
}

EFI_STATUS EFIAPI ShowForm(FormDisplayForm *Form, FormDisplayUserInput *Input) {
  LogForm(Form);
  CONST CHAR8 *Step = mScript + mAt;
  while (*Step == ' ' || *Step == ';') Step++;
  if (*Step == 0) {
    Input->Request = ActionExit;
    return EFI_SUCCESS;
  }
  CONST CHAR8 *Next = Step;
  while (*Next != 0 && *Next != ';') Next++;
  mAt = (UINTN)(Next - mScript);
  if (AsciiCompareN(Step, "exit", 4) == 0) {
    Input->Request = ActionExit;
    return EFI_SUCCESS;
  }
  if (AsciiCompareN(Step, "submit", 6) == 0) {
    Input->Request = ActionSubmit;
    return EFI_SUCCESS;
  }
  if (AsciiCompareN(Step, "formexit", 8) == 0) {
    Input->Request = ActionFormExit;
    return EFI_SUCCESS;
  }
  if (AsciiCompareN(Step, "goto", 4) == 0) {
    // The first goto of the form, question id or not.
    for (LIST_ENTRY *L = Form->Items.ForwardLink; L != &Form->Items; L = L->ForwardLink) {
      FormDisplayStatement *S = StatementOf(L);
      if (reinterpret_cast<CONST UINT8 *>(S->OpCode)[0] != EFI_IFR_REF_OP) continue;
      Input->Chosen = S;
      Input->NewValue.Kind = S->Value.Kind;
      return EFI_SUCCESS;
    }
    DEBUG((DEBUG_INFO, "SetupScript: no goto\n"));
    Input->Request = ActionExit;
    return EFI_SUCCESS;
  }
  if (AsciiCompareN(Step, "choose", 6) != 0) return EFI_INVALID_PARAMETER;
  CONST CHAR8 *Args = Step + 6;
  UINT16 Id = (UINT16)Number(&Args);
  while (*Args == ' ') Args++;
  BOOLEAN HasValue = *Args >= '0' && *Args <= '9';
  UINT64 Value = HasValue ? Number(&Args) : 0;
  for (LIST_ENTRY *L = Form->Items.ForwardLink; L != &Form->Items; L = L->ForwardLink) {
    FormDisplayStatement *S = StatementOf(L);
    if (QuestionIdOf(S) != Id) continue;
    Input->Chosen = S;
    Input->NewValue.Kind = S->Value.Kind;
    if (HasValue) Input->NewValue.Scalar.u64 = Value;
    return EFI_SUCCESS;
  }
  DEBUG((DEBUG_INFO, "SetupScript: no question 0x%x\n", (UINT32)Id));
  Input->Request = ActionExit;
  return EFI_SUCCESS;
}

VOID EFIAPI EndDisplay() {}

UINTN EFIAPI ConfirmSave() {
  return ActionDiscard;
}

FormDisplayProtocol mDisplay = {ShowForm, EndDisplay, ConfirmSave};

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  UINTN Size = sizeof(mScript) - 1;
  EFI_GUID Guid = kScriptGuid;
  if (EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(u"SetupScript"), &Guid, nullptr, &Size, mScript)))
    Size = 0;
  mScript[Size] = 0;
  EFI_HANDLE Handle = nullptr;
  return gBS->InstallMultipleProtocolInterfaces(&Handle, &gFormDisplayProtocolGuid, &mDisplay, nullptr);
}
