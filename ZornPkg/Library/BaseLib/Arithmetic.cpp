/*
 * Integer helpers that give a fixed result where the bare operation would be undefined. The
 * power-of-two functions build on the highest-bit ones. The shift, division and sum report bad
 * arguments through ASSERT and then return 0, so the result is still defined when ASSERT returns.
 */
#include <Library/BaseLib/Arithmetic.h>

extern "C" {

INTN EFIAPI HighestBit32(UINT32 Operand) {
  // Zero is handled first because __builtin_clz is undefined for it. For 0x50 there are 25 leading
  // zeros, so the result is 6.
  return Operand == 0 ? -1 : (INTN)(31 - __builtin_clz(Operand));
}

INTN EFIAPI HighestBit64(UINT64 Operand) {
  return Operand == 0 ? -1 : (INTN)(63 - __builtin_clzll(Operand));
}

UINT32 EFIAPI GetPowerOfTwo32(UINT32 Operand) {
  // Rounds down to a power of two: 0x50 gives 0x40, and a power of two gives itself.
  return Operand == 0 ? 0 : 1u << HighestBit32(Operand);
}

UINT64 EFIAPI GetPowerOfTwo64(UINT64 Operand) {
  return Operand == 0 ? 0 : 1ull << HighestBit64(Operand);
}

UINT64 EFIAPI RShiftU64(UINT64 Operand, UINTN Count) {
  ASSERT(Count < 64);
  // Shifting a 64-bit value by 64 or more is undefined in C++, hence the second test.
  return Count < 64 ? Operand >> Count : 0;
}

UINT64 EFIAPI DivU64x64Remainder(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder) {
  ASSERT(Divisor != 0);
  if (Divisor == 0) {
    if (Remainder != NULL) *Remainder = 0;
    return 0;
  }
  if (Remainder != NULL) *Remainder = Dividend % Divisor;
  return Dividend / Divisor;
}

// Length is in bytes: 12 adds three elements. The sum wraps modulo 2^32, and a length of 0 gives
// 0, the same value as a refused call.
UINT32 EFIAPI Sum32(CONST UINT32 *Buffer, UINTN Length) {
  ASSERT(Buffer != NULL);
  ASSERT(((UINTN)Buffer & 3) == 0);
  ASSERT((Length & 3) == 0);
  ASSERT(Length <= (MAX_ADDRESS - (UINTN)Buffer + 1));
  if (Buffer == NULL || ((UINTN)Buffer & 3) != 0 || (Length & 3) != 0 ||
      Length > MAX_ADDRESS - (UINTN)Buffer + 1) {
    return 0;
  }
  UINT32 Sum = 0;
  for (UINTN Index = 0; Index < Length / 4; Index++) Sum += Buffer[Index];
  return Sum;
}

}  // extern "C"
