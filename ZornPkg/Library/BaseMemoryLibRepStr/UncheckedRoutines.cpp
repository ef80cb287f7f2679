// Copy and fill without range assertions, for code that has checked its ranges itself or
// cannot report an assertion (the pre-memory services table's CopyMem, packet paths).
#include <Library/BaseMemoryLib.h>

extern "C" {

VOID *EFIAPI MemCopyUnchecked(VOID *Destination, CONST VOID *Source, UINTN Length) {
  if (Length == 0 || Destination == Source) {
    return Destination;
  }
  UINT8 *To = (UINT8 *)Destination;
  CONST UINT8 *From = (CONST UINT8 *)Source;
  if (From < To && (UINTN)(To - From) < Length) {
    // The destination starts inside the source: copy from the last byte down, so that
    // every byte is read before it is overwritten.
    for (UINTN Index = Length; Index > 0; Index--) {
      To[Index - 1] = From[Index - 1];
    }
    return Destination;
  }
  UINTN Index = 0;
  for (; Index + sizeof(UINT64) <= Length; Index += sizeof(UINT64)) {
    UINT64 Word;
    __builtin_memcpy(&Word, From + Index, sizeof(Word));
    __builtin_memcpy(To + Index, &Word, sizeof(Word));
  }
  for (; Index < Length; Index++) {
    To[Index] = From[Index];
  }
  return Destination;
}

VOID *EFIAPI MemFill16Unchecked(VOID *Buffer, UINTN Count, UINT16 Value) {
  VOID *Cursor = Buffer;
  __asm__ __volatile__("cld; rep stosw" : "+D"(Cursor), "+c"(Count) : "a"(Value) : "memory");
  return Buffer;
}

}  // extern "C"
