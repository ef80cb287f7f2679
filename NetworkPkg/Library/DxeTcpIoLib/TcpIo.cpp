// The synchronous TCP layer: one child per connection, each operation started with a
// token and finished by polling the instance until the token's notification has run.
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/PoolOwner.h>
#include <Library/TcpIoLib.h>
#include <Library/UefiBootServicesTableLib.h>

// Gives callers blocking TCP calls over the token-based UEFI TCPv4 and TCPv6 protocols, with one
// TCP_IO record for both. TcpIoOpenChild makes and configures a child, creates an event for each
// token and ties it to a done flag; the other calls need a record it has opened. An operation
// clears its flag, starts the request and polls the instance until the notification sets the flag.
// TcpIoCloseChild cancels what is pending before it releases events, buffer and child.
static_assert(sizeof(EFI_TCP6_IO_TOKEN) == sizeof(TCP_IO_IO_TOKEN));
// The records in TCP_IO are cast to the token types of either version, so sizes and field offsets
// must agree. A mismatch stops the build here instead of corrupting memory at run time.
static_assert(sizeof(EFI_TCP4_IO_TOKEN) == sizeof(TCP_IO_IO_TOKEN));
static_assert(offsetof(EFI_TCP4_CLOSE_TOKEN, AbortOnClose) == offsetof(TCP_IO_CLOSE_TOKEN, AbortOnClose));
static_assert(offsetof(EFI_TCP6_CLOSE_TOKEN, AbortOnClose) == offsetof(TCP_IO_CLOSE_TOKEN, AbortOnClose));
// Receive and transmit data are built as TCPv4 structures for both versions, so the fragment table
// must start at the same offset in each.
static_assert(offsetof(EFI_TCP6_RECEIVE_DATA, FragmentTable) ==
              offsetof(EFI_TCP4_RECEIVE_DATA, FragmentTable));
static_assert(offsetof(EFI_TCP6_TRANSMIT_DATA, FragmentTable) ==
              offsetof(EFI_TCP4_TRANSMIT_DATA, FragmentTable));
// TcpIoOpenChild fills one TCPv4 option record and casts it for TCPv6.
static_assert(sizeof(EFI_TCP6_OPTION) == sizeof(EFI_TCP4_OPTION));

