// Controller routines of the network drivers: MAC address and its text, the VLAN id of
// a path, the controller a driver opened, service children, media with a time-out, and
// the default unload of a network driver.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/ComponentName.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/ManagedNetwork.h>

namespace {

// Serves both as the polling interval and as the smallest time-out for which
// NetDetectMediaWaitTimeout waits at all.
constexpr UINT64 kMediaStep = 1000000;  // 100 ms in 100 ns units

// The adapter's media state through its information protocol.
EFI_STATUS AdapterMediaState(EFI_ADAPTER_INFORMATION_PROTOCOL *Aip, EFI_STATUS *State) {
  VOID *Block = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = Aip->GetInformation(Aip, &gEfiAdapterInfoMediaStateGuid, &Block, &Size);
  if (EFI_ERROR(Status)) return Status;
  // The protocol hands over a pool block that the caller must free. Ownership is taken before the
  // size check, so a block that is too short is freed as well.
  zorn::PoolPtr<VOID> Owned(Block);
  if (Block == nullptr || Size < sizeof(EFI_ADAPTER_INFO_MEDIA_STATE)) return EFI_DEVICE_ERROR;
  *State = static_cast<EFI_ADAPTER_INFO_MEDIA_STATE *>(Block)->MediaState;
  return EFI_SUCCESS;
}

}  // namespace

extern "C" {

EFI_HANDLE EFIAPI NicSnpLookup(EFI_HANDLE Controller, EFI_SIMPLE_NETWORK_PROTOCOL **Snp) {
  return LocateSnpForHandle(Controller, Snp);
}

// Reads the address from the simple network mode if there is one, otherwise asks a temporary
// managed network child. Both ways fill the local Mode, so the copy at the end is shared. The
// outputs are written only on success.
EFI_STATUS EFIAPI NicMacAddress(EFI_HANDLE Controller, EFI_MAC_ADDRESS *Mac, UINTN *AddressSize) {
  if (Controller == nullptr || Mac == nullptr || AddressSize == nullptr) return EFI_INVALID_PARAMETER;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  EFI_SIMPLE_NETWORK_MODE Mode{};
  if (NicSnpLookup(Controller, &Snp) != nullptr) {
    Mode = *Snp->Mode;
  } else {
    EFI_HANDLE Child = nullptr;
    EFI_STATUS Status =
        ServiceChildCreate(Controller, gImageHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, &Child);
    if (EFI_ERROR(Status)) return Status;
    EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
    Status = gBS->HandleProtocol(Child, &gEfiManagedNetworkProtocolGuid, (VOID **)&Mnp);
    if (!EFI_ERROR(Status)) {
      Status = Mnp->GetModeData(Mnp, nullptr, &Mode);
      // The child was just created and never configured, so this status is expected and does not
      // mean that the mode is missing.
      if (Status == EFI_NOT_STARTED) Status = EFI_SUCCESS;
    }
    // Destroyed before Status is examined, so a failed query does not leave the child behind.
    ServiceChildDestroy(Controller, gImageHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, Child);
    if (EFI_ERROR(Status)) return Status;
  }
  // A mode that claims more address than the field holds is cut to the field.
  UINTN Size = Mode.HwAddressSize < sizeof(Mac->Addr) ? Mode.HwAddressSize : sizeof(Mac->Addr);
  // Clears the whole field first, so the bytes behind a short address are zero and not leftovers.
  MemClear(Mac, sizeof(*Mac));
  MemCopy(Mac->Addr, Mode.CurrentAddress.Addr, Size);
  *AddressSize = Size;
  return EFI_SUCCESS;
}

// Writes the address as upper-case hex without separators and, on a VLAN, a backslash and four hex
// digits: VLAN 10 appends \000A. The caller owns the returned text and must free it; on failure
// *MacString is null.
EFI_STATUS EFIAPI NicMacString(EFI_HANDLE Controller, CHAR16 **MacString) {
  if (MacString == nullptr) return EFI_INVALID_PARAMETER;
  *MacString = nullptr;
  EFI_MAC_ADDRESS Mac;
  UINTN Size = 0;
  EFI_STATUS Status = NicMacAddress(Controller, &Mac, &Size);
  if (EFI_ERROR(Status)) return Status;
  // Each address byte takes two CHAR16 digits, which is 4 bytes. The 12 cover the backslash, four
  // VLAN digits and the terminator. A 6-byte address needs 36 bytes in all.
  auto *Text = static_cast<CHAR16 *>(PoolAllocZeroed(Size * 4 + 12));
  if (Text == nullptr) return EFI_OUT_OF_RESOURCES;
  static const CHAR16 Hex[] = u"0123456789ABCDEF";
  CHAR16 *Out = Text;
  for (UINTN I = 0; I < Size; I++) {
    *Out++ = Hex[Mac.Addr[I] >> 4];
    *Out++ = Hex[Mac.Addr[I] & 15];
  }
  UINT16 Vlan = NetDeviceVlanId(Controller);
  if (Vlan != 0) {
    *Out++ = u'\\';
    for (int Shift = 12; Shift >= 0; Shift -= 4) *Out++ = Hex[(Vlan >> Shift) & 15];
  }
  *Out = 0;
  *MacString = Text;
  return EFI_SUCCESS;
}

// Walks the handle's device path to the first VLAN node. The result 0 covers a missing path, a
// path without such a node and a node whose id is 0; NicMacString then leaves the suffix out.
UINT16 EFIAPI NetDeviceVlanId(EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Node = GetHandleDevicePath(Handle);
  if (Node == nullptr) return 0;
  for (; !IsDevicePathEnd(Node); Node = NodeNext(Node)) {
    UINTN Length = NodeLength(Node);
    // A node of length 0 would never advance, so the walk could not end.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return 0;  // a damaged path ends the walk
    if (DevicePathType(Node) == MESSAGING_DEVICE_PATH && DevicePathSubType(Node) == MSG_VLAN_DP &&
        Length >= 6) {
      UINT16 Id = 0;
      // The id follows the 4-byte node header, hence the minimum length of 6. It is copied
      // bytewise because nodes need not be aligned.
      MemCopy(&Id, reinterpret_cast<UINT8 *>(Node) + 4, sizeof(Id));
      return Id;
    }
  }
  return 0;
}

// Finds which controller a driver has opened the protocol for, by taking the first entry with the
// BY_DRIVER attribute. Other openers are passed over. A failed query and no match both give
// nullptr.
EFI_HANDLE EFIAPI NicControllerFromDriverOpener(EFI_HANDLE Handle, EFI_GUID *Protocol) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->OpenProtocolInformation(Handle, Protocol, &Entries, &Count))) return nullptr;
  zorn::PoolPtr<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY[]> Owned(Entries);
  for (UINTN I = 0; I < Count; I++) {
    if ((Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) return Entries[I].ControllerHandle;
  }
  return nullptr;
}

