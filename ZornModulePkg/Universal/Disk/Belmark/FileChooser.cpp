// The file explorer as the form uses it: every file shown, no handler, the chosen path
// returned. Built without the explorer library, nothing can be chosen.
#include "FileChooser.h"

#include <Library/UefiBootServicesTableLib.h>

#if BELMARK_FILE_EXPLORER
#include <Library/FileExplorerLib.h>

#include "Belmark.h"

// The explorer's pages carry the image's own file GUID in their vendor path.
extern "C" CONST EFI_GUID gFileExplorerVendorGuid = belmark::BelmarkFileGuid;
#endif

namespace belmark {

EFI_STATUS FileChooserStart(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
#if BELMARK_FILE_EXPLORER
  return FileExplorerLibConstructor(ImageHandle, SystemTable);
#else
  return EFI_SUCCESS;
#endif
}

VOID FileChooserCleanup() {
#if BELMARK_FILE_EXPLORER
  FileExplorerLibDestructor(gImageHandle, gST);
#endif
}

EFI_STATUS ChooseFile(EFI_DEVICE_PATH_PROTOCOL **Chosen) {
  *Chosen = nullptr;
#if BELMARK_FILE_EXPLORER
  return ExplorerChooseFile(nullptr, nullptr, nullptr, Chosen);
#else
  return EFI_NOT_FOUND;
#endif
}

}  // namespace belmark
