// GUID-extension and resource-descriptor HOBs of the platform and MP modules.
#include <Library/AssertText.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PeiHobLib.h>

extern "C" {

VOID *EFIAPI GuidHobBuild(CONST EFI_GUID *Guid, CONST VOID *Data, UINTN DataLength) {
  // 0xFFF8 is the largest multiple of 8 that a 16-bit HOB length can hold. Less the 24-byte
  // header, that leaves 65504 bytes of data; a much larger size would wrap in the UINT16 cast
  // below.
  ASSERT_TEXT(DataLength <= (0xFFF8 - sizeof(EFI_HOB_GUID_TYPE)),
              "DataLength <= (0xFFF8 - sizeof (EFI_HOB_GUID_TYPE))");
  if (DataLength > 0xFFF8 - sizeof(EFI_HOB_GUID_TYPE)) return NULL;
  EFI_HOB_GUID_TYPE *Hob = (EFI_HOB_GUID_TYPE *)HobCreate(EFI_HOB_TYPE_GUID_EXTENSION,
                                                          (UINT16)(sizeof(EFI_HOB_GUID_TYPE) + DataLength));
  if (Hob == NULL) return NULL;
  GuidCopy(&Hob->Name, Guid);
  VOID *Body = Hob + 1;
  if (DataLength != 0 && Data != NULL) MemCopy(Body, Data, DataLength);
  if (DataLength != 0 && Data == NULL) MemClear(Body, DataLength);
  // The caller gets the first byte after the GUID, not the HOB, and can fill the body in place.
  return Body;
}

// Adds one resource descriptor with a zero owner GUID. If HobCreate fails, nothing is recorded
// beyond its assertion.
VOID EFIAPI ResourceHobBuild(EFI_RESOURCE_TYPE ResourceType, EFI_RESOURCE_ATTRIBUTE_TYPE Attributes,
                             EFI_PHYSICAL_ADDRESS PhysicalStart, UINT64 NumberOfBytes) {
  EFI_HOB_RESOURCE_DESCRIPTOR *Hob = (EFI_HOB_RESOURCE_DESCRIPTOR *)HobCreate(
      EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, (UINT16)sizeof(EFI_HOB_RESOURCE_DESCRIPTOR));
  if (Hob == NULL) return;
  MemClear(&Hob->Owner, sizeof Hob->Owner);
  Hob->ResourceType = ResourceType;
  Hob->ResourceAttribute = Attributes;
  Hob->PhysicalStart = PhysicalStart;
  Hob->ResourceLength = NumberOfBytes;
}

}  // extern "C"
