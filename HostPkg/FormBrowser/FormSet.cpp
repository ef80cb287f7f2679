/*
 * Turns the bytes of a UEFI HII forms package into form sets, each holding varstores, forms and a
 * flat list of statements. ReadFormSets walks the opcodes once, in order, with a stack of open
 * scopes that decides which question an option, default or check belongs to and which conditions
 * cover a statement. Statements are linked by index, but opcodes are kept as pointers into the
 * package, so its bytes must outlive the result. A varstore has to be declared before the
 * questions stored in it. A malformed opcode ends the whole read with an error text.
 */
#include "FormSet.h"

#include <algorithm>
#include <cstring>

namespace host_form_browser {

namespace {

// Reads byte by byte, low byte first, because opcode fields may sit at odd addresses: 34 12 in hex
// gives 0x1234.
uint16_t U16(const uint8_t *At) {
  return static_cast<uint16_t>(At[0] | At[1] << 8);
}

// Starts at the highest byte and shifts down to the first, so odd widths work too: the three bytes
// 10 27 00 in hex give 0x2710, or 10000. Width must be at most 8; width 0 reads nothing and gives
// 0.
uint64_t Little(const uint8_t *At, size_t Width) {
  uint64_t Value = 0;
  for (size_t I = Width; I-- > 0;) Value = Value << 8 | At[I];
  return Value;
}

// Widths of the value types that options and defaults carry (0 for the others).
size_t ValueWidth(uint8_t Type) {
  static const uint8_t Widths[] = {1, 2, 4, 8, 1, 3, 4, 2};
  // The elements are single bytes, so sizeof is also their count and keeps larger type codes out
  // of the table.
  return Type < sizeof(Widths) ? Widths[Type] : 0;
}

// The ranges lean on the numbering of the opcode constants: a code between two ends counts as part
// of an expression.
bool IsExpression(uint8_t Code) {
  return (Code >= EFI_IFR_EQ_ID_VAL_OP && Code <= EFI_IFR_NOT_OP) || Code == EFI_IFR_TO_LOWER_OP ||
         Code == EFI_IFR_TO_UPPER_OP || Code == EFI_IFR_MAP_OP || Code == EFI_IFR_VERSION_OP ||
         (Code >= EFI_IFR_MATCH_OP && Code <= EFI_IFR_READ_OP) ||
         (Code >= EFI_IFR_EQUAL_OP && Code <= EFI_IFR_THIS_OP) || Code == EFI_IFR_SPAN_OP ||
         Code == EFI_IFR_CATENATE_OP || Code == EFI_IFR_SECURITY_OP || Code == EFI_IFR_MATCH2_OP;
}

// The fixed part every statement kind must have before its fields are read.
size_t MinimumLength(uint8_t Code) {
  switch (Code) {
    case EFI_IFR_SUBTITLE_OP:
      return sizeof(EFI_IFR_SUBTITLE);
    case EFI_IFR_TEXT_OP:
    case EFI_IFR_RESET_BUTTON_OP:
      return sizeof(EFI_IFR_TEXT);
    case EFI_IFR_ACTION_OP:
    case EFI_IFR_REF_OP:
      // 2 bytes of opcode header and 11 of question header make 13, just enough for the flags byte
      // at offset 12 that ReadFormSets reads.
      return 2 + sizeof(EFI_IFR_QUESTION_HEADER);
    case EFI_IFR_CHECKBOX_OP:
    case EFI_IFR_DATE_OP:
    case EFI_IFR_TIME_OP:
      return sizeof(EFI_IFR_CHECKBOX);
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_NUMERIC_OP:
      // Stops before the minimum, maximum and step, whose size depends on the flags; ReadFormSets
      // checks those once it knows the width.
      return OFFSET_OF(EFI_IFR_NUMERIC, data);
    case EFI_IFR_STRING_OP:
      return sizeof(EFI_IFR_STRING);
    case EFI_IFR_PASSWORD_OP:
      return sizeof(EFI_IFR_PASSWORD);
    case EFI_IFR_ORDERED_LIST_OP:
      return sizeof(EFI_IFR_ORDERED_LIST);
    case EFI_IFR_GUID_OP:
      return sizeof(EFI_IFR_GUID);
    default:
      return 0;  // not a statement
  }
}

// One open scope. ReadFormSets pushes it for an opcode with the scope bit and pops it at the
// matching end opcode.
struct Frame {
  uint8_t Code;
  long Statement = -1;      // the statement whose scope this is
  bool Collecting = false;  // a condition or check still reading its expression
  // Kind stays 0 unless the scope is a condition, and that is how statements tell which frames
  // restrict them.
  Condition Cond{};
  const uint8_t *CheckOp = nullptr;  // a check of the question around it
};

bool IsCheck(uint8_t Code) {
  return Code == EFI_IFR_NO_SUBMIT_IF_OP || Code == EFI_IFR_INCONSISTENT_IF_OP ||
         Code == EFI_IFR_WARNING_IF_OP;
}

}  // namespace

// The two standard classes have fields of their own; other store ids are searched in the list. An
// empty result means that the question has no default for that store, which differs from a default
// of 0.
std::optional<uint64_t> Statement::DefaultOf(uint16_t Store) const {
  if (Store == EFI_HII_DEFAULT_CLASS_STANDARD) return Default;
  if (Store == EFI_HII_DEFAULT_CLASS_MANUFACTURING) return Manufacturing;
  for (const auto &[Id, Value] : OtherDefaults)
    if (Id == Store) return Value;
  return std::nullopt;
}

// The pointer leads into the vector, so it holds only until another varstore is added. Null means
// the id is not declared.
const VarStore *FormSet::Store(EFI_VARSTORE_ID Id) const {
  for (const VarStore &S : Stores) {
    if (S.Id == Id) return &S;
  }
  return nullptr;
}

const Form *FormSet::FindForm(EFI_FORM_ID Id) const {
  for (const Form &F : Forms) {
    if (F.Id == Id) return &F;
  }
  return nullptr;
}

Statement *FormSet::FindQuestion(EFI_QUESTION_ID Id) {
  for (Statement &S : Statements) {
    // Id 0 finds nothing, even if a statement carries 0 as its question id.
    if (S.QuestionId == Id && Id != 0) return &S;
  }
  return nullptr;
}

std::optional<std::vector<FormSet>> ReadFormSets(const uint8_t *Package, size_t Size, std::string &Error) {
  std::vector<FormSet> Sets;
  std::vector<Frame> Stack;
  FormSet *Set = nullptr;
  Form *CurrentForm = nullptr;
  auto Fail = [&](size_t At, const std::string &Why) {
    // The offset counts from the start of the package, header included. Returning nullopt lets
    // callers write return Fail(...), which also drops the sets read so far.
    Error = "opcode at " + std::to_string(At) + ": " + Why;
    return std::nullopt;
  };
  // Checks that a question's value lies inside its varstore.
  auto Stored = [&](const Statement &S) {
    // Without a varstore or a width there is nothing to place, so the question passes.
    if (S.VarStoreId == 0 || S.Width == 0) return true;
    const VarStore *Store = Set->Store(S.VarStoreId);
    // The sum is made in size_t because 16 bits could wrap: offset 65520 plus width 32 is 65552,
    // not 16. A value may end exactly at the end of the store.
    return Store != nullptr && size_t(S.Offset) + S.Width <= Store->Size;
  };

  // A package no longer than its header skips the loop and gives an empty list, not an error.
  size_t At = sizeof(EFI_HII_PACKAGE_HEADER);
  while (At < Size) {
    if (Size - At < 2) return Fail(At, "header past the package");
    const uint8_t *Op = Package + At;
    uint8_t Code = Op[0];
    // The second byte holds the length in its low 7 bits and the scope flag in the top one: 0x8E
    // is 14 bytes and opens a scope.
    uint8_t Length = Op[1] & 0x7F;
    bool Scope = (Op[1] & 0x80) != 0;
    // A length under 2 would not cover the opcode header, and 0 would keep the loop at the same
    // place for ever.
    if (Length < 2 || Length > Size - At) return Fail(At, "length past the package");

    // A condition reads its expression up to the first opcode that is not part of it.
    if (!Stack.empty() && Stack.back().Collecting) {
      if (IsExpression(Code) || Code == EFI_IFR_TRUE_OP || Code == EFI_IFR_FALSE_OP) {
        Stack.back().Cond.Expression.push_back(Op);
        if (Scope) Stack.push_back({Code});
        At += Length;
        continue;
      }
      // The opcode that ended the expression is not consumed here; it goes on to the normal
      // handling below.
      Stack.back().Collecting = false;
    }

    if (Code == EFI_IFR_END_OP) {
      if (Stack.empty()) return Fail(At, "end without an open scope");
      // Copied before the pop, since the frame is still needed to finish what the scope described.
      Frame Closed = Stack.back();
      Stack.pop_back();
      if (Closed.CheckOp != nullptr) {
        // The check belongs to the innermost question around it.
        for (auto It = Stack.rbegin(); It != Stack.rend(); ++It) {
          if (It->Statement >= 0) {
            Set->Statements[size_t(It->Statement)].Checks.push_back(
                {Closed.Code, Closed.CheckOp, Closed.Cond.Expression});
            break;
          }
        }
      } else if (Closed.Code == EFI_IFR_FORM_SET_OP) {
        Set = nullptr;
      } else if (Closed.Code == EFI_IFR_FORM_OP || Closed.Code == EFI_IFR_FORM_MAP_OP) {
        CurrentForm = nullptr;
      } else if (Closed.Statement >= 0 && Set != nullptr) {
        Statement &S = Set->Statements[size_t(Closed.Statement)];
        if (S.Code == EFI_IFR_ORDERED_LIST_OP && !S.Options.empty()) {
          // The value is a buffer of elements of the first option's type.
          S.Width = static_cast<uint16_t>(S.OpCode[13] * ValueWidth(S.Options[0][5]));
          if (!Stored(S)) return Fail(At, "an ordered list past its varstore");
        }
      }
      At += Length;
      continue;
    }

    if (Code == EFI_IFR_FORM_SET_OP) {
      // With one set open at a time, Sets cannot grow while Set points into it.
      if (Set != nullptr || !Stack.empty()) return Fail(At, "a form set inside a scope");
      if (Length < sizeof(EFI_IFR_FORM_SET)) return Fail(At, "form set too short");
      Sets.emplace_back();
      Set = &Sets.back();
      Set->OpCode = Op;
      std::memcpy(&Set->Guid, Op + 2, sizeof(EFI_GUID));
      Set->Title = U16(Op + 18);
      Set->Help = U16(Op + 20);
      // The low two bits give the number of class GUIDs, capped by what fits: a 39-byte opcode has
      // room for (39 - 23) / 16 = 1, even if the bits say 2. The length test above keeps the
      // subtraction from wrapping.
      size_t Classes = std::min<size_t>(Op[22] & 3, (Length - sizeof(EFI_IFR_FORM_SET)) / sizeof(EFI_GUID));
      for (size_t I = 0; I < Classes; I++) {
        EFI_GUID G;
        std::memcpy(&G, Op + sizeof(EFI_IFR_FORM_SET) + I * sizeof(EFI_GUID), sizeof(G));
        Set->Classes.push_back(G);
      }
      // The form set is itself the first statement of its list. Its frame gets no statement index,
      // so what follows is not nested under it.
      Statement Self;
      Self.OpCode = Op;
      Self.Code = Code;
      Self.Length = Length;
      Set->Statements.push_back(Self);
      Set->SetItems.push_back(Set->Statements.size() - 1);
      if (Scope) Stack.push_back({Code});
      At += Length;
      continue;
    }
    if (Set == nullptr) {
      // Outside every form set only scopes are followed (nothing of them is shown).
      if (Scope) Stack.push_back({Code});
      At += Length;
      continue;
    }

    if (Code == EFI_IFR_DEFAULTSTORE_OP) {
      if (Length < sizeof(EFI_IFR_DEFAULTSTORE)) return Fail(At, "default store too short");
      Set->DefaultStores.push_back(U16(Op + 4));
    } else if (Code == EFI_IFR_VARSTORE_OP) {
      // The last byte must be zero because the name loop below stops only at a zero. The extra
      // byte in the length leaves room for an empty name.
      if (Length < sizeof(EFI_IFR_VARSTORE) + 1 || Op[Length - 1] != 0) return Fail(At, "malformed varstore");
      // Questions use varstore id 0 to say that they have no storage.
      if (U16(Op + 18) == 0) return Fail(At, "varstore id 0");
      VarStore Store;
      std::memcpy(&Store.Guid, Op + 2, sizeof(EFI_GUID));
      Store.Id = U16(Op + 18);
      Store.Size = U16(Op + 20);
      // Lookup returns the first match, so a second store with the same id could not be reached.
      if (Set->Store(Store.Id) != nullptr) return Fail(At, "a varstore id declared twice");
      for (size_t I = sizeof(EFI_IFR_VARSTORE); Op[I] != 0; I++) Store.Name += static_cast<char16_t>(Op[I]);
      Set->Stores.push_back(Store);
    } else if (Code == EFI_IFR_FORM_OP || Code == EFI_IFR_FORM_MAP_OP) {
      if (Length < sizeof(EFI_IFR_FORM)) return Fail(At, "form too short");
      if (CurrentForm != nullptr) return Fail(At, "a form inside a form");
      Set->Forms.push_back({U16(Op + 2), Code == EFI_IFR_FORM_OP ? U16(Op + 4) : EFI_STRING_ID(0), {}});
      // Stays valid because no other form is added while this pointer is set.
      CurrentForm = &Set->Forms.back();
      if (Scope) Stack.push_back({Code});
      At += Length;
      continue;
    } else if (Code == EFI_IFR_SUPPRESS_IF_OP || Code == EFI_IFR_GRAY_OUT_IF_OP ||
               Code == EFI_IFR_DISABLE_IF_OP) {
      // Without a scope the condition covers no statements, so no frame is needed.
      if (Scope) {
        Frame F{Code};
        F.Collecting = true;
        F.Cond.Kind = Code;
        Stack.push_back(F);
      }
      At += Length;
      continue;
    } else if ((Code == EFI_IFR_MODAL_TAG_OP || Code == EFI_IFR_LOCKED_OP) && CurrentForm != nullptr &&
               !Stack.empty() &&
               (Stack.back().Code == EFI_IFR_FORM_OP || Stack.back().Code == EFI_IFR_FORM_MAP_OP)) {
      (Code == EFI_IFR_MODAL_TAG_OP ? CurrentForm->Modal : CurrentForm->Locked) = true;
    } else if (IsCheck(Code)) {
      if (Length < (Code == EFI_IFR_WARNING_IF_OP ? 5 : 4)) return Fail(At, "check too short");
      if (Scope) {
        Frame F{Code};
        F.Collecting = true;
        // Marks the frame as a check, so the end opcode hands the expression to a question.
        // Cond.Kind is left at 0, which keeps the check from counting as a condition on statements
        // inside it.
        F.CheckOp = Op;
        Stack.push_back(F);
      }
      At += Length;
      continue;
    } else if (Code == EFI_IFR_ONE_OF_OPTION_OP) {
      long Owner = -1;
      // Looks through frames without a statement, so an option wrapped in a condition still
      // reaches its question.
      for (auto It = Stack.rbegin(); It != Stack.rend() && Owner < 0; ++It) Owner = It->Statement;
      if (Owner < 0) return Fail(At, "an option outside a question");
      Statement &Q = Set->Statements[size_t(Owner)];
      // The value starts at offset 6, so a 4-byte type needs 10 bytes. The first test must come
      // first, as it makes Op[5] readable.
      if (Length < 6 || Length < 6 + ValueWidth(Op[5])) return Fail(At, "option too short");
      if (Q.Code == EFI_IFR_ONE_OF_OP || Q.Code == EFI_IFR_ORDERED_LIST_OP) {
        Q.Options.push_back(Op);
        // Default flags count for one-of questions only. If several options carry the flag, the
        // last one wins.
        if ((Op[4] & EFI_IFR_OPTION_DEFAULT) != 0 && Q.Code == EFI_IFR_ONE_OF_OP)
          Q.Default = Little(Op + 6, ValueWidth(Op[5]));
        if ((Op[4] & EFI_IFR_OPTION_DEFAULT_MFG) != 0 && Q.Code == EFI_IFR_ONE_OF_OP)
          Q.Manufacturing = Little(Op + 6, ValueWidth(Op[5]));
      }
    } else if (Code == EFI_IFR_DEFAULT_OP) {
      // Unlike an option, a default is taken only when the question's own scope is the innermost
      // one.
      long Owner = Stack.empty() ? -1 : Stack.back().Statement;
      if (Length < 5 || Length < 5 + ValueWidth(Op[4])) return Fail(At, "default too short");
      if (Owner >= 0 && U16(Op + 2) == EFI_HII_DEFAULT_CLASS_STANDARD)
        Set->Statements[size_t(Owner)].Default = Little(Op + 5, ValueWidth(Op[4]));
      if (Owner >= 0 && U16(Op + 2) == EFI_HII_DEFAULT_CLASS_MANUFACTURING)
        Set->Statements[size_t(Owner)].Manufacturing = Little(Op + 5, ValueWidth(Op[4]));
      if (Owner >= 0 && U16(Op + 2) > EFI_HII_DEFAULT_CLASS_MANUFACTURING) {
        auto &Others = Set->Statements[size_t(Owner)].OtherDefaults;
        auto It =
            std::find_if(Others.begin(), Others.end(), [&](const auto &D) { return D.first == U16(Op + 2); });
        uint64_t Value = Little(Op + 5, ValueWidth(Op[4]));
        // Keeps one entry per store id, with the later value, because DefaultOf stops at the first
        // match.
        if (It != Others.end()) {
          It->second = Value;
        } else {
          Others.emplace_back(U16(Op + 2), Value);
        }
      }
    } else if (MinimumLength(Code) != 0) {
      if (Length < MinimumLength(Code)) return Fail(At, "statement too short");
      Statement S;
      S.OpCode = Op;
      S.Code = Code;
      S.Length = Length;
      bool Question = Code != EFI_IFR_SUBTITLE_OP && Code != EFI_IFR_TEXT_OP &&
                      Code != EFI_IFR_RESET_BUTTON_OP && Code != EFI_IFR_GUID_OP;
      if (Question) {
        S.QuestionId = U16(Op + 6);
        S.VarStoreId = U16(Op + 8);
        S.Offset = U16(Op + 10);
        S.Flags = Op[12];
      }
      switch (Code) {
        case EFI_IFR_CHECKBOX_OP:
          S.Width = 1;
          S.ValueType = EFI_IFR_TYPE_BOOLEAN;
          // A clear bit is recorded as a default of 0, so a checkbox has both defaults either way.
          S.Default = (Op[13] & EFI_IFR_CHECKBOX_DEFAULT) != 0;
          S.Manufacturing = (Op[13] & EFI_IFR_CHECKBOX_DEFAULT_MFG) != 0;
          break;
        case EFI_IFR_ONE_OF_OP:
        case EFI_IFR_NUMERIC_OP: {
          // Size codes 0 to 3 stand for 1, 2, 4 and 8 bytes, and the same codes serve as the value
          // type below.
          size_t W = size_t(1) << (Op[13] & 3);
          // Minimum, maximum and step follow at offset 14, so an 8-byte numeric needs 14 + 24 = 38
          // bytes.
          if (Length < OFFSET_OF(EFI_IFR_NUMERIC, data) + 3 * W) return Fail(At, "range too short");
          S.Width = static_cast<uint16_t>(W);
          S.ValueType = Op[13] & 3;
          break;
        }
        case EFI_IFR_STRING_OP:
          // The opcode gives the longest text in characters of 2 bytes: 20 characters take 40
          // bytes.
          S.Width = static_cast<uint16_t>(2 * Op[14]);
          S.ValueType = EFI_IFR_TYPE_STRING;
          break;
        case EFI_IFR_PASSWORD_OP:
          S.Width = static_cast<uint16_t>(2 * U16(Op + 15));
          S.ValueType = EFI_IFR_TYPE_STRING;
          break;
        case EFI_IFR_DATE_OP:
          S.Width = 4;
          S.ValueType = EFI_IFR_TYPE_DATE;
          break;
        case EFI_IFR_TIME_OP:
          S.Width = 3;
          S.ValueType = EFI_IFR_TYPE_TIME;
          break;
        case EFI_IFR_ORDERED_LIST_OP:
          S.ValueType = EFI_IFR_TYPE_BUFFER;
          break;
        case EFI_IFR_ACTION_OP:
          S.ValueType = EFI_IFR_TYPE_ACTION;
          break;
        case EFI_IFR_REF_OP:
          S.ValueType = EFI_IFR_TYPE_REF;
          break;
        default:
          break;
      }
      // Tested apart from the range check so that a missing varstore gets its own message.
      if (S.VarStoreId != 0 && Set->Store(S.VarStoreId) == nullptr && S.Width != 0)
        return Fail(At, "a question of an undeclared varstore");
      if (!Stored(S)) return Fail(At, "a question past its varstore");
      // The whole stack is searched, so conditions around the form count as well; they are stored
      // outermost first.
      for (const Frame &F : Stack) {
        if (F.Cond.Kind != 0) S.Conditions.push_back(F.Cond);
      }
      Set->Statements.push_back(S);
      // An index and not a pointer, since Statements may move its elements as it grows.
      size_t Index = Set->Statements.size() - 1;
      long Parent = -1;
      // The innermost open statement becomes the parent. A checkbox under a condition in a form
      // finds none, because condition and form frames carry -1, and is listed by the form.
      for (auto It = Stack.rbegin(); It != Stack.rend() && Parent < 0; ++It) Parent = It->Statement;
      if (Parent >= 0) {
        Set->Statements[size_t(Parent)].Nested.push_back(Index);
      } else if (CurrentForm != nullptr) {
        CurrentForm->Statements.push_back(Index);
      } else {
        Set->SetItems.push_back(Index);
      }
      if (Scope) {
        Frame F{Code};
        F.Statement = static_cast<long>(Index);
        Stack.push_back(F);
      }
      At += Length;
      continue;
    }
    // Opcodes without a frame of their own still have their scope followed, or their end opcode
    // would close the wrong one.
    if (Scope) Stack.push_back({Code});
    At += Length;
  }
  // Input that stops between two opcodes passes the length tests; the scopes still open reveal it.
  if (!Stack.empty()) return Fail(Size, "a scope left open");
  return Sets;
}

}  // namespace host_form_browser
