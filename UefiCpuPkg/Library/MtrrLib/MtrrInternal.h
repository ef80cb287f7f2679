// Working forms shared by the register code and the least-MTRR computation.
#pragma once

#include <Library/AssertText.h>
#include <Library/MtrrLib.h>

namespace mtrr {

constexpr UINT32 kRangeCapacity = 66;
constexpr UINT64 kFixedEnd = 0x100000;  // the fixed MTRRs own [0, 1 MiB)
constexpr UINT8 kNoType = 0xFF;

// One entry of an address map: sorted, non-overlapping and gap-free over [0, 2^width).
struct MemoryRange {
  UINT64 BaseAddress;
  UINT64 Length;
  UINT32 Type;
};

// One variable MTRR: a naturally aligned power-of-two span.
struct VariableMtrr {
  UINT64 BaseAddress;
  UINT64 Length;
  UINT32 Type;
};

// Sets the type of [Base, Base + Length) in the map; RETURN_ALREADY_STARTED when the
// range already has it, RETURN_OUT_OF_RESOURCES when the list would overflow.
RETURN_STATUS RangeListSetType(MemoryRange *Ranges, UINT32 *Count, UINT32 Capacity, UINT64 Base,
                               UINT64 Length, UINT32 Type);

// The fewest variable MTRRs (over DefaultType) that give every address at or above
// 1 MiB its type in the map; addresses below 1 MiB are left to the fixed MTRRs.
// RETURN_OUT_OF_RESOURCES when more than Capacity would be needed.
RETURN_STATUS LeastMtrrs(CONST MemoryRange *Ranges, UINT32 Count, UINT64 AddressLimit, UINT8 DefaultType,
                         VariableMtrr *Mtrrs, UINT32 Capacity, UINT32 *MtrrCount);

}  // namespace mtrr
