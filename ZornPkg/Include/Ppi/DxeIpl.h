// The DXE IPL PPI: the core hands the HOB list to it at the end of the phase.
#pragma once

#include <Pi/PiPeiCis.h>

#define EFI_DXE_IPL_PPI_GUID                         \
  {                                                  \
    0x0AE8CE5D, 0xE448, 0x4437, {                    \
      0xA8, 0xD7, 0xEB, 0xF5, 0xF1, 0x94, 0xF7, 0x31 \
    }                                                \
  }
inline EFI_GUID gEfiDxeIplPpiGuid = EFI_DXE_IPL_PPI_GUID;

struct EFI_DXE_IPL_PPI;
typedef EFI_STATUS(EFIAPI *EFI_DXE_IPL_ENTRY)(CONST EFI_DXE_IPL_PPI *This, EFI_PEI_SERVICES **PeiServices,
                                              EFI_PEI_HOB_POINTERS HobList);
struct EFI_DXE_IPL_PPI {
  EFI_DXE_IPL_ENTRY Entry;
};
static_assert(sizeof(EFI_DXE_IPL_PPI) == 8);
