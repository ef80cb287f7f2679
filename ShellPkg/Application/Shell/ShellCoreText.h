// Small UCS-2 text helpers of the shell core: the base library's string routines with
// null texts allowed, plus an a-z case fold for names the shell compares itself.
#pragma once

#include <Base.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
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

// The first occurrence of Needle in Haystack, or NULL. Searched here, as every command
// line is searched many times; text past the string length limit goes to StrStr, which
// reports it as before.
inline CHAR16 *FindText(CONST CHAR16 *Haystack, CONST CHAR16 *Needle) {
  if (Haystack == nullptr || Needle == nullptr) return StrStr(Haystack, Needle);
  UINTN HaystackLength = 0;
  while (HaystackLength <= kMaxTextLength && Haystack[HaystackLength] != 0) HaystackLength++;
  UINTN NeedleLength = 0;
  while (NeedleLength <= kMaxTextLength && Needle[NeedleLength] != 0) NeedleLength++;
  if (HaystackLength > kMaxTextLength || NeedleLength > kMaxTextLength) return StrStr(Haystack, Needle);
  if (NeedleLength == 0) return (CHAR16 *)Haystack;
  for (UINTN Start = 0; Start + NeedleLength <= HaystackLength; Start++) {
    UINTN Index = 0;
    while (Index < NeedleLength && Haystack[Start + Index] == Needle[Index]) Index++;
    if (Index == NeedleLength) return (CHAR16 *)(Haystack + Start);
  }
  return nullptr;
}

// Frees a pool buffer; NULL is allowed.
inline VOID FreeIfSet(VOID *Buffer) {
  if (Buffer != nullptr) PoolFree(Buffer);
}

inline CHAR16 *CopyText(CONST CHAR16 *Text) {
  return (CHAR16 *)PoolAllocateCopy(TextSize(Text), Text);
}

// First followed by Second in a new pool text (null texts count as empty).
inline CHAR16 *JoinTexts(CONST CHAR16 *First, CONST CHAR16 *Second) {
  UINTN FirstLength = TextLength(First), SecondLength = TextLength(Second);
  auto *Joined = (CHAR16 *)PoolAlloc((FirstLength + SecondLength + 1) * sizeof(CHAR16));
  if (Joined == nullptr) return nullptr;
  if (FirstLength != 0) MemCopy(Joined, First, FirstLength * sizeof(CHAR16));
  if (SecondLength != 0) MemCopy(Joined + FirstLength, Second, SecondLength * sizeof(CHAR16));
  Joined[FirstLength + SecondLength] = 0;
  return Joined;
}

}  // namespace shell_core
