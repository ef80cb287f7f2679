// Orders the processors by APIC id (selection sort: the lists are short and the swap
// must carry each record's start-up signal with it).
#include "MpInitLibInternal.h"

extern "C" VOID EFIAPI ApSortByApicId(CPU_MP_DATA *CpuMpData, UINT32 BspApicId) {
  auto *Info = reinterpret_cast<CPU_INFO_IN_HOB *>((UINTN)CpuMpData->CpuInfoInHob);
  UINT32 Count = CpuMpData->CpuCount;
  for (UINT32 J = 0; J + 1 < Count; J++) {
    UINT32 Lowest = J;
    for (UINT32 I = J + 1; I < Count; I++) {
      if (Info[I].ApicId < Info[Lowest].ApicId) Lowest = I;
    }
    if (Lowest == J) continue;
    CPU_INFO_IN_HOB Record = Info[J];
    Info[J] = Info[Lowest];
    Info[Lowest] = Record;
    volatile UINT32 *Signal = CpuMpData->CpuData[J].StartupApSignal;
    CpuMpData->CpuData[J].StartupApSignal = CpuMpData->CpuData[Lowest].StartupApSignal;
    CpuMpData->CpuData[Lowest].StartupApSignal = Signal;
  }
  for (UINT32 I = 0; I < Count; I++) {
    if (Info[I].ApicId == BspApicId) CpuMpData->BspNumber = I;
  }
}
