// The self-test (BIST) record: the answer of the SEC platform information 2 interface
// from its HOB, the lookup of one processor's result in a SEC record, and the reading of
// the security phase's own results.
#include <Library/BaseMemoryLib.h>

#include "MpInitLibInternal.h"

// Answers from the first GUID HOB that carries the PPI's name. Callers ask twice: a size that is
// too small gets EFI_BUFFER_TOO_SMALL and the needed size, and a second call with a buffer gets
// the data.
extern "C" EFI_STATUS EFIAPI SelfTestRecordCopy(CONST VOID *HobList, UINT64 *StructureSize, VOID *Buffer) {
  if (StructureSize == nullptr) return EFI_INVALID_PARAMETER;
  EFI_PEI_HOB_POINTERS Hob;
  Hob.Raw = (UINT8 *)HobList;
  for (; !END_OF_HOB_LIST(Hob); Hob.Raw = (UINT8 *)GET_NEXT_HOB(Hob)) {
    // A length below the generic header, zero above all, would keep the walk from advancing
    // properly, so the list is treated as ended.
    if (GET_HOB_LENGTH(Hob) < sizeof(EFI_HOB_GENERIC_HEADER)) break;
    if (GET_HOB_TYPE(Hob) != EFI_HOB_TYPE_GUID_EXTENSION || GET_HOB_LENGTH(Hob) < sizeof(EFI_HOB_GUID_TYPE))
      continue;
    if (!CompareGuid(&Hob.Guid->Name, &gEfiSecPlatformInformation2PpiGuid)) continue;
    UINT64 DataSize = GET_HOB_LENGTH(Hob) - sizeof(EFI_HOB_GUID_TYPE);
    UINT64 Given = *StructureSize;
    *StructureSize = DataSize;
    // The size test comes before the null test, so a query with size 0 and no buffer learns the
    // size of a non-empty record instead of being refused.
    if (Given < DataSize) return EFI_BUFFER_TOO_SMALL;
    if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
    MemCopy(Buffer, Hob.Guid + 1, (UINTN)DataSize);
    return EFI_SUCCESS;
  }
  *StructureSize = 0;
  // A missing record is no error: the caller sees success with a size of 0.
  return EFI_SUCCESS;
}

extern "C" UINT32 EFIAPI SelfTestBistFind(CONST EFI_SEC_PLATFORM_INFORMATION_RECORD2 *Record,
                                          UINT64 RecordSize, UINT32 ApicId) {
  if (Record == nullptr || RecordSize < sizeof(EFI_SEC_PLATFORM_INFORMATION_RECORD2)) return 0;
  // Counts the entries that surely fit in RecordSize, so a NumberOfCpus larger than the record can
  // hold does not lead the loop past its end.
  UINT64 Room =
      (RecordSize - sizeof(EFI_SEC_PLATFORM_INFORMATION_RECORD2)) / sizeof(EFI_SEC_PLATFORM_INFORMATION_CPU);
  UINT64 Count = Record->NumberOfCpus < Room ? Record->NumberOfCpus : Room;
  for (UINT64 Index = 0; Index < Count; Index++) {
    if (Record->CpuInstance[Index].CpuLocation == ApicId) return Record->CpuInstance[Index].IA32HealthFlags;
  }
  // An unknown APIC id gives 0, the same value as a processor whose health flags are all clear, so
  // a caller cannot tell the two apart.
  return 0;
}

