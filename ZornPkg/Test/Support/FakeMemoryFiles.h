// A flat in-memory volume of files for unit tests, handed out as EFI_FILE_PROTOCOL
// handles (read, write, positions, file information, delete, close), and the
// boot-services members that console and file tests need (events and CRC-32).
#pragma once

#include <Protocol/SimpleFileSystem.h>
#include <Uefi.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "FakeBootServices.h"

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

// The event and CRC-32 members of the current FakeBootServices table while it lives
// (its install members are always there), and views of that table's bookkeeping: the
// interfaces installed and the events not yet closed.
class FakeHandleServices {
 public:
  FakeHandleServices();
  ~FakeHandleServices();
  FakeHandleServices(const FakeHandleServices &) = delete;
  FakeHandleServices &operator=(const FakeHandleServices &) = delete;

  FakeBootServices &Services;
  const std::list<FakeBootServices::ProtocolEntry> &Interfaces;
  const size_t &LiveEvents;

 private:
  EFI_BOOT_SERVICES Saved_;
};

}  // namespace zorn_test
