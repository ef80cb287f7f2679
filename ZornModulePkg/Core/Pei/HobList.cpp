// The HOB list: the hand-off HOB at the bottom of the heap, HOBs appended before the end
// HOB, and the security phase's HOBs merged in at start.
#include <Library/AssertText.h>
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>

#include "PeiCore.h"

namespace {

// Keeps the HOB list as one run of 8-byte-aligned HOBs that grows upward. The hand-off HOB at its
// start records where the end HOB lies and where free memory begins, just past that end HOB.
// BuildHandOffHob must run first; PeiCreateHob and InstallSecHobData then write over the old end
// HOB, move both addresses up and lay a fresh end HOB.
VOID WriteEndHob(EFI_PHYSICAL_ADDRESS Address) {
  EFI_HOB_GENERIC_HEADER *End = (EFI_HOB_GENERIC_HEADER *)(UINTN)Address;
  End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  End->Reserved = 0;
}

VOID PrintFreeMemory(CONST EFI_HOB_HANDOFF_INFO_TABLE *HandOff) {
  DEBUG((DEBUG_ERROR, "  FreeMemoryTop    - 0x%08x\n", (UINT32)HandOff->EfiFreeMemoryTop));
  DEBUG((DEBUG_ERROR, "  FreeMemoryBottom - 0x%08x\n", (UINT32)HandOff->EfiFreeMemoryBottom));
}

// A top below the bottom counts as no room, so the unsigned subtraction cannot wrap to a huge
// size.
UINT64 FreeHeap(CONST EFI_HOB_HANDOFF_INFO_TABLE *HandOff) {
  return HandOff->EfiFreeMemoryTop > HandOff->EfiFreeMemoryBottom
             ? HandOff->EfiFreeMemoryTop - HandOff->EfiFreeMemoryBottom
             : 0;
}

}  // namespace

VOID BuildHandOffHob(CorePrivateData *Private, CONST EFI_SEC_PEI_HAND_OFF *SecCoreData) {
  EFI_PHYSICAL_ADDRESS Base = (EFI_PHYSICAL_ADDRESS)(UINTN)SecCoreData->PeiTemporaryRamBase;
  UINT64 Size = SecCoreData->PeiTemporaryRamSize;
  // The hand-off HOB and the end HOB must fit, at an address HOBs can be laid at.
  ASSERT_TEXT(Size >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER) &&
                  (Base & 7) == 0 && Size <= MAX_ADDRESS - Base,
              "SecCoreData->PeiTemporaryRamSize >= sizeof (EFI_HOB_HANDOFF_INFO_TABLE) + sizeof "
              "(EFI_HOB_GENERIC_HEADER)");
  // An assert can be compiled out, so the same conditions are tested again. The last one keeps
  // Base + Size from wrapping. The NULL list makes PeiGetHobList and PeiCreateHob answer
  // EFI_NOT_AVAILABLE_YET.
  if (Size < sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER) || (Base & 7) != 0 ||
      Size > MAX_ADDRESS - Base) {
    Private->HobList = NULL;
    return;
  }
  EFI_HOB_HANDOFF_INFO_TABLE *HandOff = (EFI_HOB_HANDOFF_INFO_TABLE *)(UINTN)Base;
  HandOff->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  HandOff->Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  HandOff->Header.Reserved = 0;
  HandOff->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  HandOff->BootMode = BOOT_WITH_FULL_CONFIGURATION;
  HandOff->EfiMemoryTop = Base + Size;
  HandOff->EfiMemoryBottom = Base;
  HandOff->EfiFreeMemoryTop = Base + Size;
  HandOff->EfiEndOfHobList = Base + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  // With Base 0x1000, the 56-byte hand-off HOB puts the end HOB at 0x1038 and the free bottom at
  // 0x1040.
  HandOff->EfiFreeMemoryBottom = HandOff->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER);
  WriteEndHob(HandOff->EfiEndOfHobList);
  Private->HobList = HandOff;
}

