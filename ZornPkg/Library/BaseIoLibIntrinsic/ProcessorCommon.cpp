// Processor routines built on the flavour's instructions.
#include <Library/ProcessorLib.h>

extern "C" BOOLEAN EFIAPI SetInterruptState(BOOLEAN State) {
  if (State) {
    EnableInterrupts();
  } else {
    DisableInterrupts();
  }
  return State;
}
