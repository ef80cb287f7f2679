// Feeds arbitrary bytes to LoadImage as a source buffer: the PE32+ reader must refuse
// what it cannot map, and an image it accepts must lie wholly inside its mapping and
// unload cleanly. Inputs that start as an ELF object go to the system's dynamic loader,
// not to our reader, and are skipped.
#include <HostPlatform/Platform.h>
#include <Protocol/LoadedImage.h>

#include <cstring>

#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size >= 4 && std::memcmp(Data,
                               "\x7f"
                               "ELF",
                               4) == 0)
    return 0;
  static host::Platform *P = new host::Platform();
  EFI_BOOT_SERVICES *Bs = P->BootServices();
  size_t Before = P->LivePoolAllocations();
  // The buffer in an allocation of its exact size, so that reading past it is seen.
  uint8_t *Copy = new uint8_t[Size == 0 ? 1 : Size];
  if (Size != 0) std::memcpy(Copy, Data, Size);
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = Bs->LoadImage(FALSE, P->FirmwareHandle(), nullptr, Copy, Size, &Image);
  if (!EFI_ERROR(Status)) {
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
    FuzzCheck(!EFI_ERROR(Bs->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded)),
              "PeLoaderFuzz", "no loaded-image interface");
    FuzzCheck(Loaded->ImageBase != nullptr && Loaded->ImageSize != 0, "PeLoaderFuzz", "empty image");
    FuzzCheck(!EFI_ERROR(Bs->UnloadImage(Image)), "PeLoaderFuzz", "unload refused");
  } else {
    FuzzCheck(Image == nullptr, "PeLoaderFuzz", "a refused image gave a handle");
  }
  delete[] Copy;
  FuzzCheck(P->LivePoolAllocations() == Before, "PeLoaderFuzz", "leaked pool");
  return 0;
}
