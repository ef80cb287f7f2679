// The MP services members (both interface forms share the workers), the self-test
// record and its SEC platform information 2 interface (efi flavour).
#include <Library/AcpiTimerLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/EarlyStatusCodeLib.h>
#include <Library/IoLib.h>
#include <Library/LocalApicLib.h>
#include <Library/PeiHobLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/ProcessorLib.h>

#include "MpEfi.h"

namespace {

CPU_INFO_IN_HOB *InfoArray(CPU_MP_DATA *Mp) {
  return (CPU_INFO_IN_HOB *)(UINTN)Mp->CpuInfoInHob;
}

// Polls the waiting APs of an all-processors call: finished ones go idle and, single
// threaded, the next waiting one is woken. EFI_NOT_READY while any still runs.
EFI_STATUS AllApsCheck(CPU_MP_DATA *Mp) {
  // RunningCount holds the APs this call still waits for, including, single threaded, those not
  // woken yet, so it reaches 0 only when the last one has run. Waiting separates them from
  // disabled APs and from those already collected.
  for (UINTN Index = 0; Index < Mp->CpuCount; Index++) {
    CPU_AP_DATA &Ap = Mp->CpuData[Index];
    if (!Ap.Waiting || ApStateGet(&Ap) != CpuStateFinished) continue;
    // Waiting is cleared before the state goes back to idle: the search below takes a waiting,
    // idle AP as one still to be run, so the AP just collected must no longer match.
    Ap.Waiting = FALSE;
    Mp->RunningCount--;
    ApStateSet(&Ap, CpuStateIdle);
    // One finish starts at most one successor, the lowest-numbered AP not yet run. With APs 1, 2
    // and 3, StartupAllWorker wakes 1, the finish of 1 wakes 2, and the finish of 2 wakes 3.
    if (Mp->SingleThread) {
      for (UINTN Next = 0; Next < Mp->CpuCount; Next++) {
        if (Mp->CpuData[Next].Waiting && ApStateGet(&Mp->CpuData[Next]) == CpuStateIdle) {
          ApWake(Mp, FALSE, Next, Mp->Procedure, Mp->ProcArguments, FALSE);
          break;
        }
      }
    }
  }
  return Mp->RunningCount == 0 ? EFI_SUCCESS : EFI_NOT_READY;
}

// Blocks until the chosen processors have run Procedure or the time is up. The check must come
// first because the code below overwrites the call state in Mp: while an AP of an earlier call is
// running, or finished but not yet collected, the check answers EFI_NOT_READY and that state stays
// intact.
EFI_STATUS StartupAllWorker(AP_PROCEDURE Procedure, BOOLEAN SingleThread, BOOLEAN ExcludeBsp, UINTN Timeout,
                            VOID *Argument) {
  CPU_MP_DATA *Mp = MpDataLocate();
  EFI_STATUS Status = MpStartupAllCheck(Mp, Procedure, ExcludeBsp);
  if (EFI_ERROR(Status)) return Status;
  Mp->RunningCount = 0;
  for (UINTN Index = 0; Index < Mp->CpuCount; Index++) {
    CPU_AP_DATA &Ap = Mp->CpuData[Index];
    Ap.Waiting = FALSE;
    if (Index != Mp->BspNumber && ApStateGet(&Ap) == CpuStateIdle) {
      Ap.Waiting = TRUE;
      Mp->RunningCount++;
    }
  }
  // AllApsCheck starts the later APs from these two fields, so they are set before the first AP is
  // woken.
  Mp->Procedure = Procedure;
  Mp->ProcArguments = Argument;
  // Running one at a time applies only when the BSP takes no part; otherwise the APs are woken
  // together.
  Mp->SingleThread = SingleThread && ExcludeBsp ? SingleThread : FALSE;
  __atomic_store_n(&Mp->FinishedCount, 0u, __ATOMIC_RELAXED);
  Mp->FailedCpuList = nullptr;
  Mp->TotalTime = 0;
  // One time-out covers the whole call: single threaded, three APs share it rather than getting it
  // each. A Timeout of 0 gives 0 ticks, which the loop below takes as no limit.
  Mp->ExpectedTime = MpTimeoutTicks(Timeout, &Mp->CurrentTime);
  if (Mp->RunningCount != 0) {
    if (Mp->SingleThread) {
      for (UINTN Index = 0; Index < Mp->CpuCount; Index++) {
        if (Mp->CpuData[Index].Waiting) {
          ApWake(Mp, FALSE, Index, Procedure, Argument, FALSE);
          break;
        }
      }
    } else {
      ApWake(Mp, TRUE, 0, Procedure, Argument, FALSE);
    }
  }
  // The BSP does its share after waking the APs, so both work at the same time. Nothing is polled
  // until Procedure returns, so the time-out cannot cut the BSP's share short.
  if (!ExcludeBsp) Procedure(Argument);
  for (;;) {
    Status = AllApsCheck(Mp);
    if (Status != EFI_NOT_READY) return Status;
    if (Mp->ExpectedTime != 0 && MpTimeoutExpired(&Mp->CurrentTime, &Mp->TotalTime, Mp->ExpectedTime)) break;
    CpuPause();
  }
  // Waiting now marks the APs that did not finish and, single threaded, those never started. Only
  // these are reset; the collected ones are idle already.
  for (UINTN Index = 0; Index < Mp->CpuCount; Index++) {
    CPU_AP_DATA &Ap = Mp->CpuData[Index];
    if (!Ap.Waiting) continue;
    ApResetToIdle(Mp, Index);
    Ap.Waiting = FALSE;
  }
  Mp->RunningCount = 0;
  return EFI_TIMEOUT;
}

EFI_STATUS StartupThisWorker(AP_PROCEDURE Procedure, UINTN Number, UINTN Timeout, VOID *Argument) {
  CPU_MP_DATA *Mp = MpDataLocate();
  EFI_STATUS Status = MpStartupThisCheck(Mp, Procedure, Number);
  if (EFI_ERROR(Status)) return Status;
  CPU_AP_DATA &Ap = Mp->CpuData[Number];
  Ap.Finished = nullptr;
  Ap.TotalTime = 0;
  Ap.ExpectedTime = MpTimeoutTicks(Timeout, &Ap.CurrentTime);
  ApWake(Mp, FALSE, Number, Procedure, Argument, FALSE);
  for (;;) {
    // The state is looked at before the clock, so a finished procedure counts as success even when
    // the time is up. Finished must become idle here: both start-up checks accept only an idle AP
    // and would answer EFI_NOT_READY from then on.
    if (ApStateGet(&Ap) == CpuStateFinished) {
      ApStateSet(&Ap, CpuStateIdle);
      return EFI_SUCCESS;
    }
    if (Ap.ExpectedTime != 0 && MpTimeoutExpired(&Ap.CurrentTime, &Ap.TotalTime, Ap.ExpectedTime)) {
      ApResetToIdle(Mp, Number);
      return EFI_TIMEOUT;
    }
    CpuPause();
  }
}

EFI_STATUS EnableDisableWorker(UINTN Number, BOOLEAN Enable, UINT32 *HealthFlag) {
  CPU_MP_DATA *Mp = MpDataLocate();
  EFI_STATUS Status = MpEnableDisableCheck(Mp, Number);
  if (EFI_ERROR(Status)) return Status;
  // Enabling goes through ApResetToIdle whatever state the AP was in; disabling only changes the
  // state, which the start-up checks and the count of enabled processors go by.
  if (Enable) {
    ApResetToIdle(Mp, Number);
  } else {
    ApStateSet(&Mp->CpuData[Number], CpuStateDisabled);
  }
  // Only the health bit of the flag is used, and a null pointer keeps the earlier health. A clear
  // bit marks the processor unhealthy even when it is being enabled.
  if (HealthFlag != nullptr)
    Mp->CpuData[Number].CpuHealthy = (*HealthFlag & PROCESSOR_HEALTH_STATUS_BIT) != 0;
  return EFI_SUCCESS;
}

// Runs on the target processor. The arguments mirror the old BSP's call in SwitchBspWorker: each
// side passes its own record first and its partner's second.
VOID EFIAPI FutureBspProcedure(VOID *Argument) {
  CPU_MP_DATA *Mp = (CPU_MP_DATA *)Argument;
  MpExchangeRole(&Mp->APInfo, &Mp->BSPInfo);
}

// Hands the BSP role to processor Number: the two processors exchange stacks and
// descriptor tables, so the target continues this call as the BSP while the old BSP
// finishes the target's procedure and parks as an AP.
EFI_STATUS SwitchBspWorker(UINTN Number, BOOLEAN EnableOldBsp) {
  UINT32 TimerLvt = ReadLocalApicReg(XAPIC_LVT_TIMER_OFFSET);
  ApicTimerMask();
  BOOLEAN Interrupts = GetInterruptState();
  DisableInterrupts();
  ApicLintMask();
  CPU_MP_DATA *Mp = MpDataLocate();
  EFI_STATUS Status = MpSwitchBspCheck(Mp, Number);
  if (!EFI_ERROR(Status)) {
    Mp->BSPInfo.State = CpuSwapStateIdle;
    Mp->APInfo.State = CpuSwapStateIdle;
    // Bit 8 (0x100) is the BSP flag, and each processor has its own copy of this MSR: the old BSP
    // clears its flag here and the target sets its own after the exchange. For example, 0xFEE00900
    // becomes 0xFEE00800.
    AsmWriteMsr64(MSR_IA32_APIC_BASE, AsmReadMsr64(MSR_IA32_APIC_BASE) & ~(UINT64)0x100);
    if ((AsmReadMsr64(MSR_IA32_APIC_BASE) & 0x100) != 0) {
      // The machine keeps the BSP flag where it is (some hypervisors make it read-only):
      // the next INIT would restart the old BSP at the reset vector, so no switch.
      Status = EFI_UNSUPPORTED;
    }
  }
  if (!EFI_ERROR(Status)) {
    Mp->SwitchBspFlag = TRUE;
    Mp->NewBspNumber = Number;
    ApWake(Mp, FALSE, Number, FutureBspProcedure, Mp, FALSE);
    // The old BSP enters this call, but the target comes out of it, on the old BSP's stack, so Mp,
    // Number and the saved settings stay usable below. The old BSP comes out of the call in
    // FutureBspProcedure instead.
    MpExchangeRole(&Mp->BSPInfo, &Mp->APInfo);
    // From here on this is the new BSP.
    AsmWriteMsr64(MSR_IA32_APIC_BASE, AsmReadMsr64(MSR_IA32_APIC_BASE) | 0x100);
    ApicVirtualWireSet();
    // BspNumber still names the old BSP here, as it is updated only further down. The old BSP's
    // state is changed only after it has finished, or its own change to finished would overwrite
    // the new value.
    UINTN OldBsp = Mp->BspNumber;
    while (ApStateGet(&Mp->CpuData[OldBsp]) != CpuStateFinished) CpuPause();
    Mp->SwitchBspFlag = FALSE;
    ApStateSet(&Mp->CpuData[OldBsp], EnableOldBsp ? CpuStateIdle : CpuStateDisabled);
    Mp->BspNumber = (UINT32)Number;
    ApStateSet(&Mp->CpuData[Number], CpuStateIdle);
  }
  SetInterruptState(Interrupts);
  // Local APIC registers belong to the processor that accesses them: after a switch this gives the
  // new BSP the old one's timer setting, and after a refusal it restores the caller's own.
  ApicRegWrite(XAPIC_LVT_TIMER_OFFSET, TimerLvt);
  return Status;
}

// PI form.
EFI_STATUS EFIAPI PiGetNumber(CONST EFI_PEI_SERVICES **, EFI_PEI_MP_SERVICES_PPI *, UINTN *All,
                              UINTN *Enabled) {
  return MpGetNumberOfProcessors(MpDataLocate(), All, Enabled);
}
EFI_STATUS EFIAPI PiGetInfo(CONST EFI_PEI_SERVICES **, EFI_PEI_MP_SERVICES_PPI *, UINTN Number,
                            EFI_PROCESSOR_INFORMATION *Info) {
  return MpGetProcessorInfo(MpDataLocate(), Number, Info);
}
EFI_STATUS EFIAPI PiStartupAll(CONST EFI_PEI_SERVICES **, EFI_PEI_MP_SERVICES_PPI *,
                               EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread, UINTN Timeout,
                               VOID *Argument) {
  return StartupAllWorker(Procedure, SingleThread, TRUE, Timeout, Argument);
}
EFI_STATUS EFIAPI PiStartupThis(CONST EFI_PEI_SERVICES **, EFI_PEI_MP_SERVICES_PPI *,
                                EFI_AP_PROCEDURE Procedure, UINTN Number, UINTN Timeout, VOID *Argument) {
  return StartupThisWorker(Procedure, Number, Timeout, Argument);
}
EFI_STATUS EFIAPI PiSwitchBsp(CONST EFI_PEI_SERVICES **, EFI_PEI_MP_SERVICES_PPI *, UINTN Number,
                              BOOLEAN Enable) {
  return SwitchBspWorker(Number, Enable);
}
EFI_STATUS EFIAPI PiEnableDisable(CONST EFI_PEI_SERVICES **, EFI_PEI_MP_SERVICES_PPI *, UINTN Number,
                                  BOOLEAN Enable, UINT32 *Health) {
  return EnableDisableWorker(Number, Enable, Health);
}
EFI_STATUS EFIAPI PiWhoAmI(CONST EFI_PEI_SERVICES **, EFI_PEI_MP_SERVICES_PPI *, UINTN *Number) {
  return MpWhoAmI(MpDataLocate(), Number);
}

// Second form.
EFI_STATUS EFIAPI GetNumber2(MpServices2Ppi *, UINTN *All, UINTN *Enabled) {
  return MpGetNumberOfProcessors(MpDataLocate(), All, Enabled);
}
EFI_STATUS EFIAPI GetInfo2(MpServices2Ppi *, UINTN Number, EFI_PROCESSOR_INFORMATION *Info) {
  return MpGetProcessorInfo(MpDataLocate(), Number, Info);
}
EFI_STATUS EFIAPI StartupAll2(MpServices2Ppi *, EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread,
                              UINTN Timeout, VOID *Argument) {
  return StartupAllWorker(Procedure, SingleThread, TRUE, Timeout, Argument);
}
EFI_STATUS EFIAPI StartupThis2(MpServices2Ppi *, EFI_AP_PROCEDURE Procedure, UINTN Number, UINTN Timeout,
                               VOID *Argument) {
  return StartupThisWorker(Procedure, Number, Timeout, Argument);
}
EFI_STATUS EFIAPI SwitchBsp2(MpServices2Ppi *, UINTN Number, BOOLEAN Enable) {
  return SwitchBspWorker(Number, Enable);
}
EFI_STATUS EFIAPI EnableDisable2(MpServices2Ppi *, UINTN Number, BOOLEAN Enable, UINT32 *Health) {
  return EnableDisableWorker(Number, Enable, Health);
}
EFI_STATUS EFIAPI WhoAmI2(MpServices2Ppi *, UINTN *Number) {
  return MpWhoAmI(MpDataLocate(), Number);
}
// The one member that includes the BSP, so it also works with a single processor, where
// StartupAll2 answers EFI_NOT_STARTED.
EFI_STATUS EFIAPI StartupAllCpus2(MpServices2Ppi *, EFI_AP_PROCEDURE Procedure, UINTN Timeout,
                                  VOID *Argument) {
  return StartupAllWorker(Procedure, FALSE, FALSE, Timeout, Argument);
}

EFI_PEI_MP_SERVICES_PPI mMpServices = {PiGetNumber, PiGetInfo,       PiStartupAll, PiStartupThis,
                                       PiSwitchBsp, PiEnableDisable, PiWhoAmI};
MpServices2Ppi mMpServices2 = {GetNumber2, GetInfo2,       StartupAll2, StartupThis2,
                               SwitchBsp2, EnableDisable2, WhoAmI2,     StartupAllCpus2};
EFI_PEI_PPI_DESCRIPTOR mMpServicesPpis[] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &gMpServices2PpiGuid, &mMpServices2},
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiMpServicesPpiGuid,
     &mMpServices},
};

