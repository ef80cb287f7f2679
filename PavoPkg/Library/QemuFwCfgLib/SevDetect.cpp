// Guest memory encryption: under SEV the hypervisor cannot read guest buffers, so the
// configuration interface must not be used by DMA.
#include <Library/IoLib.h>
#include <Library/QemuFwCfgLib.h>

#include "FwCfgState.h"

extern "C" BOOLEAN EFIAPI MemEncryptSevIsEnabled(VOID) {
  if (gFwCfgState.SevComputed) return gFwCfgState.SevEnabled;
  BOOLEAN Enabled = FALSE;
  UINT32 MaxExtended = 0;
  AsmCpuid(CPUID_EXTENDED_FUNCTION, &MaxExtended, NULL, NULL, NULL);
  if (MaxExtended >= CPUID_MEMORY_ENCRYPTION_INFO) {
    UINT32 Features = 0;
    AsmCpuid(CPUID_MEMORY_ENCRYPTION_INFO, &Features, NULL, NULL, NULL);
    if ((Features & BIT1) != 0) {
      Enabled = (AsmReadMsr64(MSR_SEV_STATUS) & BIT0) != 0 ? TRUE : FALSE;
    }
  }
  gFwCfgState.SevEnabled = Enabled;
  gFwCfgState.SevComputed = TRUE;
  return Enabled;
}