namespace {

// Everything but version 4 counts as version 6 here, so the public functions check the version
// before they get this far.
bool IsV4(const TCP_IO *TcpIo) {
  return TcpIo->TcpVersion == TCP_VERSION_4;
}

EFI_TCP4_PROTOCOL *Tcp4(const TCP_IO *TcpIo) {
  return static_cast<EFI_TCP4_PROTOCOL *>(TcpIo->Tcp);
}

EFI_TCP6_PROTOCOL *Tcp6(const TCP_IO *TcpIo) {
  return static_cast<EFI_TCP6_PROTOCOL *>(TcpIo->Tcp);
}

EFI_GUID *ServiceBindingGuid(UINT8 Version) {
  return Version == TCP_VERSION_4 ? &gEfiTcp4ServiceBindingProtocolGuid : &gEfiTcp6ServiceBindingProtocolGuid;
}

// Open and close must name the same protocol, so both take the GUID from here.
EFI_GUID *ProtocolGuid(UINT8 Version) {
  return Version == TCP_VERSION_4 ? &gEfiTcp4ProtocolGuid : &gEfiTcp6ProtocolGuid;
}

// Polling lets the instance process traffic and complete tokens; the waits in this layer make
// progress through it.
VOID Poll(TCP_IO *TcpIo) {
  if (IsV4(TcpIo)) {
    Tcp4(TcpIo)->Poll(Tcp4(TcpIo));
  } else {
    Tcp6(TcpIo)->Poll(Tcp6(TcpIo));
  }
}

// A null Token cancels all requests pending on the instance, which TcpIoCloseChild uses.
EFI_STATUS Cancel(TCP_IO *TcpIo, TCP_IO_COMPLETION_TOKEN *Token) {
  if (IsV4(TcpIo)) {
    return Tcp4(TcpIo)->Cancel(Tcp4(TcpIo), reinterpret_cast<EFI_TCP4_COMPLETION_TOKEN *>(Token));
  }
  return Tcp6(TcpIo)->Cancel(Tcp6(TcpIo), reinterpret_cast<EFI_TCP6_COMPLETION_TOKEN *>(Token));
}

// TRUE once Timeout (optional) has been signalled.
bool TimedOut(EFI_EVENT Timeout) {
  // CheckEvent clears a signalled event as it reports it, so one firing is seen by one check. A
  // null event means no time limit.
  return Timeout != nullptr && gBS->CheckEvent(Timeout) == EFI_SUCCESS;
}

// Polls until Done is set or Timeout fires; on a time-out the token is cancelled and its
// completion awaited, so that nothing is left pending on the caller's buffers.
EFI_STATUS WaitForToken(TCP_IO *TcpIo, BOOLEAN *Done, TCP_IO_COMPLETION_TOKEN *Token, EFI_EVENT Timeout) {
  while (!*Done) {
    // The timer is looked at only while the token is unfinished, so an operation that has already
    // completed is never reported as timed out.
    if (TimedOut(Timeout)) {
      Cancel(TcpIo, Token);
      // A cancelled token completes (EFI_ABORTED) through its notification; a service that
      // completes it later still finds the record, which the caller keeps.
      for (UINTN Round = 0; !*Done && Round < 1000; Round++) Poll(TcpIo);
      // A token that completed before the cancel took hold did its work (data received):
      // reporting a timeout would lose those bytes from the stream.
      BOOLEAN Completed = *Done && !EFI_ERROR(Token->Status);
      *Done = FALSE;
      return Completed ? EFI_SUCCESS : EFI_TIMEOUT;
    }
    Poll(TcpIo);
  }
  *Done = FALSE;
  // The service stores the result in the token before it signals the event, so Status is valid
  // once the flag is set.
  return Token->Status;
}

EFI_STATUS ConfigureV4(TCP_IO *TcpIo, const TCP4_IO_CONFIG_DATA &Config, EFI_TCP4_OPTION *Option) {
  EFI_TCP4_CONFIG_DATA Data;
  MemClear(&Data, sizeof(Data));
  Data.TypeOfService = 8;
  Data.TimeToLive = 255;
  // With the default address off, the instance uses the station address and mask given by the
  // caller.
  Data.AccessPoint.UseDefaultAddress = FALSE;
  Data.AccessPoint.StationAddress = Config.LocalIp;
  Data.AccessPoint.SubnetMask = Config.SubnetMask;
  Data.AccessPoint.StationPort = Config.StationPort;
  Data.AccessPoint.RemoteAddress = Config.RemoteIp;
  Data.AccessPoint.RemotePort = Config.RemotePort;
  Data.AccessPoint.ActiveFlag = Config.ActiveFlag;
  Data.ControlOption = Option;
  EFI_TCP4_PROTOCOL *Tcp = Tcp4(TcpIo);
  EFI_STATUS Status = Tcp->Configure(Tcp, &Data);
  if (EFI_ERROR(Status)) return Status;
  const UINT8 *Gateway = Config.Gateway.Addr;
  // The OR of the four bytes is zero only for an all-zero gateway, which means none was given; a
  // single non-zero byte adds the route.
  if ((Gateway[0] | Gateway[1] | Gateway[2] | Gateway[3]) != 0) {
    EFI_IPv4_ADDRESS Zero;
    MemClear(&Zero, sizeof(Zero));
    EFI_IPv4_ADDRESS Via = Config.Gateway;
    // Subnet zero with mask zero matches every destination, which makes this the default route. It
    // has to follow Configure, since an unconfigured instance takes no routes.
    Status = Tcp->Routes(Tcp, FALSE, &Zero, &Zero, &Via);
  }
  return Status;
}

// A TCPv6 child answers EFI_NO_MAPPING until the stack has an address for it: configure
// again, polling, until a ten-second timer fires.
EFI_STATUS ConfigureV6(TCP_IO *TcpIo, const TCP6_IO_CONFIG_DATA &Config, EFI_TCP6_OPTION *Option) {
  // The station address is left zero, so the stack chooses the source address; that choice is why
  // the configuration may have to wait for a mapping.
  EFI_TCP6_CONFIG_DATA Data;
  MemClear(&Data, sizeof(Data));
  Data.TrafficClass = 0;
  Data.HopLimit = 255;
  Data.AccessPoint.StationPort = Config.StationPort;
  Data.AccessPoint.RemoteAddress = Config.RemoteIp;
  Data.AccessPoint.RemotePort = Config.RemotePort;
  Data.AccessPoint.ActiveFlag = Config.ActiveFlag;
  Data.ControlOption = Option;
  EFI_TCP6_PROTOCOL *Tcp = Tcp6(TcpIo);
  EFI_STATUS Status = Tcp->Configure(Tcp, &Data);
  // Every other answer is final, success included, and then no timer is made.
  if (Status != EFI_NO_MAPPING) return Status;
  EFI_EVENT Timer = nullptr;
  // The event has no notification function because the loop below only checks it.
  Status = gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Timer);
  if (EFI_ERROR(Status)) return Status;
  zorn::ScopeExit CloseTimer([&] { gBS->CloseEvent(Timer); });
  Status = gBS->SetTimer(Timer, TimerRelative, TCP_IO_IPV6_ADDRESS_WAIT);
  if (EFI_ERROR(Status)) return Status;
  // SetTimer left a success in Status; without this line the loop would end before its first try
  // and report success for an unconfigured child.
  Status = EFI_NO_MAPPING;
  // The loop ends on success, on a different error or when the timer fires; in the last case the
  // caller gets EFI_NO_MAPPING.
  while (Status == EFI_NO_MAPPING && gBS->CheckEvent(Timer) == EFI_NOT_READY) {
    Tcp->Poll(Tcp);
    Status = Tcp->Configure(Tcp, &Data);
  }
  return Status;
}

}  // namespace

