// The MTRR library on the hosted machine: capabilities, the change sequence around every
// write, bad input, the edge cases of the fixed and variable parts, and random maps
// checked by an oracle that decodes the programmed MSRs with the architecture's rules.
#include <Library/MtrrLib.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "PeiMachine.h"

namespace {

using zorn_pei::MachineOptions;
using zorn_pei::PeiMachine;

// Runs the MTRR library against a simulated processor whose MSRs the tests can set and read
// directly. MtrrMachine puts a Recorder between the library and the machine model, so tests can
// check the order of register steps as well as the final values. TypeAt decodes the programmed
// MSRs on its own, and MapMatches compares its answers with a RequestedMap that the test updates
// after each successful call. A further test searches for smaller MTRR sets than the library used.
// The benchmark at the end is disabled by default and only prints figures.
constexpr uint32_t kFixedMsrs[11] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A,
                                     0x26B, 0x26C, 0x26D, 0x26E, 0x26F};
constexpr uint8_t UC = 0, WC = 1, WT = 4, WP = 5, WB = 6;

// Records the steps of the change sequence and every MSR write, passing them on.
struct Recorder {
  // The library calls this copy, whose hooked entries record a step and then call the same entry
  // of Inner, the machine's own model.
  HOST_MACHINE_MODEL Model;
  HOST_MACHINE_MODEL *Inner;
  PeiMachine *Machine;
  std::vector<std::string> Steps;
  unsigned MsrWrites = 0;
};
// The hooks capture nothing and find their recorder here. A second live MtrrMachine would take
// over the recording of the first, so tests keep one at a time.
Recorder *gRecorder = nullptr;

class MtrrMachine {
 public:
  explicit MtrrMachine(uint32_t Vcnt = 8) : Machine_(MachineOptions{}), Scope_(Machine_) {
    // The low byte is the number of variable pairs and bit 8 reports the fixed-range registers;
    // MtrrSupported needs both.
    Machine_.Msrs[0xFE] = 0x500 | Vcnt;
    // Interrupts start enabled, so a test can tell whether the change sequence turned them on
    // again.
    Machine_.Cpu().InterruptFlag = true;
    Rec_.Inner = Machine_.Model();
    Rec_.Machine = &Machine_;
    // The whole model is copied before four entries are replaced; the others go straight to the
    // machine and leave no step.
    Rec_.Model = *Machine_.Model();
    Rec_.Model.WriteMsr = [](VOID *C, UINT32 Index, UINT64 Value) {
      gRecorder->Steps.push_back("msr " + Hex(Index));
      gRecorder->MsrWrites++;
      gRecorder->Inner->WriteMsr(C, Index, Value);
    };
    Rec_.Model.WriteControlRegister = [](VOID *C, UINT8 N, UINT64 Value) {
      // The old value must be read before the write is passed on. A CR3 write that changes nothing
      // is a TLB flush and is recorded as a reload.
      uint64_t Old = gRecorder->Machine->Cpu().Cr[N];
      std::string Step = "cr" + std::to_string(N);
      // Bit 30 of CR0 disables the cache, and bit 7 of CR4 enables global pages.
      if (N == 0) Step += (Value & (1ull << 30)) ? " cd" : " cache";
      if (N == 4) Step += (Value & 0x80) ? " pge" : " nopge";
      if (N == 3 && Value == Old) Step = "cr3 reload";
      gRecorder->Steps.push_back(Step);
      gRecorder->Inner->WriteControlRegister(C, N, Value);
    };
    Rec_.Model.WriteBackInvalidate = [](VOID *C) {
      gRecorder->Steps.push_back("wbinvd");
      gRecorder->Inner->WriteBackInvalidate(C);
    };
    Rec_.Model.WriteInterruptFlag = [](VOID *C, BOOLEAN On) {
      gRecorder->Steps.push_back(On ? "sti" : "cli");
      gRecorder->Inner->WriteInterruptFlag(C, On);
    };
    gRecorder = &Rec_;
    gHostMachineModel = &Rec_.Model;
    // Set on the processor state directly, so it does not show up among the recorded steps.
    Machine_.Cpu().Cr[4] |= 0x80;  // PGE on, so the sequence has something to clear
  }
  ~MtrrMachine() { gRecorder = nullptr; }

