// File-system mappings: the list of names ending in ":" that stand for device paths,
// the current mapping, default names ("FS%d:", "BLK%d:") and consistent names made
// from a device's hardware path and its place in a sorted table of hardware paths.
#pragma once

#include <Library/BaseLib/LinkedList.h>
#include <Protocol/DevicePath.h>
#include <Uefi.h>

struct ShellMapNode {
  ListLink Link;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;  // own copy
  CHAR16 *MapName;                       // with its trailing ":"
  CHAR16 *CurrentDirectoryPath;          // null until set
  UINT64 Flags;
};

extern ListLink mMappingList;
extern ShellMapNode *mCurrentMapping;
extern UINTN mFsNameCount;
extern UINTN mBlkNameCount;

enum MapMediaType : UINT32 { MediaUnknown = 0, MediaFloppy = 1, MediaHardDisk = 2, MediaCdRom = 3 };

// Working record while one consistent name is built.
struct MapNameState {
  UINTN TableIndex;
  MapMediaType MediaType;
  CHAR16 *Text;  // serialised node values, null while empty
  BOOLEAN DigitMode;
};

EFI_STATUS AddMapping(CONST CHAR16 *Name, CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINT64 Flags,
                      BOOLEAN UpdatePath);
ShellMapNode *FindMappingByName(CONST CHAR16 *Name);
// Unlinks the node and frees it with its device path, name and directory. A current
// mapping that names the node is cleared first.
VOID RemoveMapping(ShellMapNode *Node);
// Unlinks and frees every mapping; clears the current mapping.
VOID FreeAllMappings();
// Kind 0: file system ("FS%d:"); otherwise block device ("BLK%d:").
CHAR16 *MakeNewMapName(UINTN Kind);
EFI_STATUS CreateStartupMappings();

EFI_STATUS BuildConsistentMapTable(EFI_DEVICE_PATH_PROTOCOL ***Table);
CHAR16 *MakeConsistentMapName(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_DEVICE_PATH_PROTOCOL **Table);
EFI_STATUS FreeConsistentMapTable(EFI_DEVICE_PATH_PROTOCOL **Table);
EFI_DEVICE_PATH_PROTOCOL *HardwarePathOf(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath);
EFI_STATUS AppendHexDigits(MapNameState *State, CONST CHAR16 *Text);
EFI_STATUS AppendMapNumber(MapNameState *State, UINT64 Value);
// Appends formatted text to a growing pool string. Conversions: %s (CHAR16 *), %d
// (INT32), %ld (INT64), %lx (UINT64, lowercase, no leading zeros), %02x (UINT32 as two
// lowercase digits), %%.
EFI_STATUS EFIAPI TextAppendFormat(CHAR16 **Text, CONST CHAR16 *Format, ...);
