// "ping": ICMP echo requests to one host through an IPv4 child of the IPv4 driver (or,
// with -_ip6, ICMPv6 echo requests through an IPv6 child of another image's IPv6
// service), each reply and time-out reported, then a summary. Round-trip times come
// from a 1-ms periodic timer whose real period is measured first.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/Ip4.h>
#include <Protocol/Ip4Config2.h>
#include <Protocol/Ip6.h>
#include <Protocol/Ip6Config.h>
#include <Protocol/ServiceBinding.h>

#include "Network1Commands.h"

namespace {

// Sends ICMP echo requests to one address and reports replies, time-outs and a summary.
// RunCommandPing checks the arguments and fills a PingContext, PingChooseDevice finds the device,
// and PingRunWith creates an IP child, posts a receive, measures the timer and sends the first
// request. After that PingTimerTick sends once a second and expires old requests while
// PingReplyArrived matches replies. Both work on the pending list and counters of the context, and
// the main loop polls until Status leaves EFI_NOT_READY. PingRun owns the context and undoes the
// set-up on each return path.
CONST CHAR16 kName[] = u"ping";

CONST ShellOptionSpec kOptions[] = {{u"-l", OptionValue},  {u"-n", OptionValue},   {u"-s", OptionValue},
                                    {u"-_s", OptionValue}, {u"-_ip6", OptionFlag}, {nullptr, OptionTableEnd}};

// One token record serves both versions: the IPv4 and IPv6 completion tokens have the
// same layout (event, status, packet pointer), only the packets differ.
static_assert(sizeof(EFI_IP4_COMPLETION_TOKEN) == sizeof(EFI_IP6_COMPLETION_TOKEN));
static_assert(offsetof(EFI_IP4_COMPLETION_TOKEN, Packet) == offsetof(EFI_IP6_COMPLETION_TOKEN, Packet));

// Lets the timer and reply callbacks check the context they are handed before they use it.
constexpr UINT32 kPingSignature = SIGNATURE_32('P', 'i', 'n', 'g');
// The upper limit keeps the count within the 16-bit SentCount, DoneCount and sequence number.
constexpr UINT32 kDefaultCount = 10, kMaxCount = 10000;
// The lower limit leaves four payload bytes behind the 12-byte echo header; the checksum step in
// PingTransmitNext reads that far.
constexpr UINT32 kDefaultSize = 16, kMinSize = 16, kMaxSize = 32768;
constexpr UINT64 kTimeoutMs = 5000;
constexpr UINT64 kOneMs = 10000;  // 100-ns units
constexpr UINT64 kOneSecond = 10000000;
// The echo header a reply is matched by: type, code, checksum, id, sequence, stamp.
constexpr UINT32 kEchoHeaderSize = 12;

#pragma pack(push, 1)
// Packed because it is laid over the message bytes as they travel. Identifier stays zero in
// requests. TimeStamp is the tick count at sending, which the reply brings back.
struct IcmpEchoMessage {
  UINT8 Type;
  UINT8 Code;
  UINT16 Checksum;
  UINT16 Identifier;
  UINT16 SequenceNumber;
  UINT32 TimeStamp;
};
#pragma pack(pop)
static_assert(sizeof(IcmpEchoMessage) == kEchoHeaderSize);

// A request that waits in the pending list until it is answered, expires or is cancelled. The
// number and stamp repeat what the message carries, so a reply is matched without reading the
// message again.
struct PingRequestRecord {
  PingRequestRecord *Next;
  UINT16 SequenceNumber;
  UINT32 TimeStamp;
  EFI_IP4_COMPLETION_TOKEN *Token;
};

struct PingContext {
  UINT32 Signature;
  EFI_HANDLE NicHandle;
  EFI_HANDLE IpChildHandle;
  EFI_EVENT SendTimer;
  UINT32 MsPerTick;
  // Counted up by PingMsTick at TPL_NOTIFY while other code reads it, hence volatile. It counts
  // ticks, not milliseconds; ElapsedMs converts.
  volatile UINT32 TickCount;
  EFI_EVENT TickTimer;
  // EFI_NOT_READY while the run goes on; a callback ends the main loop by writing another value.
  volatile EFI_STATUS Status;
  // The newest request is at the head, an order on which PingTimerTick relies.
  PingRequestRecord *PendingList;
  // Answered and timed-out requests together; less TimeoutCount it is the number of replies.
  UINT16 DoneCount;
  UINT16 SentCount;
  UINT64 RttTotal, RttLowest, RttHighest;
  UINT32 RequestCount;
  UINT32 BufferSize;
  UINT32 IpChoice;  // 1 IPv4, 2 IPv6
  // The child's members, so that one path drives both versions.
  struct {
    EFI_STATUS (*Transmit)(VOID *Ip, EFI_IP4_COMPLETION_TOKEN *Token);
    EFI_STATUS (*Receive)(VOID *Ip, EFI_IP4_COMPLETION_TOKEN *Token);
    EFI_STATUS (*Cancel)(VOID *Ip, EFI_IP4_COMPLETION_TOKEN *Token);
    EFI_STATUS (*Poll)(VOID *Ip);
  } ProtocolPointers;
  VOID *IpProtocol;  // the child's interface, IPv4 or IPv6
  // IPv4 uses the first four bytes of each address array. A source of zeros means that none was
  // given.
  UINT8 SourceAddress[16];
  UINT8 DestinationAddress[16];
  EFI_IP4_COMPLETION_TOKEN ReceiveToken;
  UINT16 TimeoutCount;
};

// Both texts point into the parsed argument list, so they are valid while RunCommandPing holds it.
CONST CHAR16 *mPingTargetText = nullptr;
CONST CHAR16 *mPingSourceText = nullptr;

// The sum is folded to 16 bits but not complemented, so that partial sums can be added. Bytes pair
// up low byte first, and an odd last byte counts as a low one. FF FF 01 00 gives 0xFFFF + 0x0001 =
// 0x10000, which folds to 1.
UINT16 IcmpChecksumPartial(CONST VOID *Buffer, UINTN Length) {
  CONST UINT8 *Bytes = static_cast<CONST UINT8 *>(Buffer);
  UINT32 Sum = 0;
  for (UINTN I = 0; I + 1 < Length; I += 2) Sum += (UINT32)Bytes[I] | (UINT32)Bytes[I + 1] << 8;
  if ((Length & 1) != 0) Sum += Bytes[Length - 1];
  Sum = (Sum >> 16) + (Sum & 0xFFFF);
  // The first fold can carry again: 0x1FFFF gives 1 + 0xFFFF = 0x10000, which this one brings to
  // 1. The largest message adds 16384 words of at most 0xFFFF, which fits the 32-bit sum.
  Sum = (Sum >> 16) + (Sum & 0xFFFF);
  return (UINT16)Sum;
}

VOID EFIAPI PingMsTick(EFI_EVENT, VOID *Counter) {
  volatile UINT32 *Ticks = static_cast<volatile UINT32 *>(Counter);
  *Ticks = *Ticks + 1;
}

// Nothing to do on completion: PingTimerTick reads the outcome from the token's Status.
VOID EFIAPI PingSentNotify(EFI_EVENT, VOID *) {}

EFI_STATUS Ip4Transmit(VOID *Ip, EFI_IP4_COMPLETION_TOKEN *Token) {
  return static_cast<EFI_IP4_PROTOCOL *>(Ip)->Transmit(static_cast<EFI_IP4_PROTOCOL *>(Ip), Token);
}
EFI_STATUS Ip4Receive(VOID *Ip, EFI_IP4_COMPLETION_TOKEN *Token) {
  return static_cast<EFI_IP4_PROTOCOL *>(Ip)->Receive(static_cast<EFI_IP4_PROTOCOL *>(Ip), Token);
}
EFI_STATUS Ip4Cancel(VOID *Ip, EFI_IP4_COMPLETION_TOKEN *Token) {
  return static_cast<EFI_IP4_PROTOCOL *>(Ip)->Cancel(static_cast<EFI_IP4_PROTOCOL *>(Ip), Token);
}
EFI_STATUS Ip4Poll(VOID *Ip) {
  return static_cast<EFI_IP4_PROTOCOL *>(Ip)->Poll(static_cast<EFI_IP4_PROTOCOL *>(Ip));
}
EFI_IP6_COMPLETION_TOKEN *AsIp6(EFI_IP4_COMPLETION_TOKEN *Token) {
  return reinterpret_cast<EFI_IP6_COMPLETION_TOKEN *>(Token);
}
EFI_STATUS Ip6Transmit(VOID *Ip, EFI_IP4_COMPLETION_TOKEN *Token) {
  return static_cast<EFI_IP6_PROTOCOL *>(Ip)->Transmit(static_cast<EFI_IP6_PROTOCOL *>(Ip), AsIp6(Token));
}
EFI_STATUS Ip6Receive(VOID *Ip, EFI_IP4_COMPLETION_TOKEN *Token) {
  return static_cast<EFI_IP6_PROTOCOL *>(Ip)->Receive(static_cast<EFI_IP6_PROTOCOL *>(Ip), AsIp6(Token));
}
EFI_STATUS Ip6Cancel(VOID *Ip, EFI_IP4_COMPLETION_TOKEN *Token) {
  return static_cast<EFI_IP6_PROTOCOL *>(Ip)->Cancel(static_cast<EFI_IP6_PROTOCOL *>(Ip), AsIp6(Token));
}
EFI_STATUS Ip6Poll(VOID *Ip) {
  return static_cast<EFI_IP6_PROTOCOL *>(Ip)->Poll(static_cast<EFI_IP6_PROTOCOL *>(Ip));
}

// Accepts null and half-built requests, so that the failure paths of PingTransmitNext can pass
// what they have. IpChoice tells which layout the transmit data has. A request must be off the
// pending list before it comes here.
VOID PingReleaseRequest(PingRequestRecord *Request, UINT32 IpChoice) {
  if (Request == nullptr) return;
  if (EFI_IP4_COMPLETION_TOKEN *Token = Request->Token) {
    if (Token->Event != nullptr) gBS->CloseEvent(Token->Event);
    if (IpChoice == 2) {
      if (EFI_IP6_TRANSMIT_DATA *Tx = AsIp6(Token)->Packet.TxData) {
        if (Tx->OverrideData != nullptr) PoolFree(Tx->OverrideData);
        if (Tx->ExtHdrs != nullptr) PoolFree(Tx->ExtHdrs);
        for (UINT32 F = 0; F < Tx->FragmentCount; F++)
          if (Tx->FragmentTable[F].FragmentBuffer != nullptr) PoolFree(Tx->FragmentTable[F].FragmentBuffer);
        PoolFree(Tx);
      }
    } else if (EFI_IP4_TRANSMIT_DATA *Tx = Token->Packet.TxData) {
      if (Tx->OverrideData != nullptr) PoolFree(Tx->OverrideData);
      for (UINT32 F = 0; F < Tx->FragmentCount; F++)
        if (Tx->FragmentTable[F].FragmentBuffer != nullptr) PoolFree(Tx->FragmentTable[F].FragmentBuffer);
      PoolFree(Tx);
    }
    PoolFree(Token);
  }
  PoolFree(Request);
}

// Walks the links rather than the records, so the head and a later record are unlinked the same
// way. The request is not freed, and one that is not listed changes nothing.
VOID PendingRemove(PingContext *Private, PingRequestRecord *Request) {
  for (PingRequestRecord **At = &Private->PendingList; *At != nullptr; At = &(*At)->Next) {
    if (*At == Request) {
      *At = Request->Next;
      return;
    }
  }
}

UINT64 ElapsedMs(PingContext *Private, UINT32 Since) {
  // Read once, so that the test and the subtraction see the same count. A count below Since gives
  // 0 instead of a huge unsigned difference. At 10 ms per tick, 25 ticks are 250 ms.
  UINT32 Now = Private->TickCount;
  return Now < Since ? 0 : (UINT64)(Now - Since) * Private->MsPerTick;
}

// Builds one request, lists it as pending and hands it to the child. SentCount rises on success
// alone, so a send that failed is tried again with the same sequence number at a later tick.
EFI_STATUS PingTransmitNext(PingContext *Private) {
  auto *Request = static_cast<PingRequestRecord *>(PoolAllocZeroed(sizeof(PingRequestRecord)));
  if (Request == nullptr) return EFI_OUT_OF_RESOURCES;
  Request->TimeStamp = Private->TickCount;
  Request->SequenceNumber = (UINT16)(Private->SentCount + 1);
  Request->Token = static_cast<EFI_IP4_COMPLETION_TOKEN *>(PoolAllocZeroed(sizeof(EFI_IP4_COMPLETION_TOKEN)));
  BOOLEAN Ip6 = Private->IpChoice == 2;
  // The message and the transmit data are the token's once both exist; until then they
  // are held here.
  zorn::PoolPtr<UINT8> OwnedMessage(static_cast<UINT8 *>(PoolAllocZeroed(Private->BufferSize)));
  zorn::PoolPtr<UINT8> OwnedTx(static_cast<UINT8 *>(
      PoolAllocZeroed(Ip6 ? sizeof(EFI_IP6_TRANSMIT_DATA) : sizeof(EFI_IP4_TRANSMIT_DATA))));
  if (Request->Token == nullptr || !OwnedMessage || !OwnedTx) {
    // Frees the record and its token; the message and transmit data still belong to the two local
    // owners.
    PingReleaseRequest(Request, Private->IpChoice);
    return EFI_OUT_OF_RESOURCES;
  }
  // The two buffers are unguarded from here until they hang on the token, so no return may come
  // before TxData is set in the branch below.
  UINT8 *Message = OwnedMessage.release();
  VOID *Tx = OwnedTx.release();
  auto *Echo = reinterpret_cast<IcmpEchoMessage *>(Message);
  Echo->Code = 0;
  Echo->SequenceNumber = Request->SequenceNumber;
  if (Ip6) {
    // The IPv6 layer fills the checksum (it covers the addresses of the header); the
    // child already knows the destination.
    Echo->Type = 128;
    Echo->TimeStamp = Request->TimeStamp;
    auto *Tx6 = static_cast<EFI_IP6_TRANSMIT_DATA *>(Tx);
    Tx6->DataLength = Private->BufferSize;
    Tx6->FragmentCount = 1;
    Tx6->FragmentTable[0].FragmentLength = Private->BufferSize;
    Tx6->FragmentTable[0].FragmentBuffer = Message;
    AsIp6(Request->Token)->Packet.TxData = Tx6;
  } else {
    Echo->Type = 8;
    // Checksum of the message with the stamp still zero, then the stamp's part added.
    UINT32 Sum = IcmpChecksumPartial(Message, Private->BufferSize);
    Echo->TimeStamp = Request->TimeStamp;
    // Covers the stamp and the four zero payload bytes behind it, which add nothing. For request 1
    // with stamp 1000 the first sum is 0x0008 + 0x0001 = 9, the stamp adds 0x03E8, and the
    // complement of 0x03F1 is 0xFC0E.
    Sum += IcmpChecksumPartial(&Echo->TimeStamp, 8);
    // One fold is enough: two folded sums reach at most 0x1FFFE, which becomes 0xFFFF.
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
    Echo->Checksum = (UINT16)~Sum;
    auto *Tx4 = static_cast<EFI_IP4_TRANSMIT_DATA *>(Tx);
    // The IPv4 child is configured without a destination, so each packet names it.
    MemCopy(&Tx4->DestinationAddress, Private->DestinationAddress, 4);
    Tx4->TotalDataLength = Private->BufferSize;
    Tx4->FragmentCount = 1;
    Tx4->FragmentTable[0].FragmentLength = Private->BufferSize;
    Tx4->FragmentTable[0].FragmentBuffer = Message;
    Request->Token->Packet.TxData = Tx4;
  }
  // Stays an error until the driver completes the token, by which PingTimerTick knows whether it
  // still has to cancel.
  Request->Token->Status = EFI_ABORTED;
  EFI_STATUS Status =
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PingSentNotify, nullptr, &Request->Token->Event);
  if (EFI_ERROR(Status)) {
    PingReleaseRequest(Request, Private->IpChoice);
    return EFI_OUT_OF_RESOURCES;
  }
  // Listed before the transmit, so that a reply arriving during the call finds its request; a
  // failed transmit takes it off again.
  Request->Next = Private->PendingList;
  Private->PendingList = Request;
  Status = Private->ProtocolPointers.Transmit(Private->IpProtocol, Request->Token);
  if (EFI_ERROR(Status)) {
    PendingRemove(Private, Request);
    PingReleaseRequest(Request, Private->IpChoice);
    return Status;
  }
  Private->SentCount++;
  return EFI_SUCCESS;
}

