// Speed of a commit that reorders 100 boot options (a benchmark, not a test): one
// RouteConfig of the order's block, which writes "BootOrder" once.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "../Test/BmmSession.h"

namespace {

using namespace bmm_test;

void BM_ReorderHundred(benchmark::State &State) {
  BmmSession B([](BmmSession &S) {
    std::vector<uint16_t> Numbers;
    for (uint16_t N = 0; N < 100; N++) {
      Numbers.push_back(N);
      char Name[8];
      std::snprintf(Name, sizeof(Name), "%04X", N);
      S.Put(u"Boot" + U16(Name), StoredOption(1, u"Option", u"\\x.efi"));
    }
    S.Put(u"BootOrder", Order(Numbers));
  });
  size_t Writes = 0, Commits = 0;
  for (auto _ : State) {
    bmm::BmmFakeNvData Changed = B.Values();
    std::reverse(Changed.BootOptionOrder, Changed.BootOptionOrder + 100);
    std::u16string Text = B.Configuration(Changed, {{BMM_FIELD_OFFSET(BootOptionOrder), 400}});
    B.Writes.clear();
    if (B.Route(Text) != EFI_SUCCESS) State.SkipWithError("commit failed");
    Writes += B.Writes.size();
    Commits++;
  }
  State.counters["variable_writes_per_commit"] = Commits == 0 ? 0.0 : (double)Writes / (double)Commits;
}
BENCHMARK(BM_ReorderHundred)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
