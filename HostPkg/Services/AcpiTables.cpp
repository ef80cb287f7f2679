/*
 * Keeps private copies of ACPI tables and rewrites the root tables that point at them whenever the
 * set changes. Calls through the two protocols arrive at the free functions, which reach the
 * object through gAcpi, so they serve the object whose Install ran last. Add and Remove change
 * Tables_ and then call Rebuild, which fills the root pages in place; the addresses in the RSDP
 * therefore stay right for the object's life. Install has to get the root pages before Add or
 * Remove is called, because Rebuild writes to them without a check.
 */
#include "AcpiTables.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>

namespace host_services {

namespace {

constexpr size_t kRootSize = 4096;
// Entries the 4 KiB XSDT holds.
constexpr size_t kMaxTables = (kRootSize - sizeof(EFI_ACPI_DESCRIPTION_HEADER)) / 8;
constexpr EFI_ACPI_TABLE_VERSION kAllVersions = 0x3E;  // 1.0B, 2.0, 3.0, 4.0, 5.0

AcpiTables *gAcpi = nullptr;  // GetAcpiTable carries no This

// Page-backed memory below 4 GiB, since the RSDT holds 32-bit addresses.
uint8_t *LowPages(size_t Size, size_t &Mapped) {
  // Rounds up to whole pages, so 4097 bytes take 8192 with 4 KiB pages. The caller keeps Mapped,
  // since munmap needs that length and not Size. Anonymous pages start zeroed, so fields that are
  // not assigned read as 0.
  long Page = sysconf(_SC_PAGESIZE);
  Mapped = (Size + Page - 1) / Page * Page;
  void *Map = mmap(nullptr, Mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  return Map == MAP_FAILED ? nullptr : static_cast<uint8_t *>(Map);
}

// Gives the byte that brings the sum of all bytes to 0 modulo 256: bytes adding up to 0x1F0 leave
// 0xF0, and the result is 0x10.
uint8_t Checksum(const uint8_t *Bytes, size_t Size) {
  uint8_t Sum = 0;
  for (size_t Index = 0; Index < Size; Index++) Sum = (uint8_t)(Sum + Bytes[Index]);
  return (uint8_t)(0 - Sum);
}

void SetChecksum(uint8_t *Table, size_t Size, size_t At) {
  // The old checksum byte must not count in the new sum, so it is cleared first.
  Table[At] = 0;
  Table[At] = Checksum(Table, Size);
}

EFI_STATUS EFIAPI InstallTable(EFI_ACPI_TABLE_PROTOCOL *, VOID *Buffer, UINTN Size, UINTN *Key) {
  return gAcpi->Add(Buffer, Size, Key);
}
EFI_STATUS EFIAPI UninstallTable(EFI_ACPI_TABLE_PROTOCOL *, UINTN Key) {
  return gAcpi->Remove(Key);
}
EFI_STATUS EFIAPI GetTable(UINTN Index, EFI_ACPI_SDT_HEADER **Table, EFI_ACPI_TABLE_VERSION *Version,
                           UINTN *Key) {
  // Checked here because Get writes through Table and Key unconditionally. Version is set only on
  // success.
  if (Table == nullptr || Version == nullptr || Key == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = gAcpi->Get(Index, Table, Key);
  if (!EFI_ERROR(Status)) *Version = kAllVersions;
  return Status;
}
EFI_STATUS EFIAPI RegisterNotify(BOOLEAN, EFI_ACPI_NOTIFICATION_FN Notification) {
  return Notification == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}
// From here to FindPath the calls for handles into table contents ignore their arguments and
// report that they are unsupported.
EFI_STATUS EFIAPI Open(VOID *, EFI_ACPI_HANDLE *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI OpenSdt(UINTN, EFI_ACPI_HANDLE *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Close(EFI_ACPI_HANDLE) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetChild(EFI_ACPI_HANDLE, EFI_ACPI_HANDLE *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetOption(EFI_ACPI_HANDLE, UINTN, UINT32 *, CONST VOID **, UINTN *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SetOption(EFI_ACPI_HANDLE, UINTN, CONST VOID *, UINTN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FindPath(EFI_ACPI_HANDLE, VOID *, EFI_ACPI_HANDLE *) {
  return EFI_UNSUPPORTED;
}

// Leaves the checksum byte alone: the caller clears the page before this and sets the checksum
// once the entries are in. Oem must already have its strings at 6 and 8 bytes, since the copies
// take fixed widths.
void FillHeader(uint8_t *Table, const char *Sig, uint32_t Length, uint8_t Revision, const AcpiOem &Oem) {
  auto *H = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER *>(Table);
  memcpy(&H->Signature, Sig, 4);
  H->Length = Length;
  H->Revision = Revision;
  memcpy(H->OemId, Oem.OemId.data(), 6);
  memcpy(&H->OemTableId, Oem.OemTableId.data(), 8);
  H->OemRevision = 1;
  memcpy(&H->CreatorId, "ZRNH", 4);
  H->CreatorRevision = 1;
}

}  // namespace

AcpiTables::AcpiTables(host::Platform &P, const AcpiOem &Oem)
    : P_(P),
      Oem_(Oem),
      Interfaces_{{InstallTable, UninstallTable},
                  {kAllVersions, GetTable, RegisterNotify, Open, OpenSdt, Close, GetChild, GetOption,
                   SetOption, FindPath}} {
  // Pads short strings with spaces and cuts long ones, which lets the fixed-width copies of 6 and
  // 8 bytes stay inside the strings.
  Oem_.OemId.resize(6, ' ');
  Oem_.OemTableId.resize(8, ' ');
}

AcpiTables::~AcpiTables() {
  // A handle exists only if Install got as far as publishing the protocols; before that there is
  // nothing to withdraw.
  if (Handle_ != nullptr) {
    EFI_BOOT_SERVICES *Bs = P_.BootServices();
    // Without the SDT interface the null GUID ends the argument list early, and the interface
    // pointer after it is not read. Install uses the same trick.
    Bs->UninstallMultipleProtocolInterfaces(Handle_, &gEfiAcpiTableProtocolGuid, &Interfaces_.Table,
                                            WithSdt_ ? &gEfiAcpiSdtProtocolGuid : nullptr, &Interfaces_.Sdt,
                                            nullptr);
    // A null table pointer removes the entry. This comes before the unmapping below, so the
    // configuration table does not name freed pages.
    Bs->InstallConfigurationTable(&gEfiAcpi20TableGuid, nullptr);
    Bs->InstallConfigurationTable(&gEfiAcpi10TableGuid, nullptr);
  }
  for (Table &T : Tables_) munmap(T.Copy, T.Mapped);
  for (uint8_t *Root : {reinterpret_cast<uint8_t *>(Rsdp_), Rsdt_, Xsdt_}) {
    if (Root != nullptr) munmap(Root, kRootSize);
  }
  // Another object may have been installed since; its pointer must survive this destructor.
  if (gAcpi == this) gAcpi = nullptr;
}

EFI_STATUS AcpiTables::Install(bool WithSdt) {
  WithSdt_ = WithSdt;
  size_t Mapped = 0;
  Rsdp_ = reinterpret_cast<EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *>(LowPages(kRootSize, Mapped));
  Rsdt_ = LowPages(kRootSize, Mapped);
  Xsdt_ = LowPages(kRootSize, Mapped);
  // Pages that were obtained stay in the members, and the destructor unmaps them.
  if (Rsdp_ == nullptr || Rsdt_ == nullptr || Xsdt_ == nullptr) return EFI_OUT_OF_RESOURCES;
  memcpy(&Rsdp_->Signature, "RSD PTR ", 8);
  memcpy(Rsdp_->OemId, Oem_.OemId.data(), 6);
  Rsdp_->Revision = 2;
  // The cast loses nothing, because LowPages maps within 32-bit address range.
  Rsdp_->RsdtAddress = (uint32_t) reinterpret_cast<uintptr_t>(Rsdt_);
  Rsdp_->XsdtAddress = reinterpret_cast<uintptr_t>(Xsdt_);
  Rsdp_->Length = sizeof(*Rsdp_);
  uint8_t *Bytes = reinterpret_cast<uint8_t *>(Rsdp_);
  // The first checksum covers the 20 bytes of the ACPI 1.0 structure, the second the whole
  // structure. The second has to come last, as its range includes the first checksum byte.
  SetChecksum(Bytes, 20, offsetof(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER, Checksum));
  SetChecksum(Bytes, sizeof(*Rsdp_), offsetof(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER, ExtendedChecksum));
  // Makes valid, empty root tables before the RSDP is published. gAcpi is likewise set first,
  // since the protocol functions dereference it.
  Rebuild();
  gAcpi = this;
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  EFI_STATUS Status = Bs->InstallMultipleProtocolInterfaces(
      &Handle_, &gEfiAcpiTableProtocolGuid, &Interfaces_.Table, WithSdt ? &gEfiAcpiSdtProtocolGuid : nullptr,
      &Interfaces_.Sdt, nullptr);
  if (!EFI_ERROR(Status)) Status = Bs->InstallConfigurationTable(&gEfiAcpi20TableGuid, Rsdp_);
  if (!EFI_ERROR(Status)) Status = Bs->InstallConfigurationTable(&gEfiAcpi10TableGuid, Rsdp_);
  return Status;
}

// Returns the first match in install order, or null. The pointer goes into Tables_, so adding or
// removing a table invalidates it.
const AcpiTables::Table *AcpiTables::BySignature(const char *Sig) const {
  for (const Table &T : Tables_) {
    if (memcmp(T.Copy, Sig, 4) == 0) return &T;
  }
  return nullptr;
}

EFI_STATUS AcpiTables::Add(const void *Buffer, UINTN Size, UINTN *Key) {
  // Eight bytes are the least that hold the signature and the length field read below.
  if (Buffer == nullptr || Key == nullptr || Size < 8) return EFI_INVALID_PARAMETER;
  uint32_t Length = 0;
  memcpy(&Length, static_cast<const uint8_t *>(Buffer) + 4, 4);
  bool Facs = memcmp(Buffer, "FACS", 4) == 0;
  // Every table but the FACS has the 36-byte header; the length it states is the size.
  if (Length != Size || (!Facs && Size < sizeof(EFI_ACPI_DESCRIPTION_HEADER))) return EFI_INVALID_PARAMETER;
  // One FADT, FACS and DSDT at a time: the FADT's pointers can name only one of each.
  for (const char *Single : {"FACP", "FACS", "DSDT"}) {
    if (memcmp(Buffer, Single, 4) == 0 && BySignature(Single) != nullptr) return EFI_ACCESS_DENIED;
  }
  // The limit is (4096 - 36) / 8 = 507. The FACS and DSDT count towards it although they take no
  // entry, so the listed tables fit in both root pages.
  if (Tables_.size() >= kMaxTables) return EFI_OUT_OF_RESOURCES;
  Table T{NextKey_, nullptr, Size, 0};
  T.Copy = LowPages(Size, T.Mapped);
  if (T.Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  memcpy(T.Copy, Buffer, Size);
  // The FACS has no checksum field, so its bytes are kept as given.
  if (!Facs) SetChecksum(T.Copy, Size, offsetof(EFI_ACPI_DESCRIPTION_HEADER, Checksum));
  // The key is used up only once the copy exists. Numbers start at 1 and are not handed out again
  // after a Remove.
  NextKey_++;
  Tables_.push_back(T);
  *Key = T.Key;
  Rebuild();
  return EFI_SUCCESS;
}

EFI_STATUS AcpiTables::Remove(UINTN Key) {
  for (auto It = Tables_.begin(); It != Tables_.end(); ++It) {
    if (It->Key != Key) continue;
    // The entry has to leave Tables_ before Rebuild, which reads the signature of every copy still
    // in the list. Returning at once avoids using the erased iterator.
    munmap(It->Copy, It->Mapped);
    Tables_.erase(It);
    Rebuild();
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// Index is a position that shifts when an earlier table is removed, while Key stays with its
// table. The pointer handed out is to the kept copy itself and holds until Remove unmaps it.
EFI_STATUS AcpiTables::Get(UINTN Index, EFI_ACPI_SDT_HEADER **Out, UINTN *Key) const {
  if (Index >= Tables_.size()) return EFI_NOT_FOUND;
  *Out = reinterpret_cast<EFI_ACPI_SDT_HEADER *>(Tables_[Index].Copy);
  *Key = Tables_[Index].Key;
  return EFI_SUCCESS;
}

// Derives everything from Tables_ again, so it serves additions and removals alike. With FACP,
// FACS and APIC installed, two tables are listed: the RSDT is 36 + 4 * 2 = 44 bytes long and the
// XSDT 36 + 8 * 2 = 52.
void AcpiTables::Rebuild() {
  std::vector<uint64_t> Listed;
  for (const Table &T : Tables_) {
    if (memcmp(T.Copy, "FACS", 4) != 0 && memcmp(T.Copy, "DSDT", 4) != 0)
      Listed.push_back(reinterpret_cast<uintptr_t>(T.Copy));
  }
  const uint32_t Head = sizeof(EFI_ACPI_DESCRIPTION_HEADER);
  // Clearing the whole page also drops entries left over from a longer list.
  memset(Rsdt_, 0, kRootSize);
  memset(Xsdt_, 0, kRootSize);
  FillHeader(Rsdt_, "RSDT", Head + 4 * (uint32_t)Listed.size(), 1, Oem_);
  FillHeader(Xsdt_, "XSDT", Head + 8 * (uint32_t)Listed.size(), 1, Oem_);
  for (size_t Index = 0; Index < Listed.size(); Index++) {
    uint32_t Narrow = (uint32_t)Listed[Index];
    memcpy(Rsdt_ + Head + 4 * Index, &Narrow, 4);
    memcpy(Xsdt_ + Head + 8 * Index, &Listed[Index], 8);
  }
  // Offset 9 is the checksum byte of the common header. The sum runs over the stated length, so
  // the entries must be in place by now.
  SetChecksum(Rsdt_, Head + 4 * Listed.size(), 9);
  SetChecksum(Xsdt_, Head + 8 * Listed.size(), 9);
  // The FADT names the FACS (offsets 36 and 132) and the DSDT (40 and 140), where its
  // length has room for the field.
  const Table *Fadt = BySignature("FACP");
  if (Fadt == nullptr) return;
  const Table *Facs = BySignature("FACS");
  const Table *Dsdt = BySignature("DSDT");
  // An absent table gives address 0, which wipes the pointer to one that was just removed.
  uint64_t FacsAddress = Facs != nullptr ? reinterpret_cast<uintptr_t>(Facs->Copy) : 0;
  uint64_t DsdtAddress = Dsdt != nullptr ? reinterpret_cast<uintptr_t>(Dsdt->Copy) : 0;
  // Skips fields beyond the end of a short FADT. In one of 116 bytes the fields at 36 and 40 are
  // written, while 132 + 8 = 140 is past the end and is left out.
  auto Put = [&](size_t At, const void *Value, size_t Width) {
    if (At + Width <= Fadt->Size) memcpy(Fadt->Copy + At, Value, Width);
  };
  uint32_t Facs32 = (uint32_t)FacsAddress, Dsdt32 = (uint32_t)DsdtAddress;
  Put(36, &Facs32, 4);
  Put(40, &Dsdt32, 4);
  Put(132, &FacsAddress, 8);
  Put(140, &DsdtAddress, 8);
  // The pointers changed after Add made the checksum, so it is made again here.
  SetChecksum(Fadt->Copy, Fadt->Size, 9);
}

bool AcpiTables::Dump(const std::string &Dir, std::string &Error) const {
  if (Rsdp_ == nullptr || Rsdt_ == nullptr || Xsdt_ == nullptr) {
    Error = "no ACPI tables to write: the root tables were never made";
    return false;
  }
  auto Write = [&](const std::string &Name, const uint8_t *Bytes, size_t Size) {
    std::ofstream Out(Dir + "/" + Name, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char *>(Bytes), (std::streamsize)Size);
    if (!Out) Error = "cannot write " + Dir + "/" + Name;
    return (bool)Out;
  };
  // The length field at offset 4 limits each file to the used part of the page.
  uint32_t RsdtLength, XsdtLength;
  memcpy(&RsdtLength, Rsdt_ + 4, 4);
  memcpy(&XsdtLength, Xsdt_ + 4, 4);
  if (!Write("RSDP.bin", reinterpret_cast<const uint8_t *>(Rsdp_), sizeof(*Rsdp_)) ||
      !Write("RSDT.bin", Rsdt_, RsdtLength) || !Write("XSDT.bin", Xsdt_, XsdtLength))
    return false;
  std::map<std::string, int> Seen;
  for (const Table &T : Tables_) {
    std::string Sig(reinterpret_cast<const char *>(T.Copy), 4);
    for (char &C : Sig) {
      if (!isalnum((unsigned char)C)) C = '_';
    }
    // Counting comes after the replacement of odd characters, so two signatures that turn into the
    // same name still get separate files.
    int Count = ++Seen[Sig];
    if (!Write(Sig + (Count > 1 ? "-" + std::to_string(Count) : "") + ".bin", T.Copy, T.Size)) return false;
  }
  return true;
}

}  // namespace host_services
