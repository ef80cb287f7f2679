// Values at addresses of any alignment, and byte order.
#pragma once

#include <Base.h>

extern "C" {
// Dereferencing a misaligned pointer is undefined in C++, so packed fields are read through these.
UINT16 EFIAPI LoadU16Unaligned(CONST UINT16 *Address);
UINT16 EFIAPI StoreU16Unaligned(UINT16 *Address, UINT16 Value);
UINT32 EFIAPI LoadU32Unaligned(CONST UINT32 *Address);
UINT32 EFIAPI StoreU32Unaligned(UINT32 *Address, UINT32 Value);
UINT64 EFIAPI LoadU64Unaligned(CONST UINT64 *Address);
UINT64 EFIAPI StoreU64Unaligned(UINT64 *Address, UINT64 Value);

// Swapping twice restores the value: 0x1234 becomes 0x3412 and back.
UINT16 EFIAPI Endian16Swap(UINT16 Value);
UINT32 EFIAPI Endian32Swap(UINT32 Value);
UINT64 EFIAPI Endian64Swap(UINT64 Value);
}
