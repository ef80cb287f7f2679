// Orders the processors by APIC id (selection sort: the lists are short). The APs took
// their numbers in arrival order, so a swap carries along everything a processor
// recorded about itself: its start-up signal, self-test health, signature, platform id
// and saved registers.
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
    CPU_AP_DATA &A = CpuMpData->CpuData[J], &B = CpuMpData->CpuData[Lowest];
    volatile UINT32 *Signal = A.StartupApSignal;
    A.StartupApSignal = B.StartupApSignal;
    B.StartupApSignal = Signal;
    BOOLEAN Healthy = A.CpuHealthy;
    A.CpuHealthy = B.CpuHealthy;
    B.CpuHealthy = Healthy;
    UINT32 Signature = A.ProcessorSignature;
    A.ProcessorSignature = B.ProcessorSignature;
    B.ProcessorSignature = Signature;
    UINT8 PlatformId = A.PlatformId;
    A.PlatformId = B.PlatformId;
    B.PlatformId = PlatformId;
    CPU_VOLATILE_REGISTERS Registers = A.VolatileRegisters;
    A.VolatileRegisters = B.VolatileRegisters;
    B.VolatileRegisters = Registers;
  }
  for (UINT32 I = 0; I < Count; I++) {
    if (Info[I].ApicId == BspApicId) CpuMpData->BspNumber = I;
  }
}