extern "C" {

// Shared by all five tokens: Context is the done flag that TcpIoOpenChild paired with the event.
VOID EFIAPI TcpIoCommonNotify(EFI_EVENT Event, VOID *Context) {
  if (Event == nullptr || Context == nullptr) return;
  *static_cast<BOOLEAN *>(Context) = TRUE;
}

EFI_STATUS EFIAPI TcpIoOpenChild(EFI_HANDLE Image, EFI_HANDLE Controller, UINT8 TcpVersion,
                                 TCP_IO_CONFIG_DATA *ConfigData, TCP_IO *TcpIo) {
  if (Image == nullptr || Controller == nullptr || ConfigData == nullptr || TcpIo == nullptr ||
      (TcpVersion != TCP_VERSION_4 && TcpVersion != TCP_VERSION_6)) {
    return EFI_INVALID_PARAMETER;
  }
  // The cleanup below and TcpIoCloseChild recognise what was never made by its null pointer, so
  // the record starts at zero. A record that still holds an open child must not be passed in,
  // since its handles would be lost.
  MemClear(TcpIo, sizeof(*TcpIo));
  TcpIo->TcpVersion = TcpVersion;
  TcpIo->Image = Image;
  TcpIo->Controller = Controller;
  EFI_STATUS Status = ServiceChildCreate(Controller, Image, ServiceBindingGuid(TcpVersion), &TcpIo->Handle);
  if (EFI_ERROR(Status)) return Status;
  bool Opened = false;
  // Runs on each error return from here on and takes the steps back in reverse order. The cleared
  // Handle makes a later TcpIoCloseChild on the failed record return at once.
  zorn::ScopeExit Undo([&] {
    // The protocol is closed only if the open succeeded, and before the child that carries it is
    // destroyed.
    if (Opened) gBS->CloseProtocol(TcpIo->Handle, ProtocolGuid(TcpVersion), Image, Controller);
    ServiceChildDestroy(Controller, Image, ServiceBindingGuid(TcpVersion), TcpIo->Handle);
    TcpIo->Handle = nullptr;
    TcpIo->Tcp = nullptr;
  });
  Status = gBS->OpenProtocol(TcpIo->Handle, ProtocolGuid(TcpVersion), &TcpIo->Tcp, Image, Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status) || TcpIo->Tcp == nullptr) return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  Opened = true;

  EFI_TCP4_OPTION Option;
  MemClear(&Option, sizeof(Option));
  Option.ReceiveBufferSize = TCP_IO_BUFFER_SIZE;
  Option.SendBufferSize = TCP_IO_BUFFER_SIZE;
  Option.DataRetries = 6;
  Option.KeepAliveProbes = 4;
  Option.EnableWindowScaling = TRUE;
  if (TcpVersion == TCP_VERSION_4) {
    Status = ConfigureV4(TcpIo, ConfigData->Tcp4IoConfigData, &Option);
  } else {
    Status = ConfigureV6(TcpIo, ConfigData->Tcp6IoConfigData, reinterpret_cast<EFI_TCP6_OPTION *>(&Option));
  }
  if (EFI_ERROR(Status)) return Status;

  // Pairs each token with its flag, so that creation and cleanup go through the same list.
  struct {
    TCP_IO_COMPLETION_TOKEN *Token;
    BOOLEAN *Done;
  } const Tokens[] = {{&TcpIo->ConnToken.CompletionToken, &TcpIo->IsConnDone},
                      {&TcpIo->TxToken.CompletionToken, &TcpIo->IsTxDone},
                      {&TcpIo->RxToken.CompletionToken, &TcpIo->IsRxDone},
                      {&TcpIo->CloseToken.CompletionToken, &TcpIo->IsCloseDone},
                      {&TcpIo->ListenToken.CompletionToken, &TcpIo->IsListenDone}};
  for (const auto &Entry : Tokens) {
    Status =
        gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, TcpIoCommonNotify, Entry.Done, &Entry.Token->Event);
    if (EFI_ERROR(Status)) {
      for (const auto &Made : Tokens) {
        // Events after the failing one are still null from the initial clear. If the third
        // creation fails, the first two are closed and the rest skipped.
        if (Made.Token->Event != nullptr) gBS->CloseEvent(Made.Token->Event);
        Made.Token->Event = nullptr;
      }
      if (IsV4(TcpIo)) {
        // Configuring with null resets the instance; Undo then closes the protocol and destroys
        // the child.
        Tcp4(TcpIo)->Configure(Tcp4(TcpIo), nullptr);
      } else {
        Tcp6(TcpIo)->Configure(Tcp6(TcpIo), nullptr);
      }
      return Status;
    }
  }
  // One fragment: each receive names the unfilled rest of one block.
  TcpIo->RxToken.Packet.RxData =
      static_cast<EFI_TCP4_RECEIVE_DATA *>(PoolAllocZeroed(sizeof(EFI_TCP4_RECEIVE_DATA)));
  if (TcpIo->RxToken.Packet.RxData == nullptr) {
    for (const auto &Made : Tokens) {
      // All five events exist by now, so no null check is needed.
      gBS->CloseEvent(Made.Token->Event);
      Made.Token->Event = nullptr;
    }
    if (IsV4(TcpIo)) {
      Tcp4(TcpIo)->Configure(Tcp4(TcpIo), nullptr);
    } else {
      Tcp6(TcpIo)->Configure(Tcp6(TcpIo), nullptr);
    }
    return EFI_OUT_OF_RESOURCES;
  }
  // From here the child belongs to the caller, who releases it with TcpIoCloseChild.
  Undo.dismiss();
  return EFI_SUCCESS;
}

