// Pool and pages before the boot-services phase: pool lives in memory-pool HOBs, pages
// are carved downward from the top of free memory and recorded in memory-allocation HOBs;
// freed pages are marked conventional memory in their own HOB and go back to free memory
// when they lie at its top.
#include <Library/AssertText.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PeiHobLib.h>

#include "PeiCore.h"

namespace {

constexpr UINT64 kPageSize = EFI_PAGE_SIZE;

// The free memory pages come from: the permanent memory announced while the core has not
// yet moved there, else the hand-off HOB's free range.
struct FreeMemory {
  EFI_PHYSICAL_ADDRESS *Top;
  EFI_PHYSICAL_ADDRESS Bottom;
};

FreeMemory CurrentFreeMemory(CorePrivateData *Private) {
  if (Private->SwitchStackPending && !Private->PeiMemoryInstalled) {
    return {&Private->FreePhysicalMemoryTop, Private->PhysicalMemoryBegin};
  }
  return {&Private->HobList->EfiFreeMemoryTop, Private->HobList->EfiFreeMemoryBottom};
}

UINT64 Space(CONST FreeMemory &Free) {
  return *Free.Top > Free.Bottom ? *Free.Top - Free.Bottom : 0;
}

BOOLEAN TypeAllowed(EFI_MEMORY_TYPE MemoryType) {
  switch (MemoryType) {
    case EfiReservedMemoryType:
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiACPIReclaimMemory:
    case EfiACPIMemoryNVS:
      return TRUE;
    default:
      return FALSE;
  }
}

// The next memory-allocation HOB after Hob (from the list start when Hob is NULL).
EFI_HOB_MEMORY_ALLOCATION *NextAllocation(CorePrivateData *Private, EFI_HOB_MEMORY_ALLOCATION *Hob) {
  EFI_PEI_HOB_POINTERS Cursor;
  if (Hob == NULL) {
    Cursor.HandoffInformationTable = Private->HobList;
  } else {
    Cursor.MemoryAllocation = Hob;
    Cursor.Raw = (UINT8 *)GET_NEXT_HOB(Cursor);
  }
  Cursor.Raw = (UINT8 *)FindNextHobOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION, Cursor.Raw);
  return Cursor.MemoryAllocation;
}

UINT64 EndOf(CONST EFI_HOB_MEMORY_ALLOCATION *Hob) {
  return Hob->AllocDescriptor.MemoryBaseAddress + Hob->AllocDescriptor.MemoryLength;
}

