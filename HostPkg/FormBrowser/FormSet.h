// The form browser's model of one form set, read from a forms package: its forms and
// statements with the conditions around them, its buffer varstores and default stores.
#pragma once

#include <Uefi.h>
#include <Uefi/UefiHii.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace host_form_browser {

// A condition around a statement: suppress-if, gray-out-if or disable-if, with its
// expression (the opcodes between the condition and its first nested statement).
struct Condition {
  uint8_t Kind;  // EFI_IFR_SUPPRESS_IF_OP, EFI_IFR_GRAY_OUT_IF_OP or EFI_IFR_DISABLE_IF_OP
  std::vector<const uint8_t *> Expression;
};

// A check inside a question's scope: no-submit-if, inconsistent-if or warning-if, with
// its opcode (error string at bytes 2-3; a warning's timeout at byte 4) and expression.
struct Check {
  uint8_t Kind;
  const uint8_t *OpCode;
  std::vector<const uint8_t *> Expression;
};

struct Statement {
  const uint8_t *OpCode = nullptr;
  uint8_t Code = 0;
  uint8_t Length = 0;
  // Questions only (QuestionId 0 for statements).
  EFI_QUESTION_ID QuestionId = 0;
  EFI_VARSTORE_ID VarStoreId = 0;
  uint16_t Offset = 0;
  uint8_t Flags = 0;
  uint16_t Width = 0;                    // bytes the value takes in its varstore
  uint8_t ValueType = 0;                 // EFI_IFR_TYPE_*
  std::vector<const uint8_t *> Options;  // one-of-option opcodes of a one-of or ordered list
  std::vector<Condition> Conditions;     // innermost last
  std::vector<Check> Checks;
  std::vector<size_t> Nested;             // statements inside this one's scope
  std::optional<uint64_t> Default;        // standard store: option or checkbox flags, or DEFAULT 0
  std::optional<uint64_t> Manufacturing;  // manufacturing store: the same with their flags, DEFAULT 1
  // Every other store (safe, platform, hardware, firmware ids): DEFAULT opcodes only, the
  // last one of a store winning as for the two above.
  std::vector<std::pair<uint16_t, uint64_t>> OtherDefaults;
  std::optional<uint64_t> DefaultOf(uint16_t Store) const;
  bool IsQuestion() const { return QuestionId != 0 || Code == EFI_IFR_REF_OP || Code == EFI_IFR_ACTION_OP; }
};

struct Form {
  EFI_FORM_ID Id = 0;
  EFI_STRING_ID Title = 0;
  std::vector<size_t> Statements;  // top-level statements, in order
  bool Modal = false;              // a modal tag in the form's scope
  bool Locked = false;             // a locked opcode in the form's scope
};

struct VarStore {
  EFI_VARSTORE_ID Id = 0;
  EFI_GUID Guid{};
  std::u16string Name;
  uint16_t Size = 0;
};

struct FormSet {
  const uint8_t *OpCode = nullptr;
  EFI_GUID Guid{};
  EFI_STRING_ID Title = 0;
  EFI_STRING_ID Help = 0;
  std::vector<EFI_GUID> Classes;
  std::vector<Statement> Statements;  // every statement of every form
  std::vector<Form> Forms;
  std::vector<VarStore> Stores;
  std::vector<size_t> SetItems;  // form-set-level GUID opcodes (statements outside forms)
  std::vector<uint16_t> DefaultStores;

  const VarStore *Store(EFI_VARSTORE_ID Id) const;
  const Form *FindForm(EFI_FORM_ID Id) const;
  Statement *FindQuestion(EFI_QUESTION_ID Id);
};

// Reads every form set of a forms package (its header included, Size its length).
// Nothing is returned, and Error says why, for an opcode shorter than its header or
// past the package, a scope closed without being opened or left open, a question or
// option shorter than its opcode's fixed part, or a question whose value lies outside
// its varstore.
std::optional<std::vector<FormSet>> ReadFormSets(const uint8_t *Package, size_t Size, std::string &Error);

}  // namespace host_form_browser
