// Shell-interface members that name files by shell paths, open and create them,
// expand wildcard patterns into file lists, and translate between mapping names,
// shell paths and device paths.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/FileHandleLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/ShellLib.h>
#include <Library/SortLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Protocol/BlockIo.h>

#include "FileHandleWrappers.h"
#include "ShellCoreText.h"
#include "ShellDevicePathSupport.h"
#include "ShellEnvVar.h"
#include "ShellMappings.h"
#include "ShellProtocol.h"

using namespace shell_core;

namespace {

// File lists can hold a whole large directory. The checked list routines walk the whole
// ring on every call, which makes every walk of such a list quadratic, so the file-list
// code below steps and links the nodes directly; the lists are its own.
ListLink *FirstLink(ListLink *Head) {
  return Head->ForwardLink;
}
ListLink *NextLink(ListLink *Link) {
  return Link->ForwardLink;
}
// Links the node in before the head, which makes it the last one. EfiShellOpenFileList depends on
// this: it finds the new entries after the old last node.
VOID AppendLink(ListLink *Head, ListLink *Link) {
  Link->ForwardLink = Head;
  Link->BackLink = Head->BackLink;
  Head->BackLink->ForwardLink = Link;
  Head->BackLink = Link;
}
VOID UnlinkLink(ListLink *Link) {
  Link->BackLink->ForwardLink = Link->ForwardLink;
  Link->ForwardLink->BackLink = Link->BackLink;
  // The removed node is left pointing at itself, a valid ring of one, so no pointer into the old
  // list survives in it.
  Link->ForwardLink = Link->BackLink = Link;
}

// The length test asks for at least one character after the node header, so FileNodeName never
// computes a negative or zero count for a node that passed here.
BOOLEAN IsFilePathNode(CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_FILEPATH_DP &&
         NodeLength(Node) >= sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(CHAR16);
}

// The path name of a file-path node as a new terminated pool text (the node's own
// text need not be terminated within its length).
CHAR16 *FileNodeName(CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  // The length covers the 4-byte header and the text: a node of 14 bytes holds 5 characters. One
  // more zeroed character ends the name even when the node's text fills it completely.
  UINTN Chars = (NodeLength(Node) - sizeof(EFI_DEVICE_PATH_PROTOCOL)) / sizeof(CHAR16);
  auto *Name = (CHAR16 *)PoolAllocZeroed((Chars + 1) * sizeof(CHAR16));
  if (Name == nullptr) return nullptr;
  MemCopy(Name, (CONST UINT8 *)Node + sizeof(EFI_DEVICE_PATH_PROTOCOL), Chars * sizeof(CHAR16));
  return Name;
}

// "cwd" joined with a relative path: a path beginning with "\\" starts at the root of
// the current mapping.
CHAR16 *AbsoluteFromCwd(CONST CHAR16 *Path) {
  // "cwd" carries the map name. With "fs0:\efi" as the current directory, "\a" gives "fs0:\a" and
  // "a" gives "fs0:\efi\a". Null means no current directory or no memory.
  CONST CHAR16 *Cwd = EfiShellGetCurDir(nullptr);
  if (Cwd == nullptr) return nullptr;
  if (Path[0] == u'\\') {
    CHAR16 *Root = CopyText(Cwd);
    if (Root == nullptr) return nullptr;
    UINTN MapLength = MapNameLength(Root);
    if (MapLength == 0) {
      PoolFree(Root);
      return nullptr;
    }
    Root[MapLength] = 0;
    CHAR16 *Result = AppendFormatted(nullptr, u"%s%s", Root, Path);
    PoolFree(Root);
    return Result;
  }
  return AppendFormatted(nullptr, u"%s\\%s", Cwd, Path);
}

}  // namespace

// Takes the name with or without its colon, so "fs0" and "fs0:" find the same mapping. The result
// is the mapping's own path, not a copy: callers must not free it, and it is of use only while the
// mapping exists.
CONST EFI_DEVICE_PATH_PROTOCOL *EFIAPI EfiShellGetDevicePathFromMap(CONST CHAR16 *Mapping) {
  if (Mapping == nullptr) return nullptr;
  UINTN Length = TextLength(Mapping);
  CHAR16 *Name = (Length != 0 && Mapping[Length - 1] == u':') ? CopyText(Mapping)
                                                              : AppendFormatted(nullptr, u"%s:", Mapping);
  if (Name == nullptr) return nullptr;
  ShellMapNode *Node = FindMappingByName(Name);
  PoolFree(Name);
  return Node == nullptr ? nullptr : Node->DevicePath;
}

