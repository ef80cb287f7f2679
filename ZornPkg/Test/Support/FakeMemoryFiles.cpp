/*
 * Implements the UEFI file protocol over byte vectors held in a volume's Files map under
 * lower-cased names. FakeMemoryVolume::Open allocates a FakeFileHandle with the volume, the key
 * and a position of its own; the callbacks recover it from the protocol pointer, and Close or
 * Delete frees it and lowers the volume's open count. FakeHandleServices is separate: it switches
 * on events and CRC32 in the current FakeBootServices and restores the saved boot services when
 * destroyed.
 */
#include "FakeMemoryFiles.h"

#include <Guid/FileInfo.h>
#include <Library/UefiBootServicesTableLib.h>

#include <algorithm>
#include <cstring>

namespace zorn_test {

struct FakeFileHandle {
  // Must stay the first member, because Of casts the protocol pointer straight to the whole
  // handle.
  EFI_FILE_PROTOCOL File;
  FakeMemoryVolume *Volume;
  std::u16string Key;
  UINT64 Position;

  static FakeFileHandle *Of(EFI_FILE_PROTOCOL *This) { return reinterpret_cast<FakeFileHandle *>(This); }
  // Looks the file up on each call, so handles on the same name see each other's writes. If the
  // entry has been erased, the lookup creates it again, empty.
  FakeMemoryVolume::Bytes &Data() { return Volume->Files[Key]; }

  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, CHAR16 *, UINT64, UINT64) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *This) {
    // The count is lowered first because the volume pointer lives in the handle being freed.
    Of(This)->Volume->Open_--;
    delete Of(This);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Delete(EFI_FILE_PROTOCOL *This) {
    // Removes the contents, then frees the handle through Close, so This is invalid afterwards.
    Of(This)->Volume->Files.erase(Of(This)->Key);
    return Close(This);
  }
  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) {
    auto &Data = Of(This)->Data();
    UINT64 Position = Of(This)->Position;
    // A position at or past the end leaves 0 bytes instead of wrapping. In a 10-byte file at
    // position 8, a request for 5 returns 2, and the next returns 0 with success.
    UINTN Left = Position < Data.size() ? (UINTN)(Data.size() - Position) : 0;
    *Size = std::min(*Size, Left);
    if (*Size != 0) std::memcpy(Buffer, Data.data() + Position, *Size);
    Of(This)->Position += *Size;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Write(EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) {
    auto &Data = Of(This)->Data();
    UINT64 Position = Of(This)->Position;
    // Writing past the end fills the gap with zeros: 3 bytes at position 6 of a 4-byte file make
    // it 9 long, with bytes 4 and 5 zero. A write inside the file does not shorten it.
    if (Data.size() < Position + *Size) Data.resize(Position + *Size);
    if (*Size != 0) std::memcpy(Data.data() + Position, Buffer, *Size);
    Of(This)->Position += *Size;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
    *Position = Of(This)->Position;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
    // The largest value means end of file. Other positions are taken as given, even past the end.
    Of(This)->Position = Position == MAX_UINT64 ? Of(This)->Data().size() : Position;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN *Size, VOID *Buffer) {
    if (std::memcmp(Type, &gEfiFileInfoGuid, sizeof(EFI_GUID)) != 0) return EFI_UNSUPPORTED;
    // Room for the fixed part and the terminator of an empty name; the file's real name is not
    // reported.
    UINTN Needed = SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16);
    if (*Size < Needed) {
      *Size = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memset(Buffer, 0, Needed);
    auto *Info = static_cast<EFI_FILE_INFO *>(Buffer);
    Info->Size = Needed;
    Info->FileSize = Info->PhysicalSize = Of(This)->Data().size();
    *Size = Needed;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetInfo(EFI_FILE_PROTOCOL *, EFI_GUID *, UINTN, VOID *) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI Flush(EFI_FILE_PROTOCOL *) { return EFI_SUCCESS; }
};

std::u16string FakeMemoryVolume::Key(const std::u16string &Name) {
  std::u16string Lower = Name;
  for (auto &Character : Lower) {
    // Only A to Z are folded, so other letters still differ by case.
    if (Character >= u'A' && Character <= u'Z') Character = (char16_t)(Character + 32);
  }
  return Lower;
}

bool FakeMemoryVolume::Exists(const std::u16string &Name) const {
  return Files.count(Key(Name)) != 0;
}

EFI_STATUS FakeMemoryVolume::Open(const std::u16string &Name, UINT64 Mode, EFI_FILE_PROTOCOL **Handle) {
  std::u16string FileKey = Key(Name);
  if (Files.count(FileKey) == 0) {
    // Mode matters only for a missing name; an existing file opens with its contents kept.
    if ((Mode & EFI_FILE_MODE_CREATE) == 0) return EFI_NOT_FOUND;
    Files[FileKey] = {};
  }
  auto *File =
      new FakeFileHandle{{EFI_FILE_PROTOCOL_REVISION, FakeFileHandle::Open, FakeFileHandle::Close,
                          FakeFileHandle::Delete, FakeFileHandle::Read, FakeFileHandle::Write,
                          FakeFileHandle::GetPosition, FakeFileHandle::SetPosition, FakeFileHandle::GetInfo,
                          FakeFileHandle::SetInfo, FakeFileHandle::Flush, nullptr, nullptr, nullptr, nullptr},
                         this,
                         FileKey,
                         0};
  // Each call makes a new handle at position 0, and the caller must close it.
  Open_++;
  *Handle = &File->File;
  return EFI_SUCCESS;
}

EFI_STATUS FakeMemoryVolume::Delete(const std::u16string &Name) {
  return Files.erase(Key(Name)) == 0 ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// A FakeBootServices must already be current. Saved_ is taken in the initializer list, before the
// calls in the body can change the boot services.
FakeHandleServices::FakeHandleServices()
    : Services(*FakeBootServices::Current),
      Interfaces(Services.Protocols),
      LiveEvents(Services.LiveEvents),
      Saved_(Services.BootServices) {
  Services.EnableEvents();
  Services.EnableCrc32();
}

FakeHandleServices::~FakeHandleServices() {
  Services.BootServices = Saved_;
}

}  // namespace zorn_test
