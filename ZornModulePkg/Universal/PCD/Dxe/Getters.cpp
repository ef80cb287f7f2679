// What the typed getters stand on: the value is resolved under the database lock and
// read unaligned after it. Token numbers outside 1..T and reads of the wrong width are
// assertions; they read as 0 without touching the tables.
#include <Library/BaseMemoryLib.h>

#include "Corvath.h"

namespace corvath {

VOID *ValueOf(UINTN TokenNumber, UINTN Size) {
  State &St = S();
  LockAcquire(&St.Lock);
  UINT8 *Db = NULL;
  UINTN Local = 0;
  VOID *At = NULL;
  BOOLEAN Found = Locate(TokenNumber, &Db, &Local);
  ASSERT(Found);
  if (Found) At = PcdValueAddress(Db, Local, Size, Hooks());
  LockRelease(&St.Lock);
  return At;
}

UINTN SizeOf(UINTN TokenNumber) {
  UINT8 *Db = NULL;
  UINTN Local = 0;
  BOOLEAN Found = Locate(TokenNumber, &Db, &Local);
  ASSERT(Found || TokenNumber == 0);
  return Found ? PcdTokenSize(Db, Local) : 0;
}

UINTN TokenNumberOf(CONST EFI_GUID *Guid, UINTN ExTokenNumber) {
  UINTN TokenNumber = ExLookup(Guid, ExTokenNumber);
  ASSERT(TokenNumber != 0);
  return TokenNumber;
}

}  // namespace corvath
