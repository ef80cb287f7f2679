// UEFI convenience routines the IPv4 driver carries: a lock that fails instead of
// waiting, the protocol-installation watch, an unaligned 24-bit read and the language
// and name tables of its component names.
#pragma once

#include <Library/TplLock.h>
#include <Uefi.h>

// A name table: entries of an ASCII ";"-separated language list and a name, ended by an
// entry of two NULLs. Every string belongs to the table.
struct NameStringEntry {
  CHAR8 *Language;
  CHAR16 *Name;
};

extern "C" {
// EFI_ACCESS_DENIED (the level unchanged) when Lock is held; else raises to its level
// and holds it. Released with LockRelease.
EFI_STATUS EFIAPI LockAcquireOrFail(TplLock *Lock);
// A notify-signal event at Tpl registered for installations of Protocol and signalled
// once at once, so Notify also sees an interface already installed.
EFI_EVENT EFIAPI WatchProtocolInstalls(EFI_GUID *Protocol, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify,
                                       VOID *Context, VOID **Registration);
// The 24-bit little-endian value at Buffer (three bytes are read).
UINT32 EFIAPI LoadU24Unaligned(CONST VOID *Buffer);
// Success when Language is one entry of the ";"-separated Languages, else EFI_UNSUPPORTED.
EFI_STATUS EFIAPI FindLanguageInList(CONST CHAR8 *Languages, CONST CHAR8 *Language);
// The name for Language: Iso639 compares three-letter codes of SupportedLanguages, else
// its RFC 4646 list.
EFI_STATUS EFIAPI LookupNameStringByLanguage(CONST CHAR8 *Language, CONST CHAR8 *SupportedLanguages,
                                             CONST NameStringEntry *Table, CHAR16 **Name, BOOLEAN Iso639);
// Adds copies of Language and Name to *Table (reallocated one longer; the old table is
// freed); EFI_ALREADY_STARTED when the language is there.
EFI_STATUS EFIAPI AddNameString(CONST CHAR8 *Language, CONST CHAR8 *SupportedLanguages,
                                NameStringEntry **Table, CONST CHAR16 *Name, BOOLEAN Iso639);
EFI_STATUS EFIAPI ReleaseNameStringTable(NameStringEntry *Table);
}
