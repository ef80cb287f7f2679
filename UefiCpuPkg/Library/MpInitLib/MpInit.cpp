// Starting the application processors: the MP buffer, counting with INIT-SIPI-SIPI,
// the sort by APIC id, microcode and MTRRs copied from the BSP, the HOBs; the APs'
// C entry and their HLT loop. Every wake-up is a fresh INIT-SIPI-SIPI (HLT loop mode),
// with the real-mode buffer's previous contents saved before and restored after.
#include <Library/AcpiTimerLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/LocalApicLib.h>
#include <Library/PcdLib.h>
#include <Library/PeiHobLib.h>
#include <Library/PeiServicesLib.h>

#include "MpEfi.h"

namespace {

constexpr UINT32 kTokenBootCpus = 8;
constexpr UINT32 kTokenMaxCpus = 9;

// Words the APs change are read with acquire order: what an AP wrote before it changed
// them is seen by the BSP after it sees the change.
UINT32 Acquired(volatile UINT32 *Word) {
  return __atomic_load_n(Word, __ATOMIC_ACQUIRE);
}

// The initialisation phase: APs still finishing an earlier wake may read it while the
// BSP changes it.
VOID InitFlagSet(CPU_MP_DATA *Mp, UINT32 Flag) {
  __atomic_store_n(&Mp->InitFlag, Flag, __ATOMIC_RELAXED);
}
UINT32 InitFlagGet(CONST CPU_MP_DATA *Mp) {
  return __atomic_load_n(&Mp->InitFlag, __ATOMIC_RELAXED);
}

UINTN StartupCodeSize() {
  return (UINTN)(MpStartupCodeEnd - MpStartupCode);
}

CPU_INFO_IN_HOB *InfoArray(CPU_MP_DATA *Mp) {
  return (CPU_INFO_IN_HOB *)(UINTN)Mp->CpuInfoInHob;
}

bool DebugExtensions() {
#if defined(ZORN_FLAVOUR_HOST)
  return false;  // the hosted machine models no debug registers
#endif
  UINT32 Edx;
  AsmCpuid(1, nullptr, nullptr, nullptr, &Edx);
  return (Edx & (1u << 2)) != 0;
}

#if defined(ZORN_FLAVOUR_HOST)
#define DR_READ(N, Into) (Into) = 0
#define DR_WRITE(N, From) (void)(From)
#else
#define DR_READ(N, Into) __asm__ volatile("movq %%dr" #N ", %0" : "=r"(Into))
#define DR_WRITE(N, From) __asm__ volatile("movq %0, %%dr" #N : : "r"(From))
#endif

VOID VolatileRegistersSave(CPU_VOLATILE_REGISTERS *Registers) {
  Registers->Cr0 = AsmReadCr0();
  Registers->Cr3 = AsmReadCr3();
  Registers->Cr4 = AsmReadCr4();
  if (DebugExtensions()) {
    DR_READ(0, Registers->Dr0);
    DR_READ(1, Registers->Dr1);
    DR_READ(2, Registers->Dr2);
    DR_READ(3, Registers->Dr3);
    DR_READ(6, Registers->Dr6);
    DR_READ(7, Registers->Dr7);
  }
  AsmReadGdtr(&Registers->Gdtr);
  AsmReadIdtr(&Registers->Idtr);
  Registers->Tr = AsmReadTr();
}

VOID VolatileRegistersRestore(CONST CPU_VOLATILE_REGISTERS *Registers, bool DebugRegisters) {
  AsmWriteCr3(Registers->Cr3);
  AsmWriteCr4(Registers->Cr4);
  AsmWriteCr0(Registers->Cr0);
  if (DebugRegisters && DebugExtensions()) {
    DR_WRITE(0, Registers->Dr0);
    DR_WRITE(1, Registers->Dr1);
    DR_WRITE(2, Registers->Dr2);
    DR_WRITE(3, Registers->Dr3);
    DR_WRITE(6, Registers->Dr6);
    DR_WRITE(7, Registers->Dr7);
  }
  AsmWriteGdtr(&Registers->Gdtr);
  AsmWriteIdtr(&Registers->Idtr);
  // The task register is loaded only with a present descriptor inside the GDT whose
  // busy bit is cleared first (loading a busy TSS faults).
  UINT16 Tr = Registers->Tr;
  if (Tr != 0 && Tr + 8u <= (UINTN)Registers->Gdtr.Limit + 1) {
    auto *Descriptor = (volatile UINT8 *)(Registers->Gdtr.Base + Tr);
    if ((Descriptor[5] & 0x80) != 0) {
      Descriptor[5] = (UINT8)(Descriptor[5] & ~0x02);
      AsmWriteTr(Tr);
    }
  }
}

VOID ApDataInit(CPU_MP_DATA *Mp, UINTN Number, UINT32 Bist, UINTN StackTop) {
  CPU_INFO_IN_HOB &Info = InfoArray(Mp)[Number];
  CPU_AP_DATA &Ap = Mp->CpuData[Number];
  Info.InitialApicId = ApicInitialIdGet();
  Info.ApicId = ApicIdGet();
  Info.Health = Bist;
  Info.ApTopOfStack = StackTop;
  Ap.Waiting = FALSE;
  Ap.CpuHealthy = Bist == 0;
  Ap.PlatformId = (UINT8)((AsmReadMsr64(0x17) >> 50) & 7);
  UINT32 Eax;
  AsmCpuid(1, &Eax, nullptr, nullptr, nullptr);
  Ap.ProcessorSignature = Eax;
  SpinLockInit(&Ap.ApLock);
  Ap.State = CpuStateIdle;
}

// Waits until FinishedCount reaches Limit or Microseconds pass (0: return at once).
VOID TimedWaitForApFinish(CPU_MP_DATA *Mp, UINT32 Limit, UINTN Microseconds) {
  if (Microseconds == 0) return;
  UINT64 Current = 0, Total = 0;
  UINT64 Expected = MpTimeoutTicks(Microseconds, &Current);
  while (Acquired(&Mp->FinishedCount) < Limit) {
    if (MpTimeoutExpired(&Current, &Total, Expected)) return;
    CpuPause();
  }
  DEBUG((DEBUG_VERBOSE, "%a: reached FinishedApLimit=%u in %Lu microseconds\n", "TimedWaitForApFinish", Limit,
         Total * 1000000 / kMpTimerFrequency));
}

VOID ExchangeInfoFill(CPU_MP_DATA *Mp) {
  volatile MP_CPU_EXCHANGE_INFO *X = Mp->MpCpuExchangeInfo;
  X->Lock = 0;
  X->StackStart = Mp->Buffer;
  X->StackSize = Mp->CpuApStackSize;
  X->CFunction = (UINTN)&ApEntryWorker;
  IA32_DESCRIPTOR Gdtr, Idtr;
  AsmReadGdtr(&Gdtr);
  AsmReadIdtr(&Idtr);
  X->GdtrProfile.Limit = Gdtr.Limit;
  X->GdtrProfile.Base = Gdtr.Base;
  // APs use the IDT copy in the MP buffer, which finds them the MP data.
  X->IdtrProfile.Limit = Mp->CpuData[0].VolatileRegisters.Idtr.Limit;
  X->IdtrProfile.Base = Mp->CpuData[0].VolatileRegisters.Idtr.Base;
  X->BufferStart = Mp->WakeupBuffer;
  X->ModeOffset = Mp->AddressMap.ModeEntryOffset;
  X->ApIndex = 0;
  UINT16 Cs, Ds;
  __asm__ volatile("movw %%cs, %0; movw %%ds, %1" : "=r"(Cs), "=r"(Ds));
  X->CodeSegment = Cs;
  X->DataSegment = Ds;
  UINT32 MaxLeaf, Edx = 0;
  AsmCpuid(0x80000000, &MaxLeaf, nullptr, nullptr, nullptr);
  if (MaxLeaf >= 0x80000001) AsmCpuid(0x80000001, nullptr, nullptr, nullptr, &Edx);
  X->EnableExecuteDisable = (Edx & (1u << 20)) != 0 ? ((AsmReadMsr64(0xC0000080) >> 11) & 1) : 0;
  X->Cr3 = AsmReadCr3();
  X->InitFlag = Mp->InitFlag;
  X->CpuInfo = (UINTN)Mp->CpuInfoInHob;
  X->NumApsExecuting = 0;
  X->CpuMpData = (UINTN)Mp;
  X->InitializeFloatingPointUnits = (UINTN)&MpFpuInit;
  // The 32-bit selector: the first code descriptor without the long-mode bit.
  UINT16 Selector32 = 0;
  auto *Gdt = (CONST UINT64 *)Gdtr.Base;
  for (UINTN Index = 1; (Index + 1) * 8 <= (UINTN)Gdtr.Limit + 1; Index++) {
    UINT64 D = Gdt[Index];
    bool Code = ((D >> 44) & 1) != 0 && ((D >> 40) & 0xF) > 7;
    if (Code && ((D >> 53) & 1) == 0) {
      Selector32 = (UINT16)(Index * 8);
      break;
    }
  }
  Mp->PmCodeSegment = Selector32;
  X->ModeTransitionMemory = (UINT32)(Mp->WakeupBuffer + Mp->AddressMap.ModeTransitionOffset);
  X->ModeTransitionSegment = Selector32;
  X->ModeHighMemory = (UINT32)(Mp->WakeupBuffer + Mp->AddressMap.ModeEntryOffset);
  X->ModeHighSegment = Cs;
  X->Enable5LevelPaging = (AsmReadCr4() & (1u << 12)) != 0;
}

VOID TimerSetupRecord(CPU_MP_DATA *Mp) {
  ASSERT((ReadLocalApicReg(0x0f0) & 0x00000100) != 0);
  UINT32 Lvt = ReadLocalApicReg(XAPIC_LVT_TIMER_OFFSET);
  Mp->DivideValue = ApicTimerDivideValue(ReadLocalApicReg(XAPIC_TIMER_DIVIDE_CONFIGURATION_OFFSET));
  Mp->Vector = (UINT8)(Lvt & 0xFF);
  Mp->PeriodicMode = ((Lvt >> 17) & 1) != 0;
  Mp->CurrentTimerCount = ReadLocalApicReg(0x390);
  Mp->TimerInterruptState = ((Lvt >> 16) & 1) == 0;
}

// The AP side of the BSP's timer set-up: same count, divider, vector and mode, masked.
VOID TimerSetupApply(CONST CPU_MP_DATA *Mp) {
  ApicRegWrite(XAPIC_SPURIOUS_VECTOR_OFFSET, ReadLocalApicReg(XAPIC_SPURIOUS_VECTOR_OFFSET) | 0x100);
  UINTN Divide = Mp->DivideValue;
  ASSERT(Divide <= 128);
  ASSERT(Divide != 0 && (Divide & (Divide - 1)) == 0);
  ApicRegWrite(XAPIC_TIMER_DIVIDE_CONFIGURATION_OFFSET, ApicTimerDivideRegister(Divide));
  UINT32 Lvt = Mp->Vector | (Mp->PeriodicMode ? (1u << 17) : 0) | (1u << 16);
  ApicRegWrite(XAPIC_LVT_TIMER_OFFSET, Lvt);
  ApicRegWrite(XAPIC_TIMER_INIT_COUNT_OFFSET, Mp->CurrentTimerCount);
  ApicTimerMask();
}

// Wake-up buffer: placed once, its old contents saved; then the code and exchange area.
VOID WakeupBufferPrepare(CPU_MP_DATA *Mp) {
  UINTN Size = (StartupCodeSize() + sizeof(MP_CPU_EXCHANGE_INFO) + 4095) & ~(UINTN)4095;
  if (Mp->WakeupBuffer == ~(UINTN)0) {
    Mp->WakeupBuffer = WakeupBufferFind(PeiHobListGet(), Size);
    DEBUG((DEBUG_INFO, "WakeupBufferStart = %x, WakeupBufferSize = %x\n", Mp->WakeupBuffer, Size));
    Mp->MpCpuExchangeInfo = (MP_CPU_EXCHANGE_INFO *)(Mp->WakeupBuffer + StartupCodeSize());
  }
  ASSERT(Mp->WakeupBuffer < 0x100000);
  ASSERT((Mp->WakeupBuffer & 0xfff) == 0);
  if (Mp->WakeupBuffer >= 0x100000 || (Mp->WakeupBuffer & 0xfff) != 0) return;
  MemCopy((VOID *)Mp->BackupBuffer, (VOID *)Mp->WakeupBuffer, Mp->BackupBufferSize);
  MemCopy((VOID *)Mp->WakeupBuffer, MpStartupCode, StartupCodeSize());
  ExchangeInfoFill(Mp);
  TimerSetupRecord(Mp);
}

VOID SipiPair(UINT32 IcrExtra, UINT32 ApicId, UINTN Buffer) {
  ApicIpiSend(IcrExtra | LOCAL_APIC_ICR_INIT, ApicId);
  MicroDelay(10000);
  UINT32 Vector = (UINT32)(Buffer >> 12);
  ApicIpiSend(IcrExtra | LOCAL_APIC_ICR_STARTUP | Vector, ApicId);
  if (!CpuVendorIsAmd()) {
    MicroDelay(200);
    ApicIpiSend(IcrExtra | LOCAL_APIC_ICR_STARTUP | Vector, ApicId);
  }
}

}  // namespace

