// File-system mappings: the list of names ending in ":" that stand for device paths,
// the current mapping, default names ("FS%d:", "BLK%d:") and consistent names made
// from a device's hardware path and its place in a sorted table of hardware paths.
#pragma once

#include <Library/BaseLib.h>
#include <Library/ShellCommandLib.h>
#include <Protocol/DevicePath.h>
#include <Uefi.h>

struct ShellMapNode {
  ListLink Link;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;  // own copy
  CHAR16 *MapName;                       // with its trailing ":"
  CHAR16 *CurrentDirectoryPath;          // null until set
  UINT64 Flags;
};

// The nodes live on the command registry's mMappingList (Library/ShellCommandLib.h).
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
// Unlinks and frees every mapping; clears the current mapping and the remembered map
// names of device paths.
VOID FreeAllMappings();
// Frees the map names that opens by name remember for device paths (ShellProtocolFiles).
VOID ForgetRememberedMapNames();
// Kind 0: file system ("FS%d:"); otherwise block device ("BLK%d:").
CHAR16 *MakeNewMapName(UINTN Kind);
EFI_STATUS CreateStartupMappings();

EFI_STATUS BuildConsistentMapTable(EFI_DEVICE_PATH_PROTOCOL ***Table);
CHAR16 *MakeConsistentMapName(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_DEVICE_PATH_PROTOCOL **Table);
EFI_STATUS FreeConsistentMapTable(EFI_DEVICE_PATH_PROTOCOL **Table);
EFI_DEVICE_PATH_PROTOCOL *HardwarePathOf(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath);
EFI_STATUS AppendHexDigits(MapNameState *State, CONST CHAR16 *Text);
EFI_STATUS AppendMapNumber(MapNameState *State, UINT64 Value);

// Length of the map name at the start of Path, its ":" included; 0 without ":".
inline UINTN MapNameLength(CONST CHAR16 *Path) {
  CONST CHAR16 *Colon = Path == nullptr ? nullptr : StrStr(Path, u":");
  return Colon == nullptr ? 0 : (UINTN)(Colon - Path) + 1;
}

// Takes the result of AppendFormatted (Library/UefiLib/Print.h) made from *Text: on
// success the old text is freed and *Text becomes Grown; a null Grown (no memory)
// leaves *Text as it was and gives EFI_OUT_OF_RESOURCES.
EFI_STATUS TakeGrownText(CHAR16 **Text, CHAR16 *Grown);
