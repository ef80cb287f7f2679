// The file explorer as the form uses it: no extension filter, no handler, the chosen
// file's device path returned.
#pragma once

#include <Protocol/DevicePath.h>
#include <Uefi.h>

namespace belmark {

EFI_STATUS FileChooserStart(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID FileChooserCleanup();
// *Chosen is a new pool path, or null when nothing was chosen.
EFI_STATUS ChooseFile(EFI_DEVICE_PATH_PROTOCOL **Chosen);

}  // namespace belmark
