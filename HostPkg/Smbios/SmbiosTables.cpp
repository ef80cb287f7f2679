#include "SmbiosTables.h"

#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace host_smbios {

namespace {

EFI_GUID kSmbiosTableGuid = {0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
EFI_GUID kSmbios3TableGuid = {0xF2FD1544, 0x9794, 0x4A2C, {0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94}};

constexpr size_t kTableOffset = 0x20;
constexpr uint64_t kTableAddress = SMBIOS_TABLE_ADDRESS;
constexpr size_t kEntryPoint32Length = 0x1F;
constexpr size_t kEntryPoint64Length = 0x18;

uint16_t Get16(const std::vector<uint8_t> &B, size_t At) {
  return (uint16_t)(B[At] | B[At + 1] << 8);
}
uint32_t Get32(const std::vector<uint8_t> &B, size_t At) {
  return Get16(B, At) | (uint32_t)Get16(B, At + 2) << 16;
}
void Set16(std::vector<uint8_t> &B, size_t At, uint16_t V) {
  B[At] = (uint8_t)V;
  B[At + 1] = (uint8_t)(V >> 8);
}
void Set32(std::vector<uint8_t> &B, size_t At, uint32_t V) {
  Set16(B, At, (uint16_t)V);
  Set16(B, At + 2, (uint16_t)(V >> 16));
}
void Set64(std::vector<uint8_t> &B, size_t At, uint64_t V) {
  Set32(B, At, (uint32_t)V);
  Set32(B, At + 4, (uint32_t)(V >> 32));
}

// The byte at Sum makes the Count bytes from From add up to 0.
void FixChecksum(std::vector<uint8_t> &B, size_t From, size_t Count, size_t Sum) {
  B[Sum] = 0;
  uint8_t Total = 0;
  for (size_t I = From; I < From + Count && I < B.size(); I++) Total = (uint8_t)(Total + B[I]);
  B[Sum] = (uint8_t)(0 - Total);
}

// A structure: its formatted part (type, length and handle filled in) and strings.
void AddStructure(std::vector<uint8_t> &Table, uint8_t Type, uint16_t Handle, std::vector<uint8_t> Body,
                  const std::vector<std::string> &Strings) {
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

std::vector<uint8_t> EntryPoint32(uint16_t TableLength, uint16_t Count, uint16_t MaxSize) {
  std::vector<uint8_t> E(kEntryPoint32Length, 0);
  std::memcpy(E.data(), "_SM_", 4);
  E[5] = (uint8_t)kEntryPoint32Length;
  E[6] = 3;
  E[7] = 2;
  Set16(E, 8, MaxSize);
  std::memcpy(E.data() + 0x10, "_DMI_", 5);
  Set16(E, 0x16, TableLength);
  Set16(E, 0x1C, Count);
  E[0x1E] = 0x32;
  return E;
}

std::vector<uint8_t> EntryPoint64(uint32_t TableMaxSize) {
  std::vector<uint8_t> E(kEntryPoint64Length, 0);
  std::memcpy(E.data(), "_SM3_", 5);
  E[6] = (uint8_t)kEntryPoint64Length;
  E[7] = 3;
  E[8] = 2;
  E[10] = 1;
  Set32(E, 0x0C, TableMaxSize);
  return E;
}

}  // namespace

bool ReadDumpFile(const std::string &Path, SmbiosTables &Tables, std::string &Error) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    Error = "cannot read SMBIOS dump " + Path;
    return false;
  }
  std::vector<uint8_t> File((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  if (In.bad() || File.size() < kTableOffset) {
    Error = Path + " is no SMBIOS dump: shorter than the 32 bytes of its entry point area";
    return false;
  }
  Tables = {};
  size_t Declared = 0;
  if (std::memcmp(File.data(), "_SM3_", 5) == 0) {
    if (File[6] < kEntryPoint64Length || File[6] > kTableOffset) {
      Error = Path + ": the 64-bit entry point's length does not fit";
      return false;
    }
    Tables.EntryPoint64.assign(File.begin(), File.begin() + File[6]);
    Declared = Get32(Tables.EntryPoint64, 0x0C);
  } else if (std::memcmp(File.data(), "_SM_", 4) == 0) {
    if (File[5] < kEntryPoint32Length || File[5] > kTableOffset) {
      Error = Path + ": the 32-bit entry point's length does not fit";
      return false;
    }
    Tables.EntryPoint32.assign(File.begin(), File.begin() + File[5]);
    Declared = Get16(Tables.EntryPoint32, 0x16);
  } else {
    Error = Path + " is no SMBIOS dump: no \"_SM_\" or \"_SM3_\" anchor at its start";
    return false;
  }
  // What the file has, zero-filled up to what the entry point declares (a viewer reads
  // the declared length; the test dumps make it exceed the structures on purpose).
  Tables.Structures.assign(File.begin() + kTableOffset, File.end());
  if (Tables.Structures.size() < Declared) Tables.Structures.resize(Declared, 0);
  if (Tables.Structures.size() > 0xFFFFFFFFu) {
    Error = Path + ": the structure table is too large";
    return false;
  }
  return true;
}

SmbiosTables DefaultTables() {
  std::vector<uint8_t> T;
  // Type 0: vendor, version, segment 0xE800, date, 64 KB ROM, characteristics (PCI,
  // upgradeable, selectable boot), UEFI supported and a virtual machine, release 1.0,
  // no embedded controller.
  AddStructure(T, 0, 0x0000,
               {1, 2, 0x00, 0xE8, 3, 0x00, 0x80, 0x08, 0x01, 0x00, 0, 0, 0, 0, 0x00, 0x18, 1, 0, 0xFF, 0xFF},
               {"Zorn", "host platform 1.0", "12/27/2026"});
  // Type 1: manufacturer, product, version, serial, UUID, wake-up type, SKU, family.
  std::vector<uint8_t> System = {1, 2, 3, 4};
  for (int I = 0; I < 16; I++) System.push_back((uint8_t)(0x10 + I));
  System.insert(System.end(), {6, 5, 6});
  AddStructure(T, 1, 0x0100, System, {"Zorn", "Host platform", "1.0", "0", "Virtual Machine", "Zorn"});
  // Type 3: manufacturer, type 1 (other), version, serial, asset tag, states safe.
  AddStructure(T, 3, 0x0300, {1, 0x01, 2, 3, 4, 3, 3, 3, 2}, {"Zorn", "1.0", "0", "none"});
  // Type 4: socket, central processor, other family, manufacturer, ID, version, ...
  AddStructure(T, 4, 0x0400, {1,    3,    0xFE, 2,    0,    0,    0,    0,    0,    0,    0,    0,    3,
                              0,    0,    0,    0xD0, 0x07, 0xD0, 0x07, 0x41, 0x01, 0xFF, 0xFF, 0xFF, 0xFF,
                              0xFF, 0xFF, 0,    0,    0,    1,    1,    1,    0x04, 0x00, 0xFE, 0x00},
               {"CPU 0", "Zorn", "host processor"});
  // Type 16: memory array, system board, system memory, no ECC, 1 GiB, one device.
  AddStructure(T, 16, 0x1000, {0x03, 0x03, 0x03, 0x00, 0x00, 0x10, 0x00, 0xFE, 0xFF, 0x01, 0x00}, {});
  // Type 17: in array 0x1000, 1024 MB DIMM of DRAM.
  AddStructure(
      T, 17, 0x1100,
      {0x00, 0x10, 0xFE, 0xFF, 0x40, 0x00, 0x40, 0x00, 0x00, 0x04, 0x09, 0x00, 1, 0, 0x07, 0x00, 0x00},
      {"DIMM 0"});
  AddStructure(T, 127, 0xFEFF, {}, {});
  uint16_t Count = 7;
  SmbiosTables Tables;
  Tables.Structures = T;
  Tables.EntryPoint32 = EntryPoint32((uint16_t)T.size(), Count, 0x80);
  Tables.EntryPoint64 = EntryPoint64((uint32_t)T.size());
  return Tables;
}

EFI_STATUS InstallTables(EFI_BOOT_SERVICES *Bs, const SmbiosTables &Tables) {
  size_t Size = Tables.Structures.size() + Tables.EntryPoint32.size() + Tables.EntryPoint64.size() + 64;
  // A fixed address when it is free, so that a dump can point into its own table (the
  // event log of a type 15 structure); any address below 4 GiB otherwise.
  void *Memory = mmap((void *)(uintptr_t)kTableAddress, Size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (Memory == MAP_FAILED || Memory != (void *)(uintptr_t)kTableAddress) {
    if (Memory != MAP_FAILED) munmap(Memory, Size);
    Memory = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  }
  if (Memory == MAP_FAILED) return EFI_OUT_OF_RESOURCES;
  uint8_t *Base = static_cast<uint8_t *>(Memory);
  uint8_t *Table = Base;
  std::memcpy(Table, Tables.Structures.data(), Tables.Structures.size());
  uint8_t *Next = Base + ((Tables.Structures.size() + 15) & ~(size_t)15);
  uint64_t Address = (uint64_t)(uintptr_t)Table;
  EFI_STATUS Status = EFI_SUCCESS;
  if (!Tables.EntryPoint32.empty()) {
    std::vector<uint8_t> E = Tables.EntryPoint32;
    Set32(E, 0x18, (uint32_t)Address);
    FixChecksum(E, 0x10, 0x0F, 0x15);
    FixChecksum(E, 0, E[5], 4);
    std::memcpy(Next, E.data(), E.size());
    Status = Bs->InstallConfigurationTable(&kSmbiosTableGuid, Next);
    Next += (E.size() + 15) & ~(size_t)15;
  }
  if (!EFI_ERROR(Status) && !Tables.EntryPoint64.empty()) {
    std::vector<uint8_t> E = Tables.EntryPoint64;
    Set64(E, 0x10, Address);
    FixChecksum(E, 0, E[6], 5);
    std::memcpy(Next, E.data(), E.size());
    Status = Bs->InstallConfigurationTable(&kSmbios3TableGuid, Next);
  }
  return Status;
}

}  // namespace host_smbios
