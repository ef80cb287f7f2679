#include "CoreFixture.h"

#include <gtest/gtest.h>

#include <Ppi/StatusCode.h>

#include <cstdlib>
#include <cstring>

namespace pei_test {

namespace {

StatusCodeRecorder *gRecorder = nullptr;

EFI_STATUS EFIAPI RecordReport(CONST EFI_PEI_SERVICES **, EFI_STATUS_CODE_TYPE Type,
                               EFI_STATUS_CODE_VALUE Value, UINT32 Instance, CONST EFI_GUID *CallerId,
                               CONST EFI_STATUS_CODE_DATA *Data) {
  StatusCodeRecorder::Report R{Type, Value, Instance, CallerId ? *CallerId : EFI_GUID{}, {}};
  if (Data != nullptr) {
    const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(Data);
    R.Data.assign(Bytes, Bytes + Data->HeaderSize + Data->Size);
  }
  gRecorder->Reports.push_back(R);
  return gRecorder->Answer;
}

EFI_PEI_PROGRESS_CODE_PPI gRecorderPpi = {RecordReport};

}  // namespace

StatusCodeRecorder::StatusCodeRecorder()
    : Descriptor{EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                 &gEfiPeiStatusCodePpiGuid, &gRecorderPpi} {
  gRecorder = this;
}

EFI_GUID TestGuid(uint32_t Data1) {
  return EFI_GUID{Data1, 0x5A5A, 0x4E4E, {0x80, 1, 2, 3, 4, 5, 6, 7}};
}

PpiSet::PpiSet(size_t Count, uint32_t First, UINTN ExtraFlags)
    : Guids(Count), Descriptors(Count), Interfaces(Count) {
  for (size_t Index = 0; Index < Count; Index++) {
    Guids[Index] = TestGuid(First + (uint32_t)Index);
    Descriptors[Index] = {EFI_PEI_PPI_DESCRIPTOR_PPI | ExtraFlags, &Guids[Index], &Interfaces[Index]};
  }
  if (Count != 0) Descriptors.back().Flags |= EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
}

CoreFixture::CoreFixture(size_t Size, size_t TopSlack, bool DebugPort) : HeapSize(Size + TopSlack) {
  if (DebugPort) Machine.AttachDebugPort();
  Memory_ = aligned_alloc(0x1000, (HeapSize + 0xFFF) & ~(size_t)0xFFF);
  Heap = static_cast<uint8_t *>(Memory_);
  memset(Heap, 0xCC, HeapSize);
  HandOff.DataSize = sizeof(HandOff);
  HandOff.TemporaryRamBase = Heap;
  HandOff.TemporaryRamSize = HeapSize;
  HandOff.PeiTemporaryRamBase = Heap;
  HandOff.PeiTemporaryRamSize = HeapSize;
}

CoreFixture::~CoreFixture() {
  free(Memory_);
}

void CoreFixture::Start(const EFI_PEI_PPI_DESCRIPTOR *SecPpis) {
  CoreFirstEntry(&Private, &HandOff, SecPpis);
}

std::vector<EFI_HOB_GENERIC_HEADER *> CoreFixture::Hobs() {
  std::vector<EFI_HOB_GENERIC_HEADER *> List;
  uint8_t *Cursor = reinterpret_cast<uint8_t *>(Private.HobList);
  while (Cursor + sizeof(EFI_HOB_GENERIC_HEADER) <= Heap + HeapSize) {
    auto *Hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Cursor);
    List.push_back(Hob);
    if (Hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return List;
    if (Hob->HobLength == 0 || Hob->HobLength % 8 != 0) break;
    Cursor += Hob->HobLength;
  }
  ADD_FAILURE() << "the HOB list does not reach its end HOB";
  return List;
}

std::vector<EFI_HOB_MEMORY_ALLOCATION *> CoreFixture::Allocations() {
  std::vector<EFI_HOB_MEMORY_ALLOCATION *> List;
  for (EFI_HOB_GENERIC_HEADER *Hob : Hobs()) {
    if (Hob->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION) {
      List.push_back(reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION *>(Hob));
    }
  }
  return List;
}

bool CoreFixture::Asserted(const std::string &Text) const {
  for (const std::string &A : Machine.Assertions) {
    if (A.find(Text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace pei_test
