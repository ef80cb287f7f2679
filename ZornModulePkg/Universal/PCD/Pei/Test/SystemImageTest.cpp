// The system's token file as the build places it: the volume builder puts the pre-memory
// image in a RAW section of Drevel's file and the boot-services image in Corvath's, and
// Drevel serves the platform tokens from it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "CoreFixture.h"
#include "Drevel.h"

namespace {

constexpr EFI_GUID kCorvathFile = {
    0x80CF7257, 0x87AB, 0x47F9, {0xA3, 0xFE, 0xD5, 0x0B, 0x76, 0xD8, 0x95, 0x41}};

std::vector<uint8_t> FileBytes(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  EXPECT_TRUE(In.good()) << Path;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
}

TEST(SystemImage, DrevelServesThePlatformTokensFromItsOwnFile) {
  std::vector<uint8_t> Bytes = FileBytes(std::string(DREVEL_TEST_IMAGES) + "/SystemVolume.fv");
  ASSERT_FALSE(Bytes.empty());
  size_t Length = (Bytes.size() + 0xFFF) & ~(size_t)0xFFF;
  auto *Volume = static_cast<uint8_t *>(aligned_alloc(0x1000, Length));
  memcpy(Volume, Bytes.data(), Bytes.size());
  pei_test::CoreFixture Core(0x40000);
  Core.HandOff.BootFirmwareVolumeBase = Volume;
  Core.Start();
  EFI_PEI_FILE_HANDLE Drevel = nullptr, Corvath = nullptr;
  ASSERT_EQ(Core.Table().FfsFindFileByName(&gDrevelFileGuid, Volume, &Drevel), EFI_SUCCESS);
  ASSERT_EQ(Core.Table().FfsFindFileByName(&kCorvathFile, Volume, &Corvath), EFI_SUCCESS);
  VOID *BootImage = nullptr;
  ASSERT_EQ(Core.Table().FfsFindSectionData(Core.Services(), EFI_SECTION_RAW, Corvath, &BootImage),
            EFI_SUCCESS);
  std::vector<uint8_t> Expected = FileBytes(std::string(DREVEL_TEST_IMAGES) + "/../../PcdBootServices.bin");
  EXPECT_EQ(memcmp(BootImage, Expected.data(), Expected.size()), 0);

  ASSERT_EQ(DrevelEntry(Drevel, Core.Services()), EFI_SUCCESS);
  PcdPpi *Pcd = nullptr;
  ASSERT_EQ(Core.Table().LocatePpi(Core.Services(), &gPcdPpiGuid, 0, nullptr, (VOID **)&Pcd), EFI_SUCCESS);
  // The platform module's tokens with their widths, set and read back by number.
  EXPECT_EQ(Pcd->SetBool(1, TRUE), EFI_SUCCESS);
  EXPECT_TRUE(Pcd->GetBool(1));
  EXPECT_EQ(Pcd->Get32(9), 64u) << "the default maximum processor count";
  EXPECT_EQ(Pcd->Set32(8, 4), EFI_SUCCESS);
  EXPECT_EQ(Pcd->Get32(8), 4u);
  EXPECT_EQ(Pcd->Set16(10, 0x29C0), EFI_SUCCESS);
  EXPECT_EQ(Pcd->Get16(10), 0x29C0);
  EXPECT_EQ(Pcd->Set32(10, 0x29C0), EFI_INVALID_PARAMETER) << "token 10 is 16 bits wide";
  EXPECT_EQ(Pcd->Get64(16), 0x800000000ull);
  for (UINTN Token = 1; Token <= 16; Token++) EXPECT_NE(Pcd->GetSize(Token), 0u) << Token;
  EXPECT_EQ(Pcd->Get64ByGuid(&gEfiZornModulePkgTokenSpaceGuid, PCD_VPD_BASE_TOKEN), 0u);
  EXPECT_EQ(Pcd->GetSizeByGuid(&gEfiZornModulePkgTokenSpaceGuid, PCD_DEFAULT_STORE_ID_TOKEN), 2u);
  // With the empty default-store buffer, setting the store publishes nothing.
  EXPECT_EQ(Pcd->Set16ByGuid(&gEfiZornModulePkgTokenSpaceGuid, PCD_DEFAULT_STORE_ID_TOKEN, 0), EFI_SUCCESS);
  EXPECT_TRUE(Core.Machine.Assertions.empty());
  free(Volume);
}

}  // namespace
