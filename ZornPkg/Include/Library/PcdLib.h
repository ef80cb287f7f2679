// Configuration tokens of the pre-memory database, by token number, through the PCD PPI
// (located afresh on every call). A missing PPI is an assertion; getters then give 0
// and setters the locate status.
#pragma once

#include <PiPei.h>

extern "C" {
UINT32 EFIAPI LibPcdGet32(UINTN TokenNumber);
UINT64 EFIAPI LibPcdGet64(UINTN TokenNumber);
BOOLEAN EFIAPI LibPcdGetBool(UINTN TokenNumber);
EFI_STATUS EFIAPI LibPcdSet32S(UINTN TokenNumber, UINT32 Value);
EFI_STATUS EFIAPI LibPcdSet64S(UINTN TokenNumber, UINT64 Value);
EFI_STATUS EFIAPI LibPcdSetBoolS(UINTN TokenNumber, BOOLEAN Value);
}
