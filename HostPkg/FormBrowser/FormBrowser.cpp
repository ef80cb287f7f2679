// The stand-in form browser: SendForm over package lists of the HII database, values of
// buffer varstores kept as a committed and an edit copy, callbacks to configuration
// access, and one ShowForm of the display engine per form shown.
#include <HostFormBrowser/FormBrowser.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DevicePathToText.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiString.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ConfigText.h"
#include "FormSet.h"

namespace host_form_browser {

namespace {

constexpr UINTN FormSignature = SIGNATURE_32('F', 'F', 'R', 'M');
constexpr UINT32 OutcomeDevicePathFailed = 0x80000005;
// The outcomes of the checks of questions, with the check's opcode as the highlight.
constexpr UINT32 OutcomeNoSubmit = 0x80000002;
constexpr UINT32 OutcomeInconsistent = 0x80000006;
constexpr UINT32 OutcomeWarning = 0x80000007;
constexpr UINT32 OutcomeNoSubmitOnLeave = 0x80000008;
constexpr size_t MaxDepth = 8;  // nested SendForm calls

std::u16string Utf16(const CHAR16 *Text) {
  return Text == nullptr ? std::u16string() : std::u16string(Text);
}

}  // namespace

struct HotKey {
  EFI_INPUT_KEY Key;
  UINT32 Action;
  UINT16 DefaultId;
  std::u16string Help;
};

// One SendForm: the package list, its form set as last read, and the values.
struct Session {
  EFI_HII_HANDLE Handle = nullptr;
  EFI_GUID FormSetGuid{};
  std::vector<uint8_t> Package;  // the forms package the form set was read from
  FormSet Set;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = nullptr;
  std::vector<uint8_t> Path;  // the driver handle's device path
  struct Values {
    std::vector<uint8_t> Committed, Edit;
  };
  std::map<EFI_VARSTORE_ID, Values> Stores;
  std::map<EFI_QUESTION_ID, uint64_t> Unstored;   // questions without storage
  std::vector<EFI_QUESTION_ID> ChangedQuestions;  // changed since the last submit
  bool ResetOnSubmit = false;
  std::vector<uint8_t> FailedCheck;  // the check opcode the next display highlights
  // The screen area the caller gave, handed to the display engine with each form; a form
  // set opened by a goto inherits its opener's.
  bool HasScreen = false;
  EFI_SCREEN_DESCRIPTOR Screen{};
};

struct BrowserState {
  EFI_BOOT_SERVICES *Bs = nullptr;
  EFI_FORM_BROWSER2_PROTOCOL Protocol{};
  FormBrowserExtensionProtocol Extension{};
  std::vector<HotKey> HotKeys;
  std::vector<Session *> Sessions;
  bool ResetRequired = false;

