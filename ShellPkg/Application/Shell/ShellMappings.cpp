// The mapping list, the current mapping, default names and the start-up mappings with
// the "path" variable that points into them.
#include "ShellMappings.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/BlockIo.h>
#include <Protocol/SimpleFileSystem.h>

#include "ShellCoreText.h"
#include "ShellDevicePathSupport.h"
#include "ShellInfo.h"

using namespace shell_core;

ListLink mMappingList = INITIALIZE_LIST_HEAD_VARIABLE(mMappingList);
ShellMapNode *mCurrentMapping = nullptr;
UINTN mFsNameCount = 0;
UINTN mBlkNameCount = 0;

namespace {

VOID FreeMapNode(ShellMapNode *Node) {
  if (Node->DevicePath != nullptr) PoolFree(Node->DevicePath);
  if (Node->MapName != nullptr) PoolFree(Node->MapName);
  if (Node->CurrentDirectoryPath != nullptr) PoolFree(Node->CurrentDirectoryPath);
  PoolFree(Node);
}

EFI_SHELL_PROTOCOL *Shell() {
  return gShellInfoObject.NewEfiShellProtocol;
}

// The device paths of the handles, sorted by their texts; handles without a device
// path are left out. *Count receives the number of entries.
EFI_DEVICE_PATH_PROTOCOL **SortedHandlePaths(EFI_HANDLE *Handles, UINTN *Count) {
  UINTN HandleCount = 0;
  while (Handles[HandleCount] != nullptr) HandleCount++;
  auto *Paths = (EFI_DEVICE_PATH_PROTOCOL **)PoolAllocZeroed((HandleCount + 1) * sizeof(VOID *));
  if (Paths == nullptr) return nullptr;
  UINTN Used = 0;
  for (UINTN Index = 0; Index < HandleCount; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *Path = GetHandleDevicePath(Handles[Index]);
    if (Path != nullptr) Paths[Used++] = Path;
  }
  QuickSortEntries(Paths, Used);
  *Count = Used;
  return Paths;
}

}  // namespace

