// The memory routines the compiler may call for structure copies and initialisers.
// A freestanding PE image has no C library to take them from.
#include <Base.h>

extern "C" {

void *memcpy(void *Destination, const void *Source, size_t Length) {
  void *Result = Destination;
  __asm__ __volatile__("cld; rep movsb" : "+D"(Destination), "+S"(Source), "+c"(Length) : : "memory");
  return Result;
}

void *memmove(void *Destination, const void *Source, size_t Length) {
  unsigned char *To = (unsigned char *)Destination;
  const unsigned char *From = (const unsigned char *)Source;
  if (To == From || Length == 0) {
    return Destination;
  }
  if (From < To && From + Length > To) {
    // Overlap with the source below: copy from the end.
    while (Length-- > 0) {
      To[Length] = From[Length];
    }
    return Destination;
  }
  return memcpy(Destination, Source, Length);
}

void *memset(void *Buffer, int Value, size_t Length) {
  void *Result = Buffer;
  __asm__ __volatile__("cld; rep stosb" : "+D"(Buffer), "+c"(Length) : "a"(Value) : "memory");
  return Result;
}

int memcmp(const void *First, const void *Second, size_t Length) {
  const unsigned char *A = (const unsigned char *)First;
  const unsigned char *B = (const unsigned char *)Second;
  for (size_t Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      return (int)A[Index] - (int)B[Index];
    }
  }
  return 0;
}

}  // extern "C"
