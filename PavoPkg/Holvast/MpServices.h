// The part of the MP services PPI this module calls: running a procedure on every
// application processor.
#pragma once

#include <PiPei.h>

namespace holvast {

typedef VOID(EFIAPI *AP_PROCEDURE)(VOID *Buffer);

// Declared ahead because the function type below takes a pointer to the structure that contains
// it.
struct MP_SERVICES_PPI;
typedef EFI_STATUS(EFIAPI *MP_STARTUP_ALL_APS)(CONST EFI_PEI_SERVICES **PeiServices, MP_SERVICES_PPI *This,
                                               AP_PROCEDURE Procedure, BOOLEAN SingleThread,
                                               UINTN TimeoutInMicroSeconds, VOID *ProcedureArgument);

// The member order is the binary interface. Services that are not called stay as plain pointers to
// hold their slots, which puts StartupAllAPs in the third one, at offset 16 with 8-byte pointers.
struct MP_SERVICES_PPI {
  VOID *GetNumberOfProcessors;
  VOID *GetProcessorInfo;
  MP_STARTUP_ALL_APS StartupAllAPs;
  VOID *StartupThisAP;
  VOID *SwitchBSP;
  VOID *EnableDisableAP;
  VOID *WhoAmI;
};

// Being inline, the GUID can be defined in a header that several sources include without duplicate
// symbols.
inline EFI_GUID gMpServicesPpiGuid = {
    0xEE16160A, 0xE8BE, 0x47A6, {0x82, 0x0A, 0xC6, 0x90, 0x0D, 0xB0, 0x25, 0x0A}};

}  // namespace holvast

extern "C" {
EFI_STATUS EFIAPI OnMpServicesAvailable(EFI_PEI_SERVICES **PeiServices,
                                        EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi);
EFI_STATUS EFIAPI ClearCacheOnMpServicesAvailable(EFI_PEI_SERVICES **PeiServices,
                                                  EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi);
}
