// The MP test module of virtual-machine boots: stands in for the platform module's
// low-memory resource HOB (the wake-up buffer lives below 1 MiB) and, once the MP
// services interfaces exist, runs procedures on the processors through them and prints
// what it saw as "MP-TEST" lines that the boot tests read.
#include <Library/AcpiTimerLib.h>
#include <Library/IoLib.h>
#include <Library/LocalApicLib.h>
#include <Library/MtrrLib.h>
#include <Library/PeiHobLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <PiPei.h>
#include <Ppi/MpServices.h>

namespace {

constexpr UINTN kMaxCpus = 64;
constexpr UINT64 kFeatureControlProbe = 0x5;  // locked, VMX outside SMX

struct ApRecord {
  volatile UINT32 ApicId;
  volatile UINT32 MtrrsMatch;  // 1 equal to the BSP's, 2 different
  volatile UINTN WhoAmI;
  volatile UINT32 Runs;
  volatile UINT64 FeatureControl;  // MSR 0x3A as the procedure found it
};
ApRecord mRecords[kMaxCpus];
MTRR_SETTINGS mBspMtrrs;
EFI_PEI_MP_SERVICES_PPI *mMp;
MpServices2Ppi *mMp2;
volatile UINT32 mSpinForever;
volatile UINT32 mBspRuns;
volatile UINT32 mOrder[kMaxCpus];
volatile UINT32 mOrderNext;

VOID EFIAPI RecordProcessor(VOID *) {
  UINTN Me = kMaxCpus;
  if (mMp->WhoAmI(nullptr, mMp, &Me) != EFI_SUCCESS || Me >= kMaxCpus) return;
  ApRecord &R = mRecords[Me];
  R.ApicId = ApicIdGet();
  R.WhoAmI = Me;
  MTRR_SETTINGS Mine;
  MtrrReadAll(&Mine);
  bool Same = true;
  for (UINTN I = 0; I < sizeof(Mine) / 8; I++)
    Same = Same && ((UINT64 *)&Mine)[I] == ((UINT64 *)&mBspMtrrs)[I];
  R.MtrrsMatch = Same ? 1 : 2;
  // What a write to the feature-control MSR leaves (the platform module writes the
  // value of fw_cfg's etc/msr_feature_control there; the machine may ignore it).
  AsmWriteMsr64(0x3A, kFeatureControlProbe);
  R.FeatureControl = AsmReadMsr64(0x3A);
  __atomic_fetch_add(&R.Runs, 1, __ATOMIC_SEQ_CST);
}

VOID EFIAPI Empty(VOID *) {}

VOID EFIAPI RecordOrder(VOID *) {
  UINTN Me = kMaxCpus;
  if (mMp->WhoAmI(nullptr, mMp, &Me) != EFI_SUCCESS) return;
  UINT32 Slot = __atomic_fetch_add(&mOrderNext, 1, __ATOMIC_SEQ_CST);
  if (Slot < kMaxCpus) mOrder[Slot] = (UINT32)Me;
}

VOID EFIAPI Spin(VOID *) {
  while (mSpinForever == 0) CpuPause();
}

VOID EFIAPI CountBsp(VOID *) {
  UINTN Me = kMaxCpus;
  if (mMp2->WhoAmI(mMp2, &Me) == EFI_SUCCESS && Me == 0)
    mBspRuns = mBspRuns + 1;
  else
    RecordProcessor(nullptr);
}

VOID EFIAPI CallMember(VOID *Result) {
  UINTN A, B;
  *(volatile EFI_STATUS *)Result = mMp->GetNumberOfProcessors(nullptr, mMp, &A, &B);
}

VOID Report(CONST CHAR8 *What, EFI_STATUS Status) {
  DEBUG((DEBUG_INFO, "MP-TEST %a %r\n", What, Status));
}

// The self-test results as the SEC platform information 2 PPI gives them now: Gavrin's
// own when it replaced the security phase's (which covers the BSP only), else the
// security phase's.
struct SecPlatformInformation2Ppi {
  EFI_STATUS(EFIAPI *PlatformInformation2)(CONST EFI_PEI_SERVICES **, UINT64 *StructureSize, VOID *Record);
};
// 9E9F374B-8F16-4230-9824-5846EE766A97
EFI_GUID mSecPlatformInformation2Guid = {
    0x9E9F374B, 0x8F16, 0x4230, {0x98, 0x24, 0x58, 0x46, 0xEE, 0x76, 0x6A, 0x97}};
alignas(8) UINT8 mSelfTest[72 + 64 * kMaxCpus];

VOID SelfTestReport() {
  EFI_PEI_PPI_DESCRIPTOR *Descriptor;
  SecPlatformInformation2Ppi *Ppi;
  if (PpiLocate(&mSecPlatformInformation2Guid, 0, &Descriptor, (VOID **)&Ppi) != EFI_SUCCESS) {
    DEBUG((DEBUG_INFO, "MP-TEST PlatformInformation2 missing\n"));
    return;
  }
  UINT64 Size = 0;
  EFI_STATUS Status = Ppi->PlatformInformation2(FetchPeiServicesPointer(), &Size, nullptr);
  DEBUG((DEBUG_INFO, "MP-TEST PlatformInformation2 size 0 %r needs %lu\n", Status, Size));
  if (Size > sizeof(mSelfTest)) return;
  Status = Ppi->PlatformInformation2(FetchPeiServicesPointer(), &Size, mSelfTest);
  UINT32 Cpus;
  __builtin_memcpy(&Cpus, mSelfTest, 4);
  DEBUG((DEBUG_INFO, "MP-TEST PlatformInformation2 %r size %lu cpus %u\n", Status, Size, Cpus));
  for (UINT64 I = 0; Status == EFI_SUCCESS && I < Cpus && 8 + (I + 1) * 64 <= Size; I++) {
    UINT32 Entry[3];
    __builtin_memcpy(Entry, mSelfTest + 8 + I * 64, sizeof(Entry));
    DEBUG((DEBUG_INFO, "MP-TEST self-test %lu apic %u bist 0x%x\n", I, Entry[0], Entry[2]));
  }
}

// The processor counts the machine gives: fw_cfg item 5 (processors at boot) and the CPU
// hot-plug block's walk over the possible processors, counting the present ones.
VOID ProcessorCountsReport() {
  IoWrite16(0x510, 5);
  UINT16 BootCount = IoRead8(0x511);
  BootCount = (UINT16)(BootCount | IoRead8(0x511) << 8);
  IoWrite32(0xCF8, 0x80000000);
  BOOLEAN Q35 = (IoRead32(0xCFC) >> 16) == 0x29C0;
  UINT16 Base = Q35 ? 0x0CD8 : 0xAF00;
  // Modern interface: CmdData2 reads 0 after selecting processor 0 and command 0.
  IoWrite32(Base, 0);
  IoWrite32(Base, 0);
  IoWrite8(Base + 5, 0);
  if (IoRead32(Base) != 0) {
    DEBUG((DEBUG_INFO, "MP-TEST fw_cfg cpus %u hot-plug unavailable\n", BootCount));
    return;
  }
  UINT32 Present = 0, Possible = 0, Selected = 0;
  do {
    IoWrite32(Base, Possible);
    if ((IoRead8(Base + 4) & 1) != 0) Present++;
    Possible++;
    IoWrite32(Base, Possible);
    Selected = IoRead32(Base + 8);  // the selected processor, 0 past the last
  } while (Selected == Possible && Possible < 4096);
  DEBUG((DEBUG_INFO, "MP-TEST fw_cfg cpus %u hot-plug present %u possible %u%a\n", BootCount, Present,
         Possible, Selected == 0 ? "" : " (walk did not end)"));
}

VOID MicrocodeRecordReport();

EFI_STATUS EFIAPI MpServicesReady(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  EFI_PEI_PPI_DESCRIPTOR *Descriptor;
  if (PpiLocate(&gEfiPeiMpServicesPpiGuid, 0, &Descriptor, (VOID **)&mMp) != EFI_SUCCESS ||
      PpiLocate(&gMpServices2PpiGuid, 0, &Descriptor, (VOID **)&mMp2) != EFI_SUCCESS) {
    DEBUG((DEBUG_ERROR, "MP-TEST no MP services\n"));
    return EFI_NOT_FOUND;
  }
  UINTN Count = 0, Enabled = 0;
  Report("GetNumberOfProcessors", mMp->GetNumberOfProcessors(nullptr, mMp, &Count, &Enabled));
  DEBUG((DEBUG_INFO, "MP-TEST processors %u enabled %u\n", Count, Enabled));
  if (Count > kMaxCpus) Count = kMaxCpus;
  for (UINTN I = 0; I < Count; I++) {
    EFI_PROCESSOR_INFORMATION Info{};
    mMp->GetProcessorInfo(nullptr, mMp, I, &Info);
    DEBUG((DEBUG_INFO, "MP-TEST info %u apic %u flags 0x%x\n", I, (UINT32)Info.ProcessorId, Info.StatusFlag));
  }
  MtrrReadAll(&mBspMtrrs);
  SelfTestReport();
  MicrocodeRecordReport();
  ProcessorCountsReport();

  UINT32 Start = AcpiTimerRead();
  EFI_STATUS Status = mMp->StartupAllAPs(nullptr, mMp, RecordProcessor, FALSE, 0, nullptr);
  UINT32 Ticks = AcpiTimerElapsed(Start, AcpiTimerRead());
  Report("StartupAllAPs", Status);
  DEBUG((DEBUG_INFO, "MP-TEST StartupAllAPs ticks %u\n", Ticks));
  for (UINTN I = 1; I < Count; I++) {
    DEBUG((DEBUG_INFO, "MP-TEST ap %u apic %u whoami %u mtrrs %a runs %u\n", I, mRecords[I].ApicId,
           (UINT32)mRecords[I].WhoAmI, mRecords[I].MtrrsMatch == 1 ? "same" : "different", mRecords[I].Runs));
    DEBUG((DEBUG_INFO, "MP-TEST ap %u feature-control wrote 0x%lx read 0x%lx\n", I, kFeatureControlProbe,
           mRecords[I].FeatureControl));
  }
  Start = AcpiTimerRead();
  Status = mMp->StartupAllAPs(nullptr, mMp, Empty, FALSE, 0, nullptr);
  DEBUG((DEBUG_INFO, "MP-TEST empty round trip %r ticks %u\n", Status,
         AcpiTimerElapsed(Start, AcpiTimerRead())));
  Report("StartupAllAPs single-threaded", mMp->StartupAllAPs(nullptr, mMp, RecordOrder, TRUE, 0, nullptr));
  DEBUG((DEBUG_INFO, "MP-TEST single-threaded order"));
  for (UINT32 I = 0; I < mOrderNext && I < kMaxCpus; I++) DEBUG((DEBUG_INFO, " %u", mOrder[I]));
  DEBUG((DEBUG_INFO, "\n"));
  Report("StartupAllCPUs", mMp2->StartupAllCPUs(mMp2, CountBsp, 0, nullptr));
  DEBUG((DEBUG_INFO, "MP-TEST bsp runs %u\n", mBspRuns));
  if (Count > 1) {
    Report("StartupThisAP", mMp->StartupThisAP(nullptr, mMp, RecordProcessor, Count - 1, 0, nullptr));
    Report("StartupAllAPs spinning", mMp->StartupAllAPs(nullptr, mMp, Spin, FALSE, 1, nullptr));
    Report("StartupThisAP spinning", mMp->StartupThisAP(nullptr, mMp, Spin, 1, 1, nullptr));
    Report("StartupAllAPs after time-out",
           mMp->StartupAllAPs(nullptr, mMp, RecordProcessor, FALSE, 0, nullptr));
    volatile EFI_STATUS FromAp = EFI_SUCCESS;
    mMp->StartupThisAP(nullptr, mMp, CallMember, 1, 0, (VOID *)&FromAp);
    Report("member from an AP", FromAp);
    Report("EnableDisableAP off", mMp->EnableDisableAP(nullptr, mMp, 1, FALSE, nullptr));
    mMp->GetNumberOfProcessors(nullptr, mMp, &Count, &Enabled);
    DEBUG((DEBUG_INFO, "MP-TEST enabled after disable %u\n", Enabled));
    Report("StartupThisAP disabled", mMp->StartupThisAP(nullptr, mMp, Empty, 1, 0, nullptr));
    Report("EnableDisableAP on", mMp->EnableDisableAP(nullptr, mMp, 1, TRUE, nullptr));
    Report("StartupThisAP enabled", mMp->StartupThisAP(nullptr, mMp, Empty, 1, 0, nullptr));
    Report("SwitchBSP itself", mMp->SwitchBSP(nullptr, mMp, 0, TRUE));
    Report("SwitchBSP past the end", mMp->SwitchBSP(nullptr, mMp, Count, TRUE));
    // Where the machine lets the BSP flag move, the roles go to processor 1 and back;
    // where it does not (the flag is read-only), the answer is EFI_UNSUPPORTED and every
    // processor keeps working.
    EFI_STATUS Switch = mMp->SwitchBSP(nullptr, mMp, 1, TRUE);
    Report("SwitchBSP", Switch);
    UINTN Me = 99;
    mMp->WhoAmI(nullptr, mMp, &Me);
    EFI_PROCESSOR_INFORMATION Info{};
    mMp->GetProcessorInfo(nullptr, mMp, Me, &Info);
    DEBUG((DEBUG_INFO, "MP-TEST after switch whoami %u apic %u flags 0x%x\n", (UINT32)Me, ApicIdGet(),
           Info.StatusFlag));
    mRecords[0].Runs = 0;
    Report("StartupAllAPs after switch", mMp->StartupAllAPs(nullptr, mMp, Empty, FALSE, 0, nullptr));
    if (Switch == EFI_SUCCESS) Report("SwitchBSP back", mMp->SwitchBSP(nullptr, mMp, 0, TRUE));
    Me = 99;
    mMp->WhoAmI(nullptr, mMp, &Me);
    DEBUG((DEBUG_INFO, "MP-TEST at the end whoami %u apic %u\n", (UINT32)Me, ApicIdGet()));
  } else {
    Report("StartupAllAPs alone", Status);
  }
  Report("StartupThisAP BSP", mMp->StartupThisAP(nullptr, mMp, Empty, 0, 0, nullptr));
  Report("StartupThisAP past the end", mMp->StartupThisAP(nullptr, mMp, Empty, Count, 0, nullptr));
  DEBUG((DEBUG_INFO, "MP-TEST done\n"));
  return EFI_SUCCESS;
}

EFI_PEI_NOTIFY_DESCRIPTOR mMpNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiMpServicesPpiGuid,
    MpServicesReady};

