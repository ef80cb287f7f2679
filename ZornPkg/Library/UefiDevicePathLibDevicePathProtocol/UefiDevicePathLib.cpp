// Device-path routines over the firmware's device path utilities and to-text
// protocols.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

extern "C" {
// Both pointers are caches that stay null until a lookup succeeds. The constructor resets only the
// first.
EFI_DEVICE_PATH_UTILITIES_PROTOCOL *mDevicePathLibDevicePathUtilities = NULL;
EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *mDevicePathToText = NULL;
}

namespace {

// A failed lookup leaves the cache null, so the next call tries again and a protocol installed
// after the constructor ran is still found. With no boot services table the result is simply null.
EFI_DEVICE_PATH_UTILITIES_PROTOCOL *Utilities() {
  if (mDevicePathLibDevicePathUtilities == NULL && gBS != NULL) {
    VOID *Interface = NULL;
    if (!EFI_ERROR(gBS->LocateProtocol(&gEfiDevicePathUtilitiesProtocolGuid, NULL, &Interface))) {
      mDevicePathLibDevicePathUtilities = static_cast<EFI_DEVICE_PATH_UTILITIES_PROTOCOL *>(Interface);
    }
  }
  return mDevicePathLibDevicePathUtilities;
}

}  // namespace

extern "C" {

EFI_STATUS EFIAPI DevicePathLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mDevicePathLibDevicePathUtilities = NULL;
  // The result is ignored on purpose of the lazy lookup: a missing protocol does not make the
  // constructor fail, and callers test for null themselves.
  Utilities();
  return EFI_SUCCESS;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI GetHandleDevicePath(EFI_HANDLE Handle) {
  VOID *Interface = NULL;
  EFI_GUID Guid = EFI_DEVICE_PATH_PROTOCOL_GUID;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &Guid, &Interface))) {
    return NULL;
  }
  // This is the interface installed on the handle, not a copy, so the caller must not free or
  // change it.
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface);
}

UINT8 EFIAPI DevicePathType(CONST VOID *Node) {
  ASSERT(Node != NULL);
  return static_cast<CONST EFI_DEVICE_PATH_PROTOCOL *>(Node)->Type;
}

UINT8 EFIAPI DevicePathSubType(CONST VOID *Node) {
  ASSERT(Node != NULL);
  return static_cast<CONST EFI_DEVICE_PATH_PROTOCOL *>(Node)->SubType;
}

UINTN EFIAPI NodeLength(CONST VOID *Node) {
  ASSERT(Node != NULL);
  // Length is a pair of bytes that may sit at an odd address, so it is not read through a plain
  // UINT16 pointer. Bytes 08 00 give 8.
  return LoadU16Unaligned((CONST UINT16 *)static_cast<CONST EFI_DEVICE_PATH_PROTOCOL *>(Node)->Length);
}

// The length is taken as it stands. A length of 0 returns the same node, and a walk would then not
// advance, so a reader of an unchecked path has to test the length first.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI NodeNext(CONST VOID *Node) {
  ASSERT(Node != NULL);
  return (EFI_DEVICE_PATH_PROTOCOL *)((CONST UINT8 *)Node + NodeLength(Node));
}

BOOLEAN EFIAPI NodeIsEndType(CONST VOID *Node) {
  ASSERT(Node != NULL);
  // True for the end of one instance as well as for the end of the whole path; IsDevicePathEnd
  // tells them apart by the subtype.
  return DevicePathType(Node) == END_DEVICE_PATH_TYPE;
}

