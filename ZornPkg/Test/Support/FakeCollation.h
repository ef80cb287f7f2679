// A Unicode collation protocol for unit tests: StriColl folds ASCII letters.
#pragma once

#include <Protocol/UnicodeCollation.h>

namespace zorn_test {

class FakeCollation {
 public:
  FakeCollation() {
    Current = this;
    Protocol.StriColl = StriColl;
  }
  EFI_UNICODE_COLLATION_PROTOCOL Protocol{};
  unsigned Calls = 0;
  static inline FakeCollation *Current = nullptr;

 private:
  static INTN EFIAPI StriColl(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *First, CHAR16 *Second) {
    Current->Calls++;
    auto Fold = [](CHAR16 C) -> INTN { return (C >= u'a' && C <= u'z') ? C - 32 : C; };
    while (*First != 0 && Fold(*First) == Fold(*Second)) {
      First++;
      Second++;
    }
    return Fold(*First) - Fold(*Second);
  }
};

}  // namespace zorn_test