// D178F11D-8716-418E-A131-967D2AC42843: the patch area's address and size here, the
// patch record (the area, the processor count and each one's patch offset) from Gavrin.
EFI_GUID mMicrocodeHob = {0xD178F11D, 0x8716, 0x418E, {0xA1, 0x31, 0x96, 0x7D, 0x2A, 0xC4, 0x28, 0x43}};

// A microcode area of test patches for this processor's signature and platform (the
// machine reports revision 1 and ignores a load, so Gavrin selects a patch on every
// processor and reports the mismatch):
//   0     revision 5, 1 KiB, a bad checksum: skipped in a 1 KiB step;
//   1024  revision 2, data size 0, so 2048 bytes: stepped over whole, which hides
//   2048  a revision 9 patch inside its data that a 1 KiB step would find;
//   3072  revision 4 for another signature, with an extended table entry for this one.
// The selection is the last one, at 3072.
constexpr UINT32 kAreaSize = 5120;
alignas(16) UINT8 mMicrocode[kAreaSize];

UINT32 Sum32(CONST UINT8 *Data, UINT32 Length) {
  UINT32 Sum = 0;
  for (UINT32 I = 0; I + 4 <= Length; I += 4) {
    UINT32 Word;
    __builtin_memcpy(&Word, Data + I, 4);
    Sum += Word;
  }
  return Sum;
}

