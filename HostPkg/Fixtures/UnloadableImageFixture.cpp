// A driver image loaded and started by the platform, which it can unload again.
#include <algorithm>
#include <cstring>

#include "DeviceFixtures.h"

namespace host_fixtures {

namespace {

std::vector<UnloadableImageFixture *> &Unloadables() {
  static std::vector<UnloadableImageFixture *> All;
  return All;
}

EFI_STATUS EFIAPI FixtureUnload(EFI_HANDLE Image) {
  for (UnloadableImageFixture *F : Unloadables()) {
    if (F->Handle == Image) {
      F->Unloaded = true;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

// A PE32+ boot-service driver of one code section whose entry point is
// "xor eax, eax; ret": it returns EFI_SUCCESS and does nothing else.
std::vector<UINT8> TinyDriverImage() {
  std::vector<UINT8> I(0x400, 0);
  auto Put16 = [&](size_t At, UINT16 V) { std::memcpy(&I[At], &V, 2); };
  auto Put32 = [&](size_t At, UINT32 V) { std::memcpy(&I[At], &V, 4); };
  auto Put64 = [&](size_t At, UINT64 V) { std::memcpy(&I[At], &V, 8); };
  constexpr size_t Pe = 0x40, File = Pe + 4, Optional = File + 20, OptionalSize = 112 + 16 * 8;
  constexpr size_t SectionTable = Optional + OptionalSize;
  Put16(0, 0x5A4D);
  Put32(0x3C, Pe);
  Put32(Pe, 0x00004550);
  Put16(File, 0x8664);             // x64
  Put16(File + 2, 1);              // one section
  Put16(File + 16, OptionalSize);  // optional header size
  Put16(File + 18, 0x0022);        // executable, large addresses
  Put16(Optional, 0x20B);          // PE32+
  Put32(Optional + 16, 0x1000);    // entry point
  Put64(Optional + 24, 0x10000000);
  Put32(Optional + 32, 0x1000);  // section alignment
  Put32(Optional + 36, 0x200);   // file alignment
  Put32(Optional + 56, 0x2000);  // size of image
  Put32(Optional + 60, 0x200);   // size of headers
  Put16(Optional + 68, 11);      // boot-service driver
  Put32(Optional + 108, 16);     // data directories
  std::memcpy(&I[SectionTable], ".text", 5);
  Put32(SectionTable + 8, 0x10);         // virtual size
  Put32(SectionTable + 12, 0x1000);      // address
  Put32(SectionTable + 16, 0x200);       // raw size
  Put32(SectionTable + 20, 0x200);       // raw offset
  Put32(SectionTable + 36, 0x60000020);  // code, execute, read
  const UINT8 Code[] = {0x31, 0xC0, 0xC3};
  std::memcpy(&I[0x200], Code, sizeof(Code));
  return I;
}

}  // namespace

UnloadableImageFixture::UnloadableImageFixture(EFI_SYSTEM_TABLE *SystemTable) : Fixture(SystemTable) {
  if (Bs_->LoadImage == nullptr || Bs_->StartImage == nullptr) return;
  Unloadables().push_back(this);
  ImageBytes = TinyDriverImage();
  FilePath = DevicePathBuilder().File(u"\\Unloadable.efi").Build();
  // Any handle of the platform stands as the parent.
  UINTN Count = 0;
  EFI_HANDLE *All = nullptr;
  if (EFI_ERROR(Bs_->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &All)) || Count == 0) return;
  EFI_HANDLE Parent = All[0];
  Bs_->FreePool(All);
  EFI_HANDLE Loaded = nullptr;
  if (EFI_ERROR(Bs_->LoadImage(FALSE, Parent, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(FilePath.data()),
                               ImageBytes.data(), ImageBytes.size(), &Loaded))) {
    return;
  }
  if (EFI_ERROR(Bs_->StartImage(Loaded, nullptr, nullptr))) return;
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  if (EFI_ERROR(
          Bs_->HandleProtocol(Loaded, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Image)))) {
    return;
  }
  Image->Unload = FixtureUnload;
  Handle = Loaded;
}

UnloadableImageFixture::~UnloadableImageFixture() {
  if (Handle != nullptr && !Unloaded) Bs_->UnloadImage(Handle);
  auto &All = Unloadables();
  All.erase(std::remove(All.begin(), All.end(), this), All.end());
}

}  // namespace host_fixtures
