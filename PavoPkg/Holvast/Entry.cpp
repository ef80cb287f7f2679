// The module's entry: every step once, in order, on the boot processor.
#include <Library/BaseMemoryLib.h>
#include <Library/PciCf8Lib.h>
#include <Library/QemuFwCfgLib.h>

#include "Holvast.h"

namespace holvast {

namespace {

// Runs the platform set-up as one fixed sequence that stops at the first step returning an error.
// The entry point resets gPlatform, and the steps then pass their findings to one another through
// it, so their order is part of the contract. Detection and sizing come first, then permanent
// memory, then RAM description and the remaining set-up. An S3 resume skips the steps that only a
// normal boot needs.
VOID CmosDump() {
  if (!DebugPrintOn()) return;
  DEBUG((DEBUG_INFO, "Platform PEIM Loaded\n"));
  DEBUG((DEBUG_INFO, "CMOS:\n"));
  for (UINT32 Line = 0; Line < 0x80; Line += 0x10) {
    DEBUG((DEBUG_INFO, "%02x:", Line));
    for (UINT32 Index = Line; Index < Line + 0x10; Index++) {
      DEBUG((DEBUG_INFO, " %02x", CmosRead8((UINT8)Index)));
    }
    DEBUG((DEBUG_INFO, "\n"));
  }
}

EFI_STATUS PlatformInitialize() {
  FwCfgProbe();
  // Dumped before BootModeInitialization, which zeroes cell 0x0F; later the dump would no longer
  // show a wake request.
  CmosDump();
  XenDetect();
  EFI_STATUS Status = BootModeInitialization();
  if (EFI_ERROR(Status)) return Status;
  Status = GetFirstNonAddress();
  if (EFI_ERROR(Status)) return Status;
  Status = AddressWidthInitialization();
  if (EFI_ERROR(Status)) return Status;
  // OnQ35 depends on this id. It must be read before the processor count, which picks its I/O base
  // by it, and before the uncacheable base is chosen.
  gPlatform.HostBridgeDevId = PciCfgRead16(PCI_LIB_ADDRESS(0, 0, 0, 2));
  // Has to precede PublishPeiMemory, whose S3 reservation grows with MaxCpuCount.
  Status = MaxCpuCountInitialization();
  if (EFI_ERROR(Status)) return Status;
  Status = PublishPeiMemory();
  if (EFI_ERROR(Status)) return Status;
  if (!gPlatform.XenDetected) {
    // Sets the Uc32Base that QemuInitializeRam passes to the MTRR set-up.
    Status = QemuUc32BaseInitialization();
    if (EFI_ERROR(Status)) return Status;
    Status = QemuInitializeRam();
  } else {
    Status = XenPublishRamRegions();
  }
  if (EFI_ERROR(Status)) return Status;
  Status = ReserveS3Areas();
  if (EFI_ERROR(Status)) return Status;
  Status = XenInitialization();
  if (EFI_ERROR(Status)) return Status;
  if (!OnS3Resume()) {
    Status = ReserveVariableStore();
    if (EFI_ERROR(Status)) return Status;
    Status = PeiFvInitialization();
    if (EFI_ERROR(Status)) return Status;
    Status = MemoryTypeInformationInitialization();
    if (EFI_ERROR(Status)) return Status;
    Status = PublishMmioLayout();
    if (EFI_ERROR(Status)) return Status;
    Status = NoExecuteInitialization();
    if (EFI_ERROR(Status)) return Status;
  }
  InstallClearCacheCallback();
  Status = SevInitialization();
  if (EFI_ERROR(Status)) return Status;
  Status = MiscInitialization();
  if (EFI_ERROR(Status)) return Status;
  InstallFeatureControlCallback();
  return EFI_SUCCESS;
}

}  // namespace

}  // namespace holvast

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                               CONST EFI_PEI_SERVICES **PeiServices) {
  // A zero XenLeaf is what lets XenDetect scan, and BootModeInitialization changes the boot mode
  // only for a resume, so both need this known start.
  holvast::gPlatform = {};
  holvast::gPlatform.BootMode = holvast::kBootModeFullConfiguration;
  // A step that failed has reported its assertion; the module stops there.
  EFI_STATUS Status = holvast::PlatformInitialize();
  return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
}
