// The formatted print engine. One template walks the format for each pair of format
// and output kinds; counting runs the same walk with a sink that only adds up.
#include <Library/BaseLib.h>
#include <Library/PrintLib.h>
#include <Uefi/UefiBaseType.h>

namespace {

// Both %x and %X draw on this table, so hex digits come out in upper case either way.
CONST CHAR8 kHexDigits[] = "0123456789ABCDEF";

// "%r" names: warnings by value, errors by value with the top bit set.
CONST CHAR8 *CONST kWarningNames[] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
};
CONST CHAR8 *CONST kErrorNames[] = {
    NULL,
    "Load Error",
    "Invalid Parameter",
    "Unsupported",
    "Bad Buffer Size",
    "Buffer Too Small",
    "Not Ready",
    "Device Error",
    "Write Protected",
    "Out of Resources",
    "Volume Corrupt",
    "Volume Full",
    "No Media",
    "Media changed",
    "Not Found",
    "Access Denied",
    "No Response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP Error",
    "TFTP Error",
    "Protocol Error",
    "Incompatible Version",
    "Security Violation",
    "CRC Error",
    "End of Media",
    "Reserved (29)",
    "Reserved (30)",
    "End of File",
    "Invalid Language",
    "Compromised Data",
};

// Gives NULL for a status without a name, which makes %r print the number instead. An error code
// of 0 also ends there through the NULL in slot 0; with the top bit set, 14 gives "Not Found".
CONST CHAR8 *StatusName(EFI_STATUS Status) {
  if (EFI_ERROR(Status)) {
    UINTN Code = Status & ~MAX_BIT;
    return Code < ARRAY_SIZE(kErrorNames) ? kErrorNames[Code] : NULL;
  }
  return Status < ARRAY_SIZE(kWarningNames) ? kWarningNames[Status] : NULL;
}

// Output into a buffer; End is the terminator's place, never written by the text.
template <typename OutChar>
struct BufferSink {
  OutChar *Start;
  OutChar *Position;
  OutChar *End;

  BOOLEAN Full() const { return (BOOLEAN)(Position >= End); }
  VOID Put(UINTN Character) {
    // Walk tests Full once per format item, yet a number puts several characters, so each store
    // needs its own bound.
    if (Position < End) {
      *Position++ = (OutChar)Character;
    }
  }
  VOID Fill(UINTN Count, UINTN Character) {
    UINTN Room = (UINTN)(End - Position);
    // Clipping first keeps a huge width from running past End or looping for long.
    if (Count > Room) {
      Count = Room;
    }
    while (Count-- > 0) {
      *Position++ = (OutChar)Character;
    }
  }
  // Count characters of an ASCII (8-bit) or UCS-2 (16-bit) argument text.
  template <typename ArgChar>
  VOID Text(CONST ArgChar *Text, UINTN Count) {
    UINTN Room = (UINTN)(End - Position);
    if (Count > Room) {
      Count = Room;
    }
    for (UINTN Index = 0; Index < Count; Index++) {
      if constexpr (sizeof(ArgChar) == 1) {
        // Going through UINT8 stops sign extension when the text is widened: byte 0xE9 becomes
        // 0x00E9, not 0xFFE9.
        Position[Index] = (OutChar)(UINT8)Text[Index];
      } else {
        // For 8-bit output this keeps the low byte of each UCS-2 character.
        Position[Index] = (OutChar)(UINT16)Text[Index];
      }
    }
    Position += Count;
  }
  // Position never passes End, so the terminator always has its place. The length returned is in
  // characters and leaves the terminator out.
  UINTN Finish() {
    *Position = 0;
    return (UINTN)(Position - Start);
  }
};

// Counting: the characters that printing into an unbounded buffer would write. The
// count stops at MAX_UINTN: widths and precisions near MAX_UINTN must not wrap it
// round to a small number.
struct CountSink {
  UINTN Count;

