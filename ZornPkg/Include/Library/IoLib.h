// Port I/O and the processor instructions firmware needs (CPUID, MSRs, breakpoint).
// Real instructions in the efi flavour; the host machine model in the host flavour.
#pragma once

#include <Base.h>

extern "C" {
UINT8 EFIAPI IoRead8(UINTN Port);
UINT16 EFIAPI IoRead16(UINTN Port);
UINT32 EFIAPI IoRead32(UINTN Port);
UINT8 EFIAPI IoWrite8(UINTN Port, UINT8 Value);
UINT16 EFIAPI IoWrite16(UINTN Port, UINT16 Value);
UINT32 EFIAPI IoWrite32(UINTN Port, UINT32 Value);

// Repeated port moves. They use one string instruction, or one IN/OUT per element
// when NeedsUnrolledStringIo says string instructions cannot be used.
VOID EFIAPI PortReadByteString(UINTN Port, UINTN Count, VOID *Buffer);
VOID EFIAPI PortReadWordString(UINTN Port, UINTN Count, VOID *Buffer);
VOID EFIAPI PortReadDwordString(UINTN Port, UINTN Count, VOID *Buffer);
VOID EFIAPI PortWriteByteString(UINTN Port, UINTN Count, CONST VOID *Buffer);
VOID EFIAPI PortWriteWordString(UINTN Port, UINTN Count, CONST VOID *Buffer);
VOID EFIAPI PortWriteDwordString(UINTN Port, UINTN Count, CONST VOID *Buffer);

// TRUE on a guest whose memory is encrypted while its register state is not: such a
// hypervisor cannot emulate string port instructions.
BOOLEAN EFIAPI NeedsUnrolledStringIo(VOID);

UINT32 EFIAPI AsmCpuid(UINT32 Index, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);
UINT32 EFIAPI AsmCpuidEx(UINT32 Index, UINT32 SubIndex, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx,
                         UINT32 *Edx);
UINT64 EFIAPI AsmReadMsr64(UINT32 Index);
UINT64 EFIAPI AsmWriteMsr64(UINT32 Index, UINT64 Value);

// 32-bit memory-mapped register access; the address must be 4-byte aligned.
UINT32 EFIAPI MmioLoad32(UINTN Address);
UINT32 EFIAPI MmioStore32(UINTN Address, UINT32 Value);
// 32-bit port access; the port must be 4-byte aligned.
UINT32 EFIAPI PortIn32(UINTN Port);
UINT32 EFIAPI PortOut32(UINTN Port, UINT32 Value);

VOID EFIAPI CpuBreakpoint(VOID);
VOID EFIAPI CpuDeadLoop(VOID);
VOID EFIAPI CpuPause(VOID);
}

#define CPUID_VERSION_INFO 0x00000001u
#define CPUID_EXTENDED_FUNCTION 0x80000000u
#define CPUID_MEMORY_ENCRYPTION_INFO 0x8000001Fu
#define MSR_SEV_STATUS 0xC0010131u
