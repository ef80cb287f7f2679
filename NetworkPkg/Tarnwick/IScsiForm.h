// The iSCSI configuration form: its HII packages, the configuration access on a
// handle of its own, the keyword questions of the attempts.
#pragma once

#include <Uefi.h>

// Installs the form's device path and configuration access on a new handle and
// registers the HII packages. DriverBindingHandle is the IPv4 binding's handle.
EFI_STATUS IScsiFormInit(EFI_HANDLE DriverBindingHandle);

// Builds the hidden keyword questions and string names of the loaded attempts and
// updates the form with them.
EFI_STATUS IScsiFormBuildKeywords();

// Rebuilds the attempt entries of the main form from the loaded attempts.
VOID IScsiFormRefreshAttempts();

// Forgets the attempt being edited (its controller went away).
VOID IScsiFormClearCurrentAttempt();

// Frees every loaded attempt and NIC record and the driver-wide record, removes the
// HII packages and uninstalls what IScsiFormInit installed.
VOID IScsiFormUnload();