  EFI_HII_DATABASE_PROTOCOL *Database();
  FormDisplayProtocol *Display();
  EFI_STATUS SendForm(EFI_HII_HANDLE *Handles, UINTN Count, const EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                      const EFI_SCREEN_DESCRIPTOR *Screen, EFI_BROWSER_ACTION_REQUEST *ActionRequest);
  EFI_STATUS Run(Session &S, EFI_FORM_ID FormId, EFI_BROWSER_ACTION_REQUEST *ActionRequest);
  bool Read(Session &S, std::string &Error);
  void Open(Session &S);
  void Submit(Session &S);
  EFI_STATUS Callback(Session &S, EFI_BROWSER_ACTION Action, const Statement &Q, EFI_IFR_TYPE_VALUE *Value,
                      EFI_BROWSER_ACTION_REQUEST *Request);
  uint64_t ValueOf(Session &S, const Statement &Q);
  void Store(Session &S, const Statement &Q, const uint8_t *Bytes, size_t Size);
  bool Evaluate(Session &S, const Condition &C);
  bool Holds(Session &S, const Statement &Q, uint8_t Kind);
  bool SubmitBlocked(Session &S);
  EFI_STATUS CheckPassword(const uint8_t *OpCode, const CHAR16 *Password);
  EFI_STATUS GotoFormSet(Session &S, const Statement &Q, UINT32 *Outcome);
  std::u16string StringOf(EFI_HII_HANDLE Handle, EFI_STRING_ID Id);
  std::string FirstLanguage(EFI_HII_HANDLE Handle);
  std::vector<std::u16string> PathTexts(EFI_HII_HANDLE Handle);
  std::vector<uint8_t> Export(EFI_HII_HANDLE Handle);
};

namespace {

BrowserState *gActive = nullptr;  // the extension's members take no This

uint16_t U16(const uint8_t *At) {
  return static_cast<uint16_t>(At[0] | At[1] << 8);
}

void InitList(LIST_ENTRY *Head) {
  Head->ForwardLink = Head->BackLink = Head;
}

void AppendLink(LIST_ENTRY *Head, LIST_ENTRY *Link) {
  Link->ForwardLink = Head;
  Link->BackLink = Head->BackLink;
  Head->BackLink->ForwardLink = Link;
  Head->BackLink = Link;
}

// The forms package of an exported list, or nothing.
// The first forms package of the list; with FormSetGuid, the first whose form-set opcode
// carries it (a list may hold several forms packages), else the first one.
std::vector<uint8_t> FormsPackage(const std::vector<uint8_t> &List, const EFI_GUID *FormSetGuid = nullptr) {
  size_t At = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  std::vector<uint8_t> First;
  while (At + 4 <= List.size()) {
    uint32_t Header;
    std::memcpy(&Header, List.data() + At, 4);
    size_t Length = Header & 0xFFFFFF;
    if (Length < 4 || Length > List.size() - At) break;
    if ((Header >> 24) == EFI_HII_PACKAGE_FORMS) {
      std::vector<uint8_t> Package(List.begin() + At, List.begin() + At + Length);
      if (FormSetGuid == nullptr) return Package;
      bool Holds = Length >= 4 + 18 && List[At + 4] == EFI_IFR_FORM_SET_OP &&
                   std::memcmp(List.data() + At + 6, FormSetGuid, sizeof(EFI_GUID)) == 0;
      if (Holds) return Package;
      if (First.empty()) First = std::move(Package);
    }
    At += Length;
  }
  return First;
}

EFI_STATUS EFIAPI SendFormThunk(CONST EFI_FORM_BROWSER2_PROTOCOL *This, EFI_HII_HANDLE *Handle,
                                UINTN HandleCount, EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                                CONST EFI_SCREEN_DESCRIPTOR *ScreenDimensions,
                                EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  BrowserState *B = gActive;
  if (B == nullptr || This != &B->Protocol) return EFI_INVALID_PARAMETER;
  return B->SendForm(Handle, HandleCount, FormSetGuid, FormId, ScreenDimensions, ActionRequest);
}

EFI_STATUS EFIAPI BrowserCallbackThunk(CONST EFI_FORM_BROWSER2_PROTOCOL *This, UINTN *ResultsDataSize,
                                       EFI_STRING ResultsData, BOOLEAN RetrieveData,
                                       CONST EFI_GUID *VariableGuid, CONST CHAR16 *VariableName) {
  BrowserState *B = gActive;
  if (B == nullptr || This != &B->Protocol || ResultsDataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (B->Sessions.empty()) return EFI_NOT_FOUND;
  Session &S = *B->Sessions.back();
  // No GUID and no name: the only varstore of the innermost SendForm.
  const VarStore *Store = nullptr;
  if (VariableGuid == nullptr && VariableName == nullptr) {
    if (S.Set.Stores.size() != 1) return EFI_NOT_FOUND;
    Store = &S.Set.Stores[0];
  } else {
    for (const VarStore &V : S.Set.Stores) {
      if ((VariableGuid == nullptr || std::memcmp(&V.Guid, VariableGuid, sizeof(EFI_GUID)) == 0) &&
          (VariableName == nullptr || V.Name == Utf16(VariableName))) {
        Store = &V;
        break;
      }
    }
  }
  if (Store == nullptr || S.Stores.count(Store->Id) == 0) return EFI_NOT_FOUND;
  std::vector<uint8_t> &Edit = S.Stores[Store->Id].Edit;
  if (!RetrieveData) {
    if (ResultsData == nullptr) return EFI_INVALID_PARAMETER;
    ApplyConfigBlocks(Utf16(ResultsData), Edit);
    return EFI_SUCCESS;
  }
  std::u16string Body = ConfigBlocks(Edit, {{0, Edit.size()}});
  UINTN Needed = (Body.size() + 1) * sizeof(CHAR16);
  if (*ResultsDataSize < Needed || ResultsData == nullptr) {
    *ResultsDataSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(ResultsData, Body.c_str(), Needed);
  *ResultsDataSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AddHotKeyThunk(EFI_INPUT_KEY *Key, UINT32 Action, UINT16 DefaultId, CHAR16 *Help) {
  BrowserState *B = gActive;
  if (B == nullptr || Key == nullptr) return EFI_INVALID_PARAMETER;
  for (HotKey &K : B->HotKeys) {
    if (K.Key.ScanCode == Key->ScanCode && K.Key.UnicodeChar == Key->UnicodeChar) {
      K = {*Key, Action, DefaultId, Utf16(Help)};
      return EFI_SUCCESS;
    }
  }
  B->HotKeys.push_back({*Key, Action, DefaultId, Utf16(Help)});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CheckPasswordThunk(FormDisplayForm *, FormDisplayStatement *Statement, CHAR16 *Password) {
  BrowserState *B = gActive;
  if (B == nullptr || Statement == nullptr || Statement->OpCode == nullptr) return EFI_INVALID_PARAMETER;
  return B->CheckPassword(reinterpret_cast<const uint8_t *>(Statement->OpCode), Password);
}

BOOLEAN EFIAPI IsResetRequiredThunk(VOID) {
  return gActive != nullptr && gActive->ResetRequired;
}

}  // namespace

EFI_HII_DATABASE_PROTOCOL *BrowserState::Database() {
  VOID *Interface = nullptr;
  if (EFI_ERROR(Bs->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, &Interface))) return nullptr;
  return static_cast<EFI_HII_DATABASE_PROTOCOL *>(Interface);
}

FormDisplayProtocol *BrowserState::Display() {
  VOID *Interface = nullptr;
  if (EFI_ERROR(Bs->LocateProtocol(&gFormDisplayProtocolGuid, nullptr, &Interface))) return nullptr;
  return static_cast<FormDisplayProtocol *>(Interface);
}

std::vector<uint8_t> BrowserState::Export(EFI_HII_HANDLE Handle) {
  EFI_HII_DATABASE_PROTOCOL *Db = Database();
  if (Db == nullptr) return {};
  UINTN Size = 0;
  if (Db->ExportPackageLists(Db, Handle, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) return {};
  std::vector<uint8_t> List(Size);
  if (EFI_ERROR(Db->ExportPackageLists(Db, Handle, &Size,
                                       reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data()))))
    return {};
  List.resize(Size);
  return List;
}

// Reads the session's form set again from the database (a callback may have changed
// the forms). FALSE, with Error, when the package is malformed or the form set is gone.
bool BrowserState::Read(Session &S, std::string &Error) {
  S.Package = FormsPackage(Export(S.Handle), &S.FormSetGuid);
  if (S.Package.empty()) {
    Error = "no forms package";
    return false;
  }
  auto Sets = ReadFormSets(S.Package.data(), S.Package.size(), Error);
  if (!Sets) return false;
  for (FormSet &F : *Sets) {
    if (std::memcmp(&F.Guid, &S.FormSetGuid, sizeof(EFI_GUID)) == 0) {
      S.Set = std::move(F);
      // A form set read again may declare its varstores anew: the copies follow their sizes.
      for (const VarStore &V : S.Set.Stores) {
        if (S.Stores.count(V.Id) == 0) continue;
        S.Stores[V.Id].Committed.resize(V.Size);
        S.Stores[V.Id].Edit.resize(V.Size);
      }
      return true;
    }
  }
  Error = "the form set is gone";
  return false;
}

// Loads every buffer varstore through ExtractConfig (committed and edit copy).
void BrowserState::Open(Session &S) {
  for (const VarStore &V : S.Set.Stores) {
    Session::Values &Values = S.Stores[V.Id];
    Values.Committed.assign(V.Size, 0);
    if (S.Access != nullptr && S.Access->ExtractConfig != nullptr) {
      std::u16string Request =
          ConfigHeader(V.Guid, V.Name, S.Path.data(), S.Path.size()) + u"&OFFSET=0000&WIDTH=";
      static const char16_t Digits[] = u"0123456789abcdef";
      for (int I = 3; I >= 0; I--) Request += Digits[(V.Size >> (4 * I)) & 0xF];
      EFI_STRING Progress = nullptr;
      EFI_STRING Results = nullptr;
      EFI_STATUS Status = S.Access->ExtractConfig(S.Access, Request.data(), &Progress, &Results);
      if (!EFI_ERROR(Status) && Results != nullptr) ApplyConfigBlocks(Utf16(Results), Values.Committed);
      if (Results != nullptr) Bs->FreePool(Results);
    }
    Values.Edit = Values.Committed;
  }
}

// RouteConfig of the changed questions, one block each; the edit copy becomes the
// committed one.
void BrowserState::Submit(Session &S) {
  for (auto &[Id, Values] : S.Stores) {
    const VarStore *V = S.Set.Store(Id);
    if (V == nullptr || Values.Edit == Values.Committed) continue;
    std::vector<std::pair<size_t, size_t>> Ranges;
    for (const Statement &Q : S.Set.Statements) {
      if (Q.VarStoreId != Id || Q.Width == 0) continue;
      if (std::memcmp(Values.Edit.data() + Q.Offset, Values.Committed.data() + Q.Offset, Q.Width) == 0)
        continue;
      Ranges.push_back({Q.Offset, Q.Width});
      if ((Q.Flags & EFI_IFR_FLAG_RESET_REQUIRED) != 0) S.ResetOnSubmit = true;
    }
    std::u16string Config =
        ConfigHeader(V->Guid, V->Name, S.Path.data(), S.Path.size()) + ConfigBlocks(Values.Edit, Ranges);
    EFI_STATUS Status = EFI_UNSUPPORTED;
    if (S.Access != nullptr && S.Access->RouteConfig != nullptr) {
      EFI_STRING Progress = nullptr;
      Status = S.Access->RouteConfig(S.Access, Config.data(), &Progress);
    }
    if (!EFI_ERROR(Status)) Values.Committed = Values.Edit;
  }
  for (EFI_QUESTION_ID Id : S.ChangedQuestions) {
    Statement *Q = S.Set.FindQuestion(Id);
    if (Q != nullptr && Q->VarStoreId == 0 && (Q->Flags & EFI_IFR_FLAG_RESET_REQUIRED) != 0)
      S.ResetOnSubmit = true;
  }
  S.ChangedQuestions.clear();
  if (S.ResetOnSubmit) ResetRequired = true;
}

uint64_t BrowserState::ValueOf(Session &S, const Statement &Q) {
  if (Q.VarStoreId == 0 || Q.Width == 0 || Q.Width > 8) {
    auto It = S.Unstored.find(Q.QuestionId);
    return It != S.Unstored.end() ? It->second : Q.Default.value_or(0);
  }
  const std::vector<uint8_t> &Edit = S.Stores[Q.VarStoreId].Edit;
  uint64_t Value = 0;
  for (size_t I = Q.Width; I-- > 0;) Value = Value << 8 | Edit[Q.Offset + I];
  return Value;
}

void BrowserState::Store(Session &S, const Statement &Q, const uint8_t *Bytes, size_t Size) {
  if (Q.VarStoreId != 0 && Q.Width != 0 && S.Stores.count(Q.VarStoreId) != 0) {
    std::vector<uint8_t> &Edit = S.Stores[Q.VarStoreId].Edit;
    std::memset(Edit.data() + Q.Offset, 0, Q.Width);
    std::memcpy(Edit.data() + Q.Offset, Bytes, std::min<size_t>(Size, Q.Width));
  } else {
    uint64_t Value = 0;
    std::memcpy(&Value, Bytes, std::min<size_t>(Size, sizeof(Value)));
    S.Unstored[Q.QuestionId] = Value;
  }
  S.ChangedQuestions.push_back(Q.QuestionId);
}

// Constant expressions and equality of a question with a value; anything else is false.
bool BrowserState::Evaluate(Session &S, const Condition &C) {
  std::vector<uint64_t> Stack;
  for (const uint8_t *Op : C.Expression) {
    uint64_t A = 0, B = 0;
    switch (Op[0]) {
      case EFI_IFR_TRUE_OP:
      case EFI_IFR_ONE_OP:
        Stack.push_back(1);
        break;
      case EFI_IFR_FALSE_OP:
      case EFI_IFR_ZERO_OP:
        Stack.push_back(0);
        break;
      case EFI_IFR_EQ_ID_VAL_OP: {
        if ((Op[1] & 0x7F) < 6) return false;
        Statement *Q = S.Set.FindQuestion(U16(Op + 2));
        Stack.push_back(Q != nullptr && ValueOf(S, *Q) == U16(Op + 4));
        break;
      }
      case EFI_IFR_NOT_OP:
        if (Stack.empty()) return false;
        Stack.back() = !Stack.back();
        break;
      case EFI_IFR_AND_OP:
      case EFI_IFR_OR_OP:
        if (Stack.size() < 2) return false;
        B = Stack.back();
        Stack.pop_back();
        A = Stack.back();
        Stack.back() = Op[0] == EFI_IFR_AND_OP ? (A && B) : (A || B);
        break;
      default:
        return false;
    }
  }
  return Stack.size() == 1 && Stack[0] != 0;
}

// The first check of Kind of the question that holds is kept for the next display.
bool BrowserState::Holds(Session &S, const Statement &Q, uint8_t Kind) {
  for (const Check &C : Q.Checks) {
    if (C.Kind == Kind && Evaluate(S, {C.Kind, C.Expression})) {
      S.FailedCheck.assign(C.OpCode, C.OpCode + (C.OpCode[1] & 0x7F));
      return true;
    }
  }
  return false;
}

// A no-submit-if of any question that holds refuses the submit.
bool BrowserState::SubmitBlocked(Session &S) {
  for (const Statement &Q : S.Set.Statements) {
    if (Holds(S, Q, EFI_IFR_NO_SUBMIT_IF_OP)) return true;
  }
  return false;
}

// A password question's check: Password null forgets the state (nothing is kept here).
// With the callback flag the driver decides: the text, stored as a new string of the
// list, goes to CHANGING and its answer is returned. Otherwise the text is compared
// with the stored value: an empty text answers EFI_SUCCESS when no password is set and
// EFI_ALREADY_STARTED when one is; a typed one EFI_SUCCESS when equal, else
// EFI_NOT_READY. Without storage or configuration access: EFI_UNSUPPORTED.
EFI_STATUS BrowserState::CheckPassword(const uint8_t *OpCode, const CHAR16 *Password) {
  if (Sessions.empty()) return EFI_NOT_READY;
  Session &S = *Sessions.back();
  Statement *Q = S.Set.FindQuestion(U16(OpCode + 6));
  if (Q == nullptr || Q->Code != EFI_IFR_PASSWORD_OP) return EFI_INVALID_PARAMETER;
  if (Password == nullptr) return EFI_SUCCESS;
  if ((Q->Flags & EFI_IFR_FLAG_CALLBACK) != 0) {
    if (S.Access == nullptr || S.Access->Callback == nullptr) return EFI_UNSUPPORTED;
    VOID *Interface = nullptr;
    EFI_IFR_TYPE_VALUE Value{};
    std::string Language = FirstLanguage(S.Handle);
    EFI_HII_STRING_PROTOCOL *Strings = nullptr;
    EFI_STRING_ID Id = 0;
    if (!Language.empty() &&
        !EFI_ERROR(Bs->LocateProtocol(&gEfiHiiStringProtocolGuid, nullptr, &Interface))) {
      Strings = static_cast<EFI_HII_STRING_PROTOCOL *>(Interface);
      if (!EFI_ERROR(Strings->NewString(Strings, S.Handle, &Id, Language.c_str(), nullptr,
                                        const_cast<CHAR16 *>(Password), nullptr)))
        Value.string = Id;
    }
    EFI_BROWSER_ACTION_REQUEST Request = 0;
    EFI_STATUS Status = S.Access->Callback(S.Access, EFI_BROWSER_ACTION_CHANGING, Q->QuestionId,
                                           EFI_IFR_TYPE_STRING, &Value, &Request);
    // The typed text stays in the form's strings no longer than the driver's check.
    if (Strings != nullptr && Id != 0)
      Strings->SetString(Strings, S.Handle, Id, Language.c_str(), const_cast<CHAR16 *>(u""), nullptr);
    return Status;
  }
  if (Q->VarStoreId == 0 || S.Stores.count(Q->VarStoreId) == 0) return EFI_UNSUPPORTED;
  const std::vector<uint8_t> &Edit = S.Stores[Q->VarStoreId].Edit;
  std::u16string Stored;
  for (size_t I = 0; I + 1 < Q->Width; I += 2) {
    char16_t C = static_cast<char16_t>(Edit[Q->Offset + I] | Edit[Q->Offset + I + 1] << 8);
    if (C == 0) break;
    Stored += C;
  }
  std::u16string Typed = Utf16(Password);
  if (Typed.empty()) return Stored.empty() ? EFI_SUCCESS : EFI_ALREADY_STARTED;
  return Typed == Stored ? EFI_SUCCESS : EFI_NOT_READY;
}

EFI_STATUS BrowserState::Callback(Session &S, EFI_BROWSER_ACTION Action, const Statement &Q,
                                  EFI_IFR_TYPE_VALUE *Value, EFI_BROWSER_ACTION_REQUEST *Request) {
  *Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  if ((Q.Flags & EFI_IFR_FLAG_CALLBACK) == 0 || S.Access == nullptr || S.Access->Callback == nullptr)
    return EFI_UNSUPPORTED;
  EFI_IFR_TYPE_VALUE Scratch{};
  return S.Access->Callback(S.Access, Action, Q.QuestionId, Q.ValueType, Value != nullptr ? Value : &Scratch,
                            Request);
}

EFI_STATUS BrowserState::GotoFormSet(Session &S, const Statement &Q, UINT32 *Outcome) {
  EFI_GUID Target;
  std::memcpy(&Target, Q.OpCode + 17, sizeof(Target));
  EFI_HII_DATABASE_PROTOCOL *Db = Database();
  if (Db == nullptr) return EFI_NOT_FOUND;
  UINTN Size = 0;
  if (Db->ListPackageLists(Db, EFI_HII_PACKAGE_FORMS, nullptr, &Size, nullptr) != EFI_BUFFER_TOO_SMALL)
    return EFI_NOT_FOUND;
  std::vector<EFI_HII_HANDLE> Handles(Size / sizeof(EFI_HII_HANDLE));
  if (EFI_ERROR(Db->ListPackageLists(Db, EFI_HII_PACKAGE_FORMS, nullptr, &Size, Handles.data())))
    return EFI_NOT_FOUND;
  // With a device-path string the list must be the one whose driver's device path has
  // that text; a string that no list matches is a failed conversion.
  std::u16string WantedPath;
  if (Q.Length >= sizeof(EFI_IFR_REF4) && U16(Q.OpCode + 33) != 0) {
    WantedPath = StringOf(S.Handle, U16(Q.OpCode + 33));
    if (WantedPath.empty()) {
      *Outcome = OutcomeDevicePathFailed;
      return EFI_SUCCESS;
    }
  }
  EFI_FORM_ID Form = U16(Q.OpCode + 13);
  for (EFI_HII_HANDLE Handle : Handles) {
    if (!WantedPath.empty()) {
      std::vector<std::u16string> Texts = PathTexts(Handle);
      if (std::find(Texts.begin(), Texts.end(), WantedPath) == Texts.end()) continue;
    }
    std::string Error;
    std::vector<uint8_t> Package = FormsPackage(Export(Handle), &Target);
    auto Sets = ReadFormSets(Package.data(), Package.size(), Error);
    if (!Sets) continue;
    for (const FormSet &F : *Sets) {
      if (std::memcmp(&F.Guid, &Target, sizeof(Target)) == 0) {
        EFI_BROWSER_ACTION_REQUEST Nested = 0;
        EFI_STATUS Status = SendForm(&Handle, 1, &Target, Form, S.HasScreen ? &S.Screen : nullptr, &Nested);
        // A reset that the opened form set needs reaches the outermost caller too.
        if (Nested == EFI_BROWSER_ACTION_REQUEST_RESET) S.ResetOnSubmit = true;
        return Status;
      }
    }
  }
  *Outcome = WantedPath.empty() ? 0x80000003 : OutcomeDevicePathFailed;  // form not found
  return EFI_SUCCESS;
}

// The first language of a package list, or nothing.
std::string BrowserState::FirstLanguage(EFI_HII_HANDLE Handle) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(Bs->LocateProtocol(&gEfiHiiStringProtocolGuid, nullptr, &Interface))) return {};
  auto *Strings = static_cast<EFI_HII_STRING_PROTOCOL *>(Interface);
  UINTN Size = 0;
  CHAR8 Probe = 0;
  if (Strings->GetLanguages(Strings, Handle, &Probe, &Size) != EFI_BUFFER_TOO_SMALL) return {};
  std::string Languages(Size, '\0');
  if (EFI_ERROR(Strings->GetLanguages(Strings, Handle, Languages.data(), &Size))) return {};
  return Languages.substr(0, std::min(Languages.find(';'), Languages.find('\0')));
}

// A string of a package list in its first language, or nothing.
std::u16string BrowserState::StringOf(EFI_HII_HANDLE Handle, EFI_STRING_ID Id) {
  VOID *Interface = nullptr;
  std::string First = FirstLanguage(Handle);
  if (First.empty() || EFI_ERROR(Bs->LocateProtocol(&gEfiHiiStringProtocolGuid, nullptr, &Interface)))
    return {};
  auto *Strings = static_cast<EFI_HII_STRING_PROTOCOL *>(Interface);
  UINTN TextSize = 0;
  CHAR16 Empty = 0;
  if (Strings->GetString(Strings, First.c_str(), Handle, Id, &Empty, &TextSize, nullptr) !=
      EFI_BUFFER_TOO_SMALL)
    return {};
  std::u16string Text(TextSize / sizeof(CHAR16) + 1, u'\0');
  if (EFI_ERROR(Strings->GetString(Strings, First.c_str(), Handle, Id, Text.data(), &TextSize, nullptr)))
    return {};
  return Text.c_str();
}

// The texts of the device path of a list's driver handle (both forms of the text).
std::vector<std::u16string> BrowserState::PathTexts(EFI_HII_HANDLE Handle) {
  std::vector<std::u16string> Out;
  EFI_HII_DATABASE_PROTOCOL *Db = Database();
  EFI_HANDLE Driver = nullptr;
  VOID *Path = nullptr;
  VOID *Interface = nullptr;
  if (Db == nullptr || EFI_ERROR(Db->GetPackageListHandle(Db, Handle, &Driver)) || Driver == nullptr ||
      EFI_ERROR(Bs->HandleProtocol(Driver, &gEfiDevicePathProtocolGuid, &Path)) || Path == nullptr ||
      EFI_ERROR(Bs->LocateProtocol(&gEfiDevicePathToTextProtocolGuid, nullptr, &Interface))) {
    return Out;
  }
  auto *ToText = static_cast<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *>(Interface);
  for (BOOLEAN DisplayOnly : {FALSE, TRUE}) {
    CHAR16 *Text =
        ToText->ConvertDevicePathToText(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path), DisplayOnly, TRUE);
    if (Text != nullptr) {
      Out.push_back(Text);
      Bs->FreePool(Text);
    }
  }
  return Out;
}

EFI_STATUS BrowserState::SendForm(EFI_HII_HANDLE *Handles, UINTN Count, const EFI_GUID *FormSetGuid,
                                  EFI_FORM_ID FormId, const EFI_SCREEN_DESCRIPTOR *Screen,
                                  EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (ActionRequest != nullptr) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_NONE;
  if (Handles == nullptr || Count == 0) return EFI_INVALID_PARAMETER;
  if (Sessions.size() >= MaxDepth) return EFI_OUT_OF_RESOURCES;
  // The form set: the one of FormSetGuid, else the first, among the given lists only.
  Session S;
  if (Screen != nullptr) {
    // A copy: the engine checks the area against the screen; the caller's record need
    // not outlive this call's first display.
    S.HasScreen = true;
    S.Screen = *Screen;
  }
  bool Found = false;
  for (UINTN I = 0; I < Count && !Found; I++) {
    std::vector<uint8_t> Package = FormsPackage(Export(Handles[I]), FormSetGuid);
    if (Package.empty()) continue;
    std::string Error;
    auto Sets = ReadFormSets(Package.data(), Package.size(), Error);
    if (!Sets) return EFI_INVALID_PARAMETER;
    for (FormSet &F : *Sets) {
      if (FormSetGuid == nullptr || std::memcmp(&F.Guid, FormSetGuid, sizeof(EFI_GUID)) == 0) {
        S.Handle = Handles[I];
        S.FormSetGuid = F.Guid;
        S.Package = std::move(Package);
        S.Set = std::move(F);
        Found = true;
        break;
      }
    }
  }
  if (!Found || S.Set.Forms.empty()) return EFI_NOT_FOUND;
  if (FormId != 0 && S.Set.FindForm(FormId) == nullptr) return EFI_NOT_FOUND;
  FormDisplayProtocol *Display = this->Display();
  if (Display == nullptr) return EFI_UNSUPPORTED;

  // The driver behind the list: its configuration access and device path.
  EFI_HII_DATABASE_PROTOCOL *Db = Database();
  EFI_HANDLE Driver = nullptr;
  if (Db != nullptr && !EFI_ERROR(Db->GetPackageListHandle(Db, S.Handle, &Driver)) && Driver != nullptr) {
    VOID *Interface = nullptr;
    if (!EFI_ERROR(Bs->HandleProtocol(Driver, &gEfiHiiConfigAccessProtocolGuid, &Interface)))
      S.Access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Interface);
    if (!EFI_ERROR(Bs->HandleProtocol(Driver, &gEfiDevicePathProtocolGuid, &Interface)) &&
        Interface != nullptr) {
      const uint8_t *Path = static_cast<const uint8_t *>(Interface);
      size_t Size = 0;
      // Nodes up to the end node, each at least 4 bytes, at most 64 KiB in all.
      while (Size + 4 <= 0x10000) {
        size_t Length = U16(Path + Size + 2);
        if (Length < 4) break;
        bool End = Path[Size] == 0x7F && Path[Size + 1] == 0xFF;
        Size += Length;
        if (End) break;
      }
      S.Path.assign(Path, Path + Size);
    }
  }

