// Whether an event log area that a type 15 structure points at is memory the viewer may
// read: the firmware's memory map must describe every byte of it as memory.
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>

#include "SmbiosViewInternal.h"

namespace {

// Register windows and memory not yet accepted hold no log; every other type is memory
// (the log itself usually lies in reserved or ACPI memory).
BOOLEAN HoldsMemory(UINT32 Type) {
  return Type != EfiMemoryMappedIO && Type != EfiMemoryMappedIOPortSpace && Type != EfiUnacceptedMemoryType;
}

}  // namespace

BOOLEAN SmbiosRangeIsMemory(UINT64 Address, UINTN Size) {
  if (Size == 0 || Size - 1 > MAX_UINT64 - Address) return FALSE;
  UINTN MapSize = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  if (gBS->GetMemoryMap(&MapSize, nullptr, &Key, &DescriptorSize, &Version) != EFI_BUFFER_TOO_SMALL)
    return FALSE;
  MapSize += 4 * DescriptorSize;  // room for the allocation made here
  zorn::PoolPtr<UINT8[]> Map(PoolAllocZeroed(MapSize));
  if (!Map ||
      EFI_ERROR(
          gBS->GetMemoryMap(&MapSize, (EFI_MEMORY_DESCRIPTOR *)Map.get(), &Key, &DescriptorSize, &Version)) ||
      DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR))
    return FALSE;
  UINTN Count = MapSize / DescriptorSize;
  // Walk from the first byte on, one descriptor at a time: a byte no descriptor covers,
  // or one in a range that is no memory, ends it.
  UINT64 Next = Address;
  UINT64 Last = Address + (Size - 1);
  for (;;) {
    CONST EFI_MEMORY_DESCRIPTOR *Covering = nullptr;
    for (UINTN Index = 0; Index < Count && Covering == nullptr; Index++) {
      CONST EFI_MEMORY_DESCRIPTOR *D = (CONST EFI_MEMORY_DESCRIPTOR *)(Map.get() + Index * DescriptorSize);
      if (D->NumberOfPages == 0 || D->NumberOfPages > (MAX_UINT64 - D->PhysicalStart) / EFI_PAGE_SIZE)
        continue;
      UINT64 End = D->PhysicalStart + D->NumberOfPages * EFI_PAGE_SIZE;  // one past the range
      if (D->PhysicalStart <= Next && Next < End) Covering = D;
    }
    if (Covering == nullptr || !HoldsMemory(Covering->Type)) return FALSE;
    UINT64 End = Covering->PhysicalStart + Covering->NumberOfPages * EFI_PAGE_SIZE;
    if (Last < End) return TRUE;
    Next = End;
  }
}
