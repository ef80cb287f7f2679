// A small ASCII formatter for debug text: %a %s %c %d %u %x %X %p %r with the L/l
// size flag, a width and zero fill. A line feed becomes CR LF.
#include "DebugFormat.h"

namespace {

// Formats debug text into a caller's buffer. DebugFormatAscii walks the format once, collects the
// flags and width after each percent sign, and sends text and digits through PutText and PutNumber
// to a single OutputCursor. The cursor makes the line ends and drops what does not fit, so the
// returned length is what was stored, not what the full text would need. DebugFormatAsciiArgs is
// the variadic entry to the same path.
struct OutputCursor {
  CHAR8 *Buffer;
  UINTN Capacity;  // characters, terminator excluded
  UINTN Length;
  BOOLEAN LastWasCarriageReturn;

  VOID PutRaw(CHAR8 Character) {
    if (Length < Capacity) {
      Buffer[Length++] = Character;
    }
  }

  // Line ends: LF gives CR LF; CR LF and LF CR each give one CR LF.
  VOID Put(CHAR8 Character) {
    if (Character == '\n') {
      // A CR just before has already been stored, so only the LF is missing.
      if (!LastWasCarriageReturn) {
        PutRaw('\r');
      }
      PutRaw('\n');
      LastWasCarriageReturn = FALSE;
      return;
    }
    // The CR of an LF CR pair is dropped, because the LF has already produced a complete CR LF.
    if (Character == '\r' && Length > 0 && Buffer[Length - 1] == '\n') {
      return;
    }
    LastWasCarriageReturn = (BOOLEAN)(Character == '\r');
    PutRaw(Character);
  }
};

struct StatusName {
  EFI_STATUS Status;
  CONST CHAR8 *Name;
};

CONST StatusName kStatusNames[] = {
    {EFI_SUCCESS, "Success"},
    {EFI_LOAD_ERROR, "Load Error"},
    {EFI_INVALID_PARAMETER, "Invalid Parameter"},
    {EFI_UNSUPPORTED, "Unsupported"},
    {EFI_BAD_BUFFER_SIZE, "Bad Buffer Size"},
    {EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
    {EFI_NOT_READY, "Not Ready"},
    {EFI_DEVICE_ERROR, "Device Error"},
    {EFI_WRITE_PROTECTED, "Write Protected"},
    {EFI_OUT_OF_RESOURCES, "Out of Resources"},
    {EFI_NOT_FOUND, "Not Found"},
    {EFI_ACCESS_DENIED, "Access Denied"},
    {EFI_TIMEOUT, "Time out"},
    {EFI_NOT_STARTED, "Not started"},
    {EFI_ALREADY_STARTED, "Already started"},
    {EFI_ABORTED, "Aborted"},
};

VOID PutText(OutputCursor &Out, CONST CHAR8 *Text, UINTN Width, BOOLEAN LeftJustify) {
  if (Text == NULL) {
    Text = "<null string>";
  }
  UINTN Length = 0;
  while (Text[Length] != '\0') {
    Length++;
  }
  // Of the two padding loops at most one runs, depending on LeftJustify. Text longer than the
  // width is printed whole.
  for (UINTN Pad = Length; !LeftJustify && Pad < Width; Pad++) Out.Put(' ');
  for (UINTN Index = 0; Index < Length; Index++) Out.Put(Text[Index]);
  for (UINTN Pad = Length; LeftJustify && Pad < Width; Pad++) Out.Put(' ');
}

VOID PutNumber(OutputCursor &Out, UINT64 Value, UINT32 Radix, BOOLEAN Negative, UINTN Width,
               BOOLEAN ZeroFill) {
  // The longest case is a 64-bit value in decimal, 20 digits, so 24 places are enough for radix 10
  // and 16.
  CHAR8 Digits[24];
  UINTN Count = 0;
  // The body runs at least once so that 0 prints as one digit. Digits come out lowest first and
  // are sent in reverse at the end.
  do {
    Digits[Count++] = "0123456789ABCDEF"[Value % Radix];
    Value /= Radix;
  } while (Value != 0);
  UINTN Total = Count + (Negative ? 1 : 0);
  // The sign goes before zeros but after spaces: -42 in a width of 5 gives -0042 or, without zero
  // fill, two spaces and -42.
  if (Negative && ZeroFill) Out.Put('-');
  for (UINTN Pad = Total; Pad < Width; Pad++) Out.Put(ZeroFill ? '0' : ' ');
  if (Negative && !ZeroFill) Out.Put('-');
  while (Count > 0) Out.Put(Digits[--Count]);
}

}  // namespace

UINTN DebugFormatAscii(CHAR8 *Buffer, UINTN BufferSize, CONST CHAR8 *Format, VA_LIST Marker) {
  if (Buffer == NULL || BufferSize == 0 || Format == NULL) {
    return 0;
  }
  // One place is held back for the terminator. A size of 0 was refused above, since subtracting 1
  // from it would wrap to a huge capacity.
  OutputCursor Out = {Buffer, BufferSize - 1, 0, FALSE};
  for (; *Format != '\0'; Format++) {
    if (*Format != '%') {
      Out.Put(*Format);
      continue;
    }
    BOOLEAN Long = FALSE, ZeroFill = FALSE, LeftJustify = FALSE;
    UINTN Width = 0;
    for (Format++;; Format++) {
      if (*Format == 'L' || *Format == 'l') {
        Long = TRUE;
      } else if (*Format == '-') {
        LeftJustify = TRUE;
      } else if (*Format == '0' && Width == 0) {
        ZeroFill = TRUE;
      } else if (*Format >= '0' && *Format <= '9') {
        Width = Width * 10 + (UINTN)(*Format - '0');
      } else {
        break;
      }
    }
    switch (*Format) {
      case '\0':
        // The format ended inside a conversion. Returning here matters, because the loop's
        // increment would step past the terminator.
        return Out.Buffer[Out.Length] = '\0', Out.Length;
      case 'a':
        PutText(Out, VA_ARG(Marker, CONST CHAR8 *), Width, LeftJustify);
        break;
      case 'c':
        Out.Put((CHAR8)VA_ARG(Marker, UINTN));
        break;
      case 'd': {
        // Without the size flag only the low 32 bits count, and they are sign-extended, so
        // 0xFFFFFFFF prints as -1.
        INT64 Value = Long ? (INT64)VA_ARG(Marker, UINT64) : (INT64)(INT32)VA_ARG(Marker, UINTN);
        BOOLEAN Negative = (BOOLEAN)(Value < 0);
        // Subtracting in unsigned arithmetic also gives the right magnitude for the lowest INT64,
        // where a signed negation would overflow.
        PutNumber(Out, Negative ? (UINT64)0 - (UINT64)Value : (UINT64)Value, 10, Negative, Width, ZeroFill);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        UINT64 Value = Long ? VA_ARG(Marker, UINT64) : (UINT64)(UINT32)VA_ARG(Marker, UINTN);
        // X always fills with zeros: %8X of 31 gives 0000001F, while %8x pads with spaces.
        PutNumber(Out, Value, *Format == 'u' ? 10 : 16, FALSE, Width,
                  (BOOLEAN)(ZeroFill || *Format == 'X'));
        break;
      }
      case 'p':
        PutNumber(Out, (UINT64)(UINTN)VA_ARG(Marker, VOID *), 16, FALSE, Width, TRUE);
        break;
      case 'r': {
        EFI_STATUS Status = VA_ARG(Marker, EFI_STATUS);
        CONST CHAR8 *Name = NULL;
        for (CONST StatusName &Entry : kStatusNames) {
          if (Entry.Status == Status) Name = Entry.Name;
        }
        if (Name != NULL) {
          PutText(Out, Name, Width, LeftJustify);
        } else {
          // A status without a name is shown as the low 32 bits in eight digits, so the error bit
          // at the top of a 64-bit status is not printed.
          PutNumber(Out, (UINT32)Status, 16, FALSE, 8, TRUE);
        }
        break;
      }
      default:
        // Prints %% as a percent sign and an unknown letter as itself, taking no argument, so the
        // later conversions stay in step.
        Out.Put(*Format);
        break;
    }
  }
  Out.Buffer[Out.Length] = '\0';
  return Out.Length;
}

UINTN EFIAPI DebugFormatAsciiArgs(CHAR8 *Buffer, UINTN BufferSize, CONST CHAR8 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Length = DebugFormatAscii(Buffer, BufferSize, Format, Marker);
  VA_END(Marker);
  return Length;
}
