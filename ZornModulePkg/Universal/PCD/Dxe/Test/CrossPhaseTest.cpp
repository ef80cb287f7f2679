// The system's databases across the phases: Drevel runs on the pre-memory core over the
// volume the build makes, the platform's values are set through it as the platform module
// sets them, and Corvath starts over the HOB list that run leaves.
#include <Ppi/Pcd.h>

#include <cstdlib>

#include "CoreFixture.h"
#include "CorvathFixture.h"
#include "Drevel.h"

namespace {

using namespace corvath_test;

// The pre-memory values of the modelled machine (i440fx) as the platform module sets them.
struct PlatformValue {
  UINTN Token;
  unsigned Width;
  uint64_t Value;
} kPreMemoryValues[] = {
    {1, 1, 1},
    {2, 8, 0xFFC00000},
    {3, 1, 0},
    {4, 1, 1},
    {5, 8, 0},
    {6, 1, 1},
    {7, 4, 0},
    {8, 4, 1},
    {9, 4, 64},
    {10, 2, 0x1237},
    {11, 8, 0xC000},
    {12, 8, 0x4000},
    {13, 8, 0x80000000},
    {14, 8, 0x7C000000},
    {15, 8, 0x800000000},
    {16, 8, 0x800000000},
};

TEST(CorvathCrossPhase, ServesTheValuesSetBeforeMemory) {
  CorvathPlatform C;
  Bytes Volume = FileBytes(std::string(DREVEL_TEST_IMAGES) + "/SystemVolume.fv");
  ASSERT_FALSE(Volume.empty());
  size_t Length = (Volume.size() + 0xFFF) & ~(size_t)0xFFF;
  auto *Memory = static_cast<uint8_t *>(aligned_alloc(0x1000, Length));
  memcpy(Memory, Volume.data(), Volume.size());
  pei_test::CoreFixture Core(0x40000);
  Core.HandOff.BootFirmwareVolumeBase = Memory;
  Core.Start();
  EFI_PEI_FILE_HANDLE Drevel = nullptr, Corvath = nullptr;
  ASSERT_EQ(Core.Table().FfsFindFileByName(&gDrevelFileGuid, Memory, &Drevel), EFI_SUCCESS);
  ASSERT_EQ(Core.Table().FfsFindFileByName(&gCorvathFileGuid, Memory, &Corvath), EFI_SUCCESS);
  ASSERT_EQ(DrevelEntry(Drevel, Core.Services()), EFI_SUCCESS);
  PcdPpi *Ppi = nullptr;
  ASSERT_EQ(Core.Table().LocatePpi(Core.Services(), &gPcdPpiGuid, 0, nullptr, (VOID **)&Ppi), EFI_SUCCESS);
  for (const PlatformValue &V : kPreMemoryValues) {
    EFI_STATUS Status = V.Width == 1   ? Ppi->SetBool(V.Token, (BOOLEAN)V.Value)
                        : V.Width == 2 ? Ppi->Set16(V.Token, (UINT16)V.Value)
                        : V.Width == 4 ? Ppi->Set32(V.Token, (UINT32)V.Value)
                                       : Ppi->Set64(V.Token, V.Value);
    ASSERT_EQ(Status, EFI_SUCCESS) << V.Token;
  }

  // Corvath's own image is the RAW section of its file in the same volume.
  VOID *Section = nullptr;
  ASSERT_EQ(Core.Table().FfsFindSectionData(Core.Services(), EFI_SECTION_RAW, Corvath, &Section),
            EFI_SUCCESS);
  Bytes Boot = FileBytes(std::string(DREVEL_TEST_IMAGES) + "/../../PcdBootServices.bin");
  ASSERT_EQ(memcmp(Section, Boot.data(), Boot.size()), 0);
  ASSERT_EQ(C.Run(Boot, Core.HandOffHob()), EFI_SUCCESS);
  PCD_PROTOCOL *Pcd = C.Pcd();
  for (const PlatformValue &V : kPreMemoryValues) {
    uint64_t Read = V.Width == 1   ? Pcd->GetBool(V.Token)
                    : V.Width == 2 ? Pcd->Get16(V.Token)
                    : V.Width == 4 ? Pcd->Get32(V.Token)
                                   : Pcd->Get64(V.Token);
    EXPECT_EQ(Read, V.Value) << "token " << V.Token;
  }
  // The front page application's tokens, numbered after the 19 pre-memory ones.
  EXPECT_EQ(Pcd->Get32(0x1B), 800u);
  EXPECT_EQ(Pcd->Get32(0x1C), 600u);
  EXPECT_FALSE(Pcd->GetBool(0x1F));
  EXPECT_EQ(Pcd->Get16(0x22), 5u);
  EXPECT_EQ(Pcd->Set32(0x20, 1024), EFI_SUCCESS);
  EXPECT_EQ(Pcd->Get32(0x20), 1024u);
  UINTN Token = 0;
  ASSERT_EQ(Pcd->GetNextToken(nullptr, &Token), EFI_SUCCESS);
  EXPECT_EQ(Token, 1u);
  Token = 16;
  ASSERT_EQ(Pcd->GetNextToken(nullptr, &Token), EFI_SUCCESS);
  EXPECT_EQ(Token, 20u) << "the pre-memory ex tokens are skipped, the boot tokens follow";
  // The well-known space lives before memory only; its walk ends with 0 and EFI_NOT_FOUND.
  std::vector<UINTN> Walk;
  Token = 0;
  EFI_STATUS Status;
  while ((Status = Pcd->GetNextToken(&gEfiZornModulePkgTokenSpaceGuid, &Token)) == EFI_SUCCESS &&
         Token != 0) {
    Walk.push_back(Token);
  }
  EXPECT_EQ(Walk, (std::vector<UINTN>{PCD_DEFAULT_STORE_ID_TOKEN, PCD_DEFAULT_STORE_BUFFER_TOKEN,
                                      PCD_VPD_BASE_TOKEN}));
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  EXPECT_TRUE(Core.Machine.Assertions.empty());
  corvath::Stop();
  free(Memory);
}

}  // namespace
