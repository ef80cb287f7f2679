// MTRR access: capabilities, read-all and program-all inside the change sequence, and
// setting one range's type over the fixed and variable MTRRs.
#include <Library/CpuRoutines.h>
#include <Library/IoLib.h>
#include <Library/ProcessorLib.h>

#include "MtrrInternal.h"

#ifndef DEBUG_CACHE
// Reads, programs and edits the MTRRs of the current processor. To set a range, SetRangeType reads
// all registers, turns the valid variable pairs into an address map, edits that map and has
// LeastMtrrs find the pairs for it, while the fixed-range bytes are edited in a copy. Registers
// are written only once both parts have succeeded, between PreChange and PostChange.
// MtrrProgramAll uses the same bracket to load a whole record. The two calls must be paired,
// because PreChange leaves interrupts, caches and MTRRs off.
#define DEBUG_CACHE 0x00200000u
#endif

using mtrr::MemoryRange;
using mtrr::VariableMtrr;

namespace {

constexpr UINT32 kCpuidMtrr = 1u << 12;
constexpr UINT64 kCapFixed = 1u << 8;
constexpr UINT64 kDefFixedEnable = 1u << 10;
constexpr UINT64 kDefEnable = 1u << 11;
constexpr UINT64 kMaskValid = 1u << 11;
constexpr UINT64 kCr4Pge = 1u << 7;
// Held back from the count given to LeastMtrrs: with 8 pairs, a new set may use at most 6.
constexpr UINT32 kReservedVariableMtrrs = 2;
constexpr UINT64 kPage = 0x1000;

// One MSR holds eight type bytes, the lowest byte for the lowest addresses. The first row thus
// covers 8 * 0x10000 = 0x80000 bytes, which is where the second row begins.
struct FixedMtrr {
  UINT32 Msr;
  UINT32 BaseAddress;
  UINT32 Length;  // of one byte's range
};
// Rows must stay in ascending order without gaps up to 1 MiB: FixedChange moves from one row to
// the next by address, and DumpRanges asserts that each row starts where the last one ended.
constexpr FixedMtrr kFixedTable[MTRR_NUMBER_OF_FIXED_MTRR] = {
    {0x250, 0x00000, 0x10000}, {0x258, 0x80000, 0x4000}, {0x259, 0xA0000, 0x4000}, {0x268, 0xC0000, 0x1000},
    {0x269, 0xC8000, 0x1000},  {0x26A, 0xD0000, 0x1000}, {0x26B, 0xD8000, 0x1000}, {0x26C, 0xE0000, 0x1000},
    {0x26D, 0xE8000, 0x1000},  {0x26E, 0xF0000, 0x1000}, {0x26F, 0xF8000, 0x1000}};

struct AddressMasks {
  UINT64 ValidBits;     // 2^width - 1
  UINT64 ValidAddress;  // the same with bits 11:0 cleared
};

// The highest extended leaf is asked for first, since the width leaf may not exist; 36 bits then
// stands. A width of 40 gives ValidBits 0xFFFFFFFFFF and ValidAddress 0xFFFFFFF000.
AddressMasks Masks() {
  UINT32 Max = 0, Eax = 0;
  AsmCpuid(0x80000000u, &Max, NULL, NULL, NULL);
  UINT32 Width = 36;
  if (Max >= 0x80000008u) {
    AsmCpuid(0x80000008u, &Eax, NULL, NULL, NULL);
    Width = Eax & 0xFF;
    if (Width < 36 || Width > 52) Width = 36;  // a nonsense width: the architectural floor
  }
  UINT64 Bits = (1ull << Width) - 1;
  return {Bits, Bits & ~0xFFFull};
}

struct ChangeContext {
  BOOLEAN InterruptState;
  UINTN Cr4;
};

// The order matters. Interrupts go off first so that no handler runs with caches off, and the
// caches are off before the memory types change. Clearing PGE before the TLB flush makes it drop
// global entries too. The MTRRs are disabled last, just before the caller writes them.
VOID PreChange(ChangeContext &Context) {
  Context.InterruptState = InterruptsSaveAndDisable();
  CacheDisable();
  Context.Cr4 = AsmReadCr4();
  AsmWriteCr4(Context.Cr4 & ~kCr4Pge);
  TlbFlush();
  // Only the enable bit is cleared. The default type and the fixed-range enable stay in the
  // register, so PostChange can build its value from what it reads back.
  AsmWriteMsr64(MSR_MTRR_DEF_TYPE, AsmReadMsr64(MSR_MTRR_DEF_TYPE) & ~kDefEnable);
}

// DefType is written as it stands when given, else FE and E are set on the current one.
VOID PostChange(ChangeContext &Context, CONST UINT64 *DefType) {
  // Undoes PreChange in reverse: MTRRs on, stale translations flushed, caches on, then CR4 with
  // its old PGE bit, and interrupts last.
  UINT64 Value = DefType ? *DefType : AsmReadMsr64(MSR_MTRR_DEF_TYPE) | kDefFixedEnable | kDefEnable;
  AsmWriteMsr64(MSR_MTRR_DEF_TYPE, Value);
  TlbFlush();
  CacheEnable();
  AsmWriteCr4(Context.Cr4);
  InterruptsRestore(Context.InterruptState);
}

UINT32 VariableCountOf(UINT64 Cap) {
  UINT32 Count = (UINT32)(Cap & 0xFF);
  ASSERT_TEXT(Count <= MTRR_NUMBER_OF_VARIABLE_MTRR,
              "MtrrCap.Bits.VCNT <= (sizeof (((MTRR_VARIABLE_SETTINGS *) 0)->Mtrr) / sizeof "
              "((((MTRR_VARIABLE_SETTINGS *) 0)->Mtrr)[0]))");
  // The clamp still holds where the assertion returns: callers use the count to index arrays of
  // MTRR_NUMBER_OF_VARIABLE_MTRR entries.
  return Count > MTRR_NUMBER_OF_VARIABLE_MTRR ? MTRR_NUMBER_OF_VARIABLE_MTRR : Count;
}

CONST CHAR8 *TypeName(UINT32 Type) {
  switch (Type) {
    case MTRR_CACHE_UNCACHEABLE:
      return "UC";
    case MTRR_CACHE_WRITE_COMBINING:
      return "WC";
    case MTRR_CACHE_WRITE_THROUGH:
      return "WT";
    case MTRR_CACHE_WRITE_PROTECTED:
      return "WP";
    case MTRR_CACHE_WRITE_BACK:
      return "WB";
    default:
      return "R*";
  }
}

// The effective map of the variable MTRRs over the default type: WB first, then the
// other types but UC, then UC, so UC wins over everything and WT over WB.
RETURN_STATUS ApplyVariables(CONST VariableMtrr *Mtrrs, UINT32 Count, UINT64 Limit, UINT8 DefaultType,
                             MemoryRange *Ranges, UINT32 *RangeCount) {
  // RangeListSetType needs a gap-free map, so it starts as one range of the default type over the
  // whole address space.
  Ranges[0] = {0, Limit, DefaultType};
  *RangeCount = 1;
  for (UINT32 Pass = 0; Pass < 3; Pass++) {
    for (UINT32 Index = 0; Index < Count; Index++) {
      CONST VariableMtrr &M = Mtrrs[Index];
      if (M.Length == 0) continue;
      BOOLEAN Wb = M.Type == MTRR_CACHE_WRITE_BACK, Uc = M.Type == MTRR_CACHE_UNCACHEABLE;
      if ((Pass == 0 && !Wb) || (Pass == 1 && (Wb || Uc)) || (Pass == 2 && !Uc)) continue;
      // The first test keeps Limit - BaseAddress from wrapping in the second. An entry that
      // reaches past Limit is left out of the map.
      if (M.BaseAddress >= Limit || M.Length > Limit - M.BaseAddress) continue;
      RETURN_STATUS Status =
          mtrr::RangeListSetType(Ranges, RangeCount, mtrr::kRangeCapacity, M.BaseAddress, M.Length, M.Type);
      // EFI_ALREADY_STARTED only says that the span has this type already, so the loop goes on.
      if (Status == EFI_OUT_OF_RESOURCES) return Status;
    }
  }
  return EFI_SUCCESS;
}

// Current variable pairs as ranges; an invalid pair gives an empty entry.
VOID RangesFromVariables(CONST MTRR_VARIABLE_SETTING *Pairs, UINT32 Count, CONST AddressMasks &M,
                         VariableMtrr *Out) {
  for (UINT32 Index = 0; Index < Count; Index++) {
    if ((Pairs[Index].Mask & kMaskValid) == 0) {
      Out[Index] = {0, 0, 0};
      continue;
    }
    // The length is the inverted mask plus one. With a width of 40, mask 0xFF80000800 loses its
    // valid bit, inverts to 0x7FFFFFFF within the width, and gives 0x80000000, or 2 GiB.
    Out[Index] = {Pairs[Index].Base & M.ValidAddress,
                  ((~(Pairs[Index].Mask & M.ValidAddress)) & M.ValidBits) + 1,
                  (UINT32)(Pairs[Index].Base & 0xFF)};
  }
}

// New fixed-range values for [Base, min(End, 1 MiB)); RETURN_UNSUPPORTED off the
// byte-range boundaries.
RETURN_STATUS FixedChange(UINT64 Base, UINT64 End, UINT32 Type, UINT64 *Values, UINT64 *Changed) {
  if (End > mtrr::kFixedEnd) End = mtrr::kFixedEnd;
  for (UINT32 Msr = 0; Msr < MTRR_NUMBER_OF_FIXED_MTRR && Base < End; Msr++) {
    CONST FixedMtrr &F = kFixedTable[Msr];
    UINT64 MsrEnd = F.BaseAddress + 8ull * F.Length;
    // Skips rows that end at or below Base. Once a row is done, Base moves to Stop, so a longer
    // range goes on at the first byte of the next row.
    if (Base >= MsrEnd) continue;
    if ((Base - F.BaseAddress) % F.Length != 0) return EFI_UNSUPPORTED;
    UINT64 Stop = End < MsrEnd ? End : MsrEnd;
    if ((Stop - F.BaseAddress) % F.Length != 0) return EFI_UNSUPPORTED;
    // For [0x84000, 0x8C000) in the row at 0x80000 with 0x4000 per byte, First is 1 and Last is 3,
    // so bytes 1 and 2 change.
    UINT32 First = (UINT32)((Base - F.BaseAddress) / F.Length);
    UINT32 Last = (UINT32)((Stop - F.BaseAddress) / F.Length);
    for (UINT32 Byte = First; Byte < Last; Byte++) {
      UINT64 ByteMask = 0xFFull << (8 * Byte);
      UINT64 Want = (UINT64)Type << (8 * Byte);
      // Only bytes that differ enter Changed, so a request that is already met leads to no
      // register write.
      if ((Values[Msr] & ByteMask) != Want) {
        Values[Msr] = (Values[Msr] & ~ByteMask) | Want;
        Changed[Msr] |= ByteMask;
      }
    }
    Base = Stop;
  }
  return EFI_SUCCESS;
}

VOID DumpSettings(CONST MTRR_SETTINGS &S, UINT32 VariableCount) {
  DEBUG((DEBUG_CACHE, "MTRR Settings:\n"));
  DEBUG((DEBUG_CACHE, "MTRR Default Type: %016lx\n", S.MtrrDefType));
  for (UINT32 Index = 0; Index < MTRR_NUMBER_OF_FIXED_MTRR; Index++) {
    DEBUG((DEBUG_CACHE, "Fixed MTRR[%02d]   : %016lx\n", Index, S.Fixed[Index]));
  }
  BOOLEAN Any = FALSE;
  for (UINT32 Index = 0; Index < VariableCount; Index++) {
    if ((S.Mtrr[Index].Mask & kMaskValid) == 0) continue;
    Any = TRUE;
    DEBUG((DEBUG_CACHE, "Variable MTRR[%02d]: Base=%016lx Mask=%016lx\n", Index, S.Mtrr[Index].Base,
           S.Mtrr[Index].Mask));
  }
  if (!Any) DEBUG((DEBUG_CACHE, "Variable MTRR    : None.\n"));
}

// The effective map: runs of equal fixed bytes below 1 MiB, then the variable map.
VOID DumpRanges(CONST MTRR_SETTINGS &S, UINT32 VariableCount) {
  DEBUG((DEBUG_CACHE, "Memory Ranges:\n"));
  UINT64 Base = 0, RunStart = 0;
  UINT32 RunType = (UINT32)(S.Fixed[0] & 0xFF);
  for (UINT32 MsrIndex = 0; MsrIndex < MTRR_NUMBER_OF_FIXED_MTRR; MsrIndex++) {
    ASSERT_TEXT(Base == kFixedTable[MsrIndex].BaseAddress,
                "Base == mMtrrLibFixedMtrrTable[MsrIndex].BaseAddress");
    // Base advances in the loop header so that it also moves on when the body skips a byte of the
    // same type. RunType carries over from one MSR to the next, so a run can span several of them.
    for (UINT32 Byte = 0; Byte < 8; Byte++, Base += kFixedTable[MsrIndex].Length) {
      UINT32 ByteType = (UINT32)((S.Fixed[MsrIndex] >> (8 * Byte)) & 0xFF);
      if (ByteType == RunType) continue;
      DEBUG((DEBUG_CACHE, "%a:%016lx-%016lx\n", TypeName(RunType), RunStart, Base - 1));
      RunStart = Base;
      RunType = ByteType;
    }
  }
  ASSERT_TEXT(Base == 0x00100000, "Base == 0x00100000");
  DEBUG((DEBUG_CACHE, "%a:%016lx-%016lx\n", TypeName(RunType), RunStart, Base - 1));

  AddressMasks M = Masks();
  VariableMtrr Current[MTRR_NUMBER_OF_VARIABLE_MTRR];
  RangesFromVariables(S.Mtrr, VariableCount, M, Current);
  MemoryRange Ranges[mtrr::kRangeCapacity];
  UINT32 Count = 0;
  if (ApplyVariables(Current, VariableCount, M.ValidBits + 1, (UINT8)(S.MtrrDefType & 0x7), Ranges, &Count) !=
      EFI_SUCCESS) {
    return;
  }
  for (UINT32 Index = 0; Index < Count; Index++) {
    UINT64 Start = Ranges[Index].BaseAddress, End = Start + Ranges[Index].Length;
    // Addresses below 1 MiB were printed from the fixed bytes above. A range that crosses the
    // boundary is cut to its upper part.
    if (End <= mtrr::kFixedEnd) continue;
    if (Start < mtrr::kFixedEnd) Start = mtrr::kFixedEnd;
    DEBUG((DEBUG_CACHE, "%a:%016lx-%016lx\n", TypeName(Ranges[Index].Type), Start, End - 1));
  }
}

// The checks run in a fixed order that decides the status: support, zero length, wrap, alignment
// and width, then type. WP is refused although the registers can hold it. Each return before the
// write loops leaves the registers as they were.
RETURN_STATUS SetRangeType(UINT64 Base, UINT64 Length, UINT32 Type) {
  if (!MtrrSupported()) return EFI_UNSUPPORTED;
  AddressMasks M = Masks();
  UINT64 Limit = M.ValidBits + 1;
  if (Length == 0) return EFI_INVALID_PARAMETER;
  UINT64 End = Base + Length;
  // A wrapped End would pass the width check below.
  if (End < Base) return EFI_UNSUPPORTED;
  // End is exclusive and may equal Limit, so the last page of the address space can be set.
  if ((Base & (kPage - 1)) != 0 || Base >= Limit || (End & (kPage - 1)) != 0 || End > Limit) {
    return EFI_UNSUPPORTED;
  }
  if (Type != MTRR_CACHE_UNCACHEABLE && Type != MTRR_CACHE_WRITE_COMBINING &&
      Type != MTRR_CACHE_WRITE_THROUGH && Type != MTRR_CACHE_WRITE_BACK) {
    return EFI_INVALID_PARAMETER;
  }

  MTRR_SETTINGS Old;
  MtrrReadAll(&Old);
  UINT32 VariableCount = VariableCountOf(AsmReadMsr64(MSR_MTRR_CAP));
  UINT32 FirmwareCount = VariableCount > kReservedVariableMtrrs ? VariableCount - kReservedVariableMtrrs : 0;
  BOOLEAN Modified[MTRR_NUMBER_OF_VARIABLE_MTRR] = {};
  MTRR_VARIABLE_SETTING NewPairs[MTRR_NUMBER_OF_VARIABLE_MTRR];
  // Starts as a copy of the current pairs; entries that change are marked in Modified, and only
  // those are written.
  for (UINT32 Index = 0; Index < VariableCount; Index++) NewPairs[Index] = Old.Mtrr[Index];

  if (End > mtrr::kFixedEnd) {
    VariableMtrr Current[MTRR_NUMBER_OF_VARIABLE_MTRR];
    RangesFromVariables(Old.Mtrr, VariableCount, M, Current);
    MemoryRange Ranges[mtrr::kRangeCapacity];
    UINT32 RangeCount = 0;
    UINT8 DefaultType = (UINT8)(Old.MtrrDefType & 0x7);
    RETURN_STATUS Status = ApplyVariables(Current, VariableCount, Limit, DefaultType, Ranges, &RangeCount);
    if (Status == EFI_SUCCESS) {
      // LeastMtrrs ignores types below 1 MiB, so one UC range there replaces whatever pieces the
      // list held. The status is not read, since a map that is already UC there returns
      // EFI_ALREADY_STARTED.
      mtrr::RangeListSetType(Ranges, &RangeCount, mtrr::kRangeCapacity, 0, mtrr::kFixedEnd,
                             MTRR_CACHE_UNCACHEABLE);
      // For a request that crosses 1 MiB, the variable MTRRs take only the upper part; FixedChange
      // below handles the rest.
      UINT64 VariableBase = Base < mtrr::kFixedEnd ? mtrr::kFixedEnd : Base;
      Status = mtrr::RangeListSetType(Ranges, &RangeCount, mtrr::kRangeCapacity, VariableBase,
                                      End - VariableBase, Type);
    }
    if (Status == EFI_SUCCESS) {
      VariableMtrr Wanted[MTRR_NUMBER_OF_VARIABLE_MTRR];
      UINT32 WantedCount = 0;
      Status = mtrr::LeastMtrrs(Ranges, RangeCount, Limit, DefaultType, Wanted, FirmwareCount, &WantedCount);
      if (Status != EFI_SUCCESS) return Status;
      // A current pair identical to a wanted entry stays; every other one is replaced.
      for (UINT32 Slot = 0; Slot < VariableCount; Slot++) {
        if (Current[Slot].Length == 0) continue;
        UINT32 Match = WantedCount;
        for (UINT32 Index = 0; Index < WantedCount; Index++) {
          if (Wanted[Index].BaseAddress == Current[Slot].BaseAddress &&
              Wanted[Index].Length == Current[Slot].Length && Wanted[Index].Type == Current[Slot].Type) {
            Match = Index;
            break;
          }
        }
        if (Match < WantedCount) {
          // The last entry fills the gap, so the first WantedCount entries are those that still
          // need a slot, and no wanted entry is matched twice.
          Wanted[Match] = Wanted[--WantedCount];
        } else {
          NewPairs[Slot] = {0, 0};
          // A zero length marks the slot as free for the placement loop below, which may fill it
          // again. If it stays free, the zeroed pair is written and the MTRR is off.
          Current[Slot].Length = 0;
          Modified[Slot] = TRUE;
        }
      }
      UINT32 Slot = 0;
      for (UINT32 Index = 0; Index < WantedCount; Index++) {
        while (Slot < VariableCount && Current[Slot].Length != 0) Slot++;
        ASSERT_TEXT(Slot < VariableCount, "DstIndex < DstMtrrCount");
        if (Slot >= VariableCount) return EFI_OUT_OF_RESOURCES;
        // The reverse of RangesFromVariables: with a width of 40, a length of 0x80000000 gives
        // mask 0xFF80000000, and the valid bit makes it 0xFF80000800.
        NewPairs[Slot] = {(Wanted[Index].BaseAddress & M.ValidAddress) | Wanted[Index].Type,
                          (M.ValidAddress & ~(Wanted[Index].Length - 1)) | kMaskValid};
        Current[Slot].Length = Wanted[Index].Length;
        Modified[Slot] = TRUE;
        Slot++;
      }
    } else if (Status != EFI_ALREADY_STARTED) {
      // EFI_ALREADY_STARTED does not come here: the variable part needs no change then, but the
      // fixed part may still need one.
      return Status;
    }
  }

  UINT64 Fixed[MTRR_NUMBER_OF_FIXED_MTRR];
  UINT64 Changed[MTRR_NUMBER_OF_FIXED_MTRR] = {};
  for (UINT32 Index = 0; Index < MTRR_NUMBER_OF_FIXED_MTRR; Index++) Fixed[Index] = Old.Fixed[Index];
  if (Base < mtrr::kFixedEnd) {
    RETURN_STATUS Status = FixedChange(Base, End, Type, Fixed, Changed);
    if (Status != EFI_SUCCESS) return Status;
  }

  // Everything is decided: only now touch the registers.
  BOOLEAN Started = FALSE;
  ChangeContext Context;
  for (UINT32 Index = 0; Index < MTRR_NUMBER_OF_FIXED_MTRR; Index++) {
    if (Changed[Index] == 0) continue;
    // The sequence starts at the first real change, so a request that changes nothing leaves
    // interrupts, caches and control registers alone.
    if (!Started) PreChange(Context), Started = TRUE;
    AsmWriteMsr64(kFixedTable[Index].Msr,
                  (AsmReadMsr64(kFixedTable[Index].Msr) & ~Changed[Index]) | (Fixed[Index] & Changed[Index]));
  }
  for (UINT32 Index = 0; Index < VariableCount; Index++) {
    if (!Modified[Index]) continue;
    if (!Started) PreChange(Context), Started = TRUE;
    // Base and mask registers alternate, so pair 3 is at offsets 6 and 7. The MTRRs are disabled
    // here, so a new base with an old mask never takes effect.
    AsmWriteMsr64(MSR_MTRR_PHYS_BASE0 + 2 * Index, NewPairs[Index].Base);
    AsmWriteMsr64(MSR_MTRR_PHYS_BASE0 + 2 * Index + 1, NewPairs[Index].Mask);
  }
  // NULL turns on both the fixed ranges and the MTRRs, even if they were off before the call.
  if (Started) PostChange(Context, NULL);
  return EFI_SUCCESS;
}

}  // namespace

