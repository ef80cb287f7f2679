// The move into permanent memory: both halves of the switch (the copies of heap, stack
// and holes, then the conversion of every pointer) with 64 KiB of temporary RAM split as
// the virtual-machine boots split it (24 KiB heap, 40 KiB stack) and 200 installed PPIs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "CoreFixture.h"

namespace {

void BM_SwitchWith200Ppis(benchmark::State &State) {
  constexpr size_t kMemory = 0x1000000;
  uint8_t *Memory = static_cast<uint8_t *>(aligned_alloc(0x1000, kMemory));
  pei_test::PpiSet Ppis(200, 0x9000);
  for (auto _ : State) {
    State.PauseTiming();
    auto Core = std::make_unique<pei_test::CoreFixture>(0x10000, 0, false);
    Core->HandOff.PeiTemporaryRamBase = Core->Heap;
    Core->HandOff.PeiTemporaryRamSize = 0x6000;
    Core->HandOff.StackBase = Core->Heap + 0x6000;
    Core->HandOff.StackSize = 0xA000;
    Core->Start();
    if (Core->Table().InstallPpi(Core->Services(), Ppis.Descriptors.data()) != EFI_SUCCESS ||
        Core->Table().InstallPeiMemory(Core->Services(), (EFI_PHYSICAL_ADDRESS)(uintptr_t)Memory, kMemory) !=
            EFI_SUCCESS) {
      State.SkipWithError("the PPIs or the memory were refused");
      break;
    }
    State.ResumeTiming();
    uint64_t Top = CopyTemporaryRamToMemory(&Core->HandOff, &Core->Private);
    if (Top != 0) CoreConvertAfterSwitch(&Core->HandOff, &Core->Private);
    benchmark::DoNotOptimize(Top);
    State.PauseTiming();
    Core.reset();
    State.ResumeTiming();
  }
  free(Memory);
}
BENCHMARK(BM_SwitchWith200Ppis)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