BOOLEAN EFIAPI IsDevicePathEnd(CONST VOID *Node) {
  ASSERT(Node != NULL);
  return NodeIsEndType(Node) && DevicePathSubType(Node) == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

VOID EFIAPI FillEndNode(VOID *Node) {
  ASSERT(Node != NULL);
  UINT8 *Bytes = static_cast<UINT8 *>(Node);
  Bytes[0] = END_DEVICE_PATH_TYPE;
  Bytes[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  // The length is stored low byte first, and the value 4 leaves the high byte zero.
  Bytes[2] = END_DEVICE_PATH_LENGTH;
  Bytes[3] = 0;
}

UINTN EFIAPI DevicePathByteSize(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL *Protocol = Utilities();
  if (DevicePath == NULL || Protocol == NULL) {
    // Zero stands for a null path and for a missing protocol alike; a real path has at least its
    // 4-byte end node.
    return 0;
  }
  return Protocol->GetDevicePathSize(DevicePath);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI CloneDevicePath(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL *Protocol = Utilities();
  if (DevicePath == NULL || Protocol == NULL) {
    return NULL;
  }
  // The copy comes from the pool, and the caller releases it with PoolFree.
  return Protocol->DuplicateDevicePath(DevicePath);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI JoinDevicePaths(CONST EFI_DEVICE_PATH_PROTOCOL *First,
                                                 CONST EFI_DEVICE_PATH_PROTOCOL *Second) {
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL *Protocol = Utilities();
  if (Protocol == NULL) {
    return NULL;
  }
  // Null paths are passed on, because the protocol treats one as empty; MakeFileDevicePath depends
  // on this when there is no device path.
  return Protocol->AppendDevicePath(First, Second);
}

CHAR16 *EFIAPI DevicePathAsText(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly,
                                BOOLEAN AllowShortcuts) {
  if (mDevicePathToText == NULL) {
    VOID *Interface = NULL;
    if (EFI_ERROR(gBS->LocateProtocol(&gEfiDevicePathToTextProtocolGuid, NULL, &Interface))) {
      return NULL;
    }
    mDevicePathToText = static_cast<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *>(Interface);
  }
  if (DevicePath == NULL || mDevicePathToText == NULL) {
    return NULL;
  }
  return mDevicePathToText->ConvertDevicePathToText(DevicePath, DisplayOnly, AllowShortcuts);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI MakeFileDevicePath(EFI_HANDLE Device, CONST CHAR16 *FileName) {
  ASSERT(FileName != NULL);
  if (FileName == NULL) {
    return NULL;
  }
  UINTN Size = StrSize(FileName);
  // The node's 16-bit length holds the header and the name.
  ASSERT(Size + sizeof(EFI_DEVICE_PATH_PROTOCOL) < 0x10000);
  // The test is repeated because ASSERT may be compiled out or may return. The longest name that
  // passes has 32764 characters: 65530 bytes with its terminator, for a node length of 0xFFFE.
  if (Size + sizeof(EFI_DEVICE_PATH_PROTOCOL) >= 0x10000) {
    return NULL;
  }
  // The two headers are the file node's own and the end node. For "a.txt" that is 12 + 8 = 20
  // bytes.
  UINT8 *FilePath = static_cast<UINT8 *>(PoolAlloc(Size + 2 * sizeof(EFI_DEVICE_PATH_PROTOCOL)));
  if (FilePath == NULL) {
    return NULL;
  }
  UINT16 Length = (UINT16)(Size + sizeof(EFI_DEVICE_PATH_PROTOCOL));
  FilePath[0] = MEDIA_DEVICE_PATH;
  FilePath[1] = MEDIA_FILEPATH_DP;
  StoreU16Unaligned((UINT16 *)(FilePath + 2), Length);
  MemCopy(FilePath + sizeof(EFI_DEVICE_PATH_PROTOCOL), FileName, Size);
  FillEndNode(FilePath + Length);

  EFI_DEVICE_PATH_PROTOCOL *DevicePath = NULL;
  if (Device != NULL) {
    // A handle without a device path yields null, so the result is then the file node alone, as
    // with no handle.
    DevicePath = GetHandleDevicePath(Device);
  }
  EFI_DEVICE_PATH_PROTOCOL *Result =
      JoinDevicePaths(DevicePath, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(FilePath));
  // The join builds a new path, so this working buffer is freed whether it succeeded or returned
  // null.
  PoolFree(FilePath);
  return Result;
}

}  // extern "C"
