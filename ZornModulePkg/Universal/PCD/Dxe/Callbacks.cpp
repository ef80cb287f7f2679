// Set-callbacks: one list per token number, run in list order before a set stores its
// value. A function is never listed twice for one token.
#include <Library/MemoryAllocationLib.h>

#include "Corvath.h"

namespace {

// The token number a registration names: by GUID through the ex maps; by number only
// 1..T, so that no list head outside the table is touched.
UINTN TokenOf(CONST EFI_GUID *Guid, UINTN Token) {
  if (Guid != NULL) {
    UINTN Number = corvath::ExLookup(Guid, Token);
    ASSERT(Number != 0);
    return Number;
  }
  return Token >= 1 && Token <= corvath::S().T ? Token : 0;
}

corvath::CallbackEntry *FindIn(corvath::CallbackEntry *Head, PCD_PROTOCOL_CALLBACK Function) {
  for (corvath::CallbackEntry *Entry = Head->Next; Entry != Head; Entry = Entry->Next) {
    if (Entry->Function == Function) return Entry;
  }
  return NULL;
}

}  // namespace

namespace corvath {

VOID InvokeCallbacks(CONST EFI_GUID *Guid, UINTN CallbackToken, UINTN TokenNumber, VOID *Data, UINTN Size) {
  State &St = S();
  if (TokenNumber == 0 || TokenNumber > St.T) return;
  CallbackEntry *Head = &St.Callbacks[TokenNumber - 1];
  for (CallbackEntry *Entry = Head->Next; Entry != Head;) {
    CallbackEntry *Next = Entry->Next;
    Entry->Function(Guid, CallbackToken, Data, Size);
    Entry = Next;
  }
}

EFI_STATUS EFIAPI CallbackOnSet(CONST EFI_GUID *Guid, UINTN Token, PCD_PROTOCOL_CALLBACK Function) {
  if (Function == NULL) return EFI_INVALID_PARAMETER;
  State &St = S();
  LockAcquire(&St.Lock);
  UINTN Number = TokenOf(Guid, Token);
  EFI_STATUS Status = EFI_SUCCESS;
  if (Number == 0) {
    Status = Guid == NULL ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
  } else {
    CallbackEntry *Head = &St.Callbacks[Number - 1];
    if (FindIn(Head, Function) == NULL) {
      CallbackEntry *Entry = (CallbackEntry *)PoolAlloc(sizeof(CallbackEntry));
      ASSERT(Entry != NULL);
      if (Entry == NULL) {
        Status = EFI_OUT_OF_RESOURCES;
      } else {
        Entry->Function = Function;
        Entry->Next = Head;
        Entry->Previous = Head->Previous;
        Head->Previous->Next = Entry;
        Head->Previous = Entry;
      }
    }
  }
  LockRelease(&St.Lock);
  return Status;
}

EFI_STATUS EFIAPI CancelCallback(CONST EFI_GUID *Guid, UINTN Token, PCD_PROTOCOL_CALLBACK Function) {
  if (Function == NULL) return EFI_INVALID_PARAMETER;
  State &St = S();
  LockAcquire(&St.Lock);
  UINTN Number = TokenOf(Guid, Token);
  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  CallbackEntry *Entry = Number == 0 ? NULL : FindIn(&St.Callbacks[Number - 1], Function);
  if (Entry != NULL) {
    Entry->Previous->Next = Entry->Next;
    Entry->Next->Previous = Entry->Previous;
    PoolFree(Entry);
    Status = EFI_SUCCESS;
  }
  LockRelease(&St.Lock);
  return Status;
}

}  // namespace corvath
