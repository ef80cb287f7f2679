// The shell interface record, its installation over a parent shell's interface and
// its removal, the deferred-free list, and the small members.
#include "ShellProtocol.h"

#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "ShellPathText.h"

using namespace shell_core;

namespace {

BOOLEAN EFIAPI EfiShellBatchIsActive() {
  return gShellCoreHooks.ScriptIsRunning != nullptr && gShellCoreHooks.ScriptIsRunning();
}
BOOLEAN EFIAPI EfiShellIsRootShell() {
  return gShellInfoObject.RootShellInstance;
}
VOID EFIAPI EfiShellEnablePageBreak() {
  gShellInfoObject.PageBreakEnabled = TRUE;
}
VOID EFIAPI EfiShellDisablePageBreak() {
  gShellInfoObject.PageBreakEnabled = FALSE;
}
BOOLEAN EFIAPI EfiShellGetPageBreak() {
  return gShellInfoObject.PageBreakEnabled;
}

// Members whose engines (help text, driver names, GUID names) come with other parts
// of the shell core; until they are joined here the members say so.
EFI_STATUS EFIAPI EfiShellGetHelpText(CONST CHAR16 *, CONST CHAR16 *, CHAR16 **HelpText) {
  if (HelpText != nullptr) *HelpText = nullptr;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI EfiShellGetDeviceName(EFI_HANDLE DeviceHandle, EFI_SHELL_DEVICE_NAME_FLAGS Flags, CHAR8 *,
                                        CHAR16 **BestDeviceName) {
  if (BestDeviceName == nullptr || DeviceHandle == nullptr ||
      (Flags & (EFI_DEVICE_NAME_USE_COMPONENT_NAME | EFI_DEVICE_NAME_USE_DEVICE_PATH)) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  *BestDeviceName = nullptr;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI EfiShellRegisterGuidName(CONST EFI_GUID *Guid, CONST CHAR16 *GuidName) {
  return (Guid == nullptr || GuidName == nullptr) ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI EfiShellGetGuidName(CONST EFI_GUID *Guid, CONST CHAR16 **GuidName) {
  return (Guid == nullptr || GuidName == nullptr) ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI EfiShellGetGuidFromName(CONST CHAR16 *GuidName, EFI_GUID *Guid) {
  return (Guid == nullptr || GuidName == nullptr) ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}

// File-handle members: straight through the handle's own interface.
EFI_FILE_PROTOCOL *File(SHELL_FILE_HANDLE Handle) {
  return (EFI_FILE_PROTOCOL *)Handle;
}
EFI_FILE_INFO *EFIAPI EfiShellGetFileInfo(SHELL_FILE_HANDLE Handle) {
  return Handle == nullptr ? nullptr : FileInfoOf(File(Handle));
}
EFI_STATUS EFIAPI EfiShellSetFileInfo(SHELL_FILE_HANDLE Handle, CONST EFI_FILE_INFO *Info) {
  if (Handle == nullptr || Info == nullptr) return EFI_INVALID_PARAMETER;
  EFI_GUID InfoId = EFI_FILE_INFO_ID;
  return File(Handle)->SetInfo(File(Handle), &InfoId, (UINTN)Info->Size, (VOID *)Info);
}
EFI_STATUS EFIAPI EfiShellReadFile(SHELL_FILE_HANDLE Handle, UINTN *Size, VOID *Buffer) {
  if (Handle == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  return File(Handle)->Read(File(Handle), Size, Buffer);
}
EFI_STATUS EFIAPI EfiShellWriteFile(SHELL_FILE_HANDLE Handle, UINTN *Size, VOID *Buffer) {
  if (Handle == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  return File(Handle)->Write(File(Handle), Size, Buffer);
}
EFI_STATUS EFIAPI EfiShellDeleteFile(SHELL_FILE_HANDLE Handle) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  RemoveOpenFileRecord(File(Handle));
  return File(Handle)->Delete(File(Handle));
}
EFI_STATUS EFIAPI EfiShellGetFilePosition(SHELL_FILE_HANDLE Handle, UINT64 *Position) {
  if (Handle == nullptr || Position == nullptr) return EFI_INVALID_PARAMETER;
  return File(Handle)->GetPosition(File(Handle), Position);
}
EFI_STATUS EFIAPI EfiShellSetFilePosition(SHELL_FILE_HANDLE Handle, UINT64 Position) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  return File(Handle)->SetPosition(File(Handle), Position);
}
EFI_STATUS EFIAPI EfiShellFlushFile(SHELL_FILE_HANDLE Handle) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  return File(Handle)->Flush(File(Handle));
}
EFI_STATUS EFIAPI EfiShellGetFileSize(SHELL_FILE_HANDLE Handle, UINT64 *Size) {
  if (Handle == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  EFI_FILE_INFO *Info = FileInfoOf(File(Handle));
  if (Info == nullptr) return EFI_DEVICE_ERROR;
  *Size = Info->FileSize;
  PoolFree(Info);
  return EFI_SUCCESS;
}

}  // namespace

EFI_SHELL_PROTOCOL mShellInterfaceRecord = {
    EfiShellExecute,
    EfiShellGetEnv,
    EfiShellSetEnv,
    EfiShellGetAlias,
    EfiShellSetAlias,
    EfiShellGetHelpText,
    EfiShellGetDevicePathFromMap,
    EfiShellGetMapFromDevicePath,
    EfiShellGetDevicePathFromFilePath,
    EfiShellGetFilePathFromDevicePath,
    EfiShellSetMap,
    EfiShellGetCurDir,
    EfiShellSetCurDir,
    EfiShellOpenFileList,
    EfiShellFreeFileList,
    EfiShellRemoveDupInFileList,
    EfiShellBatchIsActive,
    EfiShellIsRootShell,
    EfiShellEnablePageBreak,
    EfiShellDisablePageBreak,
    EfiShellGetPageBreak,
    EfiShellGetDeviceName,
    EfiShellGetFileInfo,
    EfiShellSetFileInfo,
    EfiShellOpenFileByName,
    EfiShellClose,
    EfiShellCreateFile,
    EfiShellReadFile,
    EfiShellWriteFile,
    EfiShellDeleteFile,
    EfiShellDeleteFileByName,
    EfiShellGetFilePosition,
    EfiShellSetFilePosition,
    EfiShellFlushFile,
    EfiShellFindFiles,
    EfiShellFindFilesInDir,
    EfiShellGetFileSize,
    EfiShellOpenRoot,
    EfiShellOpenRootByHandle,
    nullptr,
    EFI_SHELL_MAJOR_VERSION,
    EFI_SHELL_MINOR_VERSION,
    EfiShellRegisterGuidName,
    EfiShellGetGuidName,
    EfiShellGetGuidFromName,
    EfiShellGetEnvEx,
};

VOID *AddToDeferredFreeList(VOID *Buffer) {
  if (Buffer == nullptr) return nullptr;
  auto *Node = (DeferredFreeNode *)PoolAllocZeroed(sizeof(DeferredFreeNode));
  if (Node == nullptr) {
    // The caller hands the buffer out and never frees it; without a node it would leak.
    PoolFree(Buffer);
    return nullptr;
  }
  Node->Buffer = Buffer;
  ListAppend(&gShellInfoObject.DeferredFreeList, &Node->Link);
  return Buffer;
}

VOID FreeDeferredList(ListLink *List) {
  while (!IsListEmpty(List)) {
    auto *Node = BASE_CR(GetFirstNode(List), DeferredFreeNode, Link);
    ListUnlink(&Node->Link);
    if (Node->Buffer != nullptr) PoolFree(Node->Buffer);
    PoolFree(Node);
  }
}

EFI_STATUS RestoreOldShellProtocols(EFI_SHELL_PROTOCOL **Interface) {
  ListLink *Old = &gShellInfoObject.OldShellList;
  if (IsListEmpty(Old)) {
    gBS->UninstallProtocolInterface(gImageHandle, &gEfiShellProtocolGuid, *Interface);
    return EFI_SUCCESS;
  }
  while (!IsListEmpty(Old)) {
    auto *Entry = BASE_CR(GetFirstNode(Old), OldShellEntry, Link);
    ListUnlink(&Entry->Link);
    gBS->ReinstallProtocolInterface(Entry->Handle, &gEfiShellProtocolGuid, *Interface, Entry->Interface);
    PoolFree(Entry);
  }
  return EFI_SUCCESS;
}

EFI_STATUS InstallShellProtocolInstance(EFI_SHELL_PROTOCOL **NewShell) {
  ListInit(&gShellInfoObject.OldShellList);
  EFI_STATUS Status = gBS->CreateEvent(0, 0, nullptr, nullptr, &mShellInterfaceRecord.ExecutionBreak);
  if (EFI_ERROR(Status)) return Status;
  EFI_SHELL_PROTOCOL *Installed = &mShellInterfaceRecord;
  UINTN Size = 0;
  Status = gBS->LocateHandle(ByProtocol, &gEfiShellProtocolGuid, nullptr, &Size, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    auto *Handles = (EFI_HANDLE *)PoolAllocZeroed(Size);
    if (Handles == nullptr) return EFI_OUT_OF_RESOURCES;
    Status = gBS->LocateHandle(ByProtocol, &gEfiShellProtocolGuid, nullptr, &Size, Handles);
    for (UINTN Index = 0; !EFI_ERROR(Status) && Index < Size / sizeof(EFI_HANDLE); Index++) {
      EFI_SHELL_PROTOCOL *OldInterface = nullptr;
      if (EFI_ERROR(gBS->OpenProtocol(Handles[Index], &gEfiShellProtocolGuid, (VOID **)&OldInterface,
                                      gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
        continue;
      }
      auto *Entry = (OldShellEntry *)PoolAllocZeroed(sizeof(OldShellEntry));
      if (Entry == nullptr) {
        RestoreOldShellProtocols(&Installed);
        PoolFree(Handles);
        return EFI_OUT_OF_RESOURCES;
      }
      if (EFI_ERROR(gBS->ReinstallProtocolInterface(Handles[Index], &gEfiShellProtocolGuid, OldInterface,
                                                    Installed))) {
        PoolFree(Entry);
        continue;
      }
      Entry->Interface = OldInterface;
      Entry->Handle = Handles[Index];
      ListAppend(&gShellInfoObject.OldShellList, &Entry->Link);
    }
    PoolFree(Handles);
    if (EFI_ERROR(Status)) return Status;
  } else {
    EFI_HANDLE Image = gImageHandle;
    Status = gBS->InstallProtocolInterface(&Image, &gEfiShellProtocolGuid, EFI_NATIVE_INTERFACE, Installed);
    if (EFI_ERROR(Status)) return Status;
  }
  gShellInfoObject.NewEfiShellProtocol = Installed;
  if (NewShell != nullptr) *NewShell = Installed;
  return EFI_SUCCESS;
}
