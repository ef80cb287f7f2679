// A GUIDed-section extraction PPI, installed under the GUID of the sections it opens.
#pragma once

#include <Pi/PiPeiCis.h>

struct EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI;
typedef EFI_STATUS(EFIAPI *EFI_PEI_EXTRACT_GUIDED_SECTION)(CONST EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI *This,
                                                           CONST VOID *InputSection, VOID **OutputBuffer,
                                                           UINTN *OutputSize, UINT32 *AuthenticationStatus);
struct EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI {
  EFI_PEI_EXTRACT_GUIDED_SECTION ExtractSection;
};
static_assert(sizeof(EFI_PEI_GUIDED_SECTION_EXTRACTION_PPI) == 8);