VOID EFIAPI PingTimerTick(EFI_EVENT, VOID *Context) {
  auto *Private = static_cast<PingContext *>(Context);
  if (Private->Signature != kPingSignature) {
    Private->Status = EFI_NOT_FOUND;
    return;
  }
  if (Private->SentCount < Private->RequestCount) {
    // No message while nothing has been sent: PingRunWith lets the first send fail with
    // EFI_NOT_READY and leaves the retry to this tick.
    if (EFI_ERROR(PingTransmitNext(Private)) && Private->SentCount != 0)
      PrintHiiMessage(-1, -1, nullptr, STR_PING_SEND_REQUEST, mNetwork1HiiHandle,
                      (UINTN)Private->SentCount + 1);
  }
  // Oldest first: the list holds the newest at its head.
  for (;;) {
    PingRequestRecord *Oldest = nullptr;
    // The last match is the one farthest from the head and so the oldest. The outer loop takes one
    // request at a time until none is over the limit; at exactly 5000 ms a request still waits.
    for (PingRequestRecord *R = Private->PendingList; R != nullptr; R = R->Next)
      if (ElapsedMs(Private, R->TimeStamp) > kTimeoutMs) Oldest = R;
    if (Oldest == nullptr) break;
    // An error status means that the driver has not completed the token, so it has to give it up
    // before the token is freed.
    if (EFI_ERROR(Oldest->Token->Status))
      Private->ProtocolPointers.Cancel(Private->IpProtocol, Oldest->Token);
    PrintHiiMessage(-1, -1, nullptr, STR_PING_TIMEOUT, mNetwork1HiiHandle, (UINTN)Oldest->SequenceNumber);
    PendingRemove(Private, Oldest);
    PingReleaseRequest(Oldest, Private->IpChoice);
    Private->DoneCount++;
    Private->TimeoutCount++;
    // Nothing is open and nothing is left to send, so the time-out ends the run. Otherwise a later
    // reply or tick does.
    if (Private->PendingList == nullptr && Private->SentCount == Private->RequestCount)
      Private->Status = EFI_TIMEOUT;
  }
}

