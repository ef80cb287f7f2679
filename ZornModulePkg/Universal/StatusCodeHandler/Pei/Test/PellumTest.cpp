// Pellum on the host behind the router: the core started over a host buffer, Lantry's and
// Pellum's entries run in dispatch order, reports made through the core's service.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CoreFixture.h"
#include "Lantry.h"
#include "Pellum.h"

namespace {

class Pellum : public ::testing::Test {
 protected:
  void SetUp() override {
    Core.Start();
    ASSERT_EQ(LantryEntry(nullptr, Core.Services()), EFI_SUCCESS);
    // Reported before the handler ran: not in its log.
    Report(EFI_PROGRESS_CODE, 0x03020000, 0);
    ASSERT_EQ(PellumEntry(nullptr, Core.Services()), EFI_SUCCESS);
    for (auto *Hob : Core.Hobs()) {
      auto *G = reinterpret_cast<EFI_HOB_GUID_TYPE *>(Hob);
      if (Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
          memcmp(&G->Name, &gMemoryStatusCodeLogGuid, 16) == 0) {
        ASSERT_EQ(LogHob, nullptr) << "one log HOB";
        LogHob = G;
      }
    }
    ASSERT_NE(LogHob, nullptr);
    Log = reinterpret_cast<MemoryStatusCodeLog *>(LogHob + 1);
  }
  void Report(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
              const EFI_STATUS_CODE_DATA *Data = nullptr) {
    EXPECT_EQ(Core.Table().ReportStatusCode(Core.Services(), Type, Value, Instance, nullptr, Data),
              EFI_SUCCESS);
  }

  pei_test::CoreFixture Core{0x10000};
  EFI_HOB_GUID_TYPE *LogHob = nullptr;
  MemoryStatusCodeLog *Log = nullptr;
};

TEST_F(Pellum, EntryCreatesAnEmptyLogAndRegistersItsHandler) {
  EXPECT_EQ(LogHob->Header.HobLength, 1056);
  EXPECT_EQ(Log->WrapCount, 0);
  EXPECT_EQ(Log->NextRecord, 0);
  EXPECT_EQ(Log->RecordCapacity, 85u);
  EFI_PEI_RSC_HANDLER_PPI *Router = nullptr;
  ASSERT_EQ(Core.Table().LocatePpi(Core.Services(), &gEfiPeiRscHandlerPpiGuid, 0, nullptr, (VOID **)&Router),
            EFI_SUCCESS);
  EXPECT_EQ(Router->Register(pellum::MemoryStatusCodeWrite), EFI_ALREADY_STARTED);
}

TEST_F(Pellum, EveryTypeIsRecordedWithoutItsData) {
  struct {
    EFI_STATUS_CODE_TYPE Type;
    EFI_STATUS_CODE_VALUE Value;
    UINT32 Instance;
  } Cases[] = {
      {EFI_PROGRESS_CODE, 0x03020002, 0},
      {EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x03021001, 1},
      {EFI_DEBUG_CODE, 0x03008000, 0xFFFFFFFF},
      {0x7F, 0, 2},  // a type no mask knows is recorded as well
  };
  struct {
    EFI_STATUS_CODE_DATA Header;
    UINT64 Payload;
  } Data = {{sizeof(EFI_STATUS_CODE_DATA), 8, {}}, 0x1122334455667788ull};
  for (auto &C : Cases) Report(C.Type, C.Value, C.Instance, &Data.Header);
  ASSERT_EQ(Log->NextRecord, 4);
  for (size_t N = 0; N < 4; N++) {
    EXPECT_EQ(Log->Records[N].CodeType, Cases[N].Type) << N;
    EXPECT_EQ(Log->Records[N].Value, Cases[N].Value) << N;
    EXPECT_EQ(Log->Records[N].Instance, Cases[N].Instance) << N;
  }
  // Nothing beyond the records moved: the ring's next record is still untouched.
  EXPECT_EQ(Log->Records[4].Value, 0u);
}

TEST_F(Pellum, TheRingWrapsAfter85Records) {
  for (UINT32 N = 0; N < 85; N++) Report(EFI_PROGRESS_CODE, 0x1000 + N, N);
  EXPECT_EQ(Log->NextRecord, 0);
  EXPECT_EQ(Log->WrapCount, 1);
  EXPECT_EQ(Log->Records[84].Value, 0x1000u + 84);
  Report(EFI_ERROR_CODE, 0xABCD, 9);
  EXPECT_EQ(Log->Records[0].Value, 0xABCDu);
  EXPECT_EQ(Log->Records[0].CodeType, (EFI_STATUS_CODE_TYPE)EFI_ERROR_CODE);
  EXPECT_EQ(Log->Records[1].Value, 0x1001u);
  EXPECT_EQ(Log->NextRecord, 1);
  EXPECT_EQ(Log->WrapCount, 1);
  // The ring never writes past its HOB: the next HOB's header is intact.
  auto *After = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>((uint8_t *)LogHob + LogHob->Header.HobLength);
  EXPECT_TRUE(After->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || After->HobLength >= 8);
}

TEST_F(Pellum, ADamagedHeaderStaysInsideTheRing) {
  Log->RecordCapacity = 0xFFFFFFFF;
  Log->NextRecord = 0xFFFF;
  Report(EFI_PROGRESS_CODE, 0x55, 0);
  EXPECT_EQ(Log->Records[0].Value, 0x55u);
  EXPECT_EQ(Log->NextRecord, 1);
}

}  // namespace