EFI_STATUS EFIAPI PeiGetHobList(CONST EFI_PEI_SERVICES **PeiServices, VOID **HobList) {
  CorePrivateData *Private = CoreFromServices(PeiServices);
  if (HobList == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (Private == NULL || Private->HobList == NULL) {
    return EFI_NOT_AVAILABLE_YET;
  }
  *HobList = Private->HobList;
  return EFI_SUCCESS;
}

// Only the header of the new HOB is filled in; the caller must set the rest, which still holds
// whatever the memory held.
EFI_STATUS EFIAPI PeiCreateHob(CONST EFI_PEI_SERVICES **PeiServices, UINT16 Type, UINT16 Length, VOID **Hob) {
  CorePrivateData *Private = CoreFromServices(PeiServices);
  if (Private == NULL || Private->HobList == NULL) {
    return EFI_NOT_AVAILABLE_YET;
  }
  // Below the generic header a HOB could not be stepped over: a length of 0 would make
  // every later walk of the list endless.
  if (Hob == NULL || Length > EFI_HOB_MAX_LENGTH || Length < sizeof(EFI_HOB_GENERIC_HEADER)) {
    return EFI_INVALID_PARAMETER;
  }
  // HobLength stores the rounded size, so stepping by it lands on the next 8-byte boundary: 0x15
  // becomes 0x18.
  UINT16 Aligned = (UINT16)((Length + 7) & ~7u);
  EFI_HOB_HANDOFF_INFO_TABLE *HandOff = Private->HobList;
  // The free range already starts past the end HOB, so moving that HOB up costs exactly Aligned
  // bytes.
  if (FreeHeap(HandOff) < Aligned) {
    DEBUG((DEBUG_ERROR, "PeiCreateHob fail: Length - 0x%08x\n", (UINT32)Aligned));
    PrintFreeMemory(HandOff);
    return EFI_OUT_OF_RESOURCES;
  }
  // The new HOB takes the end HOB's place: at 0x1038 with Aligned 0x18, the end HOB moves to
  // 0x1050 and the free bottom to 0x1058.
  EFI_HOB_GENERIC_HEADER *NewHob = (EFI_HOB_GENERIC_HEADER *)(UINTN)HandOff->EfiEndOfHobList;
  NewHob->HobType = Type;
  NewHob->HobLength = Aligned;
  NewHob->Reserved = 0;
  HandOff->EfiEndOfHobList += Aligned;
  HandOff->EfiFreeMemoryBottom = HandOff->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER);
  WriteEndHob(HandOff->EfiEndOfHobList);
  *Hob = NewHob;
  return EFI_SUCCESS;
}

// Appends the security phase's HOBs; HobList must already be set. The checks all come before the
// copy, so FALSE means the list is unchanged.
BOOLEAN InstallSecHobData(CorePrivateData *Private, CONST EFI_HOB_GENERIC_HEADER *SecHobList) {
  EFI_HOB_HANDOFF_INFO_TABLE *HandOff = Private->HobList;
  ASSERT(SecHobList->HobType != EFI_HOB_TYPE_HANDOFF);
  if (SecHobList->HobType == EFI_HOB_TYPE_HANDOFF) {
    return FALSE;
  }
  // Measure up to the end HOB, walking no further than the free heap could take.
  UINT64 Room = FreeHeap(HandOff);
  UINT64 Length = 0;
  for (;;) {
    CONST EFI_HOB_GENERIC_HEADER *Hob = (CONST EFI_HOB_GENERIC_HEADER *)((CONST UINT8 *)SecHobList + Length);
    if (Hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      break;
    }
    BOOLEAN WholeUnits = Hob->HobLength >= sizeof(EFI_HOB_GENERIC_HEADER) && (Hob->HobLength & 7) == 0;
    ASSERT_TEXT(WholeUnits, "(SecHobListLength & 0x7) == 0");
    if (!WholeUnits) {
      return FALSE;
    }
    Length += Hob->HobLength;
    if (Length > Room) {
      break;
    }
  }
  if (Length > Room) {
    DEBUG((DEBUG_ERROR, "PeiInstallSecHobData fail: SecHobListLength - 0x%08x\n", (UINT32)Length));
    PrintFreeMemory(HandOff);
    ASSERT(FALSE);
    return FALSE;
  }
  // Length leaves out the source's end HOB, since a new one is written below. A source with
  // nothing but an end HOB copies 0 bytes and succeeds.
  MemCopyUnchecked((VOID *)(UINTN)HandOff->EfiEndOfHobList, SecHobList, (UINTN)Length);
  HandOff->EfiEndOfHobList += Length;
  HandOff->EfiFreeMemoryBottom = HandOff->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER);
  WriteEndHob(HandOff->EfiEndOfHobList);
  return TRUE;
}
