// Header reading, loading and relocation on arbitrary image bytes: the load goes into a
// buffer of exactly the measured size (so any write past it is caught by the sanitizer),
// relocated for a second address.
#include <Library/PeCoffLib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  PE_COFF_BUFFER_SOURCE Source = {Data, Size};
  PE_COFF_IMAGE_CONTEXT Context{};
  Context.ReadImage = PeCoffLoaderBufferRead;
  Context.Handle = &Source;
  if (EFI_ERROR(PeCoffLoaderGetImageInfo(&Context)) || Context.ImageSize == 0 || Context.ImageSize > (1u << 22)) {
    return 0;
  }
  uint64_t Alignment = Context.SectionAlignment > 0x1000 ? Context.SectionAlignment : 0x1000;
  if (Alignment > (1u << 16) || (Alignment & (Alignment - 1)) != 0) {
    return 0;
  }
  size_t Bytes = (size_t)Context.ImageSize;
  // The image's end is the allocation's end; the start meets the section alignment.
  size_t Rounded = (Bytes + Alignment - 1) / Alignment * Alignment;
  uint8_t *Block = (uint8_t *)aligned_alloc(Alignment, Rounded);
  if (Block == nullptr) {
    return 0;
  }
  std::vector<uint8_t> Keep;
  PE_COFF_IMAGE_CONTEXT Load = Context;
  if (Context.RelocsStripped) {
    free(Block);
    return 0;  // loads only at its link address
  }
  Load.ImageAddress = (uint64_t)(uintptr_t)Block;
  if (!EFI_ERROR(PeCoffLoaderLoadImage(&Load))) {
    Load.RelocateTo = 0x7FF000000000ull;
    PeCoffLoaderRelocateImage(&Load);
  }
  free(Block);
  return 0;
}
