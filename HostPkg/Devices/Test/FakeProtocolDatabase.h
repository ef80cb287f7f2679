// The shared fake boot services with their driver-model members, for the tests of the
// device stand-ins: handles with interfaces (installs checked as firmware checks them),
// lookups by protocol and by device path, and events that record how often they were
// signalled.
#pragma once

#include <FakeBootServices.h>
#include <FakeHandleDatabase.h>
#include <Uefi.h>

namespace host_devices_test {

using FakeEvent = zorn_test::FakeBootServices::Event;

class FakeProtocolDatabase {
 public:
  FakeProtocolDatabase() { Current = this; }
  ~FakeProtocolDatabase() { Current = nullptr; }

  EFI_BOOT_SERVICES *Bs() { return &Base.BootServices; }
  // The interface of Guid on Handle, or null.
  void *Find(EFI_HANDLE Handle, const EFI_GUID &Guid) {
    auto *Entry = Base.FindProtocol(Handle, &Guid);
    return Entry == nullptr ? nullptr : Entry->Interface;
  }
  FakeEvent *Event(EFI_EVENT E) { return zorn_test::FakeBootServices::EventOf(E); }
  size_t LivePool() const { return Base.LivePool.size(); }

  zorn_test::FakeBootServices Base;
  zorn_test::FakeHandleDatabase Database{Base};

  static inline FakeProtocolDatabase *Current = nullptr;
};

}  // namespace host_devices_test
