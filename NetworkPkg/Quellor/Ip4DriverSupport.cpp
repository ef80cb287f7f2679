/*
 * Handles zero-terminated language codes and name tables that end with a null Language, and wraps
 * two boot-service patterns, a lock that refuses and a protocol watch. Adding and looking up a
 * name both pass the Supported test first, which reads the list as packed three-letter codes or as
 * ";"-separated tags. A table grows by replacement: a longer array takes over the old string
 * pointers and the old array is freed, so a caller must reread *Table after a successful add.
 */
#include "Ip4DriverSupport.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

UINTN AsciiLength(CONST CHAR8 *Text) {
  UINTN Length = 0;
  while (Text[Length] != 0) Length++;
  return Length;
}

UINTN WideLength(CONST CHAR16 *Text) {
  UINTN Length = 0;
  while (Text[Length] != 0) Length++;
  return Length;
}

// Whether Language is supported: a three-letter code of the concatenated ISO 639-2
// list, or an entry of the RFC 4646 list.
BOOLEAN Supported(CONST CHAR8 *Language, CONST CHAR8 *SupportedLanguages, BOOLEAN Iso639) {
  if (!Iso639) return !EFI_ERROR(FindLanguageInList(SupportedLanguages, Language));
  // Only whole three-letter codes count: a shorter tail of the list is no code.
  UINTN Have = AsciiLength(SupportedLanguages);
  // LoadU24Unaligned reads three bytes of Language below, so a shorter code is refused first.
  if (AsciiLength(Language) < 3) return FALSE;
  // Steps by whole codes: "engfra" (Have 6) is tested at 0 and 3, so "ngf" at offset 1 does not
  // match.
  for (UINTN At = 0; At + 3 <= Have; At += 3) {
    if (LoadU24Unaligned(SupportedLanguages + At) == LoadU24Unaligned(Language)) return TRUE;
  }
  return FALSE;
}

BOOLEAN SameAscii(CONST CHAR8 *A, CONST CHAR8 *B) {
  while (*A != 0 && *A == *B) {
    A++;
    B++;
  }
  return *A == *B;
}

}  // namespace

extern "C" {

EFI_STATUS EFIAPI LockAcquireOrFail(TplLock *Lock) {
  ASSERT(Lock != nullptr && Lock->Lock != EfiLockUninitialized);
  // The test comes before RaiseTPL, so a refusal has no level to restore.
  if (Lock->Lock == EfiLockAcquired) return EFI_ACCESS_DENIED;
  Lock->OwnerTpl = gBS->RaiseTPL(Lock->Tpl);
  Lock->Lock = EfiLockAcquired;
  return EFI_SUCCESS;
}

EFI_EVENT EFIAPI WatchProtocolInstalls(EFI_GUID *Protocol, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify,
                                       VOID *Context, VOID **Registration) {
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, Tpl, Notify, Context, &Event);
  ASSERT_EFI_ERROR(Status);
  Status = gBS->RegisterProtocolNotify(Protocol, Event, Registration);
  ASSERT_EFI_ERROR(Status);
  // Signalled after the registration: in the other order, an interface installed between the two
  // calls would be missed.
  gBS->SignalEvent(Event);
  return Event;
}

UINT32 EFIAPI LoadU24Unaligned(CONST VOID *Buffer) {
  ASSERT(Buffer != nullptr);
  CONST UINT8 *Bytes = static_cast<CONST UINT8 *>(Buffer);
  // Built byte by byte, so Buffer needs no alignment: "eng" (65 6E 67 hex) gives 0x676E65.
  return (UINT32)Bytes[0] | (UINT32)Bytes[1] << 8 | (UINT32)Bytes[2] << 16;
}

