// The ACPI PM timer: chipset set-up, reads and busy-wait delays.
#include <Library/AcpiTimerLib.h>
#include <Library/IoLib.h>
#include <Library/PciCf8Lib.h>

namespace {

// Stays 0 until the constructor succeeds, so that must run before any read or delay.
UINT16 mTimerPort = 0;

// KeptBits selects what survives of the old base register when PmBase is put in.
struct PmChipset {
  UINT16 HostBridge;
  UINTN PmBaseRegister;
  UINTN EnableRegister;
  UINT8 EnableBit;
  UINT32 PmBase;
  UINT32 KeptBits;
};

constexpr PmChipset kChipsets[] = {
    {0x1237, PCI_LIB_ADDRESS(0, 1, 3, 0x40), PCI_LIB_ADDRESS(0, 1, 3, 0x80), 0x01, 0xB000, 0xFFFF003Fu},
    {0x29C0, PCI_LIB_ADDRESS(0, 31, 0, 0x40), PCI_LIB_ADDRESS(0, 31, 0, 0x44), 0x80, 0x600, 0xFFFF007Fu},
};

}  // namespace

extern "C" {

EFI_STATUS EFIAPI AcpiTimerLibConstructor(VOID) {
  UINT16 HostBridge = PciCfgRead16(PCI_LIB_ADDRESS(0, 0, 0, 2));
  const PmChipset *Chipset = NULL;
  for (const PmChipset &Candidate : kChipsets) {
    if (Candidate.HostBridge == HostBridge) Chipset = &Candidate;
  }
  if (Chipset == NULL) {
    DEBUG(
        (DEBUG_ERROR, "%a: Unknown Host Bridge Device ID: 0x%04x\n", "AcpiTimerLibConstructor", HostBridge));
    ASSERT(FALSE);
    return EFI_UNSUPPORTED;
  }
  // A space already enabled keeps its base. Otherwise the base is written before the enable bit,
  // so that the space does not open at the old address.
  if ((PciCfgRead8(Chipset->EnableRegister) & Chipset->EnableBit) == 0) {
    UINT32 Old = PciCfgRead32(Chipset->PmBaseRegister);
    PciCfgWrite32(Chipset->PmBaseRegister, (Old & Chipset->KeptBits) | Chipset->PmBase);
    PciCfgOr8(Chipset->EnableRegister, Chipset->EnableBit);
  }
  // Reads the register back, so both paths give the port in use: a base of 0xB000 gives 0xB008.
  mTimerPort = (UINT16)((PciCfgRead32(Chipset->PmBaseRegister) & 0xFFFEu) + 8);
  return EFI_SUCCESS;
}

UINT16 EFIAPI AcpiTimerPort(VOID) {
  return mTimerPort;
}

UINT32 EFIAPI AcpiTimerRead(VOID) {
  return PortIn32(mTimerPort);
}

// Corrects for one wrap: 0xFFFFF0 to 0x10 gives 0x20. Longer intervals lose whole multiples of
// 2^24 ticks.
UINT32 EFIAPI AcpiTimerElapsed(UINT32 Start, UINT32 End) {
  INT64 Difference = (INT64)(End & 0xFFFFFFu) - (INT64)(Start & 0xFFFFFFu);
  if (Difference < 0) Difference += 0x1000000;
  return (UINT32)Difference;
}

// The counter is 24 bits wide, so one round waits at most 2^22 ticks: then bit 23 of
// the remaining count turns on exactly when the round's end has passed.
VOID EFIAPI MicroDelay(UINTN MicroSeconds) {
  // The product needs 64 bits: from 1,200 microseconds on it exceeds 32.
  UINT32 Ticks = (UINT32)((UINT64)MicroSeconds * ACPI_TIMER_FREQUENCY / 1000000u);
  UINT32 Rounds = (Ticks >> 22) + 1;
  UINT32 RoundTicks = Ticks & 0x3FFFFFu;
  for (UINT32 Round = 0; Round < Rounds; Round++) {
    UINT32 Start = AcpiTimerRead();
    // Unsigned arithmetic carries the wait across a counter wrap. The bit stays set for 2^23 ticks
    // after the end, so a read must fall within that window.
    while (((RoundTicks + Start - AcpiTimerRead()) & 0x800000u) == 0) {
      CpuPause();
    }
    // The first round takes the remainder and later ones 2^22 ticks: two seconds is 2,964,786 and
    // then 4,194,304.
    RoundTicks = 0x400000u;
  }
}

}  // extern "C"
