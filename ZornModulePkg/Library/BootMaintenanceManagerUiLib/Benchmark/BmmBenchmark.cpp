// Speed of the pages with 100 entries (a benchmark, not a test): a commit that reorders
// 100 boot options (one RouteConfig of the order's block, which writes "BootOrder" once),
// opening "Change Boot Order" over them, and opening and committing a console page of
// 100 candidates (each open is the callback the browser makes when the goto is chosen:
// the buffer exchange and the page rebuilt between its labels).
#include <benchmark/benchmark.h>

#include <algorithm>

#include "../Test/BmmSession.h"

namespace {

using namespace bmm_test;

void HundredBootOptions(BmmSession &S);

void BM_ReorderHundred(benchmark::State &State) {
  BmmSession B(HundredBootOptions);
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

void HundredBootOptions(BmmSession &S) {
  std::vector<uint16_t> Numbers;
  for (uint16_t N = 0; N < 100; N++) {
    Numbers.push_back(N);
    char Name[8];
    std::snprintf(Name, sizeof(Name), "%04X", N);
    S.Put(u"Boot" + U16(Name), StoredOption(1, u"Option", u"\\x.efi"));
  }
  S.Put(u"BootOrder", Order(Numbers));
}

void Open(BmmSession &B, EFI_QUESTION_ID Question, benchmark::State &State) {
  EFI_IFR_TYPE_VALUE Value{};
  EFI_BROWSER_ACTION_REQUEST Request = 0;
  if (B.Access()->Callback(B.Access(), EFI_BROWSER_ACTION_CHANGING, Question, 0, &Value, &Request) !=
      EFI_SUCCESS)
    State.SkipWithError("callback failed");
}

void HundredConsoles(BmmSession &S);

// One session for the page benchmarks (100 boot options, 100 console devices): the
// browser's interface that the HII library keeps must stay valid between them.
BmmSession &Pages() {
  static BmmSession *Session = new BmmSession([](BmmSession &S) {
    HundredBootOptions(S);
    HundredConsoles(S);
  });
  return *Session;
}

void BM_OpenChangeBootOrderHundred(benchmark::State &State) {
  BmmSession &B = Pages();
  for (auto _ : State) Open(B, 0x1004, State);
}
BENCHMARK(BM_OpenChangeBootOrderHundred)->Unit(benchmark::kMillisecond);

// 100 console output devices, all in "ConOut".
void HundredConsoles(BmmSession &S) {
  Bytes Multi;
  for (int I = 0; I < 100; I++) {
    Bytes Node = {0x01, 0x04, 0x14, 0x00, 0x6E, 0x72, 0x6F, 0x5A, 0x6F,       0x43,
                  0x73, 0x6E, 0x6F, 0x6C, 0x65, 0x00, 0x00, 0x00, (uint8_t)I, 0x01};
    Multi.insert(Multi.end(), Node.begin(), Node.end());
    Multi.insert(Multi.end(), {0x7F, (uint8_t)(I == 99 ? 0xFF : 0x01), 4, 0});
  }
  S.Put(u"ConOutDev", Multi);
  S.Put(u"ConOut", Multi);
}

void BM_OpenConsolePageHundred(benchmark::State &State) {
  BmmSession &B = Pages();
  for (auto _ : State) Open(B, 0x100A, State);
}
BENCHMARK(BM_OpenConsolePageHundred)->Unit(benchmark::kMillisecond);

void BM_CommitConsolePageHundred(benchmark::State &State) {
  BmmSession &B = Pages();
  bool Clear = true;
  for (auto _ : State) {
    bmm::BmmFakeNvData Changed = B.Values();
    Changed.ConsoleOutCheck[50] = Clear ? 0 : 1;
    Clear = !Clear;
    if (B.Route(B.Configuration(Changed, {{BMM_FIELD_OFFSET(ConsoleOutCheck), 100}})) != EFI_SUCCESS)
      State.SkipWithError("commit failed");
  }
}
BENCHMARK(BM_CommitConsolePageHundred)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
