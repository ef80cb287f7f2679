// GUID comparison and copy, as two 64-bit halves read without alignment requirements.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>

extern "C" {

BOOLEAN EFIAPI CompareGuid(CONST EFI_GUID *Guid1, CONST EFI_GUID *Guid2) {
  CONST UINT64 *A = (CONST UINT64 *)(CONST VOID *)Guid1;
  CONST UINT64 *B = (CONST UINT64 *)(CONST VOID *)Guid2;
  // A + 1 is eight bytes on, the GUID's second half; it is read only when the first halves match.
  return (BOOLEAN)(LoadU64Unaligned(A) == LoadU64Unaligned(B) &&
                   LoadU64Unaligned(A + 1) == LoadU64Unaligned(B + 1));
}

EFI_GUID *EFIAPI GuidCopy(EFI_GUID *Destination, CONST EFI_GUID *Source) {
  UINT64 *To = (UINT64 *)(VOID *)Destination;
  CONST UINT64 *From = (CONST UINT64 *)(CONST VOID *)Source;
  StoreU64Unaligned(To, LoadU64Unaligned(From));
  // The first half is already stored here, so a destination starting inside the source would have
  // changed the half still to be read.
  StoreU64Unaligned(To + 1, LoadU64Unaligned(From + 1));
  return Destination;
}

}  // extern "C"
