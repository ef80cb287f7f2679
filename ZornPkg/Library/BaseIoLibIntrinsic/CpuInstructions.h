// The element moves behind the port string routines, one definition per flavour.
#pragma once

#include <Base.h>

// Width is 1, 2 or 4 bytes.
VOID PortStringInInstruction(UINT16 Port, UINT8 Width, UINTN Count, VOID *Buffer);
VOID PortStringOutInstruction(UINT16 Port, UINT8 Width, UINTN Count, CONST VOID *Buffer);

// One aligned 32-bit load or store of a device register or guest memory.
extern "C" UINT32 EFIAPI MmioLoadInstruction32(UINTN Address);
extern "C" VOID EFIAPI MmioStoreInstruction32(UINTN Address, UINT32 Value);
