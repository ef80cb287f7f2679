// The whole driver-model view of a FakeBootServices table for unit tests: handles in
// creation order, protocol interfaces with their open records (OpenProtocol,
// CloseProtocol, OpenProtocolInformation), ProtocolsPerHandle, LocateHandle(Buffer),
// LocateProtocol, HandleProtocol and (un)install, single and multiple, with installs
// checked as firmware checks them (known handles, one interface per protocol). Buffers
// it returns come from the fake pool.
#pragma once

#include <initializer_list>
#include <utility>

#include "FakeBootServices.h"

namespace zorn_test {

class FakeHandleDatabase {
 public:
  explicit FakeHandleDatabase(FakeBootServices &Services) : Services_(Services) {
    Services.StrictInstall = true;
    Services.EnableDriverModel();
  }
  ~FakeHandleDatabase() {
    Services_.DisableDriverModel();
    Services_.StrictInstall = false;
  }
  FakeHandleDatabase(const FakeHandleDatabase &) = delete;
  FakeHandleDatabase &operator=(const FakeHandleDatabase &) = delete;

  using Interface = FakeBootServices::ProtocolEntry;

  // Installs each (GUID, interface) pair on a new handle and returns the handle.
  EFI_HANDLE NewHandle(std::initializer_list<std::pair<EFI_GUID *, VOID *>> Protocols) {
    EFI_HANDLE Handle = nullptr;
    for (auto &[Guid, Pointer] : Protocols) Services_.Install(&Handle, Guid, Pointer);
    return Handle;
  }
  // Removes a handle and all it carries, whatever is open.
  VOID RemoveHandle(EFI_HANDLE Handle) { Services_.RemoveHandle(Handle); }
  Interface *FindInterface(EFI_HANDLE Handle, const EFI_GUID *Guid) {
    return Services_.FindProtocol(Handle, Guid);
  }

 private:
  FakeBootServices &Services_;
};

}  // namespace zorn_test
