// Boot services that FakeBootServices leaves out, over its protocol database: opening
// and closing protocols, handle buffers by protocol, and events that tests signal
// (CheckEvent, SignalEvent; WaitForEvent returns at once, time does not pass). The
// destructor takes the members out again.
#pragma once

#include <Uefi.h>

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

  EFI_HANDLE NewHandle() { return Services_.NewHandle(); }
  void Install(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface) {
    Services_.InstallProtocol(Handle, Guid, Interface);
  }
  void Uninstall(EFI_HANDLE Handle, const EFI_GUID &Guid) { Services_.UninstallProtocol(Handle, Guid); }
  // An event that tests signal and the code under test checks.
  EFI_EVENT NewEvent();
  static void Signal(EFI_EVENT Event) { static_cast<FakeEvent *>(Event)->Signalled = true; }

  unsigned CloseProtocolCalls = 0;
  static FakeProtocolDatabase *Current;

 private:
  std::vector<std::unique_ptr<FakeEvent>> Events_;
  FakeBootServices &Services_;
};

}  // namespace zorn_test
