// The file explorer as the form uses it: every file shown, no handler, the chosen path
// returned.
#include "FileChooser.h"

#include <Library/FileExplorerLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "Belmark.h"

// The explorer's pages carry the image's own file GUID in their vendor path.
extern "C" CONST EFI_GUID gFileExplorerVendorGuid = belmark::BelmarkFileGuid;

namespace belmark {

EFI_STATUS FileChooserStart(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return FileExplorerLibConstructor(ImageHandle, SystemTable);
}

VOID FileChooserCleanup() {
  FileExplorerLibDestructor(gImageHandle, gST);
}

EFI_STATUS ChooseFile(EFI_DEVICE_PATH_PROTOCOL **Chosen) {
  *Chosen = nullptr;
  return ExplorerChooseFile(nullptr, nullptr, nullptr, Chosen);
}

}  // namespace belmark
