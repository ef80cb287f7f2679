// Text formatting and other small helpers the handle-parsing routines share.
#include "ParsingSupport.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

namespace hp {

UINTN TextLength(CONST CHAR16 *Text) {
  // A null text counts as length 0, so callers need not check first.
  UINTN Length = 0;
  while (Text != nullptr && Text[Length] != 0) Length++;
  return Length;
}

UINTN AsciiTextLength(CONST CHAR8 *Text) {
  UINTN Length = 0;
  while (Text != nullptr && Text[Length] != 0) Length++;
  return Length;
}

CHAR16 *TextCopy(CONST CHAR16 *Text) {
  if (Text == nullptr) return nullptr;
  // The length leaves out the terminator, so one more character is copied; the size is in bytes,
  // two for each CHAR16.
  return static_cast<CHAR16 *>(PoolAllocateCopy((TextLength(Text) + 1) * sizeof(CHAR16), Text));
}

CHAR8 *AsciiTextCopy(CONST CHAR8 *Text) {
  if (Text == nullptr) return nullptr;
  return static_cast<CHAR8 *>(PoolAllocateCopy(AsciiTextLength(Text) + 1, Text));
}

// Being variadic, it needs EFIAPI so that arguments are passed the way VA_START expects.
UINTN EFIAPI FormatInto(CHAR16 *Buffer, UINTN Capacity, CONST CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  // The print library takes the buffer size in bytes: a capacity of 30 characters becomes 60.
  UINTN Count = WideFormatToBuffer(Buffer, Capacity * sizeof(CHAR16), Format, Marker);
  VA_END(Marker);
  return Count;
}

CHAR16 *AppendFormatList(CONST CHAR16 *Old, CONST CHAR16 *Format, VA_LIST Marker) {
  // The cast only fits the library's parameter type; Old still belongs to the caller, who frees
  // it.
  return AppendFormattedList(const_cast<CHAR16 *>(Old), Format, Marker);
}

CHAR16 *EFIAPI AppendFormat(CONST CHAR16 *Old, CONST CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  CHAR16 *Result = AppendFormattedList(const_cast<CHAR16 *>(Old), Format, Marker);
  VA_END(Marker);
  return Result;
}

CHAR16 *DevicePathText(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  return Path == nullptr ? nullptr : DevicePathAsText(Path, TRUE, TRUE);
}

CONST EFI_GUID *FvFileNameOfNode(CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node == nullptr ? nullptr : FvFileNodeNameGuid(Node);
}

VOID *GetInterface(EFI_HANDLE Handle, EFI_GUID *Protocol) {
  VOID *Interface = nullptr;
  // A null handle gives null, so callers can pass on a handle they have not checked.
  if (Handle == nullptr || gBS == nullptr || gBS->OpenProtocol == nullptr) return nullptr;
  // An interface opened with get-protocol access needs no matching close, so callers just use the
  // pointer.
  if (EFI_ERROR(gBS->OpenProtocol(Handle, Protocol, &Interface, gImageHandle, nullptr,
                                  EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return nullptr;
  }
  return Interface;
}

}  // namespace hp
