// Base routines of the pre-memory images: checksum, shift, stack switch and the local
// APIC base.
#pragma once

#include <Base.h>

typedef VOID(EFIAPI *SWITCH_STACK_ENTRY_POINT)(VOID *Context1, VOID *Context2);

extern "C" {
// The 8-bit sum of Length bytes; a range that wraps the address space is an assertion.
UINT8 EFIAPI ByteSum8(CONST UINT8 *Buffer, UINTN Length);
// Value shifted left by Count; a Count of 64 or more is an assertion ("Count < 64") and
// gives 0.
UINT64 EFIAPI LShiftU64(UINT64 Value, UINTN Count);
// Continues on NewStack (16-byte aligned, 32 bytes left below its top) calling
// EntryPoint (Context1, Context2); never returns.
VOID EFIAPI SwitchStack(SWITCH_STACK_ENTRY_POINT EntryPoint, VOID *Context1, VOID *Context2, VOID *NewStack);
// Entering 64-bit paging from 32-bit code: in these 64-bit images only the checks, then
// an assertion.
VOID EFIAPI Paging64Enter(UINT16 Cs, UINT64 EntryPoint, UINT64 Context1, UINT64 Context2, UINT64 NewStack);
// One 32-bit IN.
UINT32 EFIAPI PortRead32(UINTN Port);
// The local APIC's base from the APIC base MSR (0x1B).
UINTN EFIAPI ApicBaseFromMsr(VOID);
}
