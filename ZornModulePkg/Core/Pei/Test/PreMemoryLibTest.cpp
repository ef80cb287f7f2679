// The pre-memory libraries over a running core: the services pointer below the IDT, the
// services wrappers, HOB walkers and builders, pool routines and status-code reporting.
#include <Library/BaseMemoryLib.h>
#include <Library/EarlyStatusCodeLib.h>
#include <Library/PeiHobLib.h>
#include <Library/PeiMemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/ProcessorLib.h>
#include <Ppi/FirmwareVolumeInfo.h>
#include <gtest/gtest.h>

#include <cstring>

#include "CoreFixture.h"

namespace {

using pei_test::Addr;
using pei_test::CoreFixture;
using pei_test::StatusCodeRecorder;

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  return memcmp(&A, &B, sizeof(A)) == 0;
}

TEST(ServicesPointer, FetchWithoutAStoredPointerAsserts) {
  zorn_test::FakeMachine Machine;
  EXPECT_EQ(FetchPeiServicesPointer(), nullptr);
  ASSERT_EQ(Machine.Assertions.size(), 1u);
  EXPECT_NE(Machine.Assertions[0].find("PeiServices != ((void *) 0)"), std::string::npos);
}

TEST(ServicesPointer, RelocateMovesPointerAndTableIntoBootServicesCodePages) {
  CoreFixture Core;
  Core.Start();
  uint8_t *OldIdt = Core.Machine.Cpu().IdtMemory + 8;
  for (int Index = 0; Index < 0x1000; Index++) OldIdt[Index] = (uint8_t)Index;
  RelocatePeiServicesPointer();
  IA32_DESCRIPTOR Idtr;
  AsmReadIdtr(&Idtr);
  EXPECT_EQ(Idtr.Limit, 0x0FFF);
  EXPECT_EQ((UINTN)Idtr.Base % 0x1000, 8u) << "the pages + 8";
  EXPECT_EQ(memcmp((void *)Idtr.Base, OldIdt, 0x1000), 0);
  EXPECT_EQ(FetchPeiServicesPointer(), Core.Services());
  auto Allocations = Core.Allocations();
  ASSERT_EQ(Allocations.size(), 1u);
  EXPECT_EQ(Allocations[0]->AllocDescriptor.MemoryType, EfiBootServicesCode);
  EXPECT_EQ(Allocations[0]->AllocDescriptor.MemoryLength, 0x2000u) << "limit + 1 + 8 bytes, in pages";
  EXPECT_EQ(Allocations[0]->AllocDescriptor.MemoryBaseAddress, (UINTN)Idtr.Base - 8);
}

