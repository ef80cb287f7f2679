// The MP initialisation's building blocks on the hosted machine: the MP buffer's layout,
// microcode selection over damaged areas, time-outs across the timer's wrap, the sort by
// APIC id, the wake-up buffer's placement, and the MP services' argument rules called
// from the BSP and from APs of a four-processor machine.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../MpInitLibInternal.h"
#include "PeiMachine.h"

namespace {

using zorn_pei::MachineOptions;
using zorn_pei::PeiMachine;

// Checks the order of the parts as a chain, each offset against the one before: stacks, signals,
// backup area, IDT copy, MP data, AP data, info array. Moving one part therefore shows up at the
// first offset that breaks.
TEST(MpBufferLayout, EndsWithTheInfoArrayAndPutsMpDataAfterTheIdtCopy) {
  for (UINTN Cpus : {1u, 4u, 255u}) {
    MP_BUFFER_LAYOUT Layout;
    ASSERT_EQ(MpBufferLayoutGet(Cpus, 0x198, 0x1FF, &Layout), EFI_SUCCESS);
    EXPECT_EQ(Layout.SignalsOffset, Cpus * 0x8000);
    EXPECT_EQ(Layout.BackupOffset, Layout.SignalsOffset + Cpus * 4);
    EXPECT_EQ(Layout.IdtOffset % 8, 0u);
    // The 161 bytes reach just past offset 160, the last exchange-area byte the start-up code
    // reads. For one processor the backup starts at 0x8004, the sum is 0x823D, and the lowest
    // 8-byte boundary allowed is 0x8240.
    EXPECT_GE(Layout.IdtOffset, Layout.BackupOffset + 0x198 + 161);
    EXPECT_EQ(Layout.MpDataOffset, Layout.IdtOffset + 0x200)
        << "APs find the MP data at IDT base + limit + 1";
    EXPECT_EQ(Layout.ApDataOffset, Layout.MpDataOffset + 976);
    EXPECT_EQ(Layout.CpuInfoOffset, Layout.ApDataOffset + Cpus * 200);
    // The 20 bytes per processor match the step with which the start-up code walks the info array.
    EXPECT_EQ(Layout.Size, Layout.CpuInfoOffset + Cpus * 20);
  }
  MP_BUFFER_LAYOUT Layout;
  EXPECT_EQ(MpBufferLayoutGet(0, 0x198, 0xFF, &Layout), EFI_INVALID_PARAMETER);
  // With 64-bit UINTN this count is 2^50 - 1, and times 0x8000 bytes of stack it passes 2^64, so
  // the layout has to refuse it rather than return wrapped offsets.
  EXPECT_EQ(MpBufferLayoutGet(~(UINTN)0 / 0x4000, 0x198, 0xFF, &Layout), EFI_INVALID_PARAMETER);
}

// A microcode area built patch by patch; each patch gets a correct checksum unless asked.
class MicrocodeArea {
 public:
  // Appends a patch at the next Align boundary and returns its offset.
  size_t Add(uint32_t Signature, uint32_t Revision, uint32_t Flags, uint32_t DataSize, uint32_t TotalSize,
             uint32_t Version = 1, bool GoodSum = true, std::vector<CPU_MICROCODE_EXTENDED_TABLE> Ext = {},
             size_t Align = 1024) {
    // Rounds the current end up to the boundary: 2048 stays 2048, while 4098 becomes 5120. An
    // offset is returned instead of a pointer because a later resize may move the bytes.
    size_t At = (Bytes.size() + Align - 1) / Align * Align;
    uint32_t Length = DataSize == 0 ? 2048 : TotalSize;
    // The header still stores the large TotalSize; only the bytes really appended are limited.
    if (Length > 0x10000) Length = 1024;  // a header that claims more than the area holds
    Bytes.resize(At + std::max<size_t>(Length, sizeof(CPU_MICROCODE_HEADER)), 0);
    CPU_MICROCODE_HEADER H{};
    H.HeaderVersion = Version;
    H.UpdateRevision = Revision;
    H.ProcessorSignature = Signature;
    H.ProcessorFlags = Flags;
    H.DataSize = DataSize;
    H.TotalSize = TotalSize;
    std::memcpy(&Bytes[At], &H, sizeof(H));
    // Fills one byte in four with its own offset, so the checksum covers data that is not all
    // zero. With DataSize 0 the payload ends at 48 + 2000 = 2048.
    for (uint32_t I = 48; I + 4 <= std::min<uint32_t>(Length, 48 + (DataSize ? DataSize : 2000)); I += 4)
      Bytes[At + I] = (uint8_t)I;  // some payload
    if (!Ext.empty()) {
      size_t T = At + 48 + DataSize;
      CPU_MICROCODE_EXTENDED_TABLE_HEADER E{};
      E.ExtendedSignatureCount = (uint32_t)Ext.size();
      uint32_t Sum = E.ExtendedSignatureCount;
      // Sums the table's nonzero dwords so that ExtendedChecksum brings the table to 0. The table
      // then adds nothing to the checksum of the whole patch, whatever its entries hold.
      for (auto &Entry : Ext) Sum += Entry.ProcessorSignature + Entry.ProcessorFlag + Entry.ProcessorChecksum;
      E.ExtendedChecksum = 0u - Sum;
      std::memcpy(&Bytes[T], &E, sizeof(E));
      std::memcpy(&Bytes[T + sizeof(E)], Ext.data(), Ext.size() * sizeof(Ext[0]));
    }
    // The checksum field at offset 16 is still zero during this sum, so storing the negated sum
    // there makes the patch's dwords add up to 0. A bad patch ends up at 1 instead.
    uint32_t Sum = 0;
    for (uint32_t I = 0; I + 4 <= Length; I += 4) {
      uint32_t W;
      std::memcpy(&W, &Bytes[At + I], 4);
      Sum += W;
    }
    uint32_t Checksum = (0u - Sum) + (GoodSum ? 0 : 1);
    std::memcpy(&Bytes[At + 16], &Checksum, 4);
    return At;
  }
  // Revision goes in as the loaded revision and comes back as that of the patch found. The result
  // is an address, or 0 when nothing fits.
  UINTN Find(uint32_t Signature, uint8_t PlatformId, uint32_t *Revision) {
    return MicrocodePatchFind((UINTN)Bytes.data(), Bytes.size(), Signature, PlatformId, Revision);
  }
  size_t OffsetOf(UINTN Address) const { return Address - (UINTN)Bytes.data(); }
  std::vector<uint8_t> Bytes;
};

// One usable patch at offset 0 is followed by patches with a higher revision that each fail for
// one reason. A finder that skips one of the checks would return revision 9 instead of 5.
TEST(Microcode, PicksTheNewestFittingPatchAndStepsOverDamagedOnes) {
  MicrocodeArea Area;
  size_t Old = Area.Add(0x906EA, 5, 1u << 1, 976, 1024);
  Area.Add(0x906EA, 9, 1u << 1, 976, 1024, /*Version=*/2);         // wrong header version
  Area.Add(0x906EA, 9, 1u << 1, 976, 1024, 1, /*GoodSum=*/false);  // bad checksum
  Area.Add(0x906EA, 9, 1u << 1, 976, 1026);                        // length not a multiple of 4
  Area.Add(0x906EA, 9, 1u << 1, 976, 0x100000);                    // runs past the area
  Area.Add(0x906EA, 9, 1u << 2, 976, 1024);                        // other platform
  Area.Add(0x806EC, 9, 1u << 1, 976, 1024);                        // other signature
  uint32_t Revision = 0;
  EXPECT_EQ(Area.OffsetOf(Area.Find(0x906EA, 1, &Revision)), Old);
  EXPECT_EQ(Revision, 5u);
  Revision = 5;
  // The patch's revision has to be greater than the one passed in; an equal one does not count.
  EXPECT_EQ(Area.Find(0x906EA, 1, &Revision), 0u) << "nothing newer than the loaded revision";
  Revision = 0;
  // Platform 2 selects flag bit 2. That patch is the sixth one added but lies at 6 * 1024, because
  // the 1026-byte patch at 3072 ends at 4098 and pushes the next one to 5120.
  EXPECT_EQ(Area.OffsetOf(Area.Find(0x906EA, 2, &Revision)), 6 * 1024u);
}

TEST(Microcode, DataSizeZeroIsA2048BytePatchAndExtendedTablesMatch) {
  MicrocodeArea Area;
  // Flags 1 is bit 0, so this patch and the next are meant for platform id 0.
  EXPECT_EQ(Area.Add(0x11, 1, 1, 0, 0), 0u);
  CPU_MICROCODE_HEADER Header;
  std::memcpy(&Header, Area.Bytes.data(), sizeof(Header));
  EXPECT_EQ(MicrocodePatchLength(&Header), 2048u);
  // The next patch right at 2048 (not in a later 1 KiB step) is only found when the
  // first one is stepped over by its full length; 1536 would be inside the first patch.
  size_t Next = Area.Add(0x22, 3, 1, 976, 1024);
  EXPECT_EQ(Next, 2048u);
  uint32_t Revision = 0;
  EXPECT_EQ(Area.OffsetOf(Area.Find(0x22, 0, &Revision)), 2048u);

  // An entry {signature, flags, checksum} in the extended table: its checksum is the
  // header's adjusted for the entry's signature and flags.
  MicrocodeArea Ext;
  CPU_MICROCODE_EXTENDED_TABLE Entry{0x33, 1u << 3, 0};
  // This first build only serves to learn the header's checksum. Its total of 1056 bytes is the
  // 48-byte header, 976 data bytes, the 20-byte table header and one 12-byte entry.
  size_t At = Ext.Add(0x44, 7, 1, 976, 1024 + 20 + 12, 1, true, {Entry});
  uint32_t HeaderChecksum;
  std::memcpy(&HeaderChecksum, &Ext.Bytes[At + 16], 4);
  // Putting the entry's three values in place of the header's must leave the sum unchanged. Here
  // that gives HeaderChecksum + 0x44 + 1 - 0x33 - 8, or HeaderChecksum + 10.
  Entry.ProcessorChecksum = HeaderChecksum + 0x44 + 1 - 0x33 - (1u << 3);
  Ext.Bytes.clear();
  // Rebuilding with the final entry keeps the same header checksum, because the extended table
  // sums to 0 in both builds. Otherwise the value just computed would be out of date.
  At = Ext.Add(0x44, 7, 1, 976, 1024 + 20 + 12, 1, true, {Entry});
  Revision = 0;
  EXPECT_EQ(Ext.OffsetOf(Ext.Find(0x33, 3, &Revision)), At);
  Revision = 0;
  EXPECT_EQ(Ext.Find(0x33, 2, &Revision), 0u) << "entry's flags do not have platform 2";
  // An entry count that runs past the patch is not read.
  uint32_t Huge = 0x10000000;
  // The count sits right after header and data, at offset 1024. With 12 bytes per entry it claims
  // 0xC0000000 bytes in a patch of 1056.
  std::memcpy(&Ext.Bytes[At + 48 + 976], &Huge, 4);
  Revision = 0;
  EXPECT_EQ(Ext.Find(0x33, 3, &Revision), 0u);
}

// Tick counts are rounded down: 1 microsecond is 3.58 ticks and gives 3. When the product
// overflows, the division comes first, which drops the part below a whole second but keeps the
// result in range.
TEST(MpTimeout, TicksAndTheTimerWrap) {
  EXPECT_EQ(MpTimeoutTicksFor(0), 0u);
  EXPECT_EQ(MpTimeoutTicksFor(1), 3u);
  EXPECT_EQ(MpTimeoutTicksFor(50000), 178977u);
  EXPECT_EQ(MpTimeoutTicksFor(0xFFFFFFFF), 15374028705ull);
  UINTN Huge = ~(UINTN)0;
  EXPECT_EQ(MpTimeoutTicksFor(Huge), (Huge / 1000000) * 3579545ull) << "overflowing product";

  // 0x10 - 0xFFFFF0 is negative, and adding 0x1000000 gives 0x20. A total equal to the limit has
  // not expired yet; the next tick makes it 0x21 and does.
  UINT64 Current = 0xFFFFF0, Total = 0;
  EXPECT_FALSE(MpTimeoutStep(0x10, &Current, &Total, 0x20)) << "across the 24-bit wrap: 0x20 ticks";
  EXPECT_EQ(Total, 0x20u);
  EXPECT_TRUE(MpTimeoutStep(0x11, &Current, &Total, 0x20));
}

// Builds a CPU_MP_DATA over vectors held by the same object. MpData and Ap keep raw pointers into
// those vectors, so they must not be resized and the fixture should not be copied.
struct SortFixture {
  explicit SortFixture(std::vector<uint32_t> Ids) : Info(Ids.size()), Ap(Ids.size()), Signals(Ids.size()) {
    std::memset(&MpData, 0, sizeof(MpData));
    MpData.CpuCount = (UINT32)Ids.size();
    MpData.CpuInfoInHob = (UINT64)(UINTN)Info.data();
    MpData.CpuData = Ap.data();
    for (size_t I = 0; I < Ids.size(); I++) {
      Info[I] = {Ids[I], Ids[I], 0, 0x1000u * (I + 1)};
      std::memset(&Ap[I], 0, sizeof(Ap[I]));
      Ap[I].StartupApSignal = &Signals[I];
      // Each value is derived from the APIC id with its own base, so after a sort a test can tell
      // both whose value it is and which field it came from.
      Signals[I] = 0x100 + Ids[I];  // marks whose signal it is
      // What the processor reported about itself, marked the same way.
      Ap[I].ProcessorSignature = 0x200 + Ids[I];
      Ap[I].PlatformId = (UINT8)Ids[I];
      Ap[I].CpuHealthy = Ids[I] % 2 == 0;
      Ap[I].VolatileRegisters.Cr3 = 0x300 + Ids[I];
    }
  }
  CPU_MP_DATA MpData;
  std::vector<CPU_INFO_IN_HOB> Info;
  std::vector<CPU_AP_DATA> Ap;
  std::vector<UINT32> Signals;
};

// The second argument of ApSortByApicId is the BSP's APIC id, and BspNumber must become its index
// after sorting. For ids {3, 1, 2, 0} with BSP id 1 the order is 0, 1, 2, 3 and the number is 1.
TEST(ApSort, SortsByApicIdCarryingEachProcessorsDataAndFindsTheBsp) {
  struct Case {
    std::vector<uint32_t> Ids;
    uint32_t Bsp;
    uint32_t BspNumber;
  } Cases[] = {{{0, 2, 1}, 0, 0},
               {{2, 0, 1}, 2, 2},
               {{3, 1, 2, 0}, 1, 1},
               {{5}, 5, 0},
               {{7, 6, 5, 4, 3, 2, 1, 0}, 4, 4}};
  for (const Case &C : Cases) {
    SortFixture F(C.Ids);
    ApSortByApicId(&F.MpData, C.Bsp);
    for (size_t I = 0; I < C.Ids.size(); I++) {
      if (I > 0) EXPECT_LT(F.Info[I - 1].ApicId, F.Info[I].ApicId);
      EXPECT_EQ(*F.Ap[I].StartupApSignal, 0x100 + F.Info[I].ApicId) << "signal follows its record";
      uint32_t Id = F.Info[I].ApicId;
      EXPECT_EQ(F.Ap[I].ProcessorSignature, 0x200 + Id) << "so does what the processor reported";
      EXPECT_EQ(F.Ap[I].PlatformId, (UINT8)Id);
      EXPECT_EQ(F.Ap[I].CpuHealthy, Id % 2 == 0);
      EXPECT_EQ(F.Ap[I].VolatileRegisters.Cr3, 0x300 + Id);
      // Checks only that each stack top is still a multiple of 0x1000, not which processor it
      // belongs to.
      EXPECT_EQ(F.Info[I].ApTopOfStack % 0x1000, 0u);
    }
    EXPECT_EQ(F.MpData.BspNumber, C.BspNumber);
  }
}

// A HOB list built in a buffer.
class HobList {
 public:
  // The defaults describe usable RAM: type 0 is system memory, and attributes 0x7 mean present,
  // initialised and tested.
  void Resource(uint64_t Base, uint64_t Length, uint32_t Type = 0, uint32_t Attributes = 0x7) {
    EFI_HOB_RESOURCE_DESCRIPTOR H{};
    H.Header = {EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(H), 0};
    H.ResourceType = Type;
    H.ResourceAttribute = Attributes;
    H.PhysicalStart = Base;
    H.ResourceLength = Length;
    Append(&H, sizeof(H));
  }
  void Allocation(uint64_t Base, uint64_t Length) {
    EFI_HOB_MEMORY_ALLOCATION H{};
    H.Header = {EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(H), 0};
    H.AllocDescriptor.MemoryBaseAddress = Base;
    H.AllocDescriptor.MemoryLength = Length;
    Append(&H, sizeof(H));
  }
  void Guid(const EFI_GUID &Name, const void *Data, size_t Size) {
    // Pads the data with zeros to a multiple of 8, since HOB lengths are multiples of 8. A reader
    // that takes the size from the HOB sees the padding too, so 5 bytes come back as 8.
    std::vector<uint8_t> H(sizeof(EFI_HOB_GUID_TYPE) + (Size + 7) / 8 * 8, 0);
    EFI_HOB_GUID_TYPE G{};
    G.Header = {EFI_HOB_TYPE_GUID_EXTENSION, (UINT16)H.size(), 0};
    G.Name = Name;
    std::memcpy(H.data(), &G, sizeof(G));
    std::memcpy(H.data() + sizeof(G), Data, Size);
    Append(H.data(), H.size());
  }
  // Copies the body and adds the end marker to the copy, so more HOBs can be appended afterwards.
  // Each call rewrites the copy, so a pointer from an earlier call must not be used any more.
  const void *End() {
    Bytes_ = Body_;
    EFI_HOB_GENERIC_HEADER H{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(H), 0};
    Bytes_.resize(Bytes_.size() + sizeof(H));
    std::memcpy(&Bytes_[Bytes_.size() - sizeof(H)], &H, sizeof(H));
    return Bytes_.data();
  }

