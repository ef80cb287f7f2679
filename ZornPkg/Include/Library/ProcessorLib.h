// Processor state that pre-memory code touches: the descriptor-table and task registers,
// control registers, the interrupt flag, halt and cache write-back. Real instructions in
// the efi flavour; the host machine model in the host flavour (HostMachineSeam.h).
#pragma once

#include <Base.h>

#pragma pack(push, 1)
// The operand of SIDT/LIDT and SGDT/LGDT.
struct IA32_DESCRIPTOR {
  UINT16 Limit;
  UINTN Base;
};
#pragma pack(pop)
static_assert(sizeof(IA32_DESCRIPTOR) == 10);
static_assert(OFFSET_OF(IA32_DESCRIPTOR, Base) == 2);

extern "C" {
VOID EFIAPI AsmReadIdtr(IA32_DESCRIPTOR *Idtr);
VOID EFIAPI AsmWriteIdtr(CONST IA32_DESCRIPTOR *Idtr);
VOID EFIAPI AsmReadGdtr(IA32_DESCRIPTOR *Gdtr);
VOID EFIAPI AsmWriteGdtr(CONST IA32_DESCRIPTOR *Gdtr);
UINT16 EFIAPI AsmReadTr(VOID);
VOID EFIAPI AsmWriteTr(UINT16 Selector);

UINTN EFIAPI AsmReadCr0(VOID);
UINTN EFIAPI AsmReadCr2(VOID);
UINTN EFIAPI AsmReadCr3(VOID);
UINTN EFIAPI AsmReadCr4(VOID);
UINTN EFIAPI AsmWriteCr0(UINTN Value);
UINTN EFIAPI AsmWriteCr2(UINTN Value);
UINTN EFIAPI AsmWriteCr3(UINTN Value);
UINTN EFIAPI AsmWriteCr4(UINTN Value);

VOID EFIAPI EnableInterrupts(VOID);
VOID EFIAPI DisableInterrupts(VOID);
// TRUE when interrupts are enabled.
BOOLEAN EFIAPI GetInterruptState(VOID);
// Sets the interrupt flag to State and returns it.
BOOLEAN EFIAPI SetInterruptState(BOOLEAN State);

// HLT.
VOID EFIAPI CpuSleep(VOID);
// WBINVD.
VOID EFIAPI AsmWbinvd(VOID);
}
