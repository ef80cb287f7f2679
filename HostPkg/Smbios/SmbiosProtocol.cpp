/*
 * Serves a fixed SMBIOS table through the UEFI protocol, with helpers that build and measure such
 * tables. InstallSmbiosProtocol copies the structures, lets StructureSizes find the whole ones and
 * keeps their start offsets; GetNext then visits only those offsets. The position of a walk is
 * held in the caller's handle and not in the service, so separate walks do not disturb each other.
 * Installed services move into a process-wide list, because callers hold raw pointers into them.
 */
#include "SmbiosProtocol.h"

#include <cstring>
#include <memory>

namespace host_smbios {

namespace {

struct SmbiosService {
  EFI_SMBIOS_PROTOCOL Protocol;  // first: GetNext finds the service from This
  // Records handed out point into this copy, so it must not be resized after installation.
  std::vector<uint8_t> Table;
  std::vector<size_t> Offsets;  // of each structure handed out
  EFI_HANDLE Handle = nullptr;
};

// Holding pointers keeps each service at its address when the vector grows.
std::vector<std::unique_ptr<SmbiosService>> &Services() {
  static auto *All = new std::vector<std::unique_ptr<SmbiosService>>;
  return *All;
}

EFI_STATUS EFIAPI Add(CONST EFI_SMBIOS_PROTOCOL *, EFI_HANDLE, EFI_SMBIOS_HANDLE *,
                      EFI_SMBIOS_TABLE_HEADER *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UpdateString(CONST EFI_SMBIOS_PROTOCOL *, EFI_SMBIOS_HANDLE *, UINTN *, CHAR8 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Remove(CONST EFI_SMBIOS_PROTOCOL *, EFI_SMBIOS_HANDLE) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetNext(CONST EFI_SMBIOS_PROTOCOL *This, EFI_SMBIOS_HANDLE *SmbiosHandle,
                          EFI_SMBIOS_TYPE *Type, EFI_SMBIOS_TABLE_HEADER **Record,
                          EFI_HANDLE *ProducerHandle) {
  if (This == nullptr || SmbiosHandle == nullptr || Record == nullptr) return EFI_INVALID_PARAMETER;
  const SmbiosService *S = reinterpret_cast<const SmbiosService *>(This);
  // After the record of the given handle (from the first with the reserved handle).
  bool Passed = *SmbiosHandle == SMBIOS_HANDLE_PI_RESERVED;
  for (size_t Offset : S->Offsets) {
    const uint8_t *Bytes = S->Table.data() + Offset;
    EFI_SMBIOS_HANDLE Handle = (EFI_SMBIOS_HANDLE)(Bytes[2] | Bytes[3] << 8);
    if (!Passed) {
      // The given handle's own record is skipped too. A handle that matches no record never sets
      // Passed, so the walk ends in EFI_NOT_FOUND.
      Passed = Handle == *SmbiosHandle;
      continue;
    }
    // The type is checked only past the given handle, whose record may be of another type.
    if (Type != nullptr && Bytes[0] != *Type) continue;
    *SmbiosHandle = Handle;
    *Record = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(const_cast<uint8_t *>(Bytes));
    if (ProducerHandle != nullptr) *ProducerHandle = S->Handle;
    return EFI_SUCCESS;
  }
  *SmbiosHandle = SMBIOS_HANDLE_PI_RESERVED;
  return EFI_NOT_FOUND;
}

}  // namespace

std::vector<size_t> StructureSizes(const std::vector<uint8_t> &Structures) {
  std::vector<size_t> Sizes;
  size_t At = 0;
  while (At + 4 <= Structures.size()) {
    // Byte 1 is the length of the formatted part, which includes the 4-byte header.
    size_t Length = Structures[At + 1];
    if (Length < 4 || At + Length > Structures.size()) break;
    // The string area ends with two zero bytes, both inside the table.
    size_t End = At + Length;
    while (End + 1 < Structures.size() && !(Structures[End] == 0 && Structures[End + 1] == 0)) End++;
    if (End + 1 >= Structures.size()) break;
    // A 4-byte structure without strings counts 4 + 2 = 6 bytes.
    Sizes.push_back(End + 2 - At);
    if (Structures[At] == 127) break;
    At = End + 2;
  }
  return Sizes;
}

void AppendStructure(std::vector<uint8_t> &Table, uint8_t Type, uint16_t Handle,
                     const std::vector<uint8_t> &Body, const std::vector<std::string> &Strings) {
  // The length is one byte, so Body may hold at most 251 bytes.
  std::vector<uint8_t> S = {Type, (uint8_t)(4 + Body.size()), (uint8_t)Handle, (uint8_t)(Handle >> 8)};
  S.insert(S.end(), Body.begin(), Body.end());
  for (const std::string &Text : Strings) {
    S.insert(S.end(), Text.begin(), Text.end());
    S.push_back(0);
  }
  if (Strings.empty()) S.push_back(0);
  S.push_back(0);
  Table.insert(Table.end(), S.begin(), S.end());
}

std::vector<uint8_t> DumpFileBytes(const std::vector<uint8_t> &Structures) {
  // The checksum and table address stay 0 here; InstallTables fills both in.
  std::vector<uint8_t> File(0x20, 0);
  std::memcpy(File.data(), "_SM3_", 5);
  File[6] = 0x18;
  File[7] = 3;
  File[8] = 2;
  File[10] = 1;
  uint32_t Size = (uint32_t)Structures.size();
  std::memcpy(File.data() + 0x0C, &Size, 4);
  File.insert(File.end(), Structures.begin(), Structures.end());
  return File;
}

EFI_STATUS InstallSmbiosProtocol(EFI_BOOT_SERVICES *Bs, const SmbiosTables &Tables,
                                 EFI_SMBIOS_PROTOCOL **Installed) {
  auto S = std::make_unique<SmbiosService>();
  S->Protocol = {Add, UpdateString, Remove, GetNext, 3, 2};
  // The 64-bit entry point's version wins over the 32-bit one; 3.2 remains if neither is present.
  if (Tables.EntryPoint64.size() > 8) {
    S->Protocol.MajorVersion = Tables.EntryPoint64[7];
    S->Protocol.MinorVersion = Tables.EntryPoint64[8];
  } else if (Tables.EntryPoint32.size() > 7) {
    S->Protocol.MajorVersion = Tables.EntryPoint32[6];
    S->Protocol.MinorVersion = Tables.EntryPoint32[7];
  }
  S->Table = Tables.Structures;
  size_t At = 0;
  // Sizes 26 and 40 give offsets 0 and 26.
  for (size_t Size : StructureSizes(S->Table)) {
    S->Offsets.push_back(At);
    At += Size;
  }
  EFI_STATUS Status =
      Bs->InstallMultipleProtocolInterfaces(&S->Handle, &gEfiSmbiosProtocolGuid, &S->Protocol, nullptr);
  if (EFI_ERROR(Status)) return Status;
  if (Installed != nullptr) *Installed = &S->Protocol;
  // Moving the pointer leaves the service in place, so the installed interface stays valid. After
  // a failed install it is freed instead.
  Services().push_back(std::move(S));
  return EFI_SUCCESS;
}

}  // namespace host_smbios