namespace {

// Every open by name opens its volume's root and records the root's map names, and the
// names come from comparing device-path texts with every mapping: the last answers are
// kept (a few, as a copy between volumes alternates), each for the same path bytes and
// an unchanged mapping list (its names and paths, by content).
struct MapNamesMemo {
  EFI_DEVICE_PATH_PROTOCOL *Path;  // own copy
  UINTN PathSize;
  // MappingListPrint's value when Names was worked out. An entry whose print differs from the
  // present one is passed over, so adding, removing or renaming a mapping needs no explicit reset.
  UINT64 MappingPrint;
  CHAR16 *Names;  // own copy; null when no mapping matched
};
constexpr UINTN kMapNamesMemoSlots = 4;
MapNamesMemo mMapNamesMemo[kMapNamesMemoSlots];
// The slot to be written next. Slots are reused in turn, so a fifth stored answer replaces the
// first.
UINTN mMapNamesMemoNext;

UINT64 MixBytes(UINT64 Print, CONST VOID *Bytes, UINTN Size) {
  auto *Byte = (CONST UINT8 *)Bytes;
  for (UINTN Index = 0; Index < Size; Index++) Print = (Print ^ Byte[Index]) * 1099511628211ull;
  return Print;
}

// Folds the names and device paths of the mappings, in list order, into one number that stands for
// the list's state. MapNamesOfDevicePath compares it with the number kept in each memo slot.
UINT64 MappingListPrint() {
  UINT64 Print = 14695981039346656037ull;
  // The null test lets a list head that has not been linked yet count as an empty list.
  for (ListLink *Link = mMappingList.ForwardLink; Link != nullptr && Link != &mMappingList;
       Link = Link->ForwardLink) {
    auto *Node = BASE_CR(Link, ShellMapNode, Link);
    if (Node->MapName != nullptr) Print = MixBytes(Print, Node->MapName, StrSize(Node->MapName));
    if (Node->DevicePath != nullptr)
      Print = MixBytes(Print, Node->DevicePath, DevicePathByteSize(Node->DevicePath));
    // The separator marks the end of each mapping, so a mapping without a name or path still
    // changes the print.
    Print = MixBytes(Print, "|", 1);
  }
  return Print;
}

// Stores copies, so the caller keeps ownership of DevicePath and Names. A null Names is a valid
// answer and is remembered too: it saves the text comparisons for a volume that has no mapping.
VOID RememberMapNames(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN Size, UINT64 Print,
                      CONST CHAR16 *Names) {
  MapNamesMemo &Slot = mMapNamesMemo[mMapNamesMemoNext];
  FreeIfSet(Slot.Path);
  FreeIfSet(Slot.Names);
  // The slot is emptied before the copies are made. If one of them fails, the slot stays empty and
  // mMapNamesMemoNext does not move, so the next call uses the same slot.
  Slot = {};
  auto *PathCopy = (EFI_DEVICE_PATH_PROTOCOL *)PoolAllocateCopy(Size, DevicePath);
  CHAR16 *NamesCopy = Names == nullptr ? nullptr : CopyText(Names);
  if (PathCopy == nullptr || (Names != nullptr && NamesCopy == nullptr)) {
    FreeIfSet(PathCopy);
    FreeIfSet(NamesCopy);
    return;
  }
  Slot = {PathCopy, Size, Print, NamesCopy};
  mMapNamesMemoNext = (mMapNamesMemoNext + 1) % kMapNamesMemoSlots;
}

// The names (";"-separated) of the mappings whose path text equals DevicePath's, as a
// new string; null when none does or memory runs out.
CHAR16 *MapNamesOfDevicePath(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  UINTN Size = DevicePathByteSize(DevicePath);
  UINT64 Print = MappingListPrint();
  // A hit needs the same path bytes and the same mapping print. The kept names are copied because
  // the caller frees its result, or passes it to the deferred-free list, while the slot keeps its
  // own.
  for (CONST MapNamesMemo &Slot : mMapNamesMemo) {
    if (Slot.Path != nullptr && Slot.PathSize == Size && Slot.MappingPrint == Print &&
        MemCompare(Slot.Path, DevicePath, Size) == 0) {
      return Slot.Names == nullptr ? nullptr : CopyText(Slot.Names);
    }
  }
  CHAR16 *Names = nullptr;
  for (ListLink *Link = GetFirstNode(&mMappingList); !ListIsHead(&mMappingList, Link);
       Link = ListNext(&mMappingList, Link)) {
    auto *Node = BASE_CR(Link, ShellMapNode, Link);
    EFI_DEVICE_PATH_PROTOCOL *Wanted = (EFI_DEVICE_PATH_PROTOCOL *)DevicePath;
    // Paths are compared as text, and the walk goes on after a match because a volume may have
    // several mappings, giving for example "fs0:;hd0:".
    if (CompareDevicePathsAsText(&Node->DevicePath, &Wanted) != 0) continue;
    if (EFI_ERROR(TakeGrownText(&Names,
                                AppendFormatted(Names, Names == nullptr ? u"%s" : u";%s", Node->MapName)))) {
      // Running out of memory returns before RememberMapNames, so a failure is not kept as the
      // answer that no mapping matched.
      FreeIfSet(Names);
      return nullptr;
    }
  }
  RememberMapNames(DevicePath, Size, Print, Names);
  return Names;
}

}  // namespace

// Frees the copies held by all slots and starts again at the first one. Lookups afterwards compare
// with the mappings and fill the slots anew.
VOID ForgetRememberedMapNames() {
  for (MapNamesMemo &Slot : mMapNamesMemo) {
    FreeIfSet(Slot.Path);
    FreeIfSet(Slot.Names);
    Slot = {};
  }
  mMapNamesMemoNext = 0;
}

// On success *DevicePath is moved to the end node of the path, so a caller that still needs the
// start must keep its own pointer. When no mapping matches, null is returned and *DevicePath is
// unchanged. The names are on the deferred-free list.
CONST CHAR16 *EFIAPI EfiShellGetMapFromDevicePath(EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  if (DevicePath == nullptr || *DevicePath == nullptr) return nullptr;
  CHAR16 *Names = MapNamesOfDevicePath(*DevicePath);
  if (Names == nullptr) return nullptr;
  // The whole path was consumed.
  EFI_DEVICE_PATH_PROTOCOL *End = *DevicePath;
  while (!IsDevicePathEnd(End)) End = NodeNext(End);
  *DevicePath = End;
  return (CONST CHAR16 *)AddToDeferredFreeList(Names);
}

// Turns a shell path into a device path: the map name leads to the volume, and the rest becomes
// the file part. A path without a map name is first completed from "cwd". The callers here free
// the result themselves.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI EfiShellGetDevicePathFromFilePath(CONST CHAR16 *Path) {
  if (Path == nullptr) return nullptr;
  UINTN MapLength = MapNameLength(Path);
  if (MapLength == 0) {
    CHAR16 *Absolute = AbsoluteFromCwd(Path);
    if (Absolute == nullptr) return nullptr;
    EFI_DEVICE_PATH_PROTOCOL *Result =
        MapNameLength(Absolute) == 0 ? nullptr : EfiShellGetDevicePathFromFilePath(Absolute);
    PoolFree(Absolute);
    return Result;
  }
  CHAR16 *MapName = (CHAR16 *)PoolAllocZeroed((MapLength + 1) * sizeof(CHAR16));
  if (MapName == nullptr) return nullptr;
  MemCopy(MapName, Path, MapLength * sizeof(CHAR16));
  CONST EFI_DEVICE_PATH_PROTOCOL *MapPath = EfiShellGetDevicePathFromMap(MapName);
  PoolFree(MapName);
  if (MapPath == nullptr) return nullptr;
  EFI_HANDLE Volume = nullptr;
  if (EFI_ERROR(LocateDeviceOnPath(&gEfiSimpleFileSystemProtocolGuid, MapPath, &Volume))) return nullptr;
  // The file part is everything after the map name, a single character included: "fs0:a"
  // names the file a, not the root.
  CONST CHAR16 *FilePart = Path + MapLength;
  return MakeFileDevicePath(Volume, FilePart);
}

