// The mapping list, the current mapping, default names and the start-up mappings with
// the "path" variable that points into them.
#include "ShellMappings.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/SortLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Protocol/BlockIo.h>
#include <Protocol/SimpleFileSystem.h>

#include "ShellCoreText.h"
#include "ShellInfo.h"

using shell_core::CopyText;

// Borrowed pointer into mMappingList. The list owns the node, so this is cleared before that node
// is freed and is never freed itself.
ShellMapNode *mCurrentMapping = nullptr;
// Next number for an "FS" name; mBlkNameCount does the same for "BLK". Removing a mapping does not
// give its number back; only CreateStartupMappings starts both again at 0.
UINTN mFsNameCount = 0;
UINTN mBlkNameCount = 0;

namespace {

// The node must already be off the list. Null members are skipped, so AddMapping can also hand
// over a half-built node, which works because nodes start out zeroed.
VOID FreeMapNode(ShellMapNode *Node) {
  if (Node->DevicePath != nullptr) PoolFree(Node->DevicePath);
  if (Node->MapName != nullptr) PoolFree(Node->MapName);
  if (Node->CurrentDirectoryPath != nullptr) PoolFree(Node->CurrentDirectoryPath);
  PoolFree(Node);
}

// Null until InstallShellProtocolInstance has published the interface, so callers test the result
// before using it.
EFI_SHELL_PROTOCOL *Shell() {
  return gShellInfoObject.NewEfiShellProtocol;
}

// The handles that carry Protocol (LocateHandleBuffer), or null with *Count 0.
EFI_HANDLE *HandlesWithProtocol(EFI_GUID *Protocol, UINTN *Count) {
  // The boot service allocates the array and the caller frees it with PoolFree. A failed lookup
  // and an empty one look the same to the caller.
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, Protocol, nullptr, Count, &Handles)) || *Count == 0) {
    if (Handles != nullptr) PoolFree(Handles);
    *Count = 0;
    return nullptr;
  }
  return Handles;
}

// The device paths of the handles, sorted by their texts; handles without a device
// path are left out. *Count receives the number of entries.
EFI_DEVICE_PATH_PROTOCOL **SortedHandlePaths(EFI_HANDLE *Handles, UINTN HandleCount, UINTN *Count) {
  // Only the array belongs to the caller. The paths in it still belong to their handles and must
  // not be freed. Null means no memory, while an array with *Count 0 means no handle had a device
  // path.
  auto *Paths = (EFI_DEVICE_PATH_PROTOCOL **)PoolAllocZeroed((HandleCount + 1) * sizeof(VOID *));
  if (Paths == nullptr) return nullptr;
  UINTN Used = 0;
  for (UINTN Index = 0; Index < HandleCount; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *Path = GetHandleDevicePath(Handles[Index]);
    if (Path != nullptr) Paths[Used++] = Path;
  }
  // Map names are numbered in array order, so sorting makes the numbers follow the device paths
  // and not the order in which the handles were returned.
  QuickSortEntries(Paths, Used);
  *Count = Used;
  return Paths;
}

}  // namespace

// Stores its own copies of Name and DevicePath, so the caller keeps both. Duplicate names are not
// checked: a second node with the same name goes to the end of the list, where FindMappingByName
// reaches the first one sooner.
EFI_STATUS AddMapping(CONST CHAR16 *Name, CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINT64 Flags,
                      BOOLEAN UpdatePath) {
  if (Name == nullptr || DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  auto *Node = (ShellMapNode *)PoolAllocZeroed(sizeof(ShellMapNode));
  if (Node == nullptr) return EFI_OUT_OF_RESOURCES;
  Node->MapName = CopyText(Name);
  Node->DevicePath = CloneDevicePath(DevicePath);
  Node->Flags = Flags;
  if (Node->MapName == nullptr || Node->DevicePath == nullptr) {
    FreeMapNode(Node);
    return EFI_OUT_OF_RESOURCES;
  }
  // The node joins the list before "path" is touched, so an error from here on leaves the mapping
  // in place.
  ListAppend(&mMappingList, &Node->Link);
  if (!UpdatePath) return EFI_SUCCESS;

  EFI_SHELL_PROTOCOL *ShellInterface = Shell();
  if (ShellInterface == nullptr) return EFI_NOT_READY;
  EFI_STATUS Status = EFI_SUCCESS;
  CONST CHAR16 *OldPath = ShellInterface->GetEnv(u"path");
  // With "path" holding "X" and Name "FS0:", the result is
  // "X;FS0:\efi\tools\;FS0:\efi\boot\;FS0:\". The first ";" is written only when there is old text
  // to separate. Earlier mappings therefore come first in the search order.
  CHAR16 *NewPath = AppendFormatted(nullptr, u"%s%s%s\\efi\\tools\\;%s\\efi\\boot\\;%s\\",
                                    OldPath != nullptr ? OldPath : u"",
                                    (OldPath != nullptr && OldPath[0] != 0) ? u";" : u"", Name, Name, Name);
  if (NewPath == nullptr) Status = EFI_OUT_OF_RESOURCES;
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
    // StriColl ignores case, so "fs0:" finds "FS0:". Name needs its ":" because the stored names
    // carry one.
    if (mCollation->StriColl(mCollation, Node->MapName, (CHAR16 *)Name) == 0) return Node;
  }
  return nullptr;
}

