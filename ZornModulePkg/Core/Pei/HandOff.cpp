// The end of the pre-memory phase: the HOB list goes to the DXE IPL.
#include <Library/AssertText.h>
#include <Library/EarlyStatusCodeLib.h>
#include <Library/IoLib.h>
#include <Ppi/DxeIpl.h>

#include "PeiCore.h"

// Ends the PEI phase by locating the DXE IPL PPI and entering it with the services pointer and the
// HOB list. Control is not meant to come back: a missing PPI is reported and the CPU loops, and it
// loops too if the entry returns.
VOID CoreHandOff(CorePrivateData *Private) {
  // S3 resume may hand off without permanent memory.
  if (Private->HobList->BootMode != BOOT_ON_S3_RESUME) {
    ASSERT_TEXT(Private->PeiMemoryInstalled == TRUE, "PrivateData.PeiMemoryInstalled == ((BOOLEAN)(1==1))");
  }
  EFI_DXE_IPL_PPI *DxeIpl = NULL;
  EFI_STATUS Status = PeiLocatePpi(ServicesOf(Private), &gEfiDxeIplPpiGuid, 0, NULL, (VOID **)&DxeIpl);
  if (EFI_ERROR(Status) || DxeIpl == NULL) {
    ASSERT_EFI_ERROR(Status);
    StatusCodeReport(EFI_ERROR_CODE | EFI_ERROR_MAJOR,
                     EFI_SOFTWARE_PEI_CORE | EFI_SW_PEI_CORE_EC_DXEIPL_NOT_FOUND);
    CpuDeadLoop();
    return;
  }
  DEBUG((DEBUG_INFO, "DXE IPL Entry\n"));
  EFI_PEI_HOB_POINTERS HobList;
  HobList.HandoffInformationTable = Private->HobList;
  Status = DxeIpl->Entry(DxeIpl, &Private->Services, HobList);
  ASSERT_EFI_ERROR(Status);
  CpuDeadLoop();
}
