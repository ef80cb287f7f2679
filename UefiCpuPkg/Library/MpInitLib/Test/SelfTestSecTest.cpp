// Reading the security phase's self-test results: the hosted runs' platform information
// 2 stand-in as the well-behaved interface, the older single-result interface, and
// interfaces that break the size contract.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "../MpInitLibInternal.h"
#include "SecPlatformInformation.h"

namespace {

using zorn_pei::SecSelfTest;

// The allocator callback has no context argument, so its blocks are collected here and freed after
// each test. A record from Run is therefore valid only until TearDown.
std::vector<void *> gAllocated;
bool gAllocateFails = false;

VOID *EFIAPI Allocate(UINTN Size) {
  if (gAllocateFails) return nullptr;
  // Zeroed, so record entries that an interface does not write read as 0.
  void *P = calloc(1, Size);
  gAllocated.push_back(P);
  return P;
}

struct Read {
  EFI_STATUS Status = EFI_NOT_FOUND;
  EFI_SEC_PLATFORM_INFORMATION_RECORD2 *Record = nullptr;
  UINT64 Size = 0;
};

class SelfTestSec : public ::testing::Test {
 protected:
  void TearDown() override {
    for (void *P : gAllocated) free(P);
    gAllocated.clear();
    gAllocateFails = false;
  }
  // A null pointer stands for an interface that is absent. BspApicId matters for the older
  // interface, whose single result carries no id.
  Read Run(SEC_PLATFORM_INFORMATION2_PPI *Sec2, SEC_PLATFORM_INFORMATION_PPI *Sec1, UINT32 BspApicId = 0) {
    Read R;
    R.Status = SelfTestSecRead(nullptr, Sec2, Sec1, BspApicId, Allocate, &R.Record, &R.Size);
    return R;
  }
};

TEST_F(SelfTestSec, TheStandInsRecordGivesEachProcessorsResult) {
  std::vector<SecSelfTest> Results;
  ASSERT_EQ(zorn_pei::ParseSecSelfTests("0=0,2=0xBAD,1=0", Results), "");
  zorn_pei::SecPlatformInformationSet(Results);
  auto *Sec2 = (SEC_PLATFORM_INFORMATION2_PPI *)zorn_pei::SecPlatformInformationPpi();

  // The stand-in keeps the interface's size contract itself.
  UINT64 Size = 0;
  EXPECT_EQ(Sec2->PlatformInformation2(nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 8u + 3 * 64);
  // Size still holds the 200 bytes from the call before, so only the missing buffer is wrong.
  EXPECT_EQ(Sec2->PlatformInformation2(nullptr, &Size, nullptr), EFI_INVALID_PARAMETER)
      << "room but no buffer";
  EXPECT_EQ(Sec2->PlatformInformation2(nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);

  Read R = Run(Sec2, nullptr);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Size, 8u + 3 * 64);
  EXPECT_EQ(R.Record->NumberOfCpus, 3u);
  // Results are found by APIC id and not by position: id 2 is the second entry of the list.
  EXPECT_EQ(SelfTestBistFind(R.Record, R.Size, 2), 0xBADu);
  EXPECT_EQ(SelfTestBistFind(R.Record, R.Size, 1), 0u);
  EXPECT_EQ(SelfTestBistFind(R.Record, R.Size, 7), 0u) << "a processor the SEC does not know passed";
}

// The older interface: one result, the BSP's.
UINT32 gOlderHealth;
EFI_STATUS EFIAPI Older(CONST EFI_PEI_SERVICES **, UINT64 *Size, VOID *Record) {
  // The same size contract with a 4-byte answer: a call with size 0 learns the length, and the
  // next one copies the value.
  if (*Size < 4) {
    *Size = 4;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(Record, &gOlderHealth, 4);
  return EFI_SUCCESS;
}

TEST_F(SelfTestSec, TheOlderInterfaceGivesTheBspsResultAndNeitherIsNotFound) {
  gOlderHealth = 0x55;
  SEC_PLATFORM_INFORMATION_PPI Sec1 = {Older};
  Read R = Run(nullptr, &Sec1, 3);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  // The single result is turned into a record with one entry, 8 + 64 bytes, under the BSP's APIC
  // id 3. Id 0 is not in it and so reads as 0.
  EXPECT_EQ(R.Size, 72u);
  EXPECT_EQ(R.Record->NumberOfCpus, 1u);
  EXPECT_EQ(SelfTestBistFind(R.Record, R.Size, 3), 0x55u);
  EXPECT_EQ(SelfTestBistFind(R.Record, R.Size, 0), 0u);

  EXPECT_EQ(Run(nullptr, nullptr).Status, EFI_NOT_FOUND);
  gAllocateFails = true;
  EXPECT_EQ(Run(nullptr, &Sec1).Status, EFI_OUT_OF_RESOURCES);
}

// An interface that answers as gBroken says.
enum class Broken { FirstCallSucceeds, TooShort, TooLarge, SecondCallFails, SecondCallGrows, ClaimsMore };
Broken gBroken;

EFI_STATUS EFIAPI BrokenSec(CONST EFI_PEI_SERVICES **, UINT64 *Size, VOID *Record) {
  // 136 bytes, a count of 8 bytes and two entries of 64. The next two lines replace it with a size
  // below the count alone and with one of 1 MiB.
  UINT64 Needed = 8 + 2 * 64;
  if (gBroken == Broken::TooShort) Needed = 4;
  if (gBroken == Broken::TooLarge) Needed = 1ull << 20;
  // Size 0 marks the first, asking call; everything below is the second call.
  if (*Size == 0) {
    *Size = Needed;
    return gBroken == Broken::FirstCallSucceeds ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL;
  }
  if (gBroken == Broken::SecondCallFails) return EFI_DEVICE_ERROR;
  if (gBroken == Broken::SecondCallGrows) {
    *Size = Needed + 64;
    return EFI_SUCCESS;
  }
  auto *R = (EFI_SEC_PLATFORM_INFORMATION_RECORD2 *)Record;
  R->NumberOfCpus = 1000;  // ClaimsMore: two entries in the size
  // The last entry that fits, so finding id 5 shows that cutting the count keeps both real
  // entries.
  R->CpuInstance[1] = {5, 0, 0x77, {}};
  return EFI_SUCCESS;
}

TEST_F(SelfTestSec, AnInterfaceThatBreaksTheSizeContractIsADeviceError) {
  SEC_PLATFORM_INFORMATION2_PPI Sec2 = {BrokenSec};
  for (Broken Case : {Broken::FirstCallSucceeds, Broken::TooShort, Broken::TooLarge, Broken::SecondCallFails,
                      Broken::SecondCallGrows}) {
    gBroken = Case;
    Read R = Run(&Sec2, nullptr);
    EXPECT_EQ(R.Status, EFI_DEVICE_ERROR) << (int)Case;
    // A failed read must hand out neither a record nor a size.
    EXPECT_EQ(R.Record, nullptr) << (int)Case;
    EXPECT_EQ(R.Size, 0u) << (int)Case;
  }
  gBroken = Broken::ClaimsMore;
  Read R = Run(&Sec2, nullptr);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  // (136 - 8) / 64 = 2, whatever the interface claims.
  EXPECT_EQ(R.Record->NumberOfCpus, 2u) << "cut to the entries its size holds";
  EXPECT_EQ(SelfTestBistFind(R.Record, R.Size, 5), 0x77u);
}

TEST(SecSelfTestsOption, MalformedListsAreRefused) {
  std::vector<SecSelfTest> Results;
  EXPECT_EQ(zorn_pei::ParseSecSelfTests("0=0", Results), "");
  EXPECT_EQ(Results.size(), 1u);
  // In order: an empty list, no equals sign, no value, no id, a trailing comma, a value that is no
  // number, one above 32 bits, a negative id and an id given twice.
  for (const char *Bad : {"", "0", "0=", "=1", "0=1,", "0=x", "0=0x100000000", "-1=0", "1=0,1=2"}) {
    EXPECT_NE(zorn_pei::ParseSecSelfTests(Bad, Results), "") << Bad;
  }
}

}  // namespace
