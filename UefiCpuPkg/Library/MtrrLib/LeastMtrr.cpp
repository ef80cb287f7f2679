// The least-MTRR computation. Variable MTRRs cover naturally aligned power-of-two spans,
// so any two of them are nested or disjoint: every set of them hangs in the binary tree
// of aligned blocks over [0, 2^width). For each block and each set of types already
// covering it (from MTRRs on enclosing blocks), the least number of MTRRs inside the
// block follows from its two halves: either split, or put one more MTRR of some type on
// the whole block. Only blocks that hold a type boundary need the recursion; a block of
// one type costs what its covering set still lacks.
#include "MtrrInternal.h"

namespace mtrr {
namespace {

// Type sets: bit 0 UC, 1 WC, 2 WT, 3 WP, 4 WB.
constexpr UINT32 kTypeSlots = 5;
constexpr UINT32 kStates = 1u << kTypeSlots;
constexpr UINT8 kSlotType[kTypeSlots] = {MTRR_CACHE_UNCACHEABLE, MTRR_CACHE_WRITE_COMBINING,
                                         MTRR_CACHE_WRITE_THROUGH, MTRR_CACHE_WRITE_PROTECTED,
                                         MTRR_CACHE_WRITE_BACK};
constexpr UINT16 kInfinite = 0xFFFF;
constexpr UINT32 kMinBlockShift = 12;

using CostTable = UINT16[kStates];

// The type an address gets from the MTRRs in State: UC wins over everything, WT over WB,
// other overlaps are undefined (kNoType).
UINT8 EffectiveType(UINT32 State, UINT8 DefaultType) {
  if (State == 0) return DefaultType;
  if (State & 1u) return MTRR_CACHE_UNCACHEABLE;
  if ((State & (State - 1)) == 0) {
    for (UINT32 Slot = 0; Slot < kTypeSlots; Slot++) {
      if (State == (1u << Slot)) return kSlotType[Slot];
    }
  }
  if (State == ((1u << 2) | (1u << 4))) return MTRR_CACHE_WRITE_THROUGH;
  return kNoType;
}

UINT16 AddCost(UINT16 A, UINT16 B) {
  UINT32 Sum = (UINT32)A + B;
  return Sum >= kInfinite ? kInfinite : (UINT16)Sum;
}

struct Map {
  CONST MemoryRange *Ranges;
  UINT32 Count;
  UINT8 DefaultType;
};

// The one type of [Base, End) at or above 1 MiB; kNoType when it holds several, and
// kDontCare when the block lies wholly below 1 MiB.
constexpr UINT32 kDontCare = 0x100;
UINT32 BlockType(CONST Map &M, UINT64 Base, UINT64 End) {
  if (End <= kFixedEnd) return kDontCare;
  if (Base < kFixedEnd) Base = kFixedEnd;
  UINT32 Found = kDontCare;
  for (UINT32 Index = 0; Index < M.Count; Index++) {
    CONST MemoryRange &R = M.Ranges[Index];
    UINT64 REnd = R.BaseAddress + R.Length;
    if (REnd <= Base || R.BaseAddress >= End) continue;
    if (Found == kDontCare) {
      Found = R.Type;
    } else if (Found != R.Type) {
      return kNoType;
    }
  }
  return Found;
}

// Adds the "one more MTRR on the whole block" choice, largest sets first so that every
// superset is final before it is used.
VOID CloseOverAdditions(CostTable Cost) {
  for (UINT32 State = kStates; State-- > 0;) {
    for (UINT32 Slot = 0; Slot < kTypeSlots; Slot++) {
      if (State & (1u << Slot)) continue;
      UINT16 With = AddCost(1, Cost[State | (1u << Slot)]);
      if (With < Cost[State]) Cost[State] = With;
    }
  }
}

VOID UniformCost(CONST Map &M, UINT32 Type, CostTable Cost) {
  for (UINT32 State = 0; State < kStates; State++) {
    BOOLEAN Right = Type == kDontCare || EffectiveType(State, M.DefaultType) == Type;
    Cost[State] = Right ? 0 : kInfinite;
  }
  CloseOverAdditions(Cost);
}

VOID BlockCost(CONST Map &M, UINT64 Base, UINT32 Shift, CostTable Cost) {
  UINT64 Size = 1ull << Shift;
  UINT32 Type = BlockType(M, Base, Base + Size);
  if (Type != kNoType || Shift <= kMinBlockShift) {
    UniformCost(M, Type == kNoType ? kDontCare : Type, Cost);
    return;
  }
  CostTable Left, Right;
  BlockCost(M, Base, Shift - 1, Left);
  BlockCost(M, Base + Size / 2, Shift - 1, Right);
  for (UINT32 State = 0; State < kStates; State++) Cost[State] = AddCost(Left[State], Right[State]);
  CloseOverAdditions(Cost);
}

struct Emitter {
  VariableMtrr *Mtrrs;
  UINT32 Capacity;
  UINT32 Count;
  BOOLEAN Overflow;

