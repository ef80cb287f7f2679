// The DXE IPL stand-in on the hosted machine (zorn-pei), whose processors are host
// threads: the MP data the MP module leaves for the next phase, read through its HOB as
// the boot-services MP driver reads it, and one procedure on every processor through the
// MP services, which prints what each processor holds (its APIC id, the feature-control
// MSR the platform module wrote, and whether its MTRRs equal the boot processor's).
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/ProcessorLib.h>
#include <PiPei.h>
#include <Ppi/MpServices.h>

#include "HostedMp.h"

namespace {

constexpr UINTN kMaxProcessors = 288;  // the most the machine has
constexpr UINT32 kMaxMpDataProcessors = 4096;
constexpr UINT16 kExitPort = 0xF4;

// 58EB6A19-3699-4C68-A836-DACD8EDCAD4A: the MP data HOB, the address of CpuMpData.
CONST EFI_GUID mMpDataHobGuid = {
    0x58EB6A19, 0x3699, 0x4C68, {0xA8, 0x36, 0xDA, 0xCD, 0x8E, 0xDC, 0xAD, 0x4A}};

// The start of CpuMpData and one CPU_INFO_IN_HOB record (20 bytes, packed), as the next
// phase reads them.
struct MpDataHead {
  UINT64 CpuInfoInHob;
  UINT32 CpuCount;
  UINT32 BspNumber;
};
struct CpuInfoRecord {
  UINT32 InitialApicId;
  UINT32 ApicId;
  UINT32 Health;
  UINT64 ApTopOfStack;
} __attribute__((packed));
static_assert(sizeof(CpuInfoRecord) == 20, "CPU_INFO_IN_HOB is 20 bytes");

BOOLEAN SameGuid(CONST EFI_GUID &A, CONST EFI_GUID &B) {
  return MemCompare(&A, &B, sizeof(EFI_GUID)) == 0;
}

VOID PrintMpData(EFI_PEI_HOB_POINTERS Hob) {
  for (; Hob.Header->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST && Hob.Header->HobLength >= 8;
       Hob.Raw += Hob.Header->HobLength) {
    if (Hob.Header->HobType != EFI_HOB_TYPE_GUID_EXTENSION || !SameGuid(Hob.Guid->Name, mMpDataHobGuid))
      continue;
    if (Hob.Header->HobLength < sizeof(EFI_HOB_GUID_TYPE) + sizeof(UINT64)) {
      DEBUG((DEBUG_ERROR, "MP-DATA damaged length=%u\n", Hob.Header->HobLength));
      return;
    }
    UINT64 Address = 0;
    MemCopy(&Address, Hob.Guid + 1, sizeof(Address));
    MpDataHead Head = {};
    if (Address != 0) MemCopy(&Head, (CONST VOID *)(UINTN)Address, sizeof(Head));
    if (Address == 0 || Head.CpuInfoInHob == 0 || Head.CpuCount == 0 ||
        Head.CpuCount > kMaxMpDataProcessors) {
      DEBUG((DEBUG_ERROR, "MP-DATA damaged at=0x%lx cpus=%u\n", Address, Head.CpuCount));
      return;
    }
    DEBUG((DEBUG_ERROR, "MP-DATA at=0x%lx cpus=%u bsp=%u\n", Address, Head.CpuCount, Head.BspNumber));
    for (UINT32 Index = 0; Index < Head.CpuCount; Index++) {
      CpuInfoRecord Info;
      MemCopy(&Info, (CONST UINT8 *)(UINTN)Head.CpuInfoInHob + Index * sizeof(CpuInfoRecord), sizeof(Info));
      DEBUG((DEBUG_ERROR, "CPU-INFO %u apic=0x%x initial-apic=0x%x health=0x%x stack-top=0x%lx\n", Index,
             Info.ApicId, Info.InitialApicId, Info.Health, Info.ApTopOfStack));
    }
    return;
  }
}

// The MTRRs the procedure compares: the default type, the fixed ranges and the
// variable pairs the capability register counts.
constexpr UINT32 kFixedMtrrs[] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A,
                                  0x26B, 0x26C, 0x26D, 0x26E, 0x26F};
constexpr UINTN kMtrrWords = 1 + sizeof(kFixedMtrrs) / sizeof(kFixedMtrrs[0]) + 2 * 32;

