// A module that faults on purpose (an undefined instruction): a boot with it must end
// with the security phase's exception line and a non-zero exit, not a silent hang.
#include <PiPei.h>

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                               CONST EFI_PEI_SERVICES **PeiServices) {
  DEBUG((DEBUG_ERROR, "fault module: executing ud2\n"));
  __builtin_trap();
}
