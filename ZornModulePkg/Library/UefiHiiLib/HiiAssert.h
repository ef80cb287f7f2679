// Assertions of the library whose texts spell the null pointer as the firmware's
// assertion convention does ("X != ((void *) 0)"), whatever the formatter does to the
// expression.
#pragma once

#include <Base.h>

#define ASSERT_NOT_NULL(Pointer)                                               \
  do {                                                                         \
    if (DebugPrintOn() && (Pointer) == NULL) {                                 \
      ReportAssertionAndHalt(__FILE__, __LINE__, #Pointer " != ((void *) 0)"); \
    }                                                                          \
  } while (FALSE)
