// What the bindings ask before they start a controller: the marker, the TCP service, an
// iSCSI node in the remaining path, and the DHCP and DNS services the stored attempts of
// the controller need.
#include <Library/BaseLib/SafeString.h>
#include <Library/BaseMemoryLib.h>
#include <Library/NetLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib/Services.h>
#include <Protocol/Dhcp4.h>
#include <Protocol/Dhcp6.h>
#include <Protocol/Dns4.h>
#include <Protocol/Dns6.h>
#include <Protocol/Tcp4.h>
#include <Protocol/Tcp6.h>

#include "IScsiDriver.h"

namespace {

// Answers whether a controller can be started for one IP version, testing for protocols without
// keeping them open. IScsiDriverSupported asks in a fixed order: the marker, the TCP service, the
// remaining path, then the stored attempts. The attempts are read back from variables on each call
// and matched to the controller by MAC text, and a missing DHCP or DNS service counts against it
// only if a matching attempt needs that service. IScsiHandleIsManaged is separate: it learns
// whether the binding already holds the TCP protocol by trying to open it.
BOOLEAN HasService(EFI_HANDLE Controller, EFI_GUID *Guid, EFI_HANDLE Agent) {
  return !EFI_ERROR(
      gBS->OpenProtocol(Controller, Guid, nullptr, Agent, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL));
}

// An iSCSI messaging node before the end; a node shorter than its header ends the walk.
BOOLEAN HasIScsiNode(CONST EFI_DEVICE_PATH_PROTOCOL *Path) {
  const UINT8 *Node = reinterpret_cast<const UINT8 *>(Path);
  for (UINTN Count = 0; Count < 4096; Count++) {
    UINTN Length = (UINTN)Node[2] | ((UINTN)Node[3] << 8);
    // Tested before the match, so an iSCSI node with a length of 3 does not count. A length of 0
    // would leave Node where it is.
    if (Node[0] == END_DEVICE_PATH_TYPE || Length < 4) return FALSE;
    if (Node[0] == MESSAGING_DEVICE_PATH && Node[1] == MSG_ISCSI_DP) return TRUE;
    Node += Length;
  }
  return FALSE;
}

// The stored attempts of the controller (by MAC text), each passed to Needs; TRUE when
// one needs the service. An unreadable order or MAC address needs nothing.
template <typename Predicate>
BOOLEAN AnyStoredAttempt(EFI_HANDLE Controller, Predicate Needs) {
  EFI_MAC_ADDRESS Mac;
  UINTN MacSize = 0;
  if (EFI_ERROR(NicMacAddress(Controller, &Mac, &MacSize))) return FALSE;
  CHAR8 MacText[kIScsiMacTextSize];
  if (EFI_ERROR(IScsiFormatMacText(Mac.Addr, MacSize, NetDeviceVlanId(Controller), MacText, sizeof(MacText))))
    return FALSE;
  UINTN OrderSize = 0;
  zorn::PoolPtr<UINT8[]> Order(IScsiReadOrderVariable(u"AttemptOrder", &OrderSize));
  if (Order.get() == nullptr) return FALSE;
  // Each byte of the order is an attempt number: the bytes 2, 1 read "Attempt 2", then "Attempt
  // 1".
  for (UINTN At = 0; At < OrderSize; At++) {
    CHAR16 Name[24];
    WideFormat(Name, sizeof(Name), u"Attempt %d", (UINTN)Order[At]);
    VOID *Data = nullptr;
    UINTN Size = 0;
    if (EFI_ERROR(ReadVariableAlloc(Name, &gEfiIScsiInitiatorNameProtocolGuid, &Data, &Size))) continue;
    // The buffer gets its owner before the size test, so the exits below need not release it.
    zorn::PoolPtr<IScsiAttemptRecord> Attempt(Data);
    if (Size != sizeof(IScsiAttemptRecord)) continue;
    UINTN Length = AsciiStrnLenS(Attempt->MacText, sizeof(Attempt->MacText));
    // Length + 1 takes the NUL into the comparison, so a stored "AB" does not match "ABC". A field
    // without a NUL gives its full size as Length and is skipped first.
    if (Length >= sizeof(Attempt->MacText) || MemCompare(Attempt->MacText, MacText, Length + 1) != 0)
      continue;
    if (Needs(*Attempt)) return TRUE;
  }
  return FALSE;
}

BOOLEAN AttemptsNeedDhcp(EFI_HANDLE Controller, UINT8 IpVersion) {
  UINT8 Own = IpVersion == 4 ? IScsiIpMode4 : IScsiIpMode6;
  return AnyStoredAttempt(Controller, [Own](const IScsiAttemptRecord &A) {
    const IScsiSessionConfigData &S = A.SessionConfigData;
    if (!A.InUse || S.Enabled == IScsiModeDisabled) return false;
    // For version 4, an attempt fixed to IPv6 is passed over; autoconfiguration counts for both
    // versions and needs DHCP whatever its two flags say.
    if (S.IpMode != IScsiIpModeAutoconfig && S.IpMode != Own) return false;
    return S.IpMode == IScsiIpModeAutoconfig || S.InitiatorInfoViaDhcp || S.TargetInfoViaDhcp;
  });
}

BOOLEAN AttemptsNeedDns(EFI_HANDLE Controller) {
  return AnyStoredAttempt(Controller, [](const IScsiAttemptRecord &A) {
    const IScsiSessionConfigData &S = A.SessionConfigData;
    return S.Enabled != IScsiModeDisabled && (S.UseTargetUrl || S.TargetInfoViaDhcp);
  });
}

}  // namespace