BOOLEAN IsMulticast4(CONST UINT8 *Address) {
  return Address[0] >= 224 && Address[0] <= 239;
}

// Copies the echo header out of a fragment table, so that a first fragment shorter than
// the header is never read past; the bytes copied (short of the header: ignore it).
template <typename Fragment>
UINT32 CopyEchoHeader(CONST Fragment *Table, UINT32 Count, IcmpEchoMessage *Reply) {
  UINT32 Copied = 0;
  for (UINT32 F = 0; F < Count && Copied < kEchoHeaderSize; F++) {
    // Fragments of 8 and 20 bytes give 8 and then 4, which completes the 12-byte header.
    UINT32 Take = Table[F].FragmentLength;
    if (Take > kEchoHeaderSize - Copied) Take = kEchoHeaderSize - Copied;
    if (Table[F].FragmentBuffer == nullptr) break;
    MemCopy(reinterpret_cast<UINT8 *>(Reply) + Copied, Table[F].FragmentBuffer, Take);
    Copied += Take;
  }
  return Copied;
}

// Takes one received packet and posts the token again for the next. A packet that does not match
// is given back uncounted, and the request it might have seemed to answer goes on waiting.
VOID EFIAPI PingReplyArrived(EFI_EVENT, VOID *Context) {
  auto *Private = static_cast<PingContext *>(Context);
  if (Private == nullptr || Private->Status == EFI_ABORTED || Private->Signature != kPingSignature) return;
  // A cancelled receive signals the event as well, with no packet attached.
  if (Private->ReceiveToken.Packet.RxData == nullptr) return;
  BOOLEAN Ip6 = Private->IpChoice == 2;
  EFI_IP4_RECEIVE_DATA *Rx4 = Ip6 ? nullptr : Private->ReceiveToken.Packet.RxData;
  EFI_IP6_RECEIVE_DATA *Rx6 = Ip6 ? AsIp6(&Private->ReceiveToken)->Packet.RxData : nullptr;

  IcmpEchoMessage Reply = {};
  UINT32 Copied = Ip6 ? CopyEchoHeader(Rx6->FragmentTable, Rx6->FragmentCount, &Reply)
                      : CopyEchoHeader(Rx4->FragmentTable, Rx4->FragmentCount, &Reply);
  UINT32 DataLength = Ip6 ? Rx6->DataLength : Rx4->DataLength;
  // The IP header is read below just when this holds, so a short packet or one without a header
  // goes straight to the recycling step.
  BOOLEAN Matches = Copied == kEchoHeaderSize && DataLength >= kEchoHeaderSize &&
                    (Ip6 ? Rx6->Header != nullptr : Rx4->Header != nullptr);
  UINTN HopLimit = 0;
  if (Matches && Ip6) {
    HopLimit = Rx6->Header->HopLimit;
    if (Rx6->Header->NextHeader != 58 || Reply.Type != 129) Matches = FALSE;
    // A host answers a multicast request from its own address, so the sender is compared with the
    // destination for unicast alone. The IPv4 branch follows the same rule.
    if (Private->DestinationAddress[0] != 0xFF &&
        MemCompare(&Rx6->Header->SourceAddress, Private->DestinationAddress, 16) != 0)
      Matches = FALSE;
  } else if (Matches) {
    if (Reply.Type != 0) Matches = FALSE;
    if (!IsMulticast4(Private->DestinationAddress) &&
        MemCompare(&Rx4->Header->SourceAddress, Private->DestinationAddress, 4) != 0)
      Matches = FALSE;
  }
  // A reply returns the request's data, so its length has to equal the length that was sent.
  if (Matches && (Reply.Code != 0 || DataLength != Private->BufferSize)) Matches = FALSE;
  if (Matches) {
    for (PingRequestRecord *R = Private->PendingList; R != nullptr; R = R->Next) {
      // Sequence numbers start at 1 in each run, so the stamp helps to tell a late reply to an
      // earlier run from one to this run.
      if (R->SequenceNumber != Reply.SequenceNumber || R->TimeStamp != Reply.TimeStamp) continue;
      Private->DoneCount++;
      PendingRemove(Private, R);
      PingReleaseRequest(R, Private->IpChoice);
      UINT64 Rtt = ElapsedMs(Private, Reply.TimeStamp);
      Private->RttTotal += Rtt;
      if (Rtt < Private->RttLowest) Private->RttLowest = Rtt;
      if (Rtt > Private->RttHighest) Private->RttHighest = Rtt;
      // R is freed by now, so the values come from the local Reply. The time is known to one tick
      // and is printed as a range: 3 ticks of 10 ms give 30 and 40.
      PrintHiiMessage(-1, -1, nullptr, STR_PING_REPLY_INFO, mNetwork1HiiHandle, (UINTN)DataLength,
                      mPingTargetText, (UINTN)Reply.SequenceNumber, HopLimit, (UINTN)Rtt,
                      (UINTN)(Rtt + Private->MsPerTick));
      break;
    }
  }
  // Gives the packet's memory back to the driver, so it has to follow the last read through Rx4 or
  // Rx6.
  gBS->SignalEvent(Ip6 ? Rx6->RecycleSignal : Rx4->RecycleSignal);
  Private->ReceiveToken.Packet.RxData = nullptr;
  if (Private->DoneCount < Private->RequestCount) {
    Private->ReceiveToken.Status = EFI_ABORTED;
    EFI_STATUS Status = Private->ProtocolPointers.Receive(Private->IpProtocol, &Private->ReceiveToken);
    if (EFI_ERROR(Status)) {
      PrintHiiMessage(-1, -1, nullptr, STR_PING_RECEIVE, mNetwork1HiiHandle, Status);
      Private->Status = EFI_ABORTED;
    }
  } else {
    // DoneCount includes time-outs, so a reply to the last open request ends the run even if
    // earlier ones expired.
    Private->Status = EFI_SUCCESS;
  }
}

