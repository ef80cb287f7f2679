// Publishing the iSCSI Boot Firmware Table through the platform's ACPI table interface:
// the table this driver installed is replaced by key each time the sessions change.
#include "IScsiIbft.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/AcpiTable.h>

#include "IScsiIbftBuild.h"
#include "IScsiIbftLayout.h"

namespace {

// The table this driver installed, by the key the ACPI service gave it.
bool gIbftInstalled = false;
UINTN gIbftKey = 0;

constexpr UINT64 kRsdpSignature = SIGNATURE_64('R', 'S', 'D', ' ', 'P', 'T', 'R', ' ');
constexpr UINT32 kXsdtSignature = SIGNATURE_32('X', 'S', 'D', 'T');
constexpr UINT32 kRsdtSignature = SIGNATURE_32('R', 'S', 'D', 'T');

VOID *ConfigurationTable(CONST EFI_GUID *Guid) {
  if (gST == nullptr || gST->ConfigurationTable == nullptr) return nullptr;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid(&gST->ConfigurationTable[Index].VendorGuid, Guid))
      return gST->ConfigurationTable[Index].VendorTable;
  }
  return nullptr;
}

// A root table at Address when it carries Signature.
CONST EFI_ACPI_DESCRIPTION_HEADER *RootTable(UINT64 Address, UINT32 Signature) {
  if (Address == 0) return nullptr;
  auto *Root = reinterpret_cast<CONST EFI_ACPI_DESCRIPTION_HEADER *>((UINTN)Address);
  if (Root->Signature != Signature || Root->Length < sizeof(*Root)) return nullptr;
  return Root;
}

// The OEM ids of the platform's XSDT (an RSDP of revision 2 or more), else of its RSDT;
// FALSE when the platform has neither.
bool RootOemIds(UINT8 *OemId, UINT8 *OemTableId) {
  auto *Rsdp =
      static_cast<CONST EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *>(ConfigurationTable(&gEfiAcpi20TableGuid));
  if (Rsdp == nullptr) {
    Rsdp = static_cast<CONST EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *>(
        ConfigurationTable(&gEfiAcpi10TableGuid));
  }
  if (Rsdp == nullptr || Rsdp->Signature != kRsdpSignature) return false;
  // The XSDT address exists only from revision 2 on.
  CONST EFI_ACPI_DESCRIPTION_HEADER *Root =
      Rsdp->Revision >= 2 ? RootTable(Rsdp->XsdtAddress, kXsdtSignature) : nullptr;
  if (Root == nullptr) Root = RootTable(Rsdp->RsdtAddress, kRsdtSignature);
  if (Root == nullptr) return false;
  MemCopy(OemId, Root->OemId, sizeof(Root->OemId));
  MemCopy(OemTableId, &Root->OemTableId, sizeof(Root->OemTableId));
  return true;
}

// Sessions the counts say may be described.
UINTN CountedSessions() {
  if (!mPrivate->MultipathOn) return mPrivate->SinglePathRemaining;
  UINT8 Mpio = mPrivate->MultipathAttemptCount, Kerberos = mPrivate->MultipathKerberosCount;
  return Mpio > Kerberos ? Mpio - Kerberos : 0;
}

}  // namespace

VOID IScsiInstallIbft() {
  if (mPrivate == nullptr) return;
  EFI_ACPI_TABLE_PROTOCOL *Acpi = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiAcpiTableProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Acpi))) ||
      Acpi == nullptr)
    return;
  UINT8 OemId[6];
  UINT8 OemTableId[8];
  if (!RootOemIds(OemId, OemTableId)) return;

  if (gIbftInstalled) {
    EFI_STATUS Status = Acpi->UninstallAcpiTable(Acpi, gIbftKey);
    // A key the service no longer knows names no table: it is forgotten all the same.
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
      DEBUG((DEBUG_ERROR, "IScsiInstallIbft: cannot remove the earlier table: %r\n", Status));
      return;
    }
    gIbftInstalled = false;
  }
  if (CountedSessions() == 0) return;

  IbftPair Pairs[kIbftMaxPairs];
  UINTN Count = IScsiIbftCollectPairs(Pairs);
  UINTN Fitting = IScsiIbftPairsThatFit(Pairs, Count, IScsiIbftInitiatorNameLength());
  if (Fitting < Count) {
    DEBUG((DEBUG_WARN,
           "IScsiInstallIbft: the strings of %u of %u sessions fit the table; the rest is left out\n",
           (UINT32)Fitting, (UINT32)Count));
  }
  if (Fitting == 0) return;

  zorn::PoolPtr<UINT8[]> Table = zorn::PoolAllocArray<UINT8>(kIbftBufferSize);
  if (!Table) return;
  if (EFI_ERROR(IScsiIbftBuild(Table.get(), OemId, OemTableId, Pairs, Fitting))) return;
  UINTN Key = 0;
  EFI_STATUS Status = Acpi->InstallAcpiTable(Acpi, Table.get(), kIbftLength, &Key);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "IScsiInstallIbft: cannot install the table: %r\n", Status));
    return;
  }
  gIbftKey = Key;
  gIbftInstalled = true;
}
