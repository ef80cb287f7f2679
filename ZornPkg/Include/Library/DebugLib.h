// Debug messages and assertion reports on the hypervisor's debug console (port 0x402).
// ASSERT, ASSERT_EFI_ERROR and DEBUG themselves are in Base.h.
#pragma once

#include <Base.h>

#define DEBUG_PORT_ADDRESS 0x402
#define DEBUG_PORT_ANSWER 0xE9
// Messages and reports are formatted into a buffer of this many characters, so at most
// one less reaches the port.
#define DEBUG_MESSAGE_BUFFER_SIZE 256

extern "C" {
// TRUE when the debug port answered the image's single probe.
BOOLEAN EFIAPI DebugPortPresent(VOID);
VOID EFIAPI DebugPortPrint(CONST CHAR8 *Format, VA_LIST Marker);

// How an image stops after an assertion report: the shell traps into a debugger with a
// breakpoint; every other image halts in an endless loop. Images that want the trap set
// this before their first assertion can fire.
extern BOOLEAN gAssertStopsWithBreakpoint;
}
