// Real descriptor-table, control-register, interrupt-flag, halt and cache instructions.
#include <Library/ProcessorLib.h>

extern "C" {

// In 64-bit mode the processor stores ten bytes, a 16-bit limit followed by a 64-bit base, so
// IA32_DESCRIPTOR must be laid out without padding between the two.
VOID EFIAPI AsmReadIdtr(IA32_DESCRIPTOR *Idtr) {
  __asm__ __volatile__("sidt %0" : "=m"(*Idtr));
}
VOID EFIAPI AsmWriteIdtr(CONST IA32_DESCRIPTOR *Idtr) {
  __asm__ __volatile__("lidt %0" : : "m"(*Idtr));
}
VOID EFIAPI AsmReadGdtr(IA32_DESCRIPTOR *Gdtr) {
  __asm__ __volatile__("sgdt %0" : "=m"(*Gdtr));
}
VOID EFIAPI AsmWriteGdtr(CONST IA32_DESCRIPTOR *Gdtr) {
  __asm__ __volatile__("lgdt %0" : : "m"(*Gdtr));
}

UINT16 EFIAPI AsmReadTr(VOID) {
  UINT16 Selector;
  __asm__ __volatile__("str %0" : "=r"(Selector));
  return Selector;
}

// The selector must name an available TSS descriptor in the current GDT, so load the GDT first.
// Loading marks that descriptor busy, and loading it again while busy faults.
VOID EFIAPI AsmWriteTr(UINT16 Selector) {
  __asm__ __volatile__("ltr %0" : : "r"(Selector));
}

#define ZORN_READ_CR(N)                                       \
  UINTN EFIAPI AsmReadCr##N(VOID) {                           \
    UINTN Value;                                              \
    __asm__ __volatile__("mov %%cr" #N ", %0" : "=r"(Value)); \
    return Value;                                             \
  }
// The memory clobber keeps the compiler from moving memory accesses across the write, which
// matters because a new CR0, CR3 or CR4 can change how memory is cached or translated.
#define ZORN_WRITE_CR(N)                                               \
  UINTN EFIAPI AsmWriteCr##N(UINTN Value) {                            \
    __asm__ __volatile__("mov %0, %%cr" #N : : "r"(Value) : "memory"); \
    return Value;                                                      \
  }
ZORN_READ_CR(0)
ZORN_READ_CR(2)
ZORN_READ_CR(3)
ZORN_READ_CR(4)
ZORN_WRITE_CR(0)
ZORN_WRITE_CR(2)
ZORN_WRITE_CR(3)
ZORN_WRITE_CR(4)

VOID EFIAPI EnableInterrupts(VOID) {
  // The clobber here and in DisableInterrupts stops the compiler from moving memory accesses out
  // of the section between them.
  __asm__ __volatile__("sti" : : : "memory");
}
VOID EFIAPI DisableInterrupts(VOID) {
  __asm__ __volatile__("cli" : : : "memory");
}

BOOLEAN EFIAPI GetInterruptState(VOID) {
  UINT64 Flags;
  __asm__ __volatile__("pushfq; popq %0" : "=r"(Flags));
  // Bit 9 of RFLAGS is the interrupt flag. The comparison matters: narrowing 0x200 straight to a
  // one-byte BOOLEAN would give 0.
  return (Flags & 0x200) != 0 ? TRUE : FALSE;
}

// With interrupts disabled, a maskable interrupt does not wake the processor, so enable them first
// if one is expected to end the wait.
VOID EFIAPI CpuSleep(VOID) {
  __asm__ __volatile__("hlt");
}
VOID EFIAPI AsmWbinvd(VOID) {
  __asm__ __volatile__("wbinvd" : : : "memory");
}

}  // extern "C"
