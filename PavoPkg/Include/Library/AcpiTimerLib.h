// The ACPI power-management timer of the guest's chipset: a 3,579,545 Hz counter that
// is 24 bits wide, read through the PM I/O space the constructor enables.
#pragma once

#include <Uefi.h>

#define ACPI_TIMER_FREQUENCY 3579545u
// Ten seconds of timer ticks: how long a spin lock may be waited for.
#define ACPI_TIMER_SPIN_LOCK_TIMEOUT 35795450u

extern "C" {
// Finds the chipset from the host bridge's device id, enables its PM I/O space when it
// is off, and records the timer port. An unknown host bridge stops the image.
EFI_STATUS EFIAPI AcpiTimerLibConstructor(VOID);
// The port the constructor found (PM base + 8); 0 before it ran.
UINT16 EFIAPI AcpiTimerPort(VOID);
UINT32 EFIAPI AcpiTimerRead(VOID);
// Ticks elapsed from Start to End on the 24-bit counter.
UINT32 EFIAPI AcpiTimerElapsed(UINT32 Start, UINT32 End);
VOID EFIAPI MicroDelay(UINTN MicroSeconds);
}
