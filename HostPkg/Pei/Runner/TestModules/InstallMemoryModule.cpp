// A module for hosted pre-memory runs: installs the permanent memory the runner mapped
// for it (the runner's memory-range PPI), as the platform module does on a board.
#include <PiPei.h>

#include "../RunnerMemoryPpi.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                               CONST EFI_PEI_SERVICES **PeiServices) {
  RUNNER_MEMORY_PPI *Memory = NULL;
  EFI_STATUS Status =
      (*PeiServices)->LocatePpi(PeiServices, &gRunnerMemoryPpiGuid, 0, NULL, (VOID **)&Memory);
  if (EFI_ERROR(Status) || Memory == NULL) {
    DEBUG((DEBUG_ERROR, "memory module: no memory offered\n"));
    return EFI_NOT_FOUND;
  }
  if (Memory->SetBootMode) {
    DEBUG((DEBUG_ERROR, "memory module: boot mode 0x%x\n", Memory->BootMode));
    Status = (*PeiServices)->SetBootMode(PeiServices, Memory->BootMode);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  DEBUG((DEBUG_ERROR, "memory module: installing 0x%lx bytes at 0x%lx\n", Memory->Length, Memory->Base));
  return (*PeiServices)->InstallPeiMemory(PeiServices, Memory->Base, Memory->Length);
}