EFI_STATUS AddMapping(CONST CHAR16 *Name, CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINT64 Flags,
                      BOOLEAN UpdatePath) {
  if (Name == nullptr || DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  auto *Node = (ShellMapNode *)PoolAllocZeroed(sizeof(ShellMapNode));
  if (Node == nullptr) return EFI_OUT_OF_RESOURCES;
  Node->MapName = CopyText(Name);
  Node->DevicePath = DpClone(DevicePath);
  Node->Flags = Flags;
  if (Node->MapName == nullptr || Node->DevicePath == nullptr) {
    FreeMapNode(Node);
    return EFI_OUT_OF_RESOURCES;
  }
  ListAppend(&mMappingList, &Node->Link);
  if (!UpdatePath) return EFI_SUCCESS;

  EFI_SHELL_PROTOCOL *ShellInterface = Shell();
  if (ShellInterface == nullptr) return EFI_NOT_READY;
  CHAR16 *NewPath = nullptr;
  EFI_STATUS Status = EFI_SUCCESS;
  CONST CHAR16 *OldPath = ShellInterface->GetEnv(u"path");
  if (OldPath != nullptr && OldPath[0] != 0) Status = TextAppendFormat(&NewPath, u"%s;", OldPath);
  if (!EFI_ERROR(Status)) {
    Status = TextAppendFormat(&NewPath, u"%s\\efi\\tools\\;%s\\efi\\boot\\;%s\\", Name, Name, Name);
  }
  if (!EFI_ERROR(Status)) Status = ShellInterface->SetEnv(u"path", NewPath, TRUE);
  ASSERT(!EFI_ERROR(Status));
  if (NewPath != nullptr) PoolFree(NewPath);
  return Status;
}

ShellMapNode *FindMappingByName(CONST CHAR16 *Name) {
  if (Name == nullptr) return nullptr;
  for (ListLink *Link = GetFirstNode(&mMappingList); !ListIsHead(&mMappingList, Link);
       Link = ListNext(&mMappingList, Link)) {
    auto *Node = BASE_CR(Link, ShellMapNode, Link);
    if (TextCollate(Node->MapName, Name) == 0) return Node;
  }
  return nullptr;
}

VOID RemoveMapping(ShellMapNode *Node) {
  if (Node == nullptr) return;
  if (mCurrentMapping == Node) mCurrentMapping = nullptr;
  ListUnlink(&Node->Link);
  FreeMapNode(Node);
}

VOID FreeAllMappings() {
  mCurrentMapping = nullptr;
  while (!IsListEmpty(&mMappingList)) RemoveMapping(BASE_CR(GetFirstNode(&mMappingList), ShellMapNode, Link));
}

CHAR16 *MakeNewMapName(UINTN Kind) {
  auto *Name = (CHAR16 *)PoolAllocZeroed(100);
  if (Name == nullptr) return nullptr;
  CHAR16 *Built = nullptr;
  EFI_STATUS Status = Kind == 0 ? TextAppendFormat(&Built, u"FS%ld:", (INT64)mFsNameCount++)
                                : TextAppendFormat(&Built, u"BLK%ld:", (INT64)mBlkNameCount++);
  if (EFI_ERROR(Status) || TextSize(Built) > 100) {
    if (Built != nullptr) PoolFree(Built);
    PoolFree(Name);
    return nullptr;
  }
  MemCopy(Name, Built, TextSize(Built));
  PoolFree(Built);
  return Name;
}

EFI_STATUS CreateStartupMappings() {
  mFsNameCount = 0;
  mBlkNameCount = 0;
  if (Shell() != nullptr) Shell()->SetEnv(u"path", u"", TRUE);
  // The current mapping is one of the nodes about to be freed; remember only whether
  // there was one and find it again by the name in "cwd" below.
  BOOLEAN HadCurrent = mCurrentMapping != nullptr;
  FreeAllMappings();

  EFI_HANDLE *FileSystems = HandlesWithProtocol(&gEfiSimpleFileSystemProtocolGuid);
  BOOLEAN HaveFileSystems = FileSystems != nullptr;
  if (HaveFileSystems) {
    UINTN Count = 0;
    EFI_DEVICE_PATH_PROTOCOL **Paths = SortedHandlePaths(FileSystems, &Count);
    if (Paths == nullptr) {
      PoolFree(FileSystems);
      return EFI_OUT_OF_RESOURCES;
    }
    EFI_DEVICE_PATH_PROTOCOL **Table = nullptr;
    BuildConsistentMapTable(&Table);
    for (UINTN Index = 0; Index < Count; Index++) {
      CHAR16 *Name = MakeNewMapName(0);
      ASSERT(Name != nullptr);
      if (Name != nullptr) {
        EFI_STATUS Status = AddMapping(Name, Paths[Index], 0, TRUE);
        ASSERT(!EFI_ERROR(Status));
        PoolFree(Name);
      }
      if (Table == nullptr) continue;
      CHAR16 *Consistent = MakeConsistentMapName(Paths[Index], Table);
      if (Consistent != nullptr) {
        EFI_STATUS Status = AddMapping(Consistent, Paths[Index], 0, FALSE);
        ASSERT(!EFI_ERROR(Status));
        PoolFree(Consistent);
      }
    }
    if (Table != nullptr) FreeConsistentMapTable(Table);
    PoolFree(FileSystems);
    PoolFree(Paths);
  }

  if (HadCurrent && Shell() != nullptr) {
    CONST CHAR16 *Cwd = Shell()->GetEnv(u"cwd");
    if (Cwd != nullptr) {
      CHAR16 *Copy = CopyText(Cwd);
      if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
      CHAR16 *Colon = FindText(Copy, u":");
      if (Colon == nullptr) {
        PoolFree(Copy);
        return EFI_UNSUPPORTED;
      }
      Colon[1] = 0;
      mCurrentMapping = FindMappingByName(Copy);
      PoolFree(Copy);
    }
  }

  EFI_HANDLE *Blocks = HandlesWithProtocol(&gEfiBlockIoProtocolGuid);
  if (Blocks == nullptr) return HaveFileSystems ? EFI_SUCCESS : EFI_NOT_FOUND;
  UINTN Count = 0;
  EFI_DEVICE_PATH_PROTOCOL **Paths = SortedHandlePaths(Blocks, &Count);
  if (Paths == nullptr) {
    PoolFree(Blocks);
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    CHAR16 *Name = MakeNewMapName(1);
    ASSERT(Name != nullptr);
    if (Name == nullptr) continue;
    EFI_STATUS Status = AddMapping(Name, Paths[Index], 0, FALSE);
    ASSERT(!EFI_ERROR(Status));
    PoolFree(Name);
  }
  PoolFree(Blocks);
  PoolFree(Paths);
  return EFI_SUCCESS;
}
