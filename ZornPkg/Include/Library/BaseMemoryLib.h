// Copying, filling, clearing and comparing memory; comparing and copying GUIDs.
// A length of 0 does nothing (and compares equal).
#pragma once

#include <Base.h>

extern "C" {
VOID *EFIAPI MemCopy(VOID *Destination, CONST VOID *Source, UINTN Length);
VOID *EFIAPI MemFill(VOID *Buffer, UINTN Length, UINT8 Value);
VOID *EFIAPI MemFill16(VOID *Buffer, UINTN Length, UINT16 Value);
VOID *EFIAPI MemClear(VOID *Buffer, UINTN Length);
INTN EFIAPI MemCompare(CONST VOID *First, CONST VOID *Second, UINTN Length);

// MemCopy without its range assertions (overlap-safe; Length 0 returns at once).
VOID *EFIAPI MemCopyUnchecked(VOID *Destination, CONST VOID *Source, UINTN Length);
// Stores Value in Count consecutive 16-bit words with one repeated string store.
VOID *EFIAPI MemFill16Unchecked(VOID *Buffer, UINTN Count, UINT16 Value);

BOOLEAN EFIAPI CompareGuid(CONST EFI_GUID *Guid1, CONST EFI_GUID *Guid2);
EFI_GUID *EFIAPI GuidCopy(EFI_GUID *Destination, CONST EFI_GUID *Source);
}

extern "C" {
// TRUE when the 40 bytes at Buffer are all zero.
BOOLEAN EFIAPI BufferIsAllZero(CONST VOID *Buffer);
// The first 16-byte entry of Buffer (Length bytes, entries at multiples of 16) equal to
// Guid, or NULL. Buffer must be 4-byte aligned.
VOID *EFIAPI GuidTableScan(CONST VOID *Buffer, UINTN Length, CONST EFI_GUID *Guid);
}
