// The formatter behind debug messages and assertion reports.
#pragma once

#include <Base.h>

// Formats into an ASCII buffer of BufferSize characters (terminator included) and
// returns the number of characters written without the terminator.
UINTN DebugFormatAscii(CHAR8 *Buffer, UINTN BufferSize, CONST CHAR8 *Format, VA_LIST Marker);
UINTN EFIAPI DebugFormatAsciiArgs(CHAR8 *Buffer, UINTN BufferSize, CONST CHAR8 *Format, ...);
