// Helpers of the boot manager: console printing, the HOB list, device-path text and
// the instances of multi-instance device paths.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerRoutines.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Pi/PiHob.h>

namespace {

// Collects small services for the rest of the boot manager. The HOB list and the device-path
// utilities protocol are looked up on first use and cached; the Util functions merely forward to
// that protocol. BmMultiPathContains and BmRemoveMatchingInstances walk the paths themselves, both
// through InstanceSize, which finds where one instance ends. The remaining functions stand alone.
constexpr UINTN kNodeHeaderSize = 4;

EFI_DEVICE_PATH_UTILITIES_PROTOCOL *Utilities() {
  // Only a successful lookup is cached, so a call made before the protocol is installed does not
  // spoil later ones.
  if (mDevicePathLibDevicePathUtilities == NULL && gBS != NULL) {
    VOID *Interface = NULL;
    if (!EFI_ERROR(gBS->LocateProtocol(&gEfiDevicePathUtilitiesProtocolGuid, NULL, &Interface)))
      mDevicePathLibDevicePathUtilities = static_cast<EFI_DEVICE_PATH_UTILITIES_PROTOCOL *>(Interface);
  }
  return mDevicePathLibDevicePathUtilities;
}

// The size of the instance at Path up to (not including) its end node, and the node
// that ends it; 0 when a node is shorter than its header.
UINTN InstanceSize(CONST EFI_DEVICE_PATH_PROTOCOL *Path, CONST EFI_DEVICE_PATH_PROTOCOL **End) {
  CONST UINT8 *Start = (CONST UINT8 *)Path;
  CONST EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  while (!NodeIsEndType(Node)) {
    // A length of 0 would keep the walk on the same node for ever. End stays unset here, which is
    // how callers tell a malformed path from an empty instance, whose size is also 0.
    if (NodeLength(Node) < kNodeHeaderSize) return 0;
    Node = NodeNext(Node);
  }
  *End = Node;
  return (UINTN)((CONST UINT8 *)Node - Start);
}

VOID *gHobList = NULL;

}  // namespace

