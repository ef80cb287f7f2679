// An EFI_FILE_PROTOCOL for unit tests: a regular file with contents, or a directory
// whose Read returns one EFI_FILE_INFO entry per call (EFI_BUFFER_TOO_SMALL with the
// size needed when the buffer is short) and size 0 after the last one.
#pragma once

#include <Protocol/SimpleFileSystem.h>

#include <string>
#include <vector>

namespace zorn_test {

class FakeFile {
 public:
  // A directory when Directory is true; its entries are added with AddEntry.
  FakeFile(const std::u16string &Name, bool Directory);
  FakeFile(const FakeFile &) = delete;
  FakeFile &operator=(const FakeFile &) = delete;
  EFI_FILE_PROTOCOL *Handle() { return &Binding_.Protocol; }

  void AddEntry(const std::u16string &Name, uint64_t FileSize = 0, uint64_t Attribute = 0);
  std::vector<uint8_t> InfoRecord() const;  // this file's own EFI_FILE_INFO

  std::u16string Name;
  bool Directory;
  uint64_t Attribute = 0;
  std::vector<uint8_t> Contents;
  std::vector<std::vector<uint8_t>> Entries;  // EFI_FILE_INFO records of a directory
  size_t NextEntry = 0;
  uint64_t Position = 0;

  // Failure injection and call records.
  EFI_STATUS ReadStatus = EFI_SUCCESS;
  EFI_STATUS GetInfoStatus = EFI_SUCCESS;
  EFI_STATUS SetPositionStatus = EFI_SUCCESS;
  long ShortInfoSize = -1;  // when not -1, GetInfo reports this size
  unsigned Closes = 0, Deletes = 0, Flushes = 0, Reads = 0;
  std::vector<uint8_t> Written;
  std::vector<uint8_t> LastSetInfo;

  static std::vector<uint8_t> MakeInfo(const std::u16string &Name, uint64_t FileSize, uint64_t Attribute);

 private:
  struct Binding {
    EFI_FILE_PROTOCOL Protocol;  // first, so a handle is the binding's address
    FakeFile *Self;
  };
  static FakeFile *From(EFI_FILE_PROTOCOL *This) { return reinterpret_cast<Binding *>(This)->Self; }
  Binding Binding_{};
};

}  // namespace zorn_test