BOOLEAN IsZero4(CONST UINT8 *Address) {
  return Address[0] == 0 && Address[1] == 0 && Address[2] == 0 && Address[3] == 0;
}

BOOLEAN IsLinkLocal4(CONST UINT8 *Address) {
  return Address[0] == 169 && Address[1] == 254 && Address[2] >= 1 && Address[2] <= 254;
}

BOOLEAN IsZero6(CONST UINT8 *Address) {
  for (UINTN I = 0; I < 16; I++)
    if (Address[I] != 0) return FALSE;
  return TRUE;
}

// The device: media present (without a source), an address that is usable, or the one
// named by the source.
SHELL_STATUS PingChooseDevice(PingContext *Private, EFI_SERVICE_BINDING_PROTOCOL **Binding) {
  BOOLEAN Ip6 = Private->IpChoice == 2;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_GUID *Guid = Ip6 ? &gEfiIp6ServiceBindingProtocolGuid : &gEfiIp4ServiceBindingProtocolGuid;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, Guid, nullptr, &Count, &Handles)) || Count == 0) {
    if (Handles != nullptr) PoolFree(Handles);
    PrintHiiMessage(-1, -1, nullptr, STR_PING_NOSOURCE_INDOMAIN, mNetwork1HiiHandle, kName);
    return SHELL_ACCESS_DENIED;
  }
  zorn::PoolPtr<EFI_HANDLE> Owned(Handles);
  BOOLEAN NoSource = Ip6 ? IsZero6(Private->SourceAddress) : IsZero4(Private->SourceAddress);
  BOOLEAN LinkLocal =
      Ip6 ? Ip6AddressIsLinkLocal(reinterpret_cast<CONST EFI_IPv6_ADDRESS *>(Private->DestinationAddress))
          : IsLinkLocal4(Private->DestinationAddress);
  // A link-local address may exist on several links, so the user has to pick the link by naming a
  // source.
  if (NoSource && LinkLocal) {
    PrintHiiMessage(-1, -1, nullptr, STR_PING_INVALID_SOURCE, mNetwork1HiiHandle);
    return SHELL_INVALID_PARAMETER;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    if (NoSource) {
      EFI_STATUS Media = EFI_SUCCESS;
      // Without a source the device is chosen here, so one whose media is absent or unknown is
      // passed over. A named source is tried whatever its media state.
      if (EFI_ERROR(NetMediaPresentQuery(Handles[Index], 0, &Media)) || Media != EFI_SUCCESS) continue;
    }
    EFI_SERVICE_BINDING_PROTOCOL *Service = nullptr;
    VOID *Config = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], Guid, (VOID **)&Service)) ||
        EFI_ERROR(gBS->HandleProtocol(
            Handles[Index], Ip6 ? &gEfiIp6ConfigProtocolGuid : &gEfiIp4Config2ProtocolGuid, &Config)))
      return SHELL_ACCESS_DENIED;
    auto GetInfo = [&](UINTN *Size, VOID *Data) -> EFI_STATUS {
      if (Ip6) {
        auto *C6 = static_cast<EFI_IP6_CONFIG_PROTOCOL *>(Config);
        return C6->GetData(C6, Ip6ConfigDataTypeInterfaceInfo, Size, Data);
      }
      auto *C4 = static_cast<EFI_IP4_CONFIG2_PROTOCOL *>(Config);
      return C4->GetData(C4, Ip4Config2DataTypeInterfaceInfo, Size, Data);
    };
    UINTN Least = Ip6 ? sizeof(EFI_IP6_CONFIG_INTERFACE_INFO) : sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO);
    UINTN Size = 0;
    EFI_STATUS Status = GetInfo(&Size, nullptr);
    // An interface that has not started is skipped; the other unexpected answers end the search
    // with an error.
    if (Status == EFI_NOT_STARTED) continue;
    if (Status != EFI_BUFFER_TOO_SMALL || Size < Least) {
      // EFI_BUFFER_TOO_SMALL is the answer hoped for, so when the size is what failed the message
      // shows EFI_BAD_BUFFER_SIZE instead.
      PrintHiiMessage(-1, -1, nullptr, STR_PING_GETDATA, mNetwork1HiiHandle,
                      Status == EFI_BUFFER_TOO_SMALL ? EFI_BAD_BUFFER_SIZE : Status);
      return SHELL_ACCESS_DENIED;
    }
    zorn::PoolPtr<UINT8> Info(static_cast<UINT8 *>(PoolAllocZeroed(Size)));
    if (!Info) return SHELL_ACCESS_DENIED;
    Status = GetInfo(&Size, Info.get());
    if (EFI_ERROR(Status)) {
      PrintHiiMessage(-1, -1, nullptr, STR_PING_GETDATA, mNetwork1HiiHandle, Status);
      return SHELL_ACCESS_DENIED;
    }
    BOOLEAN Passes = FALSE;
    if (Ip6) {
      auto *Info6 = reinterpret_cast<EFI_IP6_CONFIG_INTERFACE_INFO *>(Info.get());
      // The address list lies in the buffer the interface filled; a list that does not
      // is taken as empty rather than read from elsewhere.
      UINTN Room = (Size - sizeof(*Info6)) / sizeof(EFI_IP6_ADDRESS_INFO);
      UINT32 Listed = Info6->AddressInfo == nullptr ? 0 : Info6->AddressInfoCount;
      if (Listed > Room) Listed = (UINT32)Room;
      for (UINT32 A = 0; A < Listed && !Passes; A++) {
        CONST UINT8 *Address = Info6->AddressInfo[A].Address.Addr;
        if (NoSource) {
          if (IsZero6(Address) || Ip6AddressIsLinkLocal(&Info6->AddressInfo[A].Address)) continue;
          // Kept for PingRunWith, which configures the IPv6 child with this address. The IPv4
          // child uses the device's default address and needs no copy.
          MemCopy(Private->SourceAddress, Address, 16);
          Passes = TRUE;
        } else {
          Passes = MemCompare(Address, Private->SourceAddress, 16) == 0;
        }
      }
    } else {
      CONST UINT8 *Station =
          reinterpret_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(Info.get())->StationAddress.Addr;
      Passes = NoSource ? (!IsZero4(Station) && !IsLinkLocal4(Station))
                        : MemCompare(Station, Private->SourceAddress, 4) == 0;
    }
    if (!Passes) continue;
    // ~PingRun looks up the service binding on this handle again to destroy the child.
    Private->NicHandle = Handles[Index];
    *Binding = Service;
    return SHELL_SUCCESS;
  }
  PrintHiiMessage(-1, -1, nullptr, STR_PING_NOSOURCE_INDOMAIN, mNetwork1HiiHandle, kName);
  return SHELL_ACCESS_DENIED;
}

