// Reading, walking and building device paths. Size, copy and join go through the
// firmware's device path utilities protocol, the text form through its
// device-path-to-text protocol; without them the results are 0 or null.
#pragma once

#include <Protocol/DevicePathToText.h>
#include <Protocol/DevicePathUtilities.h>
#include <Uefi.h>

extern "C" {
// The device path installed on the handle, or null.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI GetHandleDevicePath(EFI_HANDLE Handle);

// Node accessors. The node is asserted non-null; the length is read unaligned.
UINT8 EFIAPI DevicePathType(CONST VOID *Node);
UINT8 EFIAPI DevicePathSubType(CONST VOID *Node);
UINTN EFIAPI NodeLength(CONST VOID *Node);
EFI_DEVICE_PATH_PROTOCOL *EFIAPI NodeNext(CONST VOID *Node);
// TRUE for any end node (type 0x7F): of the whole path or of one instance.
BOOLEAN EFIAPI NodeIsEndType(CONST VOID *Node);
// TRUE for the end of the whole path (0x7F, 0xFF).
BOOLEAN EFIAPI IsDevicePathEnd(CONST VOID *Node);
// Writes the end node 7F FF 04 00.
VOID EFIAPI FillEndNode(VOID *Node);

// Size in bytes including the end node; 0 for a null path.
UINTN EFIAPI DevicePathByteSize(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// New pool copy, or null.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI CloneDevicePath(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// New pool path: First without its end node, then Second. Either may be null.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI JoinDevicePaths(CONST EFI_DEVICE_PATH_PROTOCOL *First,
                                                 CONST EFI_DEVICE_PATH_PROTOCOL *Second);
// New pool text of the path, or null when the to-text protocol is absent.
CHAR16 *EFIAPI DevicePathAsText(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly,
                                BOOLEAN AllowShortcuts);
// New pool path: the device's path (when a handle is given), one file-path node
// holding the name, and the end node. Null when the name does not fit in a node.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI MakeFileDevicePath(EFI_HANDLE Device, CONST CHAR16 *FileName);

// Locates the utilities protocol; run when the image starts.
EFI_STATUS EFIAPI DevicePathLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Module state: the utilities protocol (located by the constructor, or on first use)
// and the to-text protocol (located on first use and kept). Tests reset them.
extern EFI_DEVICE_PATH_UTILITIES_PROTOCOL *mDevicePathLibDevicePathUtilities;
extern EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *mDevicePathToText;
}
