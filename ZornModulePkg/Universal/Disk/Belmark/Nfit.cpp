// Disks in reserved memory outlive boot services: each is described to the operating
// system as a system-physical-address range of the NFIT, which comes and goes with the
// driver's own SSDT (kept in a RAW section of its file).
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Pi/PiFirmwareFile.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/LoadedImage.h>

#include "Belmark.h"

#ifndef BELMARK_NFIT_OEM_ID
// Keeps the NFIT in step with the disks by replacing it: an installed table is copied, one range
// is added or cut out, length and checksum are redone, and the old table is uninstalled before the
// new one goes in. RamDiskAcpiCheck runs once at ready-to-boot, finds the two ACPI protocols kept
// in gAcpi and publishes the disks registered by then. RamDiskPublishNfit counts on both being
// present, while RamDiskUnpublishNfit checks for them. With no NFIT installed, publishing puts the
// SSDT in first, and removing the last range takes it out again.
#define BELMARK_NFIT_OEM_ID "ZORN  "
#endif
#ifndef BELMARK_NFIT_OEM_TABLE_ID
#define BELMARK_NFIT_OEM_TABLE_ID "ZORNRAMD"
#endif

namespace belmark {

// BelmarkEntry clears this; until RamDiskAcpiCheck has found both protocols, unpublishing answers
// EFI_NOT_READY.
AcpiState gAcpi;

namespace {

// The sizes count the terminating null: 6 + 1 here and 8 + 1 below. A shorter override would make
// FillNfitHeader copy bytes from beyond the string.
static_assert(sizeof(BELMARK_NFIT_OEM_ID) == 7, "the NFIT OEM ID is 6 bytes");
static_assert(sizeof(BELMARK_NFIT_OEM_TABLE_ID) == 9, "the NFIT OEM table ID is 8 bytes");

constexpr UINT32 NfitSignature = SIGNATURE_32('N', 'F', 'I', 'T');
constexpr UINT64 SsdtOemTableId = SIGNATURE_64('R', 'a', 'm', 'D', 'i', 's', 'k', ' ');

#pragma pack(push, 1)
// Laid out as it stands in the table, hence the packing: 8 bytes of 16-bit fields, 8 of 32-bit
// fields, a 16-byte GUID and 24 bytes of 64-bit fields make 56.
struct NfitRange {
  UINT16 Type;
  UINT16 Length;
  UINT16 RangeIndex;
  UINT16 Flags;
  UINT32 Reserved;
  UINT32 ProximityDomain;
  EFI_GUID RangeType;
  UINT64 Base;
  UINT64 RangeLength;
  UINT64 MemoryMapping;
};
#pragma pack(pop)
static_assert(sizeof(NfitRange) == NfitRangeSize);
static_assert(sizeof(EFI_ACPI_DESCRIPTION_HEADER) + 4 == NfitHeaderSize);

// The installed NFIT (its first 4 bytes "NFIT") and its key, or EFI_NOT_FOUND.
EFI_STATUS FindNfit(EFI_ACPI_SDT_HEADER **Table, UINTN *Key) {
  for (UINTN Index = 0;; Index++) {
    EFI_ACPI_TABLE_VERSION Version;
    EFI_STATUS Status = gAcpi.Sdt->GetAcpiTable(Index, Table, &Version, Key);
    // Any error counts as the end of the tables, so the loop needs no table count.
    if (EFI_ERROR(Status)) return EFI_NOT_FOUND;
    if ((*Table)->Signature == NfitSignature) return EFI_SUCCESS;
  }
}

// TRUE when a descriptor of reserved memory holds the whole disk.
BOOLEAN InReservedMemory(const RamDiskPrivate *Disk) {
  UINTN MapSize = 0, Key, DescriptorSize;
  UINT32 Version;
  // Asked with no buffer to learn the size. The allocation below can itself add descriptors to the
  // map, so the loop tries again with the newly reported size as long as the buffer is too small.
  EFI_STATUS Status = gBS->GetMemoryMap(&MapSize, nullptr, &Key, &DescriptorSize, &Version);
  ASSERT(Status == EFI_BUFFER_TOO_SMALL);
  zorn::PoolPtr<UINT8[]> Map;
  do {
    Map.reset(static_cast<UINT8 *>(PoolAlloc(MapSize)));
    ASSERT(Map);
    if (!Map) return FALSE;
    Status = gBS->GetMemoryMap(&MapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.get()), &Key,
                               &DescriptorSize, &Version);
  } while (Status == EFI_BUFFER_TOO_SMALL);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status) || DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) return FALSE;
  // Steps by the firmware's descriptor size, which may exceed the structure: with 48-byte steps
  // and a 40-byte structure, indexing by the structure would read from the wrong place after the
  // first entry.
  for (UINTN At = 0; At + DescriptorSize <= MapSize; At += DescriptorSize) {
    EFI_MEMORY_DESCRIPTOR Entry;
    MemCopy(&Entry, &Map[At], sizeof(Entry));
    if (Entry.Type != EfiReservedMemoryType) continue;
    UINT64 Bytes = Entry.NumberOfPages > (MAX_UINT64 >> EFI_PAGE_SHIFT)
                       ? MAX_UINT64
                       : Entry.NumberOfPages << EFI_PAGE_SHIFT;
    // Start and size against the range, with no sum that could wrap.
    if (Disk->StartingAddr >= Entry.PhysicalStart && Disk->Size <= Bytes &&
        Disk->StartingAddr - Entry.PhysicalStart <= Bytes - Disk->Size)
      return TRUE;
  }
  return FALSE;
}

