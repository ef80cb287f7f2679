// Connecting drivers: along one device path, to every controller, and to the USB host
// controllers for a USB short-form path.
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Pi/PiDxeServices.h>
#include <Protocol/PciIo.h>

namespace {

// Brings controllers to life by switching between two steps: connecting handles the database
// already holds, and running the DXE dispatcher so that more drivers appear. One routine follows a
// single device path as far as drivers carry it; another repeats both steps over all handles until
// the dispatcher has nothing left, with the consoles connected before and after. The USB routine
// serves paths that name no host controller: it offers the path to each PCI USB controller it
// finds.
constexpr UINT8 kPciClassSerialBus = 0x0C;
constexpr UINT8 kPciSubClassUsb = 0x03;
// The class code fills bytes 9 to 11 of PCI configuration space, so a 3-byte read from here puts
// the base class last, at index 2.
constexpr UINT32 kPciClassCodeOffset = 9;

DXE_SERVICES *DxeServices() {
  VOID *Table = NULL;
  if (EFI_ERROR(ConfigTableLookup(&gEfiDxeServicesTableGuid, &Table))) return NULL;
  return static_cast<DXE_SERVICES *>(Table);
}

// Runs the dispatcher; EFI_NOT_FOUND (nothing more to dispatch) without DXE services.
EFI_STATUS Dispatch() {
  DXE_SERVICES *Dxe = DxeServices();
  return Dxe != NULL ? Dxe->Dispatch() : EFI_NOT_FOUND;
}

BOOLEAN IsUsbShortForm(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  return Path != NULL && DevicePathType(Path) == MESSAGING_DEVICE_PATH &&
         (DevicePathSubType(Path) == MSG_USB_CLASS_DP || DevicePathSubType(Path) == MSG_USB_WWID_DP);
}

}  // namespace

extern "C" {

EFI_STATUS EFIAPI BmConnectDevicePath(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE *Handle) {
  if (DevicePath == NULL) return EFI_INVALID_PARAMETER;
  // Boot services have no call that just reads the task priority level, so it is raised and put
  // back at once to learn the caller's level.
  EFI_TPL Tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Tpl);
  EFI_HANDLE Previous = NULL;
  EFI_STATUS Status;
  EFI_DEVICE_PATH_PROTOCOL *Remaining;
  do {
    // The lookup moves Remaining forward, so each round starts again from the whole path.
    Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath);
    EFI_HANDLE Found = NULL;
    Status = gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Found);
    if (EFI_ERROR(Status)) return Status;
    // The same handle twice means the last connect produced nothing deeper. Previous starts as
    // NULL, so the first round never ends up here.
    if (Found == Previous) {
      // The drivers that would go further may not have been dispatched yet.
      if (Tpl != TPL_APPLICATION) return EFI_NOT_FOUND;
      Status = Dispatch();
      if (EFI_ERROR(Status)) return Status;
    }
    Previous = Found;
    // Not recursive: Remaining asks the drivers for just the child the path names next.
    Status = gBS->ConnectController(Found, NULL, Remaining, FALSE);
    // No driver took the controller. That is no failure yet: the next round sees the same handle
    // and tries the dispatcher.
    if (Status == EFI_NOT_FOUND) Status = EFI_SUCCESS;
    if (Handle != NULL) *Handle = Found;
    if (EFI_ERROR(Status)) return Status;
  } while (!IsDevicePathEnd(Remaining));
  return Status;
}

VOID EFIAPI BmConnectEverything(VOID) {
  BmConnectAllConsoles();
  do {
    UINTN Count = 0;
    zorn::PoolPtr<EFI_HANDLE[]> Handles;
    // Listed anew in each round, since drivers dispatched in the last one may have added handles.
    if (!EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, NULL, NULL, &Count, Handles.out()))) {
      for (UINTN Index = 0; Index < Count; Index++) gBS->ConnectController(Handles[Index], NULL, NULL, TRUE);
    }
  } while (!EFI_ERROR(Dispatch()));
  BmConnectAllConsoles();
}

EFI_STATUS EFIAPI BmConnectUsbShortFormPath(CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (!IsUsbShortForm(DevicePath)) return EFI_INVALID_PARAMETER;
  UINTN Count = 0;
  zorn::PoolPtr<EFI_HANDLE[]> Handles;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, NULL, &Count, Handles.out())))
    return EFI_NOT_FOUND;
  // One controller that accepts the path is enough; failures on the others are passed over.
  BOOLEAN Connected = FALSE;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_PCI_IO_PROTOCOL *PciIo = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiPciIoProtocolGuid, (VOID **)&PciIo))) continue;
    // Programming interface, sub-class, base class.
    UINT8 ClassCode[3] = {};
    if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, kPciClassCodeOffset, 3, ClassCode))) continue;
    if (ClassCode[2] != kPciClassSerialBus || ClassCode[1] != kPciSubClassUsb) continue;
    EFI_STATUS Status = gBS->ConnectController(Handles[Index], NULL,
                                               const_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath), FALSE);
    if (!EFI_ERROR(Status)) Connected = TRUE;
  }
  return Connected ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // extern "C"
