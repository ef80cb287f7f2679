// The running script's variables (the for loops' index variables): a list of
// name/value pairs that the command-line runner substitutes into every line.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>

#include "Level1Commands.h"

namespace level1 {

namespace {

// Keeps script variables as a linked list in which each record owns pool copies of its name and
// value. Setting, testing and removing share one lookup, which compares names with WideCompare
// rather than SameWord and so needs no collation instance. Callers pass the list in, and a null
// list simply holds no match.
CHAR16 *CopyText(CONST CHAR16 *Text) {
  return (CHAR16 *)PoolAllocateCopy(StrSize(Text), Text);
}

ScriptVariable *FindVariable(CONST CHAR16 *Name, ListLink *List) {
  ASSERT(Name != nullptr);
  if (Name == nullptr || List == nullptr) return nullptr;
  for (ListLink *Link = GetFirstNode(List); !ListIsHead(List, Link); Link = ListNext(List, Link)) {
    auto *Variable = BASE_CR(Link, ScriptVariable, Link);
    ASSERT(Variable->Alias != nullptr && Variable->CommandString != nullptr);
    if (Variable->Alias != nullptr && WideCompare(Variable->Alias, Name) == 0) return Variable;
  }
  return nullptr;
}

}  // namespace

BOOLEAN ScriptVariableExists(CONST CHAR16 *Name, ListLink *List) {
  return FindVariable(Name, List) != nullptr;
}

EFI_STATUS SetScriptVariable(CONST CHAR16 *Name, CONST CHAR16 *Value, ListLink *List) {
  if (Name == nullptr || Value == nullptr || List == nullptr) return EFI_INVALID_PARAMETER;
  // Copied before the list is touched: if memory runs out the old value stays, and Value may even
  // point into the string freed below.
  CHAR16 *NewValue = CopyText(Value);
  if (NewValue == nullptr) return EFI_OUT_OF_RESOURCES;
  ScriptVariable *Variable = FindVariable(Name, List);
  if (Variable != nullptr) {
    if (Variable->CommandString != nullptr) PoolFree(Variable->CommandString);
    Variable->CommandString = NewValue;
    return EFI_SUCCESS;
  }
  // Both allocations are tried before either is checked, so the failure path frees whichever one
  // succeeded, plus the value copy.
  Variable = (ScriptVariable *)PoolAllocZeroed(sizeof(ScriptVariable));
  CHAR16 *NewName = CopyText(Name);
  if (Variable == nullptr || NewName == nullptr) {
    if (Variable != nullptr) PoolFree(Variable);
    if (NewName != nullptr) PoolFree(NewName);
    PoolFree(NewValue);
    return EFI_OUT_OF_RESOURCES;
  }
  Variable->Alias = NewName;
  Variable->CommandString = NewValue;
  // Linked only once both strings are set, which keeps the lookup's assertion true.
  ListAppend(List, &Variable->Link);
  return EFI_SUCCESS;
}

BOOLEAN RemoveScriptVariable(CONST CHAR16 *Name, ListLink *List) {
  ScriptVariable *Variable = FindVariable(Name, List);
  if (Variable == nullptr) return FALSE;
  // The link lies inside the record, so it must leave the list before the record is freed.
  ListUnlink(&Variable->Link);
  if (Variable->Alias != nullptr) PoolFree(Variable->Alias);
  if (Variable->CommandString != nullptr) PoolFree(Variable->CommandString);
  PoolFree(Variable);
  return TRUE;
}

}  // namespace level1
