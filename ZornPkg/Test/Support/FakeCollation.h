// A Unicode collation instance for unit tests: case folding of ASCII letters, with
// StriColl, MetaiMatch ("*" and "?"), StrLwr and StrUpr.
#pragma once

#include <Protocol/UnicodeCollation.h>

namespace zorn_test {

class FakeCollation {
 public:
  explicit FakeCollation(const char *Languages = "en;en-US");
  EFI_UNICODE_COLLATION_PROTOCOL Protocol{};
  unsigned StriCollCalls = 0;
};

}  // namespace zorn_test
