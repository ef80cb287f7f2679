/*
 * Keeps UEFI variables in a plain vector and points three entries of the runtime-services table at
 * free functions that work on it. Those functions carry no context argument, so they reach the
 * store through the static Current, which the constructor sets and the destructor clears. A name
 * and a GUID together identify a variable, and vector order is enumeration order. Writes through
 * the table are counted and may be refused by the fault hook before they reach Put, while tests
 * calling Put directly bypass both.
 */
#include "FakeVariableStore.h"

#include <Library/UefiRuntimeServicesTableLib.h>

#include <cstring>

namespace zorn_test {

FakeVariableStore *FakeVariableStore::Current = nullptr;

namespace {

bool SameGuid(const EFI_GUID &First, const EFI_GUID &Second) {
  return std::memcmp(&First, &Second, sizeof(EFI_GUID)) == 0;
}

std::u16string NameOf(const CHAR16 *Name) {
  return Name == nullptr ? std::u16string() : std::u16string(Name);
}

EFI_STATUS EFIAPI FakeGetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                                  VOID *Data) {
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  const auto *Found = FakeVariableStore::Current->Find(Name, *Guid);
  if (Found == nullptr) return EFI_NOT_FOUND;
  if (Attributes != nullptr) *Attributes = Found->Attributes;
  // The size check comes before the null check on Data, so a caller can pass a zero size and no
  // buffer to learn the size needed. Attributes has already been filled in by then.
  if (*DataSize < Found->Data.size()) {
    *DataSize = Found->Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr && !Found->Data.empty()) return EFI_INVALID_PARAMETER;
  if (!Found->Data.empty()) std::memcpy(Data, Found->Data.data(), Found->Data.size());
  *DataSize = Found->Data.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeGetNextVariableName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid) {
  if (NameSize == nullptr || Name == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  auto &Variables = FakeVariableStore::Current->Variables;
  size_t Next = 0;
  // An empty name starts the enumeration. Otherwise the previous variable is searched for again on
  // each call, so deleting it between calls ends the walk with EFI_INVALID_PARAMETER.
  if (Name[0] != 0) {
    std::u16string Last = Name;
    size_t Index = 0;
    while (Index < Variables.size() &&
           !(Variables[Index].Name == Last && SameGuid(Variables[Index].Guid, *Guid))) {
      Index++;
    }
    if (Index == Variables.size()) return EFI_INVALID_PARAMETER;
    Next = Index + 1;
  }
  if (Next >= Variables.size()) return EFI_NOT_FOUND;
  const auto &Variable = Variables[Next];
  // Sizes are in bytes and include the terminator: "Boot" needs (4 + 1) * 2 = 10.
  UINTN Needed = (Variable.Name.size() + 1) * sizeof(CHAR16);
  if (*NameSize < Needed) {
    *NameSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Name, Variable.Name.c_str(), Needed);
  *Guid = Variable.Guid;
  *NameSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeSetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                                  VOID *Data) {
  auto *Self = FakeVariableStore::Current;
  // Counted before any check, so rejected and injected failures count too.
  Self->SetVariableCalls++;
  if (Name == nullptr || Name[0] == 0 || Guid == nullptr) return EFI_INVALID_PARAMETER;
  if (Self->SetVariableFault) {
    EFI_STATUS Status = Self->SetVariableFault(NameOf(Name), DataSize);
    if (EFI_ERROR(Status)) return Status;
  }
  auto &Variables = Self->Variables;
  for (size_t Index = 0; Index < Variables.size(); Index++) {
    if (Variables[Index].Name == Name && SameGuid(Variables[Index].Guid, *Guid)) {
      // Either a zero size or zero attributes deletes. The erase shifts later entries down, so the
      // loop must not continue after it.
      if (DataSize == 0 || Attributes == 0) {
        Variables.erase(Variables.begin() + (long)Index);
        return EFI_SUCCESS;
      }
      Variables[Index].Attributes = Attributes;
      Variables[Index].Data.assign((const UINT8 *)Data, (const UINT8 *)Data + DataSize);
      return EFI_SUCCESS;
    }
  }
  // Tested before Data, because a delete request may come without a buffer.
  if (DataSize == 0 || Attributes == 0) return EFI_NOT_FOUND;
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  Self->Put(Name, *Guid, Attributes, std::vector<UINT8>((const UINT8 *)Data, (const UINT8 *)Data + DataSize));
  return EFI_SUCCESS;
}

}  // namespace

// The initialiser list saves the old entries before the body overwrites them. Lifetimes must not
// overlap, since the destructor sets Current to null instead of restoring an earlier store.
FakeVariableStore::FakeVariableStore()
    : SavedGet_(gRT->GetVariable), SavedNext_(gRT->GetNextVariableName), SavedSet_(gRT->SetVariable) {
  Current = this;
  gRT->GetVariable = FakeGetVariable;
  gRT->GetNextVariableName = FakeGetNextVariableName;
  gRT->SetVariable = FakeSetVariable;
}

FakeVariableStore::~FakeVariableStore() {
  gRT->GetVariable = SavedGet_;
  gRT->GetNextVariableName = SavedNext_;
  gRT->SetVariable = SavedSet_;
  Current = nullptr;
}

// Replacing in place keeps the variable's enumeration position. Unlike SetVariable, empty data or
// zero attributes are stored here and delete nothing.
void FakeVariableStore::Put(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes,
                            const std::vector<UINT8> &Data) {
  for (auto &Variable : Variables) {
    if (Variable.Name == Name && SameGuid(Variable.Guid, Guid)) {
      Variable.Attributes = Attributes;
      Variable.Data = Data;
      return;
    }
  }
  Variables.push_back({Name, Guid, Attributes, Data});
}

void FakeVariableStore::PutText(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes,
                                const std::u16string &Text) {
  const auto *Bytes = (const UINT8 *)Text.data();
  Put(Name, Guid, Attributes, std::vector<UINT8>(Bytes, Bytes + Text.size() * sizeof(char16_t)));
}

// The result points into Variables, so it is good only until the vector is next changed.
const FakeVariableStore::Variable *FakeVariableStore::Find(const std::u16string &Name,
                                                           const EFI_GUID &Guid) const {
  for (const auto &Variable : Variables) {
    if (Variable.Name == Name && SameGuid(Variable.Guid, Guid)) return &Variable;
  }
  return nullptr;
}

std::u16string FakeVariableStore::Text(const std::u16string &Name, const EFI_GUID &Guid) const {
  const auto *Found = Find(Name, Guid);
  if (Found == nullptr) return std::u16string();
  // The division drops an odd last byte: 5 bytes give 2 characters, and 4 bytes are copied.
  std::u16string Result(Found->Data.size() / sizeof(char16_t), u'\0');
  std::memcpy(Result.data(), Found->Data.data(), Result.size() * sizeof(char16_t));
  return Result;
}

}  // namespace zorn_test
