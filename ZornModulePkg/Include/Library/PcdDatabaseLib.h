// Reading a platform configuration database image: value addresses, sizes, ex-token
// lookups, the three walks, names, information types and SKU delta records. One reader
// for both database services; what differs between them (variable reads, pool, where the
// VPD base comes from) comes in through PcdReaderHooks.
#pragma once

#include <Guid/PcdDatabase.h>

struct PcdReaderHooks {
  // Reads the whole variable: EFI_SUCCESS with Data (owned by the service, never freed)
  // and Size, or the failing status (the variable absent included).
  EFI_STATUS (*ReadVariable)
  (VOID *Context, CONST CHAR16 *Name, CONST EFI_GUID *Guid, VOID **Data, UINTN *Size);
  // The VPD area's base address (token 0x30006); 0 when none is set.
  UINT64 (*VpdBase)(VOID *Context);
  VOID *Context;
};

extern "C" {
// TRUE when the image starts with the database signature and format version 7.
BOOLEAN EFIAPI PcdImageValid(CONST VOID *Database);
UINT32 EFIAPI PcdLocalTokenGet(CONST UINT8 *Database, UINTN LocalIndex);
// The token's size entry (unaligned); only for pointer-datum tokens.
PcdSizeEntry *EFIAPI PcdSizeEntryGet(UINT8 *Database, UINTN LocalIndex);
// The datum size, or a pointer's current size (MaxSize for VPD).
UINTN EFIAPI PcdTokenSize(UINT8 *Database, UINTN LocalIndex);
// The address of the token's value; Size is the getter's size (0 for pointers), checked
// against the datum type. An HII token reads its variable first and caches the bytes in
// its default place.
VOID *EFIAPI PcdValueAddress(UINT8 *Database, UINTN LocalIndex, UINTN Size, CONST PcdReaderHooks *Hooks);
// Size update before a pointer set: EFI_INVALID_PARAMETER (with *Size lowered to MaxSize)
// when the size exceeds MaxSize; a VPD token cannot be resized.
EFI_STATUS EFIAPI PcdPointerSizeUpdate(UINT8 *Database, UINTN LocalIndex, UINTN *Size);
// Index of Guid in the GUID table, or -1.
INTN EFIAPI PcdGuidIndexFind(CONST UINT8 *Database, CONST EFI_GUID *Guid);
// The system-wide token number of (Guid, ExTokenNumber), 0 when the pair is not in the map.
UINTN EFIAPI PcdExTokenLookup(CONST UINT8 *Database, CONST EFI_GUID *Guid, UINTN ExTokenNumber);
// The walk of number-only tokens over databases whose first token numbers are FirstNumber[i].
EFI_STATUS EFIAPI PcdNumberedTokenNext(CONST UINT8 *CONST *Databases, CONST UINTN *FirstNumber, UINTN Count,
                                       UINTN *TokenNumber);
// The walk of one space's ex tokens across the databases, in map order.
EFI_STATUS EFIAPI PcdExTokenNext(CONST UINT8 *CONST *Databases, UINTN Count, CONST EFI_GUID *Guid,
                                 UINTN *ExTokenNumber);
// The walk of token spaces: first appearance in the maps, database by database.
EFI_STATUS EFIAPI PcdTokenSpaceNext(CONST UINT8 *CONST *Databases, UINTN Count, CONST EFI_GUID **Guid);
// Bytes of the token's name ("space.name", or the space alone), terminator included; 0
// when the database has no names.
UINTN EFIAPI PcdTokenNameSize(CONST UINT8 *Database, UINTN LocalIndex, BOOLEAN SpaceOnly);
// Writes the name into Buffer (zeroed by the caller, PcdTokenNameSize bytes).
VOID EFIAPI PcdTokenNameWrite(CONST UINT8 *Database, UINTN LocalIndex, BOOLEAN SpaceOnly, CHAR8 *Buffer);
EFI_PCD_TYPE EFIAPI PcdTokenInfoType(CONST UINT8 *Database, UINTN LocalIndex);
// Applies the first delta record of SkuId relative to the default values from AllSkuImage
// (Length bytes) to Database; EFI_NOT_FOUND changes nothing.
EFI_STATUS EFIAPI PcdSkuApply(UINT8 *Database, CONST UINT8 *AllSkuImage, UINTN Length, UINT64 SkuId);
// TRUE when SkuId is an entry of the SKU table.
BOOLEAN EFIAPI PcdSkuSupported(CONST UINT8 *Database, UINT64 SkuId);
}

inline CONST PcdDatabaseHeader *PcdHeaderOf(CONST UINT8 *Database) {
  return reinterpret_cast<CONST PcdDatabaseHeader *>(Database);
}
