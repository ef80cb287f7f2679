// The constraint check of the bounded string routines: a failed check is reported with the
// text of its expression (ZORN_STRINGIFY spells out the macros in it, SAFE_STRING_NULL
// included) and the routine returns Status without touching its output.
#pragma once

#include <Library/BaseLib.h>

#define SAFE_STRING_CHECK(Expression, Status)                                 \
  do {                                                                        \
    if (!(Expression)) {                                                      \
      ReportAssertionAndHalt(__FILE__, __LINE__, ZORN_STRINGIFY(Expression)); \
      return (Status);                                                        \
    }                                                                         \
  } while (FALSE)
