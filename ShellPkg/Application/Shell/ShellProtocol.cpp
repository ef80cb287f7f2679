// The shell interface record, its installation over a parent shell's interface and
// its removal, the deferred-free list, and the small members.
#include "ShellProtocol.h"

#include "ShellManParser.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/FileHandleLib.h>
#include <Library/HandleParsingLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/ComponentName.h>

namespace {

BOOLEAN EFIAPI EfiShellBatchIsActive() {
  // Either source is enough: a script on the stack, or the hook's answer. A hook that is not set
  // counts as no script.
  if (!IsListEmpty(&mScriptStack)) return TRUE;
  return gShellCoreHooks.ScriptIsRunning != nullptr && gShellCoreHooks.ScriptIsRunning();
}
BOOLEAN EFIAPI EfiShellIsRootShell() {
  return gShellInfoObject.RootShellInstance;
}
// Enabling, disabling and querying page breaks all work on this one flag in gShellInfoObject.
VOID EFIAPI EfiShellEnablePageBreak() {
  gShellInfoObject.PageBreakEnabled = TRUE;
}
VOID EFIAPI EfiShellDisablePageBreak() {
  gShellInfoObject.PageBreakEnabled = FALSE;
}
BOOLEAN EFIAPI EfiShellGetPageBreak() {
  return gShellInfoObject.PageBreakEnabled;
}

// The help page comes from the help-text finder: under the registered command's
// help-file name, else under the command itself without a ".efi" ending.
EFI_STATUS EFIAPI EfiShellGetHelpText(CONST CHAR16 *Command, CONST CHAR16 *Sections, CHAR16 **HelpText) {
  if (Command == nullptr || HelpText == nullptr) return EFI_INVALID_PARAMETER;
  // The first registered command whose name matches, ignoring case, decides. If it has no
  // help-file name the loop ends, and the command's own name is used below.
  for (ListLink *Link = GetFirstNode(&mCommandRegistry); !ListIsHead(&mCommandRegistry, Link);
       Link = ListNext(&mCommandRegistry, Link)) {
    auto *Node = BASE_CR(Link, ShellCommandNode, Link);
    if (Node->CommandString == nullptr ||
        mCollation->StriColl(mCollation, Node->CommandString, (CHAR16 *)Command) != 0) {
      continue;
    }
    CONST CHAR16 *FileName = Node->HelpFileName != nullptr ? Node->HelpFileName() : nullptr;
    if (FileName != nullptr) return FindHelpText(FileName, Command, Sections, HelpText);
    break;
  }
  UINTN Length = StrLen(Command);
  // Requiring more than four characters keeps a command that is just ".efi" from being cut down to
  // nothing.
  if (Length > 4 &&
      mCollation->StriColl(mCollation, (CHAR16 *)Command + Length - 4, (CHAR16 *)u".efi") == 0) {
    // Command is read-only, so the ending is cut from a copy: "tool.efi" has length 8, and a
    // terminator at index 4 leaves "tool". That serves as both file name and title name.
    auto *Name = (CHAR16 *)PoolAllocateCopy(StrSize(Command), Command);
    if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
    Name[Length - 4] = 0;
    EFI_STATUS Status = FindHelpText(Name, Name, Sections, HelpText);
    PoolFree(Name);
    return Status;
  }
  return FindHelpText(Command, Command, Sections, HelpText);
}

// The controller name that one of the drivers of Controller gives (for Child, when
// set), in new pool memory; null when none does.
CHAR16 *NameFromDriversOf(EFI_HANDLE Controller, EFI_HANDLE Child, CONST CHAR8 *Language) {
  UINTN Count = 0;
  EFI_HANDLE *Drivers = nullptr;
  if (EFI_ERROR(CollectRelatedHandles(nullptr, Controller, RelationDriverBinding | RelationDeviceDriver,
                                      &Count, &Drivers))) {
    return nullptr;
  }
  CHAR16 *Found = nullptr;
  // Stops at the first driver that supplies a name, so the order of the handles decides between
  // several.
  for (UINTN Index = 0; Index < Count && Found == nullptr; Index++) {
    EFI_COMPONENT_NAME2_PROTOCOL *Names = nullptr;
    // The older Component Name protocol is opened only if Component Name 2 is absent. Both have
    // the same member layout, so one pointer type serves for either; they differ in the form of
    // their language codes.
    if (EFI_ERROR(gBS->OpenProtocol(Drivers[Index], &gEfiComponentName2ProtocolGuid, (VOID **)&Names,
                                    gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL)) &&
        EFI_ERROR(gBS->OpenProtocol(Drivers[Index], &gEfiComponentNameProtocolGuid, (VOID **)&Names,
                                    gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
      continue;
    }
    if (Names == nullptr) continue;
    // The language is picked from the driver's own list, so the call below uses a code in the form
    // that this driver understands.
    CHAR8 *Best = PickDriverLanguage(Names->SupportedLanguages, Language);
    CHAR16 *Name = nullptr;
    if (!EFI_ERROR(Names->GetControllerName(Names, Controller, Child, Best, &Name)) && Name != nullptr) {
      // The returned name belongs to the driver, so the caller gets a pool copy that it can free.
      Found = (CHAR16 *)PoolAllocateCopy(StrSize(Name), Name);
    }
    if (Best != nullptr) PoolFree(Best);
  }
  if (Drivers != nullptr) PoolFree(Drivers);
  return Found;
}

// Tries the sources from most to least readable: a name from the device's own drivers, one from
// its parents' drivers, then the device path as text. Each source needs its flag, and at least one
// of the two flags must be set. The caller frees the resulting text.
EFI_STATUS EFIAPI EfiShellGetDeviceName(EFI_HANDLE DeviceHandle, EFI_SHELL_DEVICE_NAME_FLAGS Flags,
                                        CHAR8 *Language, CHAR16 **BestDeviceName) {
  if (BestDeviceName == nullptr || DeviceHandle == nullptr ||
      (Flags & (EFI_DEVICE_NAME_USE_COMPONENT_NAME | EFI_DEVICE_NAME_USE_DEVICE_PATH)) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  *BestDeviceName = nullptr;
  if ((Flags & EFI_DEVICE_NAME_USE_COMPONENT_NAME) != 0) {
    *BestDeviceName = NameFromDriversOf(DeviceHandle, nullptr, Language);
    // A bus driver names the devices it creates through the parent controller, so each parent is
    // asked with DeviceHandle as the child.
    if (*BestDeviceName == nullptr) {
      UINTN Count = 0;
      EFI_HANDLE *Parents = nullptr;
      if (!EFI_ERROR(CollectRelatedHandles(nullptr, DeviceHandle, RelationParent, &Count, &Parents))) {
        for (UINTN Index = 0; Index < Count && *BestDeviceName == nullptr; Index++) {
          *BestDeviceName = NameFromDriversOf(Parents[Index], DeviceHandle, Language);
        }
        if (Parents != nullptr) PoolFree(Parents);
      }
    }
    if (*BestDeviceName != nullptr) return EFI_SUCCESS;
  }
  // Reached when component names were not requested or gave nothing. A handle without a device
  // path ends in EFI_NOT_FOUND.
  if ((Flags & EFI_DEVICE_NAME_USE_DEVICE_PATH) != 0) {
    EFI_DEVICE_PATH_PROTOCOL *Path = GetHandleDevicePath(DeviceHandle);
    if (Path != nullptr) *BestDeviceName = DevicePathAsText(Path, TRUE, TRUE);
    if (*BestDeviceName != nullptr) return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// GUID names come from the handle-parsing library's tables and registered names.
EFI_STATUS EFIAPI EfiShellRegisterGuidName(CONST EFI_GUID *Guid, CONST CHAR16 *GuidName) {
  LoadParsingStrings();
  if (Guid == nullptr || GuidName == nullptr) return EFI_INVALID_PARAMETER;
  return RegisterGuidNameEntry(Guid, GuidName);
}
EFI_STATUS EFIAPI EfiShellGetGuidName(CONST EFI_GUID *Guid, CONST CHAR16 **GuidName) {
  if (Guid == nullptr || GuidName == nullptr) return EFI_INVALID_PARAMETER;
  CHAR16 *Name = GuidNameText(Guid, nullptr);
  // An empty name counts as unknown and is freed here, because it never reaches the deferred-free
  // list.
  if (Name == nullptr || Name[0] == 0) {
    if (Name != nullptr) PoolFree(Name);
    return EFI_NOT_FOUND;
  }
  *GuidName = (CONST CHAR16 *)AddToDeferredFreeList(Name);
  // The name stays with the deferred-free list, so the caller may read it but must not free it.
  // Null here means it could not be recorded.
  return *GuidName == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}
EFI_STATUS EFIAPI EfiShellGetGuidFromName(CONST CHAR16 *GuidName, EFI_GUID *Guid) {
  if (Guid == nullptr || GuidName == nullptr) return EFI_INVALID_PARAMETER;
  EFI_GUID *Found = nullptr;
  EFI_STATUS Status = GuidFromNameText(GuidName, nullptr, &Found);
  // The caller gets a copy of the value in its own Guid, which is left untouched when the lookup
  // fails.
  if (!EFI_ERROR(Status) && Found != nullptr) MemCopy(Guid, Found, sizeof(EFI_GUID));
  return Status;
}

// DeleteFile drops the handle's open-file record first; the other file-handle
// members are the file-handle library's (ShellMember*).
EFI_STATUS EFIAPI EfiShellDeleteFile(SHELL_FILE_HANDLE Handle) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  // Deleting closes the handle even if the file cannot be removed. The record has to go while the
  // handle is still valid, or it would refer to a closed one.
  RemoveOpenFileRecord(Handle);
  return ShellMemberDeleteFile(Handle);
}

}  // namespace

// The values are positional and must follow the member order of EFI_SHELL_PROTOCOL. Members with
// the same signature, such as the two page-break switches, could be swapped without a compile
// error. The null entry is ExecutionBreak, which InstallShellProtocolInstance fills in. The record
// is static, so it is never freed.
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
    ShellMemberGetFileInfo,
    ShellMemberSetFileInfo,
    EfiShellOpenFileByName,
    EfiShellClose,
    EfiShellCreateFile,
    ShellMemberReadFile,
    ShellMemberWriteFile,
    EfiShellDeleteFile,
    EfiShellDeleteFileByName,
    ShellMemberGetFilePosition,
    ShellMemberSetFilePosition,
    ShellMemberFlushFile,
    EfiShellFindFiles,
    EfiShellFindFilesInDir,
    ShellMemberGetFileSize,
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

// Undoes InstallShellProtocolInstance, and OldShellList tells which way that went. An empty list
// means the interface was installed on this image's own handle and is removed from there.
// Otherwise every recorded handle gets its former interface back.
EFI_STATUS RestoreOldShellProtocols(EFI_SHELL_PROTOCOL **Interface) {
  ListLink *Old = &gShellInfoObject.OldShellList;
  if (IsListEmpty(Old)) {
    gBS->UninstallProtocolInterface(gImageHandle, &gEfiShellProtocolGuid, *Interface);
    return EFI_SUCCESS;
  }
  while (!IsListEmpty(Old)) {
    auto *Entry = BASE_CR(GetFirstNode(Old), OldShellEntry, Link);
    // The link is inside Entry, so it leaves the list before Entry is freed; this is also what
    // brings the loop to an end.
    ListUnlink(&Entry->Link);
    gBS->ReinstallProtocolInterface(Entry->Handle, &gEfiShellProtocolGuid, *Interface, Entry->Interface);
    PoolFree(Entry);
  }
  return EFI_SUCCESS;
}

// Puts this shell's interface in place of every one already installed, so that users of a parent
// shell's handle reach this shell, or installs it on the image's own handle if there is none. Each
// replacement is recorded for RestoreOldShellProtocols.
EFI_STATUS InstallShellProtocolInstance(EFI_SHELL_PROTOCOL **NewShell) {
  // Must come first, since both the loop below and RestoreOldShellProtocols rely on a valid list
  // head.
  ListInit(&gShellInfoObject.OldShellList);
  // A plain event without a notify function, to be signalled and polled. It is created before the
  // record is installed, so nobody can find the interface with ExecutionBreak still null.
  EFI_STATUS Status = gBS->CreateEvent(0, 0, nullptr, nullptr, &mShellInterfaceRecord.ExecutionBreak);
  if (EFI_ERROR(Status)) return Status;
  EFI_SHELL_PROTOCOL *Installed = &mShellInterfaceRecord;
  UINTN Size = 0;
  // A size query that also detects a parent shell: EFI_BUFFER_TOO_SMALL means at least one handle
  // already carries the protocol.
  Status = gBS->LocateHandle(ByProtocol, &gEfiShellProtocolGuid, nullptr, &Size, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    auto *Handles = (EFI_HANDLE *)PoolAllocZeroed(Size);
    if (Handles == nullptr) return EFI_OUT_OF_RESOURCES;
    Status = gBS->LocateHandle(ByProtocol, &gEfiShellProtocolGuid, nullptr, &Size, Handles);
    // Size is in bytes, so 16 bytes of 8-byte handles give two rounds. A failed second lookup
    // skips the loop, and its status is returned after the array is freed.
    for (UINTN Index = 0; !EFI_ERROR(Status) && Index < Size / sizeof(EFI_HANDLE); Index++) {
      EFI_SHELL_PROTOCOL *OldInterface = nullptr;
      if (EFI_ERROR(gBS->OpenProtocol(Handles[Index], &gEfiShellProtocolGuid, (VOID **)&OldInterface,
                                      gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
        continue;
      }
      // Allocated before the interface is swapped, so running out of memory never leaves a
      // replaced handle without a record of its old interface.
      auto *Entry = (OldShellEntry *)PoolAllocZeroed(sizeof(OldShellEntry));
      if (Entry == nullptr) {
        // Gives back the interfaces replaced in earlier rounds before reporting the failure.
        RestoreOldShellProtocols(&Installed);
        PoolFree(Handles);
        return EFI_OUT_OF_RESOURCES;
      }
      // A handle that refuses the swap keeps its old interface and is not recorded, so the later
      // restore touches only handles that were really changed.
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
    // The boot service takes the handle by address, so it is given a local copy and gImageHandle
    // itself is not exposed to a write.
    EFI_HANDLE Image = gImageHandle;
    Status = gBS->InstallProtocolInterface(&Image, &gEfiShellProtocolGuid, EFI_NATIVE_INTERFACE, Installed);
    if (EFI_ERROR(Status)) return Status;
  }
  // Published only once installation has succeeded; until then the mapping code's Shell() returns
  // null. NewShell is optional.
  gShellInfoObject.NewEfiShellProtocol = Installed;
  if (NewShell != nullptr) *NewShell = Installed;
  return EFI_SUCCESS;
}
