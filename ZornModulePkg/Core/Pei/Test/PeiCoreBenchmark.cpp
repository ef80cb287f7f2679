// Costs of the PPI database and the HOB list: installing and locating 256 PPIs, and
// creating HOBs until 64 KiB of temporary RAM is full.
#include <FwVol.h>
#include <Ppi/Decompress.h>
#include <benchmark/benchmark.h>

#include <cstring>

#include "CoreFixture.h"

namespace {

EFI_STATUS EFIAPI Stored(CONST EFI_PEI_DECOMPRESS_PPI *, CONST EFI_COMPRESSION_SECTION *Section,
                         VOID **Output, UINTN *OutputSize) {
  *Output = (UINT8 *)Section + sizeof(*Section);
  *OutputSize = Section->UncompressedLength;
  return EFI_SUCCESS;
}
EFI_PEI_DECOMPRESS_PPI gStored = {Stored};
EFI_PEI_PPI_DESCRIPTOR gStoredPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                     &gEfiPeiDecompressPpiGuid, &gStored};

void BM_FileSearchOver1000Files(benchmark::State &State) {
  pei_test::MemoryVolume Volume(
      std::vector<std::vector<uint8_t>>(1000, pei_test::RawSection(EFI_SECTION_RAW, {1, 2, 3, 4})));
  pei_test::CoreFixture Core(0x10000);
  Core.HandOff.BootFirmwareVolumeBase = Volume.Data;
  Core.Start();
  const EFI_PEI_SERVICES **S = Core.Services();
  EFI_GUID Last = pei_test::TestGuid(0x7000 + 999);
  for (auto _ : State) {
    EFI_PEI_FILE_HANDLE File = nullptr;
    (*S)->FfsFindFileByName(&Last, Volume.Data, &File);
    benchmark::DoNotOptimize(File);
  }
  State.SetItemsProcessed(State.iterations() * 1000);  // files stepped over
}
BENCHMARK(BM_FileSearchOver1000Files);

// 100 modules, each a compression section holding its expression and image.
void SectionSearch(benchmark::State &State, bool ClearCache) {
  std::vector<std::vector<uint8_t>> Files;
  for (int Index = 0; Index < 100; Index++) {
    std::vector<uint8_t> Inner = pei_test::RawSection(EFI_SECTION_PEI_DEPEX, {0x06, 0x08});
    std::vector<uint8_t> Image = pei_test::RawSection(EFI_SECTION_PE32, std::vector<uint8_t>(256, 0x4D));
    Inner.insert(Inner.end(), Image.begin(), Image.end());
    std::vector<uint8_t> Body(5);
    uint32_t Length = (uint32_t)Inner.size();
    memcpy(Body.data(), &Length, 4);
    Body.insert(Body.end(), Inner.begin(), Inner.end());
    Files.push_back(pei_test::RawSection(EFI_SECTION_COMPRESSION, Body));
  }
  pei_test::MemoryVolume Volume(Files);
  pei_test::CoreFixture Core(0x10000);
  Core.HandOff.BootFirmwareVolumeBase = Volume.Data;
  Core.Start(&gStoredPpi);
  const EFI_PEI_SERVICES **S = Core.Services();
  std::vector<EFI_PEI_FILE_HANDLE> Handles;
  EFI_PEI_FILE_HANDLE File = nullptr;
  while ((*S)->FfsFindNextFile(S, EFI_FV_FILETYPE_PEIM, Volume.Data, &File) == EFI_SUCCESS)
    Handles.push_back(File);
  for (auto _ : State) {
    for (EFI_PEI_FILE_HANDLE Handle : Handles) {
      for (EFI_SECTION_TYPE Type : {EFI_SECTION_PEI_DEPEX, EFI_SECTION_PE32}) {
        if (ClearCache) Core.Private.SectionCache.Count = 0;
        VOID *Data = nullptr;
        UINT32 Status = 0;
        (*S)->FindSectionData3(S, Type, 0, Handle, &Data, &Status);
        benchmark::DoNotOptimize(Data);
      }
    }
  }
  State.SetItemsProcessed(State.iterations() * 200);  // section searches
}
void BM_SectionSearch100ModulesCacheHits(benchmark::State &State) {
  SectionSearch(State, false);
}
void BM_SectionSearch100ModulesNoCache(benchmark::State &State) {
  SectionSearch(State, true);
}
BENCHMARK(BM_SectionSearch100ModulesCacheHits);
BENCHMARK(BM_SectionSearch100ModulesNoCache);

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
