// The GUID-name tables, names registered at run time, the string package that holds
// the names, the look-ups both ways and the dump dispatch.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/SortLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiLib.h>

#include "HandleParsingInternal.h"
#include "HandleParsingStrings.h"
#include "ParsingSupport.h"

extern "C" {
// Maps GUIDs to names and dump routines, and names back to GUIDs, over two fixed tables that end
// at a null Guid and one list grown at run time. Rows hold string ids rather than text, so a name
// look-up needs the string package, which LoadParsingStrings adds on first use.
// RegisterGuidNameEntry adds a string to that package and then a row to the list.
// HandleParsingShutdown releases list and package together, because the ids in the list mean
// nothing without the package.
GuidNameEntry *mGuidNameList = nullptr;
UINTN mGuidNameCount = 0;
EFI_HII_HANDLE mHandleParsingHiiHandle = nullptr;
}

namespace hp {

CHAR16 *ParsingString(UINT16 StringId, CONST CHAR8 *Language) {
  LoadParsingStrings();
  if (StringId == 0 || mHandleParsingHiiHandle == nullptr) return nullptr;
  return HiiStringFetch(mHandleParsingHiiHandle, StringId, Language);
}

}  // namespace hp

extern "C" {

VOID EFIAPI LoadParsingStrings(VOID) {
  // Keeps a second copy of the package from being added. Shutdown clears the handle, so a later
  // call adds the package again.
  if (mHandleParsingHiiHandle != nullptr) return;
  mHandleParsingHiiHandle =
      HiiPackagesAdd(&gHandleParsingPackageListGuid, gImageHandle, HandleParsingHiiStrings, nullptr);
  // The report names the condition in this exact form.
  // clang-format off
  ASSERT(mHandleParsingHiiHandle != ((void *) 0));
  // clang-format on
}

// Returns the row itself, not a copy. A row of the run-time list can move when
// RegisterGuidNameEntry reallocates the list, so the pointer must not be kept across a
// registration.
GuidNameEntry *EFIAPI FindGuidNameEntry(CONST EFI_GUID *Guid) {
  ASSERT(Guid != nullptr);
  if (Guid == nullptr) return nullptr;
  for (UINTN I = 0; mGuidNameList != nullptr && I < mGuidNameCount; I++) {
    if (CompareGuid(mGuidNameList[I].Guid, Guid)) return &mGuidNameList[I];
  }
  for (GuidNameEntry *Row = mWinNtGuidNameTable; Row->Guid != nullptr; Row++) {
    if (CompareGuid(Row->Guid, Guid)) return Row;
  }
  for (GuidNameEntry *Row = mGuidNameTable; Row->Guid != nullptr; Row++) {
    if (CompareGuid(Row->Guid, Guid)) return Row;
  }
  return nullptr;
}

CHAR16 *EFIAPI GuidNameText(CONST EFI_GUID *Guid, CONST CHAR8 *Language) {
  LoadParsingStrings();
  GuidNameEntry *Row = FindGuidNameEntry(Guid);
  return Row == nullptr ? nullptr : hp::ParsingString(Row->StringId, Language);
}

// The comparison takes the addresses of the string pointers, as a sort callback does. The fetched
// text is a separate allocation and is freed on a match and a mismatch alike.
static BOOLEAN RowHasName(CONST GuidNameEntry *Row, CONST CHAR16 *Name, CONST CHAR8 *Language) {
  CHAR16 *Text = hp::ParsingString(Row->StringId, Language);
  BOOLEAN Match = Name != nullptr && Text != nullptr && CompareTextIgnoringCase(&Name, &Text) == 0;
  if (Text != nullptr) PoolFree(Text);
  return Match;
}

// Fetches and compares row by row until a name matches; the fixed tables come first, so they win
// over a registered entry of the same name. The result points at the row's own GUID: the caller
// must not free it, and one from the run-time list lasts only until that list is released.
EFI_STATUS EFIAPI GuidFromNameText(CONST CHAR16 *Name, CONST CHAR8 *Language, EFI_GUID **Guid) {
  LoadParsingStrings();
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  *Guid = nullptr;
  for (GuidNameEntry *Row = mWinNtGuidNameTable; Row->Guid != nullptr; Row++) {
    if (RowHasName(Row, Name, Language)) {
      *Guid = Row->Guid;
      return EFI_SUCCESS;
    }
  }
  for (GuidNameEntry *Row = mGuidNameTable; Row->Guid != nullptr; Row++) {
    if (RowHasName(Row, Name, Language)) {
      *Guid = Row->Guid;
      return EFI_SUCCESS;
    }
  }
  for (UINTN I = 0; mGuidNameList != nullptr && I < mGuidNameCount; I++) {
    if (RowHasName(&mGuidNameList[I], Name, Language)) {
      *Guid = mGuidNameList[I].Guid;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI AllKnownGuids(EFI_GUID *Guids, UINTN *Count) {
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Needed = mGuidNameCount + mWinNtGuidNameTableRows + mGuidNameTableRows;
  // Lets a caller ask for the size with a null buffer and then call again. The loops below do no
  // bounds check and rely on the row counts covering every row before the null Guid.
  if (*Count < Needed || Guids == nullptr) {
    *Count = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  UINTN N = 0;
  for (GuidNameEntry *Row = mWinNtGuidNameTable; Row->Guid != nullptr; Row++) Guids[N++] = *Row->Guid;
  for (GuidNameEntry *Row = mGuidNameTable; Row->Guid != nullptr; Row++) Guids[N++] = *Row->Guid;
  for (UINTN I = 0; I < mGuidNameCount; I++) Guids[N++] = *mGuidNameList[I].Guid;
  return EFI_SUCCESS;
}

CHAR16 *EFIAPI ProtocolInfoText(EFI_HANDLE TheHandle, CONST EFI_GUID *Guid, BOOLEAN Verbose) {
  ASSERT(TheHandle != nullptr);
  ASSERT(Guid != nullptr);
  if (TheHandle == nullptr || Guid == nullptr) return nullptr;
  GuidNameEntry *Row = FindGuidNameEntry(Guid);
  // Registered entries are stored with a null DumpInfo, so they have a name but no dump.
  if (Row == nullptr || Row->DumpInfo == nullptr) return nullptr;
  return Row->DumpInfo(TheHandle, Verbose);
}

CHAR8 *EFIAPI PickDriverLanguage(CONST CHAR8 *SupportedLanguages, CONST CHAR8 *Language) {
  VOID *Stored = nullptr;
  UINTN StoredSize = 0;
  ReadVariableAlloc(u"PlatformLang", &gEfiGlobalVariableGuid, &Stored, &StoredSize);
  // The variable's value need not be terminated: the language reader gets a
  // terminated copy.
  CHAR8 *Platform = nullptr;
  if (Stored != nullptr) {
    Platform = static_cast<CHAR8 *>(PoolAllocZeroed(StoredSize + 1));
    if (Platform != nullptr) MemCopy(Platform, Stored, StoredSize);
    PoolFree(Stored);
  }
  // Candidates are tried in order: the requested language, the platform's, then the supported list
  // itself. A null argument ends the candidates, so a missing language is passed as a non-null
  // string.
  CHAR8 *Best = PickBestLanguage(SupportedLanguages, 0, Language != nullptr ? Language : "",
                                 Platform != nullptr ? Platform : "", SupportedLanguages,
                                 static_cast<CONST CHAR8 *>(nullptr));
  if (Platform != nullptr) PoolFree(Platform);
  return Best;
}

// Languages beginning with "x-UEFI" are the platform's own keyword tags.
static BOOLEAN IsUefiPrivateLanguage(CONST CHAR8 *Language) {
  CONST CHAR8 *Prefix = "x-UEFI";
  // A shorter tag stops at its own terminator: "x-UE" fails after four matching characters, while
  // "x-UEFI-ns" consumes the whole prefix and succeeds.
  while (*Prefix != 0 && *Language == *Prefix) {
    Language++;
    Prefix++;
  }
  return *Prefix == 0;
}

// Adds Name to the handle-parsing package in each of its languages (those beginning
// with "x-UEFI" excepted): the first creates the string, the others set the same id.
// False when the package has no languages, none was used or a step failed.
static BOOLEAN AddNameString(CONST CHAR16 *Name, EFI_STRING_ID *Id) {
  if (mHandleParsingHiiHandle == nullptr || gHiiString == nullptr) return FALSE;
  CHAR8 *Languages = HiiPackageLanguages(mHandleParsingHiiHandle);
  if (Languages == nullptr) return FALSE;
  BOOLEAN Used = FALSE;
  BOOLEAN Ok = TRUE;
  CHAR8 *Cursor = Languages;
  while (Ok && *Cursor != 0) {
    CHAR8 *Language = Cursor;
    while (*Cursor != 0 && *Cursor != ';') Cursor++;
    // Cuts the list in place: "en-US;fr-FR" gives en-US on the first pass, which creates the
    // string, and fr-FR on the second, which sets the same id.
    if (*Cursor == ';') *Cursor++ = 0;
    if (*Language == 0 || IsUefiPrivateLanguage(Language)) continue;
    EFI_STATUS Status = Used ? gHiiString->SetString(gHiiString, mHandleParsingHiiHandle, *Id, Language,
                                                     const_cast<CHAR16 *>(Name), nullptr)
                             : gHiiString->NewString(gHiiString, mHandleParsingHiiHandle, Id, Language,
                                                     nullptr, const_cast<CHAR16 *>(Name), nullptr);
    Ok = !EFI_ERROR(Status);
    Used = TRUE;
  }
  PoolFree(Languages);
  return Ok && Used;
}

EFI_STATUS EFIAPI RegisterGuidNameEntry(CONST EFI_GUID *Guid, CONST CHAR16 *GuidName) {
  LoadParsingStrings();
  if (Guid == nullptr || GuidName == nullptr) return EFI_INVALID_PARAMETER;
  // The run-time list is searched first, so refusing a known GUID keeps a registration from hiding
  // a table row and its dump routine.
  if (FindGuidNameEntry(Guid) != nullptr) return EFI_ACCESS_DENIED;

  EFI_STRING_ID Id = 0;
  if (!AddNameString(GuidName, &Id)) return EFI_OUT_OF_RESOURCES;

  GuidNameEntry *Grown = static_cast<GuidNameEntry *>(PoolRealloc(
      mGuidNameCount * sizeof(GuidNameEntry), (mGuidNameCount + 1) * sizeof(GuidNameEntry), mGuidNameList));
  if (Grown == nullptr) {
    // The list cannot grow: it is emptied (its GUID copies freed with it).
    for (UINTN I = 0; I < mGuidNameCount; I++) PoolFree(mGuidNameList[I].Guid);
    if (mGuidNameList != nullptr) PoolFree(mGuidNameList);
    mGuidNameList = nullptr;
    mGuidNameCount = 0;
    return EFI_OUT_OF_RESOURCES;
  }
  mGuidNameList = Grown;
  EFI_GUID *Copy = static_cast<EFI_GUID *>(PoolAllocateCopy(sizeof(EFI_GUID), Guid));
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  // The count grows only once the GUID copy exists, so each row below mGuidNameCount owns a GUID
  // that can be freed.
  mGuidNameList[mGuidNameCount++] = {Id, Copy, nullptr};
  return EFI_SUCCESS;
}

VOID EFIAPI HandleParsingShutdown(VOID) {
  hp::ReleaseHandleNumbers();
  for (UINTN I = 0; I < mGuidNameCount; I++) PoolFree(mGuidNameList[I].Guid);
  if (mGuidNameList != nullptr) PoolFree(mGuidNameList);
  // Reset so that a second shutdown frees nothing twice and a later registration starts from an
  // empty list.
  mGuidNameList = nullptr;
  mGuidNameCount = 0;
  if (mHandleParsingHiiHandle != nullptr) {
    HiiPackagesRemove(mHandleParsingHiiHandle);
    mHandleParsingHiiHandle = nullptr;
  }
}

}  // extern "C"
