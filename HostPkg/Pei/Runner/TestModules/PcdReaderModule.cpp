// A module for hosted pre-memory runs: once the configuration database PPI is there (its
// dependency), prints token 9 and token 1 of the database the run's Drevel serves, so a
// run shows what the database answers (an HII token's value from the variable PPI).
#include <Library/DebugLib.h>
#include <PiPei.h>
#include <Ppi/Pcd.h>

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **PeiServices) {
  PcdPpi *Pcd = NULL;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &gPcdPpiGuid, 0, NULL, (VOID **)&Pcd);
  if (EFI_ERROR(Status)) return Status;
  DEBUG((DEBUG_ERROR, "pcd reader: token 9 = 0x%x, token 1 = 0x%x\n", Pcd->Get32(9), Pcd->Get8(1)));
  return EFI_SUCCESS;
}