// Gives Hob's range [Base, Base + Length) the type NewType; what lies above and below it
// keeps the old type in HOBs of its own. Both HOBs are had before anything changes, so a
// failure leaves the list as it was.
EFI_STATUS SplitAllocation(EFI_HOB_MEMORY_ALLOCATION *Hob, EFI_PHYSICAL_ADDRESS Base, UINT64 Length,
                           EFI_MEMORY_TYPE NewType) {
  EFI_HOB_MEMORY_ALLOCATION_HEADER &Old = Hob->AllocDescriptor;
  EFI_PHYSICAL_ADDRESS OldBase = Old.MemoryBaseAddress;
  UINT64 OldEnd = EndOf(Hob);
  EFI_MEMORY_TYPE OldType = Old.MemoryType;
  EFI_HOB_MEMORY_ALLOCATION *Upper = NULL;
  if (Base + Length < OldEnd) {
    Upper = MemoryAllocationHobBuild(Base + Length, OldEnd - (Base + Length), OldType);
    if (Upper == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  if (OldBase < Base) {
    if (MemoryAllocationHobBuild(OldBase, Base - OldBase, OldType) == NULL) {
      if (Upper != NULL) {
        Upper->Header.HobType = EFI_HOB_TYPE_UNUSED;
      }
      return EFI_OUT_OF_RESOURCES;
    }
  }
  Old.MemoryBaseAddress = Base;
  Old.MemoryLength = Length;
  Old.MemoryType = NewType;
  return EFI_SUCCESS;
}

// Joins neighbouring freed ranges: each freed HOB merges into the first later freed HOB
// that touches it, and is given up. TRUE when anything merged.
BOOLEAN MergeFreedRanges(CorePrivateData *Private) {
  BOOLEAN Merged = FALSE;
  for (EFI_HOB_MEMORY_ALLOCATION *A = NextAllocation(Private, NULL); A != NULL;
       A = NextAllocation(Private, A)) {
    if (A->AllocDescriptor.MemoryType != EfiConventionalMemory) {
      continue;
    }
    for (EFI_HOB_MEMORY_ALLOCATION *B = NextAllocation(Private, A); B != NULL;
         B = NextAllocation(Private, B)) {
      if (B->AllocDescriptor.MemoryType != EfiConventionalMemory) {
        continue;
      }
      BOOLEAN Below = EndOf(B) == A->AllocDescriptor.MemoryBaseAddress;
      BOOLEAN Above = EndOf(A) == B->AllocDescriptor.MemoryBaseAddress;
      if (!Below && !Above) {
        continue;
      }
      B->AllocDescriptor.MemoryBaseAddress =
          Below ? B->AllocDescriptor.MemoryBaseAddress : A->AllocDescriptor.MemoryBaseAddress;
      B->AllocDescriptor.MemoryLength += A->AllocDescriptor.MemoryLength;
      A->Header.HobType = EFI_HOB_TYPE_UNUSED;
      Merged = TRUE;
      break;
    }
  }
  return Merged;
}

// Pages out of freed ranges, from the top of the first range large enough.
EFI_STATUS ReuseFreedPages(CorePrivateData *Private, EFI_MEMORY_TYPE MemoryType, UINT64 Size,
                           EFI_PHYSICAL_ADDRESS *Memory) {
  for (;;) {
    for (EFI_HOB_MEMORY_ALLOCATION *Hob = NextAllocation(Private, NULL); Hob != NULL;
         Hob = NextAllocation(Private, Hob)) {
      EFI_HOB_MEMORY_ALLOCATION_HEADER &Range = Hob->AllocDescriptor;
      if (Range.MemoryType != EfiConventionalMemory || Range.MemoryLength < Size) {
        continue;
      }
      EFI_PHYSICAL_ADDRESS NewBase = (Range.MemoryBaseAddress + Range.MemoryLength - Size) & ~(kPageSize - 1);
      if (NewBase < Range.MemoryBaseAddress) {
        continue;
      }
      EFI_STATUS Status = SplitAllocation(Hob, NewBase, Size, MemoryType);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      *Memory = NewBase;
      return EFI_SUCCESS;
    }
    if (!MergeFreedRanges(Private)) {
      return EFI_NOT_FOUND;
    }
  }
}

}  // namespace

EFI_STATUS EFIAPI PeiAllocatePool(CONST EFI_PEI_SERVICES **PeiServices, UINTN Size, VOID **Buffer) {
  if (Buffer == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (Size > EFI_HOB_MAX_LENGTH - sizeof(EFI_HOB_MEMORY_POOL)) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_HOB_MEMORY_POOL *Hob = NULL;
  EFI_STATUS Status = PeiCreateHob(PeiServices, EFI_HOB_TYPE_MEMORY_POOL,
                                   (UINT16)(Size + sizeof(EFI_HOB_MEMORY_POOL)), (VOID **)&Hob);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    *Buffer = NULL;
    return Status;
  }
  *Buffer = Hob + 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiAllocatePages(CONST EFI_PEI_SERVICES **PeiServices, EFI_MEMORY_TYPE MemoryType,
                                   UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory) {
  CorePrivateData *Private = CoreFromServices(PeiServices);
  if (Private == NULL || Memory == NULL || !TypeAllowed(MemoryType)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Private->HobList == NULL) {
    return EFI_NOT_AVAILABLE_YET;
  }
  // A byte size beyond 64 bits can be no allocation; refuse it before any HOB changes.
  if (Pages > (MAX_UINT64 >> EFI_PAGE_SHIFT)) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT64 Size = (UINT64)Pages << EFI_PAGE_SHIFT;

  FreeMemory Free = CurrentFreeMemory(Private);
  UINT64 Gap = *Free.Top & (kPageSize - 1);
  if (Space(Free) < Gap) {
    DEBUG((DEBUG_ERROR, "AllocatePages failed: Out of space after padding.\n"));
    return EFI_OUT_OF_RESOURCES;
  }
  *Free.Top -= Gap;

  UINT64 Available = Space(Free) / kPageSize;
  if (Pages <= Available) {
    *Free.Top -= Size;
    EFI_PHYSICAL_ADDRESS Base = *Free.Top;
    if (MemoryAllocationHobBuild(Base, Size, MemoryType) == NULL) {
      // Pages without their HOB would be lost to the later phases: give them back.
      *Free.Top += Size;
      return EFI_OUT_OF_RESOURCES;
    }
    *Memory = Base;
    return EFI_SUCCESS;
  }

  EFI_STATUS Status = ReuseFreedPages(Private, MemoryType, Size, Memory);
  if (Status == EFI_NOT_FOUND) {
    DEBUG((DEBUG_ERROR, "AllocatePages failed: No 0x%lx Pages is available.\n", (UINT64)Pages));
    DEBUG((DEBUG_ERROR, "There is only left 0x%lx pages memory resource to be allocated.\n", Available));
    return EFI_OUT_OF_RESOURCES;
  }
  return Status;
}

EFI_STATUS EFIAPI PeiFreePages(CONST EFI_PEI_SERVICES **PeiServices, EFI_PHYSICAL_ADDRESS Memory,
                               UINTN Pages) {
  CorePrivateData *Private = CoreFromServices(PeiServices);
  if (Private == NULL || Pages == 0 || (Memory & (kPageSize - 1)) != 0 ||
      Pages > (MAX_UINT64 >> EFI_PAGE_SHIFT)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Size = (UINT64)Pages << EFI_PAGE_SHIFT;
  if (Memory + Size - 1 <= Memory) {
    return EFI_INVALID_PARAMETER;  // the range wraps around the address space
  }
  if (Private->HobList == NULL) {
    return EFI_NOT_AVAILABLE_YET;
  }

  EFI_HOB_MEMORY_ALLOCATION *Freed = NULL;
  for (EFI_HOB_MEMORY_ALLOCATION *Hob = NextAllocation(Private, NULL); Hob != NULL;
       Hob = NextAllocation(Private, Hob)) {
    EFI_HOB_MEMORY_ALLOCATION_HEADER &Range = Hob->AllocDescriptor;
    if (Range.MemoryType != EfiConventionalMemory && Range.MemoryBaseAddress <= Memory &&
        Memory - Range.MemoryBaseAddress <= Range.MemoryLength &&
        Size <= Range.MemoryLength - (Memory - Range.MemoryBaseAddress)) {
      Freed = Hob;
      break;
    }
  }
  if (Freed == NULL) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = SplitAllocation(Freed, Memory, Size, EfiConventionalMemory);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // Freed ranges at the top of free memory go back to it, one after the other.
  FreeMemory Free = CurrentFreeMemory(Private);
  while (Freed != NULL && Freed->AllocDescriptor.MemoryBaseAddress == *Free.Top) {
    *Free.Top += Freed->AllocDescriptor.MemoryLength;
    Freed->Header.HobType = EFI_HOB_TYPE_UNUSED;
    EFI_HOB_MEMORY_ALLOCATION *Next = NULL;
    for (EFI_HOB_MEMORY_ALLOCATION *Hob = NextAllocation(Private, NULL); Hob != NULL;
         Hob = NextAllocation(Private, Hob)) {
      if (Hob->AllocDescriptor.MemoryType == EfiConventionalMemory &&
          Hob->AllocDescriptor.MemoryBaseAddress == *Free.Top) {
        Next = Hob;
        break;
      }
    }
    Freed = Next;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiInstallPeiMemory(CONST EFI_PEI_SERVICES **PeiServices, EFI_PHYSICAL_ADDRESS MemoryBegin,
                                      UINT64 MemoryLength) {
  CorePrivateData *Private = CoreFromServices(PeiServices);
  if (Private == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  DEBUG(
      (DEBUG_INFO, "PeiInstallPeiMemory MemoryBegin 0x%LX, MemoryLength 0x%LX\n", MemoryBegin, MemoryLength));
  if (Private->PeiMemoryInstalled) {
    DEBUG((DEBUG_ERROR, "ERROR: PeiInstallPeiMemory is called more than once!\n"));
    ASSERT(FALSE);
    return EFI_SUCCESS;
  }
  Private->PhysicalMemoryBegin = MemoryBegin;
  Private->PhysicalMemoryLength = MemoryLength;
  Private->FreePhysicalMemoryTop = MemoryBegin + MemoryLength;
  Private->SwitchStackPending = TRUE;
  return EFI_SUCCESS;
}

VOID EFIAPI PeiCopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  MemCopyUnchecked(Destination, Source, Length);
}

VOID EFIAPI PeiSetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  MemFill(Buffer, Size, Value);
}
