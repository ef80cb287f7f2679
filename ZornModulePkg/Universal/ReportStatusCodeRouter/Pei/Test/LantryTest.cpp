// Lantry on the host: the core started over a host buffer, the router's entry run as the
// dispatcher would, and its PPIs called through the services table.
#include <gtest/gtest.h>

#include <Library/EarlyStatusCodeLib.h>
#include <Ppi/StatusCode.h>

#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "CoreFixture.h"
#include "Lantry.h"

namespace {

// Checks the router as other modules would meet it. The fixture starts a core, runs the router's
// entry, fetches the handler PPI through the services table, registers handlers on it and reports
// through the core's service. The handlers append to the shared gCalls, so its order is the order
// in which they were entered. The tables are read straight from the HOB list, which shows slot use
// that the PPI results don't reveal. Ppi is null until Start has run.
struct Call {
  int Handler;
  EFI_STATUS_CODE_TYPE Type;
  EFI_STATUS_CODE_VALUE Value;
  UINT32 Instance;
  const EFI_GUID *CallerId;
  // Kept as received, not copied. Tests compare the pointer itself, and it may be followed only
  // while the reporter's object lives.
  const EFI_STATUS_CODE_DATA *Data;
};
std::vector<Call> gCalls;

// Distinct handler functions, numbered.
template <int N>
EFI_STATUS EFIAPI Handler(CONST EFI_PEI_SERVICES **, EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                          UINT32 Instance, CONST EFI_GUID *CallerId, CONST EFI_STATUS_CODE_DATA *Data) {
  gCalls.push_back({N, Type, Value, Instance, CallerId, Data});
  return EFI_DEVICE_ERROR;  // ignored by the router
}
// The index pack expands to one Handler instantiation for each number, so element N is the
// function that records N. The functions must differ because the router refuses one it already
// holds.
template <size_t... N>
constexpr std::array<EFI_PEI_RSC_HANDLER_CALLBACK, sizeof...(N)> MakeHandlers(std::index_sequence<N...>) {
  return {Handler<(int)N>...};
}
constexpr auto kHandlers = MakeHandlers(std::make_index_sequence<130>());

// A handler that reports once more from inside its own call.
int gDepth = 0;
// Nests by depth: a first report of 10 enters with 10, 11 and 12, and the third entry brings
// gDepth to 3 and stops. gDepth isn't lowered on the way out, so a second report in the same test
// would not nest.
EFI_STATUS EFIAPI Reporting(CONST EFI_PEI_SERVICES **PeiServices, EFI_STATUS_CODE_TYPE Type,
                            EFI_STATUS_CODE_VALUE Value, UINT32 Instance, CONST EFI_GUID *,
                            CONST EFI_STATUS_CODE_DATA *) {
  // Handler number -1 can't collide with the numbered handlers, which start at 0.
  gCalls.push_back({-1, Type, Value, Instance, nullptr, nullptr});
  if (++gDepth < 3)
    (*PeiServices)->ReportStatusCode(PeiServices, Type, Value + 1, Instance, nullptr, nullptr);
  return EFI_SUCCESS;
}

class Lantry : public ::testing::Test {
 protected:
  // gCalls and gDepth are globals and outlive the fixture object, which is new for each test, so
  // they are reset here.
  void SetUp() override {
    gCalls.clear();
    gDepth = 0;
  }
  // SecPpis are PPIs present before the router's entry runs. The function returns void because
  // ASSERT_EQ leaves with a plain return when it fails.
  void Start(const EFI_PEI_PPI_DESCRIPTOR *SecPpis = nullptr) {
    Core.Start(SecPpis);
    ASSERT_EQ(LantryEntry(nullptr, Core.Services()), EFI_SUCCESS);
    ASSERT_EQ(Core.Table().LocatePpi(Core.Services(), &gEfiPeiRscHandlerPpiGuid, 0, nullptr, (VOID **)&Ppi),
              EFI_SUCCESS);
  }
  // Instance 7 and kCaller are fixed so that a test can recognise them in what the handlers
  // received.
  EFI_STATUS Report(EFI_STATUS_CODE_VALUE Value, const EFI_STATUS_CODE_DATA *Data = nullptr) {
    return Core.Table().ReportStatusCode(Core.Services(), EFI_PROGRESS_CODE, Value, 7, &kCaller, Data);
  }
  std::vector<StatusCodeHandlerTable *> Tables() {
    std::vector<StatusCodeHandlerTable *> Out;
    for (auto *Hob : Core.Hobs()) {
      auto *T = reinterpret_cast<StatusCodeHandlerTable *>(Hob);
      // The type is tested first because only a GUID extension HOB has a name behind its generic
      // header.
      if (Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
          memcmp(&T->Header.Name, &gStatusCodeHandlerTableGuid, 16) == 0)
        Out.push_back(T);
    }
    return Out;
  }
  std::vector<int> Called() {
    std::vector<int> Out;
    for (const Call &C : gCalls) Out.push_back(C.Handler);
    return Out;
  }

