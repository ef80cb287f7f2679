// The failure report of the host platform's fuzz targets: a broken expectation ends the
// run with its text, as a sanitizer report would.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void FuzzCheck(bool Condition, const char *Target, const char *What) {
  if (!Condition) {
    std::fprintf(stderr, "%s: %s\n", Target, What);
    std::abort();
  }
}
