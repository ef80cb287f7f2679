// The memory switch without the platform's migration PPI: 64 KiB of temporary RAM (24 KiB
// heap below a 40 KiB stack) holding 200 installed PPIs, copied into 1 MiB of permanent
// memory and converted (copies, pages, HOBs, PPI lists and volume pointers).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "CoreFixture.h"

namespace {

constexpr size_t kTemporaryRam = 0x10000, kHeap = 0x6000, kMemory = 0x100000;

void BM_SwitchWith200Ppis(benchmark::State &State) {
  auto *Memory = static_cast<uint8_t *>(aligned_alloc(0x1000, kMemory));
  pei_test::PpiSet Ppis(200, 0x6000);
  for (auto _ : State) {
    State.PauseTiming();
    auto Core = std::make_unique<pei_test::CoreFixture>(kTemporaryRam);
    Core->HandOff.PeiTemporaryRamSize = kHeap;
    Core->HandOff.StackBase = Core->Heap + kHeap;
    Core->HandOff.StackSize = kTemporaryRam - kHeap;
    Core->Start();
    const EFI_PEI_SERVICES **S = Core->Services();
    (*S)->InstallPpi(S, Ppis.Descriptors.data());
    EFI_PHYSICAL_ADDRESS Page = 0;
    (*S)->AllocatePages(S, EfiBootServicesData, 2, &Page);
    (*S)->InstallPeiMemory(S, (EFI_PHYSICAL_ADDRESS)(uintptr_t)Memory, kMemory);
    State.ResumeTiming();
    uint64_t Top = CopyTemporaryRamToMemory(&Core->HandOff, &Core->Private);
    CoreConvertAfterSwitch(&Core->HandOff, &Core->Private);
    benchmark::DoNotOptimize(Top);
    State.PauseTiming();
    if (Core->Private.Ppis.Count < 200) State.SkipWithError("PPIs not installed");
    Core.reset();
    State.ResumeTiming();
  }
  free(Memory);
}
BENCHMARK(BM_SwitchWith200Ppis)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
