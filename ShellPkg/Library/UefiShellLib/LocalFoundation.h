// Foundation routines the shell library uses. While a routine's own library is not yet
// part of the tree, a small local stand-in of the same name and behaviour is compiled
// here instead (file-local, static); each stand-in disappears as soon as the real
// header is present.
#pragma once

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/HiiString.h>
#include <Protocol/UnicodeCollation.h>
#include <Uefi.h>

//
// Strings and bounded copies.
//
#if __has_include(<Library/BaseLib/StringRoutines.h>)
#include <Library/BaseLib/SafeString.h>
#include <Library/BaseLib/StringRoutines.h>
#else
inline constexpr UINTN PcdMaximumUnicodeStringLength = 1000000;
// String must be terminated and not null; neither is checked.
static inline UINTN StrLen(CONST CHAR16 *String) {
  UINTN Length = 0;
  while (String[Length] != 0) Length++;
  return Length;
}
// The size is in bytes and includes the terminator: "ab" gives 6.
static inline UINTN StrSize(CONST CHAR16 *String) { return (StrLen(String) + 1) * sizeof(CHAR16); }
// Reads at most MaxSize characters. A result equal to MaxSize means that no terminator was found
// within them, which the checked routines below use as their sign of an overlong string.
static inline UINTN StrnLenS(CONST CHAR16 *String, UINTN MaxSize) {
  UINTN Length = 0;
  if (String == nullptr) return 0;
  while (Length < MaxSize && String[Length] != 0) Length++;
  return Length;
}
// Stops at the first difference or at the end of First. If Second ends sooner, its zero is the
// difference. "ab" against "abc" gives 0 - 'c', which is -99.
static inline INTN WideCompare(CONST CHAR16 *First, CONST CHAR16 *Second) {
  while (*First != 0 && *First == *Second) {
    First++;
    Second++;
  }
  return (INTN)*First - (INTN)*Second;
}
static inline INTN WideCompareN(CONST CHAR16 *First, CONST CHAR16 *Second, UINTN Length) {
  if (Length == 0) return 0;
  // The loop stops with one character left, so that the return line compares the last one instead
  // of stepping past it. For "abX" and "abY" with Length 2 it ends on 'b' and returns 0.
  while (*First != 0 && *First == *Second && Length > 1) {
    First++;
    Second++;
    Length--;
  }
  return (INTN)*First - (INTN)*Second;
}
static inline CHAR16 *StrStr(CONST CHAR16 *String, CONST CHAR16 *Search) {
  if (*Search == 0) return (CHAR16 *)String;
  for (; *String != 0; String++) {
    // The match is case-sensitive. It cannot run past the end of String, because the zero there
    // differs from any character of Search still to be matched.
    UINTN Index = 0;
    while (Search[Index] != 0 && String[Index] == Search[Index]) Index++;
    if (Search[Index] == 0) return (CHAR16 *)String;
  }
  return nullptr;
}
// DestMax counts characters, terminator included: with 4, "abc" is copied and "abcd" is refused. A
// refusal leaves Destination untouched.
static inline EFI_STATUS WideCopyChecked(CHAR16 *Destination, UINTN DestMax, CONST CHAR16 *Source) {
  if (Destination == nullptr || Source == nullptr || DestMax == 0) return EFI_INVALID_PARAMETER;
  UINTN Length = StrnLenS(Source, DestMax);
  if (Length >= DestMax) return EFI_BUFFER_TOO_SMALL;
  MemCopy(Destination, Source, (Length + 1) * sizeof(CHAR16));
  return EFI_SUCCESS;
}
// Appends at most Length characters of Source. With DestMax 8 and "abc" in Destination, CopyLen is
// 5: "defgh" with Length 4 adds "defg" and puts the terminator at index 7, while Length 9 is
// refused because five characters leave no room for it.
static inline EFI_STATUS WideAppendNChecked(CHAR16 *Destination, UINTN DestMax, CONST CHAR16 *Source,
                                            UINTN Length) {
  if (Destination == nullptr || Source == nullptr || DestMax == 0) return EFI_INVALID_PARAMETER;
  UINTN DestLen = StrnLenS(Destination, DestMax);
  UINTN CopyLen = DestMax - DestLen;
  // No terminator lies within DestMax, so there is no end to append to.
  if (CopyLen == 0) return EFI_BAD_BUFFER_SIZE;
  UINTN SourceLen = StrnLenS(Source, MIN(CopyLen, Length));
  if (Length >= CopyLen && SourceLen >= CopyLen) return EFI_BUFFER_TOO_SMALL;
  MemCopy(Destination + DestLen, Source, SourceLen * sizeof(CHAR16));
  Destination[DestLen + SourceLen] = 0;
  return EFI_SUCCESS;
}
static inline EFI_STATUS WideAppendChecked(CHAR16 *Destination, UINTN DestMax, CONST CHAR16 *Source) {
  if (Destination == nullptr || Source == nullptr) return EFI_INVALID_PARAMETER;
  UINTN DestLen = StrnLenS(Destination, DestMax);
  if (DestMax == 0 || DestLen == DestMax) return EFI_BAD_BUFFER_SIZE;
  if (StrnLenS(Source, DestMax - DestLen) >= DestMax - DestLen) return EFI_BUFFER_TOO_SMALL;
  // The source is known to fit by now, so passing DestMax as the length limit cannot cut it short.
  return WideAppendNChecked(Destination, DestMax, Source, DestMax);
}
#endif

