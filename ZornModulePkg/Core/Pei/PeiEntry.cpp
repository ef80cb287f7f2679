// The core image's entry: the security phase calls it with its hand-off record and the
// first of its PPI descriptors.
#include "PeiCore.h"

extern "C" VOID EFIAPI _ModuleEntryPoint(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData,
                                         CONST EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  CoreMain(SecCoreData, PpiList, NULL);
}
