// The driver-model and event members of a FakeBootServices table (opening and closing
// protocols, handle buffers by protocol, events that tests signal) while it lives,
// over the table's own protocol database. The destructor takes the members out again.
#pragma once

#include <Uefi.h>

#include "FakeBootServices.h"

namespace zorn_test {

using FakeEvent = FakeBootServices::Event;

class FakeProtocolDatabase {
 public:
  explicit FakeProtocolDatabase(FakeBootServices &Services) : Services_(Services) {
    Services.EnableDriverModel();
  }
  ~FakeProtocolDatabase() { Services_.DisableDriverModel(); }
  FakeProtocolDatabase(const FakeProtocolDatabase &) = delete;
  FakeProtocolDatabase &operator=(const FakeProtocolDatabase &) = delete;

  EFI_HANDLE NewHandle() { return Services_.NewHandle(); }
  void Install(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface) {
    Services_.InstallProtocol(Handle, Guid, Interface);
  }
  void Uninstall(EFI_HANDLE Handle, const EFI_GUID &Guid) { Services_.UninstallProtocol(Handle, Guid); }
  // An event that tests signal and the code under test checks.
  EFI_EVENT NewEvent() { return Services_.NewEvent(); }
  static void Signal(EFI_EVENT Event) { FakeBootServices::EventOf(Event)->Signalled = true; }

 private:
  FakeBootServices &Services_;
};

}  // namespace zorn_test