//
// The formatted print engine (UCS-2 format into a UCS-2 buffer).
//
#if __has_include(<Library/PrintLib.h>)
#include <Library/PrintLib.h>
#else
namespace shell_local_print {
// Put goes on counting when the buffer is full but stores nothing more, so callers need no bounds
// checks; the formatter limits the count at the end.
struct Sink {
  CHAR16 *Buffer;
  UINTN Max;  // characters, terminator excluded
  UINTN Count;
  void Put(CHAR16 C) {
    if (Count < Max) Buffer[Count] = C;
    Count++;
  }
};
// Exactly one of Wide and Narrow gives the text, Length characters long. Text longer than Width is
// not cut. Padding on the right is blank whatever Fill is, since zeros there would change a
// number: 7 in "%-03d" must not read as 700.
static inline void PutPadded(Sink &Out, CONST CHAR16 *Wide, CONST CHAR8 *Narrow, UINTN Length, UINTN Width,
                             BOOLEAN Left, CHAR16 Fill) {
  if (!Left)
    for (UINTN I = Length; I < Width; I++) Out.Put(Fill);
  // The step through UINT8 keeps a byte of 0x80 or more from being sign-extended into a different
  // character.
  for (UINTN I = 0; I < Length; I++) Out.Put(Wide != nullptr ? Wide[I] : (CHAR16)(UINT8)Narrow[I]);
  if (Left)
    for (UINTN I = Length; I < Width; I++) Out.Put(u' ');
}
}  // namespace shell_local_print

