// A UEFI variable store for unit tests: GetVariable, GetNextVariableName and
// SetVariable of the runtime-services table, kept in memory in creation order.
// Installs itself into gRT while it lives; failures can be injected per call.
#pragma once

#include <Uefi.h>

#include <functional>
#include <string>
#include <vector>

namespace zorn_test {

class FakeVariableStore {
 public:
  struct Variable {
    std::u16string Name;
    EFI_GUID Guid;
    UINT32 Attributes;
    std::vector<UINT8> Data;
  };

  FakeVariableStore();
  ~FakeVariableStore();
  FakeVariableStore(const FakeVariableStore &) = delete;
  FakeVariableStore &operator=(const FakeVariableStore &) = delete;

  // Direct access for tests.
  void Put(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes,
           const std::vector<UINT8> &Data);
  void PutText(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes,
               const std::u16string &Text);
  const Variable *Find(const std::u16string &Name, const EFI_GUID &Guid) const;
  // The value as UCS-2 text (no terminator is stored); empty when missing.
  std::u16string Text(const std::u16string &Name, const EFI_GUID &Guid) const;

  std::vector<Variable> Variables;
  // When set, SetVariable answers what it returns for the call when that is an error
  // (and stores nothing).
  std::function<EFI_STATUS(const std::u16string &Name, UINTN DataSize)> SetVariableFault;
  size_t SetVariableCalls = 0;

  static FakeVariableStore *Current;

 private:
  EFI_GET_VARIABLE SavedGet_;
  EFI_GET_NEXT_VARIABLE_NAME SavedNext_;
  EFI_SET_VARIABLE SavedSet_;
};

}  // namespace zorn_test
