// The configuration-access interface of the platform settings form: the committed copy
// of "MainFormState" is built from "PlatformConfig" and the mode list on every call.
#include <Library/HiiLib.h>
#include <Library/UefiHiiServicesLib.h>

#include "Yelmar.h"
#include "YelmarForms.h"

namespace yelmar {
namespace {

// Serves the settings form's requests to read, store and react to its state. Extracting and
// routing both check that the request names this store and then build a fresh MainFormState, which
// the HII routing protocol converts to or from a configuration string. Routing ends by handing the
// chosen mode index to CommitResolution, which writes the variable. No form state is kept between
// calls, so the variable and the mode list remain the single source.
CONST CHAR16 mVarStoreName[] = u"MainFormState";

constexpr EFI_QUESTION_ID QuestionCommit = 0x0003;
constexpr EFI_QUESTION_ID QuestionDiscard = 0x0004;

BOOLEAN NamesOurStore(CONST CHAR16 *Text) {
  EFI_GUID Guid = YelmarFormSetGuid;
  return ConfigHeaderMatches(Text, &Guid, mVarStoreName);
}

EFI_STATUS EFIAPI ExtractConfig(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, CONST EFI_STRING Request,
                                EFI_STRING *Progress, EFI_STRING *Results) {
  DEBUG((DebugVerbose, "%a: Request=\"%s\"\n", "ExtractConfig", Request != nullptr ? Request : u""));
  if (Progress == nullptr || Results == nullptr || Request == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Request;
  // Progress already points at the start of the request, which tells the caller that nothing of it
  // was processed.
  if (!NamesOurStore(Request)) return EFI_NOT_FOUND;
  MainFormState State;
  EFI_STATUS Status = BuildFormState(&State);
  if (EFI_ERROR(Status)) return Status;
  // The conversion reads State during the call and puts its text in a separate string, so the
  // stack copy may go away on return.
  Status = gHiiConfigRouting->BlockToConfig(gHiiConfigRouting, Request, reinterpret_cast<UINT8 *>(&State),
                                            sizeof(State), Results, Progress);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "%a: BlockToConfig(): %r, Progress=\"%s\"\n", "ExtractConfig", Status,
           *Progress != nullptr ? *Progress : u""));
  } else {
    DEBUG((DebugVerbose, "%a: Results=\"%s\"\n", "ExtractConfig", *Results));
  }
  return Status;
}

EFI_STATUS EFIAPI RouteConfig(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, CONST EFI_STRING Configuration,
                              EFI_STRING *Progress) {
  DEBUG((DebugVerbose, "%a: Configuration=\"%s\"\n", "RouteConfig",
         Configuration != nullptr ? Configuration : u""));
  if (Progress == nullptr || Configuration == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Configuration;
  if (!NamesOurStore(Configuration)) return EFI_NOT_FOUND;
  MainFormState State;
  // The block starts from the current settings because ConfigToBlock overwrites just the parts
  // that Configuration names; the others keep their present values.
  EFI_STATUS Status = BuildFormState(&State);
  if (EFI_ERROR(Status)) return Status;
  UINTN BlockSize = sizeof(State);
  Status = gHiiConfigRouting->ConfigToBlock(gHiiConfigRouting, Configuration,
                                            reinterpret_cast<UINT8 *>(&State), &BlockSize, Progress);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "%a: ConfigToBlock(): %r, Progress=\"%s\"\n", "RouteConfig", Status,
           *Progress != nullptr ? *Progress : u""));
    return Status;
  }
  // The value is an index into the mode list, as published in the one-of: 2 stores the resolution
  // of gYelmar.Modes[2].
  Status = CommitResolution(State.NextPreferredResolution);
  // The conversion has moved Progress through the string by now. It goes back to the start because
  // none of the settings was stored.
  if (EFI_ERROR(Status)) *Progress = Configuration;
  return Status;
}

EFI_STATUS EFIAPI Callback(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION Action,
                           EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *,
                           EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  DEBUG((DebugVerbose, "%a: Action=0x%Lx QuestionId=%d Type=%d\n", "Callback", static_cast<UINT64>(Action),
         static_cast<INT32>(QuestionId), static_cast<INT32>(Type)));
  if (Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  if (ActionRequest == nullptr) return EFI_INVALID_PARAMETER;
  // Both buttons leave the form, one submitting and one discarding. Other questions return success
  // with *ActionRequest as the caller set it.
  if (QuestionId == QuestionCommit) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT;
  if (QuestionId == QuestionDiscard) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT;
  return EFI_SUCCESS;
}

}  // namespace

// Entry.cpp installs and uninstalls this object by its address, so it has to live as long as the
// driver.
EFI_HII_CONFIG_ACCESS_PROTOCOL gYelmarConfigAccess = {ExtractConfig, RouteConfig, Callback};

}  // namespace yelmar