  Sessions.push_back(&S);
  Open(S);
  EFI_STATUS Status = Run(S, FormId != 0 ? FormId : S.Set.Forms[0].Id, ActionRequest);
  Sessions.pop_back();
  if (Sessions.empty() && Display->EndDisplay != nullptr) Display->EndDisplay();
  return Status;
}

// Shows forms of the session's form set until the user leaves it.
EFI_STATUS BrowserState::Run(Session &S, EFI_FORM_ID FirstForm, EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  FormDisplayProtocol *Display = this->Display();
  std::vector<EFI_FORM_ID> History;  // the forms to go back to, with the goto that led on
  std::vector<EFI_QUESTION_ID> BackFocus;
  EFI_FORM_ID Current = FirstForm;
  EFI_QUESTION_ID FocusId = 0;
  UINT32 Outcome = 0;
  bool Opened = false;
  std::string Error;
  // Every form shown waits on the refresh group too: an image that signals the group has
  // the display hand the form back (ActionNone), and it is shown again with the values
  // of the questions without storage asked for anew.
  EFI_EVENT Refresh = nullptr;
  if (Bs->CreateEventEx == nullptr ||
      EFI_ERROR(Bs->CreateEventEx(0, TPL_CALLBACK, nullptr, nullptr, &gHostFormRefreshGroupGuid, &Refresh)))
    Refresh = nullptr;
  struct CloseAtEnd {
    EFI_BOOT_SERVICES *Bs;
    EFI_EVENT Event;
    ~CloseAtEnd() {
      if (Event != nullptr && Bs->CloseEvent != nullptr) Bs->CloseEvent(Event);
    }
  } RefreshCloser{Bs, Refresh};
  auto Retrieve = [&](const Statement &Q) {
    if (Q.VarStoreId != 0 || Q.Width == 0 || Q.Width > 8) return;
    EFI_BROWSER_ACTION_REQUEST Request;
    EFI_IFR_TYPE_VALUE Retrieved{};
    if (Callback(S, EFI_BROWSER_ACTION_RETRIEVE, Q, &Retrieved, &Request) == EFI_SUCCESS) {
      uint64_t V = 0;
      std::memcpy(&V, &Retrieved, Q.Width);
      S.Unstored[Q.QuestionId] = V;
    }
  };

  auto QuestionsOf = [&](EFI_FORM_ID Id) {
    std::vector<size_t> Out;
    const Form *F = S.Set.FindForm(Id);
    if (F == nullptr) return Out;
    std::vector<size_t> Todo(F->Statements.rbegin(), F->Statements.rend());
    while (!Todo.empty()) {
      size_t I = Todo.back();
      Todo.pop_back();
      if (S.Set.Statements[I].QuestionId != 0) Out.push_back(I);
      for (auto N = S.Set.Statements[I].Nested.rbegin(); N != S.Set.Statements[I].Nested.rend(); ++N)
        Todo.push_back(*N);
    }
    return Out;
  };
  // Honours a callback's request; TRUE when the form set is to be left.
  auto Honour = [&](EFI_BROWSER_ACTION_REQUEST Request, bool &LeaveForm) {
    switch (Request) {
      case EFI_BROWSER_ACTION_REQUEST_RESET:
        ResetRequired = true;
        S.ResetOnSubmit = true;
        return true;
      case EFI_BROWSER_ACTION_REQUEST_SUBMIT:
        if (SubmitBlocked(S)) {
          Outcome = OutcomeNoSubmit;
        } else {
          Submit(S);
        }
        return false;
      case EFI_BROWSER_ACTION_REQUEST_EXIT:
        return true;
      case EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT:
        if (SubmitBlocked(S)) {
          Outcome = OutcomeNoSubmit;
        } else {
          Submit(S);
          LeaveForm = true;
        }
        return false;
      case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT:
        for (auto &[Id, V] : S.Stores) V.Edit = V.Committed;
        S.ChangedQuestions.clear();
        LeaveForm = true;
        return false;
      default:
        return false;
    }
  };
  auto CloseForm = [&](EFI_FORM_ID Id) {
    for (size_t I : QuestionsOf(Id)) {
      Statement Q = S.Set.Statements[I];
      EFI_BROWSER_ACTION_REQUEST Ignored;
      Callback(S, EFI_BROWSER_ACTION_FORM_CLOSE, Q, nullptr, &Ignored);
    }
  };

  for (;;) {
    bool LeaveSet = false;
    bool LeaveForm = false;
    if (!Opened) {
      // Every callback question of the form hears that it opens, suppressed ones too,
      // and those without storage are asked for their value.
      for (size_t I : QuestionsOf(Current)) {
        Statement Q = S.Set.Statements[I];
        EFI_BROWSER_ACTION_REQUEST Request;
        EFI_IFR_TYPE_VALUE Value{};
        if (Callback(S, EFI_BROWSER_ACTION_FORM_OPEN, Q, &Value, &Request) == EFI_SUCCESS)
          LeaveSet = Honour(Request, LeaveForm) || LeaveSet;
        Retrieve(Q);
      }
      Opened = true;
      if (!Read(S, Error)) return EFI_INVALID_PARAMETER;
    }
    const Form *F = S.Set.FindForm(Current);
    if (F == nullptr) return EFI_NOT_FOUND;

    // The display records of the form, built afresh for each ShowForm.
    std::vector<FormDisplayStatement> Records;
    std::vector<QuestionOption> Options;
    std::vector<std::vector<uint8_t>> Buffers;
    std::vector<BrowserHotKey> Keys;
    std::vector<size_t> Shown;
    size_t OptionCount = 0;
    for (const Statement &St : S.Set.Statements) OptionCount += St.Options.size();
    Records.reserve(S.Set.Statements.size() + 1);
    Options.reserve(OptionCount);
    Buffers.reserve(S.Set.Statements.size());
    Keys.reserve(HotKeys.size());

    FormDisplayForm Data{};
    Data.Signature = FormSignature;
    InitList(&Data.Items);
    InitList(&Data.SetItems);
    InitList(&Data.KeyList);
    Data.FormSetGuid = S.Set.Guid;
    Data.HiiHandle = S.Handle;
    Data.FormId = F->Id;
    Data.Title = F->Title;
    Data.Flags = (F->Modal ? FORM_DISPLAY_MODAL : 0) | (F->Locked ? FORM_DISPLAY_LOCKED : 0);
    Data.Outcome = Outcome;
    Data.Refresh = Refresh;
    EFI_SCREEN_DESCRIPTOR Screen = S.Screen;  // the engine may write it; the session's stays
    Data.ScreenDimensions = S.HasScreen ? &Screen : nullptr;
    for (auto &[Id, V] : S.Stores) Data.Modified = Data.Modified || V.Edit != V.Committed;
    Data.Modified = Data.Modified || !S.ChangedQuestions.empty();

    auto Build = [&](size_t Index, LIST_ENTRY *List, auto &&Self) -> void {
      const Statement &St = S.Set.Statements[Index];
      UINT32 Flags = 0;
      for (const Condition &C : St.Conditions) {
        if (!Evaluate(S, C)) continue;
        if (C.Kind == EFI_IFR_SUPPRESS_IF_OP) return;
        Flags |= C.Kind == EFI_IFR_GRAY_OUT_IF_OP ? STATEMENT_GRAYED_OUT : STATEMENT_LOCKED;
      }
      if ((St.Flags & EFI_IFR_FLAG_READ_ONLY) != 0 && St.QuestionId != 0) Flags |= STATEMENT_READ_ONLY;
      Records.emplace_back();
      FormDisplayStatement &R = Records.back();
      R.Signature = FORM_DISPLAY_STATEMENT_SIGNATURE;
      R.OpCode = reinterpret_cast<EFI_IFR_OP_HEADER *>(const_cast<uint8_t *>(St.OpCode));
      R.Flags = Flags;
      InitList(&R.NestedStatements);
      InitList(&R.Options);
      R.Value.Kind = St.ValueType;
      if (St.Code == EFI_IFR_PASSWORD_OP) R.CheckPassword = CheckPasswordThunk;
      // Texts and ordered lists keep their bytes in a buffer, however short.
      bool Bytes = St.Width > 8 || St.ValueType == EFI_IFR_TYPE_STRING || St.ValueType == EFI_IFR_TYPE_BUFFER;
      if (Bytes && St.Width != 0 && St.VarStoreId != 0) {
        std::vector<uint8_t> &Edit = S.Stores[St.VarStoreId].Edit;
        Buffers.emplace_back(Edit.begin() + St.Offset, Edit.begin() + St.Offset + St.Width);
        R.Value.Data = Buffers.back().data();
        R.Value.DataSize = St.Width;
      } else if (St.Width != 0 && St.Width <= 8) {
        uint64_t V = ValueOf(S, St);
        std::memcpy(&R.Value.Scalar, &V, St.Width);
      }
      for (const uint8_t *Op : St.Options) {
        Options.push_back({QUESTION_OPTION_SIGNATURE,
                           {},
                           reinterpret_cast<EFI_IFR_ONE_OF_OPTION *>(const_cast<uint8_t *>(Op))});
        AppendLink(&R.Options, &Options.back().Link);
      }
      AppendLink(List, &R.Link);
      Shown.push_back(Index);
      if (St.QuestionId == FocusId && FocusId != 0) Data.Focus = &R;
      for (size_t N : St.Nested) Self(N, &R.NestedStatements, Self);
    };
    for (size_t Index : S.Set.SetItems) Build(Index, &Data.SetItems, Build);
    for (size_t Index : F->Statements) Build(Index, &Data.Items, Build);
    for (const HotKey &K : HotKeys) {
      Keys.push_back({BROWSER_HOT_KEY_SIGNATURE,
                      {},
                      const_cast<EFI_INPUT_KEY *>(&K.Key),
                      K.Action,
                      K.DefaultId,
                      const_cast<CHAR16 *>(K.Help.c_str())});
      AppendLink(&Data.KeyList, &Keys.back().Link);
    }

    // A failed check is shown as a statement of its own, highlighted, outside the lists.
    if (!S.FailedCheck.empty()) {
      Records.emplace_back();
      FormDisplayStatement &R = Records.back();
      R.Signature = FORM_DISPLAY_STATEMENT_SIGNATURE;
      R.OpCode = reinterpret_cast<EFI_IFR_OP_HEADER *>(S.FailedCheck.data());
      InitList(&R.Link);
      InitList(&R.NestedStatements);
      InitList(&R.Options);
      Data.Focus = &R;
      Shown.push_back(SIZE_MAX);
    }
    FormDisplayUserInput Input{};
    EFI_STATUS Status = Display->ShowForm(&Data, &Input);
    Outcome = 0;
    std::vector<uint8_t> ShownCheck = std::move(S.FailedCheck);
    S.FailedCheck.clear();
    if (EFI_ERROR(Status)) return Status;

    // The chosen statement.
    const Statement *Chosen = nullptr;
    for (size_t I = 0; I < Records.size(); I++) {
      if (&Records[I] == Input.Chosen && Shown[I] != SIZE_MAX) Chosen = &S.Set.Statements[Shown[I]];
    }
    // The engine's buffer passes to the browser; it may hold a password, so both copies
    // are cleared before they go.
    std::vector<uint8_t> NewBytes;
    struct Wipe {
      std::vector<uint8_t> &Bytes;
      ~Wipe() {
        volatile uint8_t *At = Bytes.data();
        for (size_t I = 0; I < Bytes.size(); I++) At[I] = 0;
      }
    } WipeNewBytes{NewBytes};
    if (Input.NewValue.Data != nullptr) {
      NewBytes.assign(Input.NewValue.Data, Input.NewValue.Data + Input.NewValue.DataSize);
      volatile uint8_t *At = Input.NewValue.Data;
      for (size_t I = 0; I < Input.NewValue.DataSize; I++) At[I] = 0;
      Bs->FreePool(Input.NewValue.Data);
    }
    // A request of its own (a hot key, ESC, a refresh) is only that: the chosen statement
    // is then just the one highlighted, and the new value is empty.
    UINT32 Request = Input.Request;
    // A goto needs no question id (the driver health manager's carry 0).
    if (Chosen != nullptr && (Chosen->QuestionId != 0 || Chosen->Code == EFI_IFR_REF_OP) && Request == 0) {
      Statement Q = *Chosen;
      FocusId = Q.QuestionId;
      EFI_BROWSER_ACTION_REQUEST CallbackRequest = 0;
      EFI_IFR_TYPE_VALUE Value = Input.NewValue.Scalar;
      if (Q.Code == EFI_IFR_REF_OP) {
        EFI_STATUS CallbackStatus = Callback(S, EFI_BROWSER_ACTION_CHANGING, Q, &Value, &CallbackRequest);
        LeaveSet = Honour(CallbackRequest, LeaveForm) || LeaveSet;
        if (!EFI_ERROR(CallbackStatus) || CallbackStatus == EFI_UNSUPPORTED) {
          if (Q.Length >= sizeof(EFI_IFR_REF3)) {
            EFI_STATUS Nested = GotoFormSet(S, Q, &Outcome);
            if (EFI_ERROR(Nested) && Nested != EFI_NOT_FOUND) return Nested;
          } else {
            EFI_FORM_ID Target = U16(Q.OpCode + 13);
            if (S.Set.FindForm(Target) != nullptr && Target != Current) {
              CloseForm(Current);
              History.push_back(Current);
              BackFocus.push_back(Q.QuestionId);
              Current = Target;
              FocusId = 0;
              Opened = false;
            } else if (S.Set.FindForm(Target) == nullptr) {
              Outcome = 0x80000003;
            }
          }
        }
      } else if (Q.Code == EFI_IFR_ACTION_OP) {
        EFI_STATUS CallbackStatus = Callback(S, EFI_BROWSER_ACTION_CHANGING, Q, &Value, &CallbackRequest);
        LeaveSet = Honour(CallbackRequest, LeaveForm) || LeaveSet;
        if (!EFI_ERROR(CallbackStatus) || CallbackStatus == EFI_UNSUPPORTED) {
          Callback(S, EFI_BROWSER_ACTION_CHANGED, Q, &Value, &CallbackRequest);
          LeaveSet = Honour(CallbackRequest, LeaveForm) || LeaveSet;
        }
      } else if (Q.Width != 0) {
        EFI_STATUS CallbackStatus = Callback(S, EFI_BROWSER_ACTION_CHANGING, Q, &Value, &CallbackRequest);
        LeaveSet = Honour(CallbackRequest, LeaveForm) || LeaveSet;
        if (!EFI_ERROR(CallbackStatus) || CallbackStatus == EFI_UNSUPPORTED) {
          // The value as it was, should an inconsistent-if refuse the new one.
          std::vector<uint8_t> Old;
          if (Q.VarStoreId != 0 && S.Stores.count(Q.VarStoreId) != 0) {
            const std::vector<uint8_t> &Edit = S.Stores[Q.VarStoreId].Edit;
            Old.assign(Edit.begin() + Q.Offset, Edit.begin() + Q.Offset + Q.Width);
          }
          auto Unstored = S.Unstored.find(Q.QuestionId);
          std::optional<uint64_t> OldUnstored;
          if (Unstored != S.Unstored.end()) OldUnstored = Unstored->second;
          if (!NewBytes.empty()) {
            Store(S, Q, NewBytes.data(), NewBytes.size());
          } else {
            Store(S, Q, reinterpret_cast<const uint8_t *>(&Input.NewValue.Scalar), Q.Width);
          }
          if (Holds(S, Q, EFI_IFR_INCONSISTENT_IF_OP)) {
            if (!Old.empty()) {
              std::memcpy(S.Stores[Q.VarStoreId].Edit.data() + Q.Offset, Old.data(), Old.size());
            } else if (OldUnstored) {
              S.Unstored[Q.QuestionId] = *OldUnstored;
            } else {
              S.Unstored.erase(Q.QuestionId);
            }
            S.ChangedQuestions.pop_back();
            Outcome = OutcomeInconsistent;
          } else {
            if (Holds(S, Q, EFI_IFR_WARNING_IF_OP)) Outcome = OutcomeWarning;
            Callback(S, EFI_BROWSER_ACTION_CHANGED, Q, &Value, &CallbackRequest);
            LeaveSet = Honour(CallbackRequest, LeaveForm) || LeaveSet;
          }
        }
      }
    }
    if ((Request & ActionDefault) != 0) {
      // The defaults of the store the input names; a question without one for that store
      // keeps its value.
      for (const Statement &Q : S.Set.Statements) {
        const std::optional<uint64_t> D = Q.DefaultOf(Input.DefaultStore);
        if (D && Q.Width != 0 && Q.Width <= 8) {
          uint64_t V = *D;
          Store(S, Q, reinterpret_cast<const uint8_t *>(&V), Q.Width);
        }
      }
    }
    if ((Request & ActionDiscard) != 0) {
      for (auto &[Id, V] : S.Stores) V.Edit = V.Committed;
      S.ChangedQuestions.clear();
    }
    if ((Request & ActionSubmit) != 0) {
      if (SubmitBlocked(S)) {
        Outcome = OutcomeNoSubmit;
        LeaveSet = LeaveForm = false;
      } else {
        Submit(S);
      }
    }
    if ((Request & ActionNone) != 0) {
      for (size_t I : QuestionsOf(Current)) Retrieve(S.Set.Statements[I]);
    }
    if ((Request & ActionReset) != 0) ResetRequired = true;
    if ((Request & ActionExit) != 0) LeaveSet = true;
    if ((Request & ActionFormExit) != 0) LeaveForm = true;

    if (LeaveForm && !LeaveSet) {
      CloseForm(Current);
      if (History.empty()) {
        LeaveSet = true;
      } else {
        Current = History.back();
        History.pop_back();
        FocusId = BackFocus.back();
        BackFocus.pop_back();
        Opened = false;
        continue;
      }
    }
    if (LeaveSet) {
      // Leaving with unsaved changes asks the display: save, discard or stay.
      bool Modified = !S.ChangedQuestions.empty();
      for (auto &[Id, V] : S.Stores) Modified = Modified || V.Edit != V.Committed;
      if (Modified && History.empty() && Display->ConfirmSave != nullptr) {
        UINTN Answer = Display->ConfirmSave();
        if (Answer == ActionNone) continue;
        if (Answer == ActionSubmit && SubmitBlocked(S)) {
          Outcome = OutcomeNoSubmitOnLeave;
          continue;
        }
        if (Answer == ActionSubmit) Submit(S);
      }
      if (!LeaveForm) CloseForm(Current);
      if (ActionRequest != nullptr && S.ResetOnSubmit) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_RESET;
      return EFI_SUCCESS;
    }
    // The form is read again: a callback may have changed it.
    if (!Read(S, Error)) return EFI_INVALID_PARAMETER;
  }
}

