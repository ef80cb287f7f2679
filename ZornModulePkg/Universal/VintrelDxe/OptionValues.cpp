// Question values: their numbers as text, comparison, and the option that holds a value.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>

#include "Vintrel.h"

namespace {

// Turns question values into 64-bit numbers and display text, orders two values, and finds the
// option that holds a given value. A number is widened little-endian by ValueAsUint64, and both
// the text and the numeric comparison start from that result. The option search unpacks each
// option's opcode into a temporary value and hands it to CompareQuestionValues, so an option
// matches by the same rules as any other comparison. Nothing is kept between calls, and text goes
// into buffers the caller supplies.
constexpr UINT8 NumericDisplayMask = 0x30;
constexpr UINT8 DisplaySigned = 0x00;
constexpr UINT8 DisplayUnsigned = 0x10;
constexpr UINT8 DisplayHex = 0x20;

constexpr UINTN TimeBytes = 3;
constexpr UINTN DateBytes = 4;
constexpr UINTN ReferenceBytes = 22;

// Relies on the IFR type numbers: the four integer sizes are 0 to 3 and boolean is 4, so one upper
// bound covers them all.
BOOLEAN IsNumberKind(UINT8 Kind) {
  return Kind <= EFI_IFR_TYPE_BOOLEAN;
}

BOOLEAN IsByteKind(UINT8 Kind) {
  return Kind == EFI_IFR_TYPE_TIME || Kind == EFI_IFR_TYPE_DATE || Kind == EFI_IFR_TYPE_BUFFER ||
         Kind == EFI_IFR_TYPE_REF;
}

// The bytes a value of a byte kind compares over.
CONST UINT8 *ValueBytes(const QuestionValue *Value, UINTN *Length) {
  switch (Value->Kind) {
    case EFI_IFR_TYPE_TIME:
      *Length = TimeBytes;
      break;
    case EFI_IFR_TYPE_DATE:
      *Length = DateBytes;
      break;
    case EFI_IFR_TYPE_REF:
      *Length = ReferenceBytes;
      break;
    // A buffer's bytes lie outside the value. A null Data gives length 0 whatever DataSize says,
    // so the caller must test the length before it reads.
    default:
      *Length = Value->Data != NULL ? Value->DataSize : 0;
      return Value->Data;
  }
  return reinterpret_cast<CONST UINT8 *>(&Value->Scalar);
}

INTN Sign(INTN Value) {
  return Value < 0 ? -1 : Value > 0 ? 1 : 0;
}

}  // namespace

// Only the bytes that belong to the kind are copied, so stale bytes in the rest of the scalar
// cannot leak into the number. The result is zero-extended: an 8-bit 0xFE becomes 254, and a
// signed reading is left to FormatNumber.
UINT64 ValueAsUint64(const QuestionValue *Value) {
  UINT8 Bytes[8] = {};
  UINTN Length;
  switch (Value->Kind) {
    case EFI_IFR_TYPE_NUM_SIZE_8:
    case EFI_IFR_TYPE_BOOLEAN:
      Length = 1;
      break;
    case EFI_IFR_TYPE_NUM_SIZE_16:
      Length = 2;
      break;
    case EFI_IFR_TYPE_NUM_SIZE_32:
      Length = 4;
      break;
    case EFI_IFR_TYPE_TIME:
      Length = 3;
      break;
    default:
      Length = 8;
      break;
  }
  MemCopy(Bytes, &Value->Scalar, Length);
  UINT64 Result = 0;
  for (UINTN I = 0; I < 8; I++) Result |= (UINT64)Bytes[I] << (8 * I);
  return Result;
}