  BOOLEAN Full() const { return FALSE; }
  // The comparison is made against the room left below MAX_UINTN, as adding first could already
  // have wrapped.
  VOID Add(UINTN Characters) { Count = Characters > MAX_UINTN - Count ? MAX_UINTN : Count + Characters; }
  VOID Put(UINTN) { Add(1); }
  VOID Fill(UINTN Characters, UINTN) { Add(Characters); }
  template <typename ArgChar>
  VOID Text(CONST ArgChar *, UINTN Characters) {
    Add(Characters);
  }
  UINTN Finish() const { return Count; }
};

// The per-conversion state; reset for every format character.
struct Conversion {
  BOOLEAN LeftJustify;
  BOOLEAN SignPrefix;
  BOOLEAN BlankPrefix;
  BOOLEAN Grouping;
  BOOLEAN ZeroFill;
  BOOLEAN Long;
  BOOLEAN WidthGiven;
  BOOLEAN PrecisionGiven;
  UINTN Width;
  // For numbers, the least number of digits. For texts, the most characters taken when
  // PrecisionGiven is set, and also a least length filled up with blanks on the left.
  UINTN Precision;
};

UINTN Difference(UINTN Larger, UINTN Smaller) {
  return Larger > Smaller ? Larger - Smaller : 0;
}

// A text argument (string, character, GUID/time/status text, line end, a character
// printed as itself) with width and precision.
template <typename Sink, typename ArgChar>
VOID EmitText(Sink &Out, Conversion &Spec, CONST ArgChar *Text) {
  UINTN Length = 0;
  if (Spec.PrecisionGiven) {
    // The precision is tested before the character is read, so a text of at least Precision
    // characters needs no terminator.
    while (Length < Spec.Precision && Text[Length] != 0) {
      Length++;
    }
  } else {
    while (Text[Length] != 0) {
      Length++;
    }
  }
  // With the default precision of 1 this lifts it to the text length, and the subtraction below
  // cannot wrap. An empty text keeps 1 and prints one blank, as %c does for character 0; %a and %s
  // set 0 to avoid that.
  if (Spec.Precision < Length) {
    Spec.Precision = Length;
  }
  if (Spec.WidthGiven && !Spec.LeftJustify) {
    Out.Fill(Difference(Spec.Width, Spec.Precision), ' ');
  }
  Out.Fill(Spec.Precision - Length, ' ');
  Out.Text(Text, Length);
  if (Spec.WidthGiven && Spec.LeftJustify) {
    Out.Fill(Difference(Spec.Width, Spec.Precision), ' ');
  }
}

