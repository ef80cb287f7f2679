// Finding the running shell's interfaces, the environment queries and the thin
// forwarders over the file-function map.
#include <Library/ShellLib.h>

#include "FoundationLibs.h"
#include "OlderShell.h"

extern "C" {
// Chooses at attach time which shell interface the library works through and keeps that choice in
// globals. The shell protocol is tried first, and the older interfaces are searched for only when
// it is absent. Either route fills the same function map, so the forwarders at the end need not
// know which shell is running. The environment queries instead test the pointers on each call, in
// the same order of preference. Attach skips pointers already set, so detach must run before a
// fresh search.
EFI_SHELL_PROTOCOL *mShellProtocol = nullptr;
EFI_SHELL_PARAMETERS_PROTOCOL *mShellParameters = nullptr;
ShellFileFunctionMap mShellFileFunctions = {};
// Stays null until a file open first needs it; the constructor clears it, while detach leaves it
// as it is.
EFI_UNICODE_COLLATION_PROTOCOL *mShellLibCollation = nullptr;
}

namespace {
// Whether each interface was opened on the image handle (and so must be closed), as
// opposed to located.
BOOLEAN mShellProtocolOpened = FALSE;
BOOLEAN mShellParametersOpened = FALSE;
}  // namespace

// The result tells whether some shell was found. The parameters protocol is optional: when it is
// missing its pointer stays null and the result does not change.
extern "C" EFI_STATUS EFIAPI ShellLibraryAttach(EFI_HANDLE ImageHandle) {
  if (mShellProtocol == nullptr) {
    VOID *Interface = nullptr;
    EFI_STATUS Status = gBS->OpenProtocol(ImageHandle, &gEfiShellProtocolGuid, &Interface, ImageHandle,
                                          nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
    if (!EFI_ERROR(Status) && Interface != nullptr) {
      // Only this branch sets the flag; an instance found by LocateProtocol below was not opened
      // and must not be closed.
      mShellProtocolOpened = TRUE;
    } else {
      Interface = nullptr;
      Status = gBS->LocateProtocol(&gEfiShellProtocolGuid, nullptr, &Interface);
      // Makes a failed search end in null, which is what the test for the older shell relies on.
      if (EFI_ERROR(Status)) Interface = nullptr;
    }
    mShellProtocol = (EFI_SHELL_PROTOCOL *)Interface;
  }
  // Looked for on the image handle alone, with no wider search, since an instance elsewhere would
  // describe another image's arguments.
  if (mShellParameters == nullptr) {
    VOID *Interface = nullptr;
    EFI_STATUS Status = gBS->OpenProtocol(ImageHandle, &gEfiShellParametersProtocolGuid, &Interface,
                                          ImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
    if (EFI_ERROR(Status)) Interface = nullptr;
    mShellParametersOpened = Interface != nullptr;
    mShellParameters = (EFI_SHELL_PARAMETERS_PROTOCOL *)Interface;
  }
  if (mShellProtocol == nullptr) return AttachOlderShell(ImageHandle);
  // The function pointers are copied out of the protocol, so the map must be filled again whenever
  // mShellProtocol changes.
  mShellFileFunctions.GetFileInfo = mShellProtocol->GetFileInfo;
  mShellFileFunctions.SetFileInfo = mShellProtocol->SetFileInfo;
  mShellFileFunctions.ReadFile = mShellProtocol->ReadFile;
  mShellFileFunctions.WriteFile = mShellProtocol->WriteFile;
  mShellFileFunctions.CloseFile = mShellProtocol->CloseFile;
  mShellFileFunctions.DeleteFile = mShellProtocol->DeleteFile;
  mShellFileFunctions.GetFilePosition = mShellProtocol->GetFilePosition;
  mShellFileFunctions.SetFilePosition = mShellProtocol->SetFilePosition;
  mShellFileFunctions.FlushFile = mShellProtocol->FlushFile;
  mShellFileFunctions.GetFileSize = mShellProtocol->GetFileSize;
  return EFI_SUCCESS;
}

// The flags decide what is closed; a located protocol is merely forgotten. Clearing flags and
// pointers together makes a second call harmless and lets the next attach search again.
extern "C" EFI_STATUS EFIAPI ShellLibraryDetach(EFI_HANDLE ImageHandle) {
  if (mShellProtocolOpened) {
    gBS->CloseProtocol(ImageHandle, &gEfiShellProtocolGuid, ImageHandle, nullptr);
  }
  if (mShellParametersOpened) {
    gBS->CloseProtocol(ImageHandle, &gEfiShellParametersProtocolGuid, ImageHandle, nullptr);
  }
  mShellProtocolOpened = FALSE;
  mShellParametersOpened = FALSE;
  mShellProtocol = nullptr;
  mShellParameters = nullptr;
  // Called whichever shell was in use, as it does nothing for pointers that are null.
  DetachOlderShell(ImageHandle);
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI ShellLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mShellProtocol = nullptr;
  mShellParameters = nullptr;
  mShellLibCollation = nullptr;
  // A command image may start outside a shell; the library then stays detached.
  ShellLibraryAttach(ImageHandle);
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI ShellLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return ShellLibraryDetach(ImageHandle);
}

// The detach comes first because ShellLibraryAttach would otherwise keep the pointers it finds
// set. The result is that of the new attach.
extern "C" EFI_STATUS EFIAPI ReattachShellProtocols(VOID) {
  EFI_STATUS Status = ShellLibraryDetach(gImageHandle);
  ASSERT_EFI_ERROR(Status);
  return ShellLibraryAttach(gImageHandle);
}

// Null can mean that no shell is attached as well as whatever the shell itself answers with null.
extern "C" CONST CHAR16 *EFIAPI ReadShellVariable(CONST CHAR16 *Name) {
  if (mShellProtocol != nullptr) return mShellProtocol->GetEnv(Name);
  if (mEfiShellEnvironment2 != nullptr) return mEfiShellEnvironment2->GetEnv((CHAR16 *)Name);
  return nullptr;
}

// The mapping name is handed on unchanged, so its meaning, null included, is left to the shell in
// use.
extern "C" CONST CHAR16 *EFIAPI CurrentDirectoryText(CONST CHAR16 *MappingName) {
  if (mShellProtocol != nullptr) return mShellProtocol->GetCurDir(MappingName);
  if (mEfiShellEnvironment2 != nullptr) return mEfiShellEnvironment2->CurDir((CHAR16 *)MappingName);
  return nullptr;
}

extern "C" BOOLEAN EFIAPI BreakKeyPressed(VOID) {
  if (mShellProtocol != nullptr) {
    if (mShellProtocol->ExecutionBreak == nullptr) return FALSE;
    // CheckEvent answers EFI_NOT_READY while the event is unsignaled, which gives FALSE here. It
    // also clears the signal, so one key press is reported once.
    return gBS->CheckEvent(mShellProtocol->ExecutionBreak) == EFI_SUCCESS;
  }
  // The older environment has no event to check and is asked directly.
  if (mEfiShellEnvironment2 != nullptr) return mEfiShellEnvironment2->GetExecutionBreak();
  return FALSE;
}

//
// Forwarders. Before the library is attached the map is empty; each then answers
// EFI_UNSUPPORTED (or null) instead of calling through a null pointer.
//
extern "C" EFI_FILE_INFO *EFIAPI InfoOfOpenFile(SHELL_FILE_HANDLE FileHandle) {
  // The returned record is pool memory that the caller frees, as OpenHandleIsDirectory does.
  if (mShellFileFunctions.GetFileInfo == nullptr) return nullptr;
  return mShellFileFunctions.GetFileInfo(FileHandle);
}

// Size goes in as the buffer's capacity in bytes and comes back as the amount read.
extern "C" EFI_STATUS EFIAPI ReadOpenFile(SHELL_FILE_HANDLE FileHandle, UINTN *Size, VOID *Buffer) {
  if (mShellFileFunctions.ReadFile == nullptr) return EFI_UNSUPPORTED;
  return mShellFileFunctions.ReadFile(FileHandle, Size, Buffer);
}

extern "C" EFI_STATUS EFIAPI WriteOpenFile(SHELL_FILE_HANDLE FileHandle, UINTN *Size, VOID *Buffer) {
  if (mShellFileFunctions.WriteFile == nullptr) return EFI_UNSUPPORTED;
  return mShellFileFunctions.WriteFile(FileHandle, Size, Buffer);
}

extern "C" EFI_STATUS EFIAPI CloseOpenFile(SHELL_FILE_HANDLE *FileHandle) {
  if (FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  if (mShellFileFunctions.CloseFile == nullptr) return EFI_UNSUPPORTED;
  // The caller's handle is cleared whatever the close returns, so it cannot be used or closed
  // twice. The two early returns leave it untouched.
  EFI_STATUS Status = mShellFileFunctions.CloseFile(*FileHandle);
  *FileHandle = nullptr;
  return Status;
}

extern "C" EFI_STATUS EFIAPI DeleteOpenFile(SHELL_FILE_HANDLE *FileHandle) {
  if (FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  if (mShellFileFunctions.DeleteFile == nullptr) return EFI_UNSUPPORTED;
  // Deleting a file also closes its handle, even when the delete fails, so the handle is cleared
  // in both cases and needs no CloseOpenFile.
  EFI_STATUS Status = mShellFileFunctions.DeleteFile(*FileHandle);
  *FileHandle = nullptr;
  return Status;
}

extern "C" EFI_STATUS EFIAPI RewindFile(SHELL_FILE_HANDLE FileHandle) {
  if (mShellFileFunctions.SetFilePosition == nullptr) return EFI_UNSUPPORTED;
  // Position 0 is the first byte, so the next read or write starts at the beginning.
  return mShellFileFunctions.SetFilePosition(FileHandle, 0);
}

extern "C" EFI_STATUS EFIAPI FileSizeOf(SHELL_FILE_HANDLE FileHandle, UINT64 *Size) {
  if (mShellFileFunctions.GetFileSize == nullptr) return EFI_UNSUPPORTED;
  return mShellFileFunctions.GetFileSize(FileHandle, Size);
}