TEST(ServicesWrappers, PassThroughToTheCore) {
  CoreFixture Core;
  Core.Start();
  pei_test::PpiSet Set(2, 0x40);
  EXPECT_EQ(PpiInstall(Set.Descriptors.data()), EFI_SUCCESS);
  VOID *Ppi = nullptr;
  EXPECT_EQ(PpiLocate(&Set.Guids[1], 0, nullptr, &Ppi), EFI_SUCCESS);
  EXPECT_EQ(Ppi, &Set.Interfaces[1]);
  EXPECT_EQ(PpiReinstall(&Set.Descriptors[1], &Set.Descriptors[0]), EFI_SUCCESS);
  EXPECT_EQ(PpiLocate(&Set.Guids[1], 0, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(PpiNotify(nullptr), EFI_INVALID_PARAMETER);
  EFI_PHYSICAL_ADDRESS Memory = 0;
  EXPECT_EQ(PagesAllocateTyped(EfiConventionalMemory, 1, &Memory), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PagesAllocateTyped(EfiLoaderData, 1, &Memory), EFI_SUCCESS);
  EXPECT_EQ(PeiPoolAlloc(0xFFF1), nullptr);
  EXPECT_NE(PeiPoolAlloc(16), nullptr);
}

TEST(PoolRoutines, RawPoolAndBootServicesPages) {
  CoreFixture Core;
  Core.Start();
  VOID *Buffer = nullptr;
  EXPECT_EQ(PoolAllocateRaw(16, &Buffer), EFI_SUCCESS);
  EXPECT_NE(Buffer, nullptr);
  EXPECT_EQ(PoolAllocateRaw(0xFFF1, &Buffer), EFI_OUT_OF_RESOURCES) << "the core's own answer";
  EXPECT_EQ(PagesAllocate(0), nullptr);
  void *Page = PagesAllocate(1);
  ASSERT_NE(Page, nullptr);
  bool Recorded = false;
  for (EFI_HOB_GENERIC_HEADER *Hob : Core.Hobs()) {
    auto *A = reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION *>(Hob);
    if (Hob->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION && A->AllocDescriptor.MemoryBaseAddress == Addr(Page))
      Recorded = A->AllocDescriptor.MemoryType == EfiBootServicesData;
  }
  EXPECT_TRUE(Recorded) << "boot-services data";
}

TEST(PoolRoutines, ZeroedAndCopied) {
  CoreFixture Core;
  Core.Start();
  auto *Zeroed = static_cast<uint8_t *>(PeiPoolAllocZeroed(40));
  ASSERT_NE(Zeroed, nullptr);
  for (int Index = 0; Index < 40; Index++) EXPECT_EQ(Zeroed[Index], 0) << "the heap was filled with 0xCC";
  EFI_GUID Name = pei_test::TestGuid(0x77);
  auto *Copy = static_cast<EFI_GUID *>(PoolCopy16(&Name));
  ASSERT_NE(Copy, nullptr);
  EXPECT_NE(Copy, &Name);
  EXPECT_TRUE(SameGuid(*Copy, Name));
  EXPECT_EQ(PoolCopy16(nullptr), nullptr);
  EXPECT_TRUE(Core.Asserted("Buffer != ((void *) 0)"));
}

// A HOB list of the hand-off HOB and the end HOB alone.
TEST(HobWalkers, MinimalListHasNoGuidHob) {
  uint64_t List[8] = {};
  EFI_HOB_HANDOFF_INFO_TABLE HandOff{};
  HandOff.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(HandOff), 0};
  memcpy(List, &HandOff, sizeof(HandOff));
  EFI_HOB_GENERIC_HEADER End = {EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
  memcpy(List + 7, &End, 8);
  EXPECT_EQ(FindNextHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, List), nullptr);
  EXPECT_EQ(FindNextHobOfType(EFI_HOB_TYPE_HANDOFF, List), List);
}

TEST(HobWalkers, ZeroLengthHobEndsTheWalk) {
  uint64_t List[4] = {};
  EFI_HOB_GENERIC_HEADER Broken = {EFI_HOB_TYPE_MEMORY_POOL, 0, 0},
                         Guid = {EFI_HOB_TYPE_GUID_EXTENSION, 24, 0};
  memcpy(List, &Broken, 8);
  memcpy(List + 1, &Guid, 8);
  EXPECT_EQ(FindNextHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, List), nullptr);
}

TEST(HobWalkers, GuidHobsByName) {
  CoreFixture Core;
  Core.Start();
  EFI_GUID A = pei_test::TestGuid(1), B = pei_test::TestGuid(2);
  auto *First = static_cast<EFI_HOB_GUID_TYPE *>(HobCreate(EFI_HOB_TYPE_GUID_EXTENSION, 32));
  auto *Second = static_cast<EFI_HOB_GUID_TYPE *>(HobCreate(EFI_HOB_TYPE_GUID_EXTENSION, 32));
  auto *Third = static_cast<EFI_HOB_GUID_TYPE *>(HobCreate(EFI_HOB_TYPE_GUID_EXTENSION, 24));
  ASSERT_TRUE(First && Second && Third);
  First->Name = A;
  Second->Name = B;
  Third->Name = A;
  EXPECT_EQ(FindNextGuidHob(&B, PeiHobListGet()), Second);
  EXPECT_EQ(FindNextGuidHob(&A, PeiHobListGet()), First);
  EXPECT_EQ(FindNextGuidHob(&A, (uint8_t *)First + 32), Third);
  EXPECT_EQ(FindFirstHobOfType(EFI_HOB_TYPE_GUID_EXTENSION), First);
  EXPECT_EQ(HobCreate(EFI_HOB_TYPE_GUID_EXTENSION, 0), nullptr);
  EXPECT_TRUE(Core.Asserted("Hob != ((void *) 0)"));
}

