// Corvath through its interface: Get32 by number and by GUID (lock included), and an HII
// token's read and set (variable round trips), over the two test databases.
#include <benchmark/benchmark.h>

#include "CorvathFixture.h"

namespace {

using namespace corvath_test;

constexpr UINTN kP = 4;

struct Service {
  Service() {
    Bytes Pre = FileBytes(Images() + "/TwoDatabases.premem");
    Hobs.AddGuid(gPcdDataBaseHobGuid, DatabaseOf(Pre));
    C.Run(FileBytes(Images() + "/TwoDatabases.boot"), Hobs.Finish());
    gBS->LocateProtocol(&gPcdProtocolGuid, nullptr, (VOID **)&Pcd);
  }
  HobList Hobs;
  CorvathPlatform C;
  PCD_PROTOCOL *Pcd = nullptr;
};

void BM_Get32ByNumber(benchmark::State &State) {
  Service S;
  for (auto _ : State) benchmark::DoNotOptimize(S.Pcd->Get32(kP + 1));
}
BENCHMARK(BM_Get32ByNumber);

void BM_Get32ByGuid(benchmark::State &State) {
  Service S;
  for (auto _ : State) benchmark::DoNotOptimize(S.Pcd->Get32Ex(&kTestSpace, 9));
}
BENCHMARK(BM_Get32ByGuid);

void BM_HiiRead(benchmark::State &State) {
  Service S;
  S.Pcd->Set32(kP + 2, 1);
  for (auto _ : State) benchmark::DoNotOptimize(S.Pcd->Get32(kP + 2));
}
BENCHMARK(BM_HiiRead);

void BM_HiiSet(benchmark::State &State) {
  Service S;
  UINT32 Value = 0;
  for (auto _ : State) benchmark::DoNotOptimize(S.Pcd->Set32(kP + 2, Value++));
}
BENCHMARK(BM_HiiSet);

}  // namespace

BENCHMARK_MAIN();
