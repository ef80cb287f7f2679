// The engine's strings: those kept from entry to unload.
#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>

#include "Vintrel.h"

namespace {

CHAR16 *mEngineText[EngineStringCount];

// Fetched when used (the hot-key help, the help page marks, the date/time note).
BOOLEAN FetchedWhenUsed(UINTN Id) {
  return Id == STR_ENGINE_HOT_KEY_DEFAULTS || Id == STR_ENGINE_HOT_KEY_SAVE || Id == STR_ENGINE_MORE_DOWN ||
         Id == STR_ENGINE_MORE_UP || Id == STR_ENGINE_DATE_TIME_FAILED;
}

}  // namespace

CONST CHAR16 *EngineText(EFI_STRING_ID Id) {
  return Id < EngineStringCount && mEngineText[Id] != NULL ? mEngineText[Id] : u"";
}

EFI_STATUS LoadEngineStrings() {
  for (UINTN Id = STR_ENGINE_UNKNOWN_STRING; Id < EngineStringCount; Id++) {
    if (FetchedWhenUsed(Id)) continue;
    mEngineText[Id] = FetchText((EFI_STRING_ID)Id, gEngineHiiHandle);
    if (mEngineText[Id] == NULL) return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

VOID FreeEngineStrings() {
  for (CHAR16 *&Text : mEngineText) {
    if (Text != NULL) PoolFree(Text);
    Text = NULL;
  }
}
