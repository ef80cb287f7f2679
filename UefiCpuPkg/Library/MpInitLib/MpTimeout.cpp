// Time-outs of the MP calls in ACPI PM timer ticks; the 24-bit counter wraps every
// 4.7 s, so elapsed time is summed step by step.
#include <Library/AcpiTimerLib.h>

#include "MpInitLibInternal.h"

extern "C" UINT64 EFIAPI MpTimeoutTicksFor(UINTN Microseconds) {
  if (Microseconds == 0) return 0;
  UINT64 Product;
  if (!__builtin_mul_overflow((UINT64)Microseconds, (UINT64)kMpTimerFrequency, &Product)) {
    return Product / 1000000;
  }
  return ((UINT64)Microseconds / 1000000) * kMpTimerFrequency;
}

extern "C" UINT64 EFIAPI MpTimeoutTicks(UINTN Microseconds, UINT64 *Current) {
  if (Microseconds == 0) return 0;
  *Current = AcpiTimerRead();
  return MpTimeoutTicksFor(Microseconds);
}

extern "C" BOOLEAN EFIAPI MpTimeoutStep(UINT64 Now, UINT64 *Current, UINT64 *Total, UINT64 Expected) {
  INT64 Elapsed = (INT64)Now - (INT64)*Current;
  if (Elapsed < 0) Elapsed += 0x1000000;
  *Total += (UINT64)Elapsed;
  *Current = Now;
  return *Total > Expected;
}

extern "C" BOOLEAN EFIAPI MpTimeoutExpired(UINT64 *Current, UINT64 *Total, UINT64 Expected) {
  return MpTimeoutStep(AcpiTimerRead(), Current, Total, Expected);
}
