// Base routines of the support drivers and the database modules: the table checksum and
// the checked ASCII append.
#pragma once

#include <Base.h>

// The longest ASCII string the checked routines accept.
#define ASCII_STRING_LENGTH_LIMIT 1000000u

extern "C" {
// The byte that makes the 8-bit sum of the buffer zero.
UINT8 EFIAPI TableChecksum8(CONST UINT8 *Buffer, UINTN Length);
// Appends Source to the NUL-terminated Destination of DestinationSize bytes. Each failed
// constraint is an assertion report and its status: a null string, size 0 or above the
// limit EFI_INVALID_PARAMETER; no terminator within the size EFI_BAD_BUFFER_SIZE; no room
// EFI_BUFFER_TOO_SMALL; overlapping ranges EFI_ACCESS_DENIED.
EFI_STATUS EFIAPI AsciiAppendChecked(CHAR8 *Destination, UINTN DestinationSize, CONST CHAR8 *Source);
}
