// Stopping a controller (its pass-thru child first, then the record), and the abort of
// every session when boot services end.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Tcp4.h>
#include <Protocol/Tcp6.h>

#include "IScsiDriver.h"
#include "IScsiExtScsiPassThru.h"
#include "IScsiForm.h"
#include "IScsiIbft.h"

IScsiDriverData *IScsiDriverDataOfController(EFI_HANDLE Controller, EFI_GUID *MarkerGuid) {
  UINTN *Marker = nullptr;
  if (Controller == nullptr ||
      EFI_ERROR(gBS->HandleProtocol(Controller, MarkerGuid, reinterpret_cast<VOID **>(&Marker))) ||
      Marker == nullptr)
    return nullptr;
  auto *Data = reinterpret_cast<IScsiDriverData *>(reinterpret_cast<UINT8 *>(Marker) -
                                                   offsetof(IScsiDriverData, MarkerInterface));
  ASSERT(Data->Signature == kIScsiDriverDataSignature);
  return Data;
}

namespace {

// Whether a pass-thru instance of this driver with a session is still installed (another
// controller's, without multipath): the sessions are not all gone yet.
BOOLEAN AnotherSessionRemains() {
  auto HasSession = [](EFI_HANDLE, IScsiDriverData *Data, VOID *) -> BOOLEAN {
    return Data->Session != nullptr;
  };
  return IScsiFindOwnPassThru(HasSession, nullptr) != nullptr;
}

// A session of attempt Index on another controller than Stopped's.
struct LiveAttempt {
  IScsiDriverData *Stopped;
  UINT8 Index;
};
BOOLEAN HoldsAttempt(EFI_HANDLE, IScsiDriverData *Data, VOID *Context) {
  auto *Wanted = static_cast<LiveAttempt *>(Context);
  return Data != Wanted->Stopped && Data->Session != nullptr &&
         Data->Session->Attempt.AttemptConfigIndex == Wanted->Index;
}

// The boot attempt went with the stopped controller's attempts: the first attempt in
// "AttemptOrder" whose session lives on another controller and that the table describes
// takes its place. With none, no attempt is the boot one until the next session logs in
// (Start makes that one the boot attempt). Otherwise the table would name no session
// at all while others remain.
VOID HandOverBootAttempt(IScsiDriverData *Stopped) {
  if (mPrivate->BootAttemptIndex == 0 || IScsiFindAttemptByIndex(mPrivate->BootAttemptIndex) != nullptr)
    return;
  mPrivate->BootAttemptIndex = 0;
  UINTN OrderSize = 0;
  zorn::PoolPtr<UINT8[]> Order(IScsiReadOrderVariable(u"AttemptOrder", &OrderSize));
  if (Order.get() == nullptr) return;
  for (UINTN At = 0; At < OrderSize; At++) {
    UINT8 Index = Order[At];
    IScsiAttemptRecord *Attempt = Index == 0 ? nullptr : IScsiFindAttemptByIndex(Index);
    if (Attempt == nullptr || !Attempt->LoggedIn || !Attempt->InIbft ||
        Attempt->SessionConfigData.Enabled == IScsiModeDisabled)
      continue;
    LiveAttempt Wanted = {Stopped, Index};
    if (IScsiFindOwnPassThru(HoldsAttempt, &Wanted) != nullptr) {
      mPrivate->BootAttemptIndex = Index;
      return;
    }
  }
}

}  // namespace