// Settles digits, commas and sign into Count, raises Precision to at least that, then writes width
// blanks, sign, zeros and digits in that order. "%05d" with -5 has Count 2 and Precision 5, so
// three zeros follow the sign: "-0005".
template <typename Sink>
VOID EmitNumber(Sink &Out, Conversion &Spec, UINT64 Value, BOOLEAN Signed, UINTN Radix) {
  CHAR8 Prefix = 0;
  if (Signed && (INT64)Value < 0) {
    Prefix = '-';
    Value = 0 - Value;
  } else if (Spec.SignPrefix) {
    Prefix = '+';
  } else if (Spec.BlankPrefix) {
    Prefix = ' ';
  }
  BOOLEAN Grouping = (BOOLEAN)(Spec.Grouping && Radix == 10);
  // Grouping overrides both zero fill and a given precision, so no zeros are put in front of the
  // grouped digits.
  if (Grouping) {
    Spec.ZeroFill = FALSE;
    Spec.Precision = 1;
  }
  CHAR8 Digits[PRINT_VALUE_BUFFER_SIZE];
  CHAR8 *MostSignificant = ValueToDigitsReversed(Digits, Value, Radix);
  UINTN DigitCount = (UINTN)(MostSignificant - Digits);
  // An explicit precision of 0 prints the value 0 as no digits at all; a sign or blank prefix and
  // the width still apply.
  if (Value == 0 && Spec.Precision == 0) {
    DigitCount = 0;
  }
  UINTN Count = DigitCount;
  UINTN FirstComma = 0;
  if (Grouping && DigitCount > 0) {
    // For 1234567 there are 7 digits, 6 / 3 = 2 commas and a first group of 7 % 3 = 1, so commas
    // go before indexes 1 and 4: "1,234,567".
    Count += (DigitCount - 1) / 3;
    FirstComma = DigitCount % 3 == 0 ? 3 : DigitCount % 3;
  }
  if (Prefix != 0) {
    Count++;
    // A given precision counts digits without the sign, so it grows along with Count: "%.3d" with
    // -5 gives "-005".
    Spec.Precision++;
  }
  // Zero fill is done by raising the precision to the width, so the zeros land after the sign and
  // the width blanks drop to none. Left justification or a given precision switches it off.
  if (Spec.ZeroFill && Spec.WidthGiven && !Spec.LeftJustify && !Spec.PrecisionGiven) {
    Spec.Precision = Spec.Width;
  }
  if (Spec.Precision < Count) {
    Spec.Precision = Count;
  }
  if (Spec.WidthGiven && !Spec.LeftJustify) {
    Out.Fill(Difference(Spec.Width, Spec.Precision), ' ');
  }
  if (Prefix != 0) {
    Out.Put((UINTN)Prefix);
  }
  Out.Fill(Spec.Precision - Count, '0');
  for (UINTN Index = 0; Index < DigitCount; Index++) {
    if (Grouping && Index != 0 &&
        (Index == FirstComma || (Index > FirstComma && (Index - FirstComma) % 3 == 0))) {
      Out.Put(',');
    }
    // The digits are stored from the lowest up, so the highest is read first and the index runs
    // downwards. The cast makes the negation a signed one.
    Out.Put((UINTN)(UINT8)MostSignificant[-(INTN)Index]);
  }
  if (Spec.WidthGiven && Spec.LeftJustify) {
    Out.Fill(Difference(Spec.Width, Spec.Precision), ' ');
  }
}

// Widens without sign extension, so a format byte above 0x7F is not turned into a huge character
// value.
template <typename FormatChar>
UINTN FormatUnit(CONST FormatChar *Format) {
  if constexpr (sizeof(FormatChar) == 1) {
    return (UINT8)*Format;
  } else {
    return (UINT16)*Format;
  }
}

// A line end at Format: LF, CR LF and LF CR give CR LF; a lone CR stays CR. Returns
// the text and moves Format past what it used.
template <typename FormatChar>
CONST CHAR8 *LineEnd(CONST FormatChar *&Format) {
  UINTN First = FormatUnit(Format);
  Format++;
  // Reading one further is within the format because First is not its terminator; at worst Second
  // is that terminator.
  UINTN Second = FormatUnit(Format);
  if ((First == '\n' && Second == '\r') || (First == '\r' && Second == '\n')) {
    Format++;
    return "\r\n";
  }
  return First == '\n' ? "\r\n" : "\r";
}

