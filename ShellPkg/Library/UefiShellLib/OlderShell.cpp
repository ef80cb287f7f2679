// The older shell interfaces: finding them, opening files by walking the device path
// the environment gives for a name, and its file-argument expansion.
#include "OlderShell.h"

#include <Library/DevicePathLib.h>
#include <Library/FileHandleLib.h>
#include <Protocol/SimpleFileSystem.h>

#include "FoundationLibs.h"

extern "C" {
// Connects a command to the older shell in three stages: attach finds two interfaces and fills the
// shared file-function map, the open and expand calls then work through the environment pointer,
// and detach closes and clears the pointers. An open turns a name into a device path and descends
// it one node at a time. An expansion copies the environment's records into pool memory of the
// library's own, so the result outlives the environment's list. The three globals here are shared
// with the rest of the library, and attach must succeed before an expansion, which uses the
// environment pointer unchecked.
EFI_SHELL_ENVIRONMENT2 *mEfiShellEnvironment2 = nullptr;
EFI_HANDLE mEnvironment2Handle = nullptr;
EFI_SHELL_INTERFACE *mEfiShellInterface = nullptr;
}

namespace {

// The instance identifies itself through its SESGuid field, since finding the protocol alone does
// not tell the version. The null test comes first, so a failed OpenOn can be passed straight in.
BOOLEAN IsVersion2(VOID *Interface) {
  return Interface != nullptr &&
         CompareGuid(&((EFI_SHELL_ENVIRONMENT2 *)Interface)->SESGuid, &gEfiShellEnvironment2ExtGuid);
}

// Folds failure into a null result, so callers test one value. The image is recorded as the agent
// with no controller, and the CloseProtocol calls in this file name the same pair.
VOID *OpenOn(EFI_HANDLE Handle, EFI_GUID *Guid, EFI_HANDLE ImageHandle) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(
          gBS->OpenProtocol(Handle, Guid, &Interface, ImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
    return nullptr;
  return Interface;
}

// The environment: on the image handle, else on the first handle whose instance is
// version 2.
EFI_STATUS FindEnvironment(EFI_HANDLE ImageHandle) {
  VOID *Interface = OpenOn(ImageHandle, &gEfiShellEnvironment2Guid, ImageHandle);
  if (IsVersion2(Interface)) {
    mEfiShellEnvironment2 = (EFI_SHELL_ENVIRONMENT2 *)Interface;
    mEnvironment2Handle = ImageHandle;
    return EFI_SUCCESS;
  }
  // An instance that is not version 2 is let go before the wider search starts.
  if (Interface != nullptr) gBS->CloseProtocol(ImageHandle, &gEfiShellEnvironment2Guid, ImageHandle, nullptr);
  UINTN Size = 0;
  // The first call passes no buffer and only learns the size: with three handles and 8-byte
  // pointers, Size becomes 24. "Buffer too small" is therefore the one answer that lets the search
  // go on.
  EFI_STATUS Status = gBS->LocateHandle(ByProtocol, &gEfiShellEnvironment2Guid, nullptr, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  auto *Handles = (EFI_HANDLE *)PoolAlloc(Size);
  if (Handles == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = gBS->LocateHandle(ByProtocol, &gEfiShellEnvironment2Guid, nullptr, &Size, Handles);
  if (!EFI_ERROR(Status)) {
    // Starts from "not found", so a loop that ends without a match reports failure by itself.
    Status = EFI_NOT_FOUND;
    // Size now holds the bytes the second call returned, so the division gives the number of
    // handles filled in.
    for (UINTN Index = 0; Index < Size / sizeof(EFI_HANDLE); Index++) {
      Interface = OpenOn(Handles[Index], &gEfiShellEnvironment2Guid, ImageHandle);
      if (IsVersion2(Interface)) {
        mEfiShellEnvironment2 = (EFI_SHELL_ENVIRONMENT2 *)Interface;
        // The owning handle is kept because DetachOlderShell must close the protocol where it was
        // opened, which need not be the image handle.
        mEnvironment2Handle = Handles[Index];
        Status = EFI_SUCCESS;
        break;
      }
      if (Interface != nullptr)
        gBS->CloseProtocol(Handles[Index], &gEfiShellEnvironment2Guid, ImageHandle, nullptr);
    }
  }
  PoolFree(Handles);
  return Status;
}

// A file-path node's name, in an aligned and terminated copy (a node may sit at an odd
// address, and its name need not end inside it).
CHAR16 *NodeName(CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  // Needs a node of at least 4 bytes, the size of its header, or the subtraction wraps; WalkPath
  // checks this first. A node of 11 bytes leaves 7, rounded down to 6: three characters are copied
  // into 8 zeroed bytes, and the last two terminate the name.
  UINTN Bytes = NodeLength(Node) - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  auto *Name = (CHAR16 *)PoolAllocZeroed((Bytes & ~(UINTN)1) + sizeof(CHAR16));
  if (Name != nullptr)
    MemCopy(Name, (CONST UINT8 *)Node + sizeof(EFI_DEVICE_PATH_PROTOCOL), Bytes & ~(UINTN)1);
  return Name;
}

// Returns the last file opened, or the volume root when no nodes follow the device part.
// *FileHandle is written only on success.
EFI_STATUS WalkPath(CONST EFI_DEVICE_PATH_PROTOCOL *Path, SHELL_FILE_HANDLE *FileHandle, UINT64 OpenMode,
                    UINT64 Attributes) {
  EFI_DEVICE_PATH_PROTOCOL *Remaining = (EFI_DEVICE_PATH_PROTOCOL *)Path;
  EFI_HANDLE Device = nullptr;
  // Moves Remaining past the part of the path that matches the device, so the loop below sees just
  // the file nodes.
  EFI_STATUS Status = gBS->LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Remaining, &Device);
  if (EFI_ERROR(Status)) return Status;
  auto *FileSystem =
      (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *)OpenOn(Device, &gEfiSimpleFileSystemProtocolGuid, gImageHandle);
  if (FileSystem == nullptr) return EFI_NOT_FOUND;
  EFI_FILE_PROTOCOL *Current = nullptr;
  Status = FileSystem->OpenVolume(FileSystem, &Current);
  if (EFI_ERROR(Status)) return Status;
  for (; !IsDevicePathEnd(Remaining); Remaining = NodeNext(Remaining)) {
    // Only file-path nodes can be opened by name; at any other kind the walk stops, closing the
    // handle it holds.
    if (DevicePathType(Remaining) != MEDIA_DEVICE_PATH || DevicePathSubType(Remaining) != MEDIA_FILEPATH_DP ||
        NodeLength(Remaining) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      Current->Close(Current);
      return EFI_INVALID_PARAMETER;
    }
    CHAR16 *Name = NodeName(Remaining);
    if (Name == nullptr) {
      Current->Close(Current);
      return EFI_OUT_OF_RESOURCES;
    }
    EFI_FILE_PROTOCOL *Next = nullptr;
    Status = Current->Open(Current, &Next, Name, OpenMode, Attributes);
    PoolFree(Name);
    // Next was opened relative to Current, so Current is closed only after the Open call. Closing
    // it before the status test covers success and failure alike, and one handle at most stays
    // open between steps.
    Current->Close(Current);
    if (EFI_ERROR(Status)) return Status;
    Current = Next;
  }
  *FileHandle = Current;
  return EFI_SUCCESS;
}

// Null comes back both for a null source and for a failed allocation, so the caller has to look at
// the source again to tell them apart. StrSize counts the terminator: "ab" takes 6 bytes.
CHAR16 *CopyOrNull(CONST CHAR16 *Text) {
  return Text == nullptr ? nullptr : (CHAR16 *)PoolAllocateCopy(StrSize(Text), Text);
}

// Accepts a half-built record, as unset members are null from the zeroed allocation. It does not
// unlink, so a record in a list must be taken out first.
VOID FreeRecord(EFI_SHELL_FILE_INFO *Record) {
  if (Record->Handle != nullptr) CloseFileHandle(Record->Handle);
  if (Record->FullName != nullptr) PoolFree((VOID *)Record->FullName);
  if (Record->FileName != nullptr) PoolFree((VOID *)Record->FileName);
  if (Record->Info != nullptr) PoolFree(Record->Info);
  PoolFree(Record);
}

}  // namespace

// Each interface is looked up only while its pointer is null, so a repeated call keeps what was
// found. When just one is found, its pointer stays set although the result is EFI_NOT_FOUND.
EFI_STATUS AttachOlderShell(EFI_HANDLE ImageHandle) {
  if (mEfiShellEnvironment2 == nullptr) {
    EFI_STATUS Status = FindEnvironment(ImageHandle);
    if (EFI_ERROR(Status)) {
      DEBUG((DEBUG_ERROR, "Status: 0x%08x\r\n", Status));
      mEfiShellEnvironment2 = nullptr;
      mEnvironment2Handle = nullptr;
    }
  }
  if (mEfiShellInterface == nullptr) {
    mEfiShellInterface = (EFI_SHELL_INTERFACE *)OpenOn(ImageHandle, &gEfiShellInterfaceGuid, ImageHandle);
  }
  if (mEfiShellEnvironment2 == nullptr || mEfiShellInterface == nullptr) return EFI_NOT_FOUND;
  // The file-handle library's routines work on the file protocol handles that the older
  // interfaces give out.
  mShellFileFunctions.GetFileInfo = ShellMemberGetFileInfo;
  mShellFileFunctions.SetFileInfo = ShellMemberSetFileInfo;
  mShellFileFunctions.ReadFile = ShellMemberReadFile;
  mShellFileFunctions.WriteFile = ShellMemberWriteFile;
  mShellFileFunctions.CloseFile = CloseFileHandle;
  mShellFileFunctions.DeleteFile = ShellMemberDeleteFile;
  mShellFileFunctions.GetFilePosition = ShellMemberGetFilePosition;
  mShellFileFunctions.SetFilePosition = ShellMemberSetFilePosition;
  mShellFileFunctions.FlushFile = ShellMemberFlushFile;
  mShellFileFunctions.GetFileSize = ShellMemberGetFileSize;
  return EFI_SUCCESS;
}

// The null tests let this run when nothing was attached, as ShellLibraryDetach does. The closes
// come before the clearing because they need mEnvironment2Handle.
VOID DetachOlderShell(EFI_HANDLE ImageHandle) {
  if (mEfiShellEnvironment2 != nullptr)
    gBS->CloseProtocol(mEnvironment2Handle, &gEfiShellEnvironment2Guid, ImageHandle, nullptr);
  if (mEfiShellInterface != nullptr)
    gBS->CloseProtocol(ImageHandle, &gEfiShellInterfaceGuid, ImageHandle, nullptr);
  mEfiShellEnvironment2 = nullptr;
  mEnvironment2Handle = nullptr;
  mEfiShellInterface = nullptr;
}

// The shell protocol takes precedence: once it is set, the older interfaces are not used even if
// both are present.
BOOLEAN UsingOlderShell() {
  return mShellProtocol == nullptr && mEfiShellEnvironment2 != nullptr && mEfiShellInterface != nullptr;
}

EFI_STATUS OpenThroughOlderShell(CONST CHAR16 *FileName, SHELL_FILE_HANDLE *FileHandle, UINT64 OpenMode,
                                 UINT64 Attributes) {
  ASSERT(mEfiShellEnvironment2 != nullptr);
  if (mEfiShellEnvironment2 == nullptr) return EFI_UNSUPPORTED;
  EFI_DEVICE_PATH_PROTOCOL *Path = mEfiShellEnvironment2->NameToPath((CHAR16 *)FileName);
  if (Path == nullptr) return EFI_DEVICE_ERROR;
  EFI_STATUS Status = WalkPath(Path, FileHandle, OpenMode, Attributes);
  // The path is freed whether or not the walk succeeded; the opened handle does not depend on it.
  PoolFree(Path);
  return Status;
}

EFI_STATUS ExpandThroughOlderShell(CONST CHAR16 *Argument, EFI_SHELL_FILE_INFO **ListHead) {
  LIST_ENTRY Found;
  ListInit(&Found);
  EFI_STATUS Status = mEfiShellEnvironment2->FileMetaArg((CHAR16 *)Argument, &Found);
  if (EFI_ERROR(Status)) {
    // The list head is local, so entries gathered before the failure must be freed here or they
    // are lost.
    mEfiShellEnvironment2->FreeFileList(&Found);
    return Status;
  }
  BOOLEAN CreatedHead = FALSE;
  if (*ListHead == nullptr) {
    *ListHead = (EFI_SHELL_FILE_INFO *)PoolAllocZeroed(sizeof(EFI_SHELL_FILE_INFO));
    if (*ListHead == nullptr) {
      mEfiShellEnvironment2->FreeFileList(&Found);
      return EFI_OUT_OF_RESOURCES;
    }
    ListInit(&(*ListHead)->Link);
    // Remembers who made the head, because a failure may release only a head made here and must
    // leave the caller's in place.
    CreatedHead = TRUE;
  }
  UINTN Added = 0;
  for (ListLink *Link = GetFirstNode(&Found); !ListIsHead(&Found, Link) && !EFI_ERROR(Status);
       Link = ListNext(&Found, Link)) {
    SHELL_FILE_ARG *Arg = BASE_CR(Link, SHELL_FILE_ARG, Link);
    auto *Record = (EFI_SHELL_FILE_INFO *)PoolAllocZeroed(sizeof(EFI_SHELL_FILE_INFO));
    if (Record == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    Record->Status = Arg->Status;
    Record->FullName = CopyOrNull(Arg->FullName);
    Record->FileName = CopyOrNull(Arg->FileName);
    if (Arg->Info != nullptr)
      Record->Info = (EFI_FILE_INFO *)PoolAllocateCopy((UINTN)Arg->Info->Size, Arg->Info);
    // A null copy with a non-null source means memory ran out. The handle has not moved yet, so
    // FreeRecord leaves it alone and the environment's list still owns it.
    if ((Arg->FullName != nullptr && Record->FullName == nullptr) ||
        (Arg->FileName != nullptr && Record->FileName == nullptr) ||
        (Arg->Info != nullptr && Record->Info == nullptr)) {
      FreeRecord(Record);
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    // The open handle passes to the new record; the environment's list lets it go.
    Record->Handle = Arg->Handle;
    Arg->Handle = nullptr;
    ListAppend(&(*ListHead)->Link, &Record->Link);
    Added++;
  }
  mEfiShellEnvironment2->FreeFileList(&Found);
  // A head made here is released on failure or when nothing was found. A caller's head stays,
  // along with records appended before a failure.
  if (EFI_ERROR(Status) || (Added == 0 && CreatedHead)) {
    if (CreatedHead) ReleaseOlderShellList(ListHead);
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  return Added == 0 ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// Needs a non-null *ListHead, which ReleaseFileList checks.
EFI_STATUS ReleaseOlderShellList(EFI_SHELL_FILE_INFO **ListHead) {
  EFI_SHELL_FILE_INFO *Head = *ListHead;
  while (!IsListEmpty(&Head->Link)) {
    ListLink *Link = GetFirstNode(&Head->Link);
    // The link lies inside the record, so it must leave the list before the record is freed; the
    // loop then takes the new first entry.
    ListUnlink(Link);
    FreeRecord(BASE_CR(Link, EFI_SHELL_FILE_INFO, Link));
  }
  // The head carries no file data, so freeing its memory is enough.
  PoolFree(Head);
  *ListHead = nullptr;
  return EFI_SUCCESS;
}
