// The security PPI that decides whether a module or image may run.
#pragma once

#include <Pi/PiPeiCis.h>

// Declares the check consulted before a file from a firmware volume is run: the caller supplies
// the authentication result already obtained, plus the volume and file handles, and gets a
// decision back.
#define EFI_PEI_SECURITY2_PPI_GUID                   \
  {                                                  \
    0xDCD0BE23, 0x9586, 0x40F4, {                    \
      0xB6, 0x43, 0x06, 0x52, 0x2C, 0xED, 0x4E, 0xDE \
    }                                                \
  }
inline EFI_GUID gEfiPeiSecurity2PpiGuid = EFI_PEI_SECURITY2_PPI_GUID;

struct EFI_PEI_SECURITY2_PPI;
// The answer has two parts, the returned status and the flag written to DeferExecution, so a
// caller has to look at both.
typedef EFI_STATUS(EFIAPI *EFI_PEI_SECURITY_AUTHENTICATION_STATE)(
    CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_PEI_SECURITY2_PPI *This, UINT32 AuthenticationStatus,
    EFI_PEI_FV_HANDLE FvHandle, EFI_PEI_FILE_HANDLE FileHandle, BOOLEAN *DeferExecution);
struct EFI_PEI_SECURITY2_PPI {
  EFI_PEI_SECURITY_AUTHENTICATION_STATE AuthenticationState;
};
static_assert(sizeof(EFI_PEI_SECURITY2_PPI) == 8);