 private:
  void Append(const void *Data, size_t Size) {
    Body_.insert(Body_.end(), (const uint8_t *)Data, (const uint8_t *)Data + Size);
  }
  std::vector<uint8_t> Body_, Bytes_;
};

// The search is expected to return the highest page-aligned place that fits, and all ones when
// there is none.
TEST(WakeupBuffer, BelowOneMiBOutsideAllocationsAndProtectedRanges) {
  {
    HobList L;
    L.Resource(0, 0xA0000);
    // The range ends at 0xA0000, so one page below that is 0x9F000.
    EXPECT_EQ(WakeupBufferFind(L.End(), 0x1000), 0x9F000u);
    L.Allocation(0x9E000, 0x2000);  // the top two pages are taken
    EXPECT_EQ(WakeupBufferFind(L.End(), 0x1000), 0x9D000u);
  }
  {
    HobList L;
    L.Resource(0, 0x80000, 0, 0x7 | (1u << 8));  // write-protected
    L.Resource(0xF0000, 0x10000000);             // capped at 1 MiB
    L.Resource(0x100000, 0x1000000);             // above 1 MiB
    // The second range is cut at 0x100000, and 0x2000 below that is 0xFE000. The write-protected
    // range at 0 must not be used even though it is large enough.
    EXPECT_EQ(WakeupBufferFind(L.End(), 0x2000), 0xFE000u);
    L.Allocation(0, 0x100000);
    EXPECT_EQ(WakeupBufferFind(L.End(), 0x2000), ~(UINTN)0) << "everything below 1 MiB is taken";
  }
  {
    HobList L;
    L.Resource(0x1000, 0x1000, /*reserved*/ 5);
    // The range ends at 0x6800. One page fits at 0x5000, as 0x5800 is aligned down, but two pages
    // would have to start at 0x4800, below the range.
    L.Resource(0x5000, 0x1800);  // too small once aligned
    EXPECT_EQ(WakeupBufferFind(L.End(), 0x2000), ~(UINTN)0);
    EXPECT_EQ(WakeupBufferFind(L.End(), 0x1000), 0x5000u);
    EXPECT_EQ(WakeupBufferFind(L.End(), 0x1800), ~(UINTN)0) << "size must be whole pages";
  }
}

// The divisor is coded in bits 0, 1 and 3 of the register, which is why the cases jump from 0x3 to
// 0x8. Value 0xB, with all three bits set, means divide by 1.
TEST(ApicTimer, DivideValueFromTheDivideRegister) {
  struct {
    uint32_t Register;
    UINTN Value;
  } Cases[] = {{0x0, 2}, {0x1, 4}, {0x2, 8}, {0x3, 16}, {0x8, 32}, {0x9, 64}, {0xA, 128}, {0xB, 1}};
  for (auto C : Cases) {
    EXPECT_EQ(ApicTimerDivideValue(C.Register), C.Value) << C.Register;
    EXPECT_EQ(ApicTimerDivideRegister(C.Value), C.Register) << "the APs program what the BSP had";
  }
}

// Four processors, APIC ids 0..3, the BSP number 0, AP 3 disabled.
class MpRules : public ::testing::Test {
 protected:
  // The members are built in the order of their declaration, so the machine exists before Scope_
  // refers to it and before the fixture's locks are set up.
  MpRules() : Machine_(Options()), Scope_(Machine_), Fixture_({0, 1, 2, 3}) {
    for (auto &Ap : Fixture_.Ap) {
      SpinLockInit(&Ap.ApLock);
      // Overrides the fixture's marking, which makes only even ids healthy; the status flags
      // tested below need a known start.
      Ap.CpuHealthy = TRUE;
    }
    Fixture_.Ap[3].State = CpuStateDisabled;
  }
  static MachineOptions Options() {
    MachineOptions O;
    O.Cpus = O.MaxCpus = 4;
    return O;
  }
  static VOID EFIAPI Nothing(VOID *) {}
  CPU_MP_DATA *Mp() { return &Fixture_.MpData; }
  PeiMachine Machine_;
  zorn_pei::ScopedMachineModel Scope_;
  SortFixture Fixture_;
};

// StatusFlag adds 1 for the BSP, 2 for enabled and 4 for healthy. The healthy BSP gives 7, the
// enabled AP 1 gives 6, the unhealthy AP 2 gives 2 and the disabled but healthy AP 3 gives 4.
TEST_F(MpRules, ReadingMembers) {
  UINTN All = 0, Enabled = 0;
  EXPECT_EQ(MpGetNumberOfProcessors(Mp(), &All, &Enabled), EFI_SUCCESS);
  EXPECT_EQ(All, 4u);
  EXPECT_EQ(Enabled, 3u);
  EXPECT_EQ(MpGetNumberOfProcessors(Mp(), nullptr, &Enabled), EFI_INVALID_PARAMETER);
  EXPECT_EQ(MpGetNumberOfProcessors(Mp(), &All, nullptr), EFI_INVALID_PARAMETER);

  Fixture_.Ap[2].CpuHealthy = FALSE;
  struct {
    UINTN Number;
    UINT32 Flags;
  } Cases[] = {{0, 7}, {1, 6}, {2, 2}, {3, 4}};
  for (auto C : Cases) {
    EFI_PROCESSOR_INFORMATION Info{};
    ASSERT_EQ(MpGetProcessorInfo(Mp(), C.Number, &Info), EFI_SUCCESS);
    EXPECT_EQ(Info.ProcessorId, C.Number);
    EXPECT_EQ(Info.StatusFlag, C.Flags) << C.Number;
  }
  EFI_PROCESSOR_INFORMATION Info;
  EXPECT_EQ(MpGetProcessorInfo(Mp(), 4, &Info), EFI_NOT_FOUND);
  EXPECT_EQ(MpGetProcessorInfo(Mp(), 0, nullptr), EFI_INVALID_PARAMETER);

  UINTN Me = 99;
  EXPECT_EQ(MpWhoAmI(Mp(), nullptr), EFI_INVALID_PARAMETER);
  for (size_t Cpu : {0u, 2u, 3u}) {
    // Current selects the processor the calls seem to come from. The disabled processor 3 is
    // included, so WhoAmI must not depend on the caller's state.
    Machine_.Current = Cpu;
    EXPECT_EQ(MpWhoAmI(Mp(), &Me), EFI_SUCCESS);
    EXPECT_EQ(Me, Cpu) << "WhoAmI works on APs too";
  }
}

// The other arguments would be acceptable from the BSP, so the caller alone explains
// EFI_DEVICE_ERROR. A and B stay unset until WhoAmI, the one call expected to succeed.
TEST_F(MpRules, EveryMemberButWhoAmIRefusesAnAp) {
  Machine_.Current = 1;
  UINTN A, B;
  EFI_PROCESSOR_INFORMATION Info;
  EXPECT_EQ(MpGetNumberOfProcessors(Mp(), &A, &B), EFI_DEVICE_ERROR);
  EXPECT_EQ(MpGetProcessorInfo(Mp(), 0, &Info), EFI_DEVICE_ERROR);
  EXPECT_EQ(MpStartupAllCheck(Mp(), Nothing, TRUE), EFI_DEVICE_ERROR);
  EXPECT_EQ(MpStartupAllCheck(Mp(), Nothing, FALSE), EFI_DEVICE_ERROR);
  EXPECT_EQ(MpStartupThisCheck(Mp(), Nothing, 2), EFI_DEVICE_ERROR);
  EXPECT_EQ(MpSwitchBspCheck(Mp(), 2), EFI_DEVICE_ERROR);
  EXPECT_EQ(MpEnableDisableCheck(Mp(), 2), EFI_DEVICE_ERROR);
  EXPECT_EQ(MpWhoAmI(Mp(), &A), EFI_SUCCESS);
}

TEST_F(MpRules, WakingMembersArgumentRules) {
  EXPECT_EQ(MpStartupAllCheck(Mp(), nullptr, TRUE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(MpStartupAllCheck(Mp(), Nothing, TRUE), EFI_SUCCESS) << "the disabled AP does not count";
  // One busy AP is enough to refuse a call for all APs, even though AP 1 is idle.
  Fixture_.Ap[2].State = CpuStateBusy;
  EXPECT_EQ(MpStartupAllCheck(Mp(), Nothing, TRUE), EFI_NOT_READY);
  EXPECT_EQ(MpStartupAllCheck(Mp(), Nothing, FALSE), EFI_NOT_READY);
  EXPECT_EQ(MpStartupThisCheck(Mp(), Nothing, 2), EFI_NOT_READY);
  EXPECT_EQ(MpSwitchBspCheck(Mp(), 2), EFI_NOT_READY);
  Fixture_.Ap[1].State = CpuStateDisabled;
  Fixture_.Ap[2].State = CpuStateDisabled;
  EXPECT_EQ(MpStartupAllCheck(Mp(), Nothing, TRUE), EFI_NOT_STARTED) << "no enabled AP";
  // FALSE as the last argument includes the BSP, so there is still a processor to run the
  // procedure when no AP is enabled.
  EXPECT_EQ(MpStartupAllCheck(Mp(), Nothing, FALSE), EFI_SUCCESS) << "the BSP still runs it";
  // Puts APs 1 and 2 back to idle for the table below; AP 3 stays disabled, as its row expects.
  Fixture_.Ap[1].State = CpuStateIdle;
  Fixture_.Ap[2].State = CpuStateIdle;

  struct {
    UINTN Number;
    EFI_STATUS This, Switch, EnableDisable;
  } Cases[] = {
      {0, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},  // the BSP itself
      {1, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS},
      {3, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, EFI_SUCCESS},  // disabled
      {4, EFI_NOT_FOUND, EFI_NOT_FOUND, EFI_NOT_FOUND},
  };
  // The rows differ for a disabled AP: it can be neither started nor made BSP, yet enable/disable
  // has to accept it, or it could never be enabled again.
  for (auto C : Cases) {
    EXPECT_EQ(MpStartupThisCheck(Mp(), Nothing, C.Number), C.This) << C.Number;
    EXPECT_EQ(MpSwitchBspCheck(Mp(), C.Number), C.Switch) << C.Number;
    EXPECT_EQ(MpEnableDisableCheck(Mp(), C.Number), C.EnableDisable) << C.Number;
  }
  EXPECT_EQ(MpStartupThisCheck(Mp(), nullptr, 1), EFI_INVALID_PARAMETER);

  // After a switch the new BSP (APIC id 2) is the one allowed to call.
  Mp()->BspNumber = 2;
  // The caller is judged by BspNumber, not by being processor 0. The old BSP is now an ordinary
  // target for the new one and is refused as a caller.
  Machine_.Current = 2;
  EXPECT_EQ(MpStartupThisCheck(Mp(), Nothing, 0), EFI_SUCCESS);
  Machine_.Current = 0;
  EXPECT_EQ(MpStartupThisCheck(Mp(), Nothing, 1), EFI_DEVICE_ERROR);
}

// Only CpuCount is lowered; the arrays still describe four processors, so the checks have to go by
// the count.
TEST_F(MpRules, OneProcessor) {
  Mp()->CpuCount = 1;
  EXPECT_EQ(MpStartupAllCheck(Mp(), Nothing, TRUE), EFI_NOT_STARTED);
  EXPECT_EQ(MpStartupAllCheck(Mp(), nullptr, TRUE), EFI_NOT_STARTED) << "checked before the procedure";
  EXPECT_EQ(MpStartupAllCheck(Mp(), Nothing, FALSE), EFI_SUCCESS) << "all-CPUs runs on the BSP";
}

TEST(SelfTest, PlatformInformation2AnswersAndBistLookup) {
  std::vector<uint8_t> Record(SelfTestRecordSize(2), 0);
  auto *R = reinterpret_cast<EFI_SEC_PLATFORM_INFORMATION_RECORD2 *>(Record.data());
  R->NumberOfCpus = 2;
  R->CpuInstance[0] = {0, 0, 0, {}};
  R->CpuInstance[1] = {4, 0, 0xBAD, {}};
  EXPECT_EQ(Record.size(), 72u + 64 * 2);

  HobList Empty;
  // Starts at 100 so that the 0 seen afterwards must have been written by the call.
  UINT64 Size = 100;
  EXPECT_EQ(SelfTestRecordCopy(Empty.End(), &Size, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u) << "no record";

  HobList L;
  L.Guid(gEfiSecPlatformInformation2PpiGuid, Record.data(), Record.size());
  // Runs the usual pair of calls: size 0 without a buffer reports the needed size, and the same
  // variable then passes that size back in with the copy's buffer.
  Size = 0;
  EXPECT_EQ(SelfTestRecordCopy(L.End(), &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, Record.size());
  std::vector<uint8_t> Copy(Size);
  EXPECT_EQ(SelfTestRecordCopy(L.End(), &Size, Copy.data()), EFI_SUCCESS);
  EXPECT_EQ(Copy, Record);
  EXPECT_EQ(SelfTestRecordCopy(L.End(), nullptr, Copy.data()), EFI_INVALID_PARAMETER);

  EXPECT_EQ(SelfTestBistFind(R, Record.size(), 4), 0xBADu);
  // APIC id 1 has no entry. Entries are matched by CpuLocation, not by index, or the second
  // entry's 0xBAD would come back here.
  EXPECT_EQ(SelfTestBistFind(R, Record.size(), 1), 0u);
  R->NumberOfCpus = 1000;  // claims more entries than it holds
  // 72 bytes hold at most the first entry, whose id is 0, so id 4 is not found. With the full 200
  // bytes the entry is reached again, although the count still says 1000.
  EXPECT_EQ(SelfTestBistFind(R, 8 + 64, 4), 0u) << "the entry past the record's size is not read";
  EXPECT_EQ(SelfTestBistFind(R, Record.size(), 4), 0xBADu);
}

}  // namespace