extern "C" {

// CPUID is asked first because reading an MSR that the processor lacks raises a fault. Both
// variable pairs and fixed-range registers are required, so a processor with just one kind counts
// as unsupported.
BOOLEAN EFIAPI MtrrSupported(VOID) {
  UINT32 Edx = 0;
  AsmCpuid(1, NULL, NULL, NULL, &Edx);
  if ((Edx & kCpuidMtrr) == 0) return FALSE;
  UINT64 Cap = AsmReadMsr64(MSR_MTRR_CAP);
  return (Cap & 0xFF) != 0 && (Cap & kCapFixed) != 0;
}

UINT32 EFIAPI MtrrVariableCount(VOID) {
  if (!MtrrSupported()) return 0;
  return VariableCountOf(AsmReadMsr64(MSR_MTRR_CAP));
}

// Without MTRR support the record keeps its old contents. Otherwise entries beyond this
// processor's count are zeroed, so loading the record on a processor with more pairs turns the
// extra ones off.
MTRR_SETTINGS *EFIAPI MtrrReadAll(MTRR_SETTINGS *Settings) {
  if (!MtrrSupported()) return Settings;
  for (UINT32 Index = 0; Index < MTRR_NUMBER_OF_FIXED_MTRR; Index++) {
    Settings->Fixed[Index] = AsmReadMsr64(kFixedTable[Index].Msr);
  }
  UINT32 Count = VariableCountOf(AsmReadMsr64(MSR_MTRR_CAP));
  for (UINT32 Index = 0; Index < MTRR_NUMBER_OF_VARIABLE_MTRR; Index++) {
    Settings->Mtrr[Index] = {0, 0};
    if (Index >= Count) continue;
    Settings->Mtrr[Index].Base = AsmReadMsr64(MSR_MTRR_PHYS_BASE0 + 2 * Index);
    Settings->Mtrr[Index].Mask = AsmReadMsr64(MSR_MTRR_PHYS_BASE0 + 2 * Index + 1);
  }
  Settings->MtrrDefType = AsmReadMsr64(MSR_MTRR_DEF_TYPE);
  return Settings;
}

// The number of pairs written is that of the running processor, not of the one that filled the
// record. The default type register is loaded as recorded, so the record also decides whether the
// MTRRs end up enabled.
MTRR_SETTINGS *EFIAPI MtrrProgramAll(CONST MTRR_SETTINGS *Settings) {
  if (!MtrrSupported()) return const_cast<MTRR_SETTINGS *>(Settings);
  UINT32 Count = VariableCountOf(AsmReadMsr64(MSR_MTRR_CAP));
  ChangeContext Context;
  PreChange(Context);
  for (UINT32 Index = 0; Index < MTRR_NUMBER_OF_FIXED_MTRR; Index++) {
    AsmWriteMsr64(kFixedTable[Index].Msr, Settings->Fixed[Index]);
  }
  for (UINT32 Index = 0; Index < Count; Index++) {
    AsmWriteMsr64(MSR_MTRR_PHYS_BASE0 + 2 * Index, Settings->Mtrr[Index].Base);
    AsmWriteMsr64(MSR_MTRR_PHYS_BASE0 + 2 * Index + 1, Settings->Mtrr[Index].Mask);
  }
  PostChange(Context, &Settings->MtrrDefType);
  return const_cast<MTRR_SETTINGS *>(Settings);
}

RETURN_STATUS EFIAPI MtrrSetRangeType(UINT64 Base, UINT64 Length, UINT32 Type) {
  DEBUG((DEBUG_CACHE, "Mtrr: Set Mem Attribute to %a, ScratchSize = %x%a", "Hardware", 0x4000, "\n"));
  DEBUG((DEBUG_CACHE, " %a: [%016lx, %016lx)\n", TypeName(Type), Base, Base + Length));
  RETURN_STATUS Status = SetRangeType(Base, Length, Type);
  DEBUG((DEBUG_CACHE, "  Result = %r\n", Status));
  // The registers are read again only if the output will be printed, and the dump shows what they
  // hold now rather than what was requested.
  if (Status == EFI_SUCCESS && (DEBUG_CACHE & DEBUG_ENABLED_LEVELS) != 0 && DebugPrintOn()) {
    MTRR_SETTINGS Now;
    MtrrReadAll(&Now);
    UINT32 Count = VariableCountOf(AsmReadMsr64(MSR_MTRR_CAP));
    DumpSettings(Now, Count);
    DumpRanges(Now, Count);
  }
  return Status;
}

}  // extern "C"
