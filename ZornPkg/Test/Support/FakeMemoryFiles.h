// A flat in-memory volume of files for unit tests, handed out as EFI_FILE_PROTOCOL
// handles (read, write, positions, file information, delete, close), and the
// boot-services members that console and file tests need: protocol install and
// uninstall, events, and CRC-32.
#pragma once

#include <Protocol/SimpleFileSystem.h>
#include <Uefi.h>

#include <map>
#include <string>
#include <vector>

namespace zorn_test {

class FakeMemoryVolume {
 public:
  using Bytes = std::vector<UINT8>;

  // Opens Name (case ignored); EFI_NOT_FOUND unless it exists or Mode has create.
  EFI_STATUS Open(const std::u16string &Name, UINT64 Mode, EFI_FILE_PROTOCOL **Handle);
  EFI_STATUS Delete(const std::u16string &Name);
  bool Exists(const std::u16string &Name) const;
  Bytes &File(const std::u16string &Name) { return Files[Key(Name)]; }
  size_t OpenHandles() const { return Open_; }

  std::map<std::u16string, Bytes> Files;

 private:
  static std::u16string Key(const std::u16string &Name);
  friend struct FakeFileHandle;
  size_t Open_ = 0;
};

// Installs InstallProtocolInterface, UninstallProtocolInterface, CreateEvent,
// CloseEvent, SignalEvent and CalculateCrc32 into gBS while it lives.
class FakeHandleServices {
 public:
  FakeHandleServices();
  ~FakeHandleServices();
  FakeHandleServices(const FakeHandleServices &) = delete;
  FakeHandleServices &operator=(const FakeHandleServices &) = delete;

  static UINT32 Crc32(const void *Data, size_t Size);

  struct Installed {
    EFI_HANDLE Handle;
    EFI_GUID Guid;
    void *Interface;
  };
  std::vector<Installed> Interfaces;
  size_t LiveEvents = 0;
  size_t SignalledEvents = 0;
  static FakeHandleServices *Current;

 private:
  EFI_BOOT_SERVICES Saved_;
};

}  // namespace zorn_test
