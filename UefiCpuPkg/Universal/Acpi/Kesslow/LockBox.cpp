// The lock boxes the previous boot left in the storage page: one by name, or all that
// are restored in place. The page comes from a boot that may have been broken, so every
// entry's copy is checked before it is made.
#include <Library/BaseMemoryLib.h>

#include "Kesslow.h"

namespace kesslow {

namespace {

LOCK_BOX_ENTRY *Entry(UINTN Index) {
  return (LOCK_BOX_ENTRY *)(kLockBoxFirstEntry + Index * sizeof(LOCK_BOX_ENTRY));
}

constexpr UINTN kEntryCount = (kLockBoxEntriesEnd - kLockBoxFirstEntry) / sizeof(LOCK_BOX_ENTRY);

BOOLEAN Overlaps(UINT64 Base, UINT64 Size, UINT64 OtherBase, UINT64 OtherSize) {
  return Base < OtherBase + OtherSize && OtherBase < Base + Size ? TRUE : FALSE;
}

// A copy of Size bytes from the entry's copy to Destination that neither wraps round the
// address space nor writes over the storage page itself.
BOOLEAN CopyAllowed(CONST LOCK_BOX_ENTRY &Box, UINT64 Destination) {
  UINT64 Size = Box.Size;
  if (Box.CopyAddress > MAX_UINT64 - Size || Destination > MAX_UINT64 - Size) return FALSE;
  return Overlaps(Destination, Size, kLockBoxPage, kLockBoxPageSize) ? FALSE : TRUE;
}

}  // namespace

VOID LockBoxStorageInitialize() {
  volatile UINT32 *Signature = (volatile UINT32 *)kLockBoxPage;
  if (*Signature != kLockBoxSignature) *Signature = kLockBoxSignature;
}

EFI_STATUS EFIAPI RestoreLockBox(CONST EFI_GUID *Guid, VOID *Buffer, UINTN *Length) {
  DEBUG((DEBUG_VERBOSE, "%a: Guid=%g Buffer=%p\n", "RestoreLockBox", Guid, Buffer));
  if ((Buffer == NULL) != (Length == NULL)) return EFI_INVALID_PARAMETER;
  LOCK_BOX_ENTRY *Found = NULL;
  for (UINTN Index = 0; Index < kEntryCount && Entry(Index)->Size != 0; Index++) {
    if (CompareGuid(&Entry(Index)->Guid, Guid)) {
      Found = Entry(Index);
      break;
    }
  }
  if (Found == NULL) return EFI_NOT_FOUND;
  LOCK_BOX_ENTRY Box;
  MemCopy(&Box, Found, sizeof Box);
  UINT64 Destination;
  if (Buffer == NULL) {
    if ((Box.Attributes & kLockBoxRestoreInPlace) == 0) return EFI_WRITE_PROTECTED;
    Destination = Box.OrigAddress;
  } else {
    UINTN Room = *Length;
    *Length = Box.Size;
    if (Room < Box.Size) return EFI_BUFFER_TOO_SMALL;
    Destination = (UINT64)(UINTN)Buffer;
  }
  if (!CopyAllowed(Box, Destination)) {
    DEBUG((DEBUG_ERROR, "%a: lock box %g of 0x%x bytes from 0x%lx to 0x%lx refused\n", "RestoreLockBox", Guid,
           Box.Size, Box.CopyAddress, Destination));
    return EFI_NOT_FOUND;
  }
  MemCopy((VOID *)(UINTN)Destination, (CONST VOID *)(UINTN)Box.CopyAddress, Box.Size);
  return EFI_SUCCESS;
}

VOID RestoreAllLockBoxInPlace() {
  for (UINTN Index = 0; Index < kEntryCount && Entry(Index)->Size != 0; Index++) {
    LOCK_BOX_ENTRY Box;
    MemCopy(&Box, Entry(Index), sizeof Box);
    if ((Box.Attributes & kLockBoxRestoreInPlace) == 0) continue;
    EFI_GUID Name = Box.Guid;
    if (!CopyAllowed(Box, Box.OrigAddress)) {
      DEBUG((DEBUG_ERROR, "%a: lock box %g refused\n", "RestoreAllLockBoxInPlace", &Name));
      continue;
    }
    DEBUG((DEBUG_VERBOSE, "%a: Guid=%g Buffer=%p\n", "RestoreAllLockBoxInPlace", &Name,
           (VOID *)(UINTN)Box.OrigAddress));
    MemCopy((VOID *)(UINTN)Box.OrigAddress, (CONST VOID *)(UINTN)Box.CopyAddress, Box.Size);
  }
}

}  // namespace kesslow