// Installs the SSDT of the driver's own file: the RAW section whose OEM table ID is
// "RamDisk ".
EFI_STATUS InstallSsdt() {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(gDriver.ImageHandle, &gEfiLoadedImageProtocolGuid,
                                          reinterpret_cast<VOID **>(&Loaded));
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv = nullptr;
  if (Loaded->DeviceHandle == nullptr ||
      EFI_ERROR(gBS->HandleProtocol(Loaded->DeviceHandle, &gEfiFirmwareVolume2ProtocolGuid,
                                    reinterpret_cast<VOID **>(&Fv))))
    return EFI_NOT_FOUND;
  zorn::PoolPtr<UINT8[]> Section;
  UINT32 Length = 0;
  for (UINTN Instance = 0;; Instance++) {
    UINTN Size = 0;
    UINT32 Authentication;
    Status = Fv->ReadSection(Fv, &BelmarkFileGuid, EFI_SECTION_RAW, Instance, Section.outVoid(), &Size,
                             &Authentication);
    // Running out of RAW sections ends the search here, with nothing installed.
    if (EFI_ERROR(Status)) return Status;
    // Only a whole table counts: its header, and the length it states within the section.
    if (Size < sizeof(EFI_ACPI_DESCRIPTION_HEADER)) continue;
    EFI_ACPI_DESCRIPTION_HEADER Header;
    MemCopy(&Header, Section.get(), sizeof(Header));
    if (Header.OemTableId == SsdtOemTableId && Header.Length >= sizeof(Header) && Header.Length <= Size) {
      // The table's own length is used, as the section may be longer than the table.
      Length = Header.Length;
      break;
    }
  }
  Status = gAcpi.Table->InstallAcpiTable(gAcpi.Table, Section.get(), Length, &gAcpi.SsdtKey);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  // Together with SsdtKey this lets RamDiskUnpublishNfit take the SSDT out again and keeps a later
  // publish from installing a second one.
  gAcpi.SsdtInstalled = TRUE;
  return EFI_SUCCESS;
}

VOID FillNfitHeader(UINT8 *Table) {
  EFI_ACPI_DESCRIPTION_HEADER Header = {};
  Header.Signature = NfitSignature;
  // The length of a table with one range, 40 + 56 = 96.
  Header.Length = NfitHeaderSize + NfitRangeSize;
  Header.Revision = 1;
  MemCopy(Header.OemId, BELMARK_NFIT_OEM_ID, sizeof(Header.OemId));
  MemCopy(&Header.OemTableId, BELMARK_NFIT_OEM_TABLE_ID, sizeof(Header.OemTableId));
  Header.OemRevision = 2;
  Header.CreatorId = SIGNATURE_32(' ', ' ', ' ', ' ');
  Header.CreatorRevision = 0x01000013;
  MemCopy(Table, &Header, sizeof(Header));
}

UINT32 TableLength(CONST EFI_ACPI_SDT_HEADER *Table) {
  return Table->Length;
}

