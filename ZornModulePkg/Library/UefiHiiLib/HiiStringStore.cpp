// Creating or replacing a string in every language of a package list.
#include <Library/BaseLib.h>
#include <Library/HiiLib.h>

#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiHiiServicesLib.h>
#include "HiiAssert.h"

namespace {

// Languages of this prefix are keyword namespaces, not languages a user reads.
BOOLEAN IsKeywordNamespace(CONST CHAR8 *Language) {
  return AsciiCompareN(Language, "x-UEFI", 6) == 0;
}

}  // namespace

extern "C" EFI_STRING_ID EFIAPI HiiStringStore(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId,
                                               CONST CHAR16 *String) {
  ASSERT_NOT_NULL(HiiHandle);
  ASSERT_NOT_NULL(String);
  if (HiiHandle == NULL || String == NULL || gHiiString == NULL) {
    return 0;
  }
  zorn::PoolAsciiString Languages(HiiPackageLanguages(HiiHandle));
  if (!Languages) {
    return 0;
  }
  BOOLEAN Handled = FALSE;
  CHAR8 *Language = Languages.get();
  while (*Language != 0) {
    CHAR8 *Next = Language;
    while (*Next != 0 && *Next != ';') {
      Next++;
    }
    BOOLEAN Last = *Next == 0;
    *Next = 0;
    if (*Language != 0 && !IsKeywordNamespace(Language)) {
      // The first language creates the id; the later ones reuse it.
      EFI_STATUS Status = StringId == 0 ? gHiiString->NewString(gHiiString, HiiHandle, &StringId, Language,
                                                                NULL, (EFI_STRING)String, NULL)
                                        : gHiiString->SetString(gHiiString, HiiHandle, StringId, Language,
                                                                (EFI_STRING)String, NULL);
      if (EFI_ERROR(Status)) {
        return 0;
      }
      Handled = TRUE;
    }
    if (Last) {
      break;
    }
    Language = Next + 1;
  }
  return Handled ? StringId : 0;
}