UINTN MtrrsRead(UINT64 *Words) {
  UINTN Count = 0;
  Words[Count++] = AsmReadMsr64(0x2FF);
  for (UINT32 Msr : kFixedMtrrs) Words[Count++] = AsmReadMsr64(Msr);
  UINT32 Variable = (UINT32)(AsmReadMsr64(0xFE) & 0xFF);
  for (UINT32 Index = 0; Index < Variable && Index < 32; Index++) {
    Words[Count++] = AsmReadMsr64(0x200 + 2 * Index);
    Words[Count++] = AsmReadMsr64(0x201 + 2 * Index);
  }
  return Count;
}

UINT32 ApicIdRead() {
  UINT32 MaxLeaf = 0, Ebx = 0, Edx = 0;
  AsmCpuid(0, &MaxLeaf, NULL, NULL, NULL);
  if (MaxLeaf >= 0xB) {
    AsmCpuidEx(0xB, 0, NULL, &Ebx, NULL, &Edx);
    if (Ebx != 0) return Edx;
  }
  AsmCpuid(1, NULL, &Ebx, NULL, NULL);
  return Ebx >> 24;
}

struct Seen {
  volatile UINT32 Runs;
  UINT32 ApicId;
  UINT64 FeatureControl;
  BOOLEAN MtrrsSame;
};
Seen mSeen[kMaxProcessors];
UINT64 mBspMtrrs[kMtrrWords];
UINTN mBspMtrrCount;
EFI_PEI_MP_SERVICES_PPI *mMp;
CONST EFI_PEI_SERVICES **mServices;

VOID EFIAPI ReadProcessor(VOID *) {
  UINTN Me = kMaxProcessors;
  if (mMp->WhoAmI(mServices, mMp, &Me) != EFI_SUCCESS || Me >= kMaxProcessors) return;
  Seen &S = mSeen[Me];
  S.ApicId = ApicIdRead();
  S.FeatureControl = AsmReadMsr64(0x3A);
  UINT64 Mine[kMtrrWords];
  UINTN Count = MtrrsRead(Mine);
  S.MtrrsSame = Count == mBspMtrrCount && MemCompare(Mine, mBspMtrrs, Count * sizeof(UINT64)) == 0;
  __atomic_fetch_add(&S.Runs, 1, __ATOMIC_RELEASE);
}

VOID EFIAPI WriteExitPort(VOID *) {
  IoWrite8(kExitPort, 3);
}

VOID EFIAPI FailAssertion(VOID *) {
  ASSERT(FALSE);
}

// Spins until an INIT takes the processor away (each pass reaches the machine, where the
// INIT of a time-out lands).
VOID EFIAPI SpinOnTheMachine(VOID *) {
  for (;;) GetInterruptState();
}

UINT32 ProcessorsThatRan(UINTN Count) {
  UINT32 Ran = 0;
  for (UINTN Index = 0; Index < Count && Index < kMaxProcessors; Index++)
    Ran += __atomic_load_n(&mSeen[Index].Runs, __ATOMIC_ACQUIRE) != 0 ? 1 : 0;
  return Ran;
}

// Time-outs on one AP and on all of them; every AP then runs a procedure again.
VOID TimeOutsAndAfter() {
  EFI_STATUS One = mMp->StartupThisAP(mServices, mMp, SpinOnTheMachine, 1, 1000, NULL);
  EFI_STATUS All = mMp->StartupAllAPs(mServices, mMp, SpinOnTheMachine, FALSE, 1000, NULL);
  MemClear((VOID *)mSeen, sizeof(mSeen));
  EFI_STATUS After = mMp->StartupAllAPs(mServices, mMp, ReadProcessor, FALSE, 0, NULL);
  UINTN Count = 0, Enabled = 0;
  mMp->GetNumberOfProcessors(mServices, mMp, &Count, &Enabled);
  DEBUG((DEBUG_ERROR, "DXE IPL stand-in: ap-time-out this-ap=%r all-aps=%r after=%r ran=%u of %u\n", One, All,
         After, ProcessorsThatRan(Count), (UINT32)Count));
}