  static std::string Hex(uint32_t V) {
    char Text[16];
    std::snprintf(Text, sizeof Text, "%X", V);
    return Text;
  }
  PeiMachine &Machine() { return Machine_; }
  Recorder &Rec() { return Rec_; }
  // Copies just the variable, fixed and default type registers. Tests compare two such copies to
  // show that a failed call left them unchanged.
  std::map<uint32_t, uint64_t> Mtrrs() {
    std::map<uint32_t, uint64_t> Out;
    for (auto &[Index, Value] : Machine_.Msrs) {
      if ((Index >= 0x200 && Index < 0x240) || (Index >= 0x250 && Index <= 0x26F) || Index == 0x2FF) {
        Out[Index] = Value;
      }
    }
    return Out;
  }

 private:
  PeiMachine Machine_;
  zorn_pei::ScopedMachineModel Scope_;
  Recorder Rec_;
};

// ---- The oracle: the type of an address as the processor would decide it.

struct Decoded {
  std::vector<uint64_t> Points;  // addresses where the type may change
};

// Applies the overlap rules to the types of all matching pairs: UC with anything gives UC, and WT
// with WB gives WT. Another mix, such as WC with WB, gives 0xFF, which equals no requested type
// and so fails the comparison.
uint8_t Combine(const std::set<uint8_t> &Types, uint8_t Default) {
  if (Types.empty()) return Default;
  if (Types.count(UC)) return UC;
  if (Types.size() == 1) return *Types.begin();
  if (Types == std::set<uint8_t>{WT, WB}) return WT;
  return 0xFF;  // undefined overlap
}

// With the MTRRs disabled all memory is UC. Below 1 MiB the fixed ranges, when enabled, decide
// alone and the variable pairs are not looked at.
uint8_t TypeAt(PeiMachine &M, uint64_t Address, uint64_t Width = 40) {
  uint64_t Def = M.Msrs[0x2FF];
  if ((Def & (1u << 11)) == 0) return UC;
  if (Address < 0x100000 && (Def & (1u << 10))) {
    static const uint32_t Bases[11] = {0,       0x80000, 0xA0000, 0xC0000, 0xC8000, 0xD0000,
                                       0xD8000, 0xE0000, 0xE8000, 0xF0000, 0xF8000};
    static const uint32_t Sizes[11] = {0x10000, 0x4000, 0x4000, 0x1000, 0x1000, 0x1000,
                                       0x1000,  0x1000, 0x1000, 0x1000, 0x1000};
    // Going down from the highest base, the first one at or below the address is its register. For
    // 0xA5000 that is 0xA0000, and 0x5000 / 0x4000 picks byte 1 of MSR 0x259.
    for (int I = 10; I >= 0; I--) {
      if (Address >= Bases[I]) {
        uint64_t Byte = (Address - Bases[I]) / Sizes[I];
        return (uint8_t)(M.Msrs[kFixedMsrs[I]] >> (8 * Byte));
      }
    }
  }
  uint64_t Valid = ((1ull << Width) - 1) & ~0xFFFull;
  std::set<uint8_t> Types;
  uint32_t Vcnt = M.Msrs[0xFE] & 0xFF;
  for (uint32_t I = 0; I < Vcnt; I++) {
    uint64_t Base = M.Msrs[0x200 + 2 * I], Mask = M.Msrs[0x201 + 2 * I];
    if ((Mask & 0x800) == 0) continue;
    // A pair covers an address when both agree in all bits that the mask selects. A set keeps each
    // type once, so two overlapping WB pairs still count as WB alone.
    if ((Address & Mask & Valid) == (Base & Mask & Valid)) Types.insert((uint8_t)Base);
  }
  return Combine(Types, (uint8_t)(Def & 7));
}

uint32_t ValidPairs(PeiMachine &M) {
  uint32_t N = 0;
  for (uint32_t I = 0; I < (M.Msrs[0xFE] & 0xFF); I++) N += (M.Msrs[0x201 + 2 * I] & 0x800) ? 1 : 0;
  return N;
}

// The requested map: type by start address, gap-free over [0, Limit).
struct RequestedMap {
  std::map<uint64_t, uint8_t> Starts{{0, UC}};
  void Set(uint64_t Base, uint64_t End, uint8_t Type) {
    // The type in force at End is read before the erase, which may remove the entry it comes from.
    // Setting [0x1000, 0x3000) to WB on an all-UC map leaves UC at 0, WB at 0x1000 and UC at
    // 0x3000.
    auto It = std::prev(Starts.upper_bound(End));
    uint8_t After = It->second;
    Starts.erase(Starts.lower_bound(Base), Starts.upper_bound(End));
    Starts[Base] = Type;
    Starts[End] = After;
  }
};

