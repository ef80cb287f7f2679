// The local APIC timer's divide value, so the APs' timers run like the BSP's.
#include "MpInitLibInternal.h"

extern "C" UINTN EFIAPI ApicTimerDivideValue(UINT32 DivideRegister) {
  UINT32 Power = (((DivideRegister & 3) | ((DivideRegister >> 1) & 4)) + 1) & 7;
  return (UINTN)1 << Power;
}

extern "C" UINT32 EFIAPI ApicTimerDivideRegister(UINTN DivideValue) {
  UINT32 Power = (UINT32)__builtin_ctzll(DivideValue);  // DivideValue = 1 << Power
  UINT32 Code = (Power + 7) & 7;                        // the inverse of the decoding above
  return (Code & 3) | ((Code & 4) << 1);
}
