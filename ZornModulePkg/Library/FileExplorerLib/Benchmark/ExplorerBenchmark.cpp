// Speed of the explorer on large directories (a benchmark, not a test): one choice that
// opens the volume, lists a directory of N files and leaves, through the stand-in browser
// and a scripted display; it should grow linearly with N.
#include <benchmark/benchmark.h>

#include "../Test/ExplorerSession.h"

namespace {

using explorer_test::ExplorerSession;

void BM_ListDirectory(benchmark::State &State) {
  ExplorerSession Session;
  size_t Count = (size_t)State.range(0);
  for (size_t I = 0; I < Count; I++) Session.Write("big/file-" + std::to_string(I) + ".efi");
  for (auto _ : State) {
    Session.Choose(nullptr, nullptr,
                   {ExplorerSession::PickVolume(), ExplorerSession::Pick("<big>"), ExplorerSession::Leave()},
                   nullptr);
    // The new-entry gotos, the blank line, "." and "..", then the files.
    if (Session.Displays.size() != 3 || Session.Displays[2].Prompts.size() != Count + 5)
      State.SkipWithError("listing incomplete");
  }
  State.SetComplexityN((int64_t)Count);
}
BENCHMARK(BM_ListDirectory)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
