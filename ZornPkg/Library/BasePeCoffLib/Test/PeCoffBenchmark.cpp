// Cost of loading a 64 KiB PE32+ image into pages and relocating it (14 code pages of 64
// DIR64 fixups each).
#include <Library/PeCoffLib.h>
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "PeCoffTestImage.h"

namespace {

using namespace pe_coff_test;

// Grows the small test image to 64 KiB and times the info, load and relocate calls together. The
// same pages serve each iteration: every load copies the unrelocated headers and sections over the
// last result, so each relocation has the full work to do.
std::vector<uint8_t> Make64KiBImage() {
  std::vector<uint8_t> Pe = MakePe();
  Pe.resize(0x10000, 0);
  constexpr uint32_t kReloc = 0xF000;
  Put<uint32_t>(Pe, kOptional + 56, 0x10000);
  Put<uint32_t>(Pe, SectionHeader(0) + 8, 0xE000);
  Put<uint32_t>(Pe, SectionHeader(0) + 16, 0xE000);
  uint32_t Offset = kReloc;
  for (uint32_t Page = 0x1000; Page < kReloc; Page += 0x1000) {
    Put<uint32_t>(Pe, Offset, Page);
    // One block is 136 bytes, so the 14 blocks take 0x770 bytes and fit in the last page.
    Put<uint32_t>(Pe, Offset + 4, 8 + 64 * 2);
    for (uint32_t Entry = 0; Entry < 64; Entry++) {
      // Type 10 in the top bits, with fixups 64 bytes apart; the last starts at 4032 and stays
      // inside its page.
      Put<uint16_t>(Pe, Offset + 8 + 2 * Entry, (uint16_t)(0xA000 | (Entry * 64)));
      // Each pointer holds the link address of its own page, which is what the check after the
      // loop relies on.
      Put<uint64_t>(Pe, Page + Entry * 64, kImageBase + Page);
    }
    Offset += 8 + 64 * 2;
  }
  uint32_t RelocSize = Offset - kReloc;
  for (uint32_t Field : {12u, 20u}) Put<uint32_t>(Pe, SectionHeader(1) + Field, kReloc);
  Put<uint32_t>(Pe, SectionHeader(1) + 8, RelocSize);
  // Directory 5, the relocations, at 8 bytes per directory.
  Put<uint32_t>(Pe, kOptional + 112 + 40, kReloc);
  Put<uint32_t>(Pe, kOptional + 112 + 44, RelocSize);
  return Pe;
}

void BM_Load64KiBImageIntoPages(benchmark::State &State) {
  std::vector<uint8_t> Image = Make64KiBImage();
  PE_COFF_BUFFER_SOURCE Source = {Image.data(), Image.size()};
  uint8_t *Pages = (uint8_t *)aligned_alloc(0x1000, 0x10000);
  for (auto _ : State) {
    PE_COFF_IMAGE_CONTEXT Context{};
    Context.ReadImage = PeCoffLoaderBufferRead;
    Context.Handle = &Source;
    if (EFI_ERROR(PeCoffLoaderGetImageInfo(&Context))) State.SkipWithError("image info");
    Context.ImageAddress = (uint64_t)(uintptr_t)Pages;
    if (EFI_ERROR(PeCoffLoaderLoadImage(&Context)) || EFI_ERROR(PeCoffLoaderRelocateImage(&Context))) {
      State.SkipWithError("load");
    }
    benchmark::DoNotOptimize(Pages[0x1000]);
  }
  if (Get<uint64_t>(Pages, 0x2000) != (uint64_t)(uintptr_t)Pages + 0x2000)
    State.SkipWithError("not relocated");
  free(Pages);
  State.SetBytesProcessed((int64_t)State.iterations() * 0x10000);
}
BENCHMARK(BM_Load64KiBImageIntoPages)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
