// The ACPI table protocol, the ACPI system description table protocol (GetAcpiTable) and
// the root tables that the configuration table carries.
#pragma once

#include <Uefi.h>

#include <stddef.h>

// Describes how ACPI tables are installed, enumerated and found in memory. A producer hands a
// complete table to the table protocol and keeps the returned key for removal; a reader walks
// installed tables by index through the SDT protocol, or starts from the root pointer found under
// one of the two configuration-table GUIDs. Table layouts are fixed by the ACPI standard, hence
// the packing and the size checks.
#define EFI_ACPI_TABLE_PROTOCOL_GUID                 \
  {                                                  \
    0xFFE06BDD, 0x6107, 0x46A6, {                    \
      0x7B, 0xB2, 0x5A, 0x9C, 0x7E, 0xC5, 0x27, 0x5C \
    }                                                \
  }
#define EFI_ACPI_SDT_PROTOCOL_GUID                   \
  {                                                  \
    0xEB97088E, 0xCFDF, 0x49C6, {                    \
      0xBE, 0x4B, 0xD9, 0x06, 0xA5, 0xB2, 0x0E, 0x86 \
    }                                                \
  }
#define EFI_ACPI_20_TABLE_GUID                       \
  {                                                  \
    0x8868E871, 0xE4F1, 0x11D3, {                    \
      0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81 \
    }                                                \
  }
#define EFI_ACPI_10_TABLE_GUID                       \
  {                                                  \
    0xEB9D2D30, 0x2D88, 0x11D3, {                    \
      0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D \
    }                                                \
  }

#pragma pack(push, 1)
// Common start of ACPI tables. Length counts this header plus the body, and Checksum makes the
// bytes over that length add up to 0 modulo 256: if the others sum to 0x1F3, it must be 0x0D.
// Changing any byte means computing it again.
struct EFI_ACPI_DESCRIPTION_HEADER {
  UINT32 Signature;
  UINT32 Length;
  UINT8 Revision;
  UINT8 Checksum;
  UINT8 OemId[6];
  UINT64 OemTableId;
  UINT32 OemRevision;
  UINT32 CreatorId;
  UINT32 CreatorRevision;
};
// The first 20 bytes are the ACPI 1.0 form and end after RsdtAddress, so a reader checks Revision
// before touching Length or XsdtAddress.
struct EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER {
  UINT64 Signature;  // "RSD PTR "
  UINT8 Checksum;    // of the first 20 bytes
  UINT8 OemId[6];
  UINT8 Revision;  // 2: the extended fields are valid
  UINT32 RsdtAddress;
  UINT32 Length;
  UINT64 XsdtAddress;
  UINT8 ExtendedChecksum;  // of all 36 bytes
  UINT8 Reserved[3];
};
#pragma pack(pop)
// Packing matters here: the UINT64 member would otherwise raise the alignment to 8 and pad 36
// bytes to 40.
static_assert(sizeof(EFI_ACPI_DESCRIPTION_HEADER) == 36);
static_assert(offsetof(EFI_ACPI_DESCRIPTION_HEADER, OemTableId) == 16);
static_assert(sizeof(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER) == 36);
static_assert(offsetof(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER, XsdtAddress) == 24);

// A bit mask of ACPI versions, so one value can name several.
typedef UINT32 EFI_ACPI_TABLE_VERSION;
typedef VOID *EFI_ACPI_HANDLE;

struct EFI_ACPI_TABLE_PROTOCOL;
// TableKey is an output; it is the value UninstallAcpiTable needs later to pick the table.
typedef EFI_STATUS(EFIAPI *EFI_ACPI_TABLE_INSTALL_ACPI_TABLE)(EFI_ACPI_TABLE_PROTOCOL *This,
                                                              VOID *AcpiTableBuffer,
                                                              UINTN AcpiTableBufferSize, UINTN *TableKey);
typedef EFI_STATUS(EFIAPI *EFI_ACPI_TABLE_UNINSTALL_ACPI_TABLE)(EFI_ACPI_TABLE_PROTOCOL *This,
                                                                UINTN TableKey);