EFI_STATUS IScsiDriverSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, UINT8 IpVersion) {
  BOOLEAN V4 = IpVersion == 4;
  EFI_HANDLE Agent = This->DriverBindingHandle;
  if (HasService(Controller, V4 ? &gIScsiIp4MarkerGuid : &gIScsiIp6MarkerGuid, Agent))
    return EFI_ALREADY_STARTED;
  if (!HasService(Controller, V4 ? &gEfiTcp4ServiceBindingProtocolGuid : &gEfiTcp6ServiceBindingProtocolGuid,
                  Agent))
    return EFI_UNSUPPORTED;
  if (RemainingDevicePath != nullptr && !HasIScsiNode(RemainingDevicePath)) return EFI_UNSUPPORTED;
  // The service is looked for only after an attempt asks for it, so a controller with static
  // attempts starts without DHCP.
  if (AttemptsNeedDhcp(Controller, IpVersion) &&
      !HasService(Controller,
                  V4 ? &gEfiDhcp4ServiceBindingProtocolGuid : &gEfiDhcp6ServiceBindingProtocolGuid, Agent)) {
    return EFI_UNSUPPORTED;
  }
  if (AttemptsNeedDns(Controller) &&
      !HasService(Controller, V4 ? &gEfiDns4ServiceBindingProtocolGuid : &gEfiDns6ServiceBindingProtocolGuid,
                  Agent))
    return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

EFI_STATUS IScsiHandleIsManaged(EFI_HANDLE Handle, EFI_HANDLE DriverBindingHandle,
                                EFI_GUID *TcpProtocolGuid) {
  EFI_HANDLE Controller = NicControllerFromDriverOpener(Handle, TcpProtocolGuid);
  if (Controller == nullptr) return EFI_UNSUPPORTED;
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Handle, TcpProtocolGuid, &Interface, DriverBindingHandle, Controller,
                                        EFI_OPEN_PROTOCOL_BY_DRIVER);
  // The firmware gives this status when the same agent and controller already hold the protocol by
  // driver, which is the managed case.
  if (Status == EFI_ALREADY_STARTED) return EFI_SUCCESS;
  // A successful open means nobody held it that way, so the probe is undone at once.
  if (!EFI_ERROR(Status)) gBS->CloseProtocol(Handle, TcpProtocolGuid, DriverBindingHandle, Controller);
  return EFI_UNSUPPORTED;
}
