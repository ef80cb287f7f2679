// Without a file explorer in the build nothing can be chosen.
#include "FileChooser.h"

namespace belmark {

EFI_STATUS FileChooserStart(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return EFI_SUCCESS;
}

VOID FileChooserCleanup() {}

EFI_STATUS ChooseFile(EFI_DEVICE_PATH_PROTOCOL **Chosen) {
  *Chosen = nullptr;
  return EFI_NOT_FOUND;
}

}  // namespace belmark