VOID RemoveMapping(ShellMapNode *Node) {
  if (Node == nullptr) return;
  if (mCurrentMapping == Node) mCurrentMapping = nullptr;
  ListUnlink(&Node->Link);
  FreeMapNode(Node);
}

// Takes the first node again on each round, because the link just visited is freed together with
// its node.
VOID FreeAllMappings() {
  mCurrentMapping = nullptr;
  while (!IsListEmpty(&mMappingList)) RemoveMapping(BASE_CR(GetFirstNode(&mMappingList), ShellMapNode, Link));
  ForgetRememberedMapNames();
}

CHAR16 *MakeNewMapName(UINTN Kind) {
  // The 100 bytes hold 50 characters. The longest name, "BLK" with 20 number characters, ":" and
  // the terminator, needs 25. The caller frees the text.
  auto *Name = (CHAR16 *)PoolAllocZeroed(100);
  if (Name == nullptr) return nullptr;
  if (Kind == 0) {
    // The counter moves on as the name is made, so a number is used up even if the mapping is not
    // added afterwards.
    WideFormat(Name, 100, u"FS%ld:", (UINT64)mFsNameCount++);
  } else {
    WideFormat(Name, 100, u"BLK%ld:", (UINT64)mBlkNameCount++);
  }
  return Name;
}

// Rebuilds all mappings: file systems first, then the current mapping, then block devices. Each
// file system gets an "FS" name that also extends "path" and, where one can be made, a consistent
// name for the same device path that does not.
EFI_STATUS CreateStartupMappings() {
  mFsNameCount = 0;
  mBlkNameCount = 0;
  // Has to come before the file systems are added, since AddMapping extends whatever "path" holds.
  if (Shell() != nullptr) Shell()->SetEnv(u"path", u"", TRUE);
  // The current mapping is one of the nodes about to be freed; remember only whether
  // there was one and find it again by the name in "cwd" below.
  BOOLEAN HadCurrent = mCurrentMapping != nullptr;
  FreeAllMappings();

  UINTN FileSystemCount = 0;
  EFI_HANDLE *FileSystems = HandlesWithProtocol(&gEfiSimpleFileSystemProtocolGuid, &FileSystemCount);
  BOOLEAN HaveFileSystems = FileSystems != nullptr;
  if (HaveFileSystems) {
    UINTN Count = 0;
    EFI_DEVICE_PATH_PROTOCOL **Paths = SortedHandlePaths(FileSystems, FileSystemCount, &Count);
    if (Paths == nullptr) {
      PoolFree(FileSystems);
      return EFI_OUT_OF_RESOURCES;
    }
    EFI_DEVICE_PATH_PROTOCOL **Table = nullptr;
    // Built once and shared by all the names below. If Table stays null, only the numbered names
    // are made.
    BuildConsistentMapTable(&Table);
    for (UINTN Index = 0; Index < Count; Index++) {
      CHAR16 *Name = MakeNewMapName(0);
      ASSERT(Name != nullptr);
      // ASSERT can be compiled out, so the null test has to stand on its own.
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

  // "cwd" is consulted only if a mapping was current before the rebuild. The old node is gone, so
  // the name is the only link to its replacement.
  if (HadCurrent && Shell() != nullptr) {
    CONST CHAR16 *Cwd = Shell()->GetEnv(u"cwd");
    if (Cwd != nullptr) {
      CHAR16 *Copy = CopyText(Cwd);
      if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
      CHAR16 *Colon = StrStr(Copy, u":");
      if (Colon == nullptr) {
        PoolFree(Copy);
        return EFI_UNSUPPORTED;
      }
      // Cuts the copy just after the colon: "FS0:\dir" becomes "FS0:", the form in which names are
      // stored. If no new mapping has that name, the current mapping stays null.
      Colon[1] = 0;
      mCurrentMapping = FindMappingByName(Copy);
      PoolFree(Copy);
    }
  }

  UINTN BlockCount = 0;
  EFI_HANDLE *Blocks = HandlesWithProtocol(&gEfiBlockIoProtocolGuid, &BlockCount);
  // EFI_NOT_FOUND is returned only when there are neither file systems nor block devices.
  if (Blocks == nullptr) return HaveFileSystems ? EFI_SUCCESS : EFI_NOT_FOUND;
  UINTN Count = 0;
  EFI_DEVICE_PATH_PROTOCOL **Paths = SortedHandlePaths(Blocks, BlockCount, &Count);
  if (Paths == nullptr) {
    PoolFree(Blocks);
    return EFI_OUT_OF_RESOURCES;
  }
  // Handles that also carry a file system are not filtered out, so one device can have both an
  // "FS" and a "BLK" name.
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

// Grown must be a separate buffer from *Text, otherwise the text being stored would be the one
// just freed.
EFI_STATUS TakeGrownText(CHAR16 **Text, CHAR16 *Grown) {
  if (Grown == nullptr) return EFI_OUT_OF_RESOURCES;
  if (*Text != nullptr) PoolFree(*Text);
  *Text = Grown;
  return EFI_SUCCESS;
}
