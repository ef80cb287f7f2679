// Small text, language and device-path helpers of the handle-parsing library.
#pragma once

#include <Uefi.h>

namespace hp {

UINTN TextLength(CONST CHAR16 *Text);
UINTN AsciiTextLength(CONST CHAR8 *Text);
// New pool copy (null for a null text or when memory runs out).
CHAR16 *TextCopy(CONST CHAR16 *Text);
CHAR8 *AsciiTextCopy(CONST CHAR8 *Text);

// Formats into Buffer (Capacity characters, terminator included) with the print
// engine; returns the characters written.
UINTN EFIAPI FormatInto(CHAR16 *Buffer, UINTN Capacity, CONST CHAR16 *Format, ...);
// New pool string: Old (left as it is) followed by the formatted text; null when
// memory runs out.
CHAR16 *EFIAPI AppendFormat(CONST CHAR16 *Old, CONST CHAR16 *Format, ...);
CHAR16 *AppendFormatList(CONST CHAR16 *Old, CONST CHAR16 *Format, VA_LIST Marker);

// Text of a device path through the to-text protocol (display only, shortcuts), or null.
CHAR16 *DevicePathText(CONST EFI_DEVICE_PATH_PROTOCOL *Path);
// The firmware-volume file name of a path's first node (type 4, sub-type 6), or null.
CONST EFI_GUID *FvFileNameOfNode(CONST EFI_DEVICE_PATH_PROTOCOL *Node);

// Opens Protocol on Handle with get-protocol access (agent: this image), or null.
VOID *GetInterface(EFI_HANDLE Handle, EFI_GUID *Protocol);

}  // namespace hp