// Sets the checksum of the patch at Offset so that its Length bytes sum to zero (plus
// Damage); returns it.
UINT32 ChecksumSet(UINT32 Offset, UINT32 Length, UINT32 Damage = 0) {
  __builtin_memset(mMicrocode + Offset + 16, 0, 4);
  UINT32 Checksum = 0u - Sum32(mMicrocode + Offset, Length) + Damage;
  __builtin_memcpy(mMicrocode + Offset + 16, &Checksum, 4);
  return Checksum;
}

// Writes a patch's header and Length - 48 payload bytes at Offset and its checksum.
UINT32 PatchWrite(UINT32 Offset, UINT32 Revision, UINT32 Signature, UINT32 Flags, UINT32 DataSize,
                  UINT32 TotalSize, UINT32 Length, UINT32 Damage = 0) {
  UINT32 Header[12] = {1, Revision, 0x20260101, Signature, 0, 1, Flags, DataSize, TotalSize};
  __builtin_memcpy(mMicrocode + Offset, Header, sizeof(Header));
  for (UINT32 I = sizeof(Header); I < Length; I++) mMicrocode[Offset + I] = (UINT8)(I * 7 + 1);
  return ChecksumSet(Offset, Length, Damage);
}

VOID MicrocodeAreaBuild() {
  UINT32 Signature;
  AsmCpuid(1, &Signature, nullptr, nullptr, nullptr);
  UINT32 Flag = 1u << ((AsmReadMsr64(0x17) >> 50) & 7);
  PatchWrite(0, 5, Signature, Flag, 976, 1024, 1024, /*Damage=*/1);
  PatchWrite(1024, 2, Signature, Flag, 0, 0, 2048);
  PatchWrite(2048, 9, Signature, Flag, 976, 1024, 1024);  // sums to zero itself, so
  ChecksumSet(1024, 2048);                                // the outer sum is the same
  // Revision 4: 976 data bytes, then the extended table (20-byte header, one 12-byte entry).
  UINT32 Other = Signature ^ 0xF0000;
  constexpr UINT32 kTable = 3072 + 48 + 976;
  __builtin_memset(mMicrocode + kTable, 0, 32);
  UINT32 HeaderChecksum = PatchWrite(3072, 4, Other, Flag, 976, 1056, 1024);
  // The entry's checksum is the header's, moved from the header's signature and flags
  // to the entry's; the table's own checksum makes the table sum to zero, so the
  // patch's sum stays zero.
  UINT32 Entry[3] = {Signature, Flag, HeaderChecksum + Other + Flag - Signature - Flag};
  UINT32 Count = 1;
  UINT32 TableChecksum = 0u - (Count + Entry[0] + Entry[1] + Entry[2]);
  __builtin_memcpy(mMicrocode + kTable, &Count, 4);
  __builtin_memcpy(mMicrocode + kTable + 4, &TableChecksum, 4);
  __builtin_memcpy(mMicrocode + kTable + 20, Entry, sizeof(Entry));
  UINT64 Area[2] = {(UINT64)(UINTN)mMicrocode, sizeof(mMicrocode)};
  GuidHobBuild(&mMicrocodeHob, Area, sizeof(Area));
}

