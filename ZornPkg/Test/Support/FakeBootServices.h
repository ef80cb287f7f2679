// A boot-services and runtime-services table for unit tests of library code: pool
// allocation backed by the host heap, with failure injection and leak accounting; a
// small protocol database (HandleProtocol, LocateProtocol, LocateDevicePath, install
// and uninstall); variables (GetVariable, SetVariable) and the configuration table.
// Installs itself as gST/gBS/gRT/gImageHandle; the destructor puts the old ones back.
#pragma once

#include <Uefi.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zorn_test {

class FakeBootServices {
 public:
  FakeBootServices();
  ~FakeBootServices();
  FakeBootServices(const FakeBootServices &) = delete;
  FakeBootServices &operator=(const FakeBootServices &) = delete;

  EFI_BOOT_SERVICES BootServices{};
  EFI_RUNTIME_SERVICES RuntimeServices{};
  EFI_SYSTEM_TABLE SystemTable{};

  // The next FailAllocationsAfter allocations succeed, then all fail (-1: never fail).
  long FailAllocationsAfter = -1;
  // FreePool answers this status (and frees nothing) when it is an error.
  EFI_STATUS FreePoolStatus = EFI_SUCCESS;

  std::set<void *> LivePool;
  size_t Allocations = 0;
  size_t Frees = 0;

  // Protocol database. Handles are made by NewHandle (or any unique pointer); a
  // handle's protocols are kept in installation order, and LocateProtocol answers the
  // first handle that carries the protocol.
  EFI_HANDLE NewHandle();
  void InstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface);
  void UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid);
  struct ProtocolEntry {
    EFI_HANDLE Handle;
    EFI_GUID Guid;
    void *Interface;
  };
  std::vector<ProtocolEntry> Protocols;

  // Variables by name and vendor GUID. GetVariableStatus, when an error, is answered
  // by every GetVariable call.
  struct VariableValue {
    uint32_t Attributes;
    std::vector<uint8_t> Data;
  };
  void SetVariable(const std::u16string &Name, const EFI_GUID &Guid, const void *Data, size_t Size,
                   uint32_t Attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS);
  void SetVariable(const std::u16string &Name, const EFI_GUID &Guid, const std::string &Text) {
    SetVariable(Name, Guid, Text.c_str(), Text.size() + 1);
  }
  const VariableValue *FindVariable(const std::u16string &Name, const EFI_GUID &Guid) const;
  std::map<std::pair<std::u16string, std::string>, VariableValue> Variables;
  EFI_STATUS GetVariableStatus = EFI_SUCCESS;
  size_t GetVariableCalls = 0;

  // System configuration table entries, in the order added.
  void AddConfigurationTable(const EFI_GUID &Guid, void *Table);

  static FakeBootServices *Current;

 private:
  EFI_HANDLE SavedImageHandle_;
  EFI_SYSTEM_TABLE *SavedSt_;
  EFI_BOOT_SERVICES *SavedBs_;
  EFI_RUNTIME_SERVICES *SavedRt_;
  std::deque<char> HandleStore_;
  std::vector<EFI_CONFIGURATION_TABLE> ConfigTable_;
};

}  // namespace zorn_test
