// A module that faults on purpose: a boot with it must end with the security phase's
// exception line and a non-zero exit, not a silent hang. By default it executes an
// undefined instruction (vector 6, no error code); built with FAULT_MODULE_PAGE_FAULT it
// writes above the 4 GiB the page tables map (vector 14, whose error code the processor
// pushes).
#include <PiPei.h>

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                               CONST EFI_PEI_SERVICES **PeiServices) {
#if defined(FAULT_MODULE_PAGE_FAULT)
  DEBUG((DEBUG_ERROR, "fault module: writing at 0x100000000\n"));
  *(volatile UINT32 *)(UINTN)0x100000000ull = 0;
  return EFI_DEVICE_ERROR;
#else
  DEBUG((DEBUG_ERROR, "fault module: executing ud2\n"));
  __builtin_trap();
#endif
}
