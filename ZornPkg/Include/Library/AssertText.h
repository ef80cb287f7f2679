// An assertion whose report names the condition with a given text: the reports of the
// pre-memory images spell their conditions as the expanded source did ("Hob != ((void *)
// 0)"), which the stringified expression of ASSERT would not give.
#pragma once

#include <Base.h>

#define ASSERT_TEXT(Expression, Text)                   \
  do {                                                  \
    if (DebugPrintOn() && !(Expression)) {              \
      ReportAssertionAndHalt(__FILE__, __LINE__, Text); \
    }                                                   \
  } while (FALSE)
