// A handle database for unit tests that need the whole driver-model view: handles in
// creation order, protocol interfaces with their open records (OpenProtocol,
// CloseProtocol, OpenProtocolInformation), ProtocolsPerHandle, LocateHandle(Buffer),
// LocateProtocol, HandleProtocol and (un)install, single and multiple. It replaces
// those members of a FakeBootServices table; buffers it returns come from the fake pool.
#pragma once

#include "FakeBootServices.h"

#include <memory>
#include <vector>

namespace zorn_test {

class FakeHandleDatabase {
 public:
  explicit FakeHandleDatabase(FakeBootServices &Services);
  ~FakeHandleDatabase();
  FakeHandleDatabase(const FakeHandleDatabase &) = delete;
  FakeHandleDatabase &operator=(const FakeHandleDatabase &) = delete;

  // Installs each (GUID, interface) pair on a new handle and returns the handle.
  EFI_HANDLE NewHandle(std::initializer_list<std::pair<EFI_GUID *, VOID *>> Protocols);
  // Records an open of Protocol on Handle (as OpenProtocol would).
  EFI_STATUS Open(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE Agent, EFI_HANDLE Controller,
                  UINT32 Attributes);
  // Removes a handle and all it carries, whatever is open.
  VOID RemoveHandle(EFI_HANDLE Handle);

  struct OpenRecord {
    EFI_HANDLE Agent;
    EFI_HANDLE Controller;
    UINT32 Attributes;
    UINT32 Count;
  };
  struct Interface {
    EFI_GUID Guid;
    VOID *Pointer;
    std::vector<OpenRecord> Opens;
  };
  struct Handle {
    std::vector<Interface> Interfaces;
  };

  // Handles in database order.
  std::vector<std::unique_ptr<Handle>> Handles;
  // ProtocolsPerHandle of this handle fails (a handle that vanishes mid-query).
  EFI_HANDLE FailProtocolsPerHandle = nullptr;

  static FakeHandleDatabase *Current;

  Handle *Find(EFI_HANDLE H);
  Interface *FindInterface(EFI_HANDLE H, const EFI_GUID *Guid);
  EFI_STATUS Install(EFI_HANDLE *H, EFI_GUID *Guid, VOID *Pointer);
  EFI_STATUS Uninstall(EFI_HANDLE H, EFI_GUID *Guid, VOID *Pointer);

 private:
  FakeBootServices &Services_;
};

}  // namespace zorn_test
