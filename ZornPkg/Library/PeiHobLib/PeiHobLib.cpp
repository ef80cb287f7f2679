// HOB walkers and builders of the pre-memory images, over the core's HOB services.
#include <Library/AssertText.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PeiHobLib.h>
#include <Library/PeiServicesTablePointerLib.h>

namespace {

// A HOB whose length is not a whole number of 8-byte units cannot be stepped over.
BOOLEAN WalkEnds(EFI_PEI_HOB_POINTERS Hob) {
  // A length below the 8-byte generic header would leave the walk on the same HOB (length 0) or
  // move it into the middle of one, so it ends the walk just as the end marker does. For example,
  // 48 can be stepped over, but 34 cannot, as 34 & 7 is 2.
  return END_OF_HOB_LIST(Hob) || GET_HOB_LENGTH(Hob) < sizeof(EFI_HOB_GENERIC_HEADER) ||
         (GET_HOB_LENGTH(Hob) & 7) != 0;
}

BOOLEAN SameGuid(CONST EFI_GUID *A, CONST EFI_GUID *B) {
  // Two 64-bit halves, read without alignment assumptions.
  UINT64 A0, A1, B0, B1;
  MemCopyUnchecked(&A0, A, 8);
  MemCopyUnchecked(&A1, (CONST UINT8 *)A + 8, 8);
  MemCopyUnchecked(&B0, B, 8);
  MemCopyUnchecked(&B1, (CONST UINT8 *)B + 8, 8);
  return A0 == B0 && A1 == B1;
}

// A missing name is stored as the zero GUID, so the field never keeps what the HOB memory held
// before.
VOID CopyNameOrZero(EFI_GUID *To, CONST EFI_GUID *Name) {
  if (Name != NULL) {
    GuidCopy(To, Name);
  } else {
    MemClear(To, sizeof(*To));
  }
}

VOID *NewHob(UINT16 Type, UINT16 Length) {
  return HobCreate(Type, Length);
}

}  // namespace

extern "C" {

// Returns the first HOB of the list. A missing services pointer is turned into
// EFI_NOT_AVAILABLE_YET, so it takes the same path as a failing service: both assertions fire, and
// the caller gets NULL if they return.
VOID *EFIAPI PeiHobListGet(VOID) {
  CONST EFI_PEI_SERVICES **PeiServices = FetchPeiServicesPointer();
  VOID *HobList = NULL;
  EFI_STATUS Status =
      PeiServices == NULL ? EFI_NOT_AVAILABLE_YET : (*PeiServices)->GetHobList(PeiServices, &HobList);
  ASSERT_EFI_ERROR(Status);
  ASSERT_TEXT(HobList != NULL, "HobList != ((void *) 0)");
  return EFI_ERROR(Status) ? NULL : HobList;
}

// The search includes HobStart itself. To find the next match, a caller must first step past the
// previous one with GET_NEXT_HOB, or it gets the same HOB again.
VOID *EFIAPI FindNextHobOfType(UINT16 Type, CONST VOID *HobStart) {
  ASSERT_TEXT(HobStart != NULL, "HobStart != ((void *) 0)");
  if (HobStart == NULL) {
    return NULL;
  }
  EFI_PEI_HOB_POINTERS Hob;
  Hob.Raw = (UINT8 *)HobStart;
  while (!WalkEnds(Hob)) {
    if (GET_HOB_TYPE(Hob) == Type) {
      return Hob.Raw;
    }
    Hob.Raw = (UINT8 *)GET_NEXT_HOB(Hob);
  }
  return NULL;
}

VOID *EFIAPI FindFirstHobOfType(UINT16 Type) {
  VOID *HobList = PeiHobListGet();
  return HobList == NULL ? NULL : FindNextHobOfType(Type, HobList);
}

// Narrows the type search to one GUID. The result is the HOB's header, not the data behind the
// name, and HobStart itself may be the match.
VOID *EFIAPI FindNextGuidHob(CONST EFI_GUID *Guid, CONST VOID *HobStart) {
  EFI_PEI_HOB_POINTERS Hob;
  Hob.Raw = (UINT8 *)HobStart;
  while ((Hob.Raw = (UINT8 *)FindNextHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, Hob.Raw)) != NULL) {
    // The length is tested first because a HOB shorter than the 24-byte GUID header has no
    // complete name to compare.
    if (GET_HOB_LENGTH(Hob) >= sizeof(EFI_HOB_GUID_TYPE) && SameGuid(&Hob.Guid->Name, Guid)) {
      return Hob.Raw;
    }
    // Without this step the type search would return the same non-matching HOB forever.
    Hob.Raw = (UINT8 *)GET_NEXT_HOB(Hob);
  }
  return NULL;
}

