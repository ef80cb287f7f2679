/*
 * Turns an exception vector number into the text shown in the dump, using a fixed table and a
 * fallback for numbers past its end.
 */
#include "ExceptionInternal.h"

namespace {

// Indexed by vector, so the order matters and 15 needs its placeholder; the 22 entries cover 0 to
// 21.
CONST CHAR8 *CONST kNames[] = {
    "#DE - Divide Error",
    "#DB - Debug",
    "NMI Interrupt",
    "#BP - Breakpoint",
    "#OF - Overflow",
    "#BR - BOUND Range Exceeded",
    "#UD - Invalid Opcode",
    "#NM - Device Not Available",
    "#DF - Double Fault",
    "Coprocessor Segment Overrun",
    "#TS - Invalid TSS",
    "#NP - Segment Not Present",
    "#SS - Stack Fault Fault",
    "#GP - General Protection",
    "#PF - Page-Fault",
    "Reserved",
    "#MF - x87 FPU Floating-Point Error",
    "#AC - Alignment Check",
    "#MC - Machine-Check",
    "#XM - SIMD floating-point",
    "#VE - Virtualization",
    "#CP - Control Protection",
};

}  // namespace

CONST CHAR8 *ExceptionName(UINTN Vector) {
  return Vector < sizeof kNames / sizeof kNames[0] ? kNames[Vector] : "Reserved";
}
