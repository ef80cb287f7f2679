// Reading a string of a registered package list in the best language.
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiLib.h>

// Picks one language of the list, asks for the string's size and then for its text. The caller
// frees the returned string with PoolFree. A null result covers a bad argument, no matching
// language, a failed lookup and a failed allocation alike.
extern "C" EFI_STRING EFIAPI HiiStringFetch(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId,
                                            CONST CHAR8 *Language OPTIONAL) {
  ASSERT(HiiHandle != NULL);
  ASSERT(StringId != 0);
  if (HiiHandle == NULL || StringId == 0 || gHiiString == NULL) {
    return NULL;
  }
  CHAR8 *Supported = HiiPackageLanguages(HiiHandle);
  if (Supported == NULL) {
    return NULL;
  }
  CHAR8 *PlatformLanguage = NULL;
  UINTN PlatformLanguageSize = 0;
  ReadVariableAlloc(u"PlatformLang", &gEfiGlobalVariableGuid, (VOID **)&PlatformLanguage,
                    &PlatformLanguageSize);
  // The variable's value need not be terminated: keep a terminated copy.
  CHAR8 *Platform = NULL;
  if (PlatformLanguage != NULL) {
    Platform = static_cast<CHAR8 *>(PoolAllocZeroed(PlatformLanguageSize + 1));
    if (Platform != NULL) {
      MemCopy(Platform, PlatformLanguage, PlatformLanguageSize);
    }
    PoolFree(PlatformLanguage);
  }

  // The caller's language goes in first, then the platform's, then the list's own languages as the
  // last choice. The closing null ends the variable arguments and is cast because a bare NULL may
  // be passed as an integer narrower than a pointer.
  CHAR8 *Best = PickBestLanguage(Supported, FALSE, Language != NULL ? Language : "",
                                 Platform != NULL ? Platform : "", Supported, (CONST CHAR8 *)NULL);
  EFI_STRING String = NULL;
  if (Best != NULL) {
    CHAR16 Probe = 0;
    UINTN Size = 0;
    // A size of 0 turns this call into a size query; Probe merely provides a valid address. Any
    // answer other than EFI_BUFFER_TOO_SMALL leaves the result null.
    EFI_STATUS Status = gHiiString->GetString(gHiiString, Best, HiiHandle, StringId, &Probe, &Size, NULL);
    if (Status == EFI_BUFFER_TOO_SMALL && Size != 0) {
      // One spare unit keeps the text terminated whatever the protocol writes.
      String = static_cast<EFI_STRING>(PoolAllocZeroed(Size + sizeof(CHAR16)));
      if (String != NULL) {
        Status = gHiiString->GetString(gHiiString, Best, HiiHandle, StringId, String, &Size, NULL);
        if (EFI_ERROR(Status)) {
          // A half-read string is not handed out: the buffer is freed and the result goes back to
          // null.
          PoolFree(String);
          String = NULL;
        }
      }
    }
    PoolFree(Best);
  }
  if (Platform != NULL) {
    PoolFree(Platform);
  }
  PoolFree(Supported);
  return String;
}