// Gavrin's patch record: each processor's patch offset in the area.
VOID MicrocodeRecordReport() {
  VOID *Hob = FindNextGuidHob(&mMicrocodeHob, PeiHobListGet());
  while (Hob != nullptr) {
    EFI_PEI_HOB_POINTERS P;
    P.Raw = (UINT8 *)Hob;
    Hob = FindNextGuidHob(&mMicrocodeHob, GET_NEXT_HOB(P));
    UINTN DataSize = GET_HOB_LENGTH(P) - sizeof(EFI_HOB_GUID_TYPE);
    CONST UINT8 *Data = (CONST UINT8 *)(P.Guid + 1);
    if (DataSize < 24) continue;  // this module's area
    UINT64 Address, Size;
    UINT32 Count;
    __builtin_memcpy(&Address, Data, 8);
    __builtin_memcpy(&Size, Data + 8, 8);
    __builtin_memcpy(&Count, Data + 16, 4);
    DEBUG((DEBUG_INFO, "MP-TEST microcode record area %a size %lu count %u offsets",
           Address == (UINT64)(UINTN)mMicrocode ? "ours" : "other", Size, Count));
    for (UINT32 I = 0; I < Count && 24 + (UINTN)(I + 1) * 8 <= DataSize; I++) {
      UINT64 Offset;
      __builtin_memcpy(&Offset, Data + 24 + I * 8, 8);
      DEBUG((DEBUG_INFO, " %ld", (INT64)Offset));
    }
    DEBUG((DEBUG_INFO, "\n"));
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **PeiServices) {
  StorePeiServicesPointer(PeiServices);
  // Low memory below the legacy video area, as the platform module describes it.
  ResourceHobBuild(0, 0x7, 0, 0xA0000);
  MicrocodeAreaBuild();
  AcpiTimerLibConstructor();
  return PpiNotify(&mMpNotify);
}
