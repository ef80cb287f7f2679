// A small protocol database on top of the shared fake boot services, for the tests
// of the device stand-ins: handles with interfaces, lookups by protocol and by device
// path, and events that record how often they were signalled.
#pragma once

#include <FakeBootServices.h>
#include <Uefi.h>

#include <map>
#include <memory>
#include <vector>

namespace host_devices_test {

struct FakeEvent {
  UINT32 Type;
  EFI_EVENT_NOTIFY Notify;
  void *Context;
  unsigned Signals = 0;
};

class FakeProtocolDatabase {
 public:
  FakeProtocolDatabase();
  ~FakeProtocolDatabase();

  EFI_BOOT_SERVICES *Bs() { return &Base.BootServices; }
  // The interface of Guid on Handle, or null.
  void *Find(EFI_HANDLE Handle, const EFI_GUID &Guid) const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &Guid) const;
  FakeEvent *Event(EFI_EVENT E) { return static_cast<FakeEvent *>(E); }
  size_t LivePool() const { return Base.LivePool.size(); }

  zorn_test::FakeBootServices Base;
  struct Entry {
    EFI_GUID Guid;
    void *Interface;
  };
  std::map<EFI_HANDLE, std::vector<Entry>> Handles;
  std::vector<std::unique_ptr<FakeEvent>> Events;
  std::vector<std::unique_ptr<char>> HandleStore;

  static FakeProtocolDatabase *Current;
};

}  // namespace host_devices_test
