// Loads and stores at any alignment, and byte swaps.
#include <Library/BaseLib.h>

namespace {

// T is deduced from the pointer, so each exported wrapper moves exactly the width of its own type.
template <typename T>
T Load(CONST T *Address) {
  ASSERT(Address != NULL);
  T Value;
  // The byte copy assumes no alignment, whereas dereferencing Address would be undefined for a
  // misaligned pointer.
  __builtin_memcpy(&Value, Address, sizeof(T));
  return Value;
}

template <typename T>
T Store(T *Address, T Value) {
  ASSERT(Address != NULL);
  __builtin_memcpy(Address, &Value, sizeof(T));
  // Returns the argument, not a second read of memory.
  return Value;
}

}  // namespace

extern "C" {

UINT16 EFIAPI LoadU16Unaligned(CONST UINT16 *Address) { return Load(Address); }
UINT16 EFIAPI StoreU16Unaligned(UINT16 *Address, UINT16 Value) { return Store(Address, Value); }
UINT32 EFIAPI LoadU32Unaligned(CONST UINT32 *Address) { return Load(Address); }
UINT32 EFIAPI StoreU32Unaligned(UINT32 *Address, UINT32 Value) { return Store(Address, Value); }
UINT64 EFIAPI LoadU64Unaligned(CONST UINT64 *Address) { return Load(Address); }
UINT64 EFIAPI StoreU64Unaligned(UINT64 *Address, UINT64 Value) { return Store(Address, Value); }

// The bytes change places whatever the host order, and a second swap restores the value.
UINT16 EFIAPI Endian16Swap(UINT16 Value) { return __builtin_bswap16(Value); }
UINT32 EFIAPI Endian32Swap(UINT32 Value) { return __builtin_bswap32(Value); }
UINT64 EFIAPI Endian64Swap(UINT64 Value) { return __builtin_bswap64(Value); }

}  // extern "C"
