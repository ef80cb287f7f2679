// The PPI database: install, reinstall, locate and notify, the order notifications run
// in, and the lists' growth.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "CoreFixture.h"

namespace {

using pei_test::CoreFixture;
using pei_test::PpiSet;
using pei_test::TestGuid;

constexpr UINTN kPpi = EFI_PEI_PPI_DESCRIPTOR_PPI;
constexpr UINTN kCallback = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK;
constexpr UINTN kDispatch = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH;
constexpr UINTN kEnd = EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

// Every notification call: (descriptor, interface).
std::vector<std::pair<EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *>> gCalls;
EFI_STATUS EFIAPI Record(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *Notify, VOID *Ppi) {
  gCalls.emplace_back(Notify, Ppi);
  return EFI_DEVICE_ERROR;  // ignored by the core
}

class PpiDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    gCalls.clear();
    Core.Start();
    // The core's own: the two volume readers and the two volume-info notifications.
    BasePpis = Core.Private.Ppis.Count;
    BaseCallbacks = Core.Private.CallbackNotifies.Count;
  }
  UINTN BasePpis = 0, BaseCallbacks = 0;
  const EFI_PEI_SERVICES **S() { return Core.Services(); }
  CoreFixture Core;
};

TEST_F(PpiDatabase, ListWithAnEntryLackingThePpiFlagInstallsNothing) {
  EFI_GUID A = TestGuid(1), B = TestGuid(2), C = TestGuid(3);
  int Interface = 0;
  EFI_PEI_PPI_DESCRIPTOR List[3] = {
      {kPpi, &A, &Interface}, {kCallback, &B, &Interface}, {kPpi | kEnd, &C, nullptr}};
  EXPECT_EQ(Core.Table().InstallPpi(S(), List), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Core.Private.Ppis.Count, BasePpis);
  EXPECT_EQ(Core.Table().LocatePpi(S(), &A, 0, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_NE(Core.DebugText().find("ERROR -> InstallPpi: 00000002-5A5A-4E4E-8001-020304050607 "),
            std::string::npos)
      << Core.DebugText();
  EXPECT_EQ(Core.Table().InstallPpi(S(), nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(PpiDatabase, NotifyListWithAnEntryLackingBothFlagsRegistersNothing) {
  EFI_GUID A = TestGuid(1), B = TestGuid(2);
  EFI_PEI_NOTIFY_DESCRIPTOR List[3] = {
      {kCallback, &A, Record}, {kDispatch, &A, Record}, {kPpi | kEnd, &B, Record}};
  UINTN Dispatch = Core.Private.DispatchNotifies.Count;
  EXPECT_EQ(Core.Table().NotifyPpi(S(), List), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Core.Private.CallbackNotifies.Count, BaseCallbacks);
  EXPECT_EQ(Core.Private.DispatchNotifies.Count, Dispatch);
  EXPECT_NE(Core.DebugText().find("ERROR -> NotifyPpi: "), std::string::npos);
  EXPECT_EQ(Core.Table().NotifyPpi(S(), nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(PpiDatabase, LocateByInstanceWithOptionalOutputs) {
  EFI_GUID A = TestGuid(1), B = TestGuid(2);
  int I0 = 0, I1 = 1, I2 = 2;
  EFI_PEI_PPI_DESCRIPTOR List[3] = {{kPpi, &A, &I0}, {kPpi, &B, &I1}, {kPpi | kEnd, &A, &I2}};
  ASSERT_EQ(Core.Table().InstallPpi(S(), List), EFI_SUCCESS);
  struct {
    EFI_GUID *Guid;
    UINTN Instance;
    EFI_STATUS Status;
    EFI_PEI_PPI_DESCRIPTOR *Descriptor;
  } Cases[] = {{&A, 0, EFI_SUCCESS, &List[0]},
               {&A, 1, EFI_SUCCESS, &List[2]},
               {&A, 2, EFI_NOT_FOUND, nullptr},
               {&B, 0, EFI_SUCCESS, &List[1]},
               {&B, 1, EFI_NOT_FOUND, nullptr}};
  for (auto &C : Cases) {
    EFI_PEI_PPI_DESCRIPTOR *Found = nullptr;
    VOID *Ppi = nullptr;
    EXPECT_EQ(Core.Table().LocatePpi(S(), C.Guid, C.Instance, &Found, &Ppi), C.Status) << C.Instance;
    EXPECT_EQ(Found, C.Descriptor);
    EXPECT_EQ(Ppi, C.Descriptor ? C.Descriptor->Ppi : nullptr);
  }
  EXPECT_EQ(Core.Table().LocatePpi(S(), &A, 1, nullptr, nullptr), EFI_SUCCESS) << "both outputs are optional";
}

TEST_F(PpiDatabase, ReinstallReplacesTheEntryAndRerunsOnlyCallbacks) {
  EFI_GUID A = TestGuid(1);
  int Old = 0, New = 1;
  EFI_PEI_PPI_DESCRIPTOR OldD = {kPpi | kEnd, &A, &Old}, NewD = {kPpi | kEnd, &A, &New},
                         Bad = {kEnd, &A, &New};
  EFI_PEI_NOTIFY_DESCRIPTOR Notifies[2] = {{kCallback, &A, Record}, {kDispatch | kEnd, &A, Record}};
  ASSERT_EQ(Core.Table().InstallPpi(S(), &OldD), EFI_SUCCESS);
  ASSERT_EQ(Core.Table().NotifyPpi(S(), Notifies), EFI_SUCCESS);
  RunDispatchNotifications(&Core.Private);
  ASSERT_EQ(gCalls.size(), 2u) << "one callback at registration, one dispatch";
  gCalls.clear();

  EXPECT_EQ(Core.Table().ReInstallPpi(S(), &OldD, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Core.Table().ReInstallPpi(S(), nullptr, &NewD), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Core.Table().ReInstallPpi(S(), &OldD, &Bad), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Core.Table().ReInstallPpi(S(), &NewD, &OldD), EFI_NOT_FOUND);
  EXPECT_EQ(Core.Table().ReInstallPpi(S(), &OldD, &NewD), EFI_SUCCESS);
  RunDispatchNotifications(&Core.Private);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].first, &Notifies[0]);
  EXPECT_EQ(gCalls[0].second, &New);
  VOID *Ppi = nullptr;
  EXPECT_EQ(Core.Table().LocatePpi(S(), &A, 0, nullptr, &Ppi), EFI_SUCCESS);
  EXPECT_EQ(Ppi, &New);
  EXPECT_EQ(Core.Private.Ppis.Count, BasePpis + 1);
}

TEST_F(PpiDatabase, CallbackRegisteredAfterItsPpiRunsDuringNotifyPpi) {
  EFI_GUID A = TestGuid(1);
  int I = 0;
  EFI_PEI_PPI_DESCRIPTOR D = {kPpi | kEnd, &A, &I};
  // Both flags: a callback notification.
  EFI_PEI_NOTIFY_DESCRIPTOR N = {kCallback | kDispatch | kEnd, &A, Record};
  ASSERT_EQ(Core.Table().InstallPpi(S(), &D), EFI_SUCCESS);
  ASSERT_EQ(Core.Table().NotifyPpi(S(), &N), EFI_SUCCESS);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].second, &I);
  EXPECT_EQ(Core.Private.CallbackNotifies.Count, BaseCallbacks + 1);
  RunDispatchNotifications(&Core.Private);
  EXPECT_EQ(gCalls.size(), 1u) << "not a dispatch notification as well";
}

// A notification function that installs another PPI: its callbacks run nested, before
// the outer run goes on.
EFI_GUID gInner = TestGuid(0x200);
int gInnerInterface = 0;
EFI_PEI_PPI_DESCRIPTOR gInnerPpi = {kPpi | kEnd, &gInner, &gInnerInterface};
EFI_STATUS EFIAPI InstallInner(EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *Notify, VOID *Ppi) {
  gCalls.emplace_back(Notify, Ppi);
  return (*PeiServices)->InstallPpi((CONST EFI_PEI_SERVICES **)PeiServices, &gInnerPpi);
}

TEST_F(PpiDatabase, NotificationThatInstallsAPpiRunsItsCallbacksNested) {
  EFI_GUID Outer = TestGuid(0x100);
  int OuterInterface = 0;
  EFI_PEI_NOTIFY_DESCRIPTOR Notifies[3] = {
      {kCallback, &Outer, InstallInner}, {kCallback, &gInner, Record}, {kCallback | kEnd, &Outer, Record}};
  EFI_PEI_PPI_DESCRIPTOR OuterPpi = {kPpi | kEnd, &Outer, &OuterInterface};
  ASSERT_EQ(Core.Table().NotifyPpi(S(), Notifies), EFI_SUCCESS);
  ASSERT_EQ(Core.Table().InstallPpi(S(), &OuterPpi), EFI_SUCCESS);
  ASSERT_EQ(gCalls.size(), 3u);
  EXPECT_EQ(gCalls[0].first, &Notifies[0]);
  EXPECT_EQ(gCalls[1].first, &Notifies[1]) << "the inner PPI's callback, nested";
  EXPECT_EQ(gCalls[1].second, &gInnerInterface);
  EXPECT_EQ(gCalls[2].first, &Notifies[2]);
}

TEST_F(PpiDatabase, DispatchNotificationRunsAfterReturnForEarlierAndLaterPpis) {
  EFI_GUID A = TestGuid(1);
  int I0 = 0, I1 = 1;
  EFI_PEI_PPI_DESCRIPTOR Before = {kPpi | kEnd, &A, &I0}, After = {kPpi | kEnd, &A, &I1};
  EFI_PEI_NOTIFY_DESCRIPTOR N = {kDispatch | kEnd, &A, Record};
  ASSERT_EQ(Core.Table().InstallPpi(S(), &Before), EFI_SUCCESS);
  RunDispatchNotifications(&Core.Private);
  ASSERT_EQ(Core.Table().NotifyPpi(S(), &N), EFI_SUCCESS);
  EXPECT_TRUE(gCalls.empty()) << "not while the module runs";
  RunDispatchNotifications(&Core.Private);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].second, &I0);
  ASSERT_EQ(Core.Table().InstallPpi(S(), &After), EFI_SUCCESS);
  RunDispatchNotifications(&Core.Private);
  RunDispatchNotifications(&Core.Private);
  ASSERT_EQ(gCalls.size(), 2u);
  EXPECT_EQ(gCalls[1].second, &I1);
}

TEST_F(PpiDatabase, SixtyFifthPpiGrowsTheListTo128InOrder) {
  PpiSet Set(130, 0x1000, kEnd);
  for (size_t Index = 0; Index < Set.Descriptors.size(); Index++) {
    ASSERT_EQ(Core.Table().InstallPpi(S(), &Set.Descriptors[Index]), EFI_SUCCESS);
    UINTN Count = Core.Private.Ppis.Count;
    UINTN Expected = Count <= 64 ? 64 : (Count <= 128 ? 128 : 192);
    ASSERT_EQ(Core.Private.Ppis.Capacity, Expected) << "entry " << Count;
  }
  for (size_t Index = 0; Index < Set.Descriptors.size(); Index++) {
    EXPECT_EQ(Core.Private.Ppis.Entries[BasePpis + Index], &Set.Descriptors[Index]);
  }
  // 32 callback and 8 dispatch entries a step.
  PpiSet Guids(33 - BaseCallbacks, 0x3000);
  std::vector<EFI_PEI_NOTIFY_DESCRIPTOR> Notifies;
  for (auto &G : Guids.Guids) Notifies.push_back({kCallback | kEnd, &G, Record});
  for (auto &N : Notifies) ASSERT_EQ(Core.Table().NotifyPpi(S(), &N), EFI_SUCCESS);
  EXPECT_EQ(Core.Private.CallbackNotifies.Capacity, 64u);
  EXPECT_EQ(Core.Private.CallbackNotifies.Entries[32], &Notifies.back()) << "the 33rd entry";
}

TEST_F(PpiDatabase, GrowthThatPoolCannotHoldIsRefusedWhole) {
  CoreFixture Small(0x200);
  Small.Start();
  PpiSet Set(2, 0x1000);
  EXPECT_EQ(Small.Table().InstallPpi(Small.Services(), Set.Descriptors.data()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Small.Private.Ppis.Count, 0u);
  EXPECT_TRUE(Small.Asserted("TempPtr != ((void *) 0)"));
}

// However dispatch notifications and PPIs interleave, every matching pair is called
// exactly once, and only from the dispatcher.
struct Step {
  bool Notify;
  uint32_t Guid;
};

TEST(PpiDatabaseProperty, DispatchNotificationsSeeEachPairOnce) {
  std::mt19937 Random(1234);
  for (int Round = 0; Round < 40; Round++) {
    gCalls.clear();
    CoreFixture Core(0x10000);
    Core.Start();
    const EFI_PEI_SERVICES **S = Core.Services();
    std::vector<std::unique_ptr<EFI_GUID>> Guids;
    std::vector<std::unique_ptr<EFI_PEI_NOTIFY_DESCRIPTOR>> Notifies;
    std::vector<std::unique_ptr<EFI_PEI_PPI_DESCRIPTOR>> Ppis;
    std::vector<std::unique_ptr<int>> Interfaces;
    for (int Index = 0; Index < 40; Index++) {
      Guids.push_back(std::make_unique<EFI_GUID>(TestGuid(Random() % 4)));
      if (Random() % 2) {
        Notifies.push_back(std::make_unique<EFI_PEI_NOTIFY_DESCRIPTOR>(
            EFI_PEI_NOTIFY_DESCRIPTOR{kDispatch | kEnd, Guids.back().get(), Record}));
        ASSERT_EQ((*S)->NotifyPpi(S, Notifies.back().get()), EFI_SUCCESS);
      } else {
        Interfaces.push_back(std::make_unique<int>(Index));
        Ppis.push_back(std::make_unique<EFI_PEI_PPI_DESCRIPTOR>(
            EFI_PEI_PPI_DESCRIPTOR{kPpi | kEnd, Guids.back().get(), Interfaces.back().get()}));
        ASSERT_EQ((*S)->InstallPpi(S, Ppis.back().get()), EFI_SUCCESS);
      }
      if (Random() % 3 == 0) RunDispatchNotifications(&Core.Private);
    }
    RunDispatchNotifications(&Core.Private);
    std::map<std::pair<void *, void *>, int> Seen;
    for (auto &Call : gCalls) Seen[{Call.first, Call.second}]++;
    size_t Expected = 0;
    for (auto &N : Notifies) {
      for (auto &P : Ppis) {
        if (memcmp(N->Guid, P->Guid, sizeof(EFI_GUID)) != 0) continue;
        Expected++;
        EXPECT_EQ((Seen[{N.get(), P->Ppi}]), 1) << "round " << Round;
      }
    }
    EXPECT_EQ(gCalls.size(), Expected) << "round " << Round;
  }
}

}  // namespace
