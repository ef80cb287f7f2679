// The GUID and resource HOB builders over a stand-in CreateHob.
#include <Library/PeiHobLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "FakeMachine.h"

namespace {

// Aligned to 8 so that each HOB, whose size is rounded up to 8, also starts on an 8-byte boundary.
alignas(8) uint8_t gHobSpace[0x20000];
size_t gUsed = 0;
// Type and length of each request as the builder passed them, before rounding.
std::vector<std::pair<UINT16, UINT16>> gCreated;

// Hands out HOBs one after another from gHobSpace. A request is logged before the room check, so
// gCreated also counts those that fail.
EFI_STATUS EFIAPI CreateHob(CONST EFI_PEI_SERVICES **, UINT16 Type, UINT16 Length, VOID **Hob) {
  gCreated.push_back({Type, Length});
  // Rounds up to a multiple of 8: 34 + 7 = 41, which the mask brings to 40.
  size_t Rounded = (Length + 7u) & ~7u;
  if (gUsed + Rounded > sizeof gHobSpace) return EFI_OUT_OF_RESOURCES;
  auto *Header = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(gHobSpace + gUsed);
  Header->HobType = Type;
  Header->HobLength = (UINT16)Rounded;
  *Hob = Header;
  gUsed += Rounded;
  return EFI_SUCCESS;
}

TEST(PlatformHobs, GuidAndResourceHobsAndTheirLimits) {
  zorn_test::FakeMachine Machine;
  EFI_PEI_SERVICES Services{};
  Services.CreateHob = CreateHob;
  CONST EFI_PEI_SERVICES *Pointer = &Services;
  // The address of the local is handed over, so Pointer and Services must live as long as the
  // builders are called.
  StorePeiServicesPointer(&Pointer);
  gUsed = 0;
  gCreated.clear();

  EFI_GUID Name = {0x060CC026, 0x4C0D, 0x4DDA, {0x8F, 0x41, 0x59, 0x5F, 0xEF, 0x00, 0xA5, 0x02}};
  const char Data[] = "0123456789";
  auto *Body = static_cast<uint8_t *>(GuidHobBuild(&Name, Data, 10));
  ASSERT_NE(Body, nullptr);
  // 24 bytes of header and GUID plus 10 of data.
  EXPECT_EQ(gCreated.back(), std::make_pair((UINT16)EFI_HOB_TYPE_GUID_EXTENSION, (UINT16)34));
  // The name lies in the 16 bytes just before the body.
  EXPECT_EQ(std::memcmp(Body - 16, &Name, 16), 0);
  EXPECT_EQ(std::memcmp(Body, Data, 10), 0);

  ResourceHobBuild(0 /* system memory */, 0x7, 0x100000, 0x7F00000);
  EXPECT_EQ(gCreated.back(), std::make_pair((UINT16)EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, (UINT16)48));
  // The GUID HOB took 34 bytes rounded to 40, so the resource HOB starts at offset 40.
  auto *Resource = reinterpret_cast<EFI_HOB_RESOURCE_DESCRIPTOR *>(gHobSpace + 40);
  EXPECT_EQ(Resource->ResourceType, 0u);
  EXPECT_EQ(Resource->ResourceAttribute, 0x7u);
  EXPECT_EQ(Resource->PhysicalStart, 0x100000u);
  EXPECT_EQ(Resource->ResourceLength, 0x7F00000u);
  EXPECT_TRUE(Machine.Assertions.empty());

  size_t Calls = gCreated.size();
  // One byte over the limit: 65505, where 65504 is the most that fits.
  std::vector<uint8_t> Large(0xFFF8 - 24 + 1);
  EXPECT_EQ(GuidHobBuild(&Name, Large.data(), Large.size()), nullptr);
  EXPECT_EQ(gCreated.size(), Calls) << "no HOB asked for";
  ASSERT_EQ(Machine.Assertions.size(), 1u);
  EXPECT_NE(Machine.Assertions[0].find("DataLength <= (0xFFF8 - sizeof (EFI_HOB_GUID_TYPE))"),
            std::string::npos);
  // 65504 + 24 is 0xFFF8, already a multiple of 8, and gHobSpace still has room for it after the
  // 88 bytes in use.
  EXPECT_NE(GuidHobBuild(&Name, Large.data(), Large.size() - 1), nullptr) << "the largest that fits";
}

// Without data the body is zeroes, whatever the memory held, for the caller to fill.
TEST(PlatformHobs, WithoutDataTheGuidHobIsZeroed) {
  zorn_test::FakeMachine Machine;
  EFI_PEI_SERVICES Services{};
  Services.CreateHob = CreateHob;
  CONST EFI_PEI_SERVICES *Pointer = &Services;
  StorePeiServicesPointer(&Pointer);
  gUsed = 0;
  // Stale bytes make the zeroing visible. The HOB takes 24 + 12 = 36 bytes, rounded to 40, so the
  // 64 filled here cover it.
  std::memset(gHobSpace, 0xCC, 64);
  EFI_GUID Name = {0x060CC026, 0x4C0D, 0x4DDA, {0x8F, 0x41, 0x59, 0x5F, 0xEF, 0x00, 0xA5, 0x02}};
  auto *Body = static_cast<uint8_t *>(GuidHobBuild(&Name, nullptr, 12));
  ASSERT_NE(Body, nullptr);
  EXPECT_EQ(std::memcmp(Body - 16, &Name, 16), 0);
  EXPECT_EQ(std::vector<uint8_t>(Body, Body + 12), std::vector<uint8_t>(12, 0));
}

}  // namespace
