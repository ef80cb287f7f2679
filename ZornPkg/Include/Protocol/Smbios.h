// The SMBIOS interface: the records of the platform's SMBIOS table, one after another.
#pragma once

#include <Uefi.h>

// Lets drivers add, edit, remove and enumerate SMBIOS records, each identified by a 16-bit handle.
// A record starts with a packed 4-byte header, followed by the rest of its formatted part and then
// its strings. The handle that Add stores is what UpdateString and Remove take later.
#define EFI_SMBIOS_PROTOCOL_GUID                     \
  {                                                  \
    0x03583FF6, 0xCB36, 0x4940, {                    \
      0x94, 0x7E, 0xB9, 0xB3, 0x9F, 0x4A, 0xFA, 0xF7 \
    }                                                \
  }

typedef UINT16 EFI_SMBIOS_HANDLE;
typedef UINT8 EFI_SMBIOS_TYPE;
typedef UINTN EFI_SMBIOS_STRING;

// GetNext starts with this handle; Add with it picks a free one.
#define SMBIOS_HANDLE_PI_RESERVED 0xFFFEu

#pragma pack(push, 1)
struct EFI_SMBIOS_TABLE_HEADER {
  EFI_SMBIOS_TYPE Type;
  UINT8 Length;  // of the formatted part, this header included; the strings follow
  EFI_SMBIOS_HANDLE Handle;
};
#pragma pack(pop)
static_assert(sizeof(EFI_SMBIOS_TABLE_HEADER) == 4);

struct EFI_SMBIOS_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMBIOS_ADD)(CONST EFI_SMBIOS_PROTOCOL *This, EFI_HANDLE ProducerHandle,
                                           EFI_SMBIOS_HANDLE *SmbiosHandle, EFI_SMBIOS_TABLE_HEADER *Record);
// StringNumber counts from 1, as in the records themselves, where 0 means no string.
typedef EFI_STATUS(EFIAPI *EFI_SMBIOS_UPDATE_STRING)(CONST EFI_SMBIOS_PROTOCOL *This,
                                                     EFI_SMBIOS_HANDLE *SmbiosHandle, UINTN *StringNumber,
                                                     CHAR8 *String);
typedef EFI_STATUS(EFIAPI *EFI_SMBIOS_REMOVE)(CONST EFI_SMBIOS_PROTOCOL *This,
                                              EFI_SMBIOS_HANDLE SmbiosHandle);
// SmbiosHandle goes both ways: each call replaces it with the handle of the record found, ready
// for the next call. A non-null Type limits the walk to that type. Record points at the
// interface's own data, so the caller must not free it.
typedef EFI_STATUS(EFIAPI *EFI_SMBIOS_GET_NEXT)(CONST EFI_SMBIOS_PROTOCOL *This,
                                                EFI_SMBIOS_HANDLE *SmbiosHandle, EFI_SMBIOS_TYPE *Type,
                                                EFI_SMBIOS_TABLE_HEADER **Record, EFI_HANDLE *ProducerHandle);

struct EFI_SMBIOS_PROTOCOL {
  EFI_SMBIOS_ADD Add;
  EFI_SMBIOS_UPDATE_STRING UpdateString;
  EFI_SMBIOS_REMOVE Remove;
  EFI_SMBIOS_GET_NEXT GetNext;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
};

inline EFI_GUID gEfiSmbiosProtocolGuid = EFI_SMBIOS_PROTOCOL_GUID;
