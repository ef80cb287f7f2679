// The MP buffer's layout for a number of processors.
#include "MpInitLibInternal.h"

namespace {
// Adds Value to *Sum; FALSE when the sum wraps.
bool AddChecked(UINTN *Sum, UINTN Value) {
  return !__builtin_add_overflow(*Sum, Value, Sum);
}
bool MulChecked(UINTN A, UINTN B, UINTN *Product) {
  return !__builtin_mul_overflow(A, B, Product);
}
}  // namespace

// At is a running offset from the buffer's start; each region's offset is recorded before its size
// is added. On failure Layout may be untouched or hold wrapped offsets.
extern "C" EFI_STATUS EFIAPI MpBufferLayoutGet(UINTN MaxCpus, UINTN StartupCodeSize, UINT16 IdtLimit,
                                               MP_BUFFER_LAYOUT *Layout) {
  if (MaxCpus == 0 || Layout == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Stacks, Signals, ApData, CpuInfo;
  if (!MulChecked(MaxCpus, kMpApStackSize, &Stacks) || !MulChecked(MaxCpus, sizeof(UINT32), &Signals) ||
      !MulChecked(MaxCpus, sizeof(CPU_AP_DATA), &ApData) ||
      !MulChecked(MaxCpus, sizeof(CPU_INFO_IN_HOB), &CpuInfo)) {
    return EFI_INVALID_PARAMETER;
  }
  // The stacks start at offset 0, so they have no field.
  UINTN At = Stacks;
  Layout->SignalsOffset = At;
  bool Fits = AddChecked(&At, Signals);
  Layout->BackupOffset = At;
  Fits = Fits && AddChecked(&At, StartupCodeSize) && AddChecked(&At, sizeof(MP_CPU_EXCHANGE_INFO)) &&
         AddChecked(&At, 7);
  // One processor with 0x200 bytes of code: 0x8004 + 0x200 + 161 = 0x82A5, which becomes 0x82A8.
  At &= ~(UINTN)7;
  Layout->IdtOffset = At;
  // The APs find CPU_MP_DATA right after their IDT copy.
  Fits = Fits && AddChecked(&At, (UINTN)IdtLimit + 1);
  // No rounding here: MpDataLocate computes this address as IDT base + limit + 1, so padding would
  // break it.
  Layout->MpDataOffset = At;
  Fits = Fits && AddChecked(&At, sizeof(CPU_MP_DATA));
  Layout->ApDataOffset = At;
  Fits = Fits && AddChecked(&At, ApData);
  Layout->CpuInfoOffset = At;
  Fits = Fits && AddChecked(&At, CpuInfo);
  Layout->Size = At;
  return Fits ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}
