/*
 * Fills a collation protocol with free functions that fold only ASCII letters. These functions
 * receive nothing but the protocol pointer, so they reach shared state by stepping back from it to
 * the enclosing object, where StriColl counts its calls.
 */
#include "FakeCollation.h"

#include <cstddef>

namespace zorn_test {

namespace {

char16_t Fold(char16_t Char) { return (Char >= u'a' && Char <= u'z') ? char16_t(Char - u'a' + u'A') : Char; }

FakeCollation *Owner(EFI_UNICODE_COLLATION_PROTOCOL *This) {
  // Works only for a Protocol that sits inside a FakeCollation; a copy of the struct held
  // elsewhere would give a wrong address.
  return reinterpret_cast<FakeCollation *>(reinterpret_cast<char *>(This) - offsetof(FakeCollation, Protocol));
}

INTN EFIAPI FakeStriColl(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *First, CHAR16 *Second) {
  Owner(This)->StriCollCalls++;
  while (*First != 0 && Fold(*First) == Fold(*Second)) {
    First++;
    Second++;
  }
  return (INTN)Fold(*First) - (INTN)Fold(*Second);
}

BOOLEAN Match(const CHAR16 *String, const CHAR16 *Pattern) {
  if (*Pattern == 0) return *String == 0;
  // The star first tries to match nothing, then takes one character and stays in place: "*b" on
  // "ab" fails at a, then matches at b.
  if (*Pattern == u'*') return Match(String, Pattern + 1) || (*String != 0 && Match(String + 1, Pattern));
  if (*String == 0) return FALSE;
  if (*Pattern == u'?' || Fold(*Pattern) == Fold(*String)) return Match(String + 1, Pattern + 1);
  return FALSE;
}

BOOLEAN EFIAPI FakeMetaiMatch(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *String, CHAR16 *Pattern) {
  return Match(String, Pattern);
}

VOID EFIAPI FakeStrLwr(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *String) {
  for (; *String != 0; String++) {
    if (*String >= u'A' && *String <= u'Z') *String = CHAR16(*String - u'A' + u'a');
  }
}

VOID EFIAPI FakeStrUpr(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *String) {
  for (; *String != 0; String++) *String = Fold(*String);
}

}  // namespace

FakeCollation::FakeCollation(const char *Languages) {
  Protocol.StriColl = FakeStriColl;
  Protocol.MetaiMatch = FakeMetaiMatch;
  Protocol.StrLwr = FakeStrLwr;
  Protocol.StrUpr = FakeStrUpr;
  Protocol.SupportedLanguages = const_cast<CHAR8 *>(Languages);
}

}  // namespace zorn_test
