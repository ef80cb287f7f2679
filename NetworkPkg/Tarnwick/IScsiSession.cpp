// The TCP transport of a connection and the connect-and-login loop of a session.
#include "IScsiSession.h"

#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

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

VOID CloseConnection(IScsiTcpConnection *Tcp) {
  if (Tcp->Open) {
    TcpIoAbortConnection(&Tcp->TcpIo);
    TcpIoCloseChild(&Tcp->TcpIo);
    Tcp->Open = FALSE;
  }
  if (Tcp->Conn.TimeoutEvent != nullptr) gBS->CloseEvent(Tcp->Conn.TimeoutEvent);
  Tcp->Conn.TimeoutEvent = nullptr;
}

}  // namespace

EFI_STATUS IScsiLoginSessionTcp4(EFI_HANDLE Image, EFI_HANDLE Controller, IScsiAttemptRecord *Attempt,
                                 CONST CHAR8 *InitiatorName, IScsiSessionState *Session,
                                 IScsiTcpConnection *Tcp) {
  IScsiSessionConfigData &C = Attempt->SessionConfigData;
  MemCopy(Session->Isid, C.Isid, sizeof(Session->Isid));
  UINT64 Timeout = (UINT64)C.ConnectTimeout * 10000;
  EFI_STATUS Status = EFI_TIMEOUT;
  UINT16 Cid = 1;
  for (UINT32 Try = 0; Try <= C.ConnectRetryCount; Try++) {
    MemFill(Tcp, sizeof(*Tcp), 0);
    Status = gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Tcp->Conn.TimeoutEvent);
    if (EFI_ERROR(Status)) return EFI_OUT_OF_RESOURCES;
    TCP_IO_CONFIG_DATA Config{};
    Config.Tcp4IoConfigData.LocalIp = C.InitiatorIpAddress.v4;
    Config.Tcp4IoConfigData.SubnetMask = C.InitiatorNetmask;
    Config.Tcp4IoConfigData.Gateway = C.InitiatorGateway.v4;
    Config.Tcp4IoConfigData.RemoteIp = C.TargetIpAddress.v4;
    Config.Tcp4IoConfigData.RemotePort = C.TargetTcpPort;
    Config.Tcp4IoConfigData.ActiveFlag = TRUE;
    Status = TcpIoOpenChild(Image, Controller, TCP_VERSION_4, &Config, &Tcp->TcpIo);
    if (EFI_ERROR(Status)) {
      CloseConnection(Tcp);
      return EFI_OUT_OF_RESOURCES;
    }
    Tcp->Open = TRUE;
    Tcp->Conn.Transport = {TcpSend, TcpReceive, &Tcp->TcpIo};
    Tcp->Conn.MaxSendSegmentLength = kIScsiLoginMaxRecvDataSegment;
    Status = gBS->SetTimer(Tcp->Conn.TimeoutEvent, TimerRelative, Timeout);
    if (!EFI_ERROR(Status)) Status = TcpIoConnectActive(&Tcp->TcpIo, Tcp->Conn.TimeoutEvent);
    gBS->SetTimer(Tcp->Conn.TimeoutEvent, TimerCancel, 0);
    if (!EFI_ERROR(Status)) {
      IScsiLoginState Login;
      IScsiLoginInit(&Login, Attempt, InitiatorName, Cid++, Timeout);
      Status = IScsiLoginConnection(Session, &Tcp->Conn, &Login, Attempt);
      if (!EFI_ERROR(Status)) return EFI_SUCCESS;
    }
    CloseConnection(Tcp);
    if (Status != EFI_TIMEOUT) return Status;
  }
  return Status;
}

VOID IScsiAbortSessionTcp(IScsiSessionState *Session, IScsiTcpConnection *Tcp) {
  if (Session->State != kIScsiSessionLoggedIn) return;
  CloseConnection(Tcp);
  Session->Conn = nullptr;
  Session->State = kIScsiSessionFailed;
}

EFI_STATUS IScsiRunWithRecovery(EFI_HANDLE Image, EFI_HANDLE Controller, IScsiAttemptRecord *Attempt,
                                CONST CHAR8 *InitiatorName, IScsiSessionState *Session,
                                IScsiTcpConnection *Tcp, const UINT8 *Lun,
                                EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET *Packet) {
  UINT32 InLength = Packet->InTransferLength, OutLength = Packet->OutTransferLength;
  UINT8 SenseLength = Packet->SenseDataLength;
  EFI_STATUS Status = IScsiRunCommand(Session, Lun, Packet);
  if (!EFI_ERROR(Status) || Status == EFI_NOT_READY) return Status;
  IScsiAbortSessionTcp(Session, Tcp);
  IScsiSessionDefaults(Session);
  Session->State = kIScsiSessionFree;
  if (EFI_ERROR(IScsiLoginSessionTcp4(Image, Controller, Attempt, InitiatorName, Session, Tcp)))
    return EFI_DEVICE_ERROR;
  // The retry asks for what the caller asked, not what the failed run left.
  Packet->InTransferLength = InLength;
  Packet->OutTransferLength = OutLength;
  Packet->SenseDataLength = SenseLength;
  return IScsiRunCommand(Session, Lun, Packet);
}
