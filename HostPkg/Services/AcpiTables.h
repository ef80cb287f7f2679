// The ACPI table stand-in: InstallAcpiTable keeps a copy of each table (below 4 GiB, its
// checksum made right) under a key, UninstallAcpiTable drops it; the RSDP (revision 2)
// with an RSDT and an XSDT listing the tables is in the configuration table under both
// ACPI GUIDs. The FACS and DSDT are not listed: the FADT's pointers name them. GetAcpiTable
// of the system description table interface walks the copies in install order.
#pragma once

#include <HostPlatform/Platform.h>
#include <Protocol/AcpiTable.h>

#include <cstdint>
#include <string>
#include <vector>

namespace host_services {

struct AcpiOem {
  std::string OemId = "ZORN  ";         // 6 bytes
  std::string OemTableId = "ZORNHOST";  // 8 bytes
};

class AcpiTables {
 public:
  AcpiTables(host::Platform &P, const AcpiOem &Oem = {});
  ~AcpiTables();
  // WithSdt false leaves the system description interface out.
  EFI_STATUS Install(bool WithSdt = true);

  EFI_STATUS Add(const void *Buffer, UINTN Size, UINTN *Key);
  EFI_STATUS Remove(UINTN Key);
  EFI_STATUS Get(UINTN Index, EFI_ACPI_SDT_HEADER **Table, UINTN *Key) const;

  const EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *Rsdp() const { return Rsdp_; }
  // Writes RSDP.bin, RSDT.bin, XSDT.bin and one SIGN.bin per table (SIGN-2.bin and so on
  // for a signature seen again) into Dir; false with Error on a write that failed.
  bool Dump(const std::string &Dir, std::string &Error) const;

  struct Table {
    UINTN Key;
    uint8_t *Copy;
    size_t Size, Mapped;
  };

 private:
  void Rebuild();
  const Table *BySignature(const char *Signature) const;
  host::Platform &P_;
  AcpiOem Oem_;
  EFI_HANDLE Handle_ = nullptr;
  bool WithSdt_ = true;
  std::vector<Table> Tables_;
  UINTN NextKey_ = 1;
  EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *Rsdp_ = nullptr;
  uint8_t *Rsdt_ = nullptr;
  uint8_t *Xsdt_ = nullptr;
  struct Interfaces {
    EFI_ACPI_TABLE_PROTOCOL Table;
    EFI_ACPI_SDT_PROTOCOL Sdt;
  } Interfaces_;
};

}  // namespace host_services