// Reads the step of a numeric opcode, which follows the minimum and maximum; all three have the
// width coded in the low two bits of byte 13. For a code of 1 the width is 2, the step sits at 14
// + 4 = 18, and the opcode must be at least 20 bytes long. An opcode too short for this gives 0,
// the same answer as a stored step of 0.
UINT64 NumericStep(CONST EFI_IFR_OP_HEADER *OpCode) {
  CONST UINT8 *Op = reinterpret_cast<CONST UINT8 *>(OpCode);
  if (OpCode->Length < 14) return 0;
  UINTN Width = (UINTN)1 << (Op[13] & 3);
  UINTN At = 14 + 2 * Width;
  if (OpCode->Length < At + Width) return 0;
  UINT64 Step = 0;
  for (UINTN I = 0; I < Width; I++) Step |= (UINT64)Op[At + I] << (8 * I);
  return Step;
}

// Buffer must hold NumberTextBytes bytes. An opcode that ends before the flags byte is shown as
// signed decimal, and a display code outside the three known ones writes nothing and returns
// EFI_UNSUPPORTED.
EFI_STATUS FormatNumber(const FormDisplayStatement *Statement, CHAR16 *Buffer) {
  CONST UINT8 *Op = reinterpret_cast<CONST UINT8 *>(Statement->OpCode);
  UINT8 Display = Statement->OpCode->Length > 13 ? (UINT8)(Op[13] & NumericDisplayMask) : DisplaySigned;
  UINT64 Value = ValueAsUint64(&Statement->Value);
  switch (Display) {
    case DisplayUnsigned:
      WideFormat(Buffer, NumberTextBytes, u"%lu", Value);
      return EFI_SUCCESS;
    case DisplayHex:
      WideFormat(Buffer, NumberTextBytes, u"%lx", Value);
      return EFI_SUCCESS;
    case DisplaySigned: {
      // Sign-extended from the value's own width.
      UINTN Bits = Statement->Value.Kind == EFI_IFR_TYPE_NUM_SIZE_8    ? 8
                   : Statement->Value.Kind == EFI_IFR_TYPE_NUM_SIZE_16 ? 16
                   : Statement->Value.Kind == EFI_IFR_TYPE_NUM_SIZE_32 ? 32
                                                                       : 64;
      // An 8-bit 0xFE has bit 7 set, so the bits from 8 up are filled with ones and the text
      // becomes -2. At 64 bits the shift by Bits would be undefined, hence the guard; a boolean
      // counts as 64 bits here and stays positive.
      if (Bits < 64 && (Value & ((UINT64)1 << (Bits - 1))) != 0) Value |= ~(UINT64)0 << Bits;
      if ((INT64)Value < 0) {
        // The magnitude as unsigned, so that the most negative value prints too.
        WideFormat(Buffer, NumberTextBytes, u"-%lu", (UINT64)0 - Value);
      } else {
        WideFormat(Buffer, NumberTextBytes, u"%lu", Value);
      }
      return EFI_SUCCESS;
    }
    default:
      return EFI_UNSUPPORTED;
  }
}

