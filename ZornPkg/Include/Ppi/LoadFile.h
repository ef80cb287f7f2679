// The load-file PPI: loads a module's image out of its file.
#pragma once

#include <Pi/PiPeiCis.h>

// Defines the service that takes a module's file handle and makes its image ready to run. A caller
// finds the table by GUID, calls LoadFile, and gets the results through pointers.
#define EFI_PEI_LOAD_FILE_PPI_GUID                   \
  {                                                  \
    0xB9E0ABFE, 0x5979, 0x4914, {                    \
      0x97, 0x7F, 0x6D, 0xEE, 0x78, 0xC2, 0x78, 0xA6 \
    }                                                \
  }
inline EFI_GUID gEfiPeiLoadFilePpiGuid = EFI_PEI_LOAD_FILE_PPI_GUID;

struct EFI_PEI_LOAD_FILE_PPI;
// The image address and entry point are separate outputs, since the entry point need not be the
// start of the image. Both are 64-bit physical addresses, not pointers.
typedef EFI_STATUS(EFIAPI *EFI_PEI_LOAD_FILE)(CONST EFI_PEI_LOAD_FILE_PPI *This,
                                              EFI_PEI_FILE_HANDLE FileHandle,
                                              EFI_PHYSICAL_ADDRESS *ImageAddress, UINT64 *ImageSize,
                                              EFI_PHYSICAL_ADDRESS *EntryPoint, UINT32 *AuthenticationState);
struct EFI_PEI_LOAD_FILE_PPI {
  EFI_PEI_LOAD_FILE LoadFile;
};
static_assert(sizeof(EFI_PEI_LOAD_FILE_PPI) == 8);
