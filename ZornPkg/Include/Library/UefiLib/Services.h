// Convenience routines over the UEFI services: protocols, variables, configuration
// tables, language choice and firmware-volume file nodes.
#pragma once

#include <Uefi.h>

extern "C" {
// The interface of the first instance of the protocol, or null.
VOID *EFIAPI LocateProtocolOrNull(EFI_GUID *ProtocolGuid);

// Reads a variable into a new pool buffer. EFI_SUCCESS with the buffer (and its size
// when Size is given); any other status of GetVariable with *Value null; or
// EFI_OUT_OF_RESOURCES.
EFI_STATUS EFIAPI ReadVariableAlloc(CONST CHAR16 *Name, CONST EFI_GUID *Guid, VOID **Value,
                                    UINTN *Size OPTIONAL);

// The vendor table of the first configuration-table entry with the GUID, or
// EFI_NOT_FOUND with *Table null.
EFI_STATUS EFIAPI ConfigTableLookup(CONST EFI_GUID *TableGuid, VOID **Table);
EFI_STATUS EFIAPI ConfigTableEntryByGuid(CONST EFI_GUID *TableGuid, VOID **Table);

// The best of the supported languages for the candidate languages that follow
// (CONST CHAR8 * each, ended by a null pointer), as a new pool ASCII string, or
// null. Iso639Language non-zero: supported is a run of 3-letter ISO 639-2 codes;
// zero: a ";"-separated list of RFC 4646 tags, candidates shortened at each "-".
CHAR8 *EFIAPI PickBestLanguage(CONST CHAR8 *SupportedLanguages, UINTN Iso639Language, ...);

// The name GUID of a firmware-volume file node (type 4, sub-type 6), or null.
EFI_GUID *EFIAPI FvFileNodeNameGuid(CONST EFI_DEVICE_PATH_PROTOCOL *Node);
}