EFI_STATUS EFIAPI PlatformInformation2(CONST EFI_PEI_SERVICES **, UINT64 *StructureSize, VOID *Record) {
  return SelfTestRecordCopy(PeiHobListGet(), StructureSize, Record);
}
SEC_PLATFORM_INFORMATION2_PPI mPlatformInformation2 = {PlatformInformation2};
EFI_PEI_PPI_DESCRIPTOR mPlatformInformation2Ppi = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiSecPlatformInformation2PpiGuid,
    &mPlatformInformation2};

constexpr EFI_STATUS_CODE_TYPE kErrorCode = 0x80000002;
constexpr EFI_STATUS_CODE_VALUE kSelfTestError = 0x00011004;

}  // namespace

// Gathers the self-test results, stores them, then publishes the interfaces. Mp's processor count,
// BSP number and info records must be final by now, since the record gets one entry per processor
// in processor number order.
extern "C" EFI_STATUS EFIAPI MpServicesInstall(CPU_MP_DATA *Mp, UINT32 StartTicks) {
  UINTN Count = Mp->CpuCount;
  UINTN Size = SelfTestRecordSize(Count);
  auto *Record = (EFI_SEC_PLATFORM_INFORMATION_RECORD2 *)PeiPoolAlloc(Size);
  ASSERT(Record != nullptr);
  if (Record == nullptr) return EFI_OUT_OF_RESOURCES;
  // The size includes 64 bytes beyond the entries that nothing below fills; clearing keeps
  // leftover memory contents out of the HOB.
  MemClear(Record, Size);
  Record->NumberOfCpus = (UINT32)Count;

  // The SEC's own results: its platform information 2 record, else the older interface's
  // result for the BSP. Any failure counts as none.
  EFI_PEI_PPI_DESCRIPTOR *SecDescriptor = nullptr;
  SEC_PLATFORM_INFORMATION2_PPI *Sec2 = nullptr;
  SEC_PLATFORM_INFORMATION_PPI *Sec1 = nullptr;
  // SecDescriptor stays non-null only when the newer interface was found. The end of this function
  // relies on that to choose between installing and replacing.
  if (PpiLocate(&gEfiSecPlatformInformation2PpiGuid, 0, &SecDescriptor, (VOID **)&Sec2) != EFI_SUCCESS) {
    SecDescriptor = nullptr;
    Sec2 = nullptr;
    EFI_PEI_PPI_DESCRIPTOR *OlderDescriptor;
    if (PpiLocate(&gEfiSecPlatformInformationPpiGuid, 0, &OlderDescriptor, (VOID **)&Sec1) != EFI_SUCCESS)
      Sec1 = nullptr;
  }
  EFI_SEC_PLATFORM_INFORMATION_RECORD2 *SecRecord = nullptr;
  UINT64 SecSize = 0;
  if (SelfTestSecRead(FetchPeiServicesPointer(), Sec2, Sec1, InfoArray(Mp)[Mp->BspNumber].ApicId,
                      PeiPoolAlloc, &SecRecord, &SecSize) != EFI_SUCCESS) {
    // With size 0 the lookup below gives a BIST of 0 for every processor, and the null record
    // makes an existing newer interface be replaced.
    SecRecord = nullptr;
    SecSize = 0;
    DEBUG((DEBUG_INFO, "Does not find any stored CPU BIST information from PPI!\n"));
  }

  for (UINTN Index = 0; Index < Count; Index++) {
    UINT32 ApicId = InfoArray(Mp)[Index].ApicId;
    UINT32 Bist = SelfTestBistFind(SecRecord, SecSize, ApicId);
    if (Bist != 0) {
      StatusCodeReport(kErrorCode, kSelfTestError);
      // A processor whose self-test failed is not reported healthy, now (GetProcessorInfo)
      // nor to the next phase (its info record).
      Mp->CpuData[Index].CpuHealthy = FALSE;
      InfoArray(Mp)[Index].Health = Bist;
    }
    DEBUG((DEBUG_INFO, "  APICID - 0x%08x, BIST - 0x%08x\n", ApicId, Bist));
    Record->CpuInstance[Index].CpuLocation = ApicId;
    Record->CpuInstance[Index].IA32HealthFlags = Bist;
  }
  // The HOB has to exist before the interface is installed, because PlatformInformation2 answers
  // from the HOB list.
  if (GuidHobBuild(&gEfiSecPlatformInformation2PpiGuid, Record, Size) == nullptr) return EFI_OUT_OF_RESOURCES;

  EFI_STATUS Status = EFI_SUCCESS;
  // Without the newer SEC interface ours is installed; one that gave no record or too few entries
  // is replaced; a complete one stays. With 8 processors, a SEC record of 1 entry is replaced and
  // one of 8 is kept. NumberOfCpus was already cut to what the record's size holds, so an
  // overstated count does not pass as complete.
  if (SecDescriptor == nullptr) {
    Status = PpiInstall(&mPlatformInformation2Ppi);
  } else if (SecRecord == nullptr || SecRecord->NumberOfCpus < Count) {
    Status = PpiReinstall(SecDescriptor, &mPlatformInformation2Ppi);
  }
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  DEBUG((DEBUG_INFO, "MpInitLib: AP start-up took %u PM timer ticks\n",
         AcpiTimerElapsed(StartTicks, AcpiTimerRead())));
  // The MP services come last, so a caller that starts using them at once finds the self-test
  // results already in place.
  Status = PpiInstall(mMpServicesPpis);
  ASSERT_EFI_ERROR(Status);
  return Status;
}