EFI_STATUS EFIAPI FindLanguageInList(CONST CHAR8 *Languages, CONST CHAR8 *Language) {
  if (Languages == nullptr || Language == nullptr) return EFI_UNSUPPORTED;
  UINTN Want = AsciiLength(Language);
  while (*Languages != 0) {
    UINTN Length = 0;
    while (Languages[Length] != 0 && Languages[Length] != ';') Length++;
    // The lengths must agree, so "en" does not match the entry "en-US".
    if (Length == Want && MemCompare(Languages, Language, Length) == 0) return EFI_SUCCESS;
    Languages += Length;
    if (*Languages == ';') Languages++;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI LookupNameStringByLanguage(CONST CHAR8 *Language, CONST CHAR8 *SupportedLanguages,
                                             CONST NameStringEntry *Table, CHAR16 **Name, BOOLEAN Iso639) {
  if (Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  if (SupportedLanguages == nullptr || Table == nullptr) return EFI_UNSUPPORTED;
  if (!Supported(Language, SupportedLanguages, Iso639)) return EFI_UNSUPPORTED;
  UINTN Want = AsciiLength(Language);
  for (; Table->Language != nullptr; Table++) {
    // Each ";"-separated language of the entry, compared over its own length.
    for (CONST CHAR8 *Entry = Table->Language; *Entry != 0;) {
      UINTN Length = 0;
      while (Entry[Length] != 0 && Entry[Length] != ';') Length++;
      // The entry may be the shorter one: "en" serves a request for "en-US", but "en-US" does not
      // serve "en". The first match in table order wins. A length of 0, from a doubled ";", would
      // match every request and is passed over.
      if (Length != 0 && Length <= Want && MemCompare(Entry, Language, Length) == 0) {
        *Name = Table->Name;
        return EFI_SUCCESS;
      }
      Entry += Length;
      if (*Entry == ';') Entry++;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI AddNameString(CONST CHAR8 *Language, CONST CHAR8 *SupportedLanguages,
                                NameStringEntry **Table, CONST CHAR16 *Name, BOOLEAN Iso639) {
  if (SupportedLanguages == nullptr) return EFI_UNSUPPORTED;
  if (Language == nullptr || Table == nullptr || Name == nullptr || Name[0] == 0)
    return EFI_INVALID_PARAMETER;
  if (!Supported(Language, SupportedLanguages, Iso639)) return EFI_UNSUPPORTED;
  UINTN Count = 0;
  if (*Table != nullptr) {
    for (; (*Table)[Count].Language != nullptr; Count++) {
      if (SameAscii((*Table)[Count].Language, Language)) return EFI_ALREADY_STARTED;
    }
  }
  // Count + 2 covers the new entry and the ending one, which the zeroed memory already forms: with
  // one name present, three entries are allocated. The three owners free what they hold on the
  // early return below.
  zorn::PoolPtr<NameStringEntry[]> Grown(
      static_cast<NameStringEntry *>(PoolAllocZeroed((Count + 2) * sizeof(NameStringEntry))));
  zorn::PoolPtr<CHAR8[]> LanguageCopy(
      static_cast<CHAR8 *>(PoolAllocateCopy(AsciiLength(Language) + 1, Language)));
  zorn::PoolPtr<CHAR16[]> NameCopy(
      static_cast<CHAR16 *>(PoolAllocateCopy((WideLength(Name) + 1) * sizeof(CHAR16), Name)));
  if (Grown.get() == nullptr || LanguageCopy.get() == nullptr || NameCopy.get() == nullptr)
    return EFI_OUT_OF_RESOURCES;
  // Copies pointers, not strings: the strings move to the new array, so the old array alone is
  // freed below.
  if (Count != 0) MemCopy(Grown.get(), *Table, Count * sizeof(NameStringEntry));
  Grown.get()[Count] = {LanguageCopy.release(), NameCopy.release()};
  if (*Table != nullptr) PoolFree(*Table);
  *Table = Grown.release();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReleaseNameStringTable(NameStringEntry *Table) {
  if (Table == nullptr) return EFI_SUCCESS;
  for (NameStringEntry *Entry = Table; Entry->Language != nullptr; Entry++) {
    PoolFree(Entry->Language);
    PoolFree(Entry->Name);
  }
  PoolFree(Table);
  return EFI_SUCCESS;
}
}