VOID SetLengthAndChecksum(UINT8 *Table, UINT32 Length) {
  MemCopy(Table + OFFSET_OF(EFI_ACPI_DESCRIPTION_HEADER, Length), &Length, sizeof(Length));
  // The sum runs over the whole table including this byte, so an old value has to be cleared
  // first, and the length must already be in place.
  Table[OFFSET_OF(EFI_ACPI_DESCRIPTION_HEADER, Checksum)] = 0;
  Table[OFFSET_OF(EFI_ACPI_DESCRIPTION_HEADER, Checksum)] = TableChecksum8(Table, Length);
}

// Copied out first because a structure in the table need not be aligned. Base, length and type
// GUID must all agree, so a foreign range at the same address does not match.
BOOLEAN RangeOfDisk(CONST UINT8 *At, const RamDiskPrivate *Disk) {
  NfitRange Range;
  MemCopy(&Range, At, sizeof(Range));
  return Range.Type == 0 && Range.Length == NfitRangeSize && Range.Base == Disk->StartingAddr &&
         Range.RangeLength == Disk->Size && CompareGuid(&Range.RangeType, &Disk->TypeGuid);
}

}  // namespace

EFI_STATUS RamDiskPublishNfit(RamDiskPrivate *Disk) {
  if (!InReservedMemory(Disk)) return EFI_NOT_FOUND;
  DEBUG((DebugInfo, "RamDiskPublishNfit: RAM disk with reserved meomry type, will publish to NFIT.\n"));

  EFI_ACPI_SDT_HEADER *Old = nullptr;
  UINTN OldKey = 0;
  zorn::PoolPtr<UINT8[]> Table;
  UINT32 Length;
  if (!EFI_ERROR(FindNfit(&Old, &OldKey))) {
    DEBUG((DebugInfo, "RamDiskPublishNfit: A NFIT is already exist in the ACPI Table.\n"));
    UINT32 OldLength = TableLength(Old);
    // A table shorter than its header, or one that cannot grow, is left alone.
    if (OldLength < NfitHeaderSize || OldLength > MAX_UINT32 - NfitRangeSize) return EFI_UNSUPPORTED;
    Length = OldLength + NfitRangeSize;
    Table = zorn::PoolAllocArray<UINT8>(Length);
    if (!Table) return EFI_OUT_OF_RESOURCES;
    // Old points at the installed table, so its contents are copied before the uninstall.
    MemCopy(Table.get(), Old, OldLength);
    EFI_STATUS Status = gAcpi.Table->UninstallAcpiTable(gAcpi.Table, OldKey);
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) return Status;
  } else {
    // An SSDT of ours still installed (the NFIT went some other way) is not doubled.
    EFI_STATUS Status = gAcpi.SsdtInstalled ? EFI_SUCCESS : InstallSsdt();
    if (EFI_ERROR(Status)) return Status;
    DEBUG((DebugInfo, "RamDiskPublishNfit: No NFIT is in the ACPI Table, will create one.\n"));
    Length = NfitHeaderSize + NfitRangeSize;
    Table = zorn::PoolAllocArray<UINT8>(Length);
    if (!Table) return EFI_OUT_OF_RESOURCES;
    FillNfitHeader(Table.get());
  }

  // The zeroed Type marks a system-physical-address range, which RangeOfDisk looks for when the
  // disk is unpublished.
  NfitRange Range = {};
  Range.Length = NfitRangeSize;
  Range.RangeType = Disk->TypeGuid;
  Range.Base = Disk->StartingAddr;
  Range.RangeLength = Disk->Size;
  // The new range takes the last 56 bytes: in a table grown from 96 to 152 it starts at offset 96.
  MemCopy(&Table[Length - NfitRangeSize], &Range, sizeof(Range));
  SetLengthAndChecksum(Table.get(), Length);
  UINTN Key;
  EFI_STATUS Status = gAcpi.Table->InstallAcpiTable(gAcpi.Table, Table.get(), Length, &Key);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  Disk->InNfit = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS RamDiskUnpublishNfit(RamDiskPrivate *Disk) {
  if (gAcpi.Table == nullptr || gAcpi.Sdt == nullptr) return EFI_NOT_READY;
  EFI_ACPI_SDT_HEADER *Old = nullptr;
  UINTN OldKey = 0;
  if (EFI_ERROR(FindNfit(&Old, &OldKey))) return EFI_NOT_FOUND;
  UINT32 OldLength = TableLength(Old);
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Old);
  // The first range structure of this disk, found by walking the structures within the
  // table's own length; a twin registered under another parent path keeps its own.
  UINT32 Match = 0;
  for (UINT32 At = NfitHeaderSize; OldLength >= 4 && At <= OldLength - 4;) {
    UINT16 StructureLength;
    MemCopy(&StructureLength, Bytes + At + 2, sizeof(StructureLength));
    // A length below 4 could not even cover the type and length fields, and 0 would keep the walk
    // in place forever; one that passes the table's end would lead outside it. Either ends the
    // search.
    if (StructureLength < 4 || StructureLength > OldLength - At) break;
    if (StructureLength == NfitRangeSize && RangeOfDisk(Bytes + At, Disk)) {
      Match = At;
      break;
    }
    At += StructureLength;
  }
  if (Match == 0) return EFI_NOT_FOUND;
  Disk->InNfit = FALSE;

  // Cannot wrap: a match starts at 40 or later and has 56 bytes within the table, so OldLength is
  // at least 96.
  UINT32 Length = OldLength - NfitRangeSize;
  if (Length == NfitHeaderSize) {
    // The last range: the table goes, and the SSDT that came with it.
    EFI_STATUS Status = gAcpi.Table->UninstallAcpiTable(gAcpi.Table, OldKey);
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) return Status;
    if (gAcpi.SsdtInstalled) {
      gAcpi.SsdtInstalled = FALSE;
      Status = gAcpi.Table->UninstallAcpiTable(gAcpi.Table, gAcpi.SsdtKey);
    }
    return Status;
  }
  zorn::PoolPtr<UINT8[]> Table = zorn::PoolAllocArray<UINT8>(Length);
  if (!Table) return EFI_OUT_OF_RESOURCES;
  // Closes the gap: in a table of 152 bytes with the match at 40, the first 40 bytes are kept and
  // the 56 from offset 96 move down to 40, giving 96.
  MemCopy(Table.get(), Bytes, Match);
  MemCopy(&Table[Match], Bytes + Match + NfitRangeSize, OldLength - Match - NfitRangeSize);
  SetLengthAndChecksum(Table.get(), Length);
  EFI_STATUS Status = gAcpi.Table->UninstallAcpiTable(gAcpi.Table, OldKey);
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  UINTN Key;
  Status = gAcpi.Table->InstallAcpiTable(gAcpi.Table, Table.get(), Length, &Key);
  ASSERT_EFI_ERROR(Status);
  return Status;
}

