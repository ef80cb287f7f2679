// Speed of the load-option operations over large stores (a benchmark, not a test): the
// free number among up to 65,536 order entries, which must grow linearly, and listing
// 1,000 boot options, and refreshing the automatic options of 1,000 volumes twice (the
// second refresh finds nothing to change and writes nothing).
#include <Library/BootManagerLib.h>
#include <benchmark/benchmark.h>

#include <memory>

#include "../Test/BootManagerPlatform.h"
#include "../Test/FakeBootDevices.h"

namespace {

using bm_test::BootManagerPlatform;

// An order of Count entries that lists every number below Count but the last, so the
// search walks the whole order before it finds the gap.
void BM_FreeNumber(benchmark::State &State) {
  BootManagerPlatform M;
  size_t Count = (size_t)State.range(0);
  std::vector<uint16_t> Order;
  for (size_t I = 0; I + 1 < Count; I++) Order.push_back((uint16_t)(Count - 2 - I));
  M.PutOrder(u"BootOrder", Order);
  for (auto _ : State) {
    UINT16 Number = 0;
    benchmark::DoNotOptimize(BmFindFreeOptionNumber(LoadOptionTypeBoot, &Number));
    if (Number != Count - 1) State.SkipWithError("wrong free number");
  }
  State.SetComplexityN((int64_t)Count);
}
BENCHMARK(BM_FreeNumber)->RangeMultiplier(4)->Range(1024, 65536)->Complexity(benchmark::oN);

void BM_ListOptions(benchmark::State &State) {
  BootManagerPlatform M;
  size_t Count = (size_t)State.range(0);
  std::vector<uint16_t> Order;
  for (size_t I = 0; I < Count; I++) {
    const char16_t Hex[] = u"0123456789ABCDEF";
    std::u16string Text = u"Boot";
    for (int Shift = 12; Shift >= 0; Shift -= 4) Text += Hex[(I >> Shift) & 0xF];
    M.Put(Text, bm_test::ValidOption(u"Option " + Text));
    Order.push_back((uint16_t)I);
  }
  M.PutOrder(u"BootOrder", Order);
  for (auto _ : State) {
    UINTN Listed = 0;
    LoadOptionRecord *Options = BmBootOptionsFromOrder(&Listed);
    if (Listed != Count) State.SkipWithError("options missing");
    BmLoadOptionArrayRelease(Options, Listed);
  }
  State.SetComplexityN((int64_t)Count);
}
BENCHMARK(BM_ListOptions)->Arg(250)->Arg(1000)->Unit(benchmark::kMillisecond);

// Volumes: file systems without block I/O, each on a path of its own.
void AddVolumes(size_t Count) {
  for (size_t I = 0; I < Count; I++)
    bm_test::AddDevice(
        bm_test::Path({bm_test::Vendor((uint8_t)(I & 0xFF)), bm_test::Pci((uint8_t)(I >> 8), 0)}),
        bm_test::WithFileSystem);
}

void BM_RefreshNew(benchmark::State &State) {
  size_t Count = (size_t)State.range(0);
  double Writes = 0;
  for (auto _ : State) {
    State.PauseTiming();
    auto M = std::make_unique<BootManagerPlatform>();
    unsigned SetVariables = 0;
    M->P.AddVariableWriteCheck([&](const std::u16string &, const EFI_GUID &, uint32_t, size_t) {
      SetVariables++;
      return EFI_SUCCESS;
    });
    AddVolumes(Count);
    State.ResumeTiming();
    BmRefreshBootOptions();
    State.PauseTiming();
    Writes = SetVariables;
    M.reset();
    State.ResumeTiming();
  }
  State.counters["writes"] = Writes;
}
BENCHMARK(BM_RefreshNew)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RefreshUnchanged(benchmark::State &State) {
  size_t Count = (size_t)State.range(0);
  BootManagerPlatform M;
  AddVolumes(Count);
  BmRefreshBootOptions();
  unsigned SetVariables = 0;
  M.P.AddVariableWriteCheck([&](const std::u16string &, const EFI_GUID &, uint32_t, size_t) {
    SetVariables++;
    return EFI_SUCCESS;
  });
  for (auto _ : State) BmRefreshBootOptions();
  State.counters["writes"] = SetVariables;
}
BENCHMARK(BM_RefreshUnchanged)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