// Opens the service binding with GET_PROTOCOL, which needs no matching close. By the UEFI rules
// *ChildHandle is also an input: null asks for a new handle, as NicMacAddress does, while another
// value gets the child's protocol installed on that handle.
EFI_STATUS EFIAPI ServiceChildCreate(EFI_HANDLE Controller, EFI_HANDLE Image, EFI_GUID *ServiceBindingGuid,
                                     EFI_HANDLE *ChildHandle) {
  if (ServiceBindingGuid == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, ServiceBindingGuid, (VOID **)&Binding, Image, Controller,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  return Binding->CreateChild(Binding, ChildHandle);
}

// Needs the same controller and binding GUID that created the child, because the child is known
// only to that service.
EFI_STATUS EFIAPI ServiceChildDestroy(EFI_HANDLE Controller, EFI_HANDLE Image, EFI_GUID *ServiceBindingGuid,
                                      EFI_HANDLE ChildHandle) {
  if (ServiceBindingGuid == nullptr) return EFI_INVALID_PARAMETER;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, ServiceBindingGuid, (VOID **)&Binding, Image, Controller,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  return Binding->DestroyChild(Binding, ChildHandle);
}

// Asks the adapter information protocol first and falls back to the simple network protocol only
// if the first is absent or does not support the query. The return value says whether detection
// worked and *MediaState what it found. *MediaState starts as EFI_SUCCESS, so it means nothing
// until the return value has been checked.
EFI_STATUS EFIAPI NetDetectMediaWaitTimeout(EFI_HANDLE Controller, UINT64 Timeout, EFI_STATUS *MediaState) {
  if (MediaState == nullptr) return EFI_INVALID_PARAMETER;
  *MediaState = EFI_SUCCESS;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  EFI_HANDLE SnpHandle = NicSnpLookup(Controller, &Snp);
  if (SnpHandle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_ADAPTER_INFORMATION_PROTOCOL *Aip = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(SnpHandle, &gEfiAdapterInformationProtocolGuid, (VOID **)&Aip);
  if (!EFI_ERROR(Status)) {
    Status = AdapterMediaState(Aip, MediaState);
    if (!EFI_ERROR(Status)) {
      // Only EFI_NOT_READY is worth waiting for. With a time-out under one step, the undecided
      // state goes back at once with EFI_SUCCESS as the return value.
      if (*MediaState != EFI_NOT_READY || Timeout < kMediaStep) return EFI_SUCCESS;
      EFI_EVENT Timer = nullptr;
      if (EFI_ERROR(gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Timer)))
        return EFI_DEVICE_ERROR;
      // Closes the event on every way out of the loop below, errors included.
      zorn::ScopeExit CloseTimer([Timer] { gBS->CloseEvent(Timer); });
      // Only whole steps are waited: a time-out of 2500000 (250 ms) gives two polls and drops the
      // remaining 500000. The relative timer fires once, so each pass arms it again.
      while (*MediaState == EFI_NOT_READY && Timeout >= kMediaStep) {
        if (EFI_ERROR(gBS->SetTimer(Timer, TimerRelative, kMediaStep))) return EFI_DEVICE_ERROR;
        // A short stall between the checks lets a clock that only moves when asked to
        // (the host's virtual one) reach the timer too.
        while (gBS->CheckEvent(Timer) == EFI_NOT_READY) gBS->Stall(1000);
        Status = AdapterMediaState(Aip, MediaState);
        if (EFI_ERROR(Status)) return Status;
        Timeout -= kMediaStep;
      }
      // Any settled state, including one that reports no media, ends the wait as a success; the
      // caller reads it from *MediaState.
      return *MediaState == EFI_NOT_READY ? EFI_TIMEOUT : EFI_SUCCESS;
    }
    // Other errors go to the caller; an unsupported query goes on to the check below, which is
    // made once and does not use the time-out.
    if (Status != EFI_UNSUPPORTED) return Status;
  }
  BOOLEAN Present = FALSE;
  Status = DetectMediaThroughSnp(SnpHandle, &Present);
  if (!EFI_ERROR(Status)) *MediaState = Present ? EFI_SUCCESS : EFI_NO_MEDIA;
  return Status;
}

// Works in two passes over one snapshot of all handles: first every controller is disconnected
// from this image's bindings, then the bindings and name protocols are removed. If a disconnect
// fails, it returns before the second pass, so the protocols are still installed, though
// controllers handled earlier stay disconnected.
EFI_STATUS EFIAPI NetDriverDefaultUnload(EFI_HANDLE ImageHandle) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;
  zorn::PoolPtr<EFI_HANDLE[]> Owned(Handles);
  // The bindings of this image, found before anything is disconnected.
  for (UINTN I = 0; I < Count; I++) {
    EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiDriverBindingProtocolGuid, (VOID **)&Binding)) ||
        Binding->ImageHandle != ImageHandle)
      continue;
    // A controller that will not let go keeps the driver: its service records are live,
    // so neither the bindings nor the image may go.
    for (UINTN J = 0; J < Count; J++) {
      Status = gBS->DisconnectController(Handles[J], Binding->DriverBindingHandle, nullptr);
      // An earlier disconnect can destroy child handles that are still in the snapshot. Such stale
      // handles report EFI_INVALID_PARAMETER and must not stop the unload.
      if (EFI_ERROR(Status) && Status != EFI_INVALID_PARAMETER) return Status;
    }
  }
  for (UINTN I = 0; I < Count; I++) {
    EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiDriverBindingProtocolGuid, (VOID **)&Binding)) ||
        Binding->ImageHandle != ImageHandle)
      continue;
    // Read before the uninstall, because the name protocols below are looked up on this handle
    // once the binding is gone.
    EFI_HANDLE Driver = Binding->DriverBindingHandle;
    gBS->UninstallProtocolInterface(Driver, &gEfiDriverBindingProtocolGuid, Binding);
    VOID *Name = nullptr;
    // A handle disappears with its last protocol, so this lookup and the next may fail; that just
    // means there is nothing left to remove.
    if (!EFI_ERROR(gBS->HandleProtocol(Driver, &gEfiComponentNameProtocolGuid, &Name)))
      gBS->UninstallProtocolInterface(Driver, &gEfiComponentNameProtocolGuid, Name);
    if (!EFI_ERROR(gBS->HandleProtocol(Driver, &gEfiComponentName2ProtocolGuid, &Name)))
      gBS->UninstallProtocolInterface(Driver, &gEfiComponentName2ProtocolGuid, Name);
  }
  return EFI_SUCCESS;
}
}