VOID EFIAPI RamDiskAcpiCheck(EFI_EVENT Event, VOID *Context) {
  // One run is enough, so the event is closed here; the cleared handle keeps BelmarkUnload from
  // closing it a second time.
  gBS->CloseEvent(Event);
  gDriver.ReadyToBoot = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiAcpiTableProtocolGuid, nullptr,
                                    reinterpret_cast<VOID **>(&gAcpi.Table)))) {
    gAcpi.Table = nullptr;
    DEBUG((DebugInfo,
           "RamDiskAcpiCheck: Cannot locate the EFI ACPI Table Protocol, unable to publish RAM disks to "
           "NFIT.\n"));
    return;
  }
  if (EFI_ERROR(
          gBS->LocateProtocol(&gEfiAcpiSdtProtocolGuid, nullptr, reinterpret_cast<VOID **>(&gAcpi.Sdt)))) {
    // Both pointers are cleared although the table protocol was found, since publishing needs the
    // pair.
    gAcpi.Table = nullptr;
    gAcpi.Sdt = nullptr;
    DEBUG((
        DebugInfo,
        "RamDiskAcpiCheck: Cannot locate the EFI ACPI Sdt Protocol, unable to publish RAM disks to NFIT.\n"));
    return;
  }
  // Results are not collected: a disk outside reserved memory answers EFI_NOT_FOUND, and one
  // disk's failure does not keep the next from being tried.
  for (ListLink *Link = GetFirstNode(&gRegisteredRamDisks); !ListIsHead(&gRegisteredRamDisks, Link);
       Link = ListNext(&gRegisteredRamDisks, Link))
    RamDiskPublishNfit(DiskOfLink(Link));
}

}  // namespace belmark
