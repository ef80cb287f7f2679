// A marker PPI installed when the pre-memory phase ends (on a normal boot).
#pragma once

#include <Pi/PiPeiCis.h>

#define EFI_END_OF_PEI_PPI_GUID                      \
  {                                                  \
    0x605EA650, 0xC65C, 0x42E1, {                    \
      0xBA, 0x80, 0x91, 0xA5, 0x2A, 0xB6, 0x18, 0xC6 \
    }                                                \
  }
inline EFI_GUID gEfiEndOfPeiSignalPpiGuid = EFI_END_OF_PEI_PPI_GUID;