namespace {
// Set once the MP data exists; tells APs (which run on the IDT copy and cannot reach the
// HOB list through the services pointer below the BSP's IDT) from the BSP. The copy's
// base is kept apart from processor 0's saved registers, which that processor rewrites
// when it runs as an AP (after a role exchange) while other APs look here.
CPU_MP_DATA *mMpData = nullptr;
UINTN mApIdtBase = 0;
}  // namespace

extern "C" CPU_MP_DATA *EFIAPI MpDataLocate(VOID) {
  IA32_DESCRIPTOR Idtr;
  AsmReadIdtr(&Idtr);
  if (mMpData != nullptr && Idtr.Base == mApIdtBase) {
    return (CPU_MP_DATA *)(Idtr.Base + Idtr.Limit + 1);
  }
  VOID *Hob = FindNextGuidHob(&gMpInitLibCpuMpDataHobGuid, PeiHobListGet());
  CPU_MP_DATA *Mp = nullptr;
  if (Hob != nullptr) MemCopy(&Mp, (UINT8 *)Hob + sizeof(EFI_HOB_GUID_TYPE), sizeof(Mp));
  ASSERT(Mp != ((void *)0));
  return Mp;
}

extern "C" VOID EFIAPI ApWake(CPU_MP_DATA *Mp, BOOLEAN Broadcast, UINTN ProcessorNumber,
                              AP_PROCEDURE Procedure, VOID *Argument, BOOLEAN WakeDisabled) {
  __atomic_store_n(&Mp->FinishedCount, 0u, __ATOMIC_RELAXED);
  bool Sipi = Mp->WakeUpByInitSipiSipi || Mp->InitFlag != ApInitDone;
  if (Sipi) {
    WakeupBufferPrepare(Mp);
    if (Mp->WakeupBuffer >= 0x100000) return;
  }
  if (Broadcast) {
    // A disabled AP gets the broadcast start-up IPI too and runs the start-up code from
    // the wake-up buffer; it is waited for like the others (it parks without running the
    // procedure) so the buffer's old contents come back only once every AP has left it.
    for (UINTN Index = 0; Index < Mp->CpuCount; Index++) {
      if (Index == Mp->BspNumber) continue;
      CPU_AP_DATA &Ap = Mp->CpuData[Index];
      bool Skipped = !WakeDisabled && Ap.State == CpuStateDisabled;
      if (!Skipped) {
        Ap.ApFunction = (UINTN)Procedure;
        Ap.ApFunctionArgument = (UINTN)Argument;
        ApStateSet(&Ap, CpuStateReady);
      }
      if (Mp->InitFlag != ApInitConfig && (!Skipped || Sipi)) *Ap.StartupApSignal = kMpStartupSignal;
    }
    if (Sipi) SipiPair(LOCAL_APIC_ICR_ALL_EXCLUDING_SELF, 0, Mp->WakeupBuffer);
    if (Mp->InitFlag != ApInitConfig) {
      for (UINTN Index = 0; Index < Mp->CpuCount; Index++) {
        if (Index == Mp->BspNumber) continue;
        CPU_AP_DATA &Ap = Mp->CpuData[Index];
        if (!Sipi && !WakeDisabled && Ap.State == CpuStateDisabled) continue;
        while (Acquired(Ap.StartupApSignal) == kMpStartupSignal) CpuPause();
      }
    } else {
      UINT32 BootCpus = LibPcdGet32(kTokenBootCpus);
      if (BootCpus != 0) {
        TimedWaitForApFinish(Mp, BootCpus - 1, 0xFFFFFFFF);
      } else {
        TimedWaitForApFinish(Mp, LibPcdGet32(kTokenMaxCpus) - 1, 50000);
        while (Mp->MpCpuExchangeInfo->NumApsExecuting != 0) CpuPause();
      }
    }
  } else {
    CPU_AP_DATA &Ap = Mp->CpuData[ProcessorNumber];
    Ap.ApFunction = (UINTN)Procedure;
    Ap.ApFunctionArgument = (UINTN)Argument;
    ApStateSet(&Ap, CpuStateReady);
    ASSERT(Mp->InitFlag != ApInitConfig);
    *Ap.StartupApSignal = kMpStartupSignal;
    if (Sipi) SipiPair(0, InfoArray(Mp)[ProcessorNumber].ApicId, Mp->WakeupBuffer);
    while (Acquired(Ap.StartupApSignal) == kMpStartupSignal) CpuPause();
  }
  if (Sipi) MemCopy((VOID *)Mp->WakeupBuffer, (VOID *)Mp->BackupBuffer, Mp->BackupBufferSize);
  Mp->WakeUpByInitSipiSipi = Mp->ApLoopMode == ApInHltLoop;
}