TEST(HobBuilders, AllocationStackAndVolumeHobs) {
  CoreFixture Core;
  Core.Start();
  EFI_HOB_MEMORY_ALLOCATION *Given = MemoryAllocationHobBuild(0x100000, 0x2000, EfiLoaderCode);
  ASSERT_NE(Given, nullptr);
  Given->Header.HobType = EFI_HOB_TYPE_UNUSED;
  EXPECT_EQ(MemoryAllocationHobBuild(0x200123, 7, EfiLoaderData), Given) << "taken back, no alignment needed";
  EXPECT_EQ(Given->AllocDescriptor.MemoryBaseAddress, 0x200123u);
  EXPECT_TRUE(Core.Machine.Assertions.empty());

  StackHobBuild(0x300000, 0x20000);
  auto Allocations = Core.Allocations();
  ASSERT_EQ(Allocations.size(), 2u);
  EXPECT_TRUE(SameGuid(Allocations[1]->AllocDescriptor.Name, gEfiHobMemoryAllocStackGuid));
  EXPECT_EQ(Allocations[1]->AllocDescriptor.MemoryType, EfiBootServicesData);

  alignas(16) EFI_FIRMWARE_VOLUME_HEADER Volume{};
  Volume.Attributes = 4u << EFI_FVB2_ALIGNMENT_SHIFT;  // 16
  Volume.FvLength = 0x1000;
  EFI_GUID FvName = pei_test::TestGuid(5), FileName = pei_test::TestGuid(6);
  FvHobBuild(Addr(&Volume), 0x1000);
  Fv2HobBuild(Addr(&Volume), 0x1000, &FvName, &FileName);
  Fv3HobBuild(Addr(&Volume), 0x1000, 0x2, TRUE, &FvName, &FileName);
  auto *Fv = static_cast<EFI_HOB_FIRMWARE_VOLUME *>(FindFirstHobOfType(EFI_HOB_TYPE_FV));
  auto *Fv2 = static_cast<EFI_HOB_FIRMWARE_VOLUME2 *>(FindFirstHobOfType(EFI_HOB_TYPE_FV2));
  auto *Fv3 = static_cast<EFI_HOB_FIRMWARE_VOLUME3 *>(FindFirstHobOfType(EFI_HOB_TYPE_FV3));
  ASSERT_TRUE(Fv && Fv2 && Fv3);
  EXPECT_EQ(Fv->Header.HobLength, 0x18);
  EXPECT_EQ(Fv2->Header.HobLength, 0x38);
  EXPECT_EQ(Fv3->Header.HobLength, 0x40);
  EXPECT_EQ(Fv->BaseAddress, Addr(&Volume));
  EXPECT_TRUE(SameGuid(Fv2->FileName, FileName));
  EXPECT_EQ(Fv3->AuthenticationStatus, 2u);
  EXPECT_TRUE(Fv3->ExtractedFv);
  EXPECT_TRUE(SameGuid(Fv3->FvName, FvName));
}

struct AlignmentCase {
  const char *Name;
  uint32_t Attributes;
  size_t Offset;  // of the volume from a 64 KiB boundary
  bool Ok;
};

class VolumeAlignment : public ::testing::TestWithParam<AlignmentCase> {};

TEST_P(VolumeAlignment, Check) {
  const AlignmentCase &C = GetParam();
  CoreFixture Core;
  Core.Start();
  alignas(0x10000) static uint8_t Buffer[0x10000 + 0x100];
  auto *Volume = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER *>(Buffer + C.Offset);
  memset(Buffer + C.Offset, 0, sizeof(EFI_FIRMWARE_VOLUME_HEADER));
  memcpy(Buffer + C.Offset + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Attributes), &C.Attributes, 4);
  EXPECT_EQ(FvAlignmentOk(Volume), C.Ok);
  bool Message = Core.DebugText().find("Unaligned FvImage found at 0x") != std::string::npos;
  EXPECT_EQ(Message, !C.Ok);
  FvHobBuild(Addr(Volume), 0x1000);
  EXPECT_EQ(FindFirstHobOfType(EFI_HOB_TYPE_FV) != nullptr, C.Ok) << "no HOB for a misplaced volume";
}

