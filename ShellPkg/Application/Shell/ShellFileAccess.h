// File operations on shell file handles: through the running shell's protocol when it
// is installed, else straight through the handle's own EFI_FILE_PROTOCOL members.
#pragma once

#include <ShellBase.h>
#include <Uefi.h>

namespace shell_core {

EFI_STATUS ShellFileRead(SHELL_FILE_HANDLE File, UINTN *Size, VOID *Buffer);
EFI_STATUS ShellFileWrite(SHELL_FILE_HANDLE File, UINTN *Size, VOID *Buffer);
EFI_STATUS ShellFileGetPosition(SHELL_FILE_HANDLE File, UINT64 *Position);
EFI_STATUS ShellFileSetPosition(SHELL_FILE_HANDLE File, UINT64 Position);
EFI_STATUS ShellFileGetSize(SHELL_FILE_HANDLE File, UINT64 *Size);
EFI_STATUS ShellFileClose(SHELL_FILE_HANDLE File);

}  // namespace shell_core
