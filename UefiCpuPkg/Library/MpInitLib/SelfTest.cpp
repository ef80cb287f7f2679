// The self-test (BIST) record: the answer of the SEC platform information 2 interface
// from its HOB, and the lookup of one processor's result in a SEC record.
#include <Library/BaseMemoryLib.h>

#include "MpInitLibInternal.h"

extern "C" EFI_STATUS EFIAPI SelfTestRecordCopy(CONST VOID *HobList, UINT64 *StructureSize, VOID *Buffer) {
  if (StructureSize == nullptr) return EFI_INVALID_PARAMETER;
  EFI_PEI_HOB_POINTERS Hob;
  Hob.Raw = (UINT8 *)HobList;
  for (; !END_OF_HOB_LIST(Hob); Hob.Raw = (UINT8 *)GET_NEXT_HOB(Hob)) {
    if (GET_HOB_LENGTH(Hob) < sizeof(EFI_HOB_GENERIC_HEADER)) break;
    if (GET_HOB_TYPE(Hob) != EFI_HOB_TYPE_GUID_EXTENSION || GET_HOB_LENGTH(Hob) < sizeof(EFI_HOB_GUID_TYPE))
      continue;
    if (!CompareGuid(&Hob.Guid->Name, &gEfiSecPlatformInformation2PpiGuid)) continue;
    UINT64 DataSize = GET_HOB_LENGTH(Hob) - sizeof(EFI_HOB_GUID_TYPE);
    UINT64 Given = *StructureSize;
    *StructureSize = DataSize;
    if (Given < DataSize) return EFI_BUFFER_TOO_SMALL;
    if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
    MemCopy(Buffer, Hob.Guid + 1, (UINTN)DataSize);
    return EFI_SUCCESS;
  }
  *StructureSize = 0;
  return EFI_SUCCESS;
}

extern "C" UINT32 EFIAPI SelfTestBistFind(CONST EFI_SEC_PLATFORM_INFORMATION_RECORD2 *Record,
                                          UINT64 RecordSize, UINT32 ApicId) {
  if (Record == nullptr || RecordSize < sizeof(EFI_SEC_PLATFORM_INFORMATION_RECORD2)) return 0;
  UINT64 Room =
      (RecordSize - sizeof(EFI_SEC_PLATFORM_INFORMATION_RECORD2)) / sizeof(EFI_SEC_PLATFORM_INFORMATION_CPU);
  UINT64 Count = Record->NumberOfCpus < Room ? Record->NumberOfCpus : Room;
  for (UINT64 Index = 0; Index < Count; Index++) {
    if (Record->CpuInstance[Index].CpuLocation == ApicId) return Record->CpuInstance[Index].IA32HealthFlags;
  }
  return 0;
}
