// Decimal and hexadecimal text of a number, optionally padded with zeros.
#include <Library/BootManagerRoutines.h>

namespace {

// Turns a signed 64-bit value into text: digits are collected backwards in a local array, then
// sign, zeros and digits go forward into the caller's buffer. The size is checked before the first
// write, so a failing call leaves the buffer as it was.
constexpr UINTN kMaxBufferSize = 2000001;
constexpr UINTN kDefaultWidth = 37;

}  // namespace

extern "C" EFI_STATUS EFIAPI WideNumberToText(CHAR16 *Buffer, UINTN BufferSize, UINTN Flags, INT64 Value,
                                              UINTN Width) {
  ASSERT(Buffer != NULL && ((UINTN)Buffer & 1) == 0 && BufferSize <= kMaxBufferSize);
  if (Buffer == NULL || ((UINTN)Buffer & 1) != 0 || BufferSize > kMaxBufferSize) return EFI_INVALID_PARAMETER;
  if (Width == 0) {
    Width = kDefaultWidth;
    Flags &= ~(UINTN)NUMBER_TEXT_PREFIX_ZERO;
  }
  BOOLEAN Hex = (Flags & NUMBER_TEXT_RADIX_HEX) != 0;
  UINT64 Magnitude = (UINT64)Value;
  BOOLEAN Negative = FALSE;
  if (!Hex && Value < 0) {
    Negative = TRUE;
    // Unsigned negation also works for INT64_MIN, whose magnitude does not fit INT64.
    Magnitude = 0 - (UINT64)Value;
  }
  // Digits, least significant first.
  CHAR16 Digits[kDefaultWidth + 2];
  UINTN Count = 0;
  // Runs at least once, so 0 gives one digit.
  do {
    UINTN Digit = Hex ? (UINTN)(Magnitude & 0xF) : (UINTN)(Magnitude % 10);
    Digits[Count++] = (CHAR16)(Digit < 10 ? u'0' + Digit : u'A' + Digit - 10);
    Magnitude = Hex ? Magnitude >> 4 : Magnitude / 10;
  } while (Magnitude != 0);
  UINTN Length = Count + (Negative ? 1 : 0);
  UINTN Padding = 0;
  // The sign counts as width: -5 in width 4 has length 2 and gets two zeros.
  if ((Flags & NUMBER_TEXT_PREFIX_ZERO) != 0 && Length < Width) Padding = Width - Length;
  // In bytes with the terminator: (2 + 2 + 1) * 2 = 10 for that example.
  UINTN Needed = (Length + Padding + 1) * sizeof(CHAR16);
  ASSERT(Needed <= BufferSize);
  if (Needed > BufferSize) return EFI_BUFFER_TOO_SMALL;
  UINTN At = 0;
  if (Negative) Buffer[At++] = u'-';
  for (UINTN Index = 0; Index < Padding; Index++) Buffer[At++] = u'0';
  while (Count != 0) Buffer[At++] = Digits[--Count];
  Buffer[At] = 0;
  return EFI_SUCCESS;
}
