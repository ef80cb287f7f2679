// Small UCS-2 text helpers of the shell core: the base library's string routines with
// null texts allowed, plus an a-z case fold for names the shell compares itself.
#pragma once

#include <Base.h>
#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>

namespace shell_core {

inline constexpr UINTN kMaxTextLength = 1000000;

inline UINTN TextLength(CONST CHAR16 *Text) {
  return Text == nullptr ? 0 : StrLen(Text);
}

// Bytes of the text with its terminator.
inline UINTN TextSize(CONST CHAR16 *Text) {
  return (TextLength(Text) + 1) * sizeof(CHAR16);
}

inline INTN TextCompare(CONST CHAR16 *First, CONST CHAR16 *Second) {
  return WideCompare(First, Second);
}

inline CHAR16 FoldCase(CHAR16 Character) {
  return (Character >= u'a' && Character <= u'z') ? (CHAR16)(Character - (u'a' - u'A')) : Character;
}

// Compares without regard to the case of the letters a to z.
inline INTN TextCompareNoCase(CONST CHAR16 *First, CONST CHAR16 *Second) {
  UINTN Index = 0;
  while (Index < kMaxTextLength && First[Index] != 0 && FoldCase(First[Index]) == FoldCase(Second[Index])) {
    Index++;
  }
  return (INTN)FoldCase(First[Index]) - (INTN)FoldCase(Second[Index]);
}

// The first occurrence of Needle in Haystack, or NULL.
inline CHAR16 *FindText(CONST CHAR16 *Haystack, CONST CHAR16 *Needle) {
  return StrStr(Haystack, Needle);
}

// Frees a pool buffer; NULL is allowed.
inline VOID FreeIfSet(VOID *Buffer) {
  if (Buffer != nullptr) PoolFree(Buffer);
}

inline CHAR16 *CopyText(CONST CHAR16 *Text) {
  return (CHAR16 *)PoolAllocateCopy(TextSize(Text), Text);
}

}  // namespace shell_core
