// The language one-of of the front page: one option per code of "PlatformLangCodes" (or
// the default list), shown by the language's own name in the application's strings.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerLib.h>
#include <Library/BootManagerRoutines.h>
#include <Library/DebugLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiHiiServicesLib.h>

#include "Sorvane.h"

CHAR8 *gLanguageString = nullptr;
EFI_STRING_ID *gLanguageToken = nullptr;
UINT8 gSelectedLanguageIndex = 0;

namespace {

constexpr CHAR8 kDefaultCodes[] = "en;fr;en-US;fr-FR";
// The one-of's values are bytes.
constexpr UINTN kMaxCodes = 255;

// gLanguageString with each ";" made a terminator: the codes one after another.
UINTN mCodeCount = 0;
UINTN mCodesSize = 0;

// The codes from the variable (whatever its bytes: cut at its first zero, terminated)
// or the default list; empty codes are dropped.
BOOLEAN BuildLanguageString() {
  zorn::PoolPtr<CHAR8[]> Value;
  UINTN Size = 0;
  if (EFI_ERROR(GlobalVariableFetch(u"PlatformLangCodes", reinterpret_cast<VOID **>(Value.out()), &Size)) ||
      !Value || Size == 0) {
    Value.reset(static_cast<CHAR8 *>(PoolAllocateCopy(sizeof(kDefaultCodes), kDefaultCodes)));
    Size = sizeof(kDefaultCodes);
    if (!Value) return FALSE;
  }
  gLanguageString = static_cast<CHAR8 *>(PoolAllocZeroed(Size + 1));
  if (gLanguageString == nullptr) return FALSE;
  mCodeCount = 0;
  UINTN Out = 0;
  BOOLEAN InCode = FALSE;
  for (UINTN In = 0; In < Size && Value[In] != 0; In++) {
    if (Value[In] == ';') {
      if (InCode) gLanguageString[Out++] = 0;
      InCode = FALSE;
      continue;
    }
    if (!InCode) {
      if (mCodeCount == kMaxCodes) break;
      mCodeCount++;
    }
    InCode = TRUE;
    gLanguageString[Out++] = Value[In];
  }
  if (InCode) gLanguageString[Out++] = 0;
  mCodesSize = Out;
  return TRUE;
}

// String 1 of the application's package in Language exactly, or null.
CHAR16 *LanguageName(CONST CHAR8 *Language) {
  if (gHiiString == nullptr) return nullptr;
  UINTN Size = 0;
  EFI_STATUS Status =
      gHiiString->GetString(gHiiString, Language, gSorvaneStrings, 1, nullptr, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL || Size == 0) return nullptr;
  zorn::PoolString Name(static_cast<CHAR16 *>(PoolAllocZeroed(Size + sizeof(CHAR16))));
  if (!Name) return nullptr;
  if (EFI_ERROR(gHiiString->GetString(gHiiString, Language, gSorvaneStrings, 1, Name.get(), &Size, nullptr)))
    return nullptr;
  return Name.release();
}

BOOLEAN BuildLanguageTokens(EFI_HII_HANDLE HiiHandle) {
  gLanguageToken = static_cast<EFI_STRING_ID *>(PoolAllocZeroed((mCodeCount + 1) * sizeof(EFI_STRING_ID)));
  if (gLanguageToken == nullptr) return FALSE;
  ASSERT(gHiiString != nullptr);
  for (UINTN Index = 0; Index < mCodeCount; Index++) {
    CONST CHAR8 *Code = LanguageCodeAt(Index);
    zorn::PoolString Name(LanguageName(Code));
    if (!Name) {
      // No name in the application's strings: the code itself.
      UINTN Length = AsciiLength(Code);
      Name.reset(static_cast<CHAR16 *>(PoolAllocZeroed((Length + 1) * sizeof(CHAR16))));
      if (!Name) return FALSE;
      for (UINTN Char = 0; Char < Length; Char++) Name[Char] = (CHAR16)(UINT8)Code[Char];
    }
    gLanguageToken[Index] = HiiStringStore(HiiHandle, 0, Name.get());
  }
  return TRUE;
}

}  // namespace

CONST CHAR8 *LanguageCodeAt(UINTN Index) {
  if (gLanguageString == nullptr || Index >= mCodeCount) return nullptr;
  CONST CHAR8 *Code = gLanguageString;
  for (UINTN Skip = 0; Skip < Index; Skip++) Code += AsciiLength(Code) + 1;
  return Code;
}

UINTN LanguageCodeCount(VOID) {
  return mCodeCount;
}

VOID LanguageStateFree(VOID) {
  PoolFree(gLanguageString);
  PoolFree(gLanguageToken);
  gLanguageString = nullptr;
  gLanguageToken = nullptr;
  mCodeCount = mCodesSize = 0;
}

EFI_STATUS FrontPageLanguageMenu(HiiOpCodeBuffer *Start, EFI_HII_HANDLE HiiHandle) {
  zorn::PoolPtr<CHAR8[]> Current;
  UINTN CurrentSize = 0;
  if (EFI_ERROR(GlobalVariableFetch(u"PlatformLang", reinterpret_cast<VOID **>(Current.out()), &CurrentSize)))
    Current.reset();
  if (gLanguageString == nullptr && !BuildLanguageString()) return EFI_OUT_OF_RESOURCES;
  if (gLanguageToken == nullptr && !BuildLanguageTokens(HiiHandle)) return EFI_OUT_OF_RESOURCES;

  HiiOpCodeBuffer *Options = HiiOpBufferNew();
  if (Options == nullptr) return EFI_OUT_OF_RESOURCES;
  zorn::ScopeExit FreeOptions([&] { HiiOpBufferRelease(Options); });
  for (UINTN Index = 0; Index < mCodeCount; Index++) {
    CONST CHAR8 *Code = LanguageCodeAt(Index);
    // The variable's value compared only within its own bytes.
    BOOLEAN Selected = Current && CurrentSize > AsciiLength(Code) &&
                       AsciiCompareN(Code, Current.get(), AsciiLength(Code) + 1) == 0;
    if (Selected) gSelectedLanguageIndex = (UINT8)Index;
    CreateOneOfOptionOpCode(Options, gLanguageToken[Index], Selected ? EFI_IFR_OPTION_DEFAULT : 0,
                            EFI_IFR_TYPE_NUM_SIZE_8, Index);
  }
  if (CreateOneOfOpCode(Start, 0x1002, 0, 0, 9, 10, EFI_IFR_FLAG_CALLBACK, EFI_IFR_NUMERIC_SIZE_1, Options) ==
      nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}