INSTANTIATE_TEST_SUITE_P(Cases, VolumeAlignment,
                         ::testing::Values(AlignmentCase{"Aligned64K", 16u << 16, 0, true},
                                           AlignmentCase{"Misplaced64K", 16u << 16, 0x1000, false},
                                           AlignmentCase{"SmallAlignmentMeansEight", 1u << 16, 8, true},
                                           AlignmentCase{"EightNotMet", 0, 4, false},
                                           AlignmentCase{"WeakAlignmentAlwaysOk", BIT31 | (16u << 16), 4,
                                                         true}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(FvInfoPpiInstall, BothFormsWithPoolCopiesOfTheNames) {
  CoreFixture Core;
  Core.Start();
  EFI_FIRMWARE_VOLUME_HEADER Volume{};
  Volume.FileSystemGuid = gEfiFirmwareFileSystem2Guid;
  EFI_GUID Parent = pei_test::TestGuid(3), File = pei_test::TestGuid(4), Format = pei_test::TestGuid(9);
  FvInfoPpiInstall(TRUE, nullptr, &Volume, 0x2000, &Parent, &File, 7);
  FvInfoPpiInstall(FALSE, &Format, &Volume, 0x3000, nullptr, nullptr, 7);
  EFI_PEI_PPI_DESCRIPTOR *Descriptor = nullptr;
  EFI_PEI_FIRMWARE_VOLUME_INFO_PPI *Info = nullptr;
  ASSERT_EQ(PpiLocate(&gEfiPeiFirmwareVolumeInfoPpiGuid, 0, &Descriptor, (VOID **)&Info), EFI_SUCCESS);
  EXPECT_EQ(Descriptor->Flags, 0x80000010u);
  EXPECT_TRUE(SameGuid(Info->FvFormat, gEfiFirmwareFileSystem2Guid));
  EXPECT_EQ(Info->FvInfo, &Volume);
  EXPECT_EQ(Info->FvInfoSize, 0x2000u);
  ASSERT_NE(Info->ParentFvName, nullptr);
  EXPECT_NE(Info->ParentFvName, &Parent);
  EXPECT_TRUE(SameGuid(*Info->ParentFvName, Parent));
  EXPECT_TRUE(SameGuid(*Info->ParentFileName, File));
  EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI *Info2 = nullptr;
  ASSERT_EQ(PpiLocate(&gEfiPeiFirmwareVolumeInfo2PpiGuid, 0, nullptr, (VOID **)&Info2), EFI_SUCCESS);
  EXPECT_TRUE(SameGuid(Info2->FvFormat, Format));
  EXPECT_EQ(Info2->AuthenticationStatus, 7u);
  EXPECT_EQ(Info2->ParentFvName, nullptr);
  EXPECT_TRUE(Core.Machine.Assertions.empty());

  Volume.FileSystemGuid = gEfiFirmwareFileSystem3Guid;
  FvInfoPpiInstall(TRUE, nullptr, &Volume, 0x2000, nullptr, nullptr, 0);
  EXPECT_TRUE(Core.Asserted("FileSystemGuid")) << "the default format must be the volume's";
}

TEST(StatusCodes, ReportingRules) {
  StatusCodeRecorder Recorder;
  CoreFixture Core;
  Core.Start();
  EXPECT_EQ(StatusCodeReport(EFI_PROGRESS_CODE, 0x1234), EFI_SUCCESS) << "no router yet: counts as success";
  ASSERT_EQ(PpiInstall(&Recorder.Descriptor), EFI_SUCCESS);
  EXPECT_EQ(StatusCodeReport(0x11, 0x1), EFI_UNSUPPORTED);
  EXPECT_EQ(StatusCodeReport(0x04, 0x1), EFI_UNSUPPORTED);
  EXPECT_TRUE(Recorder.Reports.empty()) << "unsupported types never reach the service";
  EXPECT_EQ(StatusCodeReport(EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x5), EFI_SUCCESS);
  EXPECT_EQ(StatusCodeReport(EFI_DEBUG_CODE, 0x6), EFI_SUCCESS);
  Recorder.Answer = EFI_DEVICE_ERROR;
  EXPECT_EQ(StatusCodeReport(EFI_PROGRESS_CODE, 0x7), EFI_DEVICE_ERROR);
  ASSERT_EQ(Recorder.Reports.size(), 3u);
  EXPECT_EQ(Recorder.Reports[0].Type, 0x80000002u);
  EXPECT_EQ(Recorder.Reports[0].Instance, 0u);
  EXPECT_TRUE(SameGuid(Recorder.Reports[0].CallerId, gEarlyStatusCodeCallerId));
  EXPECT_TRUE(Recorder.Reports[0].Data.empty());

  Recorder.Answer = EFI_SUCCESS;
  EXPECT_EQ(StatusCodeReportWithData(EFI_PROGRESS_CODE, 0x03020002, 0x1122334455667788ull), EFI_SUCCESS);
  const std::vector<uint8_t> &Data = Recorder.Reports.back().Data;
  ASSERT_EQ(Data.size(), 0x14u + 8);
  EXPECT_EQ(Data[0], 0x14);
  EXPECT_EQ(Data[2], 8);
  EFI_GUID Type;
  memcpy(&Type, Data.data() + 4, 16);
  EXPECT_TRUE(SameGuid(Type, gEfiStatusCodeSpecificDataGuid));
  uint64_t Value;
  memcpy(&Value, Data.data() + 0x14, 8);
  EXPECT_EQ(Value, 0x1122334455667788ull);
}

}  // namespace
