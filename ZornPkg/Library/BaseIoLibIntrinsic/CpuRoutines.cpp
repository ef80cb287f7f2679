/*
 * Cache, TLB and interrupt-flag sequences composed from the single-instruction routines of
 * ProcessorLib. The two interrupt functions form a pair: the state returned by the save goes to
 * the restore, so nested sections leave interrupts as they found them.
 */
#include <Library/CpuRoutines.h>
#include <Library/ProcessorLib.h>

namespace {

constexpr UINTN kCr0NotWriteThrough = 1u << 29;
constexpr UINTN kCr0CacheDisable = 1u << 30;

}  // namespace

extern "C" {

VOID EFIAPI CacheDisable(VOID) {
  // Caching goes off before the flush; the other way round, lines could be filled again after it.
  // Both bits change in one write because the processor rejects NW set with CD clear.
  AsmWriteCr0((AsmReadCr0() | kCr0CacheDisable) & ~kCr0NotWriteThrough);
  AsmWbinvd();
}

VOID EFIAPI CacheEnable(VOID) {
  // Flushes while caching is still off, so no stale line survives into the enabled state.
  AsmWbinvd();
  AsmWriteCr0(AsmReadCr0() & ~(kCr0CacheDisable | kCr0NotWriteThrough));
}

VOID EFIAPI TlbFlush(VOID) {
  // Writing CR3 back unchanged drops the non-global TLB entries.
  AsmWriteCr3(AsmReadCr3());
}

BOOLEAN EFIAPI InterruptsSaveAndDisable(VOID) {
  BOOLEAN State = GetInterruptState();
  DisableInterrupts();
  return State;
}

BOOLEAN EFIAPI InterruptsRestore(BOOLEAN InterruptState) {
  return SetInterruptState(InterruptState);
}

}  // extern "C"