FormBrowser::FormBrowser(EFI_BOOT_SERVICES *Bs) : State_(new BrowserState) {
  State_->Bs = Bs;
  State_->Protocol = {SendFormThunk, BrowserCallbackThunk};
  State_->Extension.AddHotKey = AddHotKeyThunk;
  State_->Extension.IsResetRequired = IsResetRequiredThunk;
}

FormBrowser::~FormBrowser() {
  if (Handle_ != nullptr) {
    State_->Bs->UninstallProtocolInterface(Handle_, &gFormBrowserExtensionProtocolGuid, &State_->Extension);
    State_->Bs->UninstallProtocolInterface(Handle_, &gEfiFormBrowser2ProtocolGuid, &State_->Protocol);
  }
  if (gActive == State_.get()) gActive = nullptr;
}

EFI_STATUS FormBrowser::Install(EFI_HANDLE *Handle) {
  EFI_HANDLE H = Handle != nullptr ? *Handle : nullptr;
  EFI_STATUS Status = State_->Bs->InstallProtocolInterface(&H, &gEfiFormBrowser2ProtocolGuid,
                                                           EFI_NATIVE_INTERFACE, &State_->Protocol);
  if (EFI_ERROR(Status)) return Status;
  Status = State_->Bs->InstallProtocolInterface(&H, &gFormBrowserExtensionProtocolGuid, EFI_NATIVE_INTERFACE,
                                                &State_->Extension);
  if (EFI_ERROR(Status)) {
    State_->Bs->UninstallProtocolInterface(H, &gEfiFormBrowser2ProtocolGuid, &State_->Protocol);
    return Status;
  }
  Handle_ = H;
  if (Handle != nullptr) *Handle = H;
  gActive = State_.get();
  return EFI_SUCCESS;
}

EFI_FORM_BROWSER2_PROTOCOL *FormBrowser::Protocol() {
  return &State_->Protocol;
}
FormBrowserExtensionProtocol *FormBrowser::Extension() {
  return &State_->Extension;
}
bool FormBrowser::ResetRequired() const {
  return State_->ResetRequired;
}

}  // namespace host_form_browser
