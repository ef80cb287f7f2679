// The MP services members that only read the MP data, and the argument rules that the
// waking members check before anyone is woken. Every member but WhoAmI runs on the BSP
// only: the caller is found by its APIC id.
#include <Library/LocalApicLib.h>

#include "MpInitLibInternal.h"

namespace {

CONST CPU_INFO_IN_HOB *InfoArray(CONST CPU_MP_DATA *CpuMpData) {
  return reinterpret_cast<CONST CPU_INFO_IN_HOB *>((UINTN)CpuMpData->CpuInfoInHob);
}

// A caller without an info record counts as not the BSP. The order of the two tests matters, since
// Caller has no value when the lookup fails.
bool CalledOnBsp(CONST CPU_MP_DATA *CpuMpData) {
  UINTN Caller;
  return MpProcessorNumberGet(CpuMpData, &Caller) == EFI_SUCCESS && Caller == CpuMpData->BspNumber;
}

// Under the processor's lock: an AP may change its state while the BSP checks it (a
// member called from the BSP's share of an all-processors call, while the APs run).
CPU_STATE StateOf(CONST CPU_MP_DATA *CpuMpData, UINTN Number) {
  // The const covers the MP data itself, not the records CpuData points to, so the lock can still
  // be taken.
  return ApStateGet(&CpuMpData->CpuData[Number]);
}

}  // namespace

// The lock covers this one write only. A check through ApStateGet followed by a set is two
// separate locked steps, so another processor may change the state in between.
extern "C" VOID EFIAPI ApStateSet(CPU_AP_DATA *CpuData, CPU_STATE State) {
  SpinLockAcquire(&CpuData->ApLock);
  CpuData->State = State;
  SpinLockRelease(&CpuData->ApLock);
}

extern "C" CPU_STATE EFIAPI ApStateGet(CPU_AP_DATA *CpuData) {
  SpinLockAcquire(&CpuData->ApLock);
  CPU_STATE State = CpuData->State;
  SpinLockRelease(&CpuData->ApLock);
  return State;
}

