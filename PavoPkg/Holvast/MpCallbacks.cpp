// The two notifications on the MP services PPI: the feature-control MSR and a cache
// flush on every processor, the boot processor last.
#include <Library/IoLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/ProcessorLib.h>
#include <Library/QemuFwCfgLib.h>

#include "Holvast.h"
#include "MpCallbacks.h"

namespace {

using namespace holvast;

constexpr UINT32 kMsrFeatureControl = 0x3A;

// The value comes from gPlatform because RunEverywhere passes no argument;
// InstallFeatureControlCallback has to fill it before the notification is registered.
VOID EFIAPI WriteFeatureControl(VOID *) {
  AsmWriteMsr64(kMsrFeatureControl, gPlatform.FeatureControlValue);
}

// WBINVD acts on the caches of the processor executing it, hence the run on each one; modified
// lines are written back before they are invalidated, so no data is lost.
VOID EFIAPI ClearCache(VOID *) {
  AsmWbinvd();
}

// SingleThread FALSE starts the application processors together, and a timeout of 0 waits for them
// without limit, so the caller runs Procedure after they have finished.
EFI_STATUS RunEverywhere(EFI_PEI_SERVICES **PeiServices, VOID *Ppi, EFI_AP_PROCEDURE Procedure) {
  auto *Mp = (EFI_PEI_MP_SERVICES_PPI *)Ppi;
  EFI_STATUS Status =
      Mp->StartupAllAPs((CONST EFI_PEI_SERVICES **)PeiServices, Mp, Procedure, FALSE, 0, NULL);
  // EFI_NOT_STARTED means there is no enabled application processor, as on a single-processor
  // guest; the boot processor must still do its part.
  if (EFI_ERROR(Status) && Status != EFI_NOT_STARTED) {
    DEBUG((DEBUG_ERROR, "%a: StartupAllAps(): %r\n", "Holvast", Status));
    return Status;
  }
  Procedure(NULL);
  return EFI_SUCCESS;
}

EFI_PEI_NOTIFY_DESCRIPTOR mClearCacheNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiMpServicesPpiGuid,
    ClearCacheOnMpServicesAvailable};
EFI_PEI_NOTIFY_DESCRIPTOR mFeatureControlNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiMpServicesPpiGuid,
    OnMpServicesAvailable};

}  // namespace

extern "C" EFI_STATUS EFIAPI OnMpServicesAvailable(EFI_PEI_SERVICES **PeiServices,
                                                   EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *Ppi) {
  DEBUG((DEBUG_VERBOSE, "%a: %a\n", "Holvast", "OnMpServicesAvailable"));
  return RunEverywhere(PeiServices, Ppi, WriteFeatureControl);
}

extern "C" EFI_STATUS EFIAPI ClearCacheOnMpServicesAvailable(EFI_PEI_SERVICES **PeiServices,
                                                             EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *Ppi) {
  DEBUG((DEBUG_INFO, "%a: %a\n", "Holvast", "ClearCacheOnMpServicesAvailable"));
  return RunEverywhere(PeiServices, Ppi, ClearCache);
}

namespace holvast {

VOID InstallClearCacheCallback() {
  EFI_STATUS Status = PpiNotify(&mClearCacheNotify);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "%a: failed to set up MP Services callback: %r\n", "InstallClearCacheCallback",
           Status));
  }
}

VOID InstallFeatureControlCallback() {
  UINT16 Item = 0;
  UINTN Size = 0;
  // Without a file of exactly 8 bytes, the width of an MSR, nothing is registered and the MSR
  // stays as it is.
  if (FwCfgFindFile("etc/msr_feature_control", &Item, &Size) != EFI_SUCCESS || Size != 8) return;
  FwCfgSelectItem(Item);
  // Read before registering: if the PPI is already installed, the callback can run from inside the
  // registration and would otherwise write a stale value.
  FwCfgReadBytes(sizeof gPlatform.FeatureControlValue, &gPlatform.FeatureControlValue);
  EFI_STATUS Status = PpiNotify(&mFeatureControlNotify);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "%a: failed to set up MP Services callback: %r\n", "InstallFeatureControlCallback",
           Status));
  }
}

}  // namespace holvast
