// Processor routines of the pre-memory CPU and platform modules, built on the
// instructions of ProcessorLib.h.
#pragma once

#include <Base.h>

extern "C" {
// CR0.CD set, CR0.NW cleared, then WBINVD.
VOID EFIAPI CacheDisable(VOID);
// WBINVD, then CR0.CD and CR0.NW cleared.
VOID EFIAPI CacheEnable(VOID);
// Reloads CR3.
VOID EFIAPI TlbFlush(VOID);
// Returns the interrupt flag and clears it.
BOOLEAN EFIAPI InterruptsSaveAndDisable(VOID);
// Sets the interrupt flag back to what InterruptsSaveAndDisable returned.
BOOLEAN EFIAPI InterruptsRestore(BOOLEAN InterruptState);
}
