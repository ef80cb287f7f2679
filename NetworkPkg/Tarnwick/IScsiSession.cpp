// The TCP transport of a connection and the connect-and-login loop of a session.
#include "IScsiSession.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Ip6ModeData.h>
#include <Protocol/Tcp6.h>

#include "IScsiTargetName.h"

namespace {

VOID EFIAPI KeepFragments(VOID *) {}

// The fragments become the blocks of one packet buffer over the caller's memory: data
// moves between the socket and the caller's buffers without a copy here.
EFI_STATUS TcpSend(VOID *Context, NetFragment *Fragments, UINT32 Count) {
  NetBuffer *Packet = PacketBufferFromFragments(Fragments, Count, 0, 0, KeepFragments, nullptr);
  if (Packet == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = TcpIoSendPacket(static_cast<TCP_IO *>(Context), Packet);
  PacketBufferFree(Packet);
  return Status;
}

EFI_STATUS TcpReceive(VOID *Context, NetFragment *Fragments, UINT32 Count, EFI_EVENT Timeout) {
  NetBuffer *Packet = PacketBufferFromFragments(Fragments, Count, 0, 0, KeepFragments, nullptr);
  if (Packet == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = TcpIoReceivePacket(static_cast<TCP_IO *>(Context), Packet, FALSE, Timeout);
  PacketBufferFree(Packet);
  return Status;
}

EFI_GUID *TcpProtocolGuid(const IScsiTcpConnection *Tcp) {
  return Tcp->OverIpv6 ? &gEfiTcp6ProtocolGuid : &gEfiTcp4ProtocolGuid;
}

VOID CloseConnection(IScsiTcpConnection *Tcp) {
  if (Tcp->Open) {
    if (Tcp->ChildOf != nullptr)
      gBS->CloseProtocol(Tcp->TcpIo.Handle, TcpProtocolGuid(Tcp), Tcp->TcpIo.Image, Tcp->ChildOf);
    Tcp->ChildOf = nullptr;
    TcpIoAbortConnection(&Tcp->TcpIo);
    TcpIoCloseChild(&Tcp->TcpIo);
    Tcp->Open = FALSE;
  }
  if (Tcp->Conn.TimeoutEvent != nullptr) gBS->CloseEvent(Tcp->Conn.TimeoutEvent);
  Tcp->Conn.TimeoutEvent = nullptr;
}

TCP_IO_CONFIG_DATA TcpSettings(const IScsiSessionConfigData &C, BOOLEAN OverIpv6) {
  TCP_IO_CONFIG_DATA Config{};
  if (OverIpv6) {
    MemCopy(&Config.Tcp6IoConfigData.RemoteIp, &C.TargetIpAddress.v6, sizeof(EFI_IPv6_ADDRESS));
    Config.Tcp6IoConfigData.RemotePort = C.TargetTcpPort;
    Config.Tcp6IoConfigData.ActiveFlag = TRUE;
  } else {
    Config.Tcp4IoConfigData.LocalIp = C.InitiatorIpAddress.v4;
    Config.Tcp4IoConfigData.SubnetMask = C.InitiatorNetmask;
    Config.Tcp4IoConfigData.Gateway = C.InitiatorGateway.v4;
    Config.Tcp4IoConfigData.RemoteIp = C.TargetIpAddress.v4;
    Config.Tcp4IoConfigData.RemotePort = C.TargetTcpPort;
    Config.Tcp4IoConfigData.ActiveFlag = TRUE;
  }
  return Config;
}

// TRUE when the first Length bits of A and B agree.
BOOLEAN PrefixMatches(const EFI_IPv6_ADDRESS &A, const EFI_IPv6_ADDRESS &B, UINT8 Length) {
  if (Length > 128) return FALSE;
  UINT32 Bytes = Length / 8, Bits = Length % 8;
  if (MemCompare(A.Addr, B.Addr, Bytes) != 0) return FALSE;
  if (Bits == 0) return TRUE;
  UINT8 Mask = (UINT8)(0xFF << (8 - Bits));
  return (A.Addr[Bytes] & Mask) == (B.Addr[Bytes] & Mask);
}

// What the boot table needs of an IPv6 connection: the station address the child uses, the
// prefix length of its entry in the address list, and the gateway of the longest route
// covering the target.
EFI_STATUS TakeIpv6Details(IScsiTcpConnection *Tcp, IScsiSessionConfigData *C) {
  auto *Tcp6 = static_cast<EFI_TCP6_PROTOCOL *>(Tcp->TcpIo.Tcp);
  EFI_IP6_MODE_DATA Mode{};
  EFI_STATUS Status = Tcp6->GetModeData(Tcp6, nullptr, nullptr, &Mode, nullptr, nullptr);
  zorn::ScopeExit FreeLists([&Mode] {
    if (Mode.AddressList != nullptr) PoolFree(Mode.AddressList);
    if (Mode.GroupTable != nullptr) PoolFree(Mode.GroupTable);
    if (Mode.RouteTable != nullptr) PoolFree(Mode.RouteTable);
    if (Mode.NeighborCache != nullptr) PoolFree(Mode.NeighborCache);
    if (Mode.PrefixTable != nullptr) PoolFree(Mode.PrefixTable);
    if (Mode.IcmpTypeList != nullptr) PoolFree(Mode.IcmpTypeList);
  });
  if (EFI_ERROR(Status)) return Status;
  if (!Mode.IsStarted) return EFI_ABORTED;
  const EFI_IPv6_ADDRESS &Station = Mode.ConfigData.StationAddress;
  MemCopy(&C->InitiatorIpAddress.v6, &Station, sizeof(Station));
  C->PrefixLength = 0;
  for (UINT32 I = 0; Mode.AddressList != nullptr && I < Mode.AddressCount; I++) {
    if (MemCompare(&Mode.AddressList[I].Address, &Station, sizeof(Station)) == 0) {
      C->PrefixLength = Mode.AddressList[I].PrefixLength;
      break;
    }
  }
  const EFI_IP6_ROUTE_TABLE *Best = nullptr;
  for (UINT32 I = 0; Mode.RouteTable != nullptr && I < Mode.RouteCount; I++) {
    const EFI_IP6_ROUTE_TABLE &Route = Mode.RouteTable[I];
    if (!PrefixMatches(Route.Destination, C->TargetIpAddress.v6, Route.PrefixLength)) continue;
    if (Best == nullptr || Route.PrefixLength > Best->PrefixLength) Best = &Route;
  }
  if (Best != nullptr) MemCopy(&C->InitiatorGateway.v6, &Best->Gateway, sizeof(EFI_IPv6_ADDRESS));
  return EFI_SUCCESS;
}

// One connect and login on a new connection of the session.
EFI_STATUS TryConnection(const IScsiLoginContext *Context, IScsiSessionState *Session,
                         IScsiTcpConnection *Tcp, UINT16 Cid) {
  IScsiAttemptRecord *Attempt = Context->Attempt;
  IScsiSessionConfigData &C = Attempt->SessionConfigData;
  UINT64 Timeout = (UINT64)C.ConnectTimeout * 10000;
  MemFill(Tcp, sizeof(*Tcp), 0);
  Tcp->OverIpv6 = IScsiAttemptOverIpv6(Attempt);
  if (EFI_ERROR(gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Tcp->Conn.TimeoutEvent)))
    return EFI_OUT_OF_RESOURCES;
  if (C.UseTargetUrl) {
    EFI_STATUS Status = IScsiResolveTargetName(Context->Image, Context->Controller, Attempt, Tcp->OverIpv6);
    if (EFI_ERROR(Status)) {
      if (gST != nullptr && gST->ConOut != nullptr)
        gST->ConOut->OutputString(
            gST->ConOut,
            const_cast<CHAR16 *>(u"The configuration of Target address or DNS server address is invalid!\n"));
      return EFI_OUT_OF_RESOURCES;
    }
  }
  TCP_IO_CONFIG_DATA Config = TcpSettings(C, Tcp->OverIpv6);
  if (EFI_ERROR(TcpIoOpenChild(Context->Image, Context->Controller,
                               Tcp->OverIpv6 ? TCP_VERSION_6 : TCP_VERSION_4, &Config, &Tcp->TcpIo)))
    return EFI_OUT_OF_RESOURCES;
  Tcp->Open = TRUE;
  Tcp->Conn.Transport = {TcpSend, TcpReceive, &Tcp->TcpIo};
  Tcp->Conn.MaxSendSegmentLength = kIScsiLoginMaxRecvDataSegment;
  EFI_STATUS Status = gBS->SetTimer(Tcp->Conn.TimeoutEvent, TimerRelative, Timeout);
  if (!EFI_ERROR(Status)) Status = TcpIoConnectActive(&Tcp->TcpIo, Tcp->Conn.TimeoutEvent);
  gBS->SetTimer(Tcp->Conn.TimeoutEvent, TimerCancel, 0);
  if (EFI_ERROR(Status)) return Status;
  IScsiLoginState Login;
  IScsiLoginInit(&Login, Attempt, Context->InitiatorName, Cid, Timeout);
  Status = IScsiLoginConnection(Session, &Tcp->Conn, &Login, Attempt);
  if (EFI_ERROR(Status)) return Status;
  if (Context->ParentHandle != nullptr) {
    VOID *Interface = nullptr;
    Status = gBS->OpenProtocol(Tcp->TcpIo.Handle, TcpProtocolGuid(Tcp), &Interface, Context->Image,
                               Context->ParentHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) return EFI_DEVICE_ERROR;
    Tcp->ChildOf = Context->ParentHandle;
  }
  if (Tcp->OverIpv6) return TakeIpv6Details(Tcp, &C);
  return EFI_SUCCESS;
}

// The results of a command after which the connection is still in step with the target:
// a closed window or a caller's bad packet send nothing, a residual overflow comes after
// the whole response.
BOOLEAN IScsiStreamIntactAfter(EFI_STATUS Status) {
  return Status == EFI_NOT_READY || Status == EFI_INVALID_PARAMETER || Status == EFI_BAD_BUFFER_SIZE;
}

}  // namespace

BOOLEAN IScsiAttemptOverIpv6(const IScsiAttemptRecord *Attempt) {
  UINT8 Mode = Attempt->SessionConfigData.IpMode;
  return Mode == IScsiIpMode6 ||
         (Mode == IScsiIpModeAutoconfig && Attempt->AutoconfigMode == IScsiAutoconfigTryingIp6);
}

EFI_STATUS IScsiLoginSession(const IScsiLoginContext *Context, IScsiSessionState *Session,
                             IScsiTcpConnection *Tcp) {
  if (Context == nullptr || Context->Attempt == nullptr || Session == nullptr || Tcp == nullptr)
    return EFI_INVALID_PARAMETER;
  // A session still logged in gives up its connection first: the tries below start from a
  // cleared connection record, which would lose the TCP child.
  IScsiAbortSession(Session, Tcp);
  EFI_STATUS Media = EFI_SUCCESS;
  NetDetectMediaWaitTimeout(Context->Controller, kIScsiLoginMediaWait, &Media);
  if (Media != EFI_SUCCESS) return EFI_NO_MEDIA;
  IScsiSessionConfigData &C = Context->Attempt->SessionConfigData;
  MemCopy(Session->Isid, C.Isid, sizeof(Session->Isid));
  EFI_STATUS Status = EFI_TIMEOUT;
  UINT16 Cid = 1;
  for (UINT32 Try = 0; Try <= C.ConnectRetryCount; Try++) {
    Status = TryConnection(Context, Session, Tcp, Cid++);
    if (!EFI_ERROR(Status)) {
      Session->State = kIScsiSessionLoggedIn;
      return EFI_SUCCESS;
    }
    // A connection that came up but failed later is torn down with the session left
    // logged out.
    Session->State = kIScsiSessionFree;
    Session->Conn = nullptr;
    CloseConnection(Tcp);
    if (Status != EFI_TIMEOUT) return Status;
  }
  return Status;
}

VOID IScsiAbortSession(IScsiSessionState *Session, IScsiTcpConnection *Tcp) {
  if (Session->State != kIScsiSessionLoggedIn) return;
  CloseConnection(Tcp);
  Session->Conn = nullptr;
  Session->State = kIScsiSessionFailed;
}

EFI_STATUS IScsiRunWithRecovery(const IScsiLoginContext *Context, IScsiSessionState *Session,
                                IScsiTcpConnection *Tcp, const UINT8 *Lun,
                                EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet) {
  UINT32 InLength = Packet->InTransferLength, OutLength = Packet->OutTransferLength;
  UINT8 SenseLength = Packet->SenseDataLength;
  EFI_STATUS Status = IScsiRunCommand(Session, Lun, Packet);
  if (!EFI_ERROR(Status) || Status == EFI_NOT_READY) return Status;
  IScsiAbortSession(Session, Tcp);
  IScsiSessionDefaults(Session);
  Session->State = kIScsiSessionFree;
  if (EFI_ERROR(IScsiLoginSession(Context, Session, Tcp))) return EFI_DEVICE_ERROR;
  // The retry asks for what the caller asked, not what the failed run left.
  Packet->InTransferLength = InLength;
  Packet->OutTransferLength = OutLength;
  Packet->SenseDataLength = SenseLength;
  Status = IScsiRunCommand(Session, Lun, Packet);
  // A retry that failed in the middle of the exchange may leave bytes of the target's in
  // the stream (a refused header's data, a late response): the next command must not read
  // them as its own, so the session goes and the next command logs in afresh.
  if (EFI_ERROR(Status) && !IScsiStreamIntactAfter(Status)) IScsiAbortSession(Session, Tcp);
  return Status;
}

EFI_STATUS IScsiLoginSessionTcp4(EFI_HANDLE Image, EFI_HANDLE Controller, IScsiAttemptRecord *Attempt,
                                 CONST CHAR8 *InitiatorName, IScsiSessionState *Session,
                                 IScsiTcpConnection *Tcp) {
  IScsiLoginContext Context{Image, Controller, nullptr, Attempt, InitiatorName};
  return IScsiLoginSession(&Context, Session, Tcp);
}

VOID IScsiAbortSessionTcp(IScsiSessionState *Session, IScsiTcpConnection *Tcp) {
  IScsiAbortSession(Session, Tcp);
}

EFI_STATUS IScsiRunWithRecovery(EFI_HANDLE Image, EFI_HANDLE Controller, IScsiAttemptRecord *Attempt,
                                CONST CHAR8 *InitiatorName, IScsiSessionState *Session,
                                IScsiTcpConnection *Tcp, const UINT8 *Lun,
                                EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet) {
  IScsiLoginContext Context{Image, Controller, nullptr, Attempt, InitiatorName};
  return IScsiRunWithRecovery(&Context, Session, Tcp, Lun, Packet);
}