// Reads the APIC id of whichever processor runs this, so APs can call it too. The index in the
// info array is the processor number; when no record matches, the output is left untouched.
extern "C" EFI_STATUS EFIAPI MpProcessorNumberGet(CONST CPU_MP_DATA *CpuMpData, UINTN *ProcessorNumber) {
  UINT32 ApicId = ApicIdGet();
  CONST CPU_INFO_IN_HOB *Info = InfoArray(CpuMpData);
  for (UINTN Index = 0; Index < CpuMpData->CpuCount; Index++) {
    if (Info[Index].ApicId == ApicId) {
      *ProcessorNumber = Index;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

extern "C" EFI_STATUS EFIAPI MpGetNumberOfProcessors(CONST CPU_MP_DATA *CpuMpData, UINTN *NumberOfProcessors,
                                                     UINTN *NumberOfEnabledProcessors) {
  if (NumberOfProcessors == nullptr || NumberOfEnabledProcessors == nullptr) return EFI_INVALID_PARAMETER;
  if (!CalledOnBsp(CpuMpData)) return EFI_DEVICE_ERROR;
  // Anything but disabled counts as enabled, so busy APs and the BSP are included: 8 processors
  // with 2 disabled give 8 and 6.
  UINTN Enabled = 0;
  for (UINTN Index = 0; Index < CpuMpData->CpuCount; Index++) {
    if (StateOf(CpuMpData, Index) != CpuStateDisabled) Enabled++;
  }
  *NumberOfProcessors = CpuMpData->CpuCount;
  *NumberOfEnabledProcessors = Enabled;
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI MpGetProcessorInfo(CONST CPU_MP_DATA *CpuMpData, UINTN ProcessorNumber,
                                                EFI_PROCESSOR_INFORMATION *Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (!CalledOnBsp(CpuMpData)) return EFI_DEVICE_ERROR;
  if (ProcessorNumber >= CpuMpData->CpuCount) return EFI_NOT_FOUND;
  CONST CPU_INFO_IN_HOB &Info = InfoArray(CpuMpData)[ProcessorNumber];
  Buffer->ProcessorId = Info.ApicId;
  Buffer->StatusFlag = 0;
  if (ProcessorNumber == CpuMpData->BspNumber) Buffer->StatusFlag |= PROCESSOR_AS_BSP_BIT;
  // Health comes from CpuData, which the enable/disable member and a failed self-test update, not
  // from the info record. A healthy, enabled BSP ends up with all three bits set.
  if (CpuMpData->CpuData[ProcessorNumber].CpuHealthy) Buffer->StatusFlag |= PROCESSOR_HEALTH_STATUS_BIT;
  if (StateOf(CpuMpData, ProcessorNumber) != CpuStateDisabled) Buffer->StatusFlag |= PROCESSOR_ENABLED_BIT;
  ApicIdToLocation(Info.ApicId, &Buffer->Location.Package, &Buffer->Location.Core, &Buffer->Location.Thread);
  return EFI_SUCCESS;
}

// There is no BSP test here, so a procedure running on an AP can ask for its own number.
extern "C" EFI_STATUS EFIAPI MpWhoAmI(CONST CPU_MP_DATA *CpuMpData, UINTN *ProcessorNumber) {
  if (ProcessorNumber == nullptr) return EFI_INVALID_PARAMETER;
  return MpProcessorNumberGet(CpuMpData, ProcessorNumber);
}

extern "C" EFI_STATUS EFIAPI MpStartupAllCheck(CONST CPU_MP_DATA *CpuMpData, AP_PROCEDURE Procedure,
                                               BOOLEAN ExcludeBsp) {
  // Comes before the other rules: a lone processor with the BSP excluded gets EFI_NOT_STARTED even
  // for a null Procedure.
  if (CpuMpData->CpuCount == 1 && ExcludeBsp) return EFI_NOT_STARTED;
  if (Procedure == nullptr) return EFI_INVALID_PARAMETER;
  if (!CalledOnBsp(CpuMpData)) return EFI_DEVICE_ERROR;
  bool AnyEnabled = false;
  for (UINTN Index = 0; Index < CpuMpData->CpuCount; Index++) {
    if (Index == CpuMpData->BspNumber) continue;
    CPU_STATE State = StateOf(CpuMpData, Index);
    if (State == CpuStateDisabled) continue;
    // A single busy AP refuses the whole call, even if others are idle: with AP 1 disabled, AP 2
    // idle and AP 3 finished but not collected, the answer is EFI_NOT_READY.
    if (State != CpuStateIdle) return EFI_NOT_READY;
    AnyEnabled = true;
  }
  // With the BSP included the call is allowed even if every AP is disabled, as the BSP alone can
  // run the procedure.
  if (ExcludeBsp && !AnyEnabled) return EFI_NOT_STARTED;
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI MpStartupThisCheck(CONST CPU_MP_DATA *CpuMpData, AP_PROCEDURE Procedure,
                                                UINTN ProcessorNumber) {
  if (!CalledOnBsp(CpuMpData)) return EFI_DEVICE_ERROR;
  if (ProcessorNumber >= CpuMpData->CpuCount) return EFI_NOT_FOUND;
  // The range test above must stay ahead of this one, because StateOf indexes CpuData with the
  // number.
  if (Procedure == nullptr || ProcessorNumber == CpuMpData->BspNumber ||
      StateOf(CpuMpData, ProcessorNumber) == CpuStateDisabled) {
    return EFI_INVALID_PARAMETER;
  }
  // A processor still running an earlier procedure cannot take another one.
  if (StateOf(CpuMpData, ProcessorNumber) != CpuStateIdle) return EFI_NOT_READY;
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI MpSwitchBspCheck(CONST CPU_MP_DATA *CpuMpData, UINTN ProcessorNumber) {
  if (!CalledOnBsp(CpuMpData)) return EFI_DEVICE_ERROR;
  if (ProcessorNumber >= CpuMpData->CpuCount) return EFI_NOT_FOUND;
  // Read once, so both tests below judge the same value even if the AP changes its state
  // meanwhile.
  CPU_STATE State = StateOf(CpuMpData, ProcessorNumber);
  if (State == CpuStateDisabled || ProcessorNumber == CpuMpData->BspNumber) return EFI_INVALID_PARAMETER;
  if (State != CpuStateIdle) return EFI_NOT_READY;
  return EFI_SUCCESS;
}

// The AP's state is not examined, so a disabled processor passes, as it must for enabling it
// again. Comparing with BspNumber before the range test is harmless, since it reads no
// per-processor record.
extern "C" EFI_STATUS EFIAPI MpEnableDisableCheck(CONST CPU_MP_DATA *CpuMpData, UINTN ProcessorNumber) {
  if (!CalledOnBsp(CpuMpData)) return EFI_DEVICE_ERROR;
  if (ProcessorNumber == CpuMpData->BspNumber) return EFI_INVALID_PARAMETER;
  if (ProcessorNumber >= CpuMpData->CpuCount) return EFI_NOT_FOUND;
  return EFI_SUCCESS;
}
