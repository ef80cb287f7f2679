// The volume, file and section services as a core answers them while it knows no
// firmware volume: nothing is found. The volume reader replaces these answers.
#include "PeiCore.h"

// Gives fixed answers to the volume, file and section queries, without looking at any volume or
// keeping state between calls. A query whose result pointer is checked returns
// EFI_INVALID_PARAMETER when it is null; otherwise the answer is EFI_NOT_FOUND. Apart from the
// volume handle, which is set to null, output parameters are left as the caller passed them, so
// callers must go by the status.
EFI_STATUS EFIAPI PeiFfsFindNextVolume(CONST EFI_PEI_SERVICES **PeiServices, UINTN Instance,
                                       EFI_PEI_FV_HANDLE *VolumeHandle) {
  if (VolumeHandle == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *VolumeHandle = NULL;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PeiFfsFindNextFile(CONST EFI_PEI_SERVICES **PeiServices, EFI_FV_FILETYPE SearchType,
                                     CONST EFI_PEI_FV_HANDLE VolumeHandle, EFI_PEI_FILE_HANDLE *FileHandle) {
  // FileHandle is not written, so a caller's search position stays unchanged.
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PeiFfsFindSectionData(CONST EFI_PEI_SERVICES **PeiServices, EFI_SECTION_TYPE SectionType,
                                        EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData) {
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PeiFfsFindFileByName(CONST EFI_GUID *FileName, EFI_PEI_FV_HANDLE VolumeHandle,
                                       EFI_PEI_FILE_HANDLE *FileHandle) {
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PeiFfsGetFileInfo(EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO *FileInfo) {
  // The null check comes first, so a bad call can be told from a file that isn't there.
  return FileInfo == NULL ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PeiFfsGetVolumeInfo(EFI_PEI_FV_HANDLE VolumeHandle, EFI_FV_INFO *VolumeInfo) {
  return VolumeInfo == NULL ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PeiFfsFindSectionData3(CONST EFI_PEI_SERVICES **PeiServices, EFI_SECTION_TYPE SectionType,
                                         UINTN SectionInstance, EFI_PEI_FILE_HANDLE FileHandle,
                                         VOID **SectionData, UINT32 *AuthenticationStatus) {
  // Neither SectionData nor AuthenticationStatus is set; both hold meaning only on success.
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PeiFfsGetFileInfo2(EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO2 *FileInfo) {
  return FileInfo == NULL ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PeiRegisterForShadow(EFI_PEI_FILE_HANDLE FileHandle) {
  // Only the module being dispatched may ask; with no volume there is none.
  CorePrivateData *Private = CoreFromIdt();
  if (Private == NULL || Private->CurrentFileHandle == NULL || FileHandle != Private->CurrentFileHandle) {
    return EFI_NOT_FOUND;
  }
  return EFI_NOT_FOUND;
}

// The answers above depend on no stored state, so there is nothing to set up.
VOID CoreInstallVolumeServices(CorePrivateData *Private, CONST EFI_SEC_PEI_HAND_OFF *SecCoreData) {}
