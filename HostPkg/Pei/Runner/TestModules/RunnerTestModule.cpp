// A module for hosted pre-memory runs: prints its number and installs the PPI named by
// it (Data1 0x5E000000 + number), so other test modules can depend on it.
#include <PiPei.h>

#ifndef RUNNER_MODULE_NUMBER
#error "RUNNER_MODULE_NUMBER names the module"
#endif

namespace {

EFI_GUID mOwnPpiGuid = {0x5E000000u + RUNNER_MODULE_NUMBER, 0x5A5A, 0x4E4E, {0x80, 1, 2, 3, 4, 5, 6, 7}};
EFI_PEI_PPI_DESCRIPTOR mOwnPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                  &mOwnPpiGuid, NULL};

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                               CONST EFI_PEI_SERVICES **PeiServices) {
  DEBUG((DEBUG_ERROR, "test module %d\n", RUNNER_MODULE_NUMBER));
  return (*PeiServices)->InstallPpi(PeiServices, &mOwnPpi);
}
