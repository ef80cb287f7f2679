// The boot maintenance manager's pages: boot and driver options (add from a file,
// delete, reorder, boot next), the time-out and booting from a file, over one buffer
// varstore "BmmData" that the application holds in memory.
#pragma once

#include <Uefi.h>

extern "C" {
// Registers the pages (vendor path and configuration access on a new handle, the package
// list, the form browser when there is one) and fills the buffer from the variables.
// Failures as the registration gave them.
EFI_STATUS EFIAPI BootMaintenanceManagerUiLibConstructor(EFI_HANDLE ImageHandle,
                                                         EFI_SYSTEM_TABLE *SystemTable);
// Frees the menus and page buffers and removes what the constructor registered.
EFI_STATUS EFIAPI BootMaintenanceManagerUiLibDestructor(EFI_HANDLE ImageHandle,
                                                        EFI_SYSTEM_TABLE *SystemTable);
}
