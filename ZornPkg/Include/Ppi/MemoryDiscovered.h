// A marker PPI: permanent memory is installed and the core runs in it.
#pragma once

#include <Pi/PiPeiCis.h>

#define EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID  \
  {                                                  \
    0xF894643D, 0xC449, 0x42D1, {                    \
      0x8E, 0xA8, 0x85, 0xBD, 0xD8, 0xC6, 0x5B, 0xDE \
    }                                                \
  }
inline EFI_GUID gEfiPeiMemoryDiscoveredPpiGuid = EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID;