// The way back from a device path to shell text: find the volume, find a mapping on the same
// volume, then append the file nodes. Null is returned when no mapping leads to the volume or when
// a node after it is not a file path. The result is a new text that the caller frees.
CHAR16 *EFIAPI EfiShellGetFilePathFromDevicePath(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return nullptr;
  EFI_HANDLE Volume = nullptr;
  CONST EFI_DEVICE_PATH_PROTOCOL *Rest = nullptr;
  if (EFI_ERROR(LocateDeviceOnPath(&gEfiSimpleFileSystemProtocolGuid, Path, &Volume, &Rest))) return nullptr;
  ShellMapNode *Mapping = nullptr;
  for (ListLink *Link = GetFirstNode(&mMappingList); !ListIsHead(&mMappingList, Link) && Mapping == nullptr;
       Link = ListNext(&mMappingList, Link)) {
    auto *Node = BASE_CR(Link, ShellMapNode, Link);
    EFI_HANDLE Other = nullptr;
    // Volumes are compared by handle, not by path text, and the first mapping in list order that
    // reaches the volume gives the name.
    if (!EFI_ERROR(LocateDeviceOnPath(&gEfiSimpleFileSystemProtocolGuid, Node->DevicePath, &Other)) &&
        Other == Volume) {
      Mapping = Node;
    }
  }
  if (Mapping == nullptr) return nullptr;
  CHAR16 *Text = CopyText(Mapping->MapName);
  for (CONST EFI_DEVICE_PATH_PROTOCOL *Node = Rest; Text != nullptr && !IsDevicePathEnd(Node);
       Node = NodeNext(Node)) {
    if (!IsFilePathNode(Node)) {
      PoolFree(Text);
      return nullptr;
    }
    CHAR16 *Name = FileNodeName(Node);
    if (Name == nullptr) {
      PoolFree(Text);
      return nullptr;
    }
    UINTN Length = TextLength(Text);
    // A backslash goes in only where neither side has one. "fs0:" and "\efi" join to "fs0:\efi",
    // and the next node "boot" makes "fs0:\efi\boot".
    BOOLEAN NeedSeparator = (Length == 0 || Text[Length - 1] != u'\\') && Name[0] != u'\\';
    CHAR16 *Joined = AppendFormatted(Text, u"%s%s", NeedSeparator ? u"\\" : u"", Name);
    PoolFree(Name);
    // AppendFormatted leaves the text it was given to the caller, so the old one is freed here.
    // When it fails, Joined is null and the loop ends with a null result.
    PoolFree(Text);
    Text = Joined;
  }
  return Text;
}

// A null DevicePath removes the mapping; otherwise the mapping is added or replaced. The name must
// end in a colon.
EFI_STATUS EFIAPI EfiShellSetMap(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, CONST CHAR16 *Mapping) {
  UINTN Length = TextLength(Mapping);
  if (Mapping == nullptr || Length == 0 || Mapping[Length - 1] != u':') return EFI_INVALID_PARAMETER;
  if (DevicePath == nullptr) {
    if (IsListEmpty(&mMappingList)) return EFI_NOT_FOUND;
    ShellMapNode *Node = FindMappingByName(Mapping);
    if (Node == nullptr) return EFI_NOT_FOUND;
    // RemoveMapping clears the current mapping when it is this node.
    RemoveMapping(Node);
    return EFI_SUCCESS;
  }
  EFI_HANDLE Device = nullptr;
  // The path must lead to a file system or, failing that, to a block device. This is tested before
  // the old mapping is removed, so a path that leads to neither leaves the old mapping in place.
  if (EFI_ERROR(LocateDeviceOnPath(&gEfiSimpleFileSystemProtocolGuid, DevicePath, &Device)) &&
      EFI_ERROR(LocateDeviceOnPath(&gEfiBlockIoProtocolGuid, DevicePath, &Device))) {
    return EFI_INVALID_PARAMETER;
  }
  // Replacing the current mapping keeps it current under its new device path.
  ShellMapNode *Old = FindMappingByName(Mapping);
  BOOLEAN WasCurrent = Old != nullptr && Old == mCurrentMapping;
  // The directory is copied because the removal below takes the old node with it.
  CHAR16 *OldDirectory =
      (WasCurrent && Old->CurrentDirectoryPath != nullptr) ? CopyText(Old->CurrentDirectoryPath) : nullptr;
  // Removes the old mapping. EFI_NOT_FOUND just means that the name is new and is not an error
  // here.
  EFI_STATUS Status = EfiShellSetMap(nullptr, Mapping);
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
    FreeIfSet(OldDirectory);
    return Status;
  }
  Status = AddMapping(Mapping, DevicePath, 0, FALSE);
  if (!EFI_ERROR(Status) && WasCurrent) {
    // The new node is taken from the end of the list, so this relies on AddMapping appending
    // there.
    mCurrentMapping = BASE_CR(mMappingList.BackLink, ShellMapNode, Link);
    mCurrentMapping->CurrentDirectoryPath = OldDirectory;
    // The mapping owns the text now; clearing the pointer keeps the release below from freeing it.
    OldDirectory = nullptr;
  }
  FreeIfSet(OldDirectory);
  return Status;
}

