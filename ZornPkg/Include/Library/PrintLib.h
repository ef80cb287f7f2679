// The formatted print engine and its wrappers. One engine turns a format and an
// argument list into ASCII or UCS-2 text in a caller buffer of bounded size, or only
// counts the characters that text would have.
//
// Conversions: "%" [flags, width, precision in any order] conversion, where the flags
// are "-" (left-justify), "+" and " " (sign prefix), "," (digit grouping), "0" (zero
// fill), "L"/"l" (64-bit argument), a width of digits or "*", and "." with digits or
// "*" for the precision. Conversions: d u x X p a s S c g t r, and any other character
// prints itself ("%%" gives "%"). A line feed of the format becomes CR LF.
#pragma once

#include <Base.h>

// Mode bits of PrintFormatWorker. Without the first two, output and format are ASCII.
#define PRINT_OUTPUT_UCS2 0x0040u
#define PRINT_FORMAT_UCS2 0x0100u
#define PRINT_COUNT_ONLY 0x2000u

// The value buffer of one conversion: digits of a 64-bit value with grouping, and the
// texts of %g, %t and %r.
#define PRINT_VALUE_BUFFER_SIZE 38
// FormatDecimalField's buffer: the longest signed 64-bit decimal and its terminator.
#define PRINT_DECIMAL_FIELD_SIZE 21
// WideFormatFromAscii's buffer, in bytes.
#define PRINT_WIDE_FIXED_BUFFER_SIZE 32

extern "C" {
// Buffer: output (may be null when counting); BufferSize: characters of the output
// kind, terminator included (the last place is always kept for it). Returns the
// characters written or counted without the terminator; 0 on a refused call.
UINTN EFIAPI PrintFormatWorker(VOID *Buffer, UINTN BufferSize, UINTN Flags, CONST VOID *Format,
                               VA_LIST Marker);

// UCS-2 output from a UCS-2 format; BufferSize in bytes.
UINTN EFIAPI WideFormatToBuffer(CHAR16 *StartOfBuffer, UINTN BufferSize, CONST CHAR16 *FormatString,
                                VA_LIST Marker);
UINTN EFIAPI WideFormat(CHAR16 *StartOfBuffer, UINTN BufferSize, CONST CHAR16 *FormatString, ...);
// ASCII output from an ASCII format; BufferSize in characters.
UINTN EFIAPI AsciiFormatInto(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, ...);
// The same, used by the engine for the texts of %g, %t and %r.
UINTN EFIAPI AsciiFormatValue(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, ...);

// Formats into a buffer of PRINT_VALUE_BUFFER_SIZE characters (the size is fixed) with
// the engine's Flags.
UINTN EFIAPI FormatIntoValueBuffer(CHAR8 *Buffer, UINTN Flags, CONST CHAR8 *Format, ...);
// Formats an ASCII format into a UCS-2 buffer of PRINT_WIDE_FIXED_BUFFER_SIZE bytes (16
// characters, the size is fixed); Buffer must be 2-byte aligned.
UINTN EFIAPI WideFormatFromAscii(CHAR16 *Buffer, CONST CHAR8 *Format, ...);

// Writes Value in decimal ("-" first when negative) with its terminator into a buffer
// of PRINT_DECIMAL_FIELD_SIZE characters.
EFI_STATUS EFIAPI FormatDecimalField(CHAR16 *Buffer, INT64 Value);
// Writes a zero byte, then the digits of Value from least to most significant; returns
// the address of the most significant digit. Radix 10 or 16.
CHAR8 *EFIAPI ValueToDigitsReversed(CHAR8 *Buffer, UINT64 Value, UINTN Radix);
// Writes Character Count times from Position, never at or beyond End; Increment is the
// bytes per output character (1 or 2; the high byte is written only for 2). Returns the
// new position.
CHAR8 *EFIAPI FillPrintBuffer(CHAR8 *Position, CHAR8 *End, INTN Count, UINTN Character, UINTN Increment);
}