VOID *EFIAPI FindNextPcdDatabaseHob(CONST VOID *HobStart) {
  static CONST EFI_GUID kPcdDatabaseHob = {
      0xEA296D92, 0x0B69, 0x423C, {0x8C, 0x28, 0x33, 0xB4, 0xE0, 0xA9, 0x12, 0x68}};
  ASSERT(HobStart != NULL);
  if (HobStart == NULL) return NULL;
  return FindNextGuidHob(&kPcdDatabaseHob, HobStart);
}

// Length counts the header as well as the body. The service fills in the generic header; the
// remaining fields are the caller's to set. A failure gives NULL after an assertion, so builders
// test the result before writing.
VOID *EFIAPI HobCreate(UINT16 Type, UINT16 Length) {
  CONST EFI_PEI_SERVICES **PeiServices = FetchPeiServicesPointer();
  VOID *Hob = NULL;
  EFI_STATUS Status = PeiServices == NULL ? EFI_NOT_AVAILABLE_YET
                                          : (*PeiServices)->CreateHob(PeiServices, Type, Length, &Hob);
  if (EFI_ERROR(Status)) {
    Hob = NULL;
  }
  ASSERT_TEXT(Hob != NULL, "Hob != ((void *) 0)");
  return Hob;
}

// Describes a memory range, taking over an unused HOB of the right size when the list has one and
// adding a new HOB otherwise.
EFI_HOB_MEMORY_ALLOCATION *EFIAPI MemoryAllocationHobBuild(EFI_PHYSICAL_ADDRESS Base, UINT64 Length,
                                                           EFI_MEMORY_TYPE Type) {
  EFI_PEI_HOB_POINTERS Hob;
  Hob.Raw = (UINT8 *)PeiHobListGet();
  while (Hob.Raw != NULL && !WalkEnds(Hob)) {
    if (GET_HOB_TYPE(Hob) == EFI_HOB_TYPE_UNUSED &&
        GET_HOB_LENGTH(Hob) == sizeof(EFI_HOB_MEMORY_ALLOCATION)) {
      // Only the type changes: the equal length was just checked, so the links of the list stay
      // intact.
      Hob.Header->HobType = EFI_HOB_TYPE_MEMORY_ALLOCATION;
      break;
    }
    Hob.Raw = (UINT8 *)GET_NEXT_HOB(Hob);
  }
  // After a reuse Hob stands on a valid entry and this test is false. It holds only when the walk
  // ran off the list or there was no list.
  if (Hob.Raw == NULL || WalkEnds(Hob)) {
    ASSERT(((Base | Length) & EFI_PAGE_MASK) == 0);
    Hob.Raw = (UINT8 *)NewHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION));
    if (Hob.Raw == NULL) {
      return NULL;
    }
  }
  EFI_HOB_MEMORY_ALLOCATION_HEADER *Descriptor = &Hob.MemoryAllocation->AllocDescriptor;
  // A reused entry may still carry its former name, so the name is cleared along with the reserved
  // bytes.
  MemClear(&Descriptor->Name, sizeof(Descriptor->Name));
  Descriptor->MemoryBaseAddress = Base;
  Descriptor->MemoryLength = Length;
  Descriptor->MemoryType = Type;
  MemClear(Descriptor->Reserved, sizeof(Descriptor->Reserved));
  return Hob.MemoryAllocation;
}

VOID EFIAPI StackHobBuild(EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  // One mask tests both values, since a low bit set in either survives the OR: 0x100000 and 0x2000
  // pass, while a length of 0x2800 leaves 0x800.
  ASSERT(((Base | Length) & EFI_PAGE_MASK) == 0);
  EFI_HOB_MEMORY_ALLOCATION *Hob =
      (EFI_HOB_MEMORY_ALLOCATION *)NewHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION));
  if (Hob == NULL) {
    return;
  }
  // This name is what tells the stack from other memory allocation HOBs, whose name
  // MemoryAllocationHobBuild leaves zero.
  GuidCopy(&Hob->AllocDescriptor.Name, &gEfiHobMemoryAllocStackGuid);
  Hob->AllocDescriptor.MemoryBaseAddress = Base;
  Hob->AllocDescriptor.MemoryLength = Length;
  Hob->AllocDescriptor.MemoryType = EfiBootServicesData;
  MemClear(Hob->AllocDescriptor.Reserved, sizeof(Hob->AllocDescriptor.Reserved));
}

