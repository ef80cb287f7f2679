/*
 * Runs the core on ordinary host memory and builds the inputs that the tests feed it. A fixture
 * fills a heap buffer, describes it in the hand-off data and passes both to the first entry;
 * afterwards its helpers walk the HOB list and search the recorded assertions. PPI sets, sections
 * and volumes are built as byte-exact structures whose storage must outlive the core's use of
 * them. Status reports reach a recorder through one global pointer, so the recorder constructed
 * last receives them.
 */
#include "CoreFixture.h"

#include <gtest/gtest.h>

#include <Ppi/StatusCode.h>

#include <cstdlib>
#include <cstring>

namespace pei_test {

namespace {

StatusCodeRecorder *gRecorder = nullptr;

// Copies what the pointers refer to, since the caller's data need not outlive the call. A null
// caller ID is stored as a zero GUID and null data as an empty vector.
EFI_STATUS EFIAPI RecordReport(CONST EFI_PEI_SERVICES **, EFI_STATUS_CODE_TYPE Type,
                               EFI_STATUS_CODE_VALUE Value, UINT32 Instance, CONST EFI_GUID *CallerId,
                               CONST EFI_STATUS_CODE_DATA *Data) {
  StatusCodeRecorder::Report R{Type, Value, Instance, CallerId ? *CallerId : EFI_GUID{}, {}};
  if (Data != nullptr) {
    const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(Data);
    // The extended data follows its header directly: HeaderSize bytes of header, then Size bytes
    // of payload.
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

// Just the first field varies, so different Data1 values give different GUIDs.
EFI_GUID TestGuid(uint32_t Data1) {
  return EFI_GUID{Data1, 0x5A5A, 0x4E4E, {0x80, 1, 2, 3, 4, 5, 6, 7}};
}

// The vectors get their final size before the loop; growing them later would move the GUIDs and
// interfaces that the descriptors point to.
PpiSet::PpiSet(size_t Count, uint32_t First, UINTN ExtraFlags)
    : Guids(Count), Descriptors(Count), Interfaces(Count) {
  for (size_t Index = 0; Index < Count; Index++) {
    Guids[Index] = TestGuid(First + (uint32_t)Index);
    Descriptors[Index] = {EFI_PEI_PPI_DESCRIPTOR_PPI | ExtraFlags, &Guids[Index], &Interfaces[Index]};
  }
  // The terminator marks the last descriptor. An empty set has none, and back() would be undefined
  // on it.
  if (Count != 0) Descriptors.back().Flags |= EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
}

std::vector<uint8_t> RawSection(uint8_t Type, const std::vector<uint8_t> &Body) {
  std::vector<uint8_t> Out(4);
  // The size counts the 4-byte header but not the padding: a body of 5 bytes gives size 9 in a
  // 12-byte result. The field has 24 bits, so the low three bytes are copied.
  uint32_t Size = (uint32_t)Body.size() + 4;
  memcpy(Out.data(), &Size, 3);
  Out[3] = Type;
  Out.insert(Out.end(), Body.begin(), Body.end());
  while (Out.size() % 4) Out.push_back(0);
  return Out;
}

MemoryVolume::MemoryVolume(const std::vector<std::vector<uint8_t>> &Files) {
  // The volume header of 0x48 bytes includes one block map entry and the zero entry that ends the
  // map.
  std::vector<uint8_t> V(0x48);
  for (size_t Index = 0; Index < Files.size(); Index++) {
    while (V.size() % 8) V.push_back(0);
    EFI_FFS_FILE_HEADER H{};
    H.Name = TestGuid(0x7000 + (uint32_t)Index);
    H.Type = EFI_FV_FILETYPE_PEIM;
    uint32_t Size = (uint32_t)(24 + Files[Index].size());
    memcpy(H.Size, &Size, 3);
    uint8_t Sum = 0;
    for (size_t B = 0; B < 24; B++) Sum += ((uint8_t *)&H)[B];
    // Makes the 24 header bytes add up to 0 modulo 256; a sum of 0x37 gives 0xC9. It has to be
    // computed before the file checksum and State are set, because the format counts those two as
    // zero.
    H.IntegrityCheck.Checksum.Header = (uint8_t)(0x100 - Sum);
    H.IntegrityCheck.Checksum.File = FFS_FIXED_CHECKSUM;
    H.State = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
    V.insert(V.end(), (uint8_t *)&H, (uint8_t *)&H + 24);
    V.insert(V.end(), Files[Index].begin(), Files[Index].end());
  }
  // Rounds up to whole 4 KiB blocks, so a header alone gives 0x1000. The added zeros read as free
  // space, since the erase polarity is 0.
  size_t Length = (V.size() + 0xFFF) & ~(size_t)0xFFF;
  V.resize(Length);
  auto *Header = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER *>(V.data());
  Header->FileSystemGuid = gEfiFirmwareFileSystem2Guid;
  Header->FvLength = Length;
  Header->Signature = EFI_FVH_SIGNATURE;
  Header->HeaderLength = 0x48;
  Header->Revision = 2;
  Header->BlockMap[0] = {(uint32_t)(Length / 0x1000), 0x1000};
  Data = static_cast<uint8_t *>(aligned_alloc(0x1000, Length));
  memcpy(Data, V.data(), Length);
}

MemoryVolume::~MemoryVolume() {
  free(Data);
}

CoreFixture::CoreFixture(size_t Size, size_t TopSlack, bool DebugPort) : HeapSize(Size + TopSlack) {
  if (DebugPort) Machine.AttachDebugPort();
  Memory_ = aligned_alloc(0x1000, (HeapSize + 0xFFF) & ~(size_t)0xFFF);
  Heap = static_cast<uint8_t *>(Memory_);
  // A nonzero fill exposes code that expects temporary RAM to be cleared.
  memset(Heap, 0xCC, HeapSize);
  HandOff.DataSize = sizeof(HandOff);
  HandOff.TemporaryRamBase = Heap;
  HandOff.TemporaryRamSize = HeapSize;
  // The core is given the entire buffer; a test that wants less changes these fields before
  // Start().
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
  // Checks that a header fits before reading it, so a damaged list cannot lead the walk out of the
  // heap. HobList must be set, which is not so after a failed first entry.
  while (Cursor + sizeof(EFI_HOB_GENERIC_HEADER) <= Heap + HeapSize) {
    auto *Hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Cursor);
    List.push_back(Hob);
    if (Hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return List;
    // A zero length would repeat the same HOB forever, and an uneven one would misalign the next
    // header.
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

// Matches part of the recorded text, so callers can give just the asserted expression.
bool CoreFixture::Asserted(const std::string &Text) const {
  for (const std::string &A : Machine.Assertions) {
    if (A.find(Text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace pei_test