struct EFI_ACPI_TABLE_PROTOCOL {
  EFI_ACPI_TABLE_INSTALL_ACPI_TABLE InstallAcpiTable;
  EFI_ACPI_TABLE_UNINSTALL_ACPI_TABLE UninstallAcpiTable;
};
static_assert(sizeof(EFI_ACPI_TABLE_PROTOCOL) == 16);

// Same 36-byte layout as EFI_ACPI_DESCRIPTION_HEADER, but OemTableId is a character array, so the
// largest alignment is 4 and no packing is required.
struct EFI_ACPI_SDT_HEADER {
  UINT32 Signature;
  UINT32 Length;
  UINT8 Revision;
  UINT8 Checksum;
  CHAR8 OemId[6];
  CHAR8 OemTableId[8];
  UINT32 OemRevision;
  UINT32 CreatorId;
  UINT32 CreatorRevision;
};
static_assert(sizeof(EFI_ACPI_SDT_HEADER) == 36);

typedef EFI_STATUS(EFIAPI *EFI_ACPI_NOTIFICATION_FN)(EFI_ACPI_SDT_HEADER *Table,
                                                     EFI_ACPI_TABLE_VERSION Version, UINTN TableKey);
// Only GetAcpiTable and RegisterNotify are served by the host; the rest of the AML
// interface answers EFI_UNSUPPORTED.
struct EFI_ACPI_SDT_PROTOCOL {
  // Four bytes of padding follow, which puts the first function pointer at offset 8.
  EFI_ACPI_TABLE_VERSION AcpiVersion;
  // Index counts from 0, so a caller enumerates by raising it until the call fails; TableKey
  // returns the key of the table found.
  EFI_STATUS(EFIAPI *GetAcpiTable)
  (UINTN Index, EFI_ACPI_SDT_HEADER **Table, EFI_ACPI_TABLE_VERSION *Version, UINTN *TableKey);
  // TRUE in Register adds the notification function and FALSE removes it.
  EFI_STATUS(EFIAPI *RegisterNotify)(BOOLEAN Register, EFI_ACPI_NOTIFICATION_FN Notification);
  // This and the members below keep their slots because callers reach functions by offset: 8 bytes
  // plus nine pointers of 8 make the 80 checked below.
  EFI_STATUS(EFIAPI *Open)(VOID *Buffer, EFI_ACPI_HANDLE *Handle);
  EFI_STATUS(EFIAPI *OpenSdt)(UINTN TableKey, EFI_ACPI_HANDLE *Handle);
  EFI_STATUS(EFIAPI *Close)(EFI_ACPI_HANDLE Handle);
  EFI_STATUS(EFIAPI *GetChild)(EFI_ACPI_HANDLE ParentHandle, EFI_ACPI_HANDLE *Handle);
  EFI_STATUS(EFIAPI *GetOption)
  (EFI_ACPI_HANDLE Handle, UINTN Index, UINT32 *DataType, CONST VOID **Data, UINTN *DataSize);
  EFI_STATUS(EFIAPI *SetOption)(EFI_ACPI_HANDLE Handle, UINTN Index, CONST VOID *Data, UINTN DataSize);
  EFI_STATUS(EFIAPI *FindPath)(EFI_ACPI_HANDLE HandleIn, VOID *AcpiPath, EFI_ACPI_HANDLE *HandleOut);
};
static_assert(offsetof(EFI_ACPI_SDT_PROTOCOL, GetAcpiTable) == 8);
static_assert(sizeof(EFI_ACPI_SDT_PROTOCOL) == 80);

inline EFI_GUID gEfiAcpiTableProtocolGuid = EFI_ACPI_TABLE_PROTOCOL_GUID;
inline EFI_GUID gEfiAcpiSdtProtocolGuid = EFI_ACPI_SDT_PROTOCOL_GUID;
inline EFI_GUID gEfiAcpi20TableGuid = EFI_ACPI_20_TABLE_GUID;
inline EFI_GUID gEfiAcpi10TableGuid = EFI_ACPI_10_TABLE_GUID;