VOID EFIAPI TcpIoCloseChild(TCP_IO *TcpIo) {
  // A null Handle marks a record that failed to open or is already closed, so a second close does
  // nothing.
  if (TcpIo == nullptr || TcpIo->Handle == nullptr ||
      (TcpIo->TcpVersion != TCP_VERSION_4 && TcpIo->TcpVersion != TCP_VERSION_6)) {
    return;
  }
  TCP_IO_COMPLETION_TOKEN *Tokens[] = {&TcpIo->ConnToken.CompletionToken, &TcpIo->TxToken.CompletionToken,
                                       &TcpIo->RxToken.CompletionToken, &TcpIo->CloseToken.CompletionToken,
                                       &TcpIo->ListenToken.CompletionToken};
  if (TcpIo->Tcp != nullptr) {
    // Nothing may complete into the records once they are gone.
    Cancel(TcpIo, nullptr);
  }
  for (TCP_IO_COMPLETION_TOKEN *Token : Tokens) {
    // Closed only after the cancel, because a token that completes signals its event.
    if (Token->Event != nullptr) gBS->CloseEvent(Token->Event);
    Token->Event = nullptr;
  }
  if (TcpIo->RxToken.Packet.RxData != nullptr) PoolFree(TcpIo->RxToken.Packet.RxData);
  TcpIo->RxToken.Packet.RxData = nullptr;
  if (TcpIo->Tcp != nullptr) {
    if (IsV4(TcpIo)) {
      Tcp4(TcpIo)->Configure(Tcp4(TcpIo), nullptr);
    } else {
      Tcp6(TcpIo)->Configure(Tcp6(TcpIo), nullptr);
    }
    // The agent and controller handles must be those used for the open, or the firmware would not
    // find the entry to close.
    gBS->CloseProtocol(TcpIo->Handle, ProtocolGuid(TcpIo->TcpVersion), TcpIo->Image, TcpIo->Controller);
  }
  TcpIo->Tcp = nullptr;
  TcpIo->AcceptedTcp = nullptr;
  // The child goes last, once its protocol is no longer held open.
  ServiceChildDestroy(TcpIo->Controller, TcpIo->Image, ServiceBindingGuid(TcpIo->TcpVersion), TcpIo->Handle);
  TcpIo->Handle = nullptr;
}