// The boot processor's role goes to the last processor and back; in between the old BSP
// runs a procedure as an AP.
VOID SwitchAndBack() {
  UINTN Count = 0, Enabled = 0, Me = kMaxProcessors;
  mMp->GetNumberOfProcessors(mServices, mMp, &Count, &Enabled);
  if (Count < 2 || Count > kMaxProcessors) return;
  EFI_STATUS There = mMp->SwitchBSP(mServices, mMp, Count - 1, TRUE);
  mMp->WhoAmI(mServices, mMp, &Me);
  MemClear((VOID *)mSeen, sizeof(mSeen));
  EFI_STATUS Ran = mMp->StartupAllAPs(mServices, mMp, ReadProcessor, FALSE, 0, NULL);
  DEBUG((DEBUG_ERROR,
         "DXE IPL stand-in: switch-bsp to %u: %r, whoami %u apic 0x%x, all-aps %r ran=%u old-bsp=%u\n",
         (UINT32)(Count - 1), There, (UINT32)Me, ApicIdRead(), Ran, ProcessorsThatRan(Count),
         __atomic_load_n(&mSeen[0].Runs, __ATOMIC_ACQUIRE)));
  EFI_STATUS Back = mMp->SwitchBSP(mServices, mMp, 0, TRUE);
  mMp->WhoAmI(mServices, mMp, &Me);
  DEBUG((DEBUG_ERROR, "DXE IPL stand-in: switch-bsp back: %r, whoami %u apic 0x%x\n", Back, (UINT32)Me,
         ApicIdRead()));
}

}  // namespace

VOID HostedMpReport(EFI_PEI_SERVICES **PeiServices, EFI_PEI_HOB_POINTERS HobList) {
  PrintMpData(HobList);
  mServices = (CONST EFI_PEI_SERVICES **)PeiServices;
  if (EFI_ERROR((*PeiServices)->LocatePpi(mServices, &gEfiPeiMpServicesPpiGuid, 0, NULL, (VOID **)&mMp)) ||
      mMp == NULL) {
    return;  // no MP module in this run
  }
  UINTN Count = 0, Enabled = 0;
  EFI_STATUS Status = mMp->GetNumberOfProcessors(mServices, mMp, &Count, &Enabled);
  mBspMtrrCount = MtrrsRead(mBspMtrrs);
  EFI_STATUS Started = mMp->StartupAllAPs(mServices, mMp, ReadProcessor, FALSE, 0, NULL);
  ReadProcessor(NULL);
  DEBUG((DEBUG_ERROR, "MP-SERVICES processors=%u enabled=%u status=%r startup-all-aps=%r\n", (UINT32)Count,
         (UINT32)Enabled, Status, Started));
  for (UINTN Index = 0; Index < Count && Index < kMaxProcessors; Index++) {
    CONST Seen &S = mSeen[Index];
    DEBUG((DEBUG_ERROR, "MP-PROCESSOR %u runs=%u apic=0x%x feature-control=0x%lx mtrrs=%a\n", (UINT32)Index,
           __atomic_load_n(&S.Runs, __ATOMIC_ACQUIRE), S.ApicId, S.FeatureControl,
           S.MtrrsSame ? "same" : "different"));
  }
}

BOOLEAN HostedMpAction(EFI_PEI_SERVICES **PeiServices, CONST CHAR8 *Action) {
  bool Exit = AsciiCompare(Action, "ap-exit-port") == 0;
  bool TimeOut = AsciiCompare(Action, "ap-time-out") == 0;
  bool Switch = AsciiCompare(Action, "switch-bsp") == 0;
  if (!Exit && !TimeOut && !Switch && AsciiCompare(Action, "ap-assert") != 0) return FALSE;
  mServices = (CONST EFI_PEI_SERVICES **)PeiServices;
  if (EFI_ERROR((*PeiServices)->LocatePpi(mServices, &gEfiPeiMpServicesPpiGuid, 0, NULL, (VOID **)&mMp)) ||
      mMp == NULL) {
    DEBUG((DEBUG_ERROR, "DXE IPL stand-in: %a needs the MP services\n", Action));
    return TRUE;
  }
  if (TimeOut || Switch) {
    if (TimeOut) TimeOutsAndAfter();
    if (Switch) SwitchAndBack();
    return TRUE;
  }
  DEBUG((DEBUG_ERROR, "DXE IPL stand-in: %a on processor 1\n", Action));
  EFI_STATUS Status = mMp->StartupThisAP(mServices, mMp, Exit ? WriteExitPort : FailAssertion, 1, 0, NULL);
  DEBUG((DEBUG_ERROR, "DXE IPL stand-in: %a came back: %r\n", Action, Status));
  return TRUE;
}