// Copies plain characters and hands everything else to EmitText or EmitNumber. A full buffer ends
// the walk early and leaves the remaining arguments unread; a CountSink is never full, so it sees
// the whole format. Each pass must move Format forward or leave the loop.
template <typename FormatChar, typename Sink>
UINTN Walk(Sink &Out, CONST FormatChar *Format, VA_LIST Marker) {
  while (!Out.Full()) {
    UINTN Character = FormatUnit(Format);
    if (Character == 0) {
      break;
    }
    if (Character != '%' && Character != '\n' && Character != '\r') {
      Out.Put(Character);
      Format++;
      continue;
    }
    Conversion Spec = {};
    Spec.Precision = 1;
    if (Character != '%') {
      EmitText(Out, Spec, LineEnd(Format));
      continue;
    }
    Format++;
    BOOLEAN Parsing = TRUE;
    while (Parsing) {
      Character = FormatUnit(Format);
      switch (Character) {
        case '.':
          Spec.PrecisionGiven = TRUE;
          // A point without digits means precision 0, as the digits or star that may follow
          // overwrite it.
          Spec.Precision = 0;
          Format++;
          break;
        case '-':
          Spec.LeftJustify = TRUE;
          Format++;
          break;
        case '+':
          Spec.SignPrefix = TRUE;
          Format++;
          break;
        case ' ':
          Spec.BlankPrefix = TRUE;
          Format++;
          break;
        case ',':
          Spec.Grouping = TRUE;
          Format++;
          break;
        case 'L':
        case 'l':
          Spec.Long = TRUE;
          Format++;
          break;
        // Stars take their arguments in format order, ahead of the value: "%*.*d" with 6, 3 and 42
        // gives three blanks and "042".
        case '*':
          if (Spec.PrecisionGiven) {
            Spec.Precision = VA_ARG(Marker, UINTN);
          } else {
            Spec.Width = VA_ARG(Marker, UINTN);
            Spec.WidthGiven = TRUE;
          }
          Format++;
          break;
        // The digit loop below swallows a whole run, so this case sees a leading 0 alone: "%08x"
        // fills with zeros, "%10d" does not. After the point a 0 is just part of the precision.
        case '0':
          if (!Spec.PrecisionGiven) {
            Spec.ZeroFill = TRUE;
          }
          [[fallthrough]];
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
          UINTN Number = 0;
          while (Character >= '0' && Character <= '9') {
            Number = Number * 10 + (Character - '0');
            Format++;
            Character = FormatUnit(Format);
          }
          if (Spec.PrecisionGiven) {
            Spec.Precision = Number;
          } else {
            Spec.Width = Number;
            Spec.WidthGiven = TRUE;
          }
          break;
        }
        default:
          Parsing = FALSE;
          break;
      }
    }

    if (Character == 0) {
      // A conversion cut short by the end of the format: only the blanks of the width.
      Spec.Precision = 0;
      Spec.PrecisionGiven = FALSE;
      EmitText(Out, Spec, "");
      break;
    }
    // Format still stands on the line end here, since LineEnd does its own stepping. The width
    // collected so far applies to the line end text.
    if (Character == '\n' || Character == '\r') {
      EmitText(Out, Spec, LineEnd(Format));
      continue;
    }
    // Stepping over the conversion character must wait until the terminator has been ruled out
    // above.
    Format++;
    CHAR8 ValueText[PRINT_VALUE_BUFFER_SIZE];
    switch (Character) {
      case 'd': {
        UINT64 Value = VA_ARG(Marker, UINT64);
        // Every integer takes a full 64-bit argument; without l or L the low 32 bits are
        // sign-extended, so 0xFFFFFFFF prints as -1. %u and %x cut to 32 bits without a sign
        // instead.
        if (!Spec.Long) {
          Value = (UINT64)(INT64)(INT32)(UINT32)Value;
        }
        EmitNumber(Out, Spec, Value, TRUE, 10);
        break;
      }
      case 'u': {
        UINT64 Value = VA_ARG(Marker, UINT64);
        Spec.SignPrefix = FALSE;
        EmitNumber(Out, Spec, Spec.Long ? Value : (UINT32)Value, FALSE, 10);
        break;
      }
      case 'X':
        // %X implies zero fill: with 0xAB, "%4X" gives "00AB" and "%4x" gives two blanks and "AB".
        Spec.ZeroFill = TRUE;
        [[fallthrough]];
      case 'x': {
        UINT64 Value = VA_ARG(Marker, UINT64);
        EmitNumber(Out, Spec, Spec.Long ? Value : (UINT32)Value, FALSE, 16);
        break;
      }
      case 'p': {
        UINT64 Value = (UINT64)(UINTN)VA_ARG(Marker, VOID *);
        Spec.SignPrefix = FALSE;
        Spec.BlankPrefix = FALSE;
        Spec.ZeroFill = TRUE;
        Spec.Long = TRUE;
        EmitNumber(Out, Spec, Value, FALSE, 16);
        break;
      }
      case 'a': {
        CONST CHAR8 *Text = VA_ARG(Marker, CONST CHAR8 *);
        if (!Spec.PrecisionGiven) {
          Spec.Precision = 0;
        }
        // A given precision cuts the replacement text too: a null argument to "%.3a" prints "<nu".
        EmitText(Out, Spec, Text != NULL ? Text : "<null string>");
        break;
      }
      case 's':
      case 'S': {
        CONST CHAR16 *Text = VA_ARG(Marker, CONST CHAR16 *);
        if (!Spec.PrecisionGiven) {
          Spec.Precision = 0;
        }
        if (Text == NULL) {
          EmitText(Out, Spec, "<null string>");
        } else {
          EmitText(Out, Spec, Text);
        }
        break;
      }
      case 'c': {
        CHAR16 Text[2] = {(CHAR16)VA_ARG(Marker, UINTN), 0};
        EmitText(Out, Spec, Text);
        break;
      }
      case 'g': {
        CONST EFI_GUID *Guid = VA_ARG(Marker, CONST EFI_GUID *);
        if (Guid == NULL) {
          EmitText(Out, Spec, "<null guid>");
          break;
        }
        // Built as plain ASCII first, then emitted as one text so that width and precision cover
        // the whole GUID. Its 36 characters and terminator fit ValueText. The casts to UINTN match
        // the full-width arguments that the nested walk takes, and the loads allow a GUID at any
        // alignment.
        AsciiFormatValue(ValueText, sizeof(ValueText), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                         (UINTN)LoadU32Unaligned(&Guid->Data1), (UINTN)LoadU16Unaligned(&Guid->Data2),
                         (UINTN)LoadU16Unaligned(&Guid->Data3), (UINTN)Guid->Data4[0], (UINTN)Guid->Data4[1],
                         (UINTN)Guid->Data4[2], (UINTN)Guid->Data4[3], (UINTN)Guid->Data4[4],
                         (UINTN)Guid->Data4[5], (UINTN)Guid->Data4[6], (UINTN)Guid->Data4[7]);
        EmitText(Out, Spec, ValueText);
        break;
      }
      case 't': {
        CONST EFI_TIME *Time = VA_ARG(Marker, CONST EFI_TIME *);
        if (Time == NULL) {
          EmitText(Out, Spec, "<null time>");
          break;
        }
        // The fields are not range-checked. Even their largest values give 22 characters, which
        // ValueText holds.
        AsciiFormatValue(ValueText, sizeof(ValueText), "%02d/%02d/%04d  %02d:%02d", (UINTN)Time->Month,
                         (UINTN)Time->Day, (UINTN)Time->Year, (UINTN)Time->Hour, (UINTN)Time->Minute);
        EmitText(Out, Spec, ValueText);
        break;
      }
      case 'r': {
        EFI_STATUS Status = VA_ARG(Marker, EFI_STATUS);
        CONST CHAR8 *Name = StatusName(Status);
        if (Name == NULL) {
          // Just the low 32 bits are shown, so the error bit is gone: error code 34, one past the
          // table, prints "00000022".
          AsciiFormatValue(ValueText, sizeof(ValueText), "%08X", (UINTN)(UINT32)Status);
          Name = ValueText;
        }
        EmitText(Out, Spec, Name);
        break;
      }
      default: {
        // Any other character prints itself ("%%" gives "%").
        FormatChar Text[2] = {(FormatChar)Character, 0};
        EmitText(Out, Spec, Text);
        break;
      }
    }
  }
  return Out.Finish();
}

