// The handler-registration PPI of the pre-memory status-code router: modules register
// functions that every reported status code is passed to.
#pragma once

#include <Pi/PiPeiCis.h>

// Gives modules that run before permanent memory a way to add and remove status-code listeners. A
// module finds the table by its GUID, passes a callback to Register and later passes the same
// pointer to Unregister; no separate handle is issued, so the function's address identifies the
// registration. The functions behind both pointers come from whichever module publishes the PPI.
#define EFI_PEI_RSC_HANDLER_PPI_GUID                 \
  {                                                  \
    0x0065D394, 0x9951, 0x4144, {                    \
      0x82, 0xA3, 0x0A, 0xFC, 0x85, 0x79, 0xC2, 0x51 \
    }                                                \
  }
// Inline lets many source files include this definition and still share one object at link time.
inline EFI_GUID gEfiPeiRscHandlerPpiGuid = EFI_PEI_RSC_HANDLER_PPI_GUID;

typedef EFI_STATUS(EFIAPI *EFI_PEI_RSC_HANDLER_CALLBACK)(CONST EFI_PEI_SERVICES **PeiServices,
                                                         EFI_STATUS_CODE_TYPE Type,
                                                         EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                                         CONST EFI_GUID *CallerId,
                                                         CONST EFI_STATUS_CODE_DATA *Data);
typedef EFI_STATUS(EFIAPI *EFI_PEI_RSC_HANDLER_REGISTER)(EFI_PEI_RSC_HANDLER_CALLBACK Callback);
typedef EFI_STATUS(EFIAPI *EFI_PEI_RSC_HANDLER_UNREGISTER)(EFI_PEI_RSC_HANDLER_CALLBACK Callback);

struct EFI_PEI_RSC_HANDLER_PPI {
  EFI_PEI_RSC_HANDLER_REGISTER Register;
  EFI_PEI_RSC_HANDLER_UNREGISTER Unregister;
};
// Two 8-byte pointers: a build with 4-byte pointers stops here.
static_assert(sizeof(EFI_PEI_RSC_HANDLER_PPI) == 16);
