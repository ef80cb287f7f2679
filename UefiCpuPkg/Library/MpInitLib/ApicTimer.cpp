// The local APIC timer's divide value, so the APs' timers run like the BSP's.
#include "MpInitLibInternal.h"

extern "C" UINTN EFIAPI ApicTimerDivideValue(UINT32 DivideRegister) {
  UINT32 Power = (((DivideRegister & 3) | ((DivideRegister >> 1) & 4)) + 1) & 7;
  return (UINTN)1 << Power;
}
