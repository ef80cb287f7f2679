// Get32 by number and by GUID on a database of 1,000 tokens; each call finds the database
// HOB again, as the service does.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>

#include "CoreFixture.h"
#include "Drevel.h"

namespace {

// Times the getters through the PPI, with setup kept out of the measured loop. Each benchmark
// function builds its own Service, which loads the image into a volume, starts the core on it,
// runs the entry and only then locates the PPI that the entry installed.
constexpr EFI_GUID kTestSpace = {
    0x5E2C1B6A, 0x0D3F, 0x4E55, {0x9A, 0x71, 0x3C, 0x8F, 0x0E, 0x6D, 0x2B, 0x11}};

struct Service {
  Service() : Core(0x40000) {
    std::ifstream In(std::string(DREVEL_TEST_IMAGES) + "/Large.premem", std::ios::binary);
    std::vector<uint8_t> Image((std::istreambuf_iterator<char>(In)), {});
    Volume = new pei_test::MemoryVolume({pei_test::RawSection(EFI_SECTION_RAW, Image)});
    Core.HandOff.BootFirmwareVolumeBase = Volume->Data;
    Core.Start();
    EFI_PEI_FILE_HANDLE File = nullptr;
    EFI_GUID Name = pei_test::TestGuid(0x7000);
    Core.Table().FfsFindFileByName(&Name, Volume->Data, &File);
    DrevelEntry(File, Core.Services());
    Core.Table().LocatePpi(Core.Services(), &gPcdPpiGuid, 0, nullptr, (VOID **)&Pcd);
  }
  ~Service() { delete Volume; }
  pei_test::CoreFixture Core;
  pei_test::MemoryVolume *Volume = nullptr;
  PcdPpi *Pcd = nullptr;
};

void BM_Get32ByNumber(benchmark::State &State) {
  Service S;
  UINTN Token = 1;
  for (auto _ : State) {
    benchmark::DoNotOptimize(S.Pcd->Get32(Token));
    // Cycles through tokens 1 to 990: after 990 the remainder is 0 and the next token is 1, so the
    // absent token 0 is not timed.
    Token = Token % 990 + 1;
  }
}
BENCHMARK(BM_Get32ByNumber);

void BM_Get32ByGuid(benchmark::State &State) {
  Service S;
  UINTN Ex = 0;
  for (auto _ : State) {
    benchmark::DoNotOptimize(S.Pcd->Get32ByGuid(&kTestSpace, 0x100 + Ex));
    // Walks ten neighbouring tokens, 0x100 to 0x109, then starts again.
    Ex = (Ex + 1) % 10;
  }
}
BENCHMARK(BM_Get32ByGuid);

}  // namespace

BENCHMARK_MAIN();
