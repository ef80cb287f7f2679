// Protocols, variables, configuration tables and language choice.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

namespace {

// Length is at least 1 at every call.
BOOLEAN SameStart(CONST CHAR8 *First, CONST CHAR8 *Second, UINTN Length) {
  return AsciiCompareN(First, Second, Length) == 0;
}

CHAR8 *CopyOf(CONST CHAR8 *Text, UINTN Length) {
  // The extra zeroed byte terminates the copy, since MemCopy brings over only the Length
  // characters. The caller owns the result, which is null when the pool is exhausted.
  CHAR8 *Copy = static_cast<CHAR8 *>(PoolAllocZeroed(Length + 1));
  if (Copy != NULL) {
    MemCopy(Copy, Text, Length);
  }
  return Copy;
}

// The 3-letter code of Supported that Language starts with.
CHAR8 *PickIso639(CONST CHAR8 *Supported, CONST CHAR8 *Language) {
  // Anything after the third character is ignored, and a shorter language is compared by its own
  // length. An empty one must be refused below, as SameStart needs at least one character.
  UINTN CompareLength = MIN(AsciiLength(Language), (UINTN)3);
  if (CompareLength == 0) {
    return NULL;
  }
  UINTN SupportedLength = AsciiLength(Supported);
  // Moving by 3 keeps the comparison on code boundaries, and the bound skips an incomplete code at
  // the end: a length of 7 tests only indexes 0 and 3.
  for (UINTN Index = 0; Index + 3 <= SupportedLength; Index += 3) {
    if (SameStart(Supported + Index, Language, CompareLength)) {
      return CopyOf(Supported + Index, 3);
    }
  }
  return NULL;
}

// The first tag of Supported that begins with Language's first tag, shortening the
// language at its last "-" until one does or nothing is left.
CHAR8 *PickRfc4646(CONST CHAR8 *Supported, CONST CHAR8 *Language) {
  // Only the text before the first semicolon is used, so "fr-FR;en-US" gives a length of 5.
  UINTN LanguageLength = 0;
  while (Language[LanguageLength] != 0 && Language[LanguageLength] != ';') {
    LanguageLength++;
  }
  while (LanguageLength != 0) {
    // Each shortened form searches the whole supported list again, so a longer match in a late tag
    // beats a shorter match in an early one.
    for (CONST CHAR8 *Tag = Supported; *Tag != 0;) {
      if (*Tag == ';') {
        Tag++;
        continue;
      }
      UINTN TagLength = 0;
      while (Tag[TagLength] != 0 && Tag[TagLength] != ';') {
        TagLength++;
      }
      // The length test keeps the comparison inside this tag. The full tag is returned, not just
      // the part that matched.
      if (TagLength >= LanguageLength && SameStart(Tag, Language, LanguageLength)) {
        return CopyOf(Tag, TagLength);
      }
      Tag += TagLength;
    }
    // Back up to just after the last "-": "zh-Hans-CN" goes from 10 to 8, then to 7 once the dash
    // is dropped, leaving "zh-Hans". Without a dash the length reaches 0 and the outer loop ends.
    while (LanguageLength > 0 && Language[LanguageLength - 1] != '-') {
      LanguageLength--;
    }
    if (LanguageLength > 0) {
      LanguageLength--;  // drop the "-" itself
    }
  }
  return NULL;
}

}  // namespace

extern "C" {

VOID *EFIAPI LocateProtocolOrNull(EFI_GUID *ProtocolGuid) {
  VOID *Interface = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(ProtocolGuid, NULL, &Interface))) {
    return NULL;
  }
  return Interface;
}

// Reads in two steps, first asking for the size with an empty buffer and then fetching into a pool
// buffer of that size. On success the caller owns *Value and frees it with PoolFree; on failure
// past the argument checks it is null.
EFI_STATUS EFIAPI ReadVariableAlloc(CONST CHAR16 *Name, CONST EFI_GUID *Guid, VOID **Value,
                                    UINTN *Size OPTIONAL) {
  ASSERT(Name != NULL);
  ASSERT(Guid != NULL);
  ASSERT(Value != NULL);
  if (Name == NULL || Guid == NULL || Value == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *Value = NULL;
  if (Size != NULL) {
    *Size = 0;
  }
  UINTN DataSize = 0;
  EFI_STATUS Status = gRT->GetVariable((CHAR16 *)Name, (EFI_GUID *)Guid, NULL, &DataSize, NULL);
  // Too small is the expected answer to a size of 0, and it leaves the needed size in DataSize.
  // Other statuses go to the caller with *Value still null.
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }
  VOID *Buffer = PoolAlloc(DataSize);
  ASSERT(Buffer != NULL);
  if (Buffer == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  // This call can fail even after a good size query, for instance if the variable has changed in
  // between, so the buffer is freed on error.
  Status = gRT->GetVariable((CHAR16 *)Name, (EFI_GUID *)Guid, NULL, &DataSize, Buffer);
  if (EFI_ERROR(Status)) {
    PoolFree(Buffer);
    return Status;
  }
  *Value = Buffer;
  if (Size != NULL) {
    *Size = DataSize;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConfigTableLookup(CONST EFI_GUID *TableGuid, VOID **Table) {
  ASSERT(TableGuid != NULL);
  ASSERT(Table != NULL);
  if (TableGuid == NULL || Table == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *Table = NULL;
  // A system table that is not set up yet counts as an empty one, without an assertion.
  if (gST == NULL || gST->ConfigurationTable == NULL) {
    return EFI_NOT_FOUND;
  }
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    // The first matching entry wins, and the caller gets the installed table pointer itself, not a
    // copy to free.
    if (CompareGuid(TableGuid, &gST->ConfigurationTable[Index].VendorGuid)) {
      *Table = gST->ConfigurationTable[Index].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI ConfigTableEntryByGuid(CONST EFI_GUID *TableGuid, VOID **Table) {
  return ConfigTableLookup(TableGuid, Table);
}

CHAR8 *EFIAPI PickBestLanguage(CONST CHAR8 *SupportedLanguages, UINTN Iso639Language, ...) {
  if (SupportedLanguages == NULL) {
    return NULL;
  }
  VA_LIST Args;
  VA_START(Args, Iso639Language);
  CHAR8 *Best = NULL;
  // Candidates are tried in the caller's order of preference until one gives a result. The loop
  // step reads one more argument even after a match, so the list must end with a null pointer.
  for (CONST CHAR8 *Language = VA_ARG(Args, CONST CHAR8 *); Language != NULL && Best == NULL;
       Language = VA_ARG(Args, CONST CHAR8 *)) {
    Best = Iso639Language != 0 ? PickIso639(SupportedLanguages, Language)
                               : PickRfc4646(SupportedLanguages, Language);
  }
  VA_END(Args);
  return Best;
}

}  // extern "C"