BOOLEAN EFIAPI FvAlignmentOk(CONST EFI_FIRMWARE_VOLUME_HEADER *Volume) {
  // The header may lie anywhere: its fields are read without alignment assumptions.
  UINT32 Attributes;
  UINT64 FvLength;
  MemCopyUnchecked(&Attributes, (CONST UINT8 *)Volume + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Attributes),
                   sizeof(Attributes));
  MemCopyUnchecked(&FvLength, (CONST UINT8 *)Volume + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength),
                   sizeof(FvLength));
  // A volume with weak alignment makes no demand on its address, so the alignment field is not
  // looked at.
  if ((Attributes & EFI_FVB2_WEAK_ALIGNMENT) != 0) {
    return TRUE;
  }
  // The field holds a power of two: 4 asks for 1 << 4 = 16 bytes. Values 0 to 2 would give 1, 2 or
  // 4 and are raised to 8.
  UINT64 Alignment = 1ull << ((Attributes & EFI_FVB2_ALIGNMENT) >> EFI_FVB2_ALIGNMENT_SHIFT);
  if (Alignment < 8) {
    Alignment = 8;
  }
  if (((UINTN)Volume & (Alignment - 1)) != 0) {
    DEBUG((DEBUG_ERROR, "Unaligned FvImage found at 0x%lx:0x%lx, the required alignment is 0x%x\n",
           (UINT64)(UINTN)Volume, FvLength, (UINT32)Alignment));
    return FALSE;
  }
  return TRUE;
}

// Reads the volume header at Base, so the volume must already be readable there. A misaligned
// volume or a failed HobCreate adds no HOB, and the caller is not told.
VOID EFIAPI FvHobBuild(EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  if (!FvAlignmentOk((CONST EFI_FIRMWARE_VOLUME_HEADER *)(UINTN)Base)) {
    return;
  }
  EFI_HOB_FIRMWARE_VOLUME *Hob =
      (EFI_HOB_FIRMWARE_VOLUME *)NewHob(EFI_HOB_TYPE_FV, sizeof(EFI_HOB_FIRMWARE_VOLUME));
  if (Hob == NULL) {
    return;
  }
  Hob->BaseAddress = Base;
  Hob->Length = Length;
}

// Works like FvHobBuild, and also records which file in which volume this one came from; either
// name may be NULL.
VOID EFIAPI Fv2HobBuild(EFI_PHYSICAL_ADDRESS Base, UINT64 Length, CONST EFI_GUID *FvName,
                        CONST EFI_GUID *FileName) {
  if (!FvAlignmentOk((CONST EFI_FIRMWARE_VOLUME_HEADER *)(UINTN)Base)) {
    return;
  }
  EFI_HOB_FIRMWARE_VOLUME2 *Hob =
      (EFI_HOB_FIRMWARE_VOLUME2 *)NewHob(EFI_HOB_TYPE_FV2, sizeof(EFI_HOB_FIRMWARE_VOLUME2));
  if (Hob == NULL) {
    return;
  }
  Hob->BaseAddress = Base;
  Hob->Length = Length;
  CopyNameOrZero(&Hob->FvName, FvName);
  CopyNameOrZero(&Hob->FileName, FileName);
}

VOID EFIAPI Fv3HobBuild(EFI_PHYSICAL_ADDRESS Base, UINT64 Length, UINT32 AuthenticationStatus,
                        BOOLEAN ExtractedFv, CONST EFI_GUID *FvName, CONST EFI_GUID *FileName) {
  if (!FvAlignmentOk((CONST EFI_FIRMWARE_VOLUME_HEADER *)(UINTN)Base)) {
    return;
  }
  EFI_HOB_FIRMWARE_VOLUME3 *Hob =
      (EFI_HOB_FIRMWARE_VOLUME3 *)NewHob(EFI_HOB_TYPE_FV3, sizeof(EFI_HOB_FIRMWARE_VOLUME3));
  if (Hob == NULL) {
    return;
  }
  // Clears all but the header written by the service, so that the names are zero when the block
  // below is skipped.
  MemClear((UINT8 *)Hob + sizeof(EFI_HOB_GENERIC_HEADER), sizeof(*Hob) - sizeof(EFI_HOB_GENERIC_HEADER));
  Hob->BaseAddress = Base;
  Hob->Length = Length;
  Hob->AuthenticationStatus = AuthenticationStatus;
  Hob->ExtractedFv = ExtractedFv;
  // The names count only for a volume extracted from a file; otherwise the arguments are ignored.
  if (ExtractedFv) {
    CopyNameOrZero(&Hob->FvName, FvName);
    CopyNameOrZero(&Hob->FileName, FileName);
  }
}

}  // extern "C"
