// A Unicode collation protocol for unit tests: StriColl folds ASCII letters; MetaiMatch
// takes "*" for any run, "?" for one character and "[a-c]" / "[abc]" for one of a set,
// letters folded the same way.
#pragma once

#include <Protocol/UnicodeCollation.h>

namespace zorn_test {

// The callbacks are static and ignore the protocol pointer; they find the counter through Current,
// so calls are counted on the object constructed last.
class FakeCollation {
 public:
  FakeCollation() {
    Current = this;
    Protocol.StriColl = StriColl;
    Protocol.MetaiMatch = MetaiMatch;
  }
  EFI_UNICODE_COLLATION_PROTOCOL Protocol{};
  unsigned Calls = 0;
  static inline FakeCollation *Current = nullptr;

 private:
  static INTN EFIAPI StriColl(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *First, CHAR16 *Second) {
    Current->Calls++;
    // Only First is tested for its end: if Second ends sooner, its zero differs and stops the
    // loop, so "ab" against "a" gives 66.
    while (*First != 0 && Fold(*First) == Fold(*Second)) {
      First++;
      Second++;
    }
    return (INTN)Fold(*First) - (INTN)Fold(*Second);
  }
  static BOOLEAN EFIAPI MetaiMatch(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *Text, CHAR16 *Pattern) {
    return Match(Text, Pattern) ? TRUE : FALSE;
  }
  static CHAR16 Fold(CHAR16 C) { return (C >= u'a' && C <= u'z') ? (CHAR16)(C - 32) : C; }
  static bool Match(const CHAR16 *Text, const CHAR16 *Pattern) {
    for (; *Pattern != 0; Pattern++, Text++) {
      if (*Pattern == u'*') {
        // Tries the rest of the pattern at each remaining position, the terminator included, so a
        // trailing star also matches an empty rest.
        for (;; Text++) {
          if (Match(Text, Pattern + 1)) return true;
          if (*Text == 0) return false;
        }
      }
      if (*Text == 0) return false;
      if (*Pattern == u'[') {
        bool Found = false;
        for (Pattern++; *Pattern != 0 && *Pattern != u']'; Pattern++) {
          CHAR16 Low = Fold(*Pattern), High = Low;
          // A dash makes a range only between two characters: "[a-c]" gives Low A and High C,
          // while in "[a-]" the dash is an ordinary member.
          if (Pattern[1] == u'-' && Pattern[2] != 0 && Pattern[2] != u']') {
            High = Fold(Pattern[2]);
            Pattern += 2;
          }
          if (Fold(*Text) >= Low && Fold(*Text) <= High) Found = true;
        }
        // A set still open at the pattern's end never matches.
        if (!Found || *Pattern == 0) return false;
        continue;
      }
      if (*Pattern != u'?' && Fold(*Pattern) != Fold(*Text)) return false;
    }
    return *Text == 0;
  }
};

}  // namespace zorn_test
