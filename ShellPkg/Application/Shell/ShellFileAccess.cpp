/*
 * Routes each file operation to the shell protocol or to the handle's own file protocol, after
 * checking the handle and the required pointers. The choice is made afresh on every call, so it
 * follows gShellInfoObject as the protocol comes and goes. Buffers are passed on unchecked.
 */
#include "ShellFileAccess.h"

#include <Guid/FileInfo.h>
#include <Library/MemoryAllocationLib.h>
#include <Protocol/SimpleFileSystem.h>

#include "ShellInfo.h"

namespace shell_core {

namespace {

EFI_SHELL_PROTOCOL *Shell() {
  return gShellInfoObject.NewEfiShellProtocol;
}
// The direct route relies on a shell file handle being a pointer to an EFI_FILE_PROTOCOL.
EFI_FILE_PROTOCOL *AsFile(SHELL_FILE_HANDLE File) {
  return (EFI_FILE_PROTOCOL *)File;
}

}  // namespace

// *Size goes in as the buffer's bytes and comes back as the bytes read; 0 with success means end
// of file.
EFI_STATUS ShellFileRead(SHELL_FILE_HANDLE File, UINTN *Size, VOID *Buffer) {
  if (File == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  if (Shell() != nullptr) return Shell()->ReadFile(File, Size, Buffer);
  return AsFile(File)->Read(AsFile(File), Size, Buffer);
}

EFI_STATUS ShellFileWrite(SHELL_FILE_HANDLE File, UINTN *Size, VOID *Buffer) {
  if (File == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  if (Shell() != nullptr) return Shell()->WriteFile(File, Size, Buffer);
  return AsFile(File)->Write(AsFile(File), Size, Buffer);
}

EFI_STATUS ShellFileGetPosition(SHELL_FILE_HANDLE File, UINT64 *Position) {
  if (File == nullptr || Position == nullptr) return EFI_INVALID_PARAMETER;
  if (Shell() != nullptr) return Shell()->GetFilePosition(File, Position);
  return AsFile(File)->GetPosition(AsFile(File), Position);
}

// A position of all one bits moves to the end of the file.
EFI_STATUS ShellFileSetPosition(SHELL_FILE_HANDLE File, UINT64 Position) {
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  if (Shell() != nullptr) return Shell()->SetFilePosition(File, Position);
  return AsFile(File)->SetPosition(AsFile(File), Position);
}

EFI_STATUS ShellFileGetSize(SHELL_FILE_HANDLE File, UINT64 *Size) {
  if (File == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  if (Shell() != nullptr) return Shell()->GetFileSize(File, Size);
  // A zero-sized query asks how large the record is, as it ends in a file name of varying length.
  UINTN InfoSize = 0;
  EFI_STATUS Status = AsFile(File)->GetInfo(AsFile(File), &gEfiFileInfoGuid, &InfoSize, nullptr);
  // Success without a buffer makes no sense here, so it is reported as a device error.
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  // Guarantees that FileSize lies inside the record before it is read.
  if (InfoSize < SIZE_OF_EFI_FILE_INFO) return EFI_DEVICE_ERROR;
  auto *Info = (EFI_FILE_INFO *)PoolAllocZeroed(InfoSize);
  if (Info == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = AsFile(File)->GetInfo(AsFile(File), &gEfiFileInfoGuid, &InfoSize, Info);
  if (!EFI_ERROR(Status)) *Size = Info->FileSize;
  PoolFree(Info);
  return Status;
}

// The handle must not be used again after this call.
EFI_STATUS ShellFileClose(SHELL_FILE_HANDLE File) {
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  if (Shell() != nullptr) return Shell()->CloseFile(File);
  return AsFile(File)->Close(AsFile(File));
}

}  // namespace shell_core
