/*
 * Parses a variable file into an in-memory table and answers the read-only variable PPI from that
 * table. LoadVariableFile fills gVariables, and GetVariable and NextVariableName only read it, so
 * the load has to come before the first call through gRunnerVariables. Lookups and the walk share
 * Find, which matches on name and GUID together. The loader keeps at most one entry per such pair,
 * which lets the walk resume from a name without ambiguity.
 */
#include "RunnerVariables.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace zorn_pei {

namespace {

constexpr char kFileMagic[8] = {'Z', 'V', 'A', 'R', 'S', '0', '1', '\n'};
constexpr uint32_t kMaxNameChars = 1024;
constexpr uint32_t kMaxDataSize = 64u << 10;

struct Variable {
  EFI_GUID Guid;
  uint32_t Attributes;
  std::u16string Name;  // without its NUL
  std::vector<uint8_t> Data;
};
std::vector<Variable> gVariables;

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  return memcmp(&A, &B, sizeof(EFI_GUID)) == 0;
}

// Name must end in a NUL. The result points into gVariables and holds only until the table
// changes; NextVariableName subtracts the table's start from it to get an index.
const Variable *Find(const CHAR16 *Name, const EFI_GUID &Guid) {
  std::u16string Text(reinterpret_cast<const char16_t *>(Name));
  for (const Variable &V : gVariables)
    if (V.Name == Text && SameGuid(V.Guid, Guid)) return &V;
  return nullptr;
}

EFI_STATUS EFIAPI GetVariable(CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *, CONST CHAR16 *Name,
                              CONST EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  const Variable *V = Find(Name, *Guid);
  if (V == nullptr) return EFI_NOT_FOUND;
  // The size test precedes the null test on Data, so a caller can pass size 0 and a null buffer to
  // learn the size: loaded variables are never empty.
  if (*DataSize < V->Data.size()) {
    *DataSize = V->Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  memcpy(Data, V->Data.data(), V->Data.size());
  *DataSize = V->Data.size();
  if (Attributes != nullptr) *Attributes = V->Attributes;
  return EFI_SUCCESS;
}

// The walk in file order: an empty name starts it, each name leads to the one after it.
EFI_STATUS EFIAPI NextVariableName(CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *, UINTN *NameSize, CHAR16 *Name,
                                   EFI_GUID *Guid) {
  if (NameSize == nullptr || Name == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  size_t Next = 0;
  if (Name[0] != 0) {
    const Variable *Current = Find(Name, *Guid);
    if (Current == nullptr) return EFI_NOT_FOUND;
    Next = (size_t)(Current - gVariables.data()) + 1;
  }
  // Covers both an empty table and a walk that has passed the last variable.
  if (Next >= gVariables.size()) return EFI_NOT_FOUND;
  const Variable &V = gVariables[Next];
  UINTN Needed = (V.Name.size() + 1) * sizeof(CHAR16);
  // Name and Guid are still untouched here, so the caller can repeat the call with a larger buffer
  // and the same position. A four-character name needs (4 + 1) * 2 = 10 bytes.
  if (*NameSize < Needed) {
    *NameSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(Name, V.Name.data(), Needed - sizeof(CHAR16));
  Name[V.Name.size()] = 0;
  *NameSize = Needed;
  *Guid = V.Guid;
  return EFI_SUCCESS;
}

}  // namespace

EFI_PEI_READ_ONLY_VARIABLE2_PPI gRunnerVariables = {GetVariable, NextVariableName};

bool LoadVariableFile(const std::string &Path, std::string *Error) {
  std::ifstream File(Path, std::ios::binary);
  if (!File) {
    *Error = "cannot read the variable file " + Path;
    return false;
  }
  std::vector<uint8_t> In((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
  if (In.size() < sizeof(kFileMagic) || memcmp(In.data(), kFileMagic, sizeof(kFileMagic)) != 0) {
    *Error = Path + " is not a variable file";
    return false;
  }
  // Reached only once the magic matches; an unreadable or foreign file leaves the previous table
  // as it was.
  gVariables.clear();
  size_t Offset = sizeof(kFileMagic);
  while (Offset < In.size()) {
    // GUID, then attributes, name length in characters (no NUL) and data size.
    uint32_t Header[3];
    if (In.size() - Offset < sizeof(EFI_GUID) + sizeof(Header)) {
      *Error = Path + ": the record at offset " + std::to_string(Offset) + " is damaged";
      return false;
    }
    Variable V;
    memcpy(&V.Guid, In.data() + Offset, sizeof(EFI_GUID));
    memcpy(Header, In.data() + Offset + sizeof(EFI_GUID), sizeof(Header));
    // Records are packed without padding: the first starts at 8, its body at 8 + 16 + 12 = 36;
    // with a four-character name and one data byte, the next starts at 45.
    size_t Body = Offset + sizeof(EFI_GUID) + sizeof(Header);
    uint64_t NameBytes = (uint64_t)Header[1] * 2;
    if (Header[1] == 0 || Header[1] > kMaxNameChars || Header[2] > kMaxDataSize ||
        In.size() - Body < NameBytes + Header[2]) {
      *Error = Path + ": the record at offset " + std::to_string(Offset) + " is damaged";
      return false;
    }
    V.Attributes = Header[0];
    V.Name.resize(Header[1]);
    memcpy(V.Name.data(), In.data() + Body, NameBytes);
    Body += NameBytes;
    V.Data.assign(In.begin() + (long)Body, In.begin() + (long)(Body + Header[2]));
    // Advanced before the filter below, so that a skipped record still moves the loop on.
    Offset = Body + Header[2];
    // As zorn-host takes them: non-volatile, with data, a name without NUL; a later record
    // of the same variable replaces the earlier one.
    if ((V.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0 || V.Data.empty() ||
        V.Name.find(u'\0') != std::u16string::npos)
      continue;
    bool Replaced = false;
    for (Variable &Old : gVariables) {
      if (Old.Name == V.Name && SameGuid(Old.Guid, V.Guid)) {
        // Overwriting in place keeps the variable's original position in the walk.
        Old = V;
        Replaced = true;
      }
    }
    if (!Replaced) gVariables.push_back(std::move(V));
  }
  return true;
}

}  // namespace zorn_pei