extern "C" {

UINTN EFIAPI ConsolePrint(CONST CHAR16 *Format, ...) {
  if (Format == NULL || gST == NULL || gST->ConOut == NULL) return 0;
  CHAR16 Buffer[CONSOLE_PRINT_MAX_CHARACTERS + 1];
  VA_LIST Marker;
  VA_START(Marker, Format);
  // The buffer size is passed in bytes, not characters; text beyond the buffer is cut off.
  UINTN Length = WideFormatToBuffer(Buffer, sizeof(Buffer), Format, Marker);
  VA_END(Marker);
  if (EFI_ERROR(gST->ConOut->OutputString(gST->ConOut, Buffer))) return 0;
  return Length;
}

VOID *EFIAPI HobListFromConfigTable(VOID) {
  // A failed lookup is tried again on the next call. Where ASSERT is compiled out, the caller can
  // receive NULL.
  if (gHobList == NULL) ConfigTableLookup(&gEfiHobListGuid, &gHobList);
  ASSERT(gHobList != NULL);
  return gHobList;
}

CHAR16 *EFIAPI BmDevicePathText(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  return DevicePathAsText(DevicePath, FALSE, FALSE);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilAppendDeviceNode(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                      CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL *Util = Utilities();
  return Util != NULL ? Util->AppendDeviceNode(DevicePath, Node) : NULL;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilAppendDevicePathInstance(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                              CONST EFI_DEVICE_PATH_PROTOCOL *Instance) {
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL *Util = Utilities();
  return Util != NULL ? Util->AppendDevicePathInstance(DevicePath, Instance) : NULL;
}

// Without the protocol, DevicePath and InstanceSize are left untouched, so a caller's loop must
// stop on the NULL result.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilNextDevicePathInstance(EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                            UINTN *InstanceSize) {
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL *Util = Utilities();
  return Util != NULL ? Util->GetNextDevicePathInstance(DevicePath, InstanceSize) : NULL;
}

// Compares instances byte for byte without their end nodes, which differ between an instance in
// the middle and the last one. Only the first instance of Single is considered.
BOOLEAN EFIAPI BmMultiPathContains(CONST EFI_DEVICE_PATH_PROTOCOL *MultiPath,
                                   CONST EFI_DEVICE_PATH_PROTOCOL *Single) {
  if (MultiPath == NULL || Single == NULL) return FALSE;
  CONST EFI_DEVICE_PATH_PROTOCOL *SingleEnd = NULL;
  UINTN SingleSize = InstanceSize(Single, &SingleEnd);
  CONST EFI_DEVICE_PATH_PROTOCOL *Instance = MultiPath;
  for (;;) {
    CONST EFI_DEVICE_PATH_PROTOCOL *End = NULL;
    UINTN Size = InstanceSize(Instance, &End);
    if (End == NULL) return FALSE;
    if (Size == SingleSize && MemCompare(Instance, Single, Size) == 0) return TRUE;
    if (IsDevicePathEnd(End)) return FALSE;
    Instance = NodeNext(End);
  }
}

// Returns a new path without the instances equal to Instance; the input is not changed. NULL can
// mean no input, a malformed path, no memory or that no instance is left.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI BmRemoveMatchingInstances(CONST EFI_DEVICE_PATH_PROTOCOL *MultiPath,
                                                           CONST EFI_DEVICE_PATH_PROTOCOL *Instance) {
  if (MultiPath == NULL) return NULL;
  CONST EFI_DEVICE_PATH_PROTOCOL *DropEnd = NULL;
  UINTN DropSize = Instance != NULL ? InstanceSize(Instance, &DropEnd) : 0;
  UINTN Total = DevicePathByteSize(MultiPath);
  if (Total == 0) return NULL;
  // The result is never longer than the input.
  zorn::PoolPtr<UINT8[]> Out(static_cast<UINT8 *>(PoolAlloc(Total)));
  if (!Out) return NULL;
  UINTN Used = 0;
  CONST EFI_DEVICE_PATH_PROTOCOL *Current = MultiPath;
  for (;;) {
    CONST EFI_DEVICE_PATH_PROTOCOL *End = NULL;
    UINTN Size = InstanceSize(Current, &End);
    if (End == NULL) return NULL;
    // A NULL or malformed Instance leaves DropEnd NULL, so nothing is dropped.
    BOOLEAN Drop = DropEnd != NULL && Size == DropSize && MemCompare(Current, Instance, Size) == 0;
    if (!Drop) {
      if (Used != 0) {
        // The previous instance's end becomes an end of instance.
        UINT8 *Separator = &Out[Used - kNodeHeaderSize];
        Separator[1] = END_INSTANCE_DEVICE_PATH_SUBTYPE;
      }
      MemCopy(&Out[Used], Current, Size);
      Used += Size;
      // Each kept instance is closed as if it were the last, and that end is rewritten only when
      // another follows. Dropping B from A, B, C with 12-byte instances puts A at 0 and its end at
      // 12, then turns that end into a separator and puts C at 16, 32 bytes in all.
      FillEndNode(&Out[Used]);
      Used += kNodeHeaderSize;
    }
    if (IsDevicePathEnd(End)) break;
    Current = NodeNext(End);
  }
  if (Used == 0) return NULL;
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Out.release());
}

VOID EFIAPI NodeLengthSet(EFI_DEVICE_PATH_PROTOCOL *Node, UINTN Length) {
  ASSERT(Node != NULL && Length >= kNodeHeaderSize && Length <= 0xFFFF);
  // The check is repeated because ASSERT may be compiled out. Both bounds matter: a node includes
  // its header, and the length field has 16 bits.
  if (Node == NULL || Length < kNodeHeaderSize || Length > 0xFFFF) return;
  // Low byte first: 0x0123 is stored as 0x23, 0x01.
  Node->Length[0] = (UINT8)Length;
  Node->Length[1] = (UINT8)(Length >> 8);
}

UINTN EFIAPI AsciiStrSize(CONST CHAR8 *String) {
  return AsciiLength(String) + 1;
}

// Reads exactly 40 bytes, so the buffer must be at least that long.
BOOLEAN EFIAPI BufferIsZero(CONST VOID *Buffer) {
  CONST UINT8 *Bytes = static_cast<CONST UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < 40; Index++)
    if (Bytes[Index] != 0) return FALSE;
  return TRUE;
}

VOID EFIAPI PagesFree(EFI_PHYSICAL_ADDRESS Address, UINTN Pages) {
  ASSERT(Pages != 0);
  if (Pages == 0) return;
  EFI_STATUS Status = gBS->FreePages(Address, Pages);
  ASSERT_EFI_ERROR(Status);
}

// Fits where an event type requires a notify function but there is no work to do.
VOID EFIAPI BmEmptyNotify(EFI_EVENT, VOID *) {}

}  // extern "C"
