// Connecting the devices that the console variables name.
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/DevicePath.h>
#include <Protocol/PciIo.h>
#include <Protocol/PciRootBridgeIo.h>

#include "Driver1Commands.h"
#include "Driver1Common.h"

// Reads a console variable, splits its device path into instances and connects the devices they
// name. ConnectFromConsoleVariable checks the node lengths and ends each instance in place, then
// sends USB class and WWID short forms to ConnectUsbShortForm and the rest to ConnectPath. The
// buffer belongs to ConnectFromConsoleVariable, and the instances point into it, so it is freed
// only after the last of them was tried.
CONST CHAR16 *const kConsoleVariables[6] = {u"ConInDev", u"ConOutDev", u"ErrOutDev",
                                            u"ErrOut",   u"ConIn",     u"ConOut"};

namespace {

// A short-form USB path: connect the root bridges, then every USB host controller with
// the instance as the remaining path. TRUE when one of those connected.
EFI_STATUS ConnectUsbShortForm(EFI_DEVICE_PATH_PROTOCOL *Instance, BOOLEAN *Connected) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status =
      gBS->LocateHandleBuffer(ByProtocol, &gEfiPciRootBridgeIoProtocolGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;
  // The root bridges go first because connecting them is what produces the PCI handles looked up
  // next. A bridge that fails is passed over.
  for (UINTN I = 0; I < Count; I++) gBS->ConnectController(Handles[I], nullptr, nullptr, FALSE);
  PoolFree(Handles);
  Handles = nullptr;
  Count = 0;
  Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;
  for (UINTN I = 0; I < Count; I++) {
    EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
    if (EFI_ERROR(
            gBS->HandleProtocol(Handles[I], &gEfiPciIoProtocolGuid, reinterpret_cast<VOID **>(&PciIo)))) {
      continue;
    }
    UINT8 Class[3] = {};
    // Reads three bytes from configuration offset 9: interface, subclass and base class. Class[2]
    // = 0x0C with Class[1] = 0x03 is a USB host controller of whatever interface.
    if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, 9, 3, Class))) continue;
    if (Class[2] == 0x0C && Class[1] == 0x03 &&
        !EFI_ERROR(gBS->ConnectController(Handles[I], nullptr, Instance, FALSE))) {
      *Connected = TRUE;
    }
  }
  PoolFree(Handles);
  return EFI_SUCCESS;
}

// Connects the deepest handle of a prefix of the path, again and again, until the path
// is used up. TRUE when the whole path was connected.
BOOLEAN ConnectPath(EFI_DEVICE_PATH_PROTOCOL *Instance) {
  EFI_HANDLE Previous = nullptr;
  for (;;) {
    EFI_DEVICE_PATH_PROTOCOL *Rest = Instance;
    EFI_HANDLE Handle = nullptr;
    // LocateDevicePath returns the deepest handle on the path and moves Rest to the part not yet
    // covered. The same handle twice means that the last connect produced nothing deeper, and
    // without this test the loop would not end.
    if (EFI_ERROR(gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Rest, &Handle)) || Handle == Previous) {
      return FALSE;
    }
    Previous = Handle;
    // The status is not needed: the next lookup shows whether a deeper handle appeared.
    gBS->ConnectController(Handle, nullptr, Rest, FALSE);
    if (IsDevicePathEnd(Rest)) return TRUE;
  }
}

}  // namespace

EFI_STATUS ConnectFromConsoleVariable(CONST CHAR16 *Name) {
  UINTN Size = 0;
  EFI_STATUS Status =
      gRT->GetVariable(const_cast<CHAR16 *>(Name), &gEfiGlobalVariableGuid, nullptr, &Size, nullptr);
  // The call with size 0 only asks for the size, so "buffer too small" is the expected answer.
  // Plain success would mean there is no data to read.
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_UNSUPPORTED;
  UINT8 *Buffer = static_cast<UINT8 *>(PoolAllocZeroed(Size));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = gRT->GetVariable(const_cast<CHAR16 *>(Name), &gEfiGlobalVariableGuid, nullptr, &Size, Buffer);
  if (EFI_ERROR(Status)) {
    PoolFree(Buffer);
    return Status;
  }
  // The instances one by one, each node checked against the variable's size.
  BOOLEAN AnyInstance = FALSE;
  BOOLEAN Connected = FALSE;
  UINTN Start = 0;
  while (Start + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= Size) {
    UINTN At = Start;
    BOOLEAN Whole = FALSE;
    BOOLEAN Broken = FALSE;
    while (At + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= Size) {
      UINTN Length = NodeLength(Buffer + At);
      // A length below the 4-byte header could stall the walk, and one above Size - At would leave
      // the buffer. The subtraction cannot wrap because the loop condition keeps At below Size.
      if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > Size - At) {
        Broken = TRUE;
        break;
      }
      if (DevicePathType(Buffer + At) == END_DEVICE_PATH_TYPE) {
        Whole = DevicePathSubType(Buffer + At) == END_ENTIRE_DEVICE_PATH_SUBTYPE;
        break;
      }
      At += Length;
    }
    // An instance without a proper end node stops the walk, but those before it have already been
    // handled.
    if (Broken || At + sizeof(EFI_DEVICE_PATH_PROTOCOL) > Size) break;
    AnyInstance = TRUE;
    // The end node is rewritten so that the instance can be passed on as a complete path. Whole
    // has to be read before this, while the node still tells whether more instances follow.
    FillEndNode(Buffer + At);
    auto *Instance = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer + Start);
    if (DevicePathType(Instance) == MESSAGING_DEVICE_PATH &&
        (DevicePathSubType(Instance) == MSG_USB_CLASS_DP || DevicePathSubType(Instance) == MSG_USB_WWID_DP)) {
      Status = ConnectUsbShortForm(Instance, &Connected);
      // A failed handle lookup ends the walk, and Status carries the reason to the return below.
      if (EFI_ERROR(Status)) break;
    } else if (ConnectPath(Instance)) {
      Connected = TRUE;
    }
    if (Whole) break;
    Start = At + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  }
  PoolFree(Buffer);
  if (!AnyInstance) return EFI_UNSUPPORTED;
  // One connected instance outweighs a later failure. Without one, the lookup error is returned if
  // there was any, otherwise EFI_NOT_FOUND.
  if (EFI_ERROR(Status) && !Connected) return Status;
  return Connected ? EFI_SUCCESS : EFI_NOT_FOUND;
}
