// The decompression PPI: the content of a compression section.
#pragma once

#include <Pi/PiPeiCis.h>

// Defines the service that turns a compression section into its expanded content. A caller finds
// the table by GUID and passes the section to its one function, which reports the result through a
// buffer pointer and a size.
#define EFI_PEI_DECOMPRESS_PPI_GUID                  \
  {                                                  \
    0x1A36E4E7, 0xFAB6, 0x476A, {                    \
      0x8E, 0x75, 0x69, 0x5A, 0x05, 0x76, 0xFD, 0xD7 \
    }                                                \
  }
inline EFI_GUID gEfiPeiDecompressPpiGuid = EFI_PEI_DECOMPRESS_PPI_GUID;

struct EFI_PEI_DECOMPRESS_PPI;
// InputSection is typed as the section, header included, not as the bare compressed bytes. The
// double pointer lets the callee supply the buffer.
typedef EFI_STATUS(EFIAPI *EFI_PEI_DECOMPRESS_DECOMPRESS)(CONST EFI_PEI_DECOMPRESS_PPI *This,
                                                          CONST EFI_COMPRESSION_SECTION *InputSection,
                                                          VOID **OutputBuffer, UINTN *OutputSize);
struct EFI_PEI_DECOMPRESS_PPI {
  EFI_PEI_DECOMPRESS_DECOMPRESS Decompress;
};
static_assert(sizeof(EFI_PEI_DECOMPRESS_PPI) == 8);
