// Pool and page allocation, the memory map, and the small memory services.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "Core.h"

namespace host {

namespace {

// Serves the memory entries of the boot services table out of the host's malloc and mmap, and
// keeps the accounts that make them look like one machine of limited size. The service functions
// get no context argument, so they work on the core that gCore points to. A pool or page request
// passes AllocationAllowed, then TakeMemory, and only then asks the host; a host failure gives the
// charge back. The free services and GetMemoryMapService work from the records in Pages and Pool,
// and MapKey moves when pages or reserved pool change.
bool ValidAllocationType(EFI_MEMORY_TYPE Type) {
  UINT32 Value = (UINT32)Type;
  // Has to come first: these values are above EfiMaxMemoryType too, and the next test would refuse
  // them.
  if (Value >= 0x70000000u) return true;  // OEM and operating-system types
  if (Value >= EfiMaxMemoryType) return false;
  return Type != EfiConventionalMemory && Type != EfiPersistentMemory && Type != EfiUnacceptedMemoryType;
}

// The stride of the returned map is wider than the 40-byte structure of a 64-bit build, so a
// caller has to step by the reported DescriptorSize, not by sizeof.
constexpr UINTN kDescriptorSize = 48;

// What a pool allocation costs the machine: its size in 8-byte units and a header, as a
// pool allocator spends.
uint64_t PoolCharge(uint64_t Size) {
  // 13 bytes cost 16 + 16 = 32, and an empty request still costs 16. FreePool computes the charge
  // again from the recorded size, so both sides have to go through this function.
  return ALIGN_VALUE(Size, 8u) + 16;
}

EFI_STATUS EFIAPI AllocatePoolService(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  return gCore->AllocPool(Type, Size, Buffer);
}

EFI_STATUS EFIAPI FreePoolService(VOID *Buffer) {
  return gCore->FreePool(Buffer);
}

EFI_STATUS EFIAPI AllocatePagesService(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                       EFI_PHYSICAL_ADDRESS *Memory) {
  Core &C = *gCore;
  if (Memory == nullptr || Type >= MaxAllocateType || !ValidAllocationType(MemoryType)) {
    return EFI_INVALID_PARAMETER;
  }
  // 2^24 pages are 64 GiB; the limit also keeps the byte count below from overflowing.
  if (Pages == 0 || Pages > (1ull << 24)) return EFI_OUT_OF_RESOURCES;
  if (Type == AllocateAddress && (*Memory & EFI_PAGE_MASK) != 0) return EFI_NOT_FOUND;
  // Uses up one of the counted allocations, so it follows the argument checks: a malformed request
  // does not count.
  if (!C.AllocationAllowed()) return EFI_OUT_OF_RESOURCES;
  size_t Bytes = Pages * EFI_PAGE_SIZE;
  if (!C.TakeMemory(Bytes)) return EFI_OUT_OF_RESOURCES;
  int Flags = MAP_PRIVATE | MAP_ANONYMOUS;
  void *Hint = nullptr;
  if (Type == AllocateAddress) {
    Flags |= MAP_FIXED_NOREPLACE;
    Hint = (void *)(uintptr_t)*Memory;
  } else if (Type == AllocateMaxAddress && *Memory < 0xFFFFFFFFull) {
    Flags |= MAP_32BIT;
  }
  void *Mapping = mmap(Hint, Bytes, PROT_READ | PROT_WRITE, Flags, -1, 0);
  if (Mapping == MAP_FAILED) {
    C.GiveMemory(Bytes);
    return Type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  }
  uint64_t Base = (uint64_t)(uintptr_t)Mapping;
  // A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a hint, and mmap is not
  // told the exact maximum, so the result is checked here. The last byte decides: two pages at
  // 0x7FFFE000 end at 0x7FFFFFFF and fit that maximum.
  if ((Type == AllocateAddress && Base != *Memory) ||
      (Type == AllocateMaxAddress && Base + Bytes - 1 > *Memory)) {
    munmap(Mapping, Bytes);
    C.GiveMemory(Bytes);
    return EFI_NOT_FOUND;
  }
  C.Pages[Base] = {Base, Pages, MemoryType};
  C.MapKey++;
  *Memory = Base;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePagesService(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  Core &C = *gCore;
  if ((Memory & EFI_PAGE_MASK) != 0 || Pages == 0) return EFI_INVALID_PARAMETER;
  // upper_bound finds the first range that starts above Memory, so the one before it is the only
  // one that can hold it.
  auto It = C.Pages.upper_bound(Memory);
  if (It == C.Pages.begin()) return EFI_NOT_FOUND;
  --It;
  PageRange Range = It->second;
  uint64_t End = Memory + Pages * EFI_PAGE_SIZE;
  uint64_t RangeEnd = Range.Base + Range.Pages * EFI_PAGE_SIZE;
  if (Pages > (1ull << 40) || Memory < Range.Base || End > RangeEnd) return EFI_NOT_FOUND;
  // Freeing part of an allocation splits it.
  C.Pages.erase(It);
  // Freeing 2 pages at 0x12000 out of 8 at 0x10000 leaves 2 pages at 0x10000 and, through the next
  // test, 4 pages at 0x14000.
  if (Memory > Range.Base) {
    C.Pages[Range.Base] = {Range.Base, (Memory - Range.Base) / EFI_PAGE_SIZE, Range.Type};
  }
  if (End < RangeEnd) {
    C.Pages[End] = {End, (RangeEnd - End) / EFI_PAGE_SIZE, Range.Type};
  }
  UnmapPages(Memory, Pages);
  C.GiveMemory(Pages * EFI_PAGE_SIZE);
  C.MapKey++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetMemoryMapService(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                                      UINTN *DescriptorSize, UINT32 *DescriptorVersion) {
  Core &C = *gCore;
  if (MemoryMapSize == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_MEMORY_DESCRIPTOR> Map;
  // The pages of the machine that nobody has taken, then every allocation and image.
  uint64_t FreeBytes = C.Config.MemorySize > C.MemoryUsed ? C.Config.MemorySize - C.MemoryUsed : 0;
  Map.push_back({EfiConventionalMemory, 0x100000, 0, FreeBytes / EFI_PAGE_SIZE, EFI_MEMORY_WB});
  Map.insert(Map.end(), C.ReportedRanges.begin(), C.ReportedRanges.end());
  for (auto &Entry : C.Pages) {
    Map.push_back({Entry.second.Type, Entry.second.Base, 0, Entry.second.Pages, EFI_MEMORY_WB});
  }
  // Pool of reserved memory stays the operating system's to keep off: the pages it spans.
  C.Pool.ForEach([&](const PoolTable::Entry &Entry) {
    if (Entry.Type != EfiReservedMemoryType) return;
    // Widened to whole pages: 0x20 bytes at 0x5FF0 reach into the next page and are listed as
    // 0x5000 to 0x7000, two pages.
    uint64_t Start = (uint64_t)(uintptr_t)Entry.Address & ~(uint64_t)EFI_PAGE_MASK;
    uint64_t End = ALIGN_VALUE((uint64_t)(uintptr_t)Entry.Address + Entry.Size, (uint64_t)EFI_PAGE_SIZE);
    Map.push_back({EfiReservedMemoryType, Start, 0, (End - Start) / EFI_PAGE_SIZE, EFI_MEMORY_WB});
  });
  for (auto &Entry : C.Images) {
    ImageRec *Image = Entry.second;
    if (Image->Kind == ImageKind::Pe && Image->Mapping != nullptr) {
      Map.push_back({Image->Loaded.ImageCodeType, (uint64_t)(uintptr_t)Image->Mapping, 0,
                     EFI_SIZE_TO_PAGES(Image->MappingSize), EFI_MEMORY_WB});
    }
  }
  std::sort(Map.begin(), Map.end(), [](const EFI_MEMORY_DESCRIPTOR &A, const EFI_MEMORY_DESCRIPTOR &B) {
    return A.PhysicalStart < B.PhysicalStart;
  });
  UINTN Needed = Map.size() * kDescriptorSize;
  // Stored before the size test, so that a first call with a size of zero already learns the
  // stride.
  if (DescriptorSize != nullptr) *DescriptorSize = kDescriptorSize;
  if (DescriptorVersion != nullptr) *DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  if (*MemoryMapSize < Needed) {
    // Room for the allocation the caller makes before asking again.
    *MemoryMapSize = Needed + 2 * kDescriptorSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Tested only after the size, so that a sizing call may pass no buffer.
  if (MemoryMap == nullptr) return EFI_INVALID_PARAMETER;
  uint8_t *Out = reinterpret_cast<uint8_t *>(MemoryMap);
  // Clears the tail of each slot too, which the structure copied below does not reach.
  memset(Out, 0, Needed);
  for (size_t Index = 0; Index < Map.size(); Index++) {
    Map[Index].VirtualStart = Map[Index].PhysicalStart;
    memcpy(Out + Index * kDescriptorSize, &Map[Index], sizeof(EFI_MEMORY_DESCRIPTOR));
  }
  *MemoryMapSize = Needed;
  if (MapKey != nullptr) *MapKey = C.MapKey;
  return EFI_SUCCESS;
}

VOID EFIAPI CopyMemService(VOID *Destination, VOID *Source, UINTN Length) {
  // The ranges may overlap, hence memmove; with a length of zero the pointers are not looked at.
  if (Length != 0) memmove(Destination, Source, Length);
}

VOID EFIAPI SetMemService(VOID *Buffer, UINTN Size, UINT8 Value) {
  if (Size != 0) memset(Buffer, Value, Size);
}

EFI_STATUS EFIAPI CalculateCrc32Service(VOID *Data, UINTN DataSize, UINT32 *Crc) {
  if (Data == nullptr || Crc == nullptr || DataSize == 0) return EFI_INVALID_PARAMETER;
  *Crc = Crc32(Data, DataSize);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InstallConfigurationTableService(EFI_GUID *Guid, VOID *Table) {
  Core &C = *gCore;
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t Index = 0; Index < C.ConfigTables.size(); Index++) {
    if (C.ConfigTables[Index].VendorGuid == *Guid) {
      if (Table == nullptr) {
        C.ConfigTables.erase(C.ConfigTables.begin() + (long)Index);
      } else {
        C.ConfigTables[Index].VendorTable = Table;
      }
      // Erasing or appending changes the count and may move the array, so the system table has to
      // be synchronised after each change.
      C.SyncConfigurationTable();
      return EFI_SUCCESS;
    }
  }
  if (Table == nullptr) return EFI_NOT_FOUND;
  C.ConfigTables.push_back({*Guid, Table});
  C.SyncConfigurationTable();
  return EFI_SUCCESS;
}

}  // namespace

void UnmapPages(uint64_t Base, uint64_t Pages) {
  munmap((void *)(uintptr_t)Base, Pages * EFI_PAGE_SIZE);
}

bool Core::TakeMemory(uint64_t Bytes) {
  // Compared by subtraction so that a huge request cannot wrap the sum; the first test keeps the
  // subtraction itself from wrapping. With a size of 100 and 70 in use, 40 more is refused because
  // 70 > 60.
  if (Bytes > Config.MemorySize || MemoryUsed > Config.MemorySize - Bytes) {
    MemoryRefusals++;
    return false;
  }
  MemoryUsed += Bytes;
  if (MemoryUsed > MemoryPeak) MemoryPeak = MemoryUsed;
  return true;
}

void Core::GiveMemory(uint64_t Bytes) {
  MemoryUsed = Bytes > MemoryUsed ? 0 : MemoryUsed - Bytes;
}

bool Core::AllocationAllowed() {
  // Negative means no limit. A count of 2 lets two requests through and refuses the third and all
  // later ones, as the count stays at zero.
  if (AllocationsLeft < 0) return true;
  if (AllocationsLeft == 0) return false;
  AllocationsLeft--;
  return true;
}

EFI_STATUS Core::AllocPool(EFI_MEMORY_TYPE Type, UINTN Size, void **Buffer) {
  if (Buffer == nullptr || !ValidAllocationType(Type)) return EFI_INVALID_PARAMETER;
  if (Size > (1ull << 32) || !AllocationAllowed()) return EFI_OUT_OF_RESOURCES;
  if (!TakeMemory(PoolCharge(Size))) return EFI_OUT_OF_RESOURCES;
  // malloc(0) may return null, which would look like a failure here; the record and the charge
  // still use the requested size of zero.
  void *Memory = malloc(Size == 0 ? 1 : Size);
  if (Memory == nullptr) {
    GiveMemory(PoolCharge(Size));
    return EFI_OUT_OF_RESOURCES;
  }
  Pool.Insert(Memory, Size, Type);
  if (Type == EfiReservedMemoryType) MapKey++;  // the memory map lists it
  *Buffer = Memory;
  return EFI_SUCCESS;
}

EFI_STATUS Core::FreePool(void *Buffer) {
  const PoolTable::Entry *Found = Pool.Find(Buffer);
  if (Found == nullptr) return EFI_INVALID_PARAMETER;
  // The entry is read before Erase takes it out of the table. A null or already freed pointer has
  // no entry and never gets here.
  GiveMemory(PoolCharge(Found->Size));
  if (Found->Type == EfiReservedMemoryType) MapKey++;
  Pool.Erase(Buffer);
  free(Buffer);
  return EFI_SUCCESS;
}

void RegisterMemoryServices(EFI_BOOT_SERVICES &Bs) {
  Bs.AllocatePool = AllocatePoolService;
  Bs.FreePool = FreePoolService;
  Bs.AllocatePages = AllocatePagesService;
  Bs.FreePages = FreePagesService;
  Bs.GetMemoryMap = GetMemoryMapService;
  Bs.CopyMem = CopyMemService;
  Bs.SetMem = SetMemService;
  Bs.CalculateCrc32 = CalculateCrc32Service;
  Bs.InstallConfigurationTable = InstallConfigurationTableService;
}

}  // namespace host