// BufferSize is in bytes and must be at least 2, as one character is set aside for the terminator:
// 20 bytes hold 9 characters. Longer output is cut, and the result is the number of characters
// stored, terminator not counted.
static inline UINTN WideFormatToBuffer(CHAR16 *Buffer, UINTN BufferSize, CONST CHAR16 *Format, VA_LIST Marker) {
  using shell_local_print::PutPadded;
  shell_local_print::Sink Out{Buffer, BufferSize / 2 - 1, 0};
  for (; *Format != 0; Format++) {
    // An existing pair is taken as a whole; otherwise the line feed would be expanded again and
    // give "\r\r\n".
    if (*Format == u'\r' && Format[1] == u'\n') {
      Out.Put(u'\r');
      Out.Put(u'\n');
      Format++;
      continue;
    }
    if (*Format == u'\n') {
      Out.Put(u'\r');
      Out.Put(u'\n');
      continue;
    }
    if (*Format != u'%') {
      Out.Put(*Format);
      continue;
    }
    BOOLEAN Left = FALSE, Long = FALSE;
    CHAR16 Fill = u' ';
    UINTN Width = 0;
    // Reads flags and width up to the conversion letter. A zero is the fill flag only while Width
    // is 0: in "%010d" the first zero sets the fill and the second makes the width 10.
    for (Format++;; Format++) {
      if (*Format == u'-') {
        Left = TRUE;
      } else if (*Format == u'0' && Width == 0) {
        Fill = u'0';
      } else if (*Format >= u'0' && *Format <= u'9') {
        Width = Width * 10 + (*Format - u'0');
      } else if (*Format == u'*') {
        // The width is read as a UINTN, so the caller must pass that type and not a plain int.
        Width = VA_ARG(Marker, UINTN);
      } else if (*Format == u'L' || *Format == u'l') {
        Long = TRUE;
      } else {
        break;
      }
    }
    // The longest number, 64 bits in decimal, takes 20 characters, with or without a sign.
    CHAR16 Digits[24];
    UINTN Length = 0;
    switch (*Format) {
      case u's':
      case u'S': {
        CONST CHAR16 *Text = VA_ARG(Marker, CONST CHAR16 *);
        if (Text == nullptr) Text = u"<null string>";
        PutPadded(Out, Text, nullptr, StrLen(Text), Width, Left, u' ');
        break;
      }
      case u'a': {
        CONST CHAR8 *Text = VA_ARG(Marker, CONST CHAR8 *);
        if (Text == nullptr) Text = "<null string>";
        while (Text[Length] != 0) Length++;
        PutPadded(Out, nullptr, Text, Length, Width, Left, u' ');
        break;
      }
      case u'c': {
        CHAR16 C = (CHAR16)VA_ARG(Marker, UINTN);
        PutPadded(Out, &C, nullptr, 1, Width, Left, u' ');
        break;
      }
      case u'd':
      case u'u':
      case u'x':
      case u'X':
      case u'p': {
        UINT64 Value;
        BOOLEAN Negative = FALSE;
        if (*Format == u'p') {
          Value = (UINT64)VA_ARG(Marker, VOID *);
        } else if (Long) {
          Value = VA_ARG(Marker, UINT64);
        } else {
          // A plain "%d" is sign-extended to 64 bits, so the test for a negative value below works
          // for both sizes; the other conversions are zero-extended.
          Value = (*Format == u'd') ? (UINT64)(INT64)VA_ARG(Marker, int) : (UINT64)VA_ARG(Marker, unsigned);
        }
        if (*Format == u'd' && (INT64)Value < 0) {
          Negative = TRUE;
          // Unsigned negation also holds for the lowest INT64, whose magnitude does not fit in a
          // signed value.
          Value = 0 - Value;
        }
        UINTN Radix = (*Format == u'x' || *Format == u'X' || *Format == u'p') ? 16 : 10;
        CHAR16 Reversed[24];
        // Digits come out lowest first, 305 as 5, 0, 3, and are turned round below. The body runs
        // at least once, so zero prints as "0".
        do {
          Reversed[Length++] = u"0123456789ABCDEF"[Value % Radix];
          Value /= Radix;
        } while (Value != 0);
        UINTN Out16 = 0;
        if (Negative) Digits[Out16++] = u'-';
        while (Length > 0) Digits[Out16++] = Reversed[--Length];
        PutPadded(Out, Digits, nullptr, Out16, Width, Left, Fill);
        break;
      }
      case u'r': {
        EFI_STATUS Status = VA_ARG(Marker, EFI_STATUS);
        CONST CHAR8 *Text = Status == EFI_SUCCESS ? "Success" : (EFI_ERROR(Status) ? "Error" : "Warning");
        while (Text[Length] != 0) Length++;
        PutPadded(Out, nullptr, Text, Length, Width, Left, u' ');
        break;
      }
      case 0:
        // The format ended inside a conversion. Stepping back lets the outer loop's increment land
        // on the terminator again instead of passing it.
        Format--;
        break;
      default:
        // An unknown letter stands for itself, which is also how "%%" prints a percent sign.
        Out.Put(*Format);
        break;
    }
  }
  UINTN Written = MIN(Out.Count, Out.Max);
  Buffer[Written] = 0;
  return Written;
}
#endif

