// The module dispatcher. With no volume to read, a pass finds no module; what remains is
// delivering the dispatch notifications that the security phase's list registered.
#include "PeiCore.h"

VOID PeiDispatcher(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CorePrivateData *Private) {
  Private->SkippedThisPass = FALSE;
  Private->DispatchedThisPass = FALSE;
  Private->ResumeDispatch = FALSE;
  RunDispatchNotifications(Private);
  Private->CurrentFvIndex = 0;
}
