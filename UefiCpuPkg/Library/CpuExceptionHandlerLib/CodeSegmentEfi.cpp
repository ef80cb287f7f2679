/*
 * Reads the code segment selector the processor is running on.
 */
#include "ExceptionInternal.h"

UINT16 ExceptionCodeSegment(VOID) {
  UINT16 Selector;
  __asm__ __volatile__("mov %%cs, %0" : "=r"(Selector));
  return Selector;
}