EFI_STATUS EFIAPI TcpIoConnectActive(TCP_IO *TcpIo, EFI_EVENT TimeoutEvent) {
  if (TcpIo == nullptr || TcpIo->Tcp == nullptr) return EFI_INVALID_PARAMETER;
  if (TcpIo->TcpVersion != TCP_VERSION_4 && TcpIo->TcpVersion != TCP_VERSION_6) return EFI_UNSUPPORTED;
  // Cleared before the request starts, because the token may complete inside Connect; clearing it
  // afterwards could erase that completion.
  TcpIo->IsConnDone = FALSE;
  EFI_STATUS Status;
  if (IsV4(TcpIo)) {
    Status =
        Tcp4(TcpIo)->Connect(Tcp4(TcpIo), reinterpret_cast<EFI_TCP4_CONNECTION_TOKEN *>(&TcpIo->ConnToken));
  } else {
    Status =
        Tcp6(TcpIo)->Connect(Tcp6(TcpIo), reinterpret_cast<EFI_TCP6_CONNECTION_TOKEN *>(&TcpIo->ConnToken));
  }
  // A refused request never signals its token, so waiting for it would not end. After a successful
  // start, a null TimeoutEvent waits without limit.
  if (EFI_ERROR(Status)) return Status;
  return WaitForToken(TcpIo, &TcpIo->IsConnDone, &TcpIo->ConnToken.CompletionToken, TimeoutEvent);
}

VOID EFIAPI TcpIoAbortConnection(TCP_IO *TcpIo) {
  if (TcpIo == nullptr || TcpIo->Tcp == nullptr) return;
  if (TcpIo->TcpVersion != TCP_VERSION_4 && TcpIo->TcpVersion != TCP_VERSION_6) return;
  TcpIo->IsCloseDone = FALSE;
  // Asks for a reset of the connection instead of an orderly close.
  TcpIo->CloseToken.AbortOnClose = TRUE;
  EFI_STATUS Status;
  if (IsV4(TcpIo)) {
    Status = Tcp4(TcpIo)->Close(Tcp4(TcpIo), reinterpret_cast<EFI_TCP4_CLOSE_TOKEN *>(&TcpIo->CloseToken));
  } else {
    Status = Tcp6(TcpIo)->Close(Tcp6(TcpIo), reinterpret_cast<EFI_TCP6_CLOSE_TOKEN *>(&TcpIo->CloseToken));
  }
  if (EFI_ERROR(Status)) return;  // nothing to close: nothing will complete
  while (!TcpIo->IsCloseDone) Poll(TcpIo);
  TcpIo->IsCloseDone = FALSE;
}

EFI_STATUS EFIAPI TcpIoSendPacket(TCP_IO *TcpIo, NetBuffer *Packet) {
  if (TcpIo == nullptr || TcpIo->Tcp == nullptr || Packet == nullptr) return EFI_INVALID_PARAMETER;
  if (TcpIo->TcpVersion != TCP_VERSION_4 && TcpIo->TcpVersion != TCP_VERSION_6) return EFI_UNSUPPORTED;
  UINT32 Blocks = Packet->BlockOpNum;
  // The structure ends in a fragment table, so its size is the table's offset plus one entry per
  // block: three blocks take three entries. An empty packet still gets room for one.
  UINTN Size = offsetof(EFI_TCP4_TRANSMIT_DATA, FragmentTable) +
               (Blocks == 0 ? 1 : Blocks) * sizeof(EFI_TCP4_FRAGMENT_DATA);
  // The service reads this record until the token completes, so it must live through the wait
  // below; it is freed on return.
  zorn::PoolPtr<EFI_TCP4_TRANSMIT_DATA> Tx(PoolAllocZeroed(Size));
  if (Tx.get() == nullptr) return EFI_OUT_OF_RESOURCES;
  Tx->Push = TRUE;
  Tx->Urgent = FALSE;
  Tx->DataLength = Packet->TotalSize;
  // Goes in as the capacity of the table and comes back as the number of entries written.
  UINT32 Count = Blocks;
  EFI_STATUS Status =
      PacketBufferToFragments(Packet, reinterpret_cast<NetFragment *>(Tx->FragmentTable), &Count);
  if (EFI_ERROR(Status)) return Status;
  Tx->FragmentCount = Count;
  static_assert(sizeof(NetFragment) == sizeof(EFI_TCP4_FRAGMENT_DATA));
  TcpIo->TxToken.Packet.TxData = Tx.get();
  TcpIo->IsTxDone = FALSE;
  if (IsV4(TcpIo)) {
    Status = Tcp4(TcpIo)->Transmit(Tcp4(TcpIo), reinterpret_cast<EFI_TCP4_IO_TOKEN *>(&TcpIo->TxToken));
  } else {
    Status = Tcp6(TcpIo)->Transmit(Tcp6(TcpIo), reinterpret_cast<EFI_TCP6_IO_TOKEN *>(&TcpIo->TxToken));
  }
  if (!EFI_ERROR(Status)) {
    // No timer is passed, so the call returns only after the service is done with the packet's
    // memory.
    Status = WaitForToken(TcpIo, &TcpIo->IsTxDone, &TcpIo->TxToken.CompletionToken, nullptr);
  }
  // The record is freed when the function returns, so the token must not keep pointing to it.
  TcpIo->TxToken.Packet.TxData = nullptr;
  return Status;
}

