// The calling processor's local APIC, in xAPIC mode (memory-mapped registers) or
// x2APIC mode (MSRs 0x800 + offset / 16).
#pragma once

#include <Base.h>

#define LOCAL_APIC_MODE_XAPIC 1
#define LOCAL_APIC_MODE_X2APIC 2

#define XAPIC_ID_OFFSET 0x20
#define XAPIC_EOI_OFFSET 0xB0
#define XAPIC_LDR_OFFSET 0xD0
#define XAPIC_DFR_OFFSET 0xE0
#define XAPIC_SPURIOUS_VECTOR_OFFSET 0xF0
#define XAPIC_ICR_LOW_OFFSET 0x300
#define XAPIC_ICR_HIGH_OFFSET 0x310
#define XAPIC_LVT_TIMER_OFFSET 0x320
#define XAPIC_LVT_LINT0_OFFSET 0x350
#define XAPIC_LVT_LINT1_OFFSET 0x360
#define XAPIC_TIMER_INIT_COUNT_OFFSET 0x380
#define XAPIC_TIMER_DIVIDE_CONFIGURATION_OFFSET 0x3E0

#define MSR_IA32_APIC_BASE 0x1Bu
#define X2APIC_MSR_BASE_ADDRESS 0x800u
#define X2APIC_MSR_ICR_ADDRESS 0x830u

// The ICR low values the MP start-up sends.
#define LOCAL_APIC_ICR_INIT 0x4500u
#define LOCAL_APIC_ICR_STARTUP 0x4600u
#define LOCAL_APIC_ICR_ALL_EXCLUDING_SELF 0x000C0000u

extern "C" {
BOOLEAN EFIAPI ApicBaseMsrPresent(VOID);
UINTN EFIAPI ApicModeGet(VOID);
VOID EFIAPI ApicModeSet(UINTN ApicMode);
// An MP procedure (Buffer unused): x2APIC mode on processors with the base MSR.
VOID EFIAPI ApicX2ModeProcedure(VOID *Buffer);
UINTN EFIAPI ApicBaseAddress(VOID);
UINT32 EFIAPI ReadLocalApicReg(UINTN MmioOffset);
VOID EFIAPI ApicRegWrite(UINTN MmioOffset, UINT32 Value);
VOID EFIAPI ApicIpiSend(UINT32 IcrLow, UINT32 ApicId);
VOID EFIAPI ApicTimerMask(VOID);
VOID EFIAPI ApicLintMask(VOID);
VOID EFIAPI ApicVirtualWireSet(VOID);
UINT32 EFIAPI ApicInitialIdGet(VOID);
UINT32 EFIAPI ApicIdGet(VOID);
VOID EFIAPI ApicIdToLocation(UINT32 ApicId, UINT32 *Package, UINT32 *Core, UINT32 *Thread);
BOOLEAN EFIAPI CpuVendorIsAmd(VOID);
}
