// The reset PPIs: the plain reset and the typed reset with its data.
#pragma once

#include <Pi/PiPeiCis.h>

// Declares two separately published tables, each holding one function that resets the system. Both
// name that member ResetSystem, but the function types differ, so a table found under one GUID
// must not be called through the other struct.
#define EFI_PEI_RESET_PPI_GUID                       \
  {                                                  \
    0xEF398D58, 0x9DFD, 0x4103, {                    \
      0xBF, 0x94, 0x78, 0xC6, 0xF4, 0xFE, 0x71, 0x2F \
    }                                                \
  }
inline EFI_GUID gEfiPeiResetPpiGuid = EFI_PEI_RESET_PPI_GUID;
#define EFI_PEI_RESET2_PPI_GUID                      \
  {                                                  \
    0x6CC45765, 0xCCE4, 0x42FD, {                    \
      0xBC, 0x56, 0x01, 0x1A, 0xAA, 0xC6, 0xC9, 0xA8 \
    }                                                \
  }
inline EFI_GUID gEfiPeiReset2PpiGuid = EFI_PEI_RESET2_PPI_GUID;

struct EFI_PEI_RESET_PPI {
  EFI_PEI_RESET_SYSTEM ResetSystem;
};
static_assert(sizeof(EFI_PEI_RESET_PPI) == 8);

// The function type takes the reset type, status and optional data, which the plain version has no
// parameters for.
struct EFI_PEI_RESET2_PPI {
  EFI_PEI_RESET2_SYSTEM ResetSystem;
};
static_assert(sizeof(EFI_PEI_RESET2_PPI) == 8);