namespace {

// Asks Read for its size with size 0, then for its record in a buffer of that size.
EFI_STATUS SecAnswerRead(CONST EFI_PEI_SERVICES **PeiServices,
                         EFI_STATUS(EFIAPI *Read)(CONST EFI_PEI_SERVICES **, UINT64 *, VOID *), UINT64 Least,
                         VOID *(EFIAPI *Allocate)(UINTN), VOID **Buffer, UINT64 *Size) {
  UINT64 Needed = 0;
  // Success with size 0, which is how SelfTestRecordCopy reports a missing record, also ends here
  // as EFI_DEVICE_ERROR.
  if (Read(PeiServices, &Needed, nullptr) != EFI_BUFFER_TOO_SMALL) return EFI_DEVICE_ERROR;
  if (Needed < Least || Needed > kSelfTestSecRecordLimit) return EFI_DEVICE_ERROR;
  VOID *Answer = Allocate((UINTN)Needed);
  if (Answer == nullptr) return EFI_OUT_OF_RESOURCES;
  MemClear(Answer, (UINTN)Needed);
  UINT64 Given = Needed;
  // The second answer may be shorter than the first, but it has to fit the buffer and still hold
  // the Least bytes the caller reads.
  if (Read(PeiServices, &Given, Answer) != EFI_SUCCESS || Given > Needed || Given < Least)
    return EFI_DEVICE_ERROR;
  *Buffer = Answer;
  *Size = Given;
  return EFI_SUCCESS;
}

}  // namespace

// Turns to Sec1 only when Sec2 is null; a failing Sec2 ends the call. Past the argument check, a
// failure leaves *Record null and *RecordSize 0.
extern "C" EFI_STATUS EFIAPI SelfTestSecRead(CONST EFI_PEI_SERVICES **PeiServices,
                                             SEC_PLATFORM_INFORMATION2_PPI *Sec2,
                                             SEC_PLATFORM_INFORMATION_PPI *Sec1, UINT32 BspApicId,
                                             VOID *(EFIAPI *Allocate)(UINTN Size),
                                             EFI_SEC_PLATFORM_INFORMATION_RECORD2 **Record,
                                             UINT64 *RecordSize) {
  if (Allocate == nullptr || Record == nullptr || RecordSize == nullptr) return EFI_INVALID_PARAMETER;
  *Record = nullptr;
  *RecordSize = 0;
  VOID *Answer = nullptr;
  UINT64 Size = 0;
  if (Sec2 != nullptr) {
    EFI_STATUS Status = SecAnswerRead(PeiServices, Sec2->PlatformInformation2,
                                      sizeof(EFI_SEC_PLATFORM_INFORMATION_RECORD2), Allocate, &Answer, &Size);
    if (EFI_ERROR(Status)) return Status;
    auto *Found = (EFI_SEC_PLATFORM_INFORMATION_RECORD2 *)Answer;
    UINT64 Room =
        (Size - sizeof(EFI_SEC_PLATFORM_INFORMATION_RECORD2)) / sizeof(EFI_SEC_PLATFORM_INFORMATION_CPU);
    // Lowers the count in the copy itself, so that a later loop up to NumberOfCpus stays inside
    // the record.
    if (Found->NumberOfCpus > Room) Found->NumberOfCpus = (UINT32)Room;
    *Record = Found;
    *RecordSize = Size;
    return EFI_SUCCESS;
  }
  if (Sec1 == nullptr) return EFI_NOT_FOUND;
  // The older record starts with the BSP's IA32HealthFlags.
  EFI_STATUS Status =
      SecAnswerRead(PeiServices, Sec1->PlatformInformation, sizeof(UINT32), Allocate, &Answer, &Size);
  if (EFI_ERROR(Status)) return Status;
  UINT64 OneSize = sizeof(EFI_SEC_PLATFORM_INFORMATION_RECORD2) + sizeof(EFI_SEC_PLATFORM_INFORMATION_CPU);
  auto *One = (EFI_SEC_PLATFORM_INFORMATION_RECORD2 *)Allocate((UINTN)OneSize);
  if (One == nullptr) return EFI_OUT_OF_RESOURCES;
  MemClear(One, (UINTN)OneSize);
  One->NumberOfCpus = 1;
  // The single entry carries the BSP's APIC id, so SelfTestBistFind returns these flags for the
  // BSP and 0 for other ids.
  One->CpuInstance[0].CpuLocation = BspApicId;
  MemCopy(&One->CpuInstance[0].IA32HealthFlags, Answer, sizeof(UINT32));
  *Record = One;
  *RecordSize = OneSize;
  return EFI_SUCCESS;
}
