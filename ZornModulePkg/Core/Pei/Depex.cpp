// Dependency expressions of modules and volume images, evaluated against the installed
// PPIs. A malformed expression is FALSE.
#include <Library/BaseMemoryLib.h>

#include "PeiCore.h"

namespace {

// Evaluates a postfix expression on a small fixed stack. A pushed GUID stays unresolved until an
// operator or END needs its value, and ValueOf then asks whether that PPI is installed. A full
// stack, a missing operand, a cut-off expression or an unknown opcode ends the evaluation with
// FALSE, so such a module is not dispatched.
constexpr UINTN kStackSize = 64;

// BEFORE and AFTER have no case in the evaluator, so they end as invalid opcodes with FALSE.
enum : UINT8 {
  kBefore = 0x00,
  kAfter = 0x01,
  kPush = 0x02,
  kAnd = 0x03,
  kOr = 0x04,
  kNot = 0x05,
  kTrue = 0x06,
  kFalse = 0x07,
  kEnd = 0x08,
};

// Either a known value or a GUID still to be looked up; Guid points into the expression itself, so
// the expression must outlive the stack.
struct DepexElement {
  BOOLEAN Result;
  CONST UINT8 *Guid;  // NULL once the value is known
};

BOOLEAN ValueOf(CorePrivateData *Private, DepexElement &Element) {
  if (Element.Guid == NULL) {
    return Element.Result;
  }
  EFI_GUID Guid;  // the operand may lie at any address
  MemCopyUnchecked(&Guid, Element.Guid, sizeof(Guid));
  return EFI_ERROR(PeiLocatePpi(ServicesOf(Private), &Guid, 0, NULL, NULL)) ? FALSE : TRUE;
}

BOOLEAN Underflow() {
  DEBUG((DEBUG_DISPATCH, "  RESULT = FALSE (Underflow Error)\n"));
  return FALSE;
}

}  // namespace

BOOLEAN EvaluateDepex(CorePrivateData *Private, CONST VOID *Expression, UINTN Size) {
  DepexElement Stack[kStackSize];
  UINTN Depth = 0;
  CONST UINT8 *Cursor = (CONST UINT8 *)Expression;
  CONST UINT8 *End = Cursor + Size;
  while (Cursor < End) {
    UINT8 Opcode = *Cursor++;
    switch (Opcode) {
      case kPush:
        // A GUID operand needs 16 more bytes; the check comes before anything reads them.
        if (Depth == kStackSize || End - Cursor < (INTN)sizeof(EFI_GUID)) {
          return Underflow();
        }
        Stack[Depth] = {FALSE, Cursor};
        DEBUG((DEBUG_DISPATCH, "  PUSH GUID(%g) = %a\n", Cursor,
               ValueOf(Private, Stack[Depth]) ? "TRUE" : "FALSE"));
        Depth++;
        Cursor += sizeof(EFI_GUID);
        break;
      case kAnd:
      case kOr: {
        DEBUG((DEBUG_DISPATCH, Opcode == kAnd ? "  AND\n" : "  OR\n"));
        if (Depth < 2) {
          return Underflow();
        }
        // Only the top operand is looked up. If it decides the result, the element below is
        // overwritten with that result; otherwise the result equals the element below, which stays
        // as it is. For A B AND with B installed, A remains a GUID and is looked up later.
        BOOLEAN Top = ValueOf(Private, Stack[--Depth]);
        if (Opcode == kAnd && !Top) {
          Stack[Depth - 1] = {FALSE, NULL};
        } else if (Opcode == kOr && Top) {
          Stack[Depth - 1] = {TRUE, NULL};
        }
        break;
      }
      case kNot:
        DEBUG((DEBUG_DISPATCH, "  NOT\n"));
        if (Depth == 0) {
          return Underflow();
        }
        Stack[Depth - 1] = {(BOOLEAN)!ValueOf(Private, Stack[Depth - 1]), NULL};
        break;
      case kTrue:
      case kFalse:
        DEBUG((DEBUG_DISPATCH, Opcode == kTrue ? "  TRUE\n" : "  FALSE\n"));
        if (Depth == kStackSize) {
          return Underflow();
        }
        Stack[Depth++] = {(BOOLEAN)(Opcode == kTrue), NULL};
        break;
      case kEnd: {
        DEBUG((DEBUG_DISPATCH, "  END\n"));
        // A well-formed expression leaves exactly one value; leftover operands are refused just
        // like missing ones.
        if (Depth != 1) {
          return Underflow();
        }
        BOOLEAN Result = ValueOf(Private, Stack[0]);
        DEBUG((DEBUG_DISPATCH, "  RESULT = %a\n", Result ? "TRUE" : "FALSE"));
        return Result;
      }
      default:
        DEBUG((DEBUG_DISPATCH, "  RESULT = FALSE (Invalid opcode)\n"));
        return FALSE;
    }
  }
  // The expression ran out before its END.
  return Underflow();
}