//
// Protocols, variables and languages.
//
#if __has_include(<Library/UefiLib.h>)
#include <Library/UefiLib.h>
#else
static inline VOID *LocateProtocolOrNull(EFI_GUID *Protocol) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(Protocol, nullptr, &Interface))) return nullptr;
  return Interface;
}
// Asks for the size first, then reads into a pool buffer that the caller must free. On failure
// *Value stays null. The data is returned as stored, with no terminator added.
static inline EFI_STATUS ReadVariableAlloc(CONST CHAR16 *Name, CONST EFI_GUID *Guid, VOID **Value, UINTN *Size) {
  UINTN DataSize = 0;
  *Value = nullptr;
  if (Size != nullptr) *Size = 0;
  EFI_STATUS Status = gRT->GetVariable((CHAR16 *)Name, (EFI_GUID *)Guid, nullptr, &DataSize, nullptr);
  // With no buffer given, "too small" is the answer for a variable that has data; other results,
  // such as not found, go back to the caller.
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;
  VOID *Buffer = PoolAlloc(DataSize);
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = gRT->GetVariable((CHAR16 *)Name, (EFI_GUID *)Guid, nullptr, &DataSize, Buffer);
  // This also covers a variable that grew between the two calls.
  if (EFI_ERROR(Status)) {
    PoolFree(Buffer);
    return Status;
  }
  *Value = Buffer;
  if (Size != nullptr) *Size = DataSize;
  return EFI_SUCCESS;
}
// RFC 4646 matching of one language (its first tag) against a ";"-separated list.
static inline CHAR8 *PickBestLanguageOne(CONST CHAR8 *Supported, CONST CHAR8 *Language) {
  UINTN Length = 0;
  while (Language[Length] != 0 && Language[Length] != ';') Length++;
  // Each pass tries the whole list before the language is shortened by one subtag, so a closer
  // match wins over list order: "en-US" against "en;en-US" picks "en-US". "zh-Hant-TW" is tried as
  // such, then as "zh-Hant", then as "zh". An empty language gives null at once.
  while (Length > 0) {
    for (CONST CHAR8 *Tag = Supported; *Tag != 0;) {
      while (*Tag == ';') Tag++;
      UINTN TagLength = 0;
      while (Tag[TagLength] != 0 && Tag[TagLength] != ';') TagLength++;
      // A longer tag counts only if the match ends at a subtag: "en" accepts "en-GB" but not
      // "eng".
      if (TagLength >= Length && MemCompare(Tag, Language, Length) == 0 &&
          (TagLength == Length || Tag[Length] == '-')) {
        // The extra zeroed byte is the terminator. The caller frees the copy; null can also mean
        // that memory ran out.
        CHAR8 *Best = (CHAR8 *)PoolAllocZeroed(TagLength + 1);
        if (Best != nullptr) MemCopy(Best, Tag, TagLength);
        return Best;
      }
      Tag += TagLength;
    }
    while (Length > 0 && Language[Length - 1] != '-') Length--;
    if (Length > 0) Length--;
  }
  return nullptr;
}
static inline CHAR8 *ShellBestLanguage(CONST CHAR8 *Supported, CONST CHAR8 *Language) {
  return PickBestLanguageOne(Supported, Language);
}
#endif
#if __has_include(<Library/UefiLib.h>)
// The best supported language for one requested language (RFC 4646 matching).
static inline CHAR8 *ShellBestLanguage(CONST CHAR8 *Supported, CONST CHAR8 *Language) {
  return PickBestLanguage(Supported, 0, Language, nullptr);
}
#endif

