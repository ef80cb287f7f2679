// A pre-memory core started on the host: temporary RAM is a host buffer, the record lives
// in the fixture, and the first entry runs up to the dispatcher. Services are called
// through the table as modules call them.
#pragma once

#include <PeiCore.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FakeMachine.h"

namespace pei_test {

// A status-code PPI that records every report.
struct StatusCodeRecorder {
  struct Report {
    EFI_STATUS_CODE_TYPE Type;
    EFI_STATUS_CODE_VALUE Value;
    UINT32 Instance;
    EFI_GUID CallerId;
    std::vector<uint8_t> Data;
  };
  StatusCodeRecorder();
  EFI_PEI_PPI_DESCRIPTOR Descriptor;
  std::vector<Report> Reports;
  EFI_STATUS Answer = EFI_SUCCESS;
};

class CoreFixture {
 public:
  // HeapSize bytes of temporary RAM for the HOB list and pages, starting page-aligned;
  // TopSlack bytes more make its top unaligned. Without DebugPort the port does not
  // answer (the images probe it once per process: a fuzzer that never attaches it formats
  // no messages).
  explicit CoreFixture(size_t HeapSize = 0x8000, size_t TopSlack = 0, bool DebugPort = true);
  ~CoreFixture();

  // The first entry (up to the dispatcher) with the security phase's PPI list.
  void Start(const EFI_PEI_PPI_DESCRIPTOR *SecPpis = nullptr);

  const EFI_PEI_SERVICES **Services() { return ServicesOf(&Private); }
  const EFI_PEI_SERVICES &Table() { return **Services(); }
  EFI_HOB_HANDOFF_INFO_TABLE *HandOffHob() { return Private.HobList; }
  // Every HOB from the hand-off HOB to the end HOB; fails the test when the walk does
  // not reach it within the heap.
  std::vector<EFI_HOB_GENERIC_HEADER *> Hobs();
  // The memory-allocation HOBs in list order.
  std::vector<EFI_HOB_MEMORY_ALLOCATION *> Allocations();
  std::string DebugText() { return Machine.PortOutput[0x402]; }
  bool Asserted(const std::string &Text) const;

  zorn_test::FakeMachine Machine;
  uint8_t *Heap = nullptr;
  size_t HeapSize;
  EFI_SEC_PEI_HAND_OFF HandOff{};
  CorePrivateData Private{};

 private:
  void *Memory_ = nullptr;
};

// A descriptor list of Count PPIs of distinct GUIDs (GUID Data1 = First + index).
struct PpiSet {
  PpiSet(size_t Count, uint32_t First, UINTN ExtraFlags = 0);
  std::vector<EFI_GUID> Guids;
  std::vector<EFI_PEI_PPI_DESCRIPTOR> Descriptors;
  std::vector<int> Interfaces;
};

EFI_GUID TestGuid(uint32_t Data1);

// A section of Type around Body (4-byte header), padded to 4 bytes.
std::vector<uint8_t> RawSection(uint8_t Type, const std::vector<uint8_t> &Body);
// An FFS2 volume (erase polarity 0) of modules named TestGuid(0x7000 + index), each holding
// the given section bytes, in page-aligned memory of its own.
struct MemoryVolume {
  explicit MemoryVolume(const std::vector<std::vector<uint8_t>> &Files);
  ~MemoryVolume();
  MemoryVolume(const MemoryVolume &) = delete;
  MemoryVolume &operator=(const MemoryVolume &) = delete;
  uint8_t *Data;
};

inline uint64_t Addr(const void *P) {
  return (uint64_t)(uintptr_t)P;
}

}  // namespace pei_test
