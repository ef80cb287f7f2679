// Real port, CPUID, MSR and control instructions.
#include <Library/IoLib.h>

#include "CpuInstructions.h"

extern "C" {

// Issues the x86 instructions behind the port, CPUID, MSR and pause calls, and behind the string
// and 32-bit register moves. The port functions keep only the low 16 bits of Port, and the write
// functions return the value they were given without reading the port back.
UINT8 EFIAPI IoRead8(UINTN Port) {
  UINT8 Value;
  // "Nd" lets the compiler encode a constant port below 256 in the instruction and use DX
  // otherwise.
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"((UINT16)Port));
  return Value;
}

UINT16 EFIAPI IoRead16(UINTN Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"((UINT16)Port));
  return Value;
}

UINT32 EFIAPI IoRead32(UINTN Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"((UINT16)Port));
  return Value;
}

UINT8 EFIAPI IoWrite8(UINTN Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"((UINT16)Port));
  return Value;
}

UINT16 EFIAPI IoWrite16(UINTN Port, UINT16 Value) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"((UINT16)Port));
  return Value;
}

UINT32 EFIAPI IoWrite32(UINTN Port, UINT32 Value) {
  __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"((UINT16)Port));
  return Value;
}

UINT32 EFIAPI AsmCpuidEx(UINT32 Index, UINT32 SubIndex, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx,
                         UINT32 *Edx) {
  UINT32 A, B, C, D;
  // ECX is loaded too because some leaves are selected by a subleaf.
  __asm__ __volatile__("cpuid" : "=a"(A), "=b"(B), "=c"(C), "=d"(D) : "a"(Index), "c"(SubIndex));
  // A caller may pass NULL for each register it doesn't need.
  if (Eax != NULL) *Eax = A;
  if (Ebx != NULL) *Ebx = B;
  if (Ecx != NULL) *Ecx = C;
  if (Edx != NULL) *Edx = D;
  return Index;
}

UINT32 EFIAPI AsmCpuid(UINT32 Index, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  return AsmCpuidEx(Index, 0, Eax, Ebx, Ecx, Edx);
}

UINT64 EFIAPI AsmReadMsr64(UINT32 Index) {
  UINT32 Low, High;
  __asm__ __volatile__("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index));
  // The halves arrive in EDX:EAX: High 1 and Low 2 give 0x100000002.
  return ((UINT64)High << 32) | Low;
}

UINT64 EFIAPI AsmWriteMsr64(UINT32 Index, UINT64 Value) {
  __asm__ __volatile__("wrmsr" : : "c"(Index), "a"((UINT32)Value), "d"((UINT32)(Value >> 32)));
  return Value;
}

VOID EFIAPI CpuBreakpoint(VOID) { __asm__ __volatile__("int3"); }

VOID EFIAPI CpuDeadLoop(VOID) {
  // A debugger may clear Index to leave the loop.
  volatile UINTN Index = 0;
  // Index is volatile, so it is reloaded on each pass and a change from outside is seen.
  while (Index == 0) {
    CpuPause();
  }
}

VOID EFIAPI CpuPause(VOID) { __asm__ __volatile__("pause"); }

}  // extern "C"

VOID PortStringInInstruction(UINT16 Port, UINT8 Width, UINTN Count, VOID *Buffer) {
  switch (Width) {
    case 1:
      // The instruction advances the buffer pointer and counts down RCX, so both are in-out
      // operands. Count is in elements, and 0 moves nothing. CLD makes the addresses go upwards,
      // and the memory clobber keeps the compiler from using stale buffer contents.
      __asm__ __volatile__("cld; rep insb" : "+D"(Buffer), "+c"(Count) : "d"(Port) : "memory");
      break;
    case 2:
      __asm__ __volatile__("cld; rep insw" : "+D"(Buffer), "+c"(Count) : "d"(Port) : "memory");
      break;
    // Any width other than 1 or 2 is handled as 4 bytes.
    default:
      __asm__ __volatile__("cld; rep insl" : "+D"(Buffer), "+c"(Count) : "d"(Port) : "memory");
      break;
  }
}

VOID PortStringOutInstruction(UINT16 Port, UINT8 Width, UINTN Count, CONST VOID *Buffer) {
  switch (Width) {
    case 1:
      // Output reads through RSI, where input writes through RDI.
      __asm__ __volatile__("cld; rep outsb" : "+S"(Buffer), "+c"(Count) : "d"(Port) : "memory");
      break;
    case 2:
      __asm__ __volatile__("cld; rep outsw" : "+S"(Buffer), "+c"(Count) : "d"(Port) : "memory");
      break;
    default:
      __asm__ __volatile__("cld; rep outsl" : "+S"(Buffer), "+c"(Count) : "d"(Port) : "memory");
      break;
  }
}

extern "C" UINT32 EFIAPI MmioLoadInstruction32(UINTN Address) {
  // The volatile access keeps the compiler from dropping or merging loads, which matters where a
  // device register changes by itself.
  return *(volatile UINT32 *)Address;
}

extern "C" VOID EFIAPI MmioStoreInstruction32(UINTN Address, UINT32 Value) {
  *(volatile UINT32 *)Address = Value;
}
