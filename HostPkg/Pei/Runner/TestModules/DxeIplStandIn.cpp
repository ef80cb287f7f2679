// A module for hosted pre-memory runs: installs a DXE IPL whose entry reports that the
// core handed off and where its HOB list lies, then returns (the core stops there).
#include <PiPei.h>
#include <Ppi/DxeIpl.h>

namespace {

EFI_STATUS EFIAPI StandInEntry(CONST EFI_DXE_IPL_PPI *This, EFI_PEI_SERVICES **PeiServices,
                               EFI_PEI_HOB_POINTERS HobList) {
  EFI_HOB_HANDOFF_INFO_TABLE *HandOff = HobList.HandoffInformationTable;
  DEBUG((DEBUG_ERROR, "DXE IPL stand-in: HOB list at 0x%p, memory 0x%lx-0x%lx, boot mode 0x%x\n", HobList.Raw,
         HandOff->EfiMemoryBottom, HandOff->EfiMemoryTop, HandOff->BootMode));
  return EFI_SUCCESS;
}

EFI_DXE_IPL_PPI mDxeIpl = {StandInEntry};
EFI_PEI_PPI_DESCRIPTOR mDxeIplPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                     &gEfiDxeIplPpiGuid, &mDxeIpl};

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                               CONST EFI_PEI_SERVICES **PeiServices) {
  return (*PeiServices)->InstallPpi(PeiServices, &mDxeIplPpi);
}
