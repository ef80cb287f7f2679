// The application processors' start-up code in the host flavour, where the hosted
// machine's processor threads do what the real code does. The bytes the BSP copies to
// the wake-up buffer are a signature and the exchange area's offset, which those threads
// read; the entry labels only mark offsets for the address map.
//
// Also here: the FPU set-up and the role exchange of two processors. A host thread
// keeps its own stack, so where the real processors trade stacks and descriptor tables,
// the hosted threads trade processors and take their descriptor tables along.
#include <Library/HostMachineSeam.h>
#include <Library/IoLib.h>

#include "MpEfi.h"

__asm__(R"(
        .data
        .p2align 4
        .globl MpStartupCode, MpStartupCodeEnd, MpFlat32Entry, MpLongModeEntry
        .globl MpRelocateApLoop, MpRelocateApLoopEnd
MpStartupCode:
        .ascii "ZORNAPS1"
        .long MpStartupCodeEnd - MpStartupCode
MpFlat32Entry:
        .long 0
MpLongModeEntry:
        .quad 0
MpStartupCodeEnd:
MpRelocateApLoop:
        .quad 0
MpRelocateApLoopEnd:
        .text
)");

extern "C" VOID MpFpuInit(VOID) {
  AsmWriteCr4(AsmReadCr4() | 0x600);  // OSFXSR, OSXMMEXCPT
}

extern "C" VOID EFIAPI MpExchangeRole(CPU_EXCHANGE_ROLE_INFO *Mine, CPU_EXCHANGE_ROLE_INFO *Other) {
  HOST_MACHINE_MODEL *Model = gHostMachineModel;
  ASSERT(Model != nullptr && Model->ProcessorNumber != nullptr && Model->ProcessorTakeOver != nullptr);
  if (Model == nullptr || Model->ProcessorNumber == nullptr || Model->ProcessorTakeOver == nullptr) return;
  AsmReadGdtr(&Mine->Gdtr);
  AsmReadIdtr(&Mine->Idtr);
  BOOLEAN Interrupts = GetInterruptState();
  Mine->StackPointer = Model->ProcessorNumber(Model->Context);  // here: which processor
  __atomic_store_n(&Mine->State, CpuSwapStateStored, __ATOMIC_RELEASE);
  while (__atomic_load_n(&Other->State, __ATOMIC_ACQUIRE) != CpuSwapStateStored) CpuPause();
  Model->ProcessorTakeOver(Model->Context, (UINT32)Other->StackPointer);
  AsmWriteGdtr(&Mine->Gdtr);
  AsmWriteIdtr(&Mine->Idtr);
  SetInterruptState(Interrupts);
  __atomic_store_n(&Other->State, CpuSwapStateLoaded, __ATOMIC_RELEASE);
  while (__atomic_load_n(&Mine->State, __ATOMIC_ACQUIRE) != CpuSwapStateLoaded) CpuPause();
}
