// Builds of the print engine with the buffer size fixed: the 38-byte value buffer of the
// GUID, time and status texts, and a 16-character UCS-2 buffer from an ASCII format.
#include <Library/BaseLib.h>
#include <Library/PrintLib.h>

extern "C" {

UINTN EFIAPI FormatIntoValueBuffer(CHAR8 *Buffer, UINTN Flags, CONST CHAR8 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Length = PrintFormatWorker(Buffer, PRINT_VALUE_BUFFER_SIZE, Flags, Format, Marker);
  VA_END(Marker);
  return Length;
}

UINTN EFIAPI WideFormatFromAscii(CHAR16 *Buffer, CONST CHAR8 *Format, ...) {
  ASSERT(((UINTN)Buffer & BIT0) == 0);
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Length = PrintFormatWorker(Buffer, PRINT_WIDE_FIXED_BUFFER_SIZE / sizeof(CHAR16), PRINT_OUTPUT_UCS2,
                                   Format, Marker);
  VA_END(Marker);
  return Length;
}
}