extern "C" VOID EFIAPI ApResetToIdle(CPU_MP_DATA *Mp, UINTN ProcessorNumber) {
  // The AP may still run the procedure it timed out in (or be about to call it): an INIT
  // stops it before its procedure fields are rewritten below, so it never calls a cleared
  // entry nor reads them while they change.
  ApicIpiSend(LOCAL_APIC_ICR_INIT, InfoArray(Mp)[ProcessorNumber].ApicId);
  InitFlagSet(Mp, ApInitReconfig);
  ApWake(Mp, FALSE, ProcessorNumber, nullptr, nullptr, TRUE);
  while (Acquired(&Mp->FinishedCount) == 0) CpuPause();
  InitFlagSet(Mp, ApInitDone);
  ApStateSet(&Mp->CpuData[ProcessorNumber], CpuStateIdle);
}

extern "C" VOID EFIAPI ApEntryWorker(volatile MP_CPU_EXCHANGE_INFO *ExchangeInfo, UINTN ApIndex) {
  CPU_MP_DATA *Mp = (CPU_MP_DATA *)ExchangeInfo->CpuMpData;
  ApicVirtualWireSet();
  ApicLintMask();
  TimerSetupApply(Mp);
  UINTN Number = 0;
  bool Saved = false;
  if (InitFlagGet(Mp) == ApInitConfig) {
    __atomic_fetch_add(&Mp->CpuCount, 1, __ATOMIC_SEQ_CST);
    Number = ApIndex;
    UINTN Top = Mp->Buffer + (Number + 1) * Mp->CpuApStackSize;
    UINT32 Bist = *(volatile UINT32 *)(Top - 8);
    VolatileRegistersRestore(&Mp->CpuData[0].VolatileRegisters, false);
    ApDataInit(Mp, Number, Bist, Top);
    // The exchange area is packed: a locked decrement works at any alignment.
    __asm__ volatile("lock decq %0" : "+m"(ExchangeInfo->NumApsExecuting) : : "memory");
  } else {
    if (MpProcessorNumberGet(Mp, &Number) != EFI_SUCCESS) {
      ASSERT(FALSE);
      for (;;) {
        DisableInterrupts();
        CpuSleep();
      }
    }
    CPU_AP_DATA &Ap = Mp->CpuData[Number];
    if (ApStateGet(&Ap) == CpuStateDisabled) {
      // Not part of this wake (a broadcast reaches disabled APs too): it leaves the
      // wake-up buffer and parks, counting nothing and keeping its saved registers.
      AtomicCompareExchange32(Ap.StartupApSignal, kMpStartupSignal, 0);
      for (;;) {
        DisableInterrupts();
        CpuSleep();
      }
    }
    AtomicCompareExchange32(Ap.StartupApSignal, kMpStartupSignal, 0);
    VolatileRegistersRestore(&Ap.VolatileRegisters, true);
    // The INIT of every wake-up must leave the MTRRs alone; a machine that resets them
    // there gets the BSP's image back before the procedure runs.
    if (InitFlagGet(Mp) == ApInitDone && MtrrSupported()) {
      MTRR_SETTINGS Current;
      MtrrReadAll(&Current);
      if (MemCompare(&Current, &Mp->MtrrTable, sizeof(Current)) != 0) MtrrProgramAll(&Mp->MtrrTable);
    }
    if (ApStateGet(&Ap) == CpuStateReady && Ap.ApFunction != 0) {
      ApStateSet(&Ap, CpuStateBusy);
      ((AP_PROCEDURE)Ap.ApFunction)((VOID *)Ap.ApFunctionArgument);
      if (Mp->SwitchBspFlag) {
        // After a role exchange this is the old BSP, on the stack the new BSP had as an AP.
        Number = Mp->BspNumber;
        Mp->CpuData[Number].ApFunction = 0;
        InfoArray(Mp)[Number].ApTopOfStack = InfoArray(Mp)[Mp->NewBspNumber].ApTopOfStack;
      } else {
        CPU_INFO_IN_HOB &Info = InfoArray(Mp)[Number];
        UINT32 ApicId = ApicIdGet(), Initial = ApicInitialIdGet();
        if (Info.ApicId != ApicId || Info.InitialApicId != Initial) {
          ASSERT(Info.InitialApicId == Initial);  // the APIC mode may not change here
          Info.ApicId = ApicId;
          Info.InitialApicId = Initial;
        }
      }
      // The registers are saved before the BSP learns that this AP is done (its state
      // or the count): it may send the next INIT as soon as it does, and that wake
      // restores what was saved here.
      VolatileRegistersSave(&Mp->CpuData[Number].VolatileRegisters);
      Saved = true;
      ApStateSet(&Mp->CpuData[Number], CpuStateFinished);
    }
  }
  if (!Saved) VolatileRegistersSave(&Mp->CpuData[Number].VolatileRegisters);
  AtomicIncrement32(&Mp->FinishedCount);
  for (;;) {
    DisableInterrupts();
    CpuSleep();
  }
}