EFI_STATUS EFIAPI TcpIoReceivePacket(TCP_IO *TcpIo, NetBuffer *Packet, BOOLEAN AsyncMode,
                                     EFI_EVENT TimeoutEvent) {
  if (TcpIo == nullptr || TcpIo->Tcp == nullptr || Packet == nullptr ||
      TcpIo->RxToken.Packet.RxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (TcpIo->TcpVersion != TCP_VERSION_4 && TcpIo->TcpVersion != TCP_VERSION_6) return EFI_UNSUPPORTED;
  UINT32 Count = Packet->BlockOpNum;
  // An empty packet still allocates one entry, so that a null result means only that memory ran
  // out.
  zorn::PoolPtr<NetFragment[]> Fragments(PoolAllocZeroed((Count == 0 ? 1 : Count) * sizeof(NetFragment)));
  if (Fragments.get() == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = PacketBufferToFragments(Packet, Fragments.get(), &Count);
  if (EFI_ERROR(Status)) return Status;
  EFI_TCP4_RECEIVE_DATA *Rx = TcpIo->RxToken.Packet.RxData;
  for (UINT32 Index = 0; Index < Count; Index++) {
    UINT32 Filled = 0;
    // One receive may bring less than was asked for, so a block is filled in rounds. If 10 of 40
    // bytes arrive, the next round asks for 30 at offset 10. A block of length zero is passed
    // over.
    while (Filled < Fragments[Index].Len) {
      UINT32 Want = Fragments[Index].Len - Filled;
      Rx->UrgentFlag = FALSE;
      // Set anew for every round, because the service overwrites DataLength with the number of
      // bytes it delivered.
      Rx->DataLength = Want;
      Rx->FragmentCount = 1;
      Rx->FragmentTable[0].FragmentLength = Want;
      Rx->FragmentTable[0].FragmentBuffer = Fragments[Index].Bulk + Filled;
      TcpIo->IsRxDone = FALSE;
      if (IsV4(TcpIo)) {
        Status = Tcp4(TcpIo)->Receive(Tcp4(TcpIo), reinterpret_cast<EFI_TCP4_IO_TOKEN *>(&TcpIo->RxToken));
      } else {
        Status = Tcp6(TcpIo)->Receive(Tcp6(TcpIo), reinterpret_cast<EFI_TCP6_IO_TOKEN *>(&TcpIo->RxToken));
      }
      if (EFI_ERROR(Status)) return Status;
      Status = WaitForToken(TcpIo, &TcpIo->IsRxDone, &TcpIo->RxToken.CompletionToken, TimeoutEvent);
      // Bytes received before the error stay in the packet, but the caller is not told how many
      // there are.
      if (EFI_ERROR(Status)) return Status;
      // A service reporting more than it was offered would move the cursor past the block,
      // and one reporting nothing would keep this loop going for ever.
      UINT32 Got = Rx->DataLength;
      if (Got == 0 || Got > Want) return EFI_DEVICE_ERROR;
      Filled += Got;
    }
  }
  return EFI_SUCCESS;
}

}  // extern "C"
