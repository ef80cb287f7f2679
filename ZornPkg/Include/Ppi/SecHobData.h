// The security phase's HOB data PPI: HOBs it built before the core started.
#pragma once

#include <Pi/PiPeiCis.h>

// Declares a one-function table that hands over a HOB list: the caller locates it by GUID, passes
// the table back as This and receives the list's address through HobList.
#define EFI_SEC_HOB_DATA_PPI_GUID                    \
  {                                                  \
    0x3EBDAF20, 0x6667, 0x40D8, {                    \
      0xB4, 0xEE, 0xF5, 0x99, 0x9A, 0xC1, 0xB7, 0x1F \
    }                                                \
  }
inline EFI_GUID gEfiSecHobDataPpiGuid = EFI_SEC_HOB_DATA_PPI_GUID;

// Declared early because the function type below takes a pointer to the struct that contains it.
struct EFI_SEC_HOB_DATA_PPI;
typedef EFI_STATUS(EFIAPI *EFI_SEC_HOB_DATA_GET)(CONST EFI_SEC_HOB_DATA_PPI *This,
                                                 EFI_HOB_GENERIC_HEADER **HobList);
struct EFI_SEC_HOB_DATA_PPI {
  EFI_SEC_HOB_DATA_GET GetHobs;
};
static_assert(sizeof(EFI_SEC_HOB_DATA_PPI) == 8);
