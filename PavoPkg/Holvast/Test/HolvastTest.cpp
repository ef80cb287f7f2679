// The platform module hosted, on the machine model of the hypervisor's pc and q35: the
// memory map against the machine's own e820, the tokens, the MTRRs, S3, the processor
// counts, Xen and SEV, and the bad inputs that must stop or fall back.
#include <gtest/gtest.h>

#include <cstring>

#include "../MpCallbacks.h"
#include "HolvastFixture.h"

namespace {

using holvast_test::Hob;
using holvast_test::HolvastRun;
using holvast_test::Range;
using zorn_pei::MachineOptions;
using zorn_pei::MachineType;

constexpr uint64_t K = 1ull << 10, M = 1ull << 20, G = 1ull << 30;
constexpr uint32_t kRam = 0, kMmio = 1, kIo = 2, kReserved = 5;
constexpr uint32_t kNvs = 10, kBootData = 4;
const EFI_GUID kMasterBootMode = {
    0x7408D748, 0xFC8C, 0x4EE6, {0x92, 0x88, 0xC4, 0xBE, 0xC0, 0x92, 0xA4, 0x10}};
const EFI_GUID kFvInfo = {0x49EDB1C1, 0xBF21, 0x4761, {0xBB, 0x12, 0xEB, 0x00, 0x31, 0xAA, 0xBB, 0x39}};
const EFI_GUID kXenInfo = {0xD3B46F3B, 0xD441, 0x1244, {0x9A, 0x12, 0x00, 0x12, 0x27, 0x3F, 0xC1, 0x4D}};
const EFI_GUID kMemoryTypeInfo = {
    0x4C19049F, 0x4137, 0x4DD3, {0x9C, 0x10, 0x8B, 0x97, 0xA8, 0x3F, 0xFD, 0xFA}};

MachineOptions Machine(MachineType Type, uint64_t Memory, unsigned Cpus = 1, unsigned MaxCpus = 1) {
  MachineOptions Options;
  Options.Machine = Type;
  Options.MemoryBytes = Memory;
  Options.Cpus = Cpus;
  Options.MaxCpus = MaxCpus;
  return Options;
}

void AddFile(MachineOptions &Options, const std::string &Name, const std::vector<uint8_t> &Data) {
  Options.FwCfgFiles.push_back({Name, Data});
}
std::vector<uint8_t> Text(const std::string &S) {
  return {S.begin(), S.end()};
}
std::vector<uint8_t> Le64(uint64_t V) {
  std::vector<uint8_t> Out(8);
  memcpy(Out.data(), &V, 8);
  return Out;
}

// The machine's RAM as the e820 file gives it, less the legacy hole [640 KiB, 1 MiB).
std::vector<Range> ExpectedRam(const HolvastRun &Run) {
  std::vector<Range> Ram;
  for (const zorn_pei::E820Entry &E : Run.Machine.E820()) {
    if (E.Type != 1) continue;
    if (E.Base < 0x100000) {
      Ram.push_back({E.Base, std::min<uint64_t>(E.Length, 0xA0000)});
      if (E.Base + E.Length > 0x100000) Ram.push_back({0x100000, E.Base + E.Length - 0x100000});
    } else {
      Ram.push_back({E.Base, E.Length});
    }
  }
  return Ram;
}

// Variable MTRRs as (base, size, type).
struct Variable {
  uint64_t Base, Size;
  uint8_t Type;
};
std::vector<Variable> VariableMtrrs(HolvastRun &Run) {
  std::vector<Variable> Out;
  for (uint32_t I = 0; I < 8; I++) {
    uint64_t Base = Run.Machine.Msrs[0x200 + 2 * I], Mask = Run.Machine.Msrs[0x201 + 2 * I];
    if ((Mask & (1u << 11)) == 0) continue;
    uint64_t Bits = Mask & ~0xFFFull & ((1ull << 40) - 1);
    Out.push_back({Base & ~0xFFFull, Bits & (~Bits + 1), (uint8_t)Base});
  }
  return Out;
}
bool Uncached(HolvastRun &Run, uint64_t Address) {
  bool Uc = false;
  for (const Variable &V : VariableMtrrs(Run)) {
    if (Address >= V.Base && Address < V.Base + V.Size && V.Type == 0) Uc = true;
  }
  return Uc;
}

// The memory map of pc and q35 for every -m size the hypervisor was measured with.
TEST(Holvast, MemoryMapFollowsTheMachinesE820) {
  for (MachineType Type : {MachineType::Pc, MachineType::Q35}) {
    for (uint64_t Size : {128 * M, 512 * M, 2 * G, 3 * G, 4 * G, 6 * G}) {
      SCOPED_TRACE(testing::Message() << (Type == MachineType::Q35 ? "q35 " : "pc ") << (Size >> 20) << "M");
      HolvastRun Run(Machine(Type, Size));
      ASSERT_EQ(Run.Run(), EFI_SUCCESS) << Run.Debug();
      EXPECT_TRUE(Run.Machine.Assertions.empty());
      EXPECT_EQ(Run.BootMode, 0u);
      EXPECT_TRUE(Run.HasPpi(kMasterBootMode));
      EXPECT_EQ(Run.Resources(kRam), ExpectedRam(Run));
      for (const Hob &H : Run.HobsOfType(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR)) {
        EXPECT_EQ(H.Attributes, H.ResourceType == kRam ? 0x3C07u : H.ResourceType == kIo ? 3u : 0x407u);
      }

      uint64_t Low = Run.Machine.LowMemory();
      bool Q35 = Type == MachineType::Q35;
      uint64_t Uc32 = Q35 ? 0xB0000000u : (Low <= 2 * G ? 2 * G : 3 * G);
      uint64_t PciBase = Q35 ? 0xC0000000u : Uc32;
      std::vector<Range> Mmio = {
          {0xA0000, 384 * K}, {PciBase, 0xFC000000u - PciBase}, {0xFEC00000u, 4 * K}, {0xFED00000u, 1 * K}};
      if (Q35) Mmio.push_back({0xFED1C000u, 16 * K});
      Mmio.push_back({0xFEE00000u, 1 * M});
      EXPECT_EQ(Run.Resources(kMmio), Mmio);
      EXPECT_EQ(Run.Resources(kIo), (std::vector<Range>{{Q35 ? 0x6000u : 0xC000u, Q35 ? 0xA000u : 0x4000u}}));
      EXPECT_EQ(Run.Resources(kReserved),
                (Q35 ? std::vector<Range>{{0xB0000000u, 256 * M}} : std::vector<Range>{}));
      EXPECT_EQ(Run.Tokens[11], Q35 ? 0x6000u : 0xC000u);
      EXPECT_EQ(Run.Tokens[12], Q35 ? 0xA000u : 0x4000u);
      EXPECT_EQ(Run.Tokens[13], PciBase);
      EXPECT_EQ(Run.Tokens[14], 0xFC000000u - PciBase);
      // The 32 GiB aperture above RAM (and above 4 GiB), aligned to its size.
      uint64_t Top =
          std::max<uint64_t>(4 * G, Run.Machine.HighMemory() ? 4 * G + Run.Machine.HighMemory() : 0);
      uint64_t Pci64 = (Top + 32 * G - 1) / (32 * G) * (32 * G);
      EXPECT_EQ(Run.Tokens[15], Pci64);
      EXPECT_EQ(Run.Tokens[16], 32 * G);
      auto Cpu = Run.HobsOfType(EFI_HOB_TYPE_CPU);
      ASSERT_EQ(Cpu.size(), 1u);
      // The first address above the aperture, 64 GiB, is 2^36.
      EXPECT_EQ(Cpu[0].Data, (std::vector<uint8_t>{36, 16, 0, 0, 0, 0, 0, 0}));
      EXPECT_EQ(Run.Tokens[10], Q35 ? 0x29C0u : 0x1237u);
      EXPECT_EQ(Run.Tokens[8], 1u);
      EXPECT_EQ(Run.Tokens[9], 1u);

      // Permanent memory: the top of low memory below the S3 reservation (544 KiB for one
      // processor), at most the cap for width 36 (64 MiB and the pages of one PML4 and 64
      // directory-pointer entries).
      uint64_t Reserve = 512 * K + 32 * K;
      uint64_t Cap = (1 * (64 + 1) + 1) * 4 * K + 64 * M;
      uint64_t Length = std::min<uint64_t>(Low - Reserve - 0x1400000, Cap);
      EXPECT_EQ(Run.Memory, (Range{Low - Reserve - Length, Length}));

      // MTRRs: write-back by default and in every fixed range but the legacy hole.
      EXPECT_EQ(Run.Machine.Msrs[0x2FF], 0xC06u);
      EXPECT_EQ(Run.Machine.Msrs[0x250], 0x0606060606060606u);
      EXPECT_EQ(Run.Machine.Msrs[0x258], 0x0606060606060606u);
      EXPECT_EQ(Run.Machine.Msrs[0x259], 0u) << "[0xA0000, 0xC0000) uncached";
      for (uint32_t Msr = 0x268; Msr <= 0x26F; Msr++) EXPECT_EQ(Run.Machine.Msrs[Msr], 0u) << std::hex << Msr;
      EXPECT_FALSE(Uncached(Run, Uc32 - 1));
      EXPECT_TRUE(Uncached(Run, Uc32));
      EXPECT_TRUE(Uncached(Run, 4 * G - 1));
      EXPECT_FALSE(Uncached(Run, 4 * G));
    }
  }
}

// What a normal boot reserves, announces and leaves: S3 areas, the lock-box page zeroed,
// the volumes, the variable store, the memory type table, the callbacks.
TEST(Holvast, NormalBootReservationsAndAnnouncements) {
  MachineOptions Options = Machine(MachineType::Pc, 512 * M, 2, 8);
  HolvastRun Run(Options);
  ASSERT_EQ(Run.Run(), EFI_SUCCESS) << Run.Debug();
  EXPECT_TRUE(Run.Machine.Assertions.empty());
  EXPECT_EQ(Run.Tokens[1], 1u);
  EXPECT_NE(Run.Debug().find("S3 support was detected on QEMU\n"), std::string::npos);
  // 8 possible processors: 512 KiB + 8 * 32 KiB = 768 KiB just below the top of low memory.
  uint64_t Low = 512 * M;
  auto Allocations = Run.Allocations();
  std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> Got;
  for (const Hob &H : Allocations) Got.emplace_back(H.Base, H.Length, H.MemoryType);
  std::vector<std::tuple<uint64_t, uint64_t, uint32_t>> Expected = {
      {Low - 768 * K, 768 * K, kNvs}, {0x810000, 64 * K, kNvs}, {0x807000, 4 * K, kNvs},
      {0x800000, 24 * K, kNvs},       {0x806000, 4 * K, kNvs},  {0x820000, 0xE0000, kNvs},
      {0x900000, 0xB00000, kBootData}};
  EXPECT_EQ(Got, Expected);
  EXPECT_EQ(Run.Memory.Base + Run.Memory.Length, Low - 768 * K);
  for (int I = 0; I < 4096; I++) ASSERT_EQ(Run.LockBoxPage[I], 0) << I;
  auto Fv = Run.HobsOfType(EFI_HOB_TYPE_FV);
  ASSERT_EQ(Fv.size(), 1u);
  EXPECT_EQ((Range{Fv[0].Base, Fv[0].Length}), (Range{0x900000, 0xB00000}));
  EXPECT_TRUE(Run.HasPpi(kFvInfo));
  ASSERT_EQ(Run.Pages.size(), 1u);
  EXPECT_EQ(Run.Pages[0].Length, 128 * K);
  EXPECT_EQ(Run.Tokens[2], Run.Pages[0].Base);
  auto Guids = Run.HobsOfType(EFI_HOB_TYPE_GUID_EXTENSION);
  ASSERT_EQ(Guids.size(), 1u);
  EXPECT_EQ(memcmp(&Guids[0].Name, &kMemoryTypeInfo, 16), 0);
  const uint32_t Table[16] = {10, 4, 9, 8, 0, 4, 6, 0x24, 5, 0x30, 3, 0x180, 4, 0xF00, 15, 0};
  ASSERT_EQ(Guids[0].Data.size(), 64u);
  EXPECT_EQ(memcmp(Guids[0].Data.data(), Table, 64), 0);
  EXPECT_EQ(Run.Tokens[8], 2u);
  EXPECT_EQ(Run.Tokens[9], 8u);
  EXPECT_EQ(Run.Notifies.size(), 1u) << "the cache flush; no feature-control file";
  EXPECT_EQ(Run.Machine.Port92 & 2, 2);

  // Without S3 the page and the volume are boot-services data and nothing else is kept.
  Options.S3Disabled = true;
  HolvastRun NoS3(Options);
  ASSERT_EQ(NoS3.Run(), EFI_SUCCESS);
  Got.clear();
  for (const Hob &H : NoS3.Allocations()) Got.emplace_back(H.Base, H.Length, H.MemoryType);
  Expected = {{0x806000, 4 * K, kBootData}, {0x820000, 0xE0000, kBootData}, {0x900000, 0xB00000, kBootData}};
  EXPECT_EQ(Got, Expected);
  EXPECT_EQ(NoS3.Tokens.count(1), 0u);
  EXPECT_EQ(NoS3.Memory.Base + NoS3.Memory.Length, Low);
}

// CMOS 0x0F = 0xFE: a resume on the S3 range when S3 is offered, otherwise a normal
// boot with a warning (the reserved range would be empty); 0x0F is cleared either way.
TEST(Holvast, S3ResumeOnlyWhenOffered) {
  for (bool Offered : {true, false}) {
    SCOPED_TRACE(Offered ? "S3 offered" : "S3 disabled");
    MachineOptions Options = Machine(MachineType::Q35, 128 * M);
    Options.S3Disabled = !Offered;
    HolvastRun Run(Options);
    memset(Run.LockBoxPage, 0x5A, 16);
    Run.SetCmos(0x0F, 0xFE);
    ASSERT_EQ(Run.Run(), EFI_SUCCESS) << Run.Debug();
    EXPECT_TRUE(Run.Machine.Assertions.empty()) << Run.Debug();
    EXPECT_EQ(Run.Machine.Cmos(0x0F), 0);
    if (Offered) {
      EXPECT_EQ(Run.BootMode, 0x11u);
      EXPECT_EQ(Run.Memory, (Range{128 * M - 544 * K, 544 * K}));
      EXPECT_EQ(Run.Resources(kRam), (std::vector<Range>{{0, 640 * K}}));
      EXPECT_TRUE(Run.Allocations().empty()) << "an S3 resume reserves nothing";
      EXPECT_EQ(Run.LockBoxPage[0], 0x5A) << "the lock boxes stay for the resume";
      for (UINTN Token : {2, 4, 6, 11, 12, 13, 14, 15, 16})
        EXPECT_EQ(Run.Tokens.count(Token) && Token != 16, false) << Token;
      EXPECT_EQ(Run.Tokens[16], 32 * G) << "the default is left alone";
      EXPECT_TRUE(Run.HobsOfType(EFI_HOB_TYPE_FV).empty());
      EXPECT_EQ(Run.Machine.Msrs[0x2FF], 0xC06u) << "the MTRRs are set up on resume too";
    } else {
      EXPECT_EQ(Run.BootMode, 0u);
      EXPECT_NE(
          Run.Debug().find("S3 resume requested (CMOS 0x0F = 0xFE) without S3 support: booting normally"),
          std::string::npos);
      EXPECT_EQ(Run.LockBoxPage[0], 0);
      EXPECT_EQ(Run.Resources(kRam), ExpectedRam(Run));
    }
  }
}

// Low memory that leaves no room above the fixed areas stops with a message: -m 16M
// (16 MiB) and -m 20M (exactly 0x1400000), and 21M once S3 takes its share.
TEST(Holvast, TooLittleLowMemoryStops) {
  for (uint64_t Size : {16 * M, 20 * M, 20 * M + 512 * K}) {
    SCOPED_TRACE(Size);
    HolvastRun Run(Machine(MachineType::Pc, Size));
    EXPECT_NE(Run.Run(), EFI_SUCCESS);
    EXPECT_TRUE(Run.Asserted("LowerMemorySize > PermanentMemoryFloor + S3ReservedSize"));
    EXPECT_NE(Run.Debug().find("PublishPeiMemory: low memory ends at 0x"), std::string::npos);
    EXPECT_EQ(Run.Memory.Length, 0u) << "nothing installed";
  }
  HolvastRun Enough(Machine(MachineType::Pc, 21 * M));
  EXPECT_EQ(Enough.Run(), EFI_SUCCESS) << Enough.Debug();
  EXPECT_EQ(Enough.Memory, (Range{0x1400000, 1 * M - 544 * K}));
}

// CMOS 0x34/0x35 = 0x00/0x70: low memory 0x71000000, and on i440FX an UC32 window of
// 2 GiB at 0x80000000.
TEST(Holvast, Uc32BaseRoundsUpToAPowerOfTwoWindow) {
  HolvastRun Run(Machine(MachineType::Pc, 2 * G));
  Run.SetCmos(0x34, 0x00);
  Run.SetCmos(0x35, 0x70);
  ASSERT_EQ(Run.Run(), EFI_SUCCESS) << Run.Debug();
  EXPECT_EQ(Run.Tokens[13], 0x80000000u);
  EXPECT_EQ(Run.Resources(kRam)[1], (Range{1 * M, 0x71000000u - 1 * M}));
  EXPECT_TRUE(Uncached(Run, 0x80000000u));
  EXPECT_FALSE(Uncached(Run, 0x7FFFFFFFu));
}

// The aperture file, the hot-plug end and the address width they give.
TEST(Holvast, ApertureAndAddressWidth) {
  struct Case {
    const char *Name;
    const char *Aperture;  // opt/pavo/X-PciMmio64Mb, nullptr: absent
    uint64_t ReservedEnd;  // etc/reserved-memory-end, 0: absent
    uint64_t Base, Size;   // tokens 15 and 16 (Base 0: not set)
    uint8_t Width;         // 0: the width assertion
  } Cases[] = {
      {"default 32 GiB", nullptr, 0, 32 * G, 32 * G, 36},
      {"1 MiB is raised to 1 GiB", "1", 0, 4 * G, 1 * G, 33 + 3},
      {"blanks and zeros", " \t007", 0, 4 * G, 1 * G, 36},
      {"4 GiB + 1 and 32 GiB", "32768", 4 * G + 1, 32 * G, 32 * G, 36},
      {"2^40", "524288", 4 * G, 512 * G, 512 * G, 40},
      {"2^40 + 1", "524288", 512 * G + 1, 1024 * G, 512 * G, 41},
      {"disabled", "0", 0, 0, 0, 36},
      {"no digits", "abc", 0, 0, 0, 36},
      {"above 48 bits", "1024", 1ull << 48, 0, 0, 0},
      // An aperture placed past the top of the address space stops at the width check
      // instead of wrapping round.
      {"past the top", "1024", 0xFFFFFFFFFFFFF000ull, 0, 0, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    MachineOptions Options = Machine(MachineType::Pc, 128 * M);
    if (C.Aperture) AddFile(Options, "opt/pavo/X-PciMmio64Mb", Text(C.Aperture));
    if (C.ReservedEnd) AddFile(Options, "etc/reserved-memory-end", Le64(C.ReservedEnd));
    HolvastRun Run(Options);
    EFI_STATUS Status = Run.Run();
    if (C.Width == 0) {
      EXPECT_NE(Status, EFI_SUCCESS);
      EXPECT_TRUE(Run.Asserted("mPhysMemAddressWidth <= 48"));
      continue;
    }
    ASSERT_EQ(Status, EFI_SUCCESS) << Run.Debug();
    EXPECT_EQ(Run.Tokens[16], C.Size);
    EXPECT_EQ(Run.Tokens.count(15) ? Run.Tokens[15] : 0, C.Base);
    if (C.Size == 0) {
      EXPECT_NE(Run.Debug().find("GetFirstNonAddress: disabling 64-bit PCI host aperture\n"),
                std::string::npos);
    }
    EXPECT_EQ(Run.HobsOfType(EFI_HOB_TYPE_CPU)[0].Data[0], C.Width);
  }
}

// Malformed files keep the defaults: an aperture of 8 bytes, a reserved end not of 8,
// an e820 not of whole entries (the high memory then comes from CMOS), bad booleans.
TEST(Holvast, MalformedFilesKeepTheDefaults) {
  MachineOptions Options = Machine(MachineType::Q35, 4 * G);
  AddFile(Options, "opt/pavo/X-PciMmio64Mb", Text("1234567\n"));
  AddFile(Options, "etc/reserved-memory-end", {1, 2, 3, 4});
  std::vector<uint8_t> E820 = {1, 2, 3};
  AddFile(Options, "etc/e820", E820);
  AddFile(Options, "opt/pavo/PcdSetNxForStack", Text("maybe"));
  AddFile(Options, "opt/pavo/PcdPropertiesTableEnable", Text("y\r\n"));
  HolvastRun Run(Options);
  ASSERT_EQ(Run.Run(), EFI_SUCCESS) << Run.Debug();
  EXPECT_NE(
      Run.Debug().find("GetFirstNonAddress: ignoring malformed 64-bit PCI host aperture size from fw_cfg\n"),
      std::string::npos);
  EXPECT_EQ(Run.Tokens[16], 32 * G);
  EXPECT_EQ(Run.Tokens[15], 32 * G);
  // q35 4G: 2 GiB low, CMOS high 2 GiB at 4 GiB.
  EXPECT_EQ(Run.Resources(kRam), (std::vector<Range>{{0, 640 * K}, {1 * M, 2 * G - 1 * M}, {4 * G, 2 * G}}));
  EXPECT_EQ(Run.Tokens[4], 1u);
  EXPECT_EQ(Run.Tokens.count(6), 0u);
}

// The hot-plug walk: -smp 2,maxcpus=3 with a boot count of 3 ends with 2 and 3; without
// the modern interface the boot count is the maximum; a zero count takes token 9.
TEST(Holvast, ProcessorCounts) {
  HolvastRun Walk(Machine(MachineType::Pc, 128 * M, 2, 3));
  Walk.Machine.SetFwCfgItem(5, {3, 0});
  ASSERT_EQ(Walk.Run(), EFI_SUCCESS) << Walk.Debug();
  EXPECT_EQ(Walk.Tokens[8], 2u);
  EXPECT_EQ(Walk.Tokens[9], 3u);
  EXPECT_NE(Walk.Debug().find("MaxCpuCountInitialization: QEMU v2.7 reset bug: BootCpuCount=3 Present=2\n"),
            std::string::npos);

  HolvastRun Q35(Machine(MachineType::Q35, 128 * M, 2, 4));
  ASSERT_EQ(Q35.Run(), EFI_SUCCESS);
  EXPECT_EQ(Q35.Tokens[8], 2u);
  EXPECT_EQ(Q35.Tokens[9], 4u);
  EXPECT_NE(Q35.Debug().find("MaxCpuCountInitialization: BootCpuCount=2 mMaxCpuCount=4\n"),
            std::string::npos);

  HolvastRun Unknown(Machine(MachineType::Pc, 128 * M));
  Unknown.Machine.SetFwCfgItem(5, {0, 0});
  ASSERT_EQ(Unknown.Run(), EFI_SUCCESS);
  EXPECT_NE(Unknown.Debug().find("MaxCpuCountInitialization: boot CPU count unavailable\n"),
            std::string::npos);
  EXPECT_EQ(Unknown.Tokens[9], 64u);
}

// Under Xen: the information page's RAM map, the hypercall pages, the version record;
// SEV: the encryption mask from CPUID.
TEST(Holvast, XenAndSev) {
  MachineOptions Options = Machine(MachineType::Pc, 128 * M);
  Options.Xen = true;
  HolvastRun Run(Options);
  Run.Machine.CpuidTable[{0x40000001u, 0}] = {0x0004000Du, 0, 0, 0};  // 4.13
  Run.Machine.CpuidTable[{0x40000002u, 0}] = {2, 0x40000000u, 0, 0};  // 2 pages, MSR 0x40000000
  memcpy(Run.XenPage, "XenHVMPAVO", 10);
  struct __attribute__((packed)) Entry {
    uint64_t Base, Length;
    uint32_t Type;
  } Map[3] = {{0, 0x9F000, 1}, {0xF0000, 0x10000, 2}, {0x100000, 0x7F00000, 1}};
  memcpy(Run.XenPage + 0x100, Map, sizeof Map);
  uint64_t MapAddress = 0x1100;
  uint32_t Count = 3;
  memcpy(Run.XenPage + 0x1C, &MapAddress, 8);
  memcpy(Run.XenPage + 0x24, &Count, 4);
  ASSERT_EQ(Run.Run(), EFI_SUCCESS) << Run.Debug();
  EXPECT_NE(Run.Debug().find("Using memory map provided by Xen\n"), std::string::npos);
  EXPECT_EQ(Run.Resources(kRam), (std::vector<Range>{{0, 0x9F000}, {0x100000, 0x7F00000}}));
  EXPECT_EQ(Run.Resources(kReserved), (std::vector<Range>{{0xFC000000u, 16 * M}}));
  EXPECT_EQ(Run.Tokens[3], 1u);
  EXPECT_EQ(Run.Tokens.count(13), 0u) << "no 32-bit window under Xen";
  EXPECT_EQ(Run.Tokens[11], 0xC000u);
  ASSERT_FALSE(Run.Pages.empty());
  uint64_t Hypercall = Run.Pages[0].Base;
  EXPECT_EQ(Run.Machine.Msrs[0x40000000u], Hypercall + 4096 + 1) << "the last page written";
  EXPECT_NE(Run.Debug().find("Detected Xen version 4.13\n"), std::string::npos);
  auto Guids = Run.HobsOfType(EFI_HOB_TYPE_GUID_EXTENSION);
  bool Found = false;
  for (const Hob &H : Guids) {
    if (memcmp(&H.Name, &kXenInfo, 16) != 0) continue;
    Found = true;
    uint64_t Pages;
    memcpy(&Pages, H.Data.data(), 8);
    EXPECT_EQ(Pages, Hypercall);
    EXPECT_EQ(H.Data[8] | H.Data[9] << 8, 4);
    EXPECT_EQ(H.Data[10] | H.Data[11] << 8, 13);
  }
  EXPECT_TRUE(Found);

  // No signature: the status assertion.
  HolvastRun Unsigned(Options);
  EXPECT_NE(Unsigned.Run(), EFI_SUCCESS);
  EXPECT_NE(Unsigned.Debug().find("ASSERT_EFI_ERROR (Status = Not Found)"), std::string::npos);

  MachineOptions SevOptions = Machine(MachineType::Q35, 128 * M);
  SevOptions.Sev = true;
  HolvastRun Sev(SevOptions);
  ASSERT_EQ(Sev.Run(), EFI_SUCCESS) << Sev.Debug();
  EXPECT_EQ(Sev.Tokens[5], 1ull << 47);
  EXPECT_EQ(Sev.Tokens[7], 4u);
  EXPECT_NE(Sev.Debug().find("SEV is enabled (mask 0x800000000000)\n"), std::string::npos);
}

// The Part's assertions for a boot-services volume off its alignment.
TEST(Holvast, UnalignedBootVolumeStops) {
  HolvastRun Run(Machine(MachineType::Pc, 128 * M));
  auto *Volume = (EFI_FIRMWARE_VOLUME_HEADER *)Run.BootVolume;
  Volume->Attributes = 0x00150000u;  // 2 MiB: 0x900000 is not a multiple
  EXPECT_NE(Run.Run(), EFI_SUCCESS);
  EXPECT_NE(
      Run.Debug().find("Unaligned FvImage found at 0x900000:0xB00000, the required alignment is 0x200000\n"),
      std::string::npos);
  EXPECT_FALSE(Run.Machine.Assertions.empty());
}

// An unknown host bridge is the Part's assertion (on i440FX's path, before any memory
// is described as PCI space).
TEST(Holvast, UnknownHostBridgeStops) {
  MachineOptions Options = Machine(MachineType::Pc, 128 * M);
  Options.HostBridgeDeviceId = 0x7190;
  HolvastRun Run(Options);
  EXPECT_NE(Run.Run(), EFI_SUCCESS);
  EXPECT_TRUE(Run.Asserted("mHostBridgeDevId == 0x1237"));
  EXPECT_TRUE(Run.Resources(kMmio).empty());
}

// The feature-control notification: every processor, the boot processor too when there
// are no others; a failed start-up is returned and writes nothing.
EFI_STATUS gStartupAnswer;
unsigned gStartups;
EFI_STATUS EFIAPI StartupAllAPs(CONST EFI_PEI_SERVICES **, EFI_PEI_MP_SERVICES_PPI *, EFI_AP_PROCEDURE,
                                BOOLEAN SingleThread, UINTN Timeout, VOID *) {
  gStartups++;
  EXPECT_FALSE(SingleThread);
  EXPECT_EQ(Timeout, 0u);
  return gStartupAnswer;
}

TEST(Holvast, FeatureControlOnEveryProcessor) {
  MachineOptions Options = Machine(MachineType::Pc, 128 * M);
  AddFile(Options, "etc/msr_feature_control", Le64(0x100005));
  HolvastRun Run(Options);
  ASSERT_EQ(Run.Run(), EFI_SUCCESS);
  ASSERT_EQ(Run.Notifies.size(), 2u);
  EFI_PEI_MP_SERVICES_PPI Mp{};
  Mp.StartupAllAPs = StartupAllAPs;
  for (EFI_STATUS Answer : {EFI_NOT_STARTED, EFI_SUCCESS, EFI_DEVICE_ERROR}) {
    gStartupAnswer = Answer;
    gStartups = 0;
    Run.Machine.Msrs[0x3A] = 0;
    EFI_STATUS Status =
        Run.Notifies[1]->Notify(nullptr, const_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(Run.Notifies[1]), &Mp);
    EXPECT_EQ(gStartups, 1u);
    EXPECT_EQ(Status, Answer == EFI_DEVICE_ERROR ? EFI_DEVICE_ERROR : EFI_SUCCESS);
    EXPECT_EQ(Run.Machine.Msrs[0x3A], Answer == EFI_DEVICE_ERROR ? 0u : 0x100005u);
  }
}

}  // namespace
