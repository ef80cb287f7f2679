// The MP initialisation and the MP services with the hosted machine's processors as
// threads: counting (however slow the APs are, or within the counting window), the sort by
// APIC id, the forced x2APIC switch, the BSP's MTRRs and microcode on every processor, and
// every member of the services run on the threads, the role exchange included.
#include <Library/AcpiTimerLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Ppi/Pcd.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <Library/IoLib.h>
#include <Library/LocalApicLib.h>
#include <Library/ProcessorLib.h>

#include <Library/QemuFwCfgLib.h>

#include "../MpEfi.h"
#include "Holvast.h"
#include "PeiMachine.h"
#include "SecPlatformInformation.h"

// The caller of the MP initialisation's status codes (Gavrin's in the image).
extern "C" CONST EFI_GUID gEarlyStatusCodeCallerId = {
    0x5E0000A1, 0x5A5A, 0x4E4E, {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};

namespace {

using zorn_pei::MachineOptions;
using zorn_pei::PeiMachine;

// The range runs from 0x1000 up to 0xA0000, the end of conventional low memory, and leaves page
// zero unmapped.
constexpr uint64_t kLowMemory = 0x1000, kLowMemorySize = 0x9F000;
// Ticks of the ACPI timer, about 3.58 MHz, so a 50 ms window is 179000 ticks and a 100 ms start
// delay is 358000.
constexpr uint64_t kTicksPerMs = 3580;

// A pre-memory phase after memory discovery: HOBs, pages, PPIs and the configuration
// tokens 8 and 9, for one machine whose model the firmware's seam uses.
struct MpRun;
// The PEI services below are plain static functions without an object argument, so they reach the
// current run through this pointer. One run can exist at a time: the constructor sets it and the
// destructor clears it.
MpRun *gRun = nullptr;

// Holds pointers into itself (the descriptor to Pcd, the service table pointer, the IDT base), so
// an instance has to stay where it was constructed. The static services act on its lists and
// buffers, and a test reads the outcome from the same members afterwards.
struct MpRun {
  PeiMachine Machine;
  // Declared after Machine because it refers to it: it is built later and destroyed earlier.
  zorn_pei::ScopedMachineModel Scope{Machine};
  std::map<UINTN, UINT64> Tokens;
  // Sized once and never grown, so pointers to HOBs stay valid while further HOBs are added.
  std::vector<uint8_t> Hobs = std::vector<uint8_t>(0x20000);
  size_t HobUsed = 0;
  // 4 MiB to hand out plus one spare page, which lets the allocator round the start up to a page
  // boundary.
  std::vector<uint8_t> Pages = std::vector<uint8_t>(0x400000 + 4096);
  size_t PagesUsed = 0;
  // Borrowed pointers: the descriptors belong to the code that installed them or to the test.
  std::vector<const EFI_PEI_PPI_DESCRIPTOR *> Ppis;
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR *> Notifies;
  // The first 8 bytes are the slot ahead of the table in which PEI keeps its services pointer on
  // x64; the 32 gates of 16 bytes follow.
  alignas(16) uint8_t Idt[8 + 16 * 32] = {};
  EFI_PEI_SERVICES Services{};
  CONST EFI_PEI_SERVICES *ServicesPointer = &Services;
  PcdPpi Pcd{};
  EFI_PEI_PPI_DESCRIPTOR PcdDescriptor{EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                       &gPcdPpiGuid, &Pcd};

  // The modelled count and its maximum are the same here. The writable BSP flag is what a role
  // exchange needs, and a test of its refusal turns it off again.
  static MachineOptions Options(unsigned Cpus, uint64_t DelayTicks = 0) {
    MachineOptions O;
    O.Cpus = O.MaxCpus = Cpus;
    O.ApStartDelayTicks = DelayTicks;
    O.BspFlagWritable = true;
    return O;
  }

  // BootCpus is 0 when the number of processors is not known beforehand; MaxCpus is the upper
  // limit the initialisation may assume. Ids, registers or services that a test changes have to be
  // set after this and before MpInitialize.
  explicit MpRun(MachineOptions O, UINT64 BootCpus = 0, UINT64 MaxCpus = 8) : Machine(std::move(O)) {
    // First, because CreateHob below already works through gRun.
    gRun = this;
    Tokens = {{8, BootCpus}, {9, MaxCpus}};
    // The start-up code needs real memory at these low addresses. MAP_FIXED_NOREPLACE fails rather
    // than replacing an existing mapping, and the destructor leaves the range mapped, so later
    // runs take the branch below.
    void *Low = mmap((void *)kLowMemory, kLowMemorySize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (Low == MAP_FAILED) Low = (void *)kLowMemory;  // mapped by an earlier run of this process
    std::memset(Low, 0xCC, kLowMemorySize);           // the previous contents of the wake-up area
    EFI_HOB_GENERIC_HEADER *HandOff = nullptr;
    // The hand-off HOB has to be the first in the list.
    CreateHob(nullptr, EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), (VOID **)&HandOff);
    EFI_HOB_RESOURCE_DESCRIPTOR *Ram = nullptr;
    CreateHob(nullptr, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(*Ram), (VOID **)&Ram);
    // Type 0 is system memory. CreateHob zeroed the other fields, so only the range needs filling
    // in.
    Ram->ResourceType = 0;
    Ram->PhysicalStart = kLowMemory;
    Ram->ResourceLength = kLowMemorySize;

    // Services not assigned here stay null, ReportStatusCode among them, until a test sets them.
    Services.CreateHob = CreateHob;
    Services.GetHobList = ServicesGetHobList;
    Services.InstallPpi = ServicesInstallPpi;
    Services.ReInstallPpi = ServicesReInstallPpi;
    Services.NotifyPpi = ServicesNotifyPpi;
    Services.LocatePpi = ServicesLocatePpi;
    Services.AllocatePages = ServicesAllocatePages;
    Services.AllocatePool = ServicesAllocatePool;
    Pcd.Get32 = PcdGet32;
    Ppis.push_back(&PcdDescriptor);
    // The base skips the pointer slot and has to be set before the pointer is stored, since the
    // slot is found relative to it. The limit is the last valid offset: 520 - 9 = 511, which is 32
    // * 16 - 1.
    Machine.Cpu().IdtBase = (uintptr_t)(Idt + 8);
    Machine.Cpu().IdtLimit = sizeof Idt - 9;
    StorePeiServicesPointer(&ServicesPointer);
    // An EXPECT, since the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(AcpiTimerLibConstructor(), EFI_SUCCESS);
  }
  ~MpRun() {
    // The processor threads may still be using gRun and the buffers, so they stop before the
    // pointer is cleared and the members are destroyed.
    Machine.StopProcessors();
    gRun = nullptr;
  }

  static EFI_STATUS EFIAPI ServicesGetHobList(CONST EFI_PEI_SERVICES **, VOID **List) {
    *List = gRun->Hobs.data();
    return EFI_SUCCESS;
  }
  // Records each descriptor of the array up to and including the one with the terminate flag; the
  // flag is tested after the push so that the last one is kept. No notification is triggered.
  static EFI_STATUS EFIAPI ServicesInstallPpi(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_PPI_DESCRIPTOR *List) {
    for (;; List++) {
      gRun->Ppis.push_back(List);
      if (List->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
    }
    return EFI_SUCCESS;
  }
  // Swaps the pointer in place, so the PPI keeps its position and instance number. It reports
  // success even when Old is not in the list.
  static EFI_STATUS EFIAPI ServicesReInstallPpi(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_PPI_DESCRIPTOR *Old,
                                                CONST EFI_PEI_PPI_DESCRIPTOR *New) {
    for (auto &Ppi : gRun->Ppis)
      if (Ppi == Old) Ppi = New;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI ServicesNotifyPpi(CONST EFI_PEI_SERVICES **,
                                             CONST EFI_PEI_NOTIFY_DESCRIPTOR *List) {
    // Only recorded: installing a PPI later does not call it, so a test has to call the
    // notification itself.
    gRun->Notifies.push_back(List);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI ServicesLocatePpi(CONST EFI_PEI_SERVICES **, CONST EFI_GUID *Guid, UINTN Instance,
                                             EFI_PEI_PPI_DESCRIPTOR **Descriptor, VOID **Ppi) {
    for (const EFI_PEI_PPI_DESCRIPTOR *D : gRun->Ppis) {
      // The short circuit lowers Instance only on a GUID match. With Instance 1 the first match
      // sees 1 and is skipped, and the second sees 0 and is returned.
      if (std::memcmp(D->Guid, Guid, sizeof *Guid) != 0 || Instance-- != 0) continue;
      if (Descriptor != nullptr) *Descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(D);
      *Ppi = D->Ppi;
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI ServicesAllocatePages(CONST EFI_PEI_SERVICES **, EFI_MEMORY_TYPE, UINTN Count,
                                                 EFI_PHYSICAL_ADDRESS *Memory) {
    // The vector never moves, so each call computes the same page-aligned base and PagesUsed alone
    // tracks what is taken.
    uintptr_t Base = ((uintptr_t)gRun->Pages.data() + 4095) & ~(uintptr_t)4095;
    // One page is held back because rounding the base up may use as much as 4095 bytes. That
    // leaves 1024 pages, which are never given back.
    if (gRun->PagesUsed + Count * 4096 > gRun->Pages.size() - 4096) return EFI_OUT_OF_RESOURCES;
    *Memory = Base + gRun->PagesUsed;
    gRun->PagesUsed += Count * 4096;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI ServicesAllocatePool(CONST EFI_PEI_SERVICES **Services, UINTN Size,
                                                VOID **Buffer) {
    EFI_HOB_GENERIC_HEADER *Hob = nullptr;
    // A pool block is the payload of its own HOB: 8 bytes of header, then zeroed memory. The HOB
    // length has 16 bits, so this suits small blocks only. On failure Buffer is left alone.
    EFI_STATUS Status = CreateHob(Services, EFI_HOB_TYPE_MEMORY_POOL, (UINT16)(Size + 8), (VOID **)&Hob);
    if (!EFI_ERROR(Status)) *Buffer = Hob + 1;
    return Status;
  }
  // A token that was not configured reads as 0, because the map's index operator creates it.
  static UINT32 EFIAPI PcdGet32(UINTN Token) { return (UINT32)gRun->Tokens[Token]; }

  static EFI_STATUS EFIAPI CreateHob(CONST EFI_PEI_SERVICES **, UINT16 Type, UINT16 Length, VOID **Hob) {
    // Lengths go up to a multiple of 8, for example 25 to 32, so that the next header is aligned.
    size_t Rounded = (Length + 7u) & ~7u;
    // The extra 8 bytes keep room for the end marker.
    if (gRun->HobUsed + Rounded + 8 > gRun->Hobs.size()) return EFI_OUT_OF_RESOURCES;
    auto *Header = (EFI_HOB_GENERIC_HEADER *)(gRun->Hobs.data() + gRun->HobUsed);
    // Also wipes the previous end marker, which lay at this very place.
    std::memset(Header, 0, Rounded);
    Header->HobType = Type;
    // The rounded length is stored, since walkers step from HOB to HOB by this field.
    Header->HobLength = (UINT16)Rounded;
    *Hob = Header;
    gRun->HobUsed += Rounded;
    // The end marker is not counted in HobUsed: the list is terminated after each call, and the
    // next HOB overwrites the marker.
    auto *End = (EFI_HOB_GENERIC_HEADER *)(gRun->Hobs.data() + gRun->HobUsed);
    End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
    End->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
    return EFI_SUCCESS;
  }

  // The MP data the HOB points to.
  CPU_MP_DATA *MpData() {
    // Stops at HobUsed, before the end marker. The result is null until the initialisation has
    // created its HOB.
    for (size_t At = 0; At < HobUsed;) {
      auto *Hob = (EFI_HOB_GUID_TYPE *)(Hobs.data() + At);
      if (Hob->Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
          std::memcmp(&Hob->Name, &gMpInitLibCpuMpDataHobGuid, sizeof(EFI_GUID)) == 0) {
        UINT64 Address;
        std::memcpy(&Address, Hob + 1, 8);
        return (CPU_MP_DATA *)(uintptr_t)Address;
      }
      At += Hob->Header.HobLength;
    }
    return nullptr;
  }
  // The ids in processor number order, which makes the sort visible. MpInitialize must have
  // succeeded, as the pointer from MpData is used unchecked.
  std::vector<uint32_t> ApicIds() {
    std::vector<uint32_t> Ids;
    CPU_MP_DATA *Mp = MpData();
    auto *Info = (CPU_INFO_IN_HOB *)(uintptr_t)Mp->CpuInfoInHob;
    for (UINT32 Index = 0; Index < Mp->CpuCount; Index++) Ids.push_back(Info[Index].ApicId);
    return Ids;
  }
  MpServices2Ppi *Services2() {
    for (const EFI_PEI_PPI_DESCRIPTOR *D : Ppis)
      if (std::memcmp(D->Guid, &gMpServices2PpiGuid, sizeof(EFI_GUID)) == 0) return (MpServices2Ppi *)D->Ppi;
    return nullptr;
  }
  bool Logged(const char *Text) {
    // The search runs under the machine's lock because processor threads may be writing to the
    // output at the same time.
    return Machine.Locked([&] { return Machine.DebugOutput.find(Text); }) != std::string::npos;
  }
};

// The security phase's self-test results (zorn-pei's --sec-bist stand-in): each failed
// processor gets an error status code and loses its healthy flag; the record HOB holds
// every processor's result; the PPI stays when its record covers every processor and
// is replaced by the MP initialisation's own when it does not.
std::vector<std::pair<UINT32, UINT32>> gStatusCodes;
EFI_STATUS EFIAPI StatusCodeRecord(CONST EFI_PEI_SERVICES **, EFI_STATUS_CODE_TYPE Type,
                                   EFI_STATUS_CODE_VALUE Value, UINT32, CONST EFI_GUID *,
                                   CONST EFI_STATUS_CODE_DATA *) {
  // Only type and value are kept, which is all the expectation compares.
  gStatusCodes.push_back({Type, Value});
  return EFI_SUCCESS;
}

TEST(MpThreads, SelfTestResultsOfTheSecurityPhase) {
  struct Case {
    const char *Results;
    std::map<UINT32, UINT32> Bist;  // by APIC id, 0 where absent
    // 264 bytes when the security phase's own PPI still answers and 328 when the replacement does,
    // so the size alone tells which one is installed.
    UINT64 AnswerSize;              // of the PPI after the initialisation
  } Cases[] = {{"0=0,1=0xBAD,2=0,3=0x40", {{1, 0xBAD}, {3, 0x40}}, 8 + 64 * 4},
               {"2=0xBAD,0=0", {{2, 0xBAD}}, 72 + 64 * 4}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Results);
    MpRun Run(MpRun::Options(4), 4, 8);
    // The list is global and would otherwise still hold the codes of the previous case.
    gStatusCodes.clear();
    Run.Services.ReportStatusCode = StatusCodeRecord;
    std::vector<zorn_pei::SecSelfTest> Results;
    ASSERT_EQ(zorn_pei::ParseSecSelfTests(C.Results, Results), "");
    zorn_pei::SecPlatformInformationSet(Results);
    EFI_PEI_PPI_DESCRIPTOR Sec{EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                               &zorn_pei::gSecPlatformInformation2Guid,
                               zorn_pei::SecPlatformInformationPpi()};
    // Has to be in the list before MpInitialize, which looks it up there.
    Run.Ppis.push_back(&Sec);
    ASSERT_EQ(MpInitialize(), EFI_SUCCESS);

    // One identical code for each failed processor: two in the first case, one in the second.
    std::vector<std::pair<UINT32, UINT32>> Expected(C.Bist.size(), {0x80000002, 0x00011004});
    EXPECT_EQ(gStatusCodes, Expected);
    for (UINT32 Number = 0; Number < 4; Number++) {
      // The machine's APIC ids equal the processor numbers here, so the number can look up a map
      // keyed by id. In the second case processors 1 and 3 have no result and count as healthy.
      UINT32 Bist = C.Bist.count(Number) ? C.Bist.at(Number) : 0;
      EFI_PROCESSOR_INFORMATION Info{};
      ASSERT_EQ(Run.Services2()->GetProcessorInfo(Run.Services2(), Number, &Info), EFI_SUCCESS);
      EXPECT_EQ((Info.StatusFlag & PROCESSOR_HEALTH_STATUS_BIT) != 0, Bist == 0) << Number;
    }
    // The record HOB and the PPI's answer now.
    const EFI_SEC_PLATFORM_INFORMATION_RECORD2 *Hob = nullptr;
    for (size_t At = 0; At < Run.HobUsed;) {
      auto *H = (EFI_HOB_GUID_TYPE *)(Run.Hobs.data() + At);
      if (H->Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
          std::memcmp(&H->Name, &gEfiSecPlatformInformation2PpiGuid, sizeof(EFI_GUID)) == 0)
        Hob = (const EFI_SEC_PLATFORM_INFORMATION_RECORD2 *)(H + 1);
      At += H->Header.HobLength;
    }
    ASSERT_NE(Hob, nullptr);
    EXPECT_EQ(Hob->NumberOfCpus, 4u);
    SEC_PLATFORM_INFORMATION2_PPI *Now = nullptr;
    ASSERT_EQ(
        MpRun::ServicesLocatePpi(nullptr, &gEfiSecPlatformInformation2PpiGuid, 0, nullptr, (VOID **)&Now),
        EFI_SUCCESS);
    // A size of 0 asks for the length needed; the second call then fills a buffer of exactly that
    // length.
    UINT64 Size = 0;
    EXPECT_EQ(Now->PlatformInformation2(nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(Size, C.AnswerSize);
    std::vector<uint8_t> Answer(Size);
    ASSERT_EQ(Now->PlatformInformation2(nullptr, &Size, Answer.data()), EFI_SUCCESS);
    for (UINT32 Number = 0; Number < 4; Number++) {
      UINT32 Bist = C.Bist.count(Number) ? C.Bist.at(Number) : 0;
      EXPECT_EQ(Hob->CpuInstance[Number].CpuLocation, Number);
      EXPECT_EQ(Hob->CpuInstance[Number].IA32HealthFlags, Bist) << Number;
      // Looked up in whichever record answers now, the security phase's or the replacement, and
      // both must give the same results.
      EXPECT_EQ(SelfTestBistFind((const EFI_SEC_PLATFORM_INFORMATION_RECORD2 *)Answer.data(), Size, Number),
                Bist)
          << Number;
    }
  }
}

TEST(MpThreads, CountsEveryApHoweverSlowWhenTheBootCountIsKnown) {
  // Token 8 = 4: the BSP waits for three APs that start 100 ms after their start-up IPI,
  // twice the counting window of an unknown count.
  MpRun Run(MpRun::Options(4, 100 * kTicksPerMs), 4, 8);
  ASSERT_EQ(MpInitialize(), EFI_SUCCESS);
  EXPECT_EQ(Run.MpData()->CpuCount, 4u);
  EXPECT_EQ(Run.ApicIds(), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_TRUE(Run.Logged("MpInitLib: Find 4 processors in system."));
  for (size_t Index = 1; Index < 4; Index++) EXPECT_GE(Run.Machine.Processors[Index].Wakes, 2u) << Index;
}

TEST(MpThreads, AnUnknownCountWaitsTheFiftyMillisecondWindowOnly) {
  MpRun Run(MpRun::Options(4), 0, 8);
  uint64_t Start = Run.Machine.Locked([&] { return Run.Machine.Clock; });
  // The tick limits apply to the modelled clock. Host time is bounded separately, and loosely, so
  // that a hang or a very slow run still shows.
  auto Wall = std::chrono::steady_clock::now();
  ASSERT_EQ(MpInitialize(), EFI_SUCCESS);
  uint64_t Ticks = Run.Machine.Locked([&] { return Run.Machine.Clock; }) - Start;
  EXPECT_EQ(Run.MpData()->CpuCount, 4u);
  // Three of seven possible APs arrive: the full window, plus the INIT-to-SIPI delays.
  EXPECT_GE(Ticks, 50 * kTicksPerMs);
  // 93 ms in all, or 332940 ticks: the window, 33 ms for the delays and 10 ms to spare.
  EXPECT_LT(Ticks, (50 + 3 * 11 + 10) * kTicksPerMs);
  EXPECT_LT(std::chrono::steady_clock::now() - Wall, std::chrono::seconds(10));
}

TEST(MpThreads, SortsByApicIdAndFindsTheBsp) {
  struct Case {
    std::vector<uint32_t> Ids;  // processor 0 is the BSP
    UINT32 BspNumber;
  };
  // The expected number is the position of the BSP's id after sorting: in {2, 0, 1} the BSP has id
  // 2 and ends up last, as number 2.
  for (const Case &C : {Case{{0, 2, 1}, 0}, Case{{2, 0, 1}, 2}, Case{{1, 3, 0, 2}, 1}}) {
    MpRun Run(MpRun::Options((unsigned)C.Ids.size()), (UINT64)C.Ids.size(), 8);
    for (size_t Index = 0; Index < C.Ids.size(); Index++) Run.Machine.Processors[Index].ApicId = C.Ids[Index];
    ASSERT_EQ(MpInitialize(), EFI_SUCCESS);
    // Each case is a permutation of 0 to n - 1, so the sorted list is simply the indices.
    std::vector<uint32_t> Sorted(C.Ids.size());
    for (size_t Index = 0; Index < Sorted.size(); Index++) Sorted[Index] = (uint32_t)Index;
    EXPECT_EQ(Run.ApicIds(), Sorted);
    EXPECT_EQ(Run.MpData()->BspNumber, C.BspNumber);
    // 99 is no valid number here, so a call that leaves the output untouched is noticed.
    UINTN Me = 99;
    EXPECT_EQ(Run.Services2()->WhoAmI(Run.Services2(), &Me), EFI_SUCCESS);
    EXPECT_EQ(Me, C.BspNumber);
  }
}

TEST(MpThreads, ApicId255ForcesX2ApicOnEveryProcessor) {
  MpRun Run(MpRun::Options(3), 3, 8);
  // In xAPIC mode ids have 8 bits and 255 is the broadcast address, so this processor can be
  // addressed on its own only in x2APIC mode.
  Run.Machine.Processors[2].ApicId = 255;
  ASSERT_EQ(MpInitialize(), EFI_SUCCESS);
  EXPECT_TRUE(Run.Logged("Force x2APIC mode!"));
  EXPECT_EQ(Run.ApicIds(), (std::vector<uint32_t>{0, 1, 255}));
  // Bit 10 of the APIC base register is the x2APIC enable bit, which each processor has to set for
  // itself.
  for (size_t Index = 0; Index < 3; Index++)
    EXPECT_NE(Run.Machine.Processors[Index].ApicBaseMsr & (1u << 10), 0u) << Index;
  // Later wakes reach the processors by their 32-bit ids.
  UINTN Enabled = 0, All = 0;
  EXPECT_EQ(Run.Services2()->GetNumberOfProcessors(Run.Services2(), &All, &Enabled), EFI_SUCCESS);
  EXPECT_EQ(All, 3u);
}

// A 2048-byte patch (data size 0) for the machine's processor signature.
std::vector<uint8_t> MicrocodePatch(uint32_t Revision) {
  std::vector<uint8_t> Patch(2048, 0);
  CPU_MICROCODE_HEADER Header{};
  Header.HeaderVersion = 1;
  Header.UpdateRevision = Revision;
  Header.ProcessorSignature = 0x00060FB1;
  Header.ProcessorFlags = 1;  // platform id 0
  std::memcpy(Patch.data(), &Header, sizeof Header);
  uint32_t Sum = 0;
  // All 32-bit words of a valid patch add up to 0 modulo 2^32. The checksum field is still 0
  // during the sum, so the negated sum completes it: a sum of 0x10 gives 0xFFFFFFF0.
  for (size_t At = 0; At < Patch.size(); At += 4) {
    uint32_t Word;
    std::memcpy(&Word, &Patch[At], 4);
    Sum += Word;
  }
  uint32_t Checksum = 0u - Sum;
  // Offset 16 is the header's checksum field, after four 32-bit fields.
  std::memcpy(&Patch[16], &Checksum, 4);
  return Patch;
}

TEST(MpThreads, EveryProcessorLoadsTheNewerPatchAndKeepsItsSelfTest) {
  MpRun Run(MpRun::Options(3), 3, 8);
  std::vector<uint8_t> Area = MicrocodePatch(7);
  EFI_HOB_GUID_TYPE *Hob = nullptr;
  // The payload is two 64-bit values, the address and size of the patch area. Area itself is not
  // copied into the HOB and has to outlive the initialisation.
  MpRun::CreateHob(nullptr, EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE) + 16, (VOID **)&Hob);
  Hob->Name = gMicrocodePatchHobGuid;
  UINT64 Where[2] = {(uintptr_t)Area.data(), Area.size()};
  std::memcpy(Hob + 1, Where, sizeof Where);
  Run.Machine.Processors[1].MicrocodeRevision = 9;  // already newer than the patch
  Run.Machine.Processors[2].Bist = 0x40;
  ASSERT_EQ(MpInitialize(), EFI_SUCCESS);

  std::vector<uint32_t> Revisions;
  for (auto &P : Run.Machine.Processors) Revisions.push_back(P.MicrocodeRevision);
  EXPECT_EQ(Revisions, (std::vector<uint32_t>{7, 9, 7}));
  // Register 0x79 triggers the update and takes the address of the patch data, just past the
  // header.
  EXPECT_EQ(Run.Machine.Processors[2].Msrs[0x79], Where[0] + sizeof(CPU_MICROCODE_HEADER));
  // count instead of the index operator, which would create the entry it is asked about.
  EXPECT_EQ(Run.Machine.Processors[1].Msrs.count(0x79), 0u) << "nothing loaded over a newer revision";

  auto *Info = (CPU_INFO_IN_HOB *)(uintptr_t)Run.MpData()->CpuInfoInHob;
  EXPECT_EQ(Info[2].Health, 0x40u) << "the self-test result the start-up code left on the AP stack";
  EXPECT_EQ(Info[1].Health, 0u);
  EFI_PROCESSOR_INFORMATION Processor{};
  ASSERT_EQ(Run.Services2()->GetProcessorInfo(Run.Services2(), 2, &Processor), EFI_SUCCESS);
  EXPECT_EQ(Processor.StatusFlag & PROCESSOR_HEALTH_STATUS_BIT, 0u);
}

// The platform module's feature-control notification, with the value from its fw_cfg
// input, reaches every modelled processor through the MP services.
TEST(MpThreads, FeatureControlFromTheConfigurationReachesEveryProcessor) {
  MachineOptions O = MpRun::Options(4);
  // Little-endian: 0x05 + (0x00 << 8) + (0x10 << 16) = 0x100005.
  std::vector<uint8_t> Value = {0x05, 0x00, 0x10, 0, 0, 0, 0, 0};  // 0x100005
  O.FwCfgFiles.push_back({"etc/msr_feature_control", Value});
  MpRun Run(O, 4, 8);
  ASSERT_EQ(MpInitialize(), EFI_SUCCESS);
  FwCfgProbe();
  size_t Before = Run.Notifies.size();
  holvast::InstallFeatureControlCallback();
  ASSERT_EQ(Run.Notifies.size(), Before + 1);
  // The run only records notifications, so the test plays the dispatcher: it finds the MP services
  // PPI and passes it to the callback.
  const EFI_PEI_NOTIFY_DESCRIPTOR *Notify = Run.Notifies.back();
  VOID *Ppi = nullptr;
  for (const EFI_PEI_PPI_DESCRIPTOR *D : Run.Ppis)
    if (std::memcmp(D->Guid, &gEfiPeiMpServicesPpiGuid, sizeof(EFI_GUID)) == 0) Ppi = D->Ppi;
  ASSERT_NE(Ppi, nullptr);
  EXPECT_EQ(Notify->Notify(nullptr, const_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(Notify), Ppi), EFI_SUCCESS);
  // The BSP's registers are read from the machine itself and the APs' from their own entries.
  EXPECT_EQ(Run.Machine.Msrs[0x3A], 0x100005u);
  for (size_t Index = 1; Index < 4; Index++)
    EXPECT_EQ(Run.Machine.Processors[Index].Msrs[0x3A], 0x100005u) << Index;
}

// What the procedures saw: by processor number, the APIC id, the MTRR default type, and
// the calls' order.
struct Seen {
  // Procedures run on several processor threads at once, and all of them write here.
  std::mutex Lock;
  std::map<UINTN, uint32_t> ApicIds;
  std::map<UINTN, uint64_t> MtrrDefault;
  std::vector<UINTN> Order;
  // Starts as success, so a procedure that never ran fails the check for EFI_DEVICE_ERROR.
  EFI_STATUS FromAp[3] = {EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS};
};
// The procedures are started with a null argument and find their record and the services through
// these two globals, which ServicesRun sets.
Seen *gSeen = nullptr;
MpServices2Ppi *gMp = nullptr;

VOID EFIAPI Record(VOID *) {
  // Number, APIC id and register are read before the lock is taken, so the processors wait for
  // each other only while storing. A repeated run overwrites the map entries but adds another
  // element to Order.
  UINTN Me = 99;
  EXPECT_EQ(gMp->WhoAmI(gMp, &Me), EFI_SUCCESS);
  uint32_t Id = ApicIdGet();
  uint64_t Default = AsmReadMsr64(0x2FF);
  std::lock_guard<std::mutex> Guard(gSeen->Lock);
  gSeen->ApicIds[Me] = Id;
  gSeen->MtrrDefault[Me] = Default;
  gSeen->Order.push_back(Me);
}

// Every member but WhoAmI refuses a caller that is not the BSP.
VOID EFIAPI CallMembers(VOID *) {
  UINTN All, Enabled;
  EFI_STATUS A = gMp->GetNumberOfProcessors(gMp, &All, &Enabled);
  EFI_STATUS B = gMp->StartupAllAPs(gMp, Record, FALSE, 0, nullptr);
  EFI_STATUS C = gMp->EnableDisableAP(gMp, 1, FALSE, nullptr);
  // Taken only after the calls: had StartupAllAPs been accepted, Record on the other APs would
  // need this same mutex and the call would never return.
  std::lock_guard<std::mutex> Guard(gSeen->Lock);
  gSeen->FromAp[0] = A, gSeen->FromAp[1] = B, gSeen->FromAp[2] = C;
}

// Spins until an INIT takes the processor away (each pass reaches the machine).
VOID EFIAPI SpinForever(VOID *) {
  for (;;) GetInterruptState();
}

struct ServicesRun : MpRun {
  Seen Saw;
  // The boot count passed on equals the modelled count, so the initialisation knows how many APs
  // to expect.
  explicit ServicesRun(unsigned Cpus, bool BspFlagWritable = true)
      : MpRun(
            [&] {
              MachineOptions O = Options(Cpus);
              O.BspFlagWritable = BspFlagWritable;
              return O;
            }(),
            Cpus, 8) {
    gSeen = &Saw;
  }
  // Has to run before anything that uses gMp, which stays null if no services PPI was installed.
  EFI_STATUS Init() {
    EFI_STATUS Status = MpInitialize();
    gMp = Services2();
    return Status;
  }
  void Clear() {
    std::lock_guard<std::mutex> Guard(Saw.Lock);
    // FromAp is not reset.
    Saw.ApicIds.clear(), Saw.MtrrDefault.clear(), Saw.Order.clear();
  }
  // Ascending and without repeats because the map is keyed by number; Order is the member that
  // shows the actual sequence.
  std::vector<UINTN> Ran() {
    std::lock_guard<std::mutex> Guard(Saw.Lock);
    std::vector<UINTN> Numbers;
    for (auto &[Number, Id] : Saw.ApicIds) Numbers.push_back(Number);
    return Numbers;
  }
  UINT32 StatusFlag(UINTN Number) {
    EFI_PROCESSOR_INFORMATION Info{};
    EXPECT_EQ(gMp->GetProcessorInfo(gMp, Number, &Info), EFI_SUCCESS);
    return Info.StatusFlag;
  }
};

TEST(MpThreadsServices, ProceduresRunOnEveryApWithTheBspsMtrrs) {
  ServicesRun Run(4);
  Run.Machine.Msrs[0x2FF] = 0xC06;  // set on the BSP only: the start-up copies them
  Run.Machine.Msrs[0x200] = 0x80000006;
  ASSERT_EQ(Run.Init(), EFI_SUCCESS);
  ASSERT_NE(gMp, nullptr);

  // FALSE lets the APs run at the same time, and a timeout of 0 means no limit. The call returns
  // when all have finished, so the results can be read at once.
  EXPECT_EQ(gMp->StartupAllAPs(gMp, Record, FALSE, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Run.Ran(), (std::vector<UINTN>{1, 2, 3}));
  for (UINTN Number = 1; Number < 4; Number++) {
    EXPECT_EQ(Run.Saw.ApicIds[Number], Number);
    EXPECT_EQ(Run.Saw.MtrrDefault[Number], 0xC06u);
    EXPECT_EQ(Run.Machine.Processors[Number].Msrs[0x200], 0x80000006u);
  }
  Run.Clear();
  EXPECT_EQ(gMp->StartupAllCPUs(gMp, Record, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Run.Ran(), (std::vector<UINTN>{0, 1, 2, 3}));
  Run.Clear();
  EXPECT_EQ(gMp->StartupThisAP(gMp, Record, 2, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Run.Ran(), (std::vector<UINTN>{2}));
  EXPECT_EQ(gMp->StartupThisAP(gMp, Record, 0, 0, nullptr), EFI_INVALID_PARAMETER) << "the BSP";
  // With four processors, 4 is the first number that does not exist, which gets a different answer
  // from naming the BSP.
  EXPECT_EQ(gMp->StartupThisAP(gMp, Record, 4, 0, nullptr), EFI_NOT_FOUND);
  Run.Clear();
  // Single-threaded: one AP after the other, in number order.
  EXPECT_EQ(gMp->StartupAllAPs(gMp, Record, TRUE, 0, nullptr), EFI_SUCCESS);
  // Order is compared and not Ran(), which would come out sorted either way.
  EXPECT_EQ(Run.Saw.Order, (std::vector<UINTN>{1, 2, 3}));

  EXPECT_EQ(gMp->StartupThisAP(gMp, CallMembers, 1, 0, nullptr), EFI_SUCCESS);
  for (EFI_STATUS Status : Run.Saw.FromAp) EXPECT_EQ(Status, EFI_DEVICE_ERROR);
}

TEST(MpThreadsServices, OneProcessorHasNoApsToStart) {
  ServicesRun Run(1);
  ASSERT_EQ(Run.Init(), EFI_SUCCESS);
  EXPECT_EQ(gMp->StartupAllAPs(gMp, Record, FALSE, 0, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(gMp->StartupAllCPUs(gMp, Record, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Run.Ran(), (std::vector<UINTN>{0}));
}

TEST(MpThreadsServices, TimeOutsResetTheApsWhichWorkAgainAfter) {
  ServicesRun Run(3);
  ASSERT_EQ(Run.Init(), EFI_SUCCESS);
  // The limit is in microseconds. The procedure never returns, so the AP has to be reset, and the
  // next call shows that it takes work again.
  EXPECT_EQ(gMp->StartupThisAP(gMp, SpinForever, 1, 1, nullptr), EFI_TIMEOUT);
  EXPECT_EQ(gMp->StartupThisAP(gMp, Record, 1, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Run.Ran(), (std::vector<UINTN>{1}));

  EXPECT_EQ(gMp->StartupAllAPs(gMp, SpinForever, FALSE, 1000, nullptr), EFI_TIMEOUT);
  CPU_MP_DATA *Mp = Run.MpData();
  // Checked before the next call, so the time-out itself must have left the APs idle.
  for (UINTN Number = 1; Number < 3; Number++) EXPECT_EQ(Mp->CpuData[Number].State, CpuStateIdle) << Number;
  Run.Clear();
  EXPECT_EQ(gMp->StartupAllAPs(gMp, Record, FALSE, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Run.Ran(), (std::vector<UINTN>{1, 2}));
}

TEST(MpThreadsServices, DisabledApsAreSkippedUntilEnabled) {
  ServicesRun Run(4);
  ASSERT_EQ(Run.Init(), EFI_SUCCESS);
  UINT32 Health = 0;  // unhealthy
  EXPECT_EQ(gMp->EnableDisableAP(gMp, 2, FALSE, &Health), EFI_SUCCESS);
  UINTN All = 0, Enabled = 0;
  EXPECT_EQ(gMp->GetNumberOfProcessors(gMp, &All, &Enabled), EFI_SUCCESS);
  // The total still includes the disabled AP; the enabled count is the BSP and two APs.
  EXPECT_EQ(All, 4u);
  EXPECT_EQ(Enabled, 3u);
  EXPECT_EQ(Run.StatusFlag(2), 0u) << "neither enabled nor healthy";
  EXPECT_EQ(Run.StatusFlag(0),
            (UINT32)(PROCESSOR_AS_BSP_BIT | PROCESSOR_ENABLED_BIT | PROCESSOR_HEALTH_STATUS_BIT));
  EXPECT_EQ(gMp->StartupAllAPs(gMp, Record, FALSE, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Run.Ran(), (std::vector<UINTN>{1, 3}));
  EXPECT_EQ(gMp->StartupThisAP(gMp, Record, 2, 0, nullptr), EFI_INVALID_PARAMETER);

  Health = PROCESSOR_HEALTH_STATUS_BIT;
  // Enabling and health are separate: the flag argument restores the first and the health word the
  // second.
  EXPECT_EQ(gMp->EnableDisableAP(gMp, 2, TRUE, &Health), EFI_SUCCESS);
  EXPECT_EQ(Run.StatusFlag(2), (UINT32)(PROCESSOR_ENABLED_BIT | PROCESSOR_HEALTH_STATUS_BIT));
  Run.Clear();
  EXPECT_EQ(gMp->StartupAllAPs(gMp, Record, FALSE, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Run.Ran(), (std::vector<UINTN>{1, 2, 3}));
}

// While the APs still run an all-processors call, the BSP's own share of it asks for
// more: every member that would wake a busy AP answers EFI_NOT_READY.
std::atomic<bool> gApsMayFinish{false};
// Starts as success, so a request that was never made fails the check for EFI_NOT_READY.
EFI_STATUS gWhileBusy[4] = {EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS};

VOID EFIAPI AskWhileApsAreBusy(VOID *) {
  UINTN Me = 99;
  gMp->WhoAmI(gMp, &Me);
  if (Me != 0) {
    while (!gApsMayFinish.load(std::memory_order_acquire)) GetInterruptState();
    return;
  }
  // The APs cannot leave their loop until the store below, so all four requests meet busy
  // processors. The store must come last, and without it the outer call, which has no time limit,
  // would wait forever.
  gWhileBusy[0] = gMp->StartupThisAP(gMp, Record, 1, 0, nullptr);
  gWhileBusy[1] = gMp->StartupAllAPs(gMp, Record, FALSE, 0, nullptr);
  gWhileBusy[2] = gMp->StartupAllCPUs(gMp, Record, 0, nullptr);
  gWhileBusy[3] = gMp->SwitchBSP(gMp, 2, TRUE);
  gApsMayFinish.store(true, std::memory_order_release);
}

TEST(MpThreadsServices, BusyApsAreNotReadyForAnotherCall) {
  ServicesRun Run(3);
  ASSERT_EQ(Run.Init(), EFI_SUCCESS);
  // The flag stays true after a run, so it is lowered before the APs start, or a repeated test
  // would find them already released.
  gApsMayFinish = false;
  EXPECT_EQ(gMp->StartupAllCPUs(gMp, AskWhileApsAreBusy, 0, nullptr), EFI_SUCCESS);
  for (EFI_STATUS Status : gWhileBusy) EXPECT_EQ(Status, EFI_NOT_READY);
  EXPECT_TRUE(Run.Ran().empty()) << "no procedure ran on a busy AP";
  EXPECT_EQ(gMp->StartupAllAPs(gMp, Record, FALSE, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Run.Ran(), (std::vector<UINTN>{1, 2}));
}

TEST(MpThreadsServices, SwitchBspAndBack) {
  ServicesRun Run(4);
  ASSERT_EQ(Run.Init(), EFI_SUCCESS);
  // TRUE keeps the old BSP enabled as an AP. Processor numbers do not move with the role: number 2
  // becomes the BSP and 0, 1 and 3 are the APs.
  EXPECT_EQ(gMp->SwitchBSP(gMp, 2, TRUE), EFI_SUCCESS);
  UINTN Me = 99;
  EXPECT_EQ(gMp->WhoAmI(gMp, &Me), EFI_SUCCESS);
  EXPECT_EQ(Me, 2u);
  EXPECT_EQ(Run.MpData()->BspNumber, 2u);
  EXPECT_EQ(Run.Machine.ProcessorIndex(), 2u) << "this thread now runs processor 2";
  // Bit 8 of the APIC base register is the BSP flag, which has to be set on the new BSP and
  // cleared on the old one.
  EXPECT_NE(Run.Machine.Processors[2].ApicBaseMsr & 0x100, 0u);
  EXPECT_EQ(Run.Machine.Processors[0].ApicBaseMsr & 0x100, 0u);
  EXPECT_EQ(Run.StatusFlag(2) & PROCESSOR_AS_BSP_BIT, (UINT32)PROCESSOR_AS_BSP_BIT);
  // The old BSP works as an AP.
  EXPECT_EQ(gMp->StartupAllAPs(gMp, Record, FALSE, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Run.Ran(), (std::vector<UINTN>{0, 1, 3}));
  EXPECT_EQ(Run.Saw.ApicIds[0], 0u);

  // Issued by processor 2, the BSP at this point, so the exchange is also tested from a processor
  // that began as an AP.
  EXPECT_EQ(gMp->SwitchBSP(gMp, 0, TRUE), EFI_SUCCESS);
  EXPECT_EQ(gMp->WhoAmI(gMp, &Me), EFI_SUCCESS);
  EXPECT_EQ(Me, 0u);
  EXPECT_EQ(Run.Machine.ProcessorIndex(), 0u);
  EXPECT_NE(Run.Machine.Processors[0].ApicBaseMsr & 0x100, 0u);
  EXPECT_EQ(Run.Machine.Processors[2].ApicBaseMsr & 0x100, 0u);
  Run.Clear();
  EXPECT_EQ(gMp->StartupAllAPs(gMp, Record, FALSE, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Run.Ran(), (std::vector<UINTN>{1, 2, 3}));
  EXPECT_EQ(gMp->SwitchBSP(gMp, 0, TRUE), EFI_INVALID_PARAMETER) << "already the BSP";
}

TEST(MpThreadsServices, SwitchBspIsRefusedWhereTheBspFlagIsReadOnly) {
  ServicesRun Run(2, false);
  ASSERT_EQ(Run.Init(), EFI_SUCCESS);
  EXPECT_EQ(gMp->SwitchBSP(gMp, 1, TRUE), EFI_UNSUPPORTED);
  UINTN Me = 99;
  EXPECT_EQ(gMp->WhoAmI(gMp, &Me), EFI_SUCCESS);
  EXPECT_EQ(Me, 0u);
  // The refusal leaves the roles as they were, and the AP still takes work.
  EXPECT_EQ(gMp->StartupThisAP(gMp, Record, 1, 0, nullptr), EFI_SUCCESS);
}

}  // namespace
