// The file explorer: setup pages that list the simple-file-system volumes, then the
// directories and files of the chosen directory (optionally only some file-name
// extensions), create a file or folder there, and hand back the device path of the chosen
// file or give it to a caller's handler.
#pragma once

#include <Protocol/DevicePath.h>
#include <Uefi.h>

// Called with the chosen entry's full device path, which stays the explorer's (copy it to
// keep it); TRUE leaves the explorer, FALSE keeps the listing on the screen.
typedef BOOLEAN(EFIAPI *EXPLORER_CHOOSE_HANDLER)(EFI_DEVICE_PATH_PROTOCOL *FilePath);

extern "C" {
// The image's own file GUID, defined by every image that links the explorer: the vendor
// node of the explorer's configuration-access handle carries it.
extern CONST EFI_GUID gFileExplorerVendorGuid;

// Shows the volume list and lets the user walk to a file. FileType: null for every file,
// else one extension (".efi") or several separated by ";" (".efi;.nsh"), compared
// without regard to ASCII case; a name without a dot after its first character always
// passes. *File receives the chosen (or created) entry's device path, which the caller
// frees, or null when the user left without choosing one. RootDirectory must be null
// (EFI_UNSUPPORTED otherwise); EFI_OUT_OF_RESOURCES when the list cannot be built,
// EFI_NOT_READY when the explorer's pages are not registered.
EFI_STATUS EFIAPI ExplorerChooseFile(EFI_DEVICE_PATH_PROTOCOL *RootDirectory OPTIONAL,
                                     CONST CHAR16 *FileType OPTIONAL,
                                     EXPLORER_CHOOSE_HANDLER ChooseHandler OPTIONAL,
                                     EFI_DEVICE_PATH_PROTOCOL **File OPTIONAL);

// Start-up and exit of the explorer's pages (vendor path, configuration access and
// package list on a handle of their own, the form browser when there is one). The
// constructor answers EFI_SUCCESS also when another copy of the pages already owns the
// vendor path.
EFI_STATUS EFIAPI FileExplorerLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI FileExplorerLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Path and Name joined with one backslash (none after a Path of just "\"), then
// "\..\" and "\.\" resolved left to right (a trailing "\.." stays). A new pool string,
// or null when memory runs out or the sizes overflow.
CHAR16 *EFIAPI JoinFilePathText(CONST CHAR16 *Path, CONST CHAR16 *Name);
}