// Measures how many milliseconds one tick of a 1-ms timer really takes (0: no timer).
UINT32 PingMeasureMsPerTick() {
  volatile UINT32 Counter = 0;
  EFI_EVENT Timer = nullptr;
  if (EFI_ERROR(
          gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, PingMsTick, (VOID *)&Counter, &Timer)))
    return 0;
  if (EFI_ERROR(gBS->SetTimer(Timer, TimerPeriodic, kOneMs))) {
    gBS->CloseEvent(Timer);
    return 0;
  }
  // Holds back callback-level events, such as an arriving reply, which would stretch the stalls.
  // The tick itself runs at TPL_NOTIFY and still gets through.
  EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  UINT32 Stalls = 0;
  // Ends with the counter at ten or more, so the division below does not meet zero. 100 stalls
  // over 10 ticks give 10 ms per tick, and 15 stalls give 1, as the fraction is dropped.
  while (Counter < 10) {
    gBS->Stall(1000);
    Stalls++;
  }
  gBS->RestoreTPL(Old);
  gBS->SetTimer(Timer, TimerCancel, 0);
  gBS->CloseEvent(Timer);
  // A timer that ran ahead of the stalls (a stall that took longer than asked, on a
  // loaded machine) measures below one: a tick is never taken as shorter than the
  // millisecond asked for, rather than refusing to ping at all.
  UINT32 PerTick = Stalls / Counter;
  return PerTick == 0 ? 1 : PerTick;
}

