// The walks across both databases, the token information and the SKU selection.
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>

#include "Corvath.h"

namespace {

// Guards the map functions: a database without ex tokens, such as the zeroed header, is left out
// of the searches by GUID.
BOOLEAN ExEmpty(CONST UINT8 *Db) {
  return PcdHeaderOf(Db)->ExTokenCount == 0;
}

// Each call returns a fresh pool copy that is not kept here, so it belongs to the receiver. NULL
// means that the name size is 0 or that memory ran out.
CHAR8 *NameOf(CONST UINT8 *Db, UINTN Local, BOOLEAN SpaceOnly) {
  UINTN Size = PcdTokenNameSize(Db, Local, SpaceOnly);
  if (Size == 0) return NULL;
  CHAR8 *Name = (CHAR8 *)PoolAllocZeroed(Size);
  ASSERT(Name != NULL);
  if (Name != NULL) PcdTokenNameWrite(Db, Local, SpaceOnly, Name);
  return Name;
}

// The result of Locate is not tested, so TokenNumber must be within 1..T. GetInfoByGuid ensures
// this through IsNumberOnly, InfoIn through its own Locate.
VOID Fill(EFI_PCD_INFO *Info, UINTN TokenNumber) {
  UINT8 *Db = NULL;
  UINTN Local = 0;
  corvath::Locate(TokenNumber, &Db, &Local);
  Info->PcdType = PcdTokenInfoType(Db, Local);
  Info->PcdSize = PcdTokenSize(Db, Local);
  Info->PcdName = NameOf(Db, Local, FALSE);
}

// The search of one database's map for (Guid, TokenNumber); 0 names the space.
BOOLEAN InfoIn(CONST UINT8 *Db, CONST EFI_GUID *Guid, UINTN TokenNumber, EFI_PCD_INFO *Info) {
  // Map entries hold an index into this database's GUID table, so the GUID is turned into that
  // index once. A negative result means this database does not know the space.
  INTN GuidIndex = PcdGuidIndexFind(Db, Guid);
  if (GuidIndex < 0) return FALSE;
  CONST PcdDatabaseHeader *H = PcdHeaderOf(Db);
  CONST PcdExTokenEntry *Map = (CONST PcdExTokenEntry *)(Db + H->ExTokenMapOffset);
  for (UINTN Index = 0; Index < H->ExTokenCount; Index++) {
    PcdExTokenEntry Entry;
    MemCopyUnchecked(&Entry, &Map[Index], sizeof(Entry));
    if (Entry.GuidIndex != (UINTN)GuidIndex) continue;
    UINT8 *Holder = NULL;
    UINTN Local = 0;
    // Token numbers in the map belong to the joined space, so Locate picks the holding database.
    // An entry outside 1..T is passed over.
    if (!corvath::Locate(Entry.TokenNumber, &Holder, &Local)) continue;
    // For the space itself the first usable entry is enough, since only the space part of its name
    // is taken.
    if (TokenNumber == 0) {
      *Info = {EFI_PCD_TYPE_8, 0, NameOf(Holder, Local, TRUE)};
      return TRUE;
    }
    if (Entry.ExTokenNumber == TokenNumber) {
      Fill(Info, Entry.TokenNumber);
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

namespace corvath {

// Without a GUID it steps through the number-only tokens, with one through the ex tokens of that
// space. Both ways cover the two databases as one sequence, pre-memory first.
EFI_STATUS EFIAPI GetNextToken(CONST EFI_GUID *Guid, UINTN *TokenNumber) {
  State &St = S();
  if (TokenNumber == NULL) return EFI_INVALID_PARAMETER;
  if (Guid == NULL) {
    CONST UINT8 *Databases[2] = {St.PreMemory, St.Boot};
    // The joined number of each database's first token: with P = 10 these are 1 and 11.
    UINTN First[2] = {1, St.P + 1};
    return PcdNumberedTokenNext(Databases, First, 2, TokenNumber);
  }
  BOOLEAN PreEmpty = ExEmpty(St.PreMemory), BootEmpty = ExEmpty(St.Boot);
  if (PreEmpty && BootEmpty) return EFI_NOT_FOUND;
  CONST UINT8 *Databases[2];
  UINTN Count = 0;
  // Databases is packed, so Count may be 1 with the boot database in slot 0. Both being empty was
  // already answered above.
  if (!PreEmpty) Databases[Count++] = St.PreMemory;
  if (!BootEmpty) Databases[Count++] = St.Boot;
  return PcdExTokenNext(Databases, Count, Guid, TokenNumber);
}

EFI_STATUS EFIAPI GetNextTokenSpace(CONST EFI_GUID **Guid) {
  ASSERT(Guid != NULL);
  if (Guid == NULL) return EFI_INVALID_PARAMETER;
  State &St = S();
  BOOLEAN PreEmpty = ExEmpty(St.PreMemory), BootEmpty = ExEmpty(St.Boot);
  if (PreEmpty && BootEmpty) {
    *Guid = NULL;
    return EFI_NOT_FOUND;
  }
  CONST UINT8 *Databases[2];
  UINTN Count = 0;
  if (!PreEmpty) Databases[Count++] = St.PreMemory;
  if (!BootEmpty) Databases[Count++] = St.Boot;
  return PcdTokenSpaceNext(Databases, Count, Guid);
}

EFI_STATUS EFIAPI GetInfo(UINTN TokenNumber, EFI_PCD_INFO *PcdInfo) {
  return GetInfoByGuid(NULL, TokenNumber, PcdInfo);
}

EFI_STATUS EFIAPI GetInfoByGuid(CONST EFI_GUID *Guid, UINTN TokenNumber, EFI_PCD_INFO *PcdInfo) {
  ASSERT(PcdInfo != NULL);
  if (PcdInfo == NULL) return EFI_INVALID_PARAMETER;
  State &St = S();
  if (Guid == NULL) {
    // Token 0 without a GUID stands for the space of number-only tokens, which has no name here,
    // so this succeeds with a NULL name.
    if (TokenNumber == 0) {
      *PcdInfo = {EFI_PCD_TYPE_8, 0, NULL};
      return EFI_SUCCESS;
    }
    // A token that has a GUID mapping is not reported by its bare number; it must be asked for by
    // GUID and ex-token number.
    if (!IsNumberOnly(TokenNumber)) return EFI_NOT_FOUND;
    Fill(PcdInfo, TokenNumber);
    return EFI_SUCCESS;
  }
  BOOLEAN PreEmpty = ExEmpty(St.PreMemory), BootEmpty = ExEmpty(St.Boot);
  if (PreEmpty && BootEmpty) return EFI_NOT_FOUND;
  // Same order as ExLookup: when both maps hold the pair, the pre-memory token is reported.
  if (!PreEmpty && InfoIn(St.PreMemory, Guid, TokenNumber, PcdInfo)) return EFI_SUCCESS;
  if (!BootEmpty && InfoIn(St.Boot, Guid, TokenNumber, PcdInfo)) return EFI_SUCCESS;
  return EFI_NOT_FOUND;
}

UINTN EFIAPI GetSku() {
  // The boot header holds the SKU for both databases: Start copies it from the pre-memory header
  // and SetSku updates it.
  return (UINTN)PcdHeaderOf(S().Boot)->CurrentSkuId;
}

// Returns no status, so a caller learns the outcome from GetSku. The SKU can move once, from 0 to
// a supported value; a repeat of the current value is ignored.
VOID EFIAPI SetSku(UINTN SkuId) {
  State &St = S();
  PcdDatabaseHeader *BootHeader = (PcdDatabaseHeader *)St.Boot;
  DEBUG((DEBUG_INFO, "Corvath - SkuId 0x%lx is to be set.\n", (UINT64)SkuId));
  if (SkuId == BootHeader->CurrentSkuId) {
    DEBUG((DEBUG_INFO, "Corvath - SkuId is same to current system Sku.\n"));
    return;
  }
  if (BootHeader->CurrentSkuId != 0) {
    DEBUG((DEBUG_ERROR, "Corvath - The SKU Id could be changed only once."));
    DEBUG((DEBUG_ERROR,
           "Corvath - The SKU Id was set to 0x%lx already, it could not be set to 0x%lx any more.",
           BootHeader->CurrentSkuId, (UINT64)SkuId));
    return;
  }
  if (PcdSkuSupported(St.Boot, SkuId)) {
    DEBUG((DEBUG_INFO, "Corvath - SkuId is found in SkuId table.\n"));
    // All or nothing: the records are applied to scratch copies, and the databases take
    // them only when both images hold a record for the SKU.
    LockAcquire(&St.Lock);
    // PreMemoryLength 0 means the zeroed header, and a NULL PreMemoryAllSku means there are no
    // records to apply. Either way only the boot database is switched.
    BOOLEAN HasPre = St.PreMemoryAllSku != NULL && St.PreMemoryLength != 0;
    zorn::PoolPtr<UINT8[]> Pre(HasPre ? (UINT8 *)PoolAllocateCopy(St.PreMemoryLength, St.PreMemory) : NULL);
    zorn::PoolPtr<UINT8[]> Boot((UINT8 *)PoolAllocateCopy(St.BootLength, St.Boot));
    // A missing scratch copy counts as failure before any record is applied. Pre being NULL is an
    // error only when HasPre is set.
    EFI_STATUS Status =
        (Boot.get() == NULL || (HasPre && Pre.get() == NULL)) ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
    if (!EFI_ERROR(Status) && HasPre) {
      Status = PcdSkuApply(Pre.get(), St.PreMemoryAllSku, St.PreMemoryAllSkuLength, SkuId);
    }
    if (!EFI_ERROR(Status)) Status = PcdSkuApply(Boot.get(), St.BootAllSku, St.BootAllSkuLength, SkuId);
    if (!EFI_ERROR(Status)) {
      // The bytes are copied back into the existing buffers instead of swapping pointers, so
      // addresses into the databases, BootHeader included, stay valid.
      if (HasPre) MemCopyUnchecked(St.PreMemory, Pre.get(), St.PreMemoryLength);
      MemCopyUnchecked(St.Boot, Boot.get(), St.BootLength);
      // Set after the copy, because Boot was copied from the old contents and would bring the old
      // number back.
      BootHeader->CurrentSkuId = SkuId;
    }
    LockRelease(&St.Lock);
    if (!EFI_ERROR(Status)) {
      DEBUG((DEBUG_INFO, "Corvath - Set current SKU Id to 0x%lx.\n", (UINT64)SkuId));
      return;
    }
  }
  // Reached both for a SKU missing from the table and for a failed switch. In either case the
  // databases were not touched and CurrentSkuId is still 0, so a later call may try again.
  DEBUG((DEBUG_ERROR, "Corvath - Invalid input SkuId, the default SKU Id will be still used.\n"));
}

}  // namespace corvath
