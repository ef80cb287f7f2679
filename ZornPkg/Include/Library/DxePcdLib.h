// Configuration tokens of the boot-services phase, by token number, through the native
// PCD interface (PcdProtocol), located on first use and kept. A missing interface is an
// assertion; the getters then give 0 (FALSE) and the setter EFI_NOT_FOUND.
#pragma once

#include <Protocol/Pcd.h>
#include <Uefi.h>

extern "C" {
// The interface, or null (after the assertion report) when none is installed.
PCD_PROTOCOL *EFIAPI PcdServiceGet(VOID);
UINT32 EFIAPI PcdTokenGet32(UINTN TokenNumber);
UINT16 EFIAPI PcdTokenGet16(UINTN TokenNumber);
BOOLEAN EFIAPI PcdTokenGetBool(UINTN TokenNumber);
EFI_STATUS EFIAPI PcdTokenSet32(UINTN TokenNumber, UINT32 Value);
// Forgets the kept interface (tests run several platforms in one process).
VOID EFIAPI PcdServiceForget(VOID);
}