// Owns the context and what hangs on it. The destructor tests each part, so it also fits a run
// that stopped half-way through its set-up. Tokens are cancelled before their events are closed
// and before the child goes, and the context is freed last because the callbacks use it.
struct PingRun {
  PingContext *Private = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  ~PingRun() {
    if (Private == nullptr) return;
    while (PingRequestRecord *R = Private->PendingList) {
      // Off the list before the cancel, so that a callback running meanwhile does not find a
      // request about to be freed.
      Private->PendingList = R->Next;
      if (Private->IpProtocol != nullptr) Private->ProtocolPointers.Cancel(Private->IpProtocol, R->Token);
      PingReleaseRequest(R, Private->IpChoice);
    }
    if (Private->TickTimer != nullptr) {
      gBS->SetTimer(Private->TickTimer, TimerCancel, 0);
      gBS->CloseEvent(Private->TickTimer);
    }
    if (Private->SendTimer != nullptr) gBS->CloseEvent(Private->SendTimer);
    if (Private->ReceiveToken.Event != nullptr) {
      if (Private->IpProtocol != nullptr)
        Private->ProtocolPointers.Cancel(Private->IpProtocol, &Private->ReceiveToken);
      gBS->CloseEvent(Private->ReceiveToken.Event);
    }
    if (Private->IpChildHandle != nullptr) {
      BOOLEAN Ip6 = Private->IpChoice == 2;
      // IpProtocol is set once the protocol has been opened, so it also tells whether there is an
      // open to close.
      if (Private->IpProtocol != nullptr)
        gBS->CloseProtocol(Private->IpChildHandle, Ip6 ? &gEfiIp6ProtocolGuid : &gEfiIp4ProtocolGuid,
                           gImageHandle, Private->IpChildHandle);
      EFI_SERVICE_BINDING_PROTOCOL *Service = nullptr;
      if (gBS->HandleProtocol(Private->NicHandle,
                              Ip6 ? &gEfiIp6ServiceBindingProtocolGuid : &gEfiIp4ServiceBindingProtocolGuid,
                              (VOID **)&Service) == EFI_SUCCESS)
        Service->DestroyChild(Service, Private->IpChildHandle);
    }
    PoolFree(Private);
  }
};

