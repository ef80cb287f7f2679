// Checked 32-bit register access: a misaligned address is a caller's fault.
#include <Library/IoLib.h>

#include "CpuInstructions.h"

extern "C" {

UINT32 EFIAPI MmioLoad32(UINTN Address) {
  ASSERT((Address & 3) == 0);
  return MmioLoadInstruction32(Address);
}

UINT32 EFIAPI MmioStore32(UINTN Address, UINT32 Value) {
  ASSERT((Address & 3) == 0);
  MmioStoreInstruction32(Address, Value);
  return Value;
}

UINT32 EFIAPI PortIn32(UINTN Port) {
  ASSERT((Port & 3) == 0);
  return IoRead32(Port);
}

UINT32 EFIAPI PortOut32(UINTN Port, UINT32 Value) {
  ASSERT((Port & 3) == 0);
  return IoWrite32(Port, Value);
}

}  // extern "C"
