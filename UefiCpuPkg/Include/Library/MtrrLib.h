// Memory type range registers: read and write them as a whole, and set the type of
// one address range with the fewest variable MTRRs. Acts on the processor that runs it.
#pragma once

#include <Base.h>

#define MTRR_CACHE_UNCACHEABLE 0
#define MTRR_CACHE_WRITE_COMBINING 1
#define MTRR_CACHE_WRITE_THROUGH 4
#define MTRR_CACHE_WRITE_PROTECTED 5
#define MTRR_CACHE_WRITE_BACK 6

#define MTRR_NUMBER_OF_FIXED_MTRR 11
#define MTRR_NUMBER_OF_VARIABLE_MTRR 32

#define MSR_MTRR_CAP 0xFE
#define MSR_MTRR_DEF_TYPE 0x2FF
#define MSR_MTRR_PHYS_BASE0 0x200

struct MTRR_VARIABLE_SETTING {
  UINT64 Base;
  UINT64 Mask;
};

struct MTRR_SETTINGS {
  UINT64 Fixed[MTRR_NUMBER_OF_FIXED_MTRR];  // MSRs 0x250, 0x258, 0x259, 0x268-0x26F
  MTRR_VARIABLE_SETTING Mtrr[MTRR_NUMBER_OF_VARIABLE_MTRR];
  UINT64 MtrrDefType;
};

extern "C" {
BOOLEAN EFIAPI MtrrSupported(VOID);
UINT32 EFIAPI MtrrVariableCount(VOID);
// Reads every MTRR of this processor into Settings (when supported); returns Settings.
MTRR_SETTINGS *EFIAPI MtrrReadAll(MTRR_SETTINGS *Settings);
// Writes the whole record to this processor inside the cache-disable sequence.
MTRR_SETTINGS *EFIAPI MtrrProgramAll(CONST MTRR_SETTINGS *Settings);
// Sets the type of [Base, Base + Length). On failure no register has been written.
RETURN_STATUS EFIAPI MtrrSetRangeType(UINT64 Base, UINT64 Length, UINT32 Type);
}