namespace {

VOID EFIAPI ApSwitchToX2Apic(VOID *) {
  ApicModeSet(LOCAL_APIC_MODE_X2APIC);
}

// Loads the newest fitting patch on processor Number (thread 0 of its core only).
VOID MicrocodeLoad(CPU_MP_DATA *Mp, UINTN Number) {
  if (Mp->MicrocodePatchAddress == 0 || Mp->MicrocodePatchRegionSize == 0) return;
  UINT32 Package, Core, Thread;
  ApicIdToLocation(ApicIdGet(), &Package, &Core, &Thread);
  if (Thread != 0) return;
  AsmWriteMsr64(0x8B, 0);
  UINT32 Eax;
  AsmCpuid(1, &Eax, nullptr, nullptr, nullptr);
  UINT32 Current = (UINT32)(AsmReadMsr64(0x8B) >> 32);
  CPU_AP_DATA &Ap = Mp->CpuData[Number];
  CPU_AP_DATA &Bsp = Mp->CpuData[Mp->BspNumber];
  UINTN Patch;
  if (Number != Mp->BspNumber && Ap.ProcessorSignature == Bsp.ProcessorSignature &&
      Ap.PlatformId == Bsp.PlatformId) {
    Patch = (UINTN)Bsp.MicrocodeEntryAddr;
  } else {
    UINT32 Revision = 0;
    Patch = MicrocodePatchFind((UINTN)Mp->MicrocodePatchAddress, Mp->MicrocodePatchRegionSize, Eax,
                               Ap.PlatformId, &Revision);
  }
  Ap.MicrocodeEntryAddr = Patch;
  if (Patch == 0) return;
  UINT32 Chosen = ((CONST CPU_MICROCODE_HEADER *)Patch)->UpdateRevision;
  if (Current >= Chosen) return;
  AsmWriteMsr64(0x79, Patch + sizeof(CPU_MICROCODE_HEADER));
  AsmWriteMsr64(0x8B, 0);
  AsmCpuid(1, &Eax, nullptr, nullptr, nullptr);
  UINT32 Loaded = (UINT32)(AsmReadMsr64(0x8B) >> 32);
  if (Loaded != Chosen) {
    SpinLockAcquire(&Mp->MpLock);
    DEBUG((DEBUG_ERROR,
           "Updated microcode signature [0x%08x] does not match                 loaded microcode signature "
           "[0x%08x]\n",
           Chosen, Loaded));
    SpinLockRelease(&Mp->MpLock);
  }
}

VOID EFIAPI ApSyncMtrrsAndMicrocode(VOID *Argument) {
  CPU_MP_DATA *Mp = (CPU_MP_DATA *)Argument;
  UINTN Number;
  EFI_STATUS Status = MpProcessorNumberGet(Mp, &Number);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return;
  MicrocodeLoad(Mp, Number);
  if (MtrrSupported()) MtrrProgramAll(&Mp->MtrrTable);
}

VOID AllApsIdle(CPU_MP_DATA *Mp) {
  for (UINTN Index = 0; Index < Mp->CpuCount; Index++) {
    if (Index != Mp->BspNumber) ApStateSet(&Mp->CpuData[Index], CpuStateIdle);
  }
}

VOID WaitFinished(CPU_MP_DATA *Mp) {
  while (Acquired(&Mp->FinishedCount) < Mp->CpuCount - 1) CpuPause();
}

VOID MicrocodeAreaFind(CPU_MP_DATA *Mp) {
  VOID *Hob = FindNextGuidHob(&gMicrocodePatchHobGuid, PeiHobListGet());
  if (Hob != nullptr &&
      GET_HOB_LENGTH(EFI_PEI_HOB_POINTERS{(EFI_HOB_GENERIC_HEADER *)Hob}) >= sizeof(EFI_HOB_GUID_TYPE) + 16) {
    CONST UINT64 *Data = (CONST UINT64 *)((UINT8 *)Hob + sizeof(EFI_HOB_GUID_TYPE));
    Mp->MicrocodePatchAddress = Data[0];
    Mp->MicrocodePatchRegionSize = Data[1];
    DEBUG((DEBUG_INFO, "%a: MicrocodeBase = 0x%lx, MicrocodeSize = 0x%lx\n", "MicrocodeAreaFind",
           Mp->MicrocodePatchAddress, Mp->MicrocodePatchRegionSize));
    return;
  }
  DEBUG((DEBUG_INFO, "%a: Microcode patch cache HOB is not found.\n", "MicrocodeAreaFind"));
}

// The patch record is built in its HOB: it holds a word per processor, however many.
EFI_STATUS HobsBuild(CPU_MP_DATA *Mp) {
  UINTN Size = OFFSET_OF(MICROCODE_PATCH_RECORD, ProcessorSpecificPatchOffset) + 8 * (UINTN)Mp->CpuCount;
  if (Size > 0xFFF8 - sizeof(EFI_HOB_GUID_TYPE)) return EFI_OUT_OF_RESOURCES;  // a HOB's length is 16 bits
  auto *Record = (MICROCODE_PATCH_RECORD *)GuidHobBuild(&gMicrocodePatchHobGuid, nullptr, Size);
  if (Record == nullptr) return EFI_OUT_OF_RESOURCES;
  Record->MicrocodePatchAddress = Mp->MicrocodePatchAddress;
  Record->MicrocodePatchRegionSize = Mp->MicrocodePatchRegionSize;
  Record->ProcessorCount = Mp->CpuCount;
  for (UINTN Index = 0; Index < Mp->CpuCount; Index++) {
    UINT64 Entry = Mp->CpuData[Index].MicrocodeEntryAddr;
    Record->ProcessorSpecificPatchOffset[Index] =
        Entry == 0 ? kMicrocodeNoPatch : Entry - Mp->MicrocodePatchAddress;
  }
  UINT64 Address = (UINT64)(UINTN)Mp;
  if (GuidHobBuild(&gMpInitLibCpuMpDataHobGuid, &Address, sizeof(Address)) == nullptr)
    return EFI_OUT_OF_RESOURCES;
  return EFI_SUCCESS;
}

// 8F9D4825-797D-48FC-8471-845025792EF6
EFI_GUID gS3SmmInitDoneGuid = {0x8F9D4825, 0x797D, 0x48FC, {0x84, 0x71, 0x84, 0x50, 0x25, 0x79, 0x2E, 0xF6}};

// After the S3 SMM set-up APs in other loop modes must be woken by INIT-SIPI-SIPI again;
// APs in the HLT loop always are.
EFI_STATUS EFIAPI S3SmmInitDone(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  CPU_MP_DATA *Mp = MpDataLocate();
  if (Mp != nullptr && Mp->ApLoopMode != ApInHltLoop) Mp->WakeUpByInitSipiSipi = TRUE;
  return EFI_SUCCESS;
}

EFI_PEI_NOTIFY_DESCRIPTOR mS3SmmInitDoneNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gS3SmmInitDoneGuid,
    S3SmmInitDone};

}  // namespace

