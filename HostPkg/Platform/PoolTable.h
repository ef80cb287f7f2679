// The table of live pool allocations: address to size and memory type. Every AllocatePool
// and FreePool of a running image looks it up, and a shell holding the list of a large
// directory keeps tens of thousands of allocations live, so it is a flat table with open
// addressing: one probe usually touches one cache line, where a node-based map touches
// its bucket array and a node or two, each a miss in a large table.
#pragma once

#include <Uefi.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace host {

class PoolTable {
 public:
  struct Entry {
    void *Address = nullptr;  // null: an empty slot
    size_t Size = 0;
    EFI_MEMORY_TYPE Type = EfiReservedMemoryType;
  };

  // Records an allocation (Address is not null and not recorded yet).
  void Insert(void *Address, size_t Size, EFI_MEMORY_TYPE Type) {
    if ((Count + 1) * 4 > Slots.size() * 3) Grow();
    size_t Slot = Home(Address);
    while (Slots[Slot].Address != nullptr) Slot = (Slot + 1) & Mask();
    Slots[Slot] = {Address, Size, Type};
    Count++;
  }

  // The recorded allocation at Address, or null.
  const Entry *Find(const void *Address) const {
    if (Address == nullptr || Count == 0) return nullptr;
    for (size_t Slot = Home(Address);; Slot = (Slot + 1) & Mask()) {
      if (Slots[Slot].Address == Address) return &Slots[Slot];
      if (Slots[Slot].Address == nullptr) return nullptr;
    }
  }

  // Forgets the allocation at Address; false when it is not recorded.
  bool Erase(const void *Address) {
    const Entry *Found = Find(Address);
    if (Found == nullptr) return false;
    size_t Hole = static_cast<size_t>(Found - Slots.data());
    // Later entries of the probe run move back into the hole, so that every entry stays
    // reachable from its home slot without tombstones.
    for (size_t Next = (Hole + 1) & Mask(); Slots[Next].Address != nullptr; Next = (Next + 1) & Mask()) {
      size_t WantedHome = Home(Slots[Next].Address);
      // Next may move to Hole when its home does not lie cyclically in (Hole, Next].
      bool HomeBetween = Hole <= Next ? (WantedHome > Hole && WantedHome <= Next)
                                      : (WantedHome > Hole || WantedHome <= Next);
      if (HomeBetween) continue;
      Slots[Hole] = Slots[Next];
      Hole = Next;
    }
    Slots[Hole] = Entry{};
    Count--;
    return true;
  }

  size_t Size() const { return Count; }

  template <typename Visit>
  void ForEach(Visit V) const {
    for (const Entry &E : Slots) {
      if (E.Address != nullptr) V(E);
    }
  }

 private:
  size_t Mask() const { return Slots.size() - 1; }
  size_t Home(const void *Address) const {
    // Allocations are 16-byte aligned: the low bits carry nothing. Neighbouring
    // addresses keep neighbouring slots (allocations made together are usually freed
    // together, and then share cache lines); the higher bits are folded in so that
    // addresses a table's span apart do not all meet in one slot.
    uint64_t Key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(Address)) >> 4;
    Key ^= (Key >> Bits) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(Key) & Mask();
  }
  void Grow() {
    std::vector<Entry> Old;
    Old.swap(Slots);
    Bits = Old.empty() ? 10 : Bits + 1;
    Slots.assign(size_t{1} << Bits, Entry{});
    Count = 0;
    for (const Entry &E : Old) {
      if (E.Address != nullptr) Insert(E.Address, E.Size, E.Type);
    }
  }

  std::vector<Entry> Slots;
  size_t Count = 0;
  unsigned Bits = 0;
};

}  // namespace host
