// Routines only the iSCSI driver carries: ASCII number and address texts, checked copies,
// driver-model installation helpers and the library start-up of its image entry.
#pragma once

#include <Protocol/ComponentName.h>
#include <Protocol/DriverBinding.h>
#include <Uefi.h>

// "S" routines refuse strings longer than this (characters).
inline constexpr UINTN kIScsiMaxAsciiLength = 1000000;

BOOLEAN AsciiIsHexDigit(CHAR8 Char);
// 0-15 for a hexadecimal digit of either case.
UINTN AsciiHexCharValue(CHAR8 Char);
// Skips blanks and tabs, leading zeros, and an "x"/"X" after a zero, then reads hexadecimal
// (decimal) digits. EndPointer (optional) gets the first character not used. Overflow: all
// ones and EFI_UNSUPPORTED.
RETURN_STATUS AsciiHexToNumberS(CONST CHAR8 *String, CHAR8 **EndPointer, UINT64 *Value);
RETURN_STATUS AsciiDecimalToNumberS(CONST CHAR8 *String, CHAR8 **EndPointer, UINT64 *Value);
// Whole-string conversions; a prefix length ("/N") is accepted and checked, not stored.
RETURN_STATUS AsciiTextToIpv4Address(CONST CHAR8 *String, EFI_IPv4_ADDRESS *Address);
RETURN_STATUS AsciiTextToIpv6Address(CONST CHAR8 *String, EFI_IPv6_ADDRESS *Address);
// Copies with the terminator; EFI_INVALID_PARAMETER (null, too long), EFI_BUFFER_TOO_SMALL,
// EFI_ACCESS_DENIED (overlap).
RETURN_STATUS AsciiCopyS(CHAR8 *Destination, UINTN DestMax, CONST CHAR8 *Source);
// UCS-2 to ASCII; a character of 0x100 or above is refused (EFI_INVALID_PARAMETER).
RETURN_STATUS WideToAsciiCopyS(CONST CHAR16 *Source, CHAR8 *Destination, UINTN DestMax);
// 0 for equal ranges, else the difference of the first differing bytes.
INTN MemCompareUnchecked(CONST VOID *First, CONST VOID *Second, UINTN Length);

// Sets the binding's image and binding handles and installs it with both name interfaces
// on DriverBindingHandle (a null handle makes a new one).
EFI_STATUS InstallDriverModelProtocols(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                                       EFI_DRIVER_BINDING_PROTOCOL *DriverBinding,
                                       EFI_HANDLE DriverBindingHandle,
                                       EFI_COMPONENT_NAME_PROTOCOL *ComponentName,
                                       EFI_COMPONENT_NAME2_PROTOCOL *ComponentName2);
EFI_STATUS UninstallDriverModelProtocols(EFI_DRIVER_BINDING_PROTOCOL *DriverBinding,
                                         EFI_COMPONENT_NAME_PROTOCOL *ComponentName,
                                         EFI_COMPONENT_NAME2_PROTOCOL *ComponentName2);
// EFI_SUCCESS when ProtocolGuid on Controller is opened by Child as a child controller.
EFI_STATUS TestChildHandle(EFI_HANDLE Controller, EFI_HANDLE Child, EFI_GUID *ProtocolGuid);

// One language and name of a controller-name table; a null Language ends the table.
struct IScsiNameTableEntry {
  CHAR8 *Language;
  CHAR16 *Name;
};

// Adds Language and Name to *Table (a new table replaces it; the strings are copied).
// Languages are ISO 639-2 codes (Iso639, SupportedLanguages their concatenation) or RFC
// 4646 tags (SupportedLanguages ";"-separated). EFI_INVALID_PARAMETER for a null or empty
// argument, EFI_UNSUPPORTED for a language not supported, EFI_ALREADY_STARTED when the
// table has it, EFI_OUT_OF_RESOURCES.
EFI_STATUS AddNameStringToTable(CONST CHAR8 *Language, CONST CHAR8 *SupportedLanguages,
                                IScsiNameTableEntry **Table, CONST CHAR16 *Name, BOOLEAN Iso639);
// Frees a table and its strings.
VOID FreeNameStringTable(IScsiNameTableEntry *Table);

// Prints "\n  Error: Could not detect network connection.\n" on the console.
VOID PrintNoNetworkMessage();

// The library start-up of the image entry, in order: the service tables, the host bridge
// (configuration token 0xA: 0x1237 or 0x29C0, else the image stops) and its power-management
// base, the device-path utilities, the HII interfaces and the image's own loaded image.
EFI_STATUS IScsiLibraryStartup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The PM base register the start-up read (0 before it ran).
UINT32 IScsiPmBase();
