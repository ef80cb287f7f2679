// The walks and the token-information members over the one pre-memory database.
#include <Library/BaseMemoryLib.h>
#include <Library/PeiServicesLib.h>

#include "Drevel.h"

namespace {

// The full name (or the space alone) in new, zeroed pool; NULL without a name table.
CHAR8 *NameOf(UINTN Local, BOOLEAN SpaceOnly) {
  UINT8 *Db = drevel::Database();
  UINTN Size = PcdTokenNameSize(Db, Local, SpaceOnly);
  if (Size == 0) return NULL;
  // Each call takes new pool, and nothing here gives it back, so repeated queries use up more
  // memory.
  CHAR8 *Name = (CHAR8 *)PeiPoolAlloc(Size);
  ASSERT(Name != NULL);
  if (Name == NULL) return NULL;
  MemClear(Name, Size);
  PcdTokenNameWrite(Db, Local, SpaceOnly, Name);
  return Name;
}

// TokenNumber must be a valid number from 1 up, as 0 would wrap Local round; GetInfoByGuid handles
// 0 before it comes here.
VOID Fill(EFI_PCD_INFO *Info, UINTN TokenNumber) {
  UINTN Local = TokenNumber - 1;
  Info->PcdType = PcdTokenInfoType(drevel::Database(), Local);
  Info->PcdSize = drevel::SizeOf(TokenNumber);
  Info->PcdName = NameOf(Local, FALSE);
}

}  // namespace

namespace drevel {

EFI_STATUS EFIAPI GetNextToken(CONST EFI_GUID *Guid, UINTN *TokenNumber) {
  CONST UINT8 *Db = Database();
  if (Guid == NULL) {
    // The walk takes lists of databases and of their first numbers; this phase passes one of each,
    // starting at 1.
    UINTN First = 1;
    return PcdNumberedTokenNext(&Db, &First, 1, TokenNumber);
  }
  if (PcdHeaderOf(Db)->ExTokenCount == 0) return EFI_NOT_FOUND;
  return PcdExTokenNext(&Db, 1, Guid, TokenNumber);
}

EFI_STATUS EFIAPI GetNextTokenSpace(CONST EFI_GUID **Guid) {
  ASSERT(Guid != NULL);
  if (Guid == NULL) return EFI_INVALID_PARAMETER;
  CONST UINT8 *Db = Database();
  if (PcdHeaderOf(Db)->ExTokenCount == 0) {
    *Guid = NULL;
    return EFI_NOT_FOUND;
  }
  return PcdTokenSpaceNext(&Db, 1, Guid);
}

EFI_STATUS EFIAPI GetInfo(UINTN TokenNumber, EFI_PCD_INFO *PcdInfo) {
  return GetInfoByGuid(NULL, TokenNumber, PcdInfo);
}

// Without a GUID, TokenNumber is the database's own number and must lie in the number-only range.
// With one, it is an ex number that has to be found in the map.
EFI_STATUS EFIAPI GetInfoByGuid(CONST EFI_GUID *Guid, UINTN TokenNumber, EFI_PCD_INFO *PcdInfo) {
  ASSERT(PcdInfo != NULL);
  if (PcdInfo == NULL) return EFI_INVALID_PARAMETER;
  CONST PcdDatabaseHeader *H = DatabaseHeader();
  if (Guid == NULL) {
    if (TokenNumber > (UINTN)H->TokenCount - H->ExTokenCount) return EFI_NOT_FOUND;
    // Token 0 succeeds as a query about the unnamed space itself, with size 0 and no name.
    if (TokenNumber == 0) {
      *PcdInfo = {EFI_PCD_TYPE_8, 0, NULL};
      return EFI_SUCCESS;
    }
    Fill(PcdInfo, TokenNumber);
    return EFI_SUCCESS;
  }
  UINT8 *Db = Database();
  if (H->ExTokenCount == 0) return EFI_NOT_FOUND;
  INTN GuidIndex = PcdGuidIndexFind(Db, Guid);
  if (GuidIndex < 0) return EFI_NOT_FOUND;
  CONST PcdExTokenEntry *Map = (CONST PcdExTokenEntry *)(Db + H->ExTokenMapOffset);
  for (UINTN Index = 0; Index < H->ExTokenCount; Index++) {
    PcdExTokenEntry Entry;
    // The entry is copied out so that its fields can be read whatever the map's alignment.
    MemCopyUnchecked(&Entry, &Map[Index], sizeof(Entry));
    if (Entry.GuidIndex != (UINTN)GuidIndex) continue;
    // The first map entry of this GUID is enough to name the space: a TokenNumber of 9 there looks
    // up local index 8.
    if (TokenNumber == 0) {
      *PcdInfo = {EFI_PCD_TYPE_8, 0, NameOf((UINTN)Entry.TokenNumber - 1, TRUE)};
      return EFI_SUCCESS;
    }
    // The match is on the ex number, but Fill needs the database number the entry maps it to.
    if (Entry.ExTokenNumber == TokenNumber) {
      Fill(PcdInfo, Entry.TokenNumber);
      return EFI_SUCCESS;
    }
  }
  // Reached when the GUID is known but none of its entries carries the wanted ex number.
  return EFI_NOT_FOUND;
}

UINTN EFIAPI GetSku() {
  return (UINTN)DatabaseHeader()->CurrentSkuId;
}

}  // namespace drevel
