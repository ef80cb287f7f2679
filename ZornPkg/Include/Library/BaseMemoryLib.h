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

BOOLEAN EFIAPI CompareGuid(CONST EFI_GUID *Guid1, CONST EFI_GUID *Guid2);
EFI_GUID *EFIAPI GuidCopy(EFI_GUID *Destination, CONST EFI_GUID *Source);
}