// Result is -1, 0 or 1 and is written only on success. Strings compare only with strings, byte
// kinds with byte kinds and numbers with numbers; any other pairing is EFI_UNSUPPORTED. Number
// widths may differ, so an 8-bit 5 equals a 64-bit 5, and the order is unsigned.
EFI_STATUS CompareQuestionValues(const QuestionValue *Value1, const QuestionValue *Value2, INTN *Result,
                                 EFI_HII_HANDLE HiiHandle) {
  if (Value1 == NULL || Value2 == NULL || Result == NULL) return EFI_INVALID_PARAMETER;
  if (Value1->Kind == EFI_IFR_TYPE_STRING) {
    if (Value2->Kind != EFI_IFR_TYPE_STRING) return EFI_UNSUPPORTED;
    EFI_STRING_ID First = 0;
    EFI_STRING_ID Second = 0;
    MemCopy(&First, &Value1->Scalar, sizeof(First));
    MemCopy(&Second, &Value2->Scalar, sizeof(Second));
    if (First == 0 || Second == 0) return EFI_INVALID_PARAMETER;
    // Equal identifiers name the same text, so nothing is fetched, and the result is 0 even if the
    // string could not be read.
    if (First == Second) {
      *Result = 0;
      return EFI_SUCCESS;
    }
    zorn::PoolString One(HiiStringFetch(HiiHandle, First, NULL));
    zorn::PoolString Two(HiiStringFetch(HiiHandle, Second, NULL));
    if (!One || !Two) return EFI_NOT_FOUND;
    *Result = Sign(WideCompare(One.get(), Two.get()));
    return EFI_SUCCESS;
  }
  if (IsByteKind(Value1->Kind) && IsByteKind(Value2->Kind)) {
    UINTN Length1 = 0;
    UINTN Length2 = 0;
    CONST UINT8 *Bytes1 = ValueBytes(Value1, &Length1);
    CONST UINT8 *Bytes2 = ValueBytes(Value2, &Length2);
    UINTN Shorter = Length1 < Length2 ? Length1 : Length2;
    // With a length of 0 a pointer may be null, so the bytes are not touched. When the common part
    // is equal the longer value is the greater: 3 bytes against 4 with the same start gives -1.
    INTN Compared = Shorter == 0 ? 0 : Sign(MemCompare(Bytes1, Bytes2, Shorter));
    if (Compared == 0 && Length1 != Length2) Compared = Length2 < Length1 ? 1 : -1;
    *Result = Compared;
    return EFI_SUCCESS;
  }
  if (IsNumberKind(Value1->Kind) && IsNumberKind(Value2->Kind)) {
    // By order, not by the sign of a difference that can overflow.
    UINT64 A = ValueAsUint64(Value1);
    UINT64 B = ValueAsUint64(Value2);
    *Result = A < B ? -1 : A > B ? 1 : 0;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

// Returns the first option in list order that equals Value, or NULL. The null test on Link also
// ends the walk for a list head that was never initialised.
QuestionOption *FindOptionForValue(FormDisplayStatement *Statement, const QuestionValue *Value,
                                   EFI_HII_HANDLE HiiHandle) {
  for (LIST_ENTRY *Link = Statement->Options.ForwardLink; Link != &Statement->Options && Link != NULL;
       Link = Link->ForwardLink) {
    QuestionOption *Option = BASE_CR(Link, QuestionOption, Link);
    CONST UINT8 *Op = reinterpret_cast<CONST UINT8 *>(Option->OptionOpCode);
    // Byte 5 holds the type and the value starts at byte 6, so a shorter opcode has no type to
    // read and is passed over.
    if (Op == NULL || Option->OptionOpCode->Header.Length < 6) continue;
    UINTN Length = Option->OptionOpCode->Header.Length - 6u;
    QuestionValue Candidate = {};
    Candidate.Kind = Op[5];
    // The copy stops at the smaller of the two sizes; the candidate was zeroed, so a one-byte
    // value leaves the rest of the scalar at 0.
    MemCopy(&Candidate.Scalar, Op + 6, Length < sizeof(Candidate.Scalar) ? Length : sizeof(Candidate.Scalar));
    if (Candidate.Kind == EFI_IFR_TYPE_BUFFER) {
      // Points into the opcode without copying. The comparison only reads it, and the candidate
      // does not outlive this pass.
      Candidate.Data = const_cast<UINT8 *>(Op + 6);
      Candidate.DataSize = (UINT16)Length;
    }
    INTN Result = 1;
    // A failed comparison, such as a string option against a number, counts as no match and the
    // search goes on.
    if (!EFI_ERROR(CompareQuestionValues(&Candidate, Value, &Result, HiiHandle)) && Result == 0)
      return Option;
  }
  return NULL;
}

// Appends Piece behind a narrow mark; BufferSize counts characters, terminator included. Text that
// does not fit is cut: with 10 characters and 6 in use, the mark takes index 6, two characters
// follow and the terminator goes to index 9.
VOID AppendMarked(CHAR16 *Buffer, UINTN BufferSize, CONST CHAR16 *Piece) {
  UINTN At = StrnLenS(Buffer, BufferSize);
  // Without room for both the mark and a terminator the buffer stays as it was.
  if (At + 1 >= BufferSize) return;
  Buffer[At++] = NARROW_CHAR;
  for (; *Piece != 0 && At + 1 < BufferSize; Piece++) Buffer[At++] = *Piece;
  Buffer[At] = 0;
}
