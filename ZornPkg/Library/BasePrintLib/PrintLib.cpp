// The usual entry points of the print engine.
#include <Library/BaseLib.h>
#include <Library/PrintLib.h>

extern "C" {

UINTN EFIAPI WideFormatToBuffer(CHAR16 *StartOfBuffer, UINTN BufferSize, CONST CHAR16 *FormatString,
                                VA_LIST Marker) {
  ASSERT(((UINTN)StartOfBuffer & BIT0) == 0);
  ASSERT(((UINTN)FormatString & BIT0) == 0);
  // BufferSize is in bytes here but in characters for the worker: 10 bytes become 5 characters,
  // four of text and the terminator. An odd last byte goes unused.
  return PrintFormatWorker(StartOfBuffer, BufferSize / sizeof(CHAR16), PRINT_OUTPUT_UCS2 | PRINT_FORMAT_UCS2,
                           FormatString, Marker);
}

UINTN EFIAPI WideFormat(CHAR16 *StartOfBuffer, UINTN BufferSize, CONST CHAR16 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Length = WideFormatToBuffer(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Length;
}

UINTN EFIAPI AsciiFormatInto(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Length = PrintFormatWorker(StartOfBuffer, BufferSize, 0, FormatString, Marker);
  VA_END(Marker);
  return Length;
}

// The %g, %t and %r conversions of the engine build their texts through this call, so it runs
// nested inside an outer print.
UINTN EFIAPI AsciiFormatValue(CHAR8 *StartOfBuffer, UINTN BufferSize, CONST CHAR8 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Length = PrintFormatWorker(StartOfBuffer, BufferSize, 0, FormatString, Marker);
  VA_END(Marker);
  return Length;
}

EFI_STATUS EFIAPI FormatDecimalField(CHAR16 *Buffer, INT64 Value) {
  CHAR8 Digits[PRINT_VALUE_BUFFER_SIZE];
  BOOLEAN Negative = (BOOLEAN)(Value < 0);
  // Negating as unsigned keeps the lowest INT64 exact: its magnitude 9223372036854775808 does not
  // fit in INT64.
  UINT64 Magnitude = Negative ? 0 - (UINT64)Value : (UINT64)Value;
  CHAR8 *MostSignificant = ValueToDigitsReversed(Digits, Magnitude, 10);
  // Digits, sign and terminator: the lowest INT64 needs 19 + 1 + 1 = 21. The test comes before the
  // first store, so a failure leaves Buffer untouched.
  UINTN Needed = (UINTN)(MostSignificant - Digits) + (Negative ? 1 : 0) + 1;
  if (Needed > PRINT_DECIMAL_FIELD_SIZE) {
    ReportAssertionAndHalt(__FILE__, __LINE__, "(Needed <= 21)");
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Negative) {
    *Buffer++ = u'-';
  }
  // The digits lie in reverse, so walking down from the top one ends at the NUL in Digits[0].
  while (*MostSignificant != 0) {
    *Buffer++ = (CHAR16)*MostSignificant--;
  }
  *Buffer = 0;
  return EFI_SUCCESS;
}

}  // extern "C"