extern "C" EFI_STATUS EFIAPI MpInitialize(VOID) {
  UINT64 StartTicks = AcpiTimerRead();
  UINT32 MaxCpus = LibPcdGet32(kTokenMaxCpus);
  ASSERT(MaxCpus != 0);
  if (MaxCpus == 0) return EFI_INVALID_PARAMETER;

  CPU_VOLATILE_REGISTERS Bsp{};
  VolatileRegistersSave(&Bsp);
  MP_BUFFER_LAYOUT Layout;
  EFI_STATUS Status = MpBufferLayoutGet(MaxCpus, StartupCodeSize(), Bsp.Idtr.Limit, &Layout);
  if (EFI_ERROR(Status)) return Status;
  EFI_PHYSICAL_ADDRESS Buffer = 0;
  Status = PagesAllocateTyped(EfiBootServicesData, (Layout.Size + 4095) / 4096, &Buffer);
  ASSERT(Status == EFI_SUCCESS);
  if (EFI_ERROR(Status)) return Status;
  MemClear((VOID *)Buffer, Layout.Size);

  auto *Mp = (CPU_MP_DATA *)(Buffer + Layout.MpDataOffset);
  Mp->CpuData = (CPU_AP_DATA *)(Buffer + Layout.ApDataOffset);
  Mp->CpuInfoInHob = Buffer + Layout.CpuInfoOffset;
  ASSERT((Mp->CpuInfoInHob + sizeof(CPU_INFO_IN_HOB) * MaxCpus) == Buffer + Layout.Size);
  Mp->Buffer = Buffer;
  Mp->CpuApStackSize = kMpApStackSize;
  Mp->BackupBuffer = Buffer + Layout.BackupOffset;
  Mp->BackupBufferSize = StartupCodeSize() + sizeof(MP_CPU_EXCHANGE_INFO);
  Mp->WakeupBuffer = ~(UINTN)0;
  Mp->CpuCount = 1;
  Mp->BspNumber = 0;
  SpinLockInit(&Mp->MpLock);

  MemCopy((VOID *)(Buffer + Layout.IdtOffset), (VOID *)Bsp.Idtr.Base, (UINTN)Bsp.Idtr.Limit + 1);
  Bsp.Idtr.Base = Buffer + Layout.IdtOffset;
  Bsp.Tr = 0;
  Mp->CpuData[0].VolatileRegisters = Bsp;
  ApDataInit(Mp, 0, 0, Buffer + kMpApStackSize);
  Mp->AddressMap.RendezvousFunnelAddress = MpStartupCode;
  Mp->AddressMap.ModeEntryOffset = (UINTN)(MpLongModeEntry - MpStartupCode);
  Mp->AddressMap.RendezvousFunnelSize = StartupCodeSize();
  Mp->AddressMap.RelocateApLoopFuncAddress = MpRelocateApLoop;
  Mp->AddressMap.RelocateApLoopFuncSize = (UINTN)(MpRelocateApLoopEnd - MpRelocateApLoop);
  Mp->AddressMap.ModeTransitionOffset = (UINTN)(MpFlat32Entry - MpStartupCode);
  DEBUG((DEBUG_INFO,
         "MpInitLib: start-up code 0x%x bytes (32-bit entry 0x%x, 64-bit entry 0x%x), AP loop 0x%x\n",
         Mp->AddressMap.RendezvousFunnelSize, Mp->AddressMap.ModeTransitionOffset,
         Mp->AddressMap.ModeEntryOffset, Mp->AddressMap.RelocateApLoopFuncSize));
  Mp->ApLoopMode = ApInHltLoop;
  DEBUG((DEBUG_INFO, "AP Loop Mode is %d\n", Mp->ApLoopMode));
  Mp->WakeUpByInitSipiSipi = TRUE;
  auto *Signals = (volatile UINT32 *)(Buffer + Layout.SignalsOffset);
  for (UINTN Index = 0; Index < MaxCpus; Index++) Mp->CpuData[Index].StartupApSignal = &Signals[Index];
  ApicVirtualWireSet();

  if (MaxCpus > 1) {
    InitFlagSet(Mp, ApInitConfig);
    ApWake(Mp, TRUE, 0, nullptr, nullptr, TRUE);
    InitFlagSet(Mp, ApInitDone);
    ASSERT(Mp->CpuCount <= LibPcdGet32(9U));
    WaitFinished(Mp);
    bool ForceX2 = Mp->CpuCount > 255;
    for (UINTN Index = 0; Index < Mp->CpuCount; Index++)
      ForceX2 = ForceX2 || InfoArray(Mp)[Index].InitialApicId >= 255;
    if (ForceX2) {
      DEBUG((DEBUG_INFO, "Force x2APIC mode!\n"));
      ApWake(Mp, TRUE, 0, ApSwitchToX2Apic, nullptr, TRUE);
      WaitFinished(Mp);
      ApicModeSet(LOCAL_APIC_MODE_X2APIC);
      AllApsIdle(Mp);
    }
    DEBUG((DEBUG_INFO, "APIC MODE is %d\n", ApicModeGet()));
    ApSortByApicId(Mp, ApicIdGet());
    DEBUG((DEBUG_INFO, "MpInitLib: Find %d processors in system.\n", Mp->CpuCount));
  }

  MicrocodeAreaFind(Mp);
  MicrocodeLoad(Mp, Mp->BspNumber);
  MtrrReadAll(&Mp->MtrrTable);
  if (Mp->CpuCount > 1) {
    InitFlagSet(Mp, ApInitReconfig);
    ApWake(Mp, TRUE, 0, ApSyncMtrrsAndMicrocode, Mp, TRUE);
    WaitFinished(Mp);
    InitFlagSet(Mp, ApInitDone);
    AllApsIdle(Mp);
  }
  Status = HobsBuild(Mp);
  mApIdtBase = Mp->CpuData[0].VolatileRegisters.Idtr.Base;
  mMpData = Mp;
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  Status = PpiNotify(&mS3SmmInitDoneNotify);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  return MpServicesInstall(Mp, (UINT32)StartTicks);
}
