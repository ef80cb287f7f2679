// Bit, shift, division and checksum arithmetic of the pre-memory CPU and platform
// modules.
#pragma once

#include <Base.h>

extern "C" {
// The index of the highest set bit; -1 for 0.
INTN EFIAPI HighestBit32(UINT32 Operand);
INTN EFIAPI HighestBit64(UINT64 Operand);
// The largest power of two not above Operand; 0 for 0.
UINT32 EFIAPI GetPowerOfTwo32(UINT32 Operand);
UINT64 EFIAPI GetPowerOfTwo64(UINT64 Operand);
// A Count of 64 or more is an assertion ("Count < 64") and gives 0.
UINT64 EFIAPI RShiftU64(UINT64 Operand, UINTN Count);
// A zero divisor is an assertion ("Divisor != 0") and gives 0 with remainder 0.
UINT64 EFIAPI DivU64x64Remainder(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder);
// The sum of Length / 4 UINT32 words; Buffer and Length must be multiples of 4 and the
// range must not wrap the address space (assertions, then 0).
UINT32 EFIAPI Sum32(CONST UINT32 *Buffer, UINTN Length);
}