// Opens the volume's root and records the volume's map names for the handle. OpenFileAtDevicePath
// and OpenFoundEntry pass that record on to the files they open, and EfiShellFindFilesInDir takes
// the map name of its full names from it. A volume without a mapping is opened without a record.
EFI_STATUS EFIAPI EfiShellOpenRootByHandle(EFI_HANDLE DeviceHandle, SHELL_FILE_HANDLE *FileHandle) {
  if (FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(DeviceHandle, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&FileSystem,
                                  gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
      EFI_ERROR(gBS->OpenProtocol(DeviceHandle, &gEfiDevicePathProtocolGuid, (VOID **)&DevicePath,
                                  gImageHandle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_NOT_FOUND;
  }
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_STATUS Status = FileSystem->OpenVolume(FileSystem, &Root);
  if (EFI_ERROR(Status)) return Status;
  // The names are copied into the record, so they need not wait for the deferred free.
  CHAR16 *Names = MapNamesOfDevicePath(DevicePath);
  if (Names != nullptr) {
    AddOpenFileRecord(Root, Names);
    PoolFree(Names);
  }
  *FileHandle = Root;
  return EFI_SUCCESS;
}

// Only the volume part of DevicePath counts; file nodes after it are ignored. FindFilesOpening
// uses this to open the root with a path that still contains the wildcard pattern.
EFI_STATUS EFIAPI EfiShellOpenRoot(EFI_DEVICE_PATH_PROTOCOL *DevicePath, SHELL_FILE_HANDLE *FileHandle) {
  if (FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_HANDLE Volume = nullptr;
  if (EFI_ERROR(LocateDeviceOnPath(&gEfiSimpleFileSystemProtocolGuid, DevicePath, &Volume)))
    return EFI_NOT_FOUND;
  return EfiShellOpenRootByHandle(Volume, FileHandle);
}

// Walks from the volume's root, opening one file node after another and closing the handle before
// it, so one handle is left at the end. A path without file nodes gives the root itself.
EFI_STATUS OpenFileAtDevicePath(EFI_DEVICE_PATH_PROTOCOL *DevicePath, SHELL_FILE_HANDLE *FileHandle,
                                UINT64 OpenMode, UINT64 Attributes) {
  if (FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  *FileHandle = nullptr;
  // The volume and the file nodes after it, found once (opening the root by the device
  // path would look the volume up a second time).
  EFI_HANDLE Volume = nullptr;
  CONST EFI_DEVICE_PATH_PROTOCOL *Rest = nullptr;
  if (EFI_ERROR(LocateDeviceOnPath(&gEfiSimpleFileSystemProtocolGuid, DevicePath, &Volume, &Rest)))
    return EFI_NOT_FOUND;
  SHELL_FILE_HANDLE RootHandle = nullptr;
  EFI_STATUS Status = EfiShellOpenRootByHandle(Volume, &RootHandle);
  if (EFI_ERROR(Status)) return Status;
  auto *Current = (EFI_FILE_PROTOCOL *)RootHandle;
  CONST CHAR16 *RecordedRoot = PathOfOpenFile(Current);
  // The record is copied because closing the root in the loop removes it, while the final handle
  // still needs the names.
  CHAR16 *RootPath = RecordedRoot == nullptr ? nullptr : CopyText(RecordedRoot);
  for (CONST EFI_DEVICE_PATH_PROTOCOL *Node = Rest; !EFI_ERROR(Status) && !IsDevicePathEnd(Node);
       Node = NodeNext(Node)) {
    if (!IsFilePathNode(Node)) {
      Status = EFI_UNSUPPORTED;
      break;
    }
    CHAR16 *Name = FileNodeName(Node);
    if (Name == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    BOOLEAN Last = IsDevicePathEnd(NodeNext(Node));
    EFI_FILE_PROTOCOL *Next = nullptr;
    if (Last) {
      Status = Current->Open(Current, &Next, Name, OpenMode, Attributes);
    } else {
      // Directories on the way are first opened without the create flag, so that existing ones are
      // simply entered. Only when that fails, and the caller asked to create, is the open repeated
      // with the flag.
      Status = Current->Open(Current, &Next, Name, OpenMode & ~EFI_FILE_MODE_CREATE, Attributes);
      if (EFI_ERROR(Status) && (OpenMode & EFI_FILE_MODE_CREATE) != 0) {
        Status = Current->Open(Current, &Next, Name, OpenMode, Attributes);
      }
    }
    PoolFree(Name);
    if (EFI_ERROR(Status)) break;
    EfiShellClose(Current);
    Current = Next;
  }
  if (EFI_ERROR(Status)) {
    // Current is the last handle that opened, since a failed open does not replace it. Closing it
    // leaves nothing open on the error path.
    EfiShellClose(Current);
    FreeIfSet(RootPath);
    return Status;
  }
  if (RootPath != nullptr) AddOpenFileRecord(Current, RootPath);
  FreeIfSet(RootPath);
  *FileHandle = Current;
  return EFI_SUCCESS;
}

// Names beginning with ">" and the NUL names are answered first with special file objects; the
// others go through a device path. Input cannot be opened for writing, nor output and error for
// reading.
EFI_STATUS EFIAPI EfiShellOpenFileByName(CONST CHAR16 *FileName, SHELL_FILE_HANDLE *FileHandle,
                                         UINT64 OpenMode) {
  if (FileName == nullptr || FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  *FileHandle = nullptr;
  if (TextCompare(FileName, u">i") == 0) {
    if ((OpenMode & EFI_FILE_MODE_WRITE) != 0) return EFI_INVALID_PARAMETER;
    EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = gShellInfoObject.NewShellParametersProtocol;
    if (Parameters == nullptr) return EFI_NOT_FOUND;
    *FileHandle = Parameters->StdIn;
    return EFI_SUCCESS;
  }
  if (TextCompare(FileName, u">o") == 0) {
    if ((OpenMode & EFI_FILE_MODE_READ) != 0) return EFI_INVALID_PARAMETER;
    *FileHandle = &ShellStdOutFile;
    return EFI_SUCCESS;
  }
  if (mCollation->StriColl(mCollation, (CHAR16 *)FileName, (CHAR16 *)u"NUL") == 0 ||
      mCollation->StriColl(mCollation, (CHAR16 *)FileName, (CHAR16 *)u"NULL") == 0) {
    *FileHandle = &ShellNulFile;
    return EFI_SUCCESS;
  }
  if (TextCompare(FileName, u">e") == 0) {
    if ((OpenMode & EFI_FILE_MODE_READ) != 0) return EFI_INVALID_PARAMETER;
    *FileHandle = &ShellStdErrFile;
    return EFI_SUCCESS;
  }
  if (FileName[0] == u'>' && FileName[1] == u'v') {
    BOOLEAN Volatile = TRUE;
    EFI_STATUS Status = ShellVariableIsVolatile(FileName + 2, &Volatile);
    if (EFI_ERROR(Status)) return Status;
    // A variable that is not volatile may be read through ">v" but not opened for writing. For
    // ">vpath" the variable's name is "path", the text after the first two characters.
    if (!Volatile && (OpenMode & EFI_FILE_MODE_WRITE) != 0) return EFI_INVALID_PARAMETER;
    *FileHandle = NewVariableFile(FileName + 2);
    return *FileHandle == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  }
  EFI_DEVICE_PATH_PROTOCOL *Path = EfiShellGetDevicePathFromFilePath(FileName);
  if (Path == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS Status = OpenFileAtDevicePath(Path, FileHandle, OpenMode, 0);
  PoolFree(Path);
  return Status;
}

EFI_STATUS EFIAPI EfiShellCreateFile(CONST CHAR16 *FileName, UINT64 FileAttribs,
                                     SHELL_FILE_HANDLE *FileHandle) {
  if (FileName == nullptr || FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  *FileHandle = nullptr;
  if (FileName[0] == u'>' && FileName[1] == u'v') {
    BOOLEAN Volatile = TRUE;
    EFI_STATUS Status = ShellVariableIsVolatile(FileName + 2, &Volatile);
    if (EFI_ERROR(Status)) return Status;
    // A created file is meant for writing, so a variable that is not volatile is refused here
    // whatever the caller wants to do with it.
    if (!Volatile) return EFI_INVALID_PARAMETER;
    *FileHandle = NewVariableFile(FileName + 2);
    return *FileHandle == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  }
  EFI_DEVICE_PATH_PROTOCOL *Path = EfiShellGetDevicePathFromFilePath(FileName);
  if (Path == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS Status = OpenFileAtDevicePath(
      Path, FileHandle, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, FileAttribs);
  PoolFree(Path);
  return Status;
}

EFI_STATUS EFIAPI EfiShellDeleteFileByName(CONST CHAR16 *FileName) {
  SHELL_FILE_HANDLE Handle = nullptr;
  EFI_STATUS Status = EfiShellCreateFile(FileName, 0, &Handle);
  if (EFI_ERROR(Status)) return Status;
  // Delete closes the handle whatever its result, so the record is removed first and no
  // EfiShellClose may follow.
  RemoveOpenFileRecord((EFI_FILE_PROTOCOL *)Handle);
  auto *File = (EFI_FILE_PROTOCOL *)Handle;
  return File->Delete(File);
}

EFI_STATUS EFIAPI EfiShellClose(SHELL_FILE_HANDLE FileHandle) {
  if (FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  // Records are found by the handle, so this one is dropped while the handle is still valid.
  RemoveOpenFileRecord((EFI_FILE_PROTOCOL *)FileHandle);
  auto *File = (EFI_FILE_PROTOCOL *)FileHandle;
  return File->Close(File);
}

// Copies the names and the info block but takes over Handle as it is. If memory runs out, null is
// returned and Handle is still the caller's to close.
EFI_SHELL_FILE_INFO *NewShellFileInfo(CONST CHAR16 *BasePath, CONST CHAR16 *FileName,
                                      SHELL_FILE_HANDLE Handle, CONST EFI_FILE_INFO *Info) {
  auto *Node = (EFI_SHELL_FILE_INFO *)PoolAllocZeroed(sizeof(EFI_SHELL_FILE_INFO));
  if (Node == nullptr) return nullptr;
  // Without a base path FileName is used unchanged as the full name; this is how list heads with
  // empty names are made.
  CHAR16 *FullName = BasePath == nullptr ? CopyText(FileName) : JoinTexts(BasePath, FileName);
  CHAR16 *Name = CopyText(FileName);
  EFI_FILE_INFO *InfoCopy = nullptr;
  if (Info != nullptr) InfoCopy = (EFI_FILE_INFO *)PoolAllocateCopy((UINTN)Info->Size, Info);
  if (FullName == nullptr || Name == nullptr || (Info != nullptr && InfoCopy == nullptr)) {
    FreeIfSet(FullName);
    FreeIfSet(Name);
    FreeIfSet(InfoCopy);
    PoolFree(Node);
    return nullptr;
  }
  if (BasePath != nullptr) TidyPathText(FullName);
  Node->FullName = FullName;
  Node->FileName = Name;
  Node->Handle = Handle;
  Node->Info = InfoCopy;
  return Node;
}

// Copies the texts and the info. With KeepHandle both nodes hold the same handle afterwards, so
// the caller must clear one of them, or FreeShellFileInfo would close it twice; without it the
// handle moves to the copy.
EFI_SHELL_FILE_INFO *CopyShellFileInfo(EFI_SHELL_FILE_INFO *Node, BOOLEAN KeepHandle) {
  EFI_SHELL_FILE_INFO *Copy = NewShellFileInfo(nullptr, Node->FileName, Node->Handle, Node->Info);
  if (Copy == nullptr) return nullptr;
  CHAR16 *FullName = CopyText(Node->FullName);
  if (FullName == nullptr) {
    // The handle still belongs to Node, so it is taken out of the copy before the copy is freed.
    Copy->Handle = nullptr;
    FreeShellFileInfo(Copy);
    return nullptr;
  }
  PoolFree((VOID *)Copy->FullName);
  Copy->FullName = FullName;
  Copy->Status = Node->Status;
  if (!KeepHandle) Node->Handle = nullptr;
  return Copy;
}

// Owns everything the node points to: an open handle is closed together with its record. The node
// must already be out of its list, as the links are not touched.
VOID FreeShellFileInfo(EFI_SHELL_FILE_INFO *Node) {
  if (Node == nullptr) return;
  FreeIfSet(Node->Info);
  FreeIfSet((VOID *)Node->FileName);
  FreeIfSet((VOID *)Node->FullName);
  if (Node->Handle != nullptr) EfiShellClose(Node->Handle);
  PoolFree(Node);
}

namespace {

struct DuplicateKey {
  UINT32 Key;
  // The node's position in the list. It puts the earliest of several equal names first after
  // sorting, whatever order the sort itself would leave them in.
  UINTN Order;
  EFI_SHELL_FILE_INFO *Node;
};

// A key of a name that ignores case: ASCII letters are folded, other characters count
// by position only (their case folding is the collation's), and the length is mixed in.
UINT32 NameKey(CONST CHAR16 *Name) {
  UINT32 Key = 2166136261u;
  UINTN Length = 0;
  for (; Name != nullptr && Name[Length] != 0; Length++) {
    CHAR16 Char = Name[Length];
    if (Char >= u'a' && Char <= u'z') Char = (CHAR16)(Char - u'a' + u'A');
    // Characters from 0x80 up are all treated as one value, so two names that differ only in the
    // case of such a letter still get equal keys. The full comparison later separates names that
    // merely share a key.
    if (Char >= 0x80) Char = 0x80;
    Key = (Key ^ Char) * 16777619u;
  }
  return (Key ^ (UINT32)Length) * 16777619u;
}

// Orders by key and then by list position. The values are compared rather than subtracted, because
// a difference of unsigned numbers could wrap and give the wrong sign.
INTN EFIAPI CompareDuplicateKeys(CONST VOID *First, CONST VOID *Second) {
  auto *A = (CONST DuplicateKey *)First;
  auto *B = (CONST DuplicateKey *)Second;
  if (A->Key != B->Key) return A->Key < B->Key ? -1 : 1;
  if (A->Order != B->Order) return A->Order < B->Order ? -1 : 1;
  return 0;
}

// Without memory for the keys: every pair is compared.
EFI_STATUS RemoveDuplicatesPairwise(ListLink *Head) {
  for (ListLink *Link = FirstLink(Head); Link != Head; Link = NextLink(Link)) {
    auto *Kept = BASE_CR(Link, EFI_SHELL_FILE_INFO, Link);
    ListLink *Later = NextLink(Link);
    while (Later != Head) {
      auto *Other = BASE_CR(Later, EFI_SHELL_FILE_INFO, Link);
      // The step is taken before the node may be freed.
      Later = NextLink(Later);
      if (mCollation->StriColl(mCollation, (CHAR16 *)Kept->FullName, (CHAR16 *)Other->FullName) == 0) {
        UnlinkLink(&Other->Link);
        FreeShellFileInfo(Other);
      }
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

// The list is a ring whose head is a node too, an entry with empty names in the lists built here.
// The other nodes are unlinked and freed first, then the head, and the caller's pointer is
// cleared.
EFI_STATUS EFIAPI EfiShellFreeFileList(EFI_SHELL_FILE_INFO **FileList) {
  if (FileList == nullptr || *FileList == nullptr) return EFI_INVALID_PARAMETER;
  ListLink *Head = &(*FileList)->Link;
  ASSERT(InternalBaseLibIsListValid(Head));
  while (FirstLink(Head) != Head) {
    ListLink *Link = FirstLink(Head);
    UnlinkLink(Link);
    FreeShellFileInfo(BASE_CR(Link, EFI_SHELL_FILE_INFO, Link));
  }
  FreeShellFileInfo(*FileList);
  *FileList = nullptr;
  return EFI_SUCCESS;
}

// Sorts keys that point to the nodes and leaves the list itself in its order. For full names
// "fs0:\A", "fs0:\b" and "fs0:\a", the first and third share a key, so the third is removed and
// the other two stay in place.
EFI_STATUS EFIAPI EfiShellRemoveDupInFileList(EFI_SHELL_FILE_INFO **FileList) {
  if (FileList == nullptr || *FileList == nullptr) return EFI_INVALID_PARAMETER;
  ListLink *Head = &(*FileList)->Link;
  ASSERT(InternalBaseLibIsListValid(Head));
  UINTN Count = 0;
  for (ListLink *Link = FirstLink(Head); Link != Head; Link = NextLink(Link)) Count++;
  if (Count < 2) return EFI_SUCCESS;
  // Names equal without regard to case have equal keys, so only nodes of one key are
  // compared; the earliest node of a name is the one kept.
  auto *Keys = (DuplicateKey *)PoolAlloc(Count * sizeof(DuplicateKey));
  if (Keys == nullptr) return RemoveDuplicatesPairwise(Head);
  UINTN Index = 0;
  for (ListLink *Link = FirstLink(Head); Link != Head; Link = NextLink(Link), Index++) {
    auto *Node = BASE_CR(Link, EFI_SHELL_FILE_INFO, Link);
    Keys[Index] = {NameKey(Node->FullName), Index, Node};
  }
  DuplicateKey Scratch;
  QuickSortPartition(Keys, Count, sizeof(DuplicateKey), CompareDuplicateKeys, &Scratch);
  for (UINTN First = 0; First < Count; First++) {
    if (Keys[First].Node == nullptr) continue;
    // Equal keys lie next to each other after the sort, so the inner loop ends at the first
    // different key.
    for (UINTN Other = First + 1; Other < Count && Keys[Other].Key == Keys[First].Key; Other++) {
      if (Keys[Other].Node == nullptr) continue;
      if (mCollation->StriColl(mCollation, (CHAR16 *)Keys[First].Node->FullName,
                               (CHAR16 *)Keys[Other].Node->FullName) == 0) {
        UnlinkLink(&Keys[Other].Node->Link);
        FreeShellFileInfo(Keys[Other].Node);
        // The node is gone but its key stays in the array; the null tells both loops to pass over
        // it.
        Keys[Other].Node = nullptr;
      }
    }
  }
  PoolFree(Keys);
  return EFI_SUCCESS;
}

// Lists one directory in three steps: build its path, put the map name in front, and read the
// entries. Success with a null *FileList means that no entry was found. The list includes "." and
// ".." if the file system reports them.
EFI_STATUS EFIAPI EfiShellFindFilesInDir(SHELL_FILE_HANDLE FileDirHandle, EFI_SHELL_FILE_INFO **FileList) {
  if (FileDirHandle == nullptr || FileList == nullptr) return EFI_INVALID_PARAMETER;
  *FileList = nullptr;
  auto *Directory = (EFI_FILE_PROTOCOL *)FileDirHandle;

  // The directory's path on its volume, built by walking up through "..".
  CHAR16 *BasePath = CopyText(u"\\");
  if (BasePath == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_FILE_PROTOCOL *Level = nullptr;
  EFI_STATUS Status = Directory->Open(Directory, &Level, (CHAR16 *)u".", EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
    PoolFree(BasePath);
    return Status;
  }
  // Names are put in front while climbing. From a directory boot inside efi the text grows from
  // "\" to "\boot\" and then to "\efi\boot\". The root has an empty name and ends the climb, and
  // the depth limit stops it on a volume whose ".." never reaches such a root.
  for (UINTN Depth = 0; Level != nullptr && Depth < 256; Depth++) {
    EFI_FILE_INFO *Info = ShellMemberGetFileInfo(Level);
    if (Info == nullptr || Info->FileName[0] == 0) {
      FreeIfSet(Info);
      break;
    }
    CHAR16 *Grown = AppendFormatted(nullptr, u"\\%s%s", Info->FileName, BasePath);
    PoolFree(Info);
    if (Grown == nullptr) {
      Level->Close(Level);
      PoolFree(BasePath);
      return EFI_OUT_OF_RESOURCES;
    }
    PoolFree(BasePath);
    BasePath = Grown;
    EFI_FILE_PROTOCOL *Parent = nullptr;
    if (EFI_ERROR(Level->Open(Level, &Parent, (CHAR16 *)u"..", EFI_FILE_MODE_READ, 0))) Parent = nullptr;
    Level->Close(Level);
    Level = Parent;
  }
  if (Level != nullptr) Level->Close(Level);
  UINTN BaseLength = TextLength(BasePath);
  // The path was built with a trailing backslash, which fits only a directory. The length test
  // keeps the root's single "\".
  if (BaseLength > 1 && HandleIsDirectoryTest(Directory) != EFI_SUCCESS) BasePath[BaseLength - 1] = 0;

  CONST CHAR16 *Recorded = PathOfOpenFile(Directory);
  if (Recorded != nullptr) {
    CHAR16 *MapName = CopyText(Recorded);
    if (MapName == nullptr) {
      PoolFree(BasePath);
      return EFI_OUT_OF_RESOURCES;
    }
    CHAR16 *Semicolon = StrStr(MapName, u";");
    // The record may list several map names; the first one is used, so "fs0:;hd0:" gives full
    // names that begin with "fs0:".
    if (Semicolon != nullptr) *Semicolon = 0;
    CHAR16 *Joined = AppendFormatted(nullptr, u"%s%s", MapName, BasePath);
    PoolFree(MapName);
    PoolFree(BasePath);
    if (Joined == nullptr) return EFI_OUT_OF_RESOURCES;
    BasePath = Joined;
  }

  EFI_SHELL_FILE_INFO *List = nullptr;
  EFI_FILE_INFO *Entry = nullptr;
  // An empty directory (or a handle that is no directory) gives an empty list.
  Status = ReadFirstDirectoryEntry(Directory, &Entry);
  if (Status == EFI_NOT_FOUND) Status = EFI_SUCCESS;
  BOOLEAN NoFile = Entry == nullptr;
  while (!EFI_ERROR(Status) && !NoFile) {
    // The head is made only when there is an entry to hold, so an empty directory leaves List
    // null.
    if (List == nullptr) {
      List = NewShellFileInfo(nullptr, u"", nullptr, nullptr);
      if (List == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      ListInit(&List->Link);
    }
    EFI_SHELL_FILE_INFO *Node = NewShellFileInfo(BasePath, Entry->FileName, nullptr, Entry);
    if (Node == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    AppendLink(&List->Link, &Node->Link);
    // The buffer is freed by the read that finds no more entries.
    Status = ReadNextDirectoryEntry(Directory, Entry, &NoFile);
  }
  // If the loop stopped on a failed allocation, the entry buffer still belongs to this function.
  if (!NoFile) FreeIfSet(Entry);
  PoolFree(BasePath);
  if (EFI_ERROR(Status)) {
    if (List != nullptr) EfiShellFreeFileList(&List);
    return Status;
  }
  *FileList = List;
  return EFI_SUCCESS;
}

namespace {

// Opens a found entry through the directory handle it was read from, as opening it by its
// full name would (same file, same record of the volume's names) without converting the
// name to a device path and walking from the volume's root again.
VOID OpenFoundEntry(EFI_FILE_PROTOCOL *Directory, EFI_SHELL_FILE_INFO *Entry, UINT64 OpenMode) {
  // Success or failure is noted in the entry's Status, so one file that cannot be opened does not
  // end the search.
  EFI_FILE_PROTOCOL *File = nullptr;
  Entry->Status = Directory->Open(Directory, &File, (CHAR16 *)Entry->FileName, OpenMode, 0);
  if (EFI_ERROR(Entry->Status)) return;
  CONST CHAR16 *Names = PathOfOpenFile(Directory);
  if (Names != nullptr) AddOpenFileRecord(File, Names);
  Entry->Handle = File;
}

// OpenMode, when not zero, opens each entry of the last level as it is found.
EFI_STATUS SearchFilePattern(CONST CHAR16 *Pattern, EFI_FILE_PROTOCOL *Handle, EFI_SHELL_FILE_INFO **FileList,
                             EFI_SHELL_FILE_INFO *ParentNode, CONST CHAR16 *MapName, UINTN Depth,
                             UINT64 OpenMode) {
  if (Depth > 64) return EFI_NOT_FOUND;
  if (Pattern[0] == u'\\') Pattern++;
  CONST CHAR16 *Slash = StrStr(Pattern, u"\\");
  UINTN ComponentLength = Slash == nullptr ? TextLength(Pattern) : (UINTN)(Slash - Pattern);
  CONST CHAR16 *Rest = Slash == nullptr ? u"" : Slash;

  auto EnsureHead = [&]() -> BOOLEAN {
    if (*FileList != nullptr) return TRUE;
    *FileList = NewShellFileInfo(nullptr, u"", nullptr, nullptr);
    if (*FileList == nullptr) return FALSE;
    ListInit(&(*FileList)->Link);
    return TRUE;
  };

  // Nothing is left of the pattern, so the directory just reached is the result. "fs0:\" gives the
  // volume's root, and "fs0:\efi\" gives the entry efi, copied from ParentNode because the
  // parent's list is freed later.
  if (ComponentLength == 0 && Rest[0] == 0) {
    EFI_SHELL_FILE_INFO *Node;
    if (ParentNode == nullptr) {
      EFI_FILE_INFO *Info = ShellMemberGetFileInfo(Handle);
      Node = NewShellFileInfo(MapName, u"\\", nullptr, Info);
      FreeIfSet(Info);
    } else {
      Node = CopyShellFileInfo(ParentNode, TRUE);
    }
    if (Node == nullptr || !EnsureHead()) {
      if (Node != nullptr) FreeShellFileInfo(Node);
      return EFI_OUT_OF_RESOURCES;
    }
    // The copy was made with KeepHandle, so its handle field is cleared; the result must not close
    // a handle that belongs to another node.
    Node->Handle = nullptr;
    AppendLink(&(*FileList)->Link, &Node->Link);
    return EFI_SUCCESS;
  }

  auto *Component = (CHAR16 *)PoolAllocZeroed((ComponentLength + 1) * sizeof(CHAR16));
  if (Component == nullptr) return EFI_OUT_OF_RESOURCES;
  MemCopy(Component, Pattern, ComponentLength * sizeof(CHAR16));

  EFI_SHELL_FILE_INFO *Entries = nullptr;
  EFI_STATUS Status = EfiShellFindFilesInDir(Handle, &Entries);
  if (EFI_ERROR(Status) || Entries == nullptr) {
    PoolFree(Component);
    return (*FileList == nullptr || IsListEmpty(&(*FileList)->Link)) ? EFI_NOT_FOUND : EFI_SUCCESS;
  }
  BOOLEAN MorePattern = StrStr(Rest, u"\\") != nullptr;
  Status = EFI_SUCCESS;
  ListLink *Head = &Entries->Link;
  for (ListLink *Link = FirstLink(Head), *Next = nullptr; Link != Head && !EFI_ERROR(Status); Link = Next) {
    // The following link is read first because a matching entry may move to the result list, after
    // which its own link leads there.
    Next = NextLink(Link);
    auto *Entry = BASE_CR(Link, EFI_SHELL_FILE_INFO, Link);
    if (!mCollation->MetaiMatch(mCollation, (CHAR16 *)Entry->FileName, Component)) continue;
    // Full names lack a map name when the directory's handle has no record, so the one from the
    // pattern is added; EfiShellOpenFileByName would otherwise resolve the name against the
    // current directory.
    if (MapNameLength(Entry->FullName) == 0) {
      CHAR16 *Full = AppendFormatted(nullptr, u"%s%s", MapName, Entry->FullName);
      if (Full == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      PoolFree((VOID *)Entry->FullName);
      Entry->FullName = Full;
    }
    if (MorePattern) {
      // A pattern such as "*\x" would match these too, and following them would search the same
      // directory again or climb back up.
      if (TextCompare(Entry->FileName, u".") == 0 || TextCompare(Entry->FileName, u"..") == 0) continue;
      SHELL_FILE_HANDLE Sub = nullptr;
      Entry->Status = EfiShellOpenFileByName(Entry->FullName, &Sub, EFI_FILE_MODE_READ);
      if (EFI_ERROR(Entry->Status) || Sub == nullptr) continue;
      EFI_STATUS Below =
          SearchFilePattern(Rest, (EFI_FILE_PROTOCOL *)Sub, FileList, Entry, MapName, Depth + 1, OpenMode);
      EfiShellClose(Sub);
      // A directory without a match is no failure, since another one may still have some. Other
      // errors end the loop.
      if (EFI_ERROR(Below) && Below != EFI_NOT_FOUND) Status = Below;
    } else {
      // The entry moves from the directory's list to the result (the directory's list
      // is freed below, so no copy is needed).
      if (!EnsureHead()) {
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      UnlinkLink(&Entry->Link);
      AppendLink(&(*FileList)->Link, &Entry->Link);
      if (OpenMode != 0) OpenFoundEntry(Handle, Entry, OpenMode);
    }
  }
  EfiShellFreeFileList(&Entries);
  PoolFree(Component);
  if (EFI_ERROR(Status)) return Status;
  // The answer depends on the whole list, not on this level alone, so earlier entries make it a
  // success even if this call added none.
  return (*FileList == nullptr || IsListEmpty(&(*FileList)->Link)) ? EFI_NOT_FOUND : EFI_SUCCESS;
}

}  // namespace

namespace {

// The pattern must begin with a map name. It is converted to a device path merely to find the
// volume; the search then starts at the root with the text after the map name.
EFI_STATUS FindFilesOpening(CONST CHAR16 *FilePattern, UINT64 OpenMode, EFI_SHELL_FILE_INFO **FileList) {
  if (FilePattern == nullptr || FileList == nullptr || MapNameLength(FilePattern) == 0)
    return EFI_INVALID_PARAMETER;
  CHAR16 *Pattern = CopyText(FilePattern);
  if (Pattern == nullptr) return EFI_OUT_OF_RESOURCES;
  TidyPathText(Pattern);
  UINTN MapLength = MapNameLength(Pattern);
  auto *MapName = (CHAR16 *)PoolAllocZeroed((MapLength + 1) * sizeof(CHAR16));
  if (MapName == nullptr) {
    PoolFree(Pattern);
    return EFI_OUT_OF_RESOURCES;
  }
  MemCopy(MapName, Pattern, MapLength * sizeof(CHAR16));
  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  EFI_DEVICE_PATH_PROTOCOL *Path = EfiShellGetDevicePathFromFilePath(Pattern);
  if (Path != nullptr) {
    SHELL_FILE_HANDLE Root = nullptr;
    Status = EfiShellOpenRoot(Path, &Root);
    if (!EFI_ERROR(Status)) {
      Status = SearchFilePattern(Pattern + MapLength, (EFI_FILE_PROTOCOL *)Root, FileList, nullptr, MapName,
                                 0, OpenMode);
      EfiShellClose(Root);
    }
    PoolFree(Path);
  }
  PoolFree(MapName);
  PoolFree(Pattern);
  return Status;
}

}  // namespace

EFI_STATUS EFIAPI EfiShellFindFiles(CONST CHAR16 *FilePattern, EFI_SHELL_FILE_INFO **FileList) {
  // Mode 0 leaves the entries unopened, with null handles.
  return FindFilesOpening(FilePattern, 0, FileList);
}

// Finds the files a path or pattern names and opens them, adding them to a list the caller has
// already set up. Path itself is tidied in place, so the caller's text may change.
EFI_STATUS EFIAPI EfiShellOpenFileList(CHAR16 *Path, UINT64 OpenMode, EFI_SHELL_FILE_INFO **FileList) {
  if (Path == nullptr) return EFI_INVALID_PARAMETER;
  TidyPathText(Path);
  if (FileList == nullptr || *FileList == nullptr) return EFI_INVALID_PARAMETER;
  CONST CHAR16 *Relative = Path;
  // A leading ".\" is dropped, so ".\a" is joined to the current directory just like "a".
  if (Relative[0] == u'.' && Relative[1] == u'\\') Relative += 2;
  CHAR16 *Absolute = MapNameLength(Relative) != 0 ? CopyText(Relative) : AbsoluteFromCwd(Relative);
  if (Absolute == nullptr) return EFI_NOT_FOUND;
  TidyPathText(Absolute);
  // Entries of the last level are opened while their directory is open; what is left
  // (the directory a pattern ending in "\\" names) is opened by name below. The entries
  // after the list's old last one are this search's.
  ListLink *Head = &(*FileList)->Link;
  // In an empty list this is the head itself, so the test after the search works in that case as
  // well.
  ListLink *OldLast = Head->BackLink;
  EFI_STATUS Status = FindFilesOpening(Absolute, OpenMode, FileList);
  PoolFree(Absolute);
  if (EFI_ERROR(Status)) return Status;
  // The search also reports success when the list had entries before, so the node after the old
  // last one shows whether something was really added.
  BOOLEAN Opened = OldLast != nullptr && NextLink(OldLast) != Head;
  for (ListLink *Link = FirstLink(Head); Link != Head; Link = NextLink(Link)) {
    auto *Entry = BASE_CR(Link, EFI_SHELL_FILE_INFO, Link);
    // Entries that are already open, or whose open has failed, are left alone, including those
    // that were in the list before the call.
    if (Entry->Status != EFI_SUCCESS || Entry->Handle != nullptr) continue;
    Entry->Status = EfiShellOpenFileByName(Entry->FullName, &Entry->Handle, OpenMode);
    // This records that an open was tried; its result is in the entry's Status, which callers must
    // check for each file even when the function returns EFI_SUCCESS.
    Opened = TRUE;
  }
  return Opened ? EFI_SUCCESS : EFI_NOT_FOUND;
}
