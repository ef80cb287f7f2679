// Console printing and building formatted strings in pool memory.
#pragma once

#include <Uefi.h>

// The most UCS-2 characters that one PrintToConsole call prints; longer text is cut.
#define PRINT_TO_CONSOLE_MAX_CHARACTERS 8000

extern "C" {
// Formats and writes the text to the system table's console output. Returns the
// characters printed, or 0 when OutputString fails.
UINTN EFIAPI PrintToConsole(CONST CHAR16 *Format, ...);

// A new pool string: String (may be null) followed by the formatted text; null when
// pool memory runs out. String is neither changed nor freed.
CHAR16 *EFIAPI AppendFormatted(CHAR16 *String, CONST CHAR16 *Format, ...);
CHAR16 *EFIAPI AppendFormattedList(CHAR16 *String, CONST CHAR16 *Format, VA_LIST Marker);
}
