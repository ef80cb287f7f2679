// Costs of the dispatcher: N trivial host modules that depend on nothing, and N in a
// dependency chain listed in reverse (module i waits for the PPI of module i - 1, so
// each pass dispatches one module and a run takes N passes).
#include <FwVol.h>
#include <Ppi/LoadFile.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "CoreFixture.h"

namespace {

constexpr uint32_t kFirstFile = 0x7000;
constexpr uint32_t kFirstPpi = 0x9000;

std::vector<EFI_GUID> gPpiGuids;
std::vector<EFI_PEI_PPI_DESCRIPTOR> gPpis;
const uint8_t kElfHeader[64] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 62, 0};
int gInterface;

EFI_STATUS EFIAPI ModuleEntry(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **PeiServices) {
  uint32_t Index = ((const EFI_FFS_FILE_HEADER *)FileHandle)->Name.Data1 - kFirstFile;
  return (*PeiServices)->InstallPpi(PeiServices, &gPpis[Index]);
}

EFI_STATUS EFIAPI HostLoadFile(const EFI_PEI_LOAD_FILE_PPI *, EFI_PEI_FILE_HANDLE,
                               EFI_PHYSICAL_ADDRESS *ImageAddress, UINT64 *ImageSize,
                               EFI_PHYSICAL_ADDRESS *EntryPoint, UINT32 *AuthenticationState) {
  *ImageAddress = (EFI_PHYSICAL_ADDRESS)(uintptr_t)kElfHeader;
  *ImageSize = sizeof(kElfHeader);
  *EntryPoint = (EFI_PHYSICAL_ADDRESS)(uintptr_t)ModuleEntry;
  *AuthenticationState = 0;
  return EFI_SUCCESS;
}
EFI_PEI_LOAD_FILE_PPI gHostLoadFile = {HostLoadFile};
EFI_PEI_PPI_DESCRIPTOR gHostLoadFilePpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                           &gEfiPeiLoadFilePpiGuid, &gHostLoadFile};

// The files in volume order: file k is module N - 1 - k in a chain.
std::vector<std::vector<uint8_t>> Files(size_t Count, bool Chain) {
  gPpiGuids.resize(Count);
  gPpis.resize(Count);
  for (size_t Index = 0; Index < Count; Index++) {
    gPpiGuids[Index] = pei_test::TestGuid(kFirstPpi + (uint32_t)Index);
    gPpis[Index] = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gPpiGuids[Index],
                    &gInterface};
  }
  std::vector<std::vector<uint8_t>> Out;
  for (size_t File = 0; File < Count; File++) {
    std::vector<uint8_t> Sections = pei_test::RawSection(EFI_SECTION_RAW, {0});
    // A file's PPI is the one of its own index; in a chain file k waits for file k + 1.
    if (Chain && File + 1 < Count) {
      std::vector<uint8_t> Body = {0x02};
      const EFI_GUID &Wanted = pei_test::TestGuid(kFirstPpi + (uint32_t)(File + 1));
      Body.insert(Body.end(), (const uint8_t *)&Wanted, (const uint8_t *)&Wanted + 16);
      Body.push_back(0x08);
      auto Depex = pei_test::RawSection(EFI_SECTION_PEI_DEPEX, Body);
      Sections.insert(Sections.end(), Depex.begin(), Depex.end());
    }
    Out.push_back(Sections);
  }
  return Out;
}

void BM_Dispatch(benchmark::State &State) {
  size_t Count = (size_t)State.range(0);
  bool Chain = State.range(1) != 0;
  pei_test::MemoryVolume Volume(Files(Count, Chain));
  for (auto _ : State) {
    State.PauseTiming();
    auto *Core = new pei_test::CoreFixture(0x80000, 0, false);
    Core->HandOff.BootFirmwareVolumeBase = Volume.Data;
    Core->Start(&gHostLoadFilePpi);
    State.ResumeTiming();
    PeiDispatcher(&Core->HandOff, &Core->Private);
    State.PauseTiming();
    if (Core->Private.Fv[0].PeimCount != Count || Core->Private.Ppis.Count < Count) {
      State.SkipWithError("not every module was dispatched");
    }
    delete Core;
    State.ResumeTiming();
  }
  State.counters["passes"] = (double)(Chain ? Count : 1);
  State.counters["per_module"] = benchmark::Counter(
      (double)Count * (double)State.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Dispatch)
    ->ArgsProduct({{10, 100, 500}, {0, 1}})
    ->ArgNames({"modules", "chain"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
