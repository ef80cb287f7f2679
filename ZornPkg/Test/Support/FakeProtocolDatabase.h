// A protocol database, events and a variable store for unit tests, hooked into the
// boot-services and runtime-services tables of a live FakeBootServices.
#pragma once

#include <Uefi.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FakeBootServices.h"

namespace zorn_test {

struct FakeEvent {
  bool Signalled = false;
};

class FakeProtocolDatabase {
 public:
  explicit FakeProtocolDatabase(FakeBootServices &Services);
  ~FakeProtocolDatabase();
  FakeProtocolDatabase(const FakeProtocolDatabase &) = delete;
  FakeProtocolDatabase &operator=(const FakeProtocolDatabase &) = delete;

  // A fresh handle (distinct from every other).
  EFI_HANDLE NewHandle();
  void Install(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface);
  void Uninstall(EFI_HANDLE Handle, const EFI_GUID &Guid);
  // An event that tests signal and the code under test checks.
  EFI_EVENT NewEvent();
  static void Signal(EFI_EVENT Event) { static_cast<FakeEvent *>(Event)->Signalled = true; }
  void SetVariable(const std::u16string &Name, const EFI_GUID &Guid, const std::string &Bytes);

  struct Entry {
    EFI_HANDLE Handle;
    EFI_GUID Guid;
    void *Interface;
  };
  std::vector<Entry> Entries;  // in installation order
  std::map<std::pair<std::u16string, std::string>, std::string> Variables;
  unsigned CloseProtocolCalls = 0;

  static FakeProtocolDatabase *Current;

 private:
  std::vector<std::unique_ptr<char>> Handles_;
  std::vector<std::unique_ptr<FakeEvent>> Events_;
  FakeBootServices &Services_;
};

}  // namespace zorn_test
