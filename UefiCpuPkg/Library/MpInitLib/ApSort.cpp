// Orders the processors by APIC id (selection sort: the lists are short). The APs took
// their numbers in arrival order, so a swap carries along everything a processor
// recorded about itself: its start-up signal, self-test health, signature, platform id
// and saved registers.
#include "MpInitLibInternal.h"

namespace {

template <typename T>
void Exchange(T &A, T &B) {
  T Kept = A;
  A = B;
  B = Kept;
}

}  // namespace

extern "C" VOID EFIAPI ApSortByApicId(CPU_MP_DATA *CpuMpData, UINT32 BspApicId) {
  auto *Info = reinterpret_cast<CPU_INFO_IN_HOB *>((UINTN)CpuMpData->CpuInfoInHob);
  UINT32 Count = CpuMpData->CpuCount;
  for (UINT32 J = 0; J + 1 < Count; J++) {
    UINT32 Lowest = J;
    for (UINT32 I = J + 1; I < Count; I++) {
      if (Info[I].ApicId < Info[Lowest].ApicId) Lowest = I;
    }
    if (Lowest == J) continue;
    Exchange(Info[J], Info[Lowest]);
    CPU_AP_DATA &A = CpuMpData->CpuData[J], &B = CpuMpData->CpuData[Lowest];
    Exchange(A.StartupApSignal, B.StartupApSignal);
    Exchange(A.CpuHealthy, B.CpuHealthy);
    Exchange(A.ProcessorSignature, B.ProcessorSignature);
    Exchange(A.PlatformId, B.PlatformId);
    Exchange(A.VolatileRegisters, B.VolatileRegisters);
  }
  for (UINT32 I = 0; I < Count; I++) {
    if (Info[I].ApicId == BspApicId) CpuMpData->BspNumber = I;
  }
}