#if __has_include(<Library/HiiLib.h>)
#include <Library/HiiLib.h>
#else
// Returns a new pool string that the caller frees, or null if any step fails.
static inline CHAR16 *HiiStringFetch(EFI_HII_HANDLE Handle, EFI_STRING_ID Id, CONST CHAR8 *Language) {
  EFI_HII_STRING_PROTOCOL *Hii = (EFI_HII_STRING_PROTOCOL *)LocateProtocolOrNull(&gEfiHiiStringProtocolGuid);
  if (Hii == nullptr || Handle == nullptr || Id == 0) return nullptr;
  UINTN LanguagesSize = 0;
  if (Hii->GetLanguages(Hii, Handle, nullptr, &LanguagesSize) != EFI_BUFFER_TOO_SMALL) return nullptr;
  // The extra zeroed byte keeps the list terminated for the language matching.
  CHAR8 *Languages = (CHAR8 *)PoolAllocZeroed(LanguagesSize + 1);
  if (Languages == nullptr) return nullptr;
  CHAR16 *Text = nullptr;
  CHAR8 *PlatformLang = nullptr;
  EFI_GUID GlobalGuid = EFI_GLOBAL_VARIABLE;
  if (!EFI_ERROR(Hii->GetLanguages(Hii, Handle, Languages, &LanguagesSize))) {
    // The status is not needed: on failure PlatformLang stays null and its try is skipped as
    // empty.
    ReadVariableAlloc(u"PlatformLang", &GlobalGuid, (VOID **)&PlatformLang, nullptr);
    // The order is the caller's language, the platform's, then the package's own list. The last
    // try takes that list's first tag, which matches itself, so a string in some language is
    // preferred to none.
    CONST CHAR8 *Tries[3] = {Language != nullptr ? Language : "", PlatformLang != nullptr ? PlatformLang : "",
                             Languages};
    CHAR8 *Best = nullptr;
    for (UINTN I = 0; I < 3 && Best == nullptr; I++) {
      if (Tries[I][0] != 0) Best = PickBestLanguageOne(Languages, Tries[I]);
    }
    if (Best != nullptr) {
      UINTN Size = 0;
      // The first call only asks for the size in bytes, the second fills the buffer.
      if (Hii->GetString(Hii, Best, Handle, Id, nullptr, &Size, nullptr) == EFI_BUFFER_TOO_SMALL) {
        Text = (CHAR16 *)PoolAllocZeroed(Size);
        if (Text != nullptr && EFI_ERROR(Hii->GetString(Hii, Best, Handle, Id, Text, &Size, nullptr))) {
          PoolFree(Text);
          Text = nullptr;
        }
      }
      PoolFree(Best);
    }
  }
  if (PlatformLang != nullptr) PoolFree(PlatformLang);
  PoolFree(Languages);
  return Text;
}
#endif

#if __has_include(<Library/SortLib.h>)
#include <Library/SortLib.h>
#else
// The arguments point to string pointers, as when a sort passes the elements of a CHAR16 * array.
// Without the collation protocol the order falls back to character values, which tells upper and
// lower case apart.
static inline INTN CompareTextIgnoringCase(CONST VOID *First, CONST VOID *Second) {
  EFI_UNICODE_COLLATION_PROTOCOL *Collation =
      (EFI_UNICODE_COLLATION_PROTOCOL *)LocateProtocolOrNull(&gEfiUnicodeCollation2ProtocolGuid);
  if (Collation == nullptr) return WideCompare(*(CHAR16 *CONST *)First, *(CHAR16 *CONST *)Second);
  return Collation->StriColl(Collation, *(CHAR16 *CONST *)First, *(CHAR16 *CONST *)Second);
}
#endif