EFI_STATUS IScsiDriverStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                           EFI_HANDLE *ChildHandleBuffer, UINT8 IpVersion) {
  BOOLEAN V4 = IpVersion == 4;
  EFI_GUID *Marker = V4 ? &gIScsiIp4MarkerGuid : &gIScsiIp6MarkerGuid;
  EFI_GUID *TcpService = V4 ? &gEfiTcp4ServiceBindingProtocolGuid : &gEfiTcp6ServiceBindingProtocolGuid;
  EFI_GUID *TcpProtocol = V4 ? &gEfiTcp4ProtocolGuid : &gEfiTcp6ProtocolGuid;
  EFI_HANDLE Agent = This->DriverBindingHandle;

  if (NumberOfChildren != 0) {
    if (ChildHandleBuffer == nullptr) return EFI_INVALID_PARAMETER;
    EFI_EXT_SCSI_PASS_THRU_PROTOCOL *PassThru = nullptr;
    if (EFI_ERROR(gBS->OpenProtocol(ChildHandleBuffer[0], &gEfiExtScsiPassThruProtocolGuid,
                                    reinterpret_cast<VOID **>(&PassThru), Agent, Controller,
                                    EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
      return EFI_DEVICE_ERROR;
    }
    IScsiDriverData *Data = IScsiDriverDataOf(PassThru);
    gBS->CloseProtocol(Data->TcpChild, TcpProtocol, Agent, Data->PassThruHandle);
    // The session layer opened its connection's child for the pass-thru handle as the image.
    IScsiDriverSession *S = Data->Session;
    if (S != nullptr && S->Tcp.Open && S->Tcp.ChildOf != nullptr) {
      gBS->CloseProtocol(S->Tcp.TcpIo.Handle, TcpProtocol, Data->Image, S->Tcp.ChildOf);
      S->Tcp.ChildOf = nullptr;
    }
    return EFI_SUCCESS;
  }

  // The core may name the controller or the TCP child the driver holds open on it.
  EFI_HANDLE Nic = Controller;
  IScsiDriverData *Data = IScsiDriverDataOfController(Nic, Marker);
  if (Data == nullptr) {
    Nic = NicControllerFromDriverOpener(Controller, TcpProtocol);
    if (Nic == nullptr) return EFI_SUCCESS;
    Data = IScsiDriverDataOfController(Nic, Marker);
    if (Data == nullptr) return EFI_DEVICE_ERROR;
    // The session's own connection is opened for the controller too: it goes with the
    // session when the record's TCP child is stopped.
    if (Controller != Data->TcpChild) return EFI_SUCCESS;
  }

  // A child open left by a caller that skipped the Stop of the children would keep the
  // TCP child from being destroyed.
  if (Data->PassThruHandle != nullptr)
    gBS->CloseProtocol(Data->TcpChild, TcpProtocol, Agent, Data->PassThruHandle);
  EFI_STATUS Status = gBS->CloseProtocol(Data->TcpChild, TcpProtocol, Agent, Nic);
  ASSERT_EFI_ERROR(Status);
  Status = ServiceChildDestroy(Nic, Data->Image, TcpService, Data->TcpChild);
  ASSERT_EFI_ERROR(Status);
  Data->TcpChild = nullptr;
  gBS->UninstallProtocolInterface(Nic, Marker, &Data->MarkerInterface);
  if (mPrivate != nullptr) {
    IScsiForgetNic(Nic);
    HandOverBootAttempt(Data);
    IScsiInstallIbft();
  }
  IScsiFreeDriverSession(Data->Session);
  Data->Session = nullptr;
  if (Data->PassThruPath != nullptr) {
    gBS->UninstallProtocolInterface(Data->PassThruHandle, &gEfiDevicePathProtocolGuid, Data->PassThruPath);
    PoolFree(Data->PassThruPath);
    Data->PassThruPath = nullptr;
  }
  if (Data->PassThruHandle != nullptr &&
      !EFI_ERROR(gBS->UninstallProtocolInterface(Data->PassThruHandle, &gEfiExtScsiPassThruProtocolGuid,
                                                 &Data->PassThru)) &&
      mPrivate != nullptr && !AnotherSessionRemains()) {
    mPrivate->SessionEstablished = FALSE;
  }
  if (Data->ExitEvent != nullptr) gBS->CloseEvent(Data->ExitEvent);
  IScsiFormClearCurrentAttempt();
  Data->Signature = 0;
  PoolFree(Data);
  return EFI_SUCCESS;
}

VOID EFIAPI IScsiBeforeOsHandoff(EFI_EVENT Event, VOID *Context) {
  auto *Data = static_cast<IScsiDriverData *>(Context);
  gBS->CloseEvent(Event);
  Data->ExitEvent = nullptr;
  if (Data->Session != nullptr) IScsiAbortSession(&Data->Session->State, &Data->Session->Tcp);
}