// Compares every piece of the programmed map with the request: between two points from
// the map, the MTRR spans and the fixed bytes the type is constant.
::testing::AssertionResult MapMatches(PeiMachine &M, const RequestedMap &Want, uint64_t Limit) {
  std::set<uint64_t> Points;
  for (auto &[Start, Type] : Want.Starts) Points.insert(Start);
  // 4 KiB is the smallest unit a fixed byte covers, so this step meets every possible change below
  // 1 MiB.
  for (uint64_t A = 0; A < 0x100000; A += 0x1000) Points.insert(A);
  for (uint32_t I = 0; I < (M.Msrs[0xFE] & 0xFF); I++) {
    uint64_t Base = M.Msrs[0x200 + 2 * I] & ~0xFFFull, Mask = M.Msrs[0x201 + 2 * I];
    if ((Mask & 0x800) == 0) continue;
    uint64_t Length = ((~(Mask & ~0xFFFull)) & (Limit - 1)) + 1;
    Points.insert(Base);
    // The type can change again just past the span, so its end is a point too.
    Points.insert(Base + Length);
  }
  for (uint64_t P : Points) {
    // A range that ends at the top of the address space puts a point at Limit itself, where there
    // is nothing to decode.
    if (P >= Limit) continue;
    uint8_t Expected = std::prev(Want.Starts.upper_bound(P))->second;
    uint8_t Got = TypeAt(M, P);
    if (Got != Expected) {
      return ::testing::AssertionFailure()
             << "at " << std::hex << P << " type " << int(Got) << " wanted " << int(Expected);
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(Mtrr, CapabilitiesFromCpuidAndCapabilityMsr) {
  MtrrMachine M;
  EXPECT_TRUE(MtrrSupported());
  EXPECT_EQ(MtrrVariableCount(), 8u);
  M.Machine().Msrs[0xFE] = 0x500 | 10;
  EXPECT_EQ(MtrrVariableCount(), 10u);
  // Takes away one requirement at a time; each alone must make MtrrSupported false.
  M.Machine().Msrs[0xFE] = 0x400 | 8;  // no fixed-range MTRRs
  EXPECT_FALSE(MtrrSupported());
  M.Machine().Msrs[0xFE] = 0x500;  // no variable MTRRs
  EXPECT_FALSE(MtrrSupported());
  EXPECT_EQ(MtrrSetRangeType(0x100000, 0x1000, WB), EFI_UNSUPPORTED);
  M.Machine().Msrs[0xFE] = 0x508;
  M.Machine().CpuidTable[{1, 0}][3] &= ~(1u << 12);
  EXPECT_FALSE(MtrrSupported());
  MTRR_SETTINGS S{};
  // A marker value that MtrrReadAll would overwrite if it read the registers.
  S.MtrrDefType = 0x1234;
  MtrrReadAll(&S);
  EXPECT_EQ(S.MtrrDefType, 0x1234u) << "nothing read without MTRRs";
  MtrrProgramAll(&S);
  // Covers the refused range request as well as MtrrProgramAll, since the recorder has counted
  // from the start of the test.
  EXPECT_EQ(M.Rec().MsrWrites, 0u);

  M.Machine().CpuidTable[{1, 0}][3] |= 1u << 12;
  M.Machine().Msrs[0xFE] = 0x500 | 40;
  EXPECT_EQ(MtrrVariableCount(), 32u) << "more than the record holds is clamped";
  bool Asserted = false;
  for (auto &Line : M.Machine().Assertions)
    Asserted |= Line.find("MtrrCap.Bits.VCNT <=") != std::string::npos;
  EXPECT_TRUE(Asserted);
}

TEST(Mtrr, ProgramAllWrapsWritesInTheChangeSequenceAndCopiesAProcessor) {
  MTRR_SETTINGS Boot{};
  {
    // The inner scope ends this machine before the second one is built, because both use the
    // global recorder.
    MtrrMachine Bsp;
    for (int I = 0; I < 11; I++) Bsp.Machine().Msrs[kFixedMsrs[I]] = 0x0606060606060606ull + I;
    for (int I = 0; I < 8; I++) {
      Bsp.Machine().Msrs[0x200 + 2 * I] = (uint64_t(I + 1) << 32) | WB;
      Bsp.Machine().Msrs[0x201 + 2 * I] = 0xFF00000000ull | 0x800;
    }
    Bsp.Machine().Msrs[0x208] = 0xDEAD;  // beyond what this processor has
    Bsp.Machine().Msrs[0x2FF] = 0xC06;
    MtrrReadAll(&Boot);
    EXPECT_EQ(Boot.Fixed[10], 0x0606060606060606ull + 10);
    EXPECT_EQ(Boot.Mtrr[7].Base, (8ull << 32) | WB);
    EXPECT_EQ(Boot.MtrrDefType, 0xC06u);
  }
  // This processor has ten pairs and the record came from one with eight, so pairs 8 and 9 are
  // loaded from zeroed entries.
  MtrrMachine Ap(10);
  Ap.Machine().Msrs[0x2FF] = 0x0;
  Ap.Machine().Msrs[0x212] = 0x77;  // pair 9: the record's empty entry replaces it
  MtrrProgramAll(&Boot);
  EXPECT_EQ(Ap.Machine().Msrs[0x2FF], 0xC06u);
  EXPECT_EQ(Ap.Machine().Msrs[0x26F], 0x0606060606060606ull + 10);
  EXPECT_EQ(Ap.Machine().Msrs[0x20E], (8ull << 32) | WB);
  EXPECT_EQ(Ap.Machine().Msrs[0x212], 0u);
  EXPECT_TRUE(Ap.Machine().Cpu().InterruptFlag);
  EXPECT_EQ(Ap.Machine().Cpu().Cr[4] & 0x80, 0x80u) << "CR4 restored";
  EXPECT_EQ(Ap.Machine().Cpu().Cr[0] & (3ull << 29), 0u) << "caches on again";

  const auto &S = Ap.Rec().Steps;
  std::vector<std::string> Head(S.begin(), S.begin() + 6);
  // The MTRRs may be disabled only once interrupts and caches are off and the global TLB entries
  // are flushed; any other order fails here.
  EXPECT_EQ(Head,
            (std::vector<std::string>{"cli", "cr0 cd", "wbinvd", "cr4 nopge", "cr3 reload", "msr 2FF"}));
  std::vector<std::string> Tail(S.end() - 6, S.end());
  // The mirror image of the start: the MTRRs come back before the caches do, and interrupts come
  // last.
  EXPECT_EQ(Tail,
            (std::vector<std::string>{"msr 2FF", "cr3 reload", "wbinvd", "cr0 cache", "cr4 pge", "sti"}));
  // One write to disable the MTRRs, 11 fixed registers, two for each of ten pairs and one to
  // enable them again: 33 in all.
  EXPECT_EQ(Ap.Rec().MsrWrites, 1u + 11 + 2 * 10 + 1);
}

struct BadRow {
  const char *Name;
  uint64_t Base, Length;
  uint32_t Type;
  EFI_STATUS Status;
};

TEST(Mtrr, BadRequestsWriteNothing) {
  const uint64_t Limit = 1ull << 40;  // the model's width
  // The wrapping row adds up to an End of 0x1000, which is aligned and within the width, so only
  // the check for End below Base can refuse it. In the row with a bad fixed part, the variable
  // part is worked out first and must still not be written.
  const BadRow Rows[] = {
      {"length 0", 0x100000, 0, WB, EFI_INVALID_PARAMETER},
      {"unaligned base", 0x100800, 0x1000, WB, EFI_UNSUPPORTED},
      {"unaligned end", 0x100000, 0x1800, WB, EFI_UNSUPPORTED},
      {"base beyond width", Limit, 0x1000, WB, EFI_UNSUPPORTED},
      {"end beyond width", Limit - 0x1000, 0x2000, WB, EFI_UNSUPPORTED},
      {"end wraps past 2^64", 0xFFFFF000, ~0ull - 0xFFFFF000 + 1 + 0x1000, WB, EFI_UNSUPPORTED},
      {"type WP", 0x100000, 0x1000, WP, EFI_INVALID_PARAMETER},
      {"reserved type 2", 0x100000, 0x1000, 2, EFI_INVALID_PARAMETER},
      {"reserved type 7", 0x100000, 0x1000, 7, EFI_INVALID_PARAMETER},
      {"type beyond a byte", 0x100000, 0x1000, 0x106, EFI_INVALID_PARAMETER},
      {"fixed start off a byte range", 0xA1000, 0x5F000, UC, EFI_UNSUPPORTED},
      {"fixed end off a byte range", 0x0, 0x1000, UC, EFI_UNSUPPORTED},
      {"fixed and variable, fixed part bad", 0x81000, 0x100000, UC, EFI_UNSUPPORTED},
      {"more MTRRs than VCNT - 2", 0x155555000, 0x2AAAA000, WB, EFI_OUT_OF_RESOURCES},
  };
  for (const BadRow &Row : Rows) {
    MtrrMachine M;
    M.Machine().Msrs[0x2FF] = 0xC00;
    // A valid WB pair over [2 GiB, 4 GiB) gives each refused call something that it could have
    // disturbed.
    M.Machine().Msrs[0x200] = 0x80000000ull | WB;  // something to keep
    M.Machine().Msrs[0x201] = 0xFF80000000ull | 0x800;
    auto Before = M.Mtrrs();
    EXPECT_EQ(MtrrSetRangeType(Row.Base, Row.Length, Row.Type), Row.Status) << Row.Name;
    // Stricter than comparing MSRs: even a sequence that started and put everything back would
    // leave steps.
    EXPECT_EQ(M.Rec().Steps.size(), 0u) << Row.Name << ": no register, no sequence";
    EXPECT_EQ(M.Mtrrs(), Before) << Row.Name;
  }
  MtrrMachine M;
  EXPECT_EQ(MtrrSetRangeType(Limit - 0x1000, 0x1000, UC), EFI_SUCCESS) << "End equal to 2^width";
}

TEST(Mtrr, LegacyHoleTouchesOnlyItsFixedBytes) {
  MtrrMachine M;
  MTRR_SETTINGS All{};
  for (auto &F : All.Fixed) F = 0x0606060606060606ull;
  All.MtrrDefType = 0xC06;
  MtrrProgramAll(&All);
  // Drops the steps of the setup call, so that only the range request is judged.
  M.Rec().Steps.clear();
  M.Rec().MsrWrites = 0;
  ASSERT_EQ(MtrrSetRangeType(0xA0000, 0x60000, UC), EFI_SUCCESS);
  std::set<std::string> Written;
  for (auto &Step : M.Rec().Steps) {
    // The default type register is left out, since the change sequence itself writes it.
    if (Step.rfind("msr ", 0) == 0 && Step != "msr 2FF") Written.insert(Step.substr(4));
  }
  // 0xA0000 is the first address of MSR 0x259, so that register and the eight above it change in
  // full, while 0x250 and 0x258 are not written.
  EXPECT_EQ(Written, (std::set<std::string>{"259", "268", "269", "26A", "26B", "26C", "26D", "26E", "26F"}));
  EXPECT_EQ(M.Machine().Msrs[0x258], 0x0606060606060606ull);
  EXPECT_EQ(M.Machine().Msrs[0x259], 0u);
  EXPECT_EQ(M.Machine().Msrs[0x26F], 0u);
  EXPECT_EQ(ValidPairs(M.Machine()), 0u);

  // The same request again: nothing written, no sequence.
  M.Rec().Steps.clear();
  ASSERT_EQ(MtrrSetRangeType(0xA0000, 0x60000, UC), EFI_SUCCESS);
  EXPECT_TRUE(M.Rec().Steps.empty());
}

TEST(Mtrr, UpperHalfOfFourGigabytesUncachedInOneMtrr) {
  MtrrMachine M;
  M.Machine().Msrs[0x2FF] = 0xC06;
  // The range is 2 GiB long and starts at a multiple of 2 GiB, so a single pair can cover it.
  ASSERT_EQ(MtrrSetRangeType(0x80000000ull, 0x80000000ull, UC), EFI_SUCCESS);
  EXPECT_EQ(ValidPairs(M.Machine()), 1u);
  EXPECT_EQ(M.Machine().Msrs[0x200], 0x80000000ull | UC);
  EXPECT_EQ(M.Machine().Msrs[0x201], 0xFF80000000ull | 0x800);
  // Already so: no write at all.
  M.Rec().Steps.clear();
  // This page lies inside the range that is already UC, so the map edit reports no change and the
  // call succeeds without a write.
  EXPECT_EQ(MtrrSetRangeType(0xC0000000ull, 0x1000, UC), EFI_SUCCESS);
  EXPECT_TRUE(M.Rec().Steps.empty());
}

// A new set that keeps a current pair leaves that pair's MSRs unwritten; pairs the new
// set drops are cleared.
TEST(Mtrr, ReconciliationKeepsIdenticalPairs) {
  MtrrMachine M;
  M.Machine().Msrs[0x2FF] = 0xC06;
  // Pair 1 is used and pair 0 left empty, to show that new entries take the lowest free slot
  // rather than the one after the last pair in use.
  M.Machine().Msrs[0x202] = 0x80000000ull | UC;  // pair 1: UC [2 GiB, 4 GiB)
  M.Machine().Msrs[0x203] = 0xFF80000000ull | 0x800;
  // Together with the old range this makes UC over [2 GiB, 8 GiB). That is 6 GiB, not a power of
  // two, so two pairs are needed and the existing one is among them.
  ASSERT_EQ(MtrrSetRangeType(0x100000000ull, 0x100000000ull, UC), EFI_SUCCESS);
  for (const std::string &Step : M.Rec().Steps) {
    EXPECT_NE(Step, "msr 202");
    EXPECT_NE(Step, "msr 203");
  }
  EXPECT_EQ(ValidPairs(M.Machine()), 2u);
  EXPECT_EQ(M.Machine().Msrs[0x200], 0x100000000ull | UC) << "the first empty slot";
  EXPECT_EQ(M.Machine().Msrs[0x201], 0xFF00000000ull | 0x800);

  // [2 GiB, 8 GiB) back to WB: both pairs go, nothing replaces them.
  ASSERT_EQ(MtrrSetRangeType(0x80000000ull, 0x180000000ull, WB), EFI_SUCCESS);
  EXPECT_EQ(ValidPairs(M.Machine()), 0u);
  EXPECT_EQ(M.Machine().Msrs[0x201], 0u);
  EXPECT_EQ(M.Machine().Msrs[0x203], 0u);
}

// The platform module's sequence for the pc and q35 32-bit MMIO windows.
TEST(Mtrr, PlatformSequenceGoldenValues) {
  struct Row {
    const char *Machine;
    uint64_t Uc32Base;
    std::vector<std::pair<uint64_t, uint64_t>> Pairs;
  };
  const Row Rows[] = {
      {"pc", 0x80000000ull, {{0x80000000ull | UC, 0xFF80000000ull | 0x800}}},
      {"q35", 0xC0000000ull, {{0xC0000000ull | UC, 0xFFC0000000ull | 0x800}}},
  };
  for (const Row &R : Rows) {
    MtrrMachine M;
    MTRR_SETTINGS All{};
    for (auto &F : All.Fixed) F = 0x0606060606060606ull;
    All.MtrrDefType = 0xC06;
    MtrrProgramAll(&All);
    ASSERT_EQ(MtrrSetRangeType(0xA0000, 0x60000, UC), EFI_SUCCESS) << R.Machine;
    // For q35 the length is 0x40000000, so the mask becomes 0xFFC0000000 instead of the
    // 0xFF80000000 of pc.
    ASSERT_EQ(MtrrSetRangeType(R.Uc32Base, 0x100000000ull - R.Uc32Base, UC), EFI_SUCCESS) << R.Machine;
    EXPECT_EQ(M.Machine().Msrs[0x2FF], 0xC06u);
    EXPECT_EQ(M.Machine().Msrs[0x250], 0x0606060606060606ull);
    EXPECT_EQ(M.Machine().Msrs[0x258], 0x0606060606060606ull);
    // The second request lies far above 1 MiB and must leave the fixed bytes of the first one in
    // place.
    EXPECT_EQ(M.Machine().Msrs[0x259], 0u);
    for (size_t I = 0; I < R.Pairs.size(); I++) {
      EXPECT_EQ(M.Machine().Msrs[0x200 + 2 * I], R.Pairs[I].first) << R.Machine;
      EXPECT_EQ(M.Machine().Msrs[0x201 + 2 * I], R.Pairs[I].second) << R.Machine;
    }
    EXPECT_EQ(ValidPairs(M.Machine()), R.Pairs.size()) << R.Machine;
  }
}

// Random sequences of requests: the programmed map always equals the requested one,
// at most VCNT - 2 pairs are used, and a failed call changes no MSR.
TEST(Mtrr, RandomRequestsMatchTheOracle) {
  const uint64_t Limit = 1ull << 40;
  const uint8_t Types[] = {UC, WC, WT, WB};
  for (uint32_t Vcnt : {8u, 10u}) {
    // A fixed seed for each pair count makes a failing sequence repeat on the next run.
    std::mt19937_64 Rng(0x5EED + Vcnt);
    for (int Sequence = 0; Sequence < 20; Sequence++) {
      MtrrMachine M(Vcnt);
      RequestedMap Want;
      int Successes = 0, Failures = 0;
      for (int Call = 0; Call < 12; Call++) {
        uint32_t Shift = 12 + Rng() % 26;  // the granule of this request
        uint64_t Granule = 1ull << Shift;
        // Bases stay in the lowest quarter of the address space, below 2^38, and are multiples of
        // the granule.
        uint64_t Base = (Rng() % (Limit / Granule / 4)) * Granule;
        // These bases are multiples of 4 KiB only, so many fall inside a larger fixed byte range
        // and the call returns EFI_UNSUPPORTED, which the failure branch accepts.
        if (Rng() % 4 == 0) Base = (Rng() % 256) * 0x1000;  // the fixed area now and then
        uint64_t Length = (1 + Rng() % 8) * Granule;
        // A base of 2^37 with eight granules of 2^37 would end past 2^40, so the length is cut to
        // reach just the limit.
        if (Base + Length > Limit) Length = Limit - Base;
        uint8_t Type = Types[Rng() % 4];
        if (Base < 0x100000 && Base + Length > 0x100000) Type = Types[Rng() % 2 ? 0 : 3];
        auto Before = M.Mtrrs();
        EFI_STATUS Status = MtrrSetRangeType(Base, Length, Type);
        if (Status == EFI_SUCCESS) {
          Successes++;
          // The model changes only after a success, so the effects of all earlier calls are
          // checked again each time.
          Want.Set(Base, Base + Length, Type);
          ASSERT_LE(ValidPairs(M.Machine()), Vcnt - 2);
          ASSERT_TRUE(MapMatches(M.Machine(), Want, Limit))
              << "VCNT " << Vcnt << " sequence " << Sequence << " call " << Call;
        } else {
          Failures++;
          ASSERT_TRUE(Status == EFI_OUT_OF_RESOURCES || Status == EFI_UNSUPPORTED) << Status;
          ASSERT_EQ(M.Mtrrs(), Before);
        }
      }
      // Guards against a sequence in which every call failed and no map was ever compared.
      EXPECT_GT(Successes, 0);
      (void)Failures;
    }
  }
}

// Small maps on a coarse grid: a search over every set of aligned power-of-two MTRRs
// finds none smaller than what the library programmed.
TEST(Mtrr, CountIsLeastOnSmallMaps) {
  constexpr uint64_t Width = 40, Limit = 1ull << Width;
  constexpr int Cells = 8;
  // Each of the eight cells is 2^37 bytes, so a map is just eight types and an MTRR covers 1, 2, 4
  // or 8 aligned cells.
  constexpr uint64_t Cell = Limit / Cells;
  struct Candidate {
    int First, Count;
    uint8_t Type;
  };
  std::mt19937_64 Rng(0xB00F);
  const uint8_t Types[] = {UC, WT, WB, WC};
  int Checked = 0;
  for (int Case = 0; Case < 60; Case++) {
    MtrrMachine M(10);
    uint8_t Default = Rng() % 2 ? WB : UC;
    M.Machine().Msrs[0x2FF] = 0xC00 | Default;
    // The multiplication copies the type into all eight bytes: WB gives 0x0606060606060606. The
    // area below 1 MiB thus starts with the same type as the rest of the map.
    for (uint32_t Msr : kFixedMsrs) M.Machine().Msrs[Msr] = 0x0101010101010101ull * Default;
    // Up to six ranges over whole cells, WC only with UC so every map is reachable.
    bool UseWc = Rng() % 4 == 0;
    std::vector<uint8_t> Want(Cells, Default);
    RequestedMap Map;
    Map.Starts = {{0, Default}};
    int Ranges = 1 + Rng() % 6;
    bool Failed = false;
    for (int R = 0; R < Ranges; R++) {
      // Count is limited by the cells left after First, so a range never passes the last cell.
      int First = Rng() % Cells, Count = 1 + Rng() % (Cells - First);
      uint8_t Type = UseWc ? (Rng() % 2 ? WC : UC) : Types[Rng() % 3];
      if (UseWc && Default == WB) Type = WB;
      if (MtrrSetRangeType(First * Cell, Count * Cell, Type) != EFI_SUCCESS) {
        Failed = true;
        break;
      }
      Map.Set(First * Cell, (First + Count) * Cell, Type);
      for (int C = First; C < First + Count; C++) Want[C] = Type;
    }
    // A case that ran out of MTRRs has no result to compare. It is not counted in Checked, and the
    // check at the end of the test requires more than 30 that were.
    if (Failed) continue;
    ASSERT_TRUE(MapMatches(M.Machine(), Map, Limit));
    uint32_t Used = ValidPairs(M.Machine());

    std::vector<Candidate> Candidates;
    std::set<uint8_t> Present(Want.begin(), Want.end());
    // UC wins over every other type, so it can cut a hole into a larger range. It stays a
    // candidate even when no cell of the wanted map is UC.
    Present.insert(UC);
    // Sizes 8, 4, 2 and 1 give 1 + 2 + 4 + 8 = 15 aligned blocks for each type.
    for (int Size = Cells; Size >= 1; Size /= 2) {
      for (int First = 0; First < Cells; First += Size) {
        for (uint8_t T : Present) Candidates.push_back({First, Size, T});
      }
    }
    // Collects, for each cell, the types of all picked blocks over it and lets Combine decide, so
    // overlapping picks follow the same rules as in TypeAt.
    auto Works = [&](const std::vector<int> &Pick) {
      for (int C = 0; C < Cells; C++) {
        std::set<uint8_t> Over;
        for (int P : Pick) {
          if (C >= Candidates[P].First && C < Candidates[P].First + Candidates[P].Count)
            Over.insert(Candidates[P].Type);
        }
        if (Combine(Over, Default) != Want[C]) return false;
      }
      return true;
    };
    // Every set smaller than Used fails.
    std::vector<int> Pick;
    bool Smaller = false;
    std::function<void(size_t, size_t)> Search = [&](size_t From, size_t Left) {
      if (Smaller) return;
      // The set is tried before the depth is checked, so every size from the empty set up to the
      // limit is covered.
      if (Works(Pick)) {
        Smaller = true;
        return;
      }
      if (Left == 0) return;
      for (size_t I = From; I < Candidates.size() && !Smaller; I++) {
        Pick.push_back((int)I);
        // Going on from I + 1 keeps picks in ascending order, so each set is tried once and not in
        // every order.
        Search(I + 1, Left - 1);
        Pick.pop_back();
      }
    };
    // With no pair in use nothing can be smaller, and Used - 1 would wrap to a huge depth.
    if (Used > 0) Search(0, Used - 1);
    EXPECT_FALSE(Smaller) << "case " << Case << ": " << Used << " MTRRs, fewer suffice";
    Checked++;
  }
  EXPECT_GT(Checked, 30);
}

}  // namespace

// Figures, not checks: run with --gtest_also_run_disabled_tests. Time per call by the
// number of ranges in the resulting map, the share of calls out of MTRRs at VCNT 8, and
// the deepest stack a call used (measured on a painted stack of its own thread).
struct BenchFigures {
  std::map<size_t, std::pair<double, unsigned>> ByRanges;  // total microseconds, calls
  unsigned Calls = 0, OutOfResources = 0;
};

void *BenchThread(void *Argument) {
  auto &F = *static_cast<BenchFigures *>(Argument);
  std::mt19937_64 Rng(10000);
  const uint8_t Types[] = {UC, WC, WT, WB};
  const uint64_t Limit = 1ull << 40;
  for (int Map = 0; Map < 1000; Map++) {
    MtrrMachine M(8);
    RequestedMap Want;
    for (int Call = 0; Call < 10; Call++) {
      uint64_t Granule = 1ull << (12 + Rng() % 26);
      uint64_t Base = (Rng() % (Limit / Granule / 4)) * Granule;
      uint64_t Length = (1 + Rng() % 8) * Granule;
      // Keeps requests out of the fixed ranges, so the figures are about the variable MTRR
      // computation.
      if (Base < 0x100000) Base = 0x100000;
      uint8_t Type = Types[Rng() % 4];
      // Only the library call lies between the two clock readings; drawing the request and
      // updating the map are not timed.
      auto Start = std::chrono::steady_clock::now();
      EFI_STATUS Status = MtrrSetRangeType(Base, Length, Type);
      double Micro =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - Start).count();
      F.Calls++;
      if (Status == EFI_OUT_OF_RESOURCES) F.OutOfResources++;
      if (Status == EFI_SUCCESS) Want.Set(Base, Base + Length, Type);
      // The size is taken after the update, so a failed call counts under the unchanged map.
      // Neighbouring entries of equal type are not merged and count separately.
      auto &Bucket = F.ByRanges[Want.Starts.size()];
      Bucket.first += Micro;
      Bucket.second++;
    }
  }
  return nullptr;
}

TEST(Mtrr, DISABLED_Benchmark) {
  constexpr size_t StackSize = 1 << 20;
  // Every byte gets a known value before the thread starts, so bytes that later differ show how
  // far the stack was used.
  std::vector<uint8_t> Stack(StackSize, 0xA5);
  pthread_attr_t Attr;
  pthread_attr_init(&Attr);
  pthread_attr_setstack(&Attr, Stack.data(), StackSize);
  BenchFigures F;
  pthread_t Thread;
  ASSERT_EQ(pthread_create(&Thread, &Attr, BenchThread, &F), 0);
  // The figures and the stack may be read only once the thread has ended.
  pthread_join(Thread, nullptr);
  // The stack grows down from the high end, so the bytes never reached are at the start of the
  // buffer. The first changed byte marks the deepest point.
  size_t Untouched = 0;
  while (Untouched < StackSize && Stack[Untouched] == 0xA5) Untouched++;
  std::printf("calls %u, out of resources at VCNT 8: %.1f%%\n", F.Calls, 100.0 * F.OutOfResources / F.Calls);
  std::printf("deepest stack of the thread (test harness included): %zu bytes\n", StackSize - Untouched);
  for (auto &[Ranges, Bucket] : F.ByRanges) {
    std::printf("map ranges %2zu: %6u calls, %8.1f us per call\n", Ranges, Bucket.second,
                Bucket.first / Bucket.second);
  }
}
