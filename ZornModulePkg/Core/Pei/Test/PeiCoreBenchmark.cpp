// Costs of the PPI database and the HOB list: installing and locating 256 PPIs, and
// creating HOBs until 64 KiB of temporary RAM is full.
#include <benchmark/benchmark.h>

#include "CoreFixture.h"

namespace {

void BM_InstallAndLocate256Ppis(benchmark::State &State) {
  pei_test::PpiSet Set(256, 0x1000, EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);
  for (auto _ : State) {
    pei_test::CoreFixture Core(0x10000);
    Core.Start();
    const EFI_PEI_SERVICES **S = Core.Services();
    for (auto &Descriptor : Set.Descriptors) {
      (*S)->InstallPpi(S, &Descriptor);
    }
    for (auto &Guid : Set.Guids) {
      VOID *Ppi = nullptr;
      (*S)->LocatePpi(S, &Guid, 0, nullptr, &Ppi);
      benchmark::DoNotOptimize(Ppi);
    }
  }
  State.SetItemsProcessed(State.iterations() * 256);
}
BENCHMARK(BM_InstallAndLocate256Ppis);

void BM_CreateHobUntil64KiBFull(benchmark::State &State) {
  size_t Calls = 0;
  for (auto _ : State) {
    State.PauseTiming();
    pei_test::CoreFixture Core(0x10000);
    Core.Start();
    const EFI_PEI_SERVICES **S = Core.Services();
    State.ResumeTiming();
    VOID *Hob = nullptr;
    while ((*S)->CreateHob(S, EFI_HOB_TYPE_GUID_EXTENSION, 0x30, &Hob) == EFI_SUCCESS) {
      Calls++;
    }
    Calls++;  // the refused call
  }
  State.SetItemsProcessed((int64_t)Calls);
}
BENCHMARK(BM_CreateHobUntil64KiBFull);

}  // namespace

BENCHMARK_MAIN();
