#include "FakeMemoryFiles.h"

#include <Guid/FileInfo.h>
#include <Library/UefiBootServicesTableLib.h>

#include <algorithm>
#include <cstring>

namespace zorn_test {

struct FakeFileHandle {
  EFI_FILE_PROTOCOL File;
  FakeMemoryVolume *Volume;
  std::u16string Key;
  UINT64 Position;

  static FakeFileHandle *Of(EFI_FILE_PROTOCOL *This) { return reinterpret_cast<FakeFileHandle *>(This); }
  FakeMemoryVolume::Bytes &Data() { return Volume->Files[Key]; }

  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, CHAR16 *, UINT64, UINT64) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *This) {
    Of(This)->Volume->Open_--;
    delete Of(This);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Delete(EFI_FILE_PROTOCOL *This) {
    Of(This)->Volume->Files.erase(Of(This)->Key);
    return Close(This);
  }
  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) {
    auto &Data = Of(This)->Data();
    UINT64 Position = Of(This)->Position;
    UINTN Left = Position < Data.size() ? (UINTN)(Data.size() - Position) : 0;
    *Size = std::min(*Size, Left);
    if (*Size != 0) std::memcpy(Buffer, Data.data() + Position, *Size);
    Of(This)->Position += *Size;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Write(EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) {
    auto &Data = Of(This)->Data();
    UINT64 Position = Of(This)->Position;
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
    Of(This)->Position = Position == MAX_UINT64 ? Of(This)->Data().size() : Position;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN *Size, VOID *Buffer) {
    if (std::memcmp(Type, &gEfiFileInfoGuid, sizeof(EFI_GUID)) != 0) return EFI_UNSUPPORTED;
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
  Open_++;
  *Handle = &File->File;
  return EFI_SUCCESS;
}

EFI_STATUS FakeMemoryVolume::Delete(const std::u16string &Name) {
  return Files.erase(Key(Name)) == 0 ? EFI_NOT_FOUND : EFI_SUCCESS;
}

FakeHandleServices *FakeHandleServices::Current = nullptr;

namespace {

EFI_STATUS EFIAPI FakeInstall(EFI_HANDLE *Handle, EFI_GUID *Guid, EFI_INTERFACE_TYPE, VOID *Interface) {
  auto *Self = FakeHandleServices::Current;
  if (Handle == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  if (*Handle == nullptr) *Handle = new char;  // a fresh handle
  Self->Interfaces.push_back({*Handle, *Guid, Interface});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeUninstall(EFI_HANDLE Handle, EFI_GUID *Guid, VOID *Interface) {
  auto *Self = FakeHandleServices::Current;
  for (auto It = Self->Interfaces.begin(); It != Self->Interfaces.end(); ++It) {
    if (It->Handle == Handle && It->Interface == Interface &&
        std::memcmp(&It->Guid, Guid, sizeof(EFI_GUID)) == 0) {
      Self->Interfaces.erase(It);
      bool Used = std::any_of(Self->Interfaces.begin(), Self->Interfaces.end(),
                              [Handle](const auto &Entry) { return Entry.Handle == Handle; });
      if (!Used) delete static_cast<char *>(Handle);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FakeCreateEvent(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID *, EFI_EVENT *Event) {
  if (Event == nullptr) return EFI_INVALID_PARAMETER;
  *Event = new char;
  FakeHandleServices::Current->LiveEvents++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeCloseEvent(EFI_EVENT Event) {
  delete static_cast<char *>(Event);
  FakeHandleServices::Current->LiveEvents--;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeSignalEvent(EFI_EVENT) {
  FakeHandleServices::Current->SignalledEvents++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeCalculateCrc32(VOID *Data, UINTN Size, UINT32 *Crc) {
  if (Data == nullptr || Size == 0 || Crc == nullptr) return EFI_INVALID_PARAMETER;
  *Crc = FakeHandleServices::Crc32(Data, Size);
  return EFI_SUCCESS;
}

}  // namespace

UINT32 FakeHandleServices::Crc32(const void *Data, size_t Size) {
  UINT32 Crc = 0xFFFFFFFFu;
  const auto *Bytes = static_cast<const UINT8 *>(Data);
  for (size_t Index = 0; Index < Size; Index++) {
    Crc ^= Bytes[Index];
    for (int Bit = 0; Bit < 8; Bit++) Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1u)));
  }
  return ~Crc;
}

FakeHandleServices::FakeHandleServices() : Saved_(*gBS) {
  Current = this;
  gBS->InstallProtocolInterface = FakeInstall;
  gBS->UninstallProtocolInterface = FakeUninstall;
  gBS->CreateEvent = FakeCreateEvent;
  gBS->CloseEvent = FakeCloseEvent;
  gBS->SignalEvent = FakeSignalEvent;
  gBS->CalculateCrc32 = FakeCalculateCrc32;
}

FakeHandleServices::~FakeHandleServices() {
  for (const auto &Entry : Interfaces) {
    bool Later = false;
    for (const auto &Other : Interfaces) {
      if (&Other > &Entry && Other.Handle == Entry.Handle) Later = true;
    }
    if (!Later) delete static_cast<char *>(Entry.Handle);
  }
  *gBS = Saved_;
  Current = nullptr;
}

}  // namespace zorn_test
