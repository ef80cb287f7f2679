// Places the APs' wake-up buffer: real-mode code must start below 1 MiB on a 4 KiB
// boundary, in system memory that nothing else has claimed.
#include "MpInitLibInternal.h"

namespace {

// Walks the HOB list for unprotected system memory below 1 MiB and offers page-aligned blocks from
// the top of each range downwards. Each block is checked by a second walk of the same list, which
// looks for memory allocations that overlap it. The first free block is returned; all ones means
// that none was found or that the size was bad.
constexpr UINT64 kOneMiB = 0x100000;
constexpr UINT32 kProtectedBits = (1u << 7) | (1u << 8) | (1u << 9);  // read/write/execute protected
constexpr UINT32 kSystemMemory = 0;

bool OverlapsAllocation(CONST VOID *HobList, UINT64 Start, UINT64 Size) {
  EFI_PEI_HOB_POINTERS Hob;
  Hob.Raw = (UINT8 *)HobList;
  for (; !END_OF_HOB_LIST(Hob); Hob.Raw = (UINT8 *)GET_NEXT_HOB(Hob)) {
    // A zero length would keep the walk on the same HOB for ever. Returning true rejects every
    // block, so the search ends with all ones.
    if (GET_HOB_LENGTH(Hob) < sizeof(EFI_HOB_GENERIC_HEADER)) return true;  // a broken list: claim nothing
    if (GET_HOB_TYPE(Hob) != EFI_HOB_TYPE_MEMORY_ALLOCATION) continue;
    if (GET_HOB_LENGTH(Hob) < sizeof(EFI_HOB_MEMORY_ALLOCATION)) return true;
    UINT64 Base = Hob.MemoryAllocation->AllocDescriptor.MemoryBaseAddress;
    UINT64 Length = Hob.MemoryAllocation->AllocDescriptor.MemoryLength;
    if (Base < Start + Size && Start < Base + Length) return true;
  }
  return false;
}

}  // namespace

extern "C" UINTN EFIAPI WakeupBufferFind(CONST VOID *HobList, UINTN Size) {
  if (Size == 0 || (Size & 0xFFF) != 0) return ~(UINTN)0;
  EFI_PEI_HOB_POINTERS Hob;
  Hob.Raw = (UINT8 *)HobList;
  for (; !END_OF_HOB_LIST(Hob); Hob.Raw = (UINT8 *)GET_NEXT_HOB(Hob)) {
    if (GET_HOB_LENGTH(Hob) < sizeof(EFI_HOB_GENERIC_HEADER)) break;
    if (GET_HOB_TYPE(Hob) != EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) continue;
    if (GET_HOB_LENGTH(Hob) < sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)) break;
    CONST EFI_HOB_RESOURCE_DESCRIPTOR *Resource = Hob.ResourceDescriptor;
    if (Resource->ResourceType != kSystemMemory || (Resource->ResourceAttribute & kProtectedBits) != 0)
      continue;
    UINT64 RangeStart = Resource->PhysicalStart;
    if (RangeStart >= kOneMiB) continue;
    UINT64 End = RangeStart + Resource->ResourceLength;
    if (End < RangeStart || End > kOneMiB) End = kOneMiB;
    while (End >= Size) {
      // Rounding down keeps the block below End: with End 0x9FC00 and Size 0x1000, Start is
      // 0x9E000.
      UINT64 Start = (End - Size) & ~(UINT64)0xFFF;
      if (Start < RangeStart) break;
      if (!OverlapsAllocation(HobList, Start, Size)) return (UINTN)Start;
      End -= Size;
    }
  }
  return ~(UINTN)0;
}