  // Static, so it has one address that the handlers' CallerId can be compared with.
  static constexpr EFI_GUID kCaller = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 7}};
  pei_test::CoreFixture Core{0x10000};
  EFI_PEI_RSC_HANDLER_PPI *Ppi = nullptr;
};

TEST_F(Lantry, EntryBuildsOneEmptyTableAndInstallsBothPpis) {
  // Before the router the core's service has nowhere to forward; the early library counts
  // that as success.
  Core.Start();
  EXPECT_EQ(Core.Table().ReportStatusCode(Core.Services(), EFI_PROGRESS_CODE, 1, 0, nullptr, nullptr),
            EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(StatusCodeReport(EFI_PROGRESS_CODE, 1), EFI_SUCCESS);
  ASSERT_EQ(LantryEntry(nullptr, Core.Services()), EFI_SUCCESS);
  auto T = Tables();
  ASSERT_EQ(T.size(), 1u);
  // The GUID HOB header takes 24 bytes and 64 pointers of 8 bytes take 512. The remaining 8 hold
  // the entry count and its padding.
  EXPECT_EQ(T[0]->Header.Header.HobLength, 544);
  EXPECT_EQ(T[0]->NumberOfEntries, 0u);
  for (auto *Slot : T[0]->Slots) EXPECT_EQ(Slot, nullptr);
  EFI_PEI_PPI_DESCRIPTOR *Descriptor = nullptr;
  VOID *Interface = nullptr;
  ASSERT_EQ(Core.Table().LocatePpi(Core.Services(), &gEfiPeiStatusCodePpiGuid, 0, &Descriptor, &Interface),
            EFI_SUCCESS);
  // 0x10 marks a PPI descriptor and 0x80000000 ends a descriptor list, so each of the two PPIs
  // closes a list of its own.
  EXPECT_EQ(Descriptor->Flags, 0x80000010u);
  EXPECT_EQ(((EFI_PEI_PROGRESS_CODE_PPI *)Interface)->ReportStatusCode, lantry::ReportStatusCode);
  ASSERT_EQ(Core.Table().LocatePpi(Core.Services(), &gEfiPeiRscHandlerPpiGuid, 0, &Descriptor, &Interface),
            EFI_SUCCESS);
  EXPECT_EQ(Descriptor->Flags, 0x80000010u);
  // With no handler a report does nothing and succeeds.
  EXPECT_EQ(Report(1), EFI_SUCCESS);
  EXPECT_EQ(StatusCodeReport(EFI_ERROR_CODE, 2), EFI_SUCCESS);
}

// The recorder is in the PPI database before the router starts. The router has to take its place,
// since a second PPI under the same GUID would leave callers of instance 0 with the old one.
TEST_F(Lantry, ReplacesAnEarlierStatusCodePpi) {
  pei_test::StatusCodeRecorder Earlier;
  Start(&Earlier.Descriptor);
  Ppi->Register(kHandlers[0]);
  EXPECT_EQ(Report(5), EFI_SUCCESS);
  EXPECT_TRUE(Earlier.Reports.empty());
  EXPECT_EQ(Called(), std::vector<int>{0});
  EFI_PEI_PPI_DESCRIPTOR *Second = nullptr;
  // Instances count from 0, so finding no instance 1 shows that the earlier PPI was replaced, not
  // joined.
  EXPECT_EQ(Core.Table().LocatePpi(Core.Services(), &gEfiPeiStatusCodePpiGuid, 1, &Second, nullptr),
            EFI_NOT_FOUND);
}

TEST_F(Lantry, EveryHandlerGetsTheSameArgumentsInSlotOrder) {
  Start();
  // Neither rising nor falling, so a router that sorted its handlers would fail the order check
  // below.
  for (int N : {3, 1, 2}) ASSERT_EQ(Ppi->Register(kHandlers[N]), EFI_SUCCESS);
  EFI_STATUS_CODE_DATA Data = {sizeof(EFI_STATUS_CODE_DATA), 0, {}};
  EXPECT_EQ(Report(0x03020002, &Data), EFI_SUCCESS);
  ASSERT_EQ(Called(), (std::vector<int>{3, 1, 2}));
  for (const Call &C : gCalls) {
    EXPECT_EQ(C.Type, (EFI_STATUS_CODE_TYPE)EFI_PROGRESS_CODE);
    EXPECT_EQ(C.Value, 0x03020002u);
    EXPECT_EQ(C.Instance, 7u);
    // Compares addresses: the router hands on the caller's pointers, not copies.
    EXPECT_EQ(C.CallerId, &kCaller);
    EXPECT_EQ(C.Data, &Data);
  }
}

// The steps build on each other. The first registration takes slot 0, the refused duplicate takes
// none, and after the removal the final report passes over the null slot without calling anything.
TEST_F(Lantry, RegisterAndUnregisterRefusals) {
  Start();
  EXPECT_EQ(Ppi->Register(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ppi->Unregister(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ppi->Register(kHandlers[0]), EFI_SUCCESS);
  EXPECT_EQ(Ppi->Register(kHandlers[0]), EFI_ALREADY_STARTED);
  EXPECT_EQ(Ppi->Unregister(kHandlers[1]), EFI_NOT_FOUND);
  EXPECT_EQ(Ppi->Unregister(kHandlers[0]), EFI_SUCCESS);
  EXPECT_EQ(Ppi->Unregister(kHandlers[0]), EFI_NOT_FOUND);
  EXPECT_EQ(Tables()[0]->NumberOfEntries, 1u);  // not lowered
  EXPECT_EQ(Report(1), EFI_SUCCESS);
  EXPECT_TRUE(gCalls.empty());
}

TEST_F(Lantry, SixtyFifthHandlerGoesIntoASecondTable) {
  Start();
  for (int N = 0; N < 65; N++) ASSERT_EQ(Ppi->Register(kHandlers[N]), EFI_SUCCESS);
  auto T = Tables();
  ASSERT_EQ(T.size(), 2u);
  EXPECT_EQ(T[0]->NumberOfEntries, 64u);
  EXPECT_EQ(T[1]->NumberOfEntries, 1u);
  EXPECT_EQ(T[1]->Header.Header.HobLength, 544);
  EXPECT_EQ(T[1]->Slots[0], kHandlers[64]);
  // A handler of the second table is still found as registered.
  EXPECT_EQ(Ppi->Register(kHandlers[64]), EFI_ALREADY_STARTED);
  // The walk covers the first table's 64 slots and then the second table's, so the calls come out
  // as 0 to 64 in order.
  Report(1);
  std::vector<int> All;
  for (int N = 0; N < 65; N++) All.push_back(N);
  EXPECT_EQ(Called(), All);
}

TEST_F(Lantry, EmptiedSlotIsReusedOnlyOnceTheTableIsFull) {
  Start();
  ASSERT_EQ(Ppi->Register(kHandlers[0]), EFI_SUCCESS);
  ASSERT_EQ(Ppi->Register(kHandlers[1]), EFI_SUCCESS);
  ASSERT_EQ(Ppi->Unregister(kHandlers[0]), EFI_SUCCESS);
  ASSERT_EQ(Ppi->Register(kHandlers[2]), EFI_SUCCESS);
  // Held for the whole test, so the checks rely on the HOB keeping its address while others are
  // added.
  auto *T = Tables()[0];
  EXPECT_EQ(T->Slots[0], nullptr);
  EXPECT_EQ(T->Slots[2], kHandlers[2]);
  // The count is the next unused slot, not the number of live handlers: three registrations and
  // one removal leave it at 3 with two handlers registered.
  EXPECT_EQ(T->NumberOfEntries, 3u);
  // Handlers 3 to 63 are 61 more, which takes the count from 3 to 64 while slot 0 stays empty.
  for (int N = 3; N < 64; N++) ASSERT_EQ(Ppi->Register(kHandlers[N]), EFI_SUCCESS);
  EXPECT_EQ(T->NumberOfEntries, 64u);
  // Full: the emptied slot 0 is taken before a new table is made.
  ASSERT_EQ(Ppi->Register(kHandlers[100]), EFI_SUCCESS);
  EXPECT_EQ(T->Slots[0], kHandlers[100]);
  EXPECT_EQ(Tables().size(), 1u);
  ASSERT_EQ(Ppi->Register(kHandlers[101]), EFI_SUCCESS);
  ASSERT_EQ(Tables().size(), 2u);
  // With the second table open, a slot emptied in the full first table is filled first.
  ASSERT_EQ(Ppi->Unregister(kHandlers[5]), EFI_SUCCESS);
  ASSERT_EQ(Ppi->Register(kHandlers[102]), EFI_SUCCESS);
  EXPECT_EQ(T->Slots[5], kHandlers[102]);
  // Still 1, for handler 101 alone, so handler 102 did not go into the second table.
  EXPECT_EQ(Tables()[1]->NumberOfEntries, 1u);
}

TEST_F(Lantry, NoRecursionGuard) {
  Start();
  ASSERT_EQ(Ppi->Register(Reporting), EFI_SUCCESS);
  // Has to come second: the expected order depends on the reporting handler holding the earlier
  // slot.
  ASSERT_EQ(Ppi->Register(kHandlers[0]), EFI_SUCCESS);
  Report(10);
  // The reporting handler is entered again from inside itself before the next slot runs.
  std::vector<std::pair<int, EFI_STATUS_CODE_VALUE>> Seen;
  for (const Call &C : gCalls) Seen.push_back({C.Handler, C.Value});
  // The nested reports go down through 10, 11 and 12. Handler 0 then runs once for each level as
  // the calls return, innermost first.
  EXPECT_EQ(Seen, (std::vector<std::pair<int, EFI_STATUS_CODE_VALUE>>{
                      {-1, 10}, {-1, 11}, {-1, 12}, {0, 12}, {0, 11}, {0, 10}}));
}

}  // namespace