SHELL_STATUS PingRunWith(PingRun &Run) {
  PingContext *Private = Run.Private;
  if (Run.Binding->CreateChild(Run.Binding, &Private->IpChildHandle) != EFI_SUCCESS) {
    // Cleared so that the destructor does not try to destroy a child that was not created.
    Private->IpChildHandle = nullptr;
    return SHELL_ACCESS_DENIED;
  }
  BOOLEAN Ip6 = Private->IpChoice == 2;
  VOID *Ip = nullptr;
  if (EFI_ERROR(gBS->OpenProtocol(Private->IpChildHandle, Ip6 ? &gEfiIp6ProtocolGuid : &gEfiIp4ProtocolGuid,
                                  &Ip, gImageHandle, Private->IpChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
    return SHELL_ACCESS_DENIED;
  EFI_STATUS Status;
  if (Ip6) {
    auto *Ip6Child = static_cast<EFI_IP6_PROTOCOL *>(Ip);
    EFI_IP6_CONFIG_DATA Config = {};
    Config.DefaultProtocol = 58;
    Config.AcceptIcmpErrors = TRUE;
    MemCopy(&Config.DestinationAddress, Private->DestinationAddress, 16);
    MemCopy(&Config.StationAddress, Private->SourceAddress, 16);
    Config.HopLimit = 128;
    Status = Ip6Child->Configure(Ip6Child, &Config);
    Private->ProtocolPointers = {Ip6Transmit, Ip6Receive, Ip6Cancel, Ip6Poll};
  } else {
    auto *Ip4Child = static_cast<EFI_IP4_PROTOCOL *>(Ip);
    EFI_IP4_CONFIG_DATA Config = {};
    Config.DefaultProtocol = 1;
    Config.AcceptIcmpErrors = TRUE;
    Config.UseDefaultAddress = TRUE;
    Config.TimeToLive = 128;
    Status = Ip4Child->Configure(Ip4Child, &Config);
    Private->ProtocolPointers = {Ip4Transmit, Ip4Receive, Ip4Cancel, Ip4Poll};
  }
  // Stored before the result of Configure is tested, so that the destructor closes the protocol in
  // that case too.
  Private->IpProtocol = Ip;
  if (EFI_ERROR(Status)) {
    PrintHiiMessage(-1, -1, nullptr, STR_PING_CONFIG, mNetwork1HiiHandle, Status);
    return SHELL_ACCESS_DENIED;
  }

  PrintHiiMessage(-1, -1, nullptr, STR_PING_START, mNetwork1HiiHandle, mPingTargetText,
                  (UINTN)Private->BufferSize);
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PingReplyArrived, Private,
                                 &Private->ReceiveToken.Event)))
    return SHELL_ACCESS_DENIED;
  Private->ReceiveToken.Status = EFI_NOT_READY;
  // Posted before the first request goes out, so that a quick reply finds a token waiting.
  Status = Private->ProtocolPointers.Receive(Private->IpProtocol, &Private->ReceiveToken);
  if (EFI_ERROR(Status)) {
    PrintHiiMessage(-1, -1, nullptr, STR_PING_RECEIVE, mNetwork1HiiHandle, Status);
    return SHELL_ACCESS_DENIED;
  }
  if (EFI_ERROR(gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PingTimerTick, Private,
                                 &Private->SendTimer)))
    return SHELL_ACCESS_DENIED;

  // Requests are stamped in ticks, so the factor has to be known before the first time is worked
  // out. Zero means that no timer could be set up.
  Private->MsPerTick = PingMeasureMsPerTick();
  if (Private->MsPerTick == 0) return SHELL_ACCESS_DENIED;
  Private->TickCount = 0;
  // TPL_NOTIFY lies above the TPL_CALLBACK of the send and reply handlers, so the count goes on
  // while they run.
  if (EFI_ERROR(gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, PingMsTick,
                                 (VOID *)&Private->TickCount, &Private->TickTimer)) ||
      EFI_ERROR(gBS->SetTimer(Private->TickTimer, TimerPeriodic, kOneMs)))
    return SHELL_ACCESS_DENIED;

  Status = PingTransmitNext(Private);
  // EFI_NOT_READY is let through: nothing has been counted as sent, and the send timer tries again
  // a second later. Other errors end the command before that timer is armed.
  if (EFI_ERROR(Status) && Status != EFI_NOT_READY) {
    if (Status == EFI_NOT_FOUND) {
      PrintHiiMessage(-1, -1, nullptr, STR_PING_NOSOURCE_INDOMAIN_TARGET, mNetwork1HiiHandle,
                      mPingTargetText);
    } else if (Status == EFI_NO_MAPPING) {
      PrintHiiMessage(-1, -1, nullptr, STR_PING_NOROUTE_FOUND, mNetwork1HiiHandle, mPingTargetText,
                      mPingSourceText != nullptr ? mPingSourceText : u"");
    } else {
      PrintHiiMessage(-1, -1, nullptr, STR_PING_NETWORK_ERROR, mNetwork1HiiHandle, kName, Status);
    }
    return SHELL_ACCESS_DENIED;
  }
  if (EFI_ERROR(gBS->SetTimer(Private->SendTimer, TimerPeriodic, kOneSecond))) return SHELL_ACCESS_DENIED;

  // Poll drives the child, and the callbacks change Status. A break sets EFI_ABORTED, which also
  // makes PingReplyArrived ignore packets that come later.
  while (Private->Status == EFI_NOT_READY) {
    Private->ProtocolPointers.Poll(Private->IpProtocol);
    if (BreakKeyPressed()) {
      Private->Status = EFI_ABORTED;
      break;
    }
  }
  // No request is sent or expired while the summary is worked out.
  gBS->SetTimer(Private->SendTimer, TimerCancel, 0);

  if (Private->SentCount != 0) {
    UINT32 Received = Private->DoneCount - Private->TimeoutCount;
    // The received share is rounded down, so the loss is rounded up: 2 replies to 3 requests give
    // 200 / 3 = 66 and a loss of 34. Requests still open at a break count as lost.
    UINT32 Loss = 100 - Received * 100 / Private->SentCount;
    PrintHiiMessage(-1, -1, nullptr, STR_PING_STATS, mNetwork1HiiHandle, (UINTN)Private->SentCount,
                    (UINTN)Received, (UINTN)Loss, (UINTN)Private->RttTotal);
    // Without a reply the average would divide by zero, and RttLowest would still be at its
    // starting maximum.
    if (Received != 0) {
      UINT64 Average = Private->RttTotal / Received;
      PrintHiiMessage(-1, -1, nullptr, STR_PING_RTT, mNetwork1HiiHandle, (UINTN)Private->RttLowest,
                      (UINTN)(Private->RttLowest + Private->MsPerTick), (UINTN)Private->RttHighest,
                      (UINTN)(Private->RttHighest + Private->MsPerTick), (UINTN)Average,
                      (UINTN)(Average + Private->MsPerTick));
    }
  }
  return SHELL_SUCCESS;
}