  VOID Add(UINT64 Base, UINT64 Length, UINT32 Slot) {
    if (Count == Capacity) {
      Overflow = TRUE;
      return;
    }
    Mtrrs[Count++] = {Base, Length, kSlotType[Slot]};
  }
};

// Walks the choices that gave Cost[State] and appends their MTRRs.
VOID Emit(CONST Map &M, UINT64 Base, UINT32 Shift, UINT32 State, Emitter &Out) {
  UINT64 Size = 1ull << Shift;
  CostTable Cost, Left, Right;
  UINT32 Type = BlockType(M, Base, Base + Size);
  BOOLEAN Uniform = Type != kNoType || Shift <= kMinBlockShift;
  UINT16 Split = kInfinite;
  if (Uniform) {
    UniformCost(M, Type == kNoType ? kDontCare : Type, Cost);
    if (Cost[State] == 0) return;
  } else {
    BlockCost(M, Base, Shift - 1, Left);
    BlockCost(M, Base + Size / 2, Shift - 1, Right);
    BlockCost(M, Base, Shift, Cost);
    Split = AddCost(Left[State], Right[State]);
  }
  if (Cost[State] == kInfinite) {
    Out.Overflow = TRUE;
    return;
  }
  // Prefer one MTRR over the block to a split of equal cost: fewer, larger entries.
  for (UINT32 Slot = 0; Slot < kTypeSlots; Slot++) {
    if (State & (1u << Slot)) continue;
    if (AddCost(1, Cost[State | (1u << Slot)]) == Cost[State]) {
      Out.Add(Base, Size, Slot);
      Emit(M, Base, Shift, State | (1u << Slot), Out);
      return;
    }
  }
  if (!Uniform && Split == Cost[State]) {
    Emit(M, Base, Shift - 1, State, Out);
    Emit(M, Base + Size / 2, Shift - 1, State, Out);
  }
}

UINT32 ShiftOf(UINT64 Power) {
  UINT32 Shift = 0;
  while (Shift < 63 && (1ull << Shift) < Power) Shift++;
  return Shift;
}

}  // namespace

RETURN_STATUS LeastMtrrs(CONST MemoryRange *Ranges, UINT32 Count, UINT64 AddressLimit, UINT8 DefaultType,
                         VariableMtrr *Mtrrs, UINT32 Capacity, UINT32 *MtrrCount) {
  Map M{Ranges, Count, DefaultType};
  UINT32 Shift = ShiftOf(AddressLimit);
  CostTable Cost;
  BlockCost(M, 0, Shift, Cost);
  *MtrrCount = 0;
  if (Cost[0] > Capacity) return EFI_OUT_OF_RESOURCES;
  Emitter Out{Mtrrs, Capacity, 0, FALSE};
  Emit(M, 0, Shift, 0, Out);
  if (Out.Overflow) return EFI_OUT_OF_RESOURCES;
  *MtrrCount = Out.Count;
  return EFI_SUCCESS;
}

}  // namespace mtrr