template <typename FormatChar>
UINTN WalkInto(VOID *Buffer, UINTN BufferSize, UINTN Flags, CONST FormatChar *Format, VA_LIST Marker) {
  // Counting is settled first because Buffer may be null and BufferSize 0 there, and the End
  // computed below would make no sense.
  if ((Flags & PRINT_COUNT_ONLY) != 0) {
    CountSink Out = {0};
    return Walk(Out, Format, Marker);
  }
  if ((Flags & PRINT_OUTPUT_UCS2) != 0) {
    CHAR16 *Start = (CHAR16 *)Buffer;
    // BufferSize is in characters and must be at least 1, which PrintFormatWorker ensures; at 0
    // the subtraction would wrap.
    BufferSink<CHAR16> Out = {Start, Start, Start + (BufferSize - 1)};
    return Walk(Out, Format, Marker);
  }
  CHAR8 *Start = (CHAR8 *)Buffer;
  BufferSink<CHAR8> Out = {Start, Start, Start + (BufferSize - 1)};
  return Walk(Out, Format, Marker);
}

}  // namespace

extern "C" {

// Writes a NUL at Buffer[0], then the digits from the lowest up, and returns the place of the
// highest: 123 is stored as NUL, 3, 2, 1. The distance returned is the digit count. Zero gives one
// digit, a radix other than 16 counts as 10, and a UINT64 needs up to 21 bytes.
CHAR8 *EFIAPI ValueToDigitsReversed(CHAR8 *Buffer, UINT64 Value, UINTN Radix) {
  *Buffer = 0;
  if (Radix == 16) {
    do {
      *++Buffer = kHexDigits[Value & 0xF];
      Value >>= 4;
    } while (Value != 0);
  } else {
    do {
      *++Buffer = kHexDigits[Value % 10];
      Value /= 10;
    } while (Value != 0);
  }
  return Buffer;
}

// Returns the place after the last character stored, with no terminator added. A Count of zero or
// less writes nothing. Increment is the character size in bytes; at 2 the low byte goes first and
// End must lie whole characters away.
CHAR8 *EFIAPI FillPrintBuffer(CHAR8 *Position, CHAR8 *End, INTN Count, UINTN Character, UINTN Increment) {
  for (INTN Index = 0; Index < Count && Position < End; Index++) {
    *Position = (CHAR8)Character;
    if (Increment != 1) {
      Position[1] = (CHAR8)(Character >> 8);
    }
    Position += Increment;
  }
  return Position;
}

// Checks the arguments, then picks the walk for the format kind. Each rejection returns 0 and
// leaves Buffer unwritten, without even a terminator, so a caller cannot tell it from an empty
// text by the result.
UINTN EFIAPI PrintFormatWorker(VOID *Buffer, UINTN BufferSize, UINTN Flags, CONST VOID *Format,
                               VA_LIST Marker) {
  BOOLEAN Counting = (BOOLEAN)((Flags & PRINT_COUNT_ONLY) != 0);
  BOOLEAN WideFormat = (BOOLEAN)((Flags & PRINT_FORMAT_UCS2) != 0);
  if (BufferSize > 0 && !Counting && Buffer == NULL) {
    ReportAssertionAndHalt(__FILE__, __LINE__, "(Buffer != ((void *) 0))");
    return 0;
  }
  if (Format == NULL && (BufferSize > 0 || Counting)) {
    ReportAssertionAndHalt(__FILE__, __LINE__, "(Format != ((void *) 0))");
    return 0;
  }
  // The size limit follows the output kind, while the format length below is held against the
  // limit of its own kind.
  UINTN Limit =
      (Flags & PRINT_OUTPUT_UCS2) != 0 ? PcdMaximumUnicodeStringLength : PcdMaximumAsciiStringLength;
  if (BufferSize > Limit) {
    return 0;
  }
  if (WideFormat) {
    // Scanning up to one character past the limit tells a format of exactly the limit, which
    // passes, from a longer one.
    if (StrnLenS((CONST CHAR16 *)Format, PcdMaximumUnicodeStringLength + 1) > PcdMaximumUnicodeStringLength) {
      return 0;
    }
  } else if (AsciiStrnLenS((CONST CHAR8 *)Format, PcdMaximumAsciiStringLength + 1) >
             PcdMaximumAsciiStringLength) {
    return 0;
  }
  if (BufferSize == 0 && !Counting) {
    return 0;
  }
  if (WideFormat) {
    return WalkInto(Buffer, BufferSize, Flags, (CONST CHAR16 *)Format, Marker);
  }
  return WalkInto(Buffer, BufferSize, Flags, (CONST CHAR8 *)Format, Marker);
}

}  // extern "C"