BOOLEAN ParseAddress(CONST CHAR16 *Text, BOOLEAN Ip6, UINT8 *Address) {
  if (Ip6) return !EFI_ERROR(TextToIpv6Address(Text, reinterpret_cast<EFI_IPv6_ADDRESS *>(Address)));
  return !EFI_ERROR(TextToIpv4Address(Text, reinterpret_cast<EFI_IPv4_ADDRESS *>(Address)));
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandPing(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ListLink *Arguments = nullptr;
  SHELL_STATUS Status = network1::ParseArguments(kName, kOptions, &Arguments);
  if (Status != SHELL_SUCCESS) return Status;
  // Declared before Run and so destroyed after it: until Run has closed the events, a callback may
  // print mPingTargetText, which points into this list.
  zorn::ScopeExit ReleaseArguments([&] { ReleaseArgumentList(Arguments); });
  mPingTargetText = nullptr;
  mPingSourceText = nullptr;

  BOOLEAN Ip6 = OptionIsPresent(Arguments, u"-_ip6");
  UINT32 RequestCount = kDefaultCount, BufferSize = kDefaultSize;
  if (CONST CHAR16 *Value = OptionValueText(Arguments, u"-n")) {
    UINTN Number = TextToUnsignedOrAllOnes(Value);
    // A result of all ones fails the upper test, which comes before the cast that would cut the
    // number to 32 bits.
    if (Number < 1 || Number > kMaxCount) {
      PrintHiiMessage(-1, -1, nullptr, STR_GEN_PARAM_INV, mNetwork1HiiHandle, kName, Value);
      return SHELL_INVALID_PARAMETER;
    }
    RequestCount = (UINT32)Number;
  }
  if (CONST CHAR16 *Value = OptionValueText(Arguments, u"-l")) {
    UINTN Number = TextToUnsignedOrAllOnes(Value);
    if (Number < kMinSize || Number > kMaxSize) {
      PrintHiiMessage(-1, -1, nullptr, STR_GEN_PARAM_INV, mNetwork1HiiHandle, kName, Value);
      return SHELL_INVALID_PARAMETER;
    }
    BufferSize = (UINT32)Number;
  }
  UINT8 Source[16] = {}, Destination[16] = {};
  CONST CHAR16 *SourceText = OptionValueText(Arguments, u"-s");
  // -_s is a second way to give the source, and -s wins when both are present.
  if (SourceText == nullptr) SourceText = OptionValueText(Arguments, u"-_s");
  if (SourceText != nullptr) {
    mPingSourceText = SourceText;
    if (!ParseAddress(SourceText, Ip6, Source)) {
      PrintHiiMessage(-1, -1, nullptr, STR_GEN_PARAM_INV, mNetwork1HiiHandle, kName, SourceText);
      return SHELL_INVALID_PARAMETER;
    }
  }
  UINTN Positional = CountPositionalArguments(Arguments);
  // The destination is read at index 1, so exactly two positional entries are wanted, the first of
  // them not an address to ping.
  if (Positional < 2) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_TOO_FEW, mNetwork1HiiHandle, kName);
    return SHELL_INVALID_PARAMETER;
  }
  if (Positional > 2) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_TOO_MANY, mNetwork1HiiHandle, kName);
    return SHELL_INVALID_PARAMETER;
  }
  mPingTargetText = PositionalArgument(Arguments, 1);
  if (!ParseAddress(mPingTargetText, Ip6, Destination)) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_PARAM_INV, mNetwork1HiiHandle, kName, mPingTargetText);
    return SHELL_INVALID_PARAMETER;
  }

  PingRun Run;
  Run.Private = static_cast<PingContext *>(PoolAllocZeroed(sizeof(PingContext)));
  if (Run.Private == nullptr) return SHELL_OUT_OF_RESOURCES;
  PingContext *Private = Run.Private;
  Private->Signature = kPingSignature;
  Private->IpChoice = Ip6 ? 2 : 1;
  Private->RequestCount = RequestCount;
  Private->BufferSize = BufferSize;
  // Starts at the maximum so that the first reply replaces it.
  Private->RttLowest = MAX_UINT64;
  // The zeroed context would read as EFI_SUCCESS here and end the main loop before its first poll.
  Private->Status = EFI_NOT_READY;
  MemCopy(Private->SourceAddress, Source, sizeof(Source));
  MemCopy(Private->DestinationAddress, Destination, sizeof(Destination));

  Status = PingChooseDevice(Private, &Run.Binding);
  // The refusal of a link-local destination without a source comes back as an invalid parameter
  // and leaves the command as access denied, like the other failures to find a device.
  if (Status != SHELL_SUCCESS) return Status == SHELL_INVALID_PARAMETER ? SHELL_ACCESS_DENIED : Status;
  return PingRunWith(Run);
}
