// Device-path, handle and collation helpers private to the shell core: walking and
// building device paths, comparing them by their text, and the case-blind compare
// and pattern match of the Unicode collation interface.
#pragma once

#include <Protocol/DevicePath.h>
#include <Protocol/UnicodeCollation.h>
#include <Uefi.h>

namespace shell_core {

// Longest walk over the nodes of one device path; a longer path is treated as broken.
inline constexpr UINTN kMaxDevicePathNodes = 4096;

inline UINTN DpNodeLength(CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (UINTN)Node->Length[0] | ((UINTN)Node->Length[1] << 8);
}
inline EFI_DEVICE_PATH_PROTOCOL *DpNextNode(CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (EFI_DEVICE_PATH_PROTOCOL *)((CONST UINT8 *)Node + DpNodeLength(Node));
}
inline BOOLEAN DpIsEnd(CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}
inline VOID DpSetNodeLength(EFI_DEVICE_PATH_PROTOCOL *Node, UINTN Length) {
  Node->Length[0] = (UINT8)(Length & 0xFF);
  Node->Length[1] = (UINT8)((Length >> 8) & 0xFF);
}
inline VOID DpFillEnd(EFI_DEVICE_PATH_PROTOCOL *Node) {
  Node->Type = END_DEVICE_PATH_TYPE;
  Node->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  DpSetNodeLength(Node, END_DEVICE_PATH_LENGTH);
}

// Size in bytes with the end node; 0 for a null path or one with a node shorter than
// its header (or too many nodes), which no routine here walks.
UINTN DpSize(CONST EFI_DEVICE_PATH_PROTOCOL *Path);
// New pool copy; null for a null or broken path or when memory runs out.
EFI_DEVICE_PATH_PROTOCOL *DpClone(CONST EFI_DEVICE_PATH_PROTOCOL *Path);
// A new path of only the end node.
EFI_DEVICE_PATH_PROTOCOL *DpNewEnd();
// New path: First (null: empty) followed by the node.
EFI_DEVICE_PATH_PROTOCOL *DpAppendNode(CONST EFI_DEVICE_PATH_PROTOCOL *First,
                                       CONST EFI_DEVICE_PATH_PROTOCOL *Node);
// New path: First's nodes followed by Second's (either may be null).
EFI_DEVICE_PATH_PROTOCOL *DpAppendPath(CONST EFI_DEVICE_PATH_PROTOCOL *First,
                                       CONST EFI_DEVICE_PATH_PROTOCOL *Second);
// New path of one media file-path node holding Name, then the end node.
EFI_DEVICE_PATH_PROTOCOL *DpMakeFilePath(CONST CHAR16 *Name);

// Text of the path (neither display-only nor shortcuts) through the to-text interface;
// new pool memory, null when there is no such interface or the path is null.
CHAR16 *DevicePathAsText(CONST EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN DisplayOnly = FALSE,
                         BOOLEAN AllowShortcuts = FALSE);
// Orders two device paths by their texts compared without regard to case; null paths
// sort first, a path without text sorts before one with text.
INTN CompareDevicePathsAsText(EFI_DEVICE_PATH_PROTOCOL *CONST *First,
                              EFI_DEVICE_PATH_PROTOCOL *CONST *Second);
// Sorts an array of device-path pointers by CompareDevicePathsAsText (stable).
VOID QuickSortEntries(EFI_DEVICE_PATH_PROTOCOL **Entries, UINTN Count);

// The device path installed on the handle, or null.
EFI_DEVICE_PATH_PROTOCOL *GetHandleDevicePath(EFI_HANDLE Handle);
// New null-ended array of the handles that carry the protocol (all handles for null),
// or null when there is none.
EFI_HANDLE *HandlesWithProtocol(EFI_GUID *Protocol);
// Handle of the device nearest the end of Path that carries Protocol; *Rest receives
// the part of the path after that device (optional). Works on the caller's path
// without changing it.
EFI_STATUS LocateDeviceOnPath(EFI_GUID *Protocol, CONST EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Device,
                              CONST EFI_DEVICE_PATH_PROTOCOL **Rest = nullptr);

// The Unicode collation interface (version 2, else the older one), or null.
EFI_UNICODE_COLLATION_PROTOCOL *ShellCollation();
// Case-blind compare through the collation interface (letters a to z without one).
INTN TextCollate(CONST CHAR16 *First, CONST CHAR16 *Second);
// Wildcard match through the collation interface (a plain "*", "?" and "[...]" matcher
// without one).
BOOLEAN TextMetaMatch(CONST CHAR16 *Text, CONST CHAR16 *Pattern);

}  // namespace shell_core
