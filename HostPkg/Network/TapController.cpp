/*
 * Presents a host TAP device to UEFI code as a network controller with the simple-network and
 * adapter-information protocols, and parses the link specs that describe one. Start opens the TAP,
 * installs the protocols on a new handle and watches the descriptor. Received frames pass through
 * PollLink, which counts and filters them into Queue_, and SnpReceive takes them out one by one.
 * SnpTransmit writes to the TAP at once and leaves the buffer's address in Sent_ for SnpGetStatus
 * to return. The protocol functions share Mode_, whose state must be initialized before frames
 * flow.
 */
#include "TapController.h"

#include <HostDevices/DevicePathServices.h>
#include <Protocol/DevicePath.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace host_network {

namespace {

// Offered as ReceiveFilterMask; SnpReceiveFilters refuses bits outside it.
constexpr uint32_t kAllFilters = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST |
                                 EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST |
                                 EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS |
                                 EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;
// Ethernet header: 6 bytes destination, 6 bytes source, 2 bytes type.
constexpr size_t kHeader = 14;

// The plain cast holds only while Snp is the first member of Instance.
TapController *Self(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  return reinterpret_cast<TapController::Instance *>(This)->Self;
}
// Aip lies further inside Instance, so its offset is subtracted to get back to the start.
TapController *Self(EFI_ADAPTER_INFORMATION_PROTOCOL *This) {
  return reinterpret_cast<TapController::Instance *>(reinterpret_cast<uint8_t *>(This) -
                                                     offsetof(TapController::Instance, Aip))
      ->Self;
}

// The extra %c detects trailing text: "02:00:00:00:00:01" converts exactly 6 items, while
// "02:00:00:00:00:01x" converts 7 and is refused. Mac is already overwritten when the group-bit
// test fails.
bool ParseMac(const std::string &Text, uint8_t Mac[6]) {
  unsigned B[6];
  char Tail;
  if (sscanf(Text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &B[0], &B[1], &B[2], &B[3], &B[4], &B[5], &Tail) != 6)
    return false;
  for (int I = 0; I < 6; I++) Mac[I] = (uint8_t)B[I];
  return (Mac[0] & 1) == 0;  // a station address is never a group address
}

// The states go stopped, started, initialized. Start is valid only from stopped; SnpShutdown leads
// back to started and SnpStop to stopped.
EFI_STATUS EFIAPI SnpStart(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  TapController *C = Self(This);
  if (C->Mode_.State != EfiSimpleNetworkStopped) return EFI_ALREADY_STARTED;
  C->Mode_.State = EfiSimpleNetworkStarted;
  return EFI_SUCCESS;
}

// Accepted from started as well as initialized, so no prior shutdown is needed. Frames still
// waiting are dropped.
EFI_STATUS EFIAPI SnpStop(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  TapController *C = Self(This);
  if (C->Mode_.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  C->Mode_.State = EfiSimpleNetworkStopped;
  C->Queue_.clear();
  return EFI_SUCCESS;
}

// The requested extra buffer sizes are ignored. Clearing the filters means no frame is accepted
// until SnpReceiveFilters enables some, and a repeated call on an initialized interface clears
// them again.
EFI_STATUS EFIAPI SnpInitialize(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN, UINTN) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  TapController *C = Self(This);
  if (C->Mode_.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  C->Mode_.State = EfiSimpleNetworkInitialized;
  C->Mode_.ReceiveFilterSetting = 0;
  C->Mode_.MCastFilterCount = 0;
  C->MediaPresent();
  return EFI_SUCCESS;
}

// The common gate of the calls that need an initialized interface. It tells a stopped interface
// (EFI_NOT_STARTED) from one started but not initialized (EFI_DEVICE_ERROR).
EFI_STATUS Initialized(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  switch (Self(This)->Mode_.State) {
    case EfiSimpleNetworkStopped:
      return EFI_NOT_STARTED;
    case EfiSimpleNetworkStarted:
      return EFI_DEVICE_ERROR;
    default:
      return EFI_SUCCESS;
  }
}

// Drops the received frames but keeps the state, the filters and the station address.
EFI_STATUS EFIAPI SnpReset(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN) {
  EFI_STATUS Status = Initialized(This);
  if (EFI_ERROR(Status)) return Status;
  Self(This)->Queue_.clear();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpShutdown(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  EFI_STATUS Status = Initialized(This);
  if (EFI_ERROR(Status)) return Status;
  TapController *C = Self(This);
  // Back to started rather than stopped, so SnpInitialize can follow without another SnpStart.
  C->Mode_.State = EfiSimpleNetworkStarted;
  C->Mode_.ReceiveFilterSetting = 0;
  C->Mode_.MCastFilterCount = 0;
  C->Queue_.clear();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpReceiveFilters(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 Enable, UINT32 Disable,
                                    BOOLEAN ResetMCastFilter, UINTN MCastFilterCnt,
                                    EFI_MAC_ADDRESS *MCastFilter) {
  EFI_STATUS Status = Initialized(This);
  if (EFI_ERROR(Status)) return Status;
  TapController *C = Self(This);
  EFI_SIMPLE_NETWORK_MODE &M = C->Mode_;
  if (((Enable | Disable) & ~M.ReceiveFilterMask) != 0) return EFI_INVALID_PARAMETER;
  if (!ResetMCastFilter && (Enable & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) != 0) {
    if (MCastFilterCnt > M.MaxMCastFilterCount || (MCastFilterCnt != 0 && MCastFilter == nullptr))
      return EFI_INVALID_PARAMETER;
    for (UINTN I = 0; I < MCastFilterCnt; I++) {
      if ((MCastFilter[I].Addr[0] & 1) == 0) return EFI_INVALID_PARAMETER;
    }
  }
  // Disable wins where both name a bit: with setting 0x01, Enable 0x06 and Disable 0x03, the
  // result is 0x07 & ~0x03 = 0x04.
  M.ReceiveFilterSetting = (M.ReceiveFilterSetting | Enable) & ~Disable;
  if (ResetMCastFilter) {
    M.MCastFilterCount = 0;
    // A list reset also turns multicast reception off, even if Enable asked for it in the same
    // call.
    M.ReceiveFilterSetting &= ~EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST;
  } else if (MCastFilterCnt != 0) {
    M.MCastFilterCount = (UINT32)MCastFilterCnt;
    memset(M.MCastFilter, 0, sizeof(M.MCastFilter));
    memcpy(M.MCastFilter, MCastFilter, MCastFilterCnt * sizeof(EFI_MAC_ADDRESS));
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpStationAddress(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Reset, EFI_MAC_ADDRESS *New) {
  EFI_STATUS Status = Initialized(This);
  if (EFI_ERROR(Status)) return Status;
  EFI_SIMPLE_NETWORK_MODE &M = Self(This)->Mode_;
  if (Reset) {
    // The current address is what Accepts matches unicast frames against and what SnpTransmit uses
    // as the default source, so a change acts on both at once.
    M.CurrentAddress = M.PermanentAddress;
    return EFI_SUCCESS;
  }
  if (New == nullptr || (New->Addr[0] & 1) != 0) return EFI_INVALID_PARAMETER;
  // EFI_MAC_ADDRESS is larger than six bytes; the rest is zeroed so that nothing of the old value
  // stays.
  M.CurrentAddress = EFI_MAC_ADDRESS{};
  memcpy(M.CurrentAddress.Addr, New->Addr, 6);
  return EFI_SUCCESS;
}

// A null StatisticsSize skips the copy, which allows a pure reset. A size of 0 with a null Table
// asks for the needed size.
EFI_STATUS EFIAPI SnpStatistics(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Reset, UINTN *StatisticsSize,
                                EFI_NETWORK_STATISTICS *Table) {
  EFI_STATUS Status = Initialized(This);
  if (EFI_ERROR(Status)) return Status;
  TapController *C = Self(This);
  if (StatisticsSize != nullptr) {
    if (*StatisticsSize != 0 && Table == nullptr) return EFI_INVALID_PARAMETER;
    UINTN Copy = *StatisticsSize < sizeof(C->Stats_) ? *StatisticsSize : sizeof(C->Stats_);
    bool Small = *StatisticsSize < sizeof(C->Stats_);
    if (Table != nullptr) memcpy(Table, &C->Stats_, Copy);
    *StatisticsSize = sizeof(C->Stats_);
    // A short buffer has received as much as fits and the full size is reported. Returning here,
    // before the reset, keeps the counters for the retry.
    if (Small) return EFI_BUFFER_TOO_SMALL;
  }
  if (Reset) C->Stats_ = {};
  return EFI_SUCCESS;
}

// Derives the Ethernet group address from an IP group address without touching the filters. Mac is
// zeroed before the address is checked, so it is cleared even when the address turns out not to be
// multicast.
EFI_STATUS EFIAPI SnpMCastIpToMac(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN IPv6, EFI_IP_ADDRESS *Ip,
                                  EFI_MAC_ADDRESS *Mac) {
  EFI_STATUS Status = Initialized(This);
  if (EFI_ERROR(Status)) return Status;
  if (Ip == nullptr || Mac == nullptr) return EFI_INVALID_PARAMETER;
  *Mac = EFI_MAC_ADDRESS{};
  if (IPv6) {
    if (Ip->Addr[0] != 0xFF) return EFI_INVALID_PARAMETER;
    const uint8_t *V6 = reinterpret_cast<const uint8_t *>(Ip);
    // 33:33 followed by the last four address bytes: ff02::1:ff00:1 gives 33:33:ff:00:00:01.
    uint8_t Bytes[6] = {0x33, 0x33, V6[12], V6[13], V6[14], V6[15]};
    memcpy(Mac->Addr, Bytes, 6);
    return EFI_SUCCESS;
  }
  const uint8_t *V4 = Ip->v4.Addr;
  if ((V4[0] & 0xF0) != 0xE0) return EFI_INVALID_PARAMETER;
  uint8_t Bytes[6] = {0x01, 0x00, 0x5E, (uint8_t)(V4[1] & 0x7F), V4[2], V4[3]};
  memcpy(Mac->Addr, Bytes, 6);
  return EFI_SUCCESS;
}

// There is no NVRAM behind this interface; the state is still checked first, so an uninitialized
// one reports that error instead.
EFI_STATUS EFIAPI SnpNvData(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN, UINTN, UINTN, VOID *) {
  EFI_STATUS Status = Initialized(This);
  return EFI_ERROR(Status) ? Status : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SnpGetStatus(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 *InterruptStatus, VOID **TxBuf) {
  EFI_STATUS Status = Initialized(This);
  if (EFI_ERROR(Status)) return Status;
  TapController *C = Self(This);
  // Polling first lets the status include frames that reached the TAP since the last look.
  C->PollLink();
  C->MediaPresent();
  if (InterruptStatus != nullptr) {
    *InterruptStatus = C->Queue_.empty() ? 0 : EFI_SIMPLE_NETWORK_RECEIVE_INTERRUPT;
    // The bits are computed from the queues and not latched: receive stays set while frames wait,
    // transmit while buffers are unclaimed. This runs before the pop below, so the buffer returned
    // by this call still counts.
    if (!C->Sent_.empty()) *InterruptStatus |= EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT;
  }
  if (TxBuf != nullptr) {
    *TxBuf = nullptr;
    // One buffer per call, oldest first; a null TxBuf leaves them queued.
    if (!C->Sent_.empty()) {
      *TxBuf = C->Sent_.front();
      C->Sent_.pop_front();
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpTransmit(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN HeaderSize, UINTN BufferSize,
                              VOID *Buffer, EFI_MAC_ADDRESS *SrcAddr, EFI_MAC_ADDRESS *DestAddr,
                              UINT16 *Protocol) {
  EFI_STATUS Status = Initialized(This);
  if (EFI_ERROR(Status)) return Status;
  TapController *C = Self(This);
  EFI_SIMPLE_NETWORK_MODE &M = C->Mode_;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // A HeaderSize of 0 means the caller has already built the Ethernet header. Otherwise it is
  // written into the start of Buffer, which must have room for it, with the current address as
  // source when none is given.
  if (HeaderSize != 0) {
    if (HeaderSize != M.MediaHeaderSize || DestAddr == nullptr || Protocol == nullptr)
      return EFI_INVALID_PARAMETER;
    if (BufferSize < HeaderSize) return EFI_BUFFER_TOO_SMALL;
    uint8_t *Header = static_cast<uint8_t *>(Buffer);
    memcpy(Header, DestAddr->Addr, 6);
    memcpy(Header + 6, (SrcAddr != nullptr ? SrcAddr : &M.CurrentAddress)->Addr, 6);
    // The type goes out high byte first: 0x0800 becomes 08 00.
    Header[12] = (uint8_t)(*Protocol >> 8);
    Header[13] = (uint8_t)*Protocol;
  }
  // A frame larger than the link carries (four more bytes for a VLAN tag) is refused.
  if (BufferSize < kHeader || BufferSize > M.MaxPacketSize + kHeader + 4) return EFI_INVALID_PARAMETER;
  C->Stats_.TxTotalFrames++;
  C->Stats_.TxTotalBytes += BufferSize;
  C->P_.NoteTraffic();
  // A lost frame shows only in the statistics; the call still returns success.
  if (C->MediaPresent() && C->Link_.Write(static_cast<uint8_t *>(Buffer), BufferSize)) {
    C->Stats_.TxGoodFrames++;
  } else {
    C->Stats_.TxDroppedFrames++;  // as a cable that is out: the frame is lost
  }
  // The frame has been dealt with by now, so only the address is kept, for SnpGetStatus to tell
  // the caller the buffer is free again. Lost frames are recorded too, since their buffers must
  // come back as well.
  if (C->Sent_.size() < TapController::kQueueLimit) C->Sent_.push_back(Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpReceive(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN *HeaderSize, UINTN *BufferSize,
                             VOID *Buffer, EFI_MAC_ADDRESS *SrcAddr, EFI_MAC_ADDRESS *DestAddr,
                             UINT16 *Protocol) {
  EFI_STATUS Status = Initialized(This);
  if (EFI_ERROR(Status)) return Status;
  if (BufferSize == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  TapController *C = Self(This);
  // The TAP is read only when nothing is queued, which keeps frames in arrival order.
  if (C->Queue_.empty()) C->PollLink();
  if (C->Queue_.empty()) return EFI_NOT_READY;
  std::vector<uint8_t> &Frame = C->Queue_.front();
  // The frame stays at the head of the queue and its size is reported, so the caller can retry
  // with a larger buffer.
  if (*BufferSize < Frame.size()) {
    *BufferSize = Frame.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  *BufferSize = Frame.size();
  memcpy(Buffer, Frame.data(), Frame.size());
  if (HeaderSize != nullptr) *HeaderSize = kHeader;
  if (DestAddr != nullptr) {
    *DestAddr = EFI_MAC_ADDRESS{};
    memcpy(DestAddr->Addr, Frame.data(), 6);
  }
  if (SrcAddr != nullptr) {
    *SrcAddr = EFI_MAC_ADDRESS{};
    memcpy(SrcAddr->Addr, Frame.data() + 6, 6);
  }
  // Indexing is in range because Accepts refuses frames under 14 bytes. Bytes 08 06 give 0x0806.
  if (Protocol != nullptr) *Protocol = (UINT16)(Frame[12] << 8 | Frame[13]);
  // Must come last: Frame refers to the queue's head and dies with the pop.
  C->Queue_.pop_front();
  return EFI_SUCCESS;
}

// The information types this adapter lists: media state always, the others by option.
std::vector<EFI_GUID> AipTypes(const LinkSpec &Spec) {
  std::vector<EFI_GUID> Types = {gEfiAdapterInfoMediaStateGuid};
  // A negative option means it was not given. offload=0 still lists the type, and its block then
  // carries FALSE.
  if (Spec.Offload >= 0) Types.push_back(gEfiAdapterInfoNetworkBootGuid);
  if (Spec.Undi6 >= 0) Types.push_back(gEfiAdapterInfoUndiIpv6SupportGuid);
  return Types;
}

// Answers with a block from the platform's pool that passes to the caller. Block and Size are
// written only on success, and an optional type not configured for this link counts as
// unsupported.
EFI_STATUS EFIAPI AipGetInformation(EFI_ADAPTER_INFORMATION_PROTOCOL *This, EFI_GUID *Type, VOID **Block,
                                    UINTN *Size) {
  if (This == nullptr || Type == nullptr || Block == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  TapController *C = Self(This);
  const LinkSpec &Spec = C->Spec();
  auto Is = [Type](const EFI_GUID &Guid) { return memcmp(Type, &Guid, sizeof(EFI_GUID)) == 0; };
  if (Is(gEfiAdapterInfoMediaStateGuid)) {
    auto *State =
        static_cast<EFI_ADAPTER_INFO_MEDIA_STATE *>(C->P_.AllocatePool(sizeof(EFI_ADAPTER_INFO_MEDIA_STATE)));
    if (State == nullptr) return EFI_OUT_OF_RESOURCES;
    // The link is asked again at each query, so the answer is not a stale copy from Mode_.
    State->MediaState = C->MediaPresent() ? EFI_SUCCESS : EFI_NO_MEDIA;
    *Block = State;
    *Size = sizeof(*State);
    return EFI_SUCCESS;
  }
  if (Is(gEfiAdapterInfoNetworkBootGuid) && Spec.Offload >= 0) {
    // Only the fourth field follows the offload option; the others are fixed.
    auto *Boot = static_cast<EFI_ADAPTER_INFO_NETWORK_BOOT *>(
        C->P_.AllocatePool(sizeof(EFI_ADAPTER_INFO_NETWORK_BOOT)));
    if (Boot == nullptr) return EFI_OUT_OF_RESOURCES;
    *Boot = {TRUE, TRUE, FALSE, (BOOLEAN)Spec.Offload, FALSE, FALSE, FALSE, FALSE};
    *Block = Boot;
    *Size = sizeof(*Boot);
    return EFI_SUCCESS;
  }
  if (Is(gEfiAdapterInfoUndiIpv6SupportGuid) && Spec.Undi6 >= 0) {
    auto *Undi = static_cast<EFI_ADAPTER_INFO_UNDI_IPV6_SUPPORT *>(
        C->P_.AllocatePool(sizeof(EFI_ADAPTER_INFO_UNDI_IPV6_SUPPORT)));
    if (Undi == nullptr) return EFI_OUT_OF_RESOURCES;
    Undi->Ipv6Support = (BOOLEAN)Spec.Undi6;
    *Block = Undi;
    *Size = sizeof(*Undi);
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

// Nothing can be set: a type this link lists is reported as write-protected, any other as
// unsupported.
EFI_STATUS EFIAPI AipSetInformation(EFI_ADAPTER_INFORMATION_PROTOCOL *This, EFI_GUID *Type, VOID *Block,
                                    UINTN) {
  if (This == nullptr || Type == nullptr || Block == nullptr) return EFI_INVALID_PARAMETER;
  for (const EFI_GUID &Known : AipTypes(Self(This)->Spec())) {
    if (memcmp(Type, &Known, sizeof(EFI_GUID)) == 0) return EFI_WRITE_PROTECTED;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI AipGetSupportedTypes(EFI_ADAPTER_INFORMATION_PROTOCOL *This, EFI_GUID **Types,
                                       UINTN *Count) {
  if (This == nullptr || Types == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_GUID> Known = AipTypes(Self(This)->Spec());
  // Media state is in the list whatever the options, so the size is never zero.
  auto *List = static_cast<EFI_GUID *>(Self(This)->P_.AllocatePool(Known.size() * sizeof(EFI_GUID)));
  if (List == nullptr) return EFI_OUT_OF_RESOURCES;
  memcpy(List, Known.data(), Known.size() * sizeof(EFI_GUID));
  *Types = List;
  *Count = Known.size();
  return EFI_SUCCESS;
}

// Runs when someone checks or waits on WaitForPacket. It signals the event only if a frame is
// queued after polling, so the event stays unsignalled while the link is idle.
VOID EFIAPI WaitForPacketNotify(EFI_EVENT Event, VOID *Context) {
  auto *C = static_cast<TapController *>(Context);
  C->PollLink();
  if (!C->Queue_.empty()) C->P_.BootServices()->SignalEvent(Event);
}

}  // namespace

// "ADDR[/LEN]": a unicast IPv6 address (neither unspecified nor multicast), prefix 1 to
// 128 (64 when absent), at most 8 per link.
static bool ParseIp6(const std::string &Text, LinkSpec &Spec) {
  size_t Slash = Text.find('/');
  std::string Address = Text.substr(0, Slash);
  LinkSpec::Ip6Address Entry{};
  Entry.PrefixLength = 64;
  if (Slash != std::string::npos) {
    std::string Length = Text.substr(Slash + 1);
    // Digits only and at most three of them, so atoi sees neither a sign nor a number too large
    // for int.
    if (Length.empty() || Length.size() > 3 || Length.find_first_not_of("0123456789") != std::string::npos)
      return false;
    int Value = atoi(Length.c_str());
    if (Value < 1 || Value > 128) return false;
    Entry.PrefixLength = (uint8_t)Value;
  }
  if (inet_pton(AF_INET6, Address.c_str(), Entry.Bytes) != 1 || Entry.Bytes[0] == 0xFF ||
      Spec.Ip6.size() >= 8)
    return false;
  static const uint8_t Zero[16] = {};
  if (memcmp(Entry.Bytes, Zero, 16) == 0) return false;
  Spec.Ip6.push_back(Entry);
  return true;
}

// Splits Text at commas and starts from a default Spec. A repeated key overrides the earlier
// value, except ip6, which accumulates. An empty item is an error, so "tap=a," is refused. On
// failure Spec may be partly filled.
bool ParseLinkSpec(const std::string &Text, LinkSpec &Spec, std::string &Error) {
  Spec = LinkSpec{};
  size_t Start = 0;
  while (Start <= Text.size()) {
    size_t Comma = Text.find(',', Start);
    std::string Item = Text.substr(Start, Comma == std::string::npos ? std::string::npos : Comma - Start);
    size_t Equals = Item.find('=');
    std::string Key = Item.substr(0, Equals),
                Value = Equals == std::string::npos ? "" : Item.substr(Equals + 1);
    // Each branch checks its value in the condition, so a known key with a bad value falls through
    // to the same error as an unknown key. For ip6 the condition does all the work, and its body
    // is empty.
    if (Key == "tap" && !Value.empty()) {
      Spec.Tap = Value;
    } else if (Key == "mac" && ParseMac(Value, Spec.Mac)) {
      Spec.MacGiven = true;
    } else if (Key == "mtu" && !Value.empty() && Value.find_first_not_of("0123456789") == std::string::npos &&
               Value.size() < 6 && atoi(Value.c_str()) >= 576 && atoi(Value.c_str()) <= 9000) {
      // The condition allows at most five digits, so atoi cannot overflow.
      Spec.Mtu = (uint32_t)atoi(Value.c_str());
    } else if ((Key == "offload" || Key == "undi6" || Key == "nii") && (Value == "0" || Value == "1")) {
      (Key == "offload" ? Spec.Offload : Key == "undi6" ? Spec.Undi6 : Spec.Nii) = Value == "1";
    } else if (Key == "ip6" && ParseIp6(Value, Spec)) {
    } else if (Key == "dhcp6" && (Value == "0" || Value == "1" || Value == "nomap")) {
      // "nomap" turns the service on as well; a later dhcp6=1 clears the no-mapping flag again.
      Spec.Dhcp6 = Value != "0";
      Spec.Dhcp6NoMapping = Value == "nomap";
    } else {
      Error = "bad --net item \"" + Item +
              "\" (tap=NAME[,mac=XX:XX:XX:XX:XX:XX][,mtu=576..9000][,offload=0|1][,undi6=0|1][,nii=0|1]"
              "[,ip6=ADDR[/LEN]][,dhcp6=0|1|nomap])";
      return false;
    }
    if (Comma == std::string::npos) break;
    Start = Comma + 1;
  }
  if (Spec.Tap.empty()) {
    Error = "--net needs tap=NAME";
    return false;
  }
  return true;
}

// Fills in the protocol tables and Mode_ but opens nothing; the TAP is touched only in Start. The
// protocol points at Mode_ itself, so consumers see changes of state, filters and media directly.
TapController::TapController(host::Platform &P, const LinkSpec &Spec, unsigned Index)
    : P_(P), Spec_(Spec), Index_(Index), Instance_(new Instance{}) {
  Instance_->Self = this;
  EFI_SIMPLE_NETWORK_PROTOCOL &S = Instance_->Snp;
  S = {EFI_SIMPLE_NETWORK_PROTOCOL_REVISION,
       SnpStart,
       SnpStop,
       SnpInitialize,
       SnpReset,
       SnpShutdown,
       SnpReceiveFilters,
       SnpStationAddress,
       SnpStatistics,
       SnpMCastIpToMac,
       SnpNvData,
       SnpGetStatus,
       SnpTransmit,
       SnpReceive,
       nullptr,
       &Mode_};
  Instance_->Aip = {AipGetInformation, AipSetInformation, AipGetSupportedTypes};
  uint8_t Mac[6];
  memcpy(Mac, Spec.Mac, 6);
  if (!Spec.MacGiven) Mac[5] = (uint8_t)(1 + Index);  // 02:00:00:00:00:01, :02, ...
  Mode_.State = EfiSimpleNetworkStopped;
  Mode_.HwAddressSize = 6;
  Mode_.MediaHeaderSize = kHeader;
  // The MTU excludes the Ethernet header, which is why the frame size checks add kHeader and 4
  // bytes for a VLAN tag.
  Mode_.MaxPacketSize = Spec.Mtu;
  Mode_.ReceiveFilterMask = kAllFilters;
  Mode_.MaxMCastFilterCount = MAX_MCAST_FILTER_CNT;
  memcpy(Mode_.CurrentAddress.Addr, Mac, 6);
  memcpy(Mode_.PermanentAddress.Addr, Mac, 6);
  memset(Mode_.BroadcastAddress.Addr, 0xFF, 6);
  Mode_.IfType = 1;  // Ethernet
  Mode_.MacAddressChangeable = TRUE;
  Mode_.MultipleTxSupported = TRUE;
  Mode_.MediaPresentSupported = TRUE;
}

// The watch callbacks capture this, so they must be gone before the object is. A negative
// descriptor means there is nothing to unwatch.
TapController::~TapController() {
  if (Link_.Fd() >= 0) P_.UnwatchDescriptor(Link_.Fd());
}

// Opens the host side first and publishes the handle after that, so consumers never find a
// controller without its TAP. Each failure sets Error and returns false.
bool TapController::Start(std::string &Error) {
  if (!Link_.Open(Spec_.Tap, Error)) return false;
  if (!Spec_.Pcap.empty()) {
    if (!Pcap_.Open(Spec_.Pcap, Error)) return false;
    // Attached before the first read or write, so the capture starts with the first frame.
    Link_.Capture = &Pcap_;
  }
  MediaPresent();
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  // WaitForPacket is signalled by a check of the queue whenever the image looks at it.
  EFI_STATUS Status =
      Bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForPacketNotify, this, &Instance_->Snp.WaitForPacket);
  if (EFI_ERROR(Status)) {
    Error = "cannot create the network's wait event";
    return false;
  }
  // PciRoot(0)/Pci(0x18 + index, 0)/MAC(address, Ethernet)
  uint8_t MacNode[33] = {};
  // The node's address field is 32 bytes, of which an Ethernet address fills six; the rest stays
  // zero and the interface type follows at byte 32.
  memcpy(MacNode, Mode_.PermanentAddress.Addr, 6);
  MacNode[32] = Mode_.IfType;
  Path_ = host_devices::DevicePathBuilder()
              .PciRoot(0)
              .Pci((uint8_t)(0x18 + Index_), 0)
              .Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, MacNode, sizeof(MacNode))
              .Path();
  // One call puts the three protocols on the same handle. The handle refers to Path_ and Instance_
  // rather than copies, so both must stay in place while it exists.
  Status = Bs->InstallMultipleProtocolInterfaces(
      &Handle_, &gEfiDevicePathProtocolGuid, Path_.data(), &gEfiSimpleNetworkProtocolGuid, &Instance_->Snp,
      &gEfiAdapterInformationProtocolGuid, &Instance_->Aip, nullptr);
  if (EFI_ERROR(Status)) {
    Error = "cannot install the network controller of " + Spec_.Tap;
    return false;
  }
  // nii=0 still installs the identifier, with its IPv6 flag FALSE; only leaving the option out
  // omits the protocol.
  if (Spec_.Nii >= 0) {
    Instance_->Nii = {EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_REVISION,
                      0,
                      0,
                      0,
                      {'U', 'N', 'D', 'I'},
                      EfiNetworkInterfaceUndi,
                      3,
                      1,
                      (BOOLEAN)Spec_.Nii,
                      (UINT16)Index_};
    Status = Bs->InstallMultipleProtocolInterfaces(&Handle_, &gEfiNetworkInterfaceIdentifierProtocolGuid_31,
                                                   &Instance_->Nii, nullptr);
    if (EFI_ERROR(Status)) {
      Error = "cannot install the network interface identifier of " + Spec_.Tap;
      return false;
    }
  }
  // The first callback drains the TAP. The second tells whether queued frames could be delivered
  // now, using the conditions Notify tests, which covers frames that arrived while the TPL was too
  // high to call listeners.
  P_.WatchDescriptor(
      Link_.Fd(), [this] { PollLink(); },
      [this] { return !Queue_.empty() && !Listeners_.empty() && P_.CurrentTpl() < TPL_CALLBACK; });
  return true;
}

// Refreshes Mode_.MediaPresent from the kernel's link state and returns it, so callers use it both
// as a query and as an update.
bool TapController::MediaPresent() {
  Mode_.MediaPresent = Link_.KernelUp() ? TRUE : FALSE;
  return Mode_.MediaPresent;
}

// Applies the receive filters to the destination address. Frames shorter than an Ethernet header
// are refused even in promiscuous mode, and SnpReceive relies on that.
bool TapController::Accepts(const std::vector<uint8_t> &Frame) const {
  if (Frame.size() < kHeader) return false;
  UINT32 F = Mode_.ReceiveFilterSetting;
  if (F & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS) return true;
  const uint8_t *Dest = Frame.data();
  static const uint8_t Broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Tested before the group bit, which ff:ff:ff:ff:ff:ff also has set. Otherwise broadcasts would
  // be judged by the multicast filters.
  if (memcmp(Dest, Broadcast, 6) == 0) return (F & EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST) != 0;
  if (Dest[0] & 1) {
    if (F & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST) return true;
    if ((F & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) == 0) return false;
    // Exact matches only; with multicast enabled and an empty list, no group frame passes.
    for (UINT32 I = 0; I < Mode_.MCastFilterCount; I++) {
      if (memcmp(Mode_.MCastFilter[I].Addr, Dest, 6) == 0) return true;
    }
    return false;
  }
  return (F & EFI_SIMPLE_NETWORK_RECEIVE_UNICAST) != 0 && memcmp(Dest, Mode_.CurrentAddress.Addr, 6) == 0;
}

// Reads the TAP until it is empty. Frames that are not wanted are read and discarded too, so they
// do not pile up in the kernel and appear later.
void TapController::PollLink() {
  std::vector<uint8_t> Frame;
  bool Got = false;
  while (Link_.Read(Frame)) {
    Got = true;
    Stats_.RxTotalFrames++;
    Stats_.RxTotalBytes += Frame.size();
    // Already counted in the totals, so these frames widen the gap between total and good frames
    // without counting as dropped.
    if (Mode_.State != EfiSimpleNetworkInitialized || !Accepts(Frame)) continue;
    // With an MTU of 1500 the limit is 1500 + 14 + 4 = 1518 bytes.
    if (Frame.size() > Mode_.MaxPacketSize + kHeader + 4) {
      Stats_.RxOversizeFrames++;
      continue;
    }
    // When the queue is full the newest frame is lost; those already waiting keep their place.
    if (Queue_.size() >= kQueueLimit) {
      Stats_.RxDroppedFrames++;
      continue;
    }
    Stats_.RxGoodFrames++;
    Queue_.push_back(std::move(Frame));
  }
  if (Got) P_.NoteTraffic();
  // Depends on the queue and not on Got, so frames left from a poll at a high TPL are announced by
  // a later poll that reads nothing.
  if (!Queue_.empty()) Notify();
}

void TapController::Notify() {
  // Listeners run at TPL_CALLBACK, so code already at that level or above is not interrupted; its
  // frames stay queued. Notifying_ stops a listener that polls the link from starting a nested
  // round.
  if (Notifying_ || Listeners_.empty() || P_.CurrentTpl() >= TPL_CALLBACK) return;
  Notifying_ = true;
  EFI_TPL Old = P_.BootServices()->RaiseTPL(TPL_CALLBACK);
  // Works on a copy because a listener may add or remove listeners, which would invalidate
  // iterators into Listeners_.
  std::vector<std::function<void()>> Copy;
  for (auto &Item : Listeners_) Copy.push_back(Item.second);
  for (auto &Listener : Copy) Listener();
  // Restoring the TPL can run pending event notifications. Notifying_ is cleared only afterwards,
  // so a poll from one of them does not start a second round inside this one.
  P_.BootServices()->RestoreTPL(Old);
  Notifying_ = false;
}

// Owner serves only as the key for RemoveListener and is never dereferenced here. Listeners are
// called in the order they were added.
void TapController::AddListener(void *Owner, std::function<void()> Listener) {
  Listeners_.emplace_back(Owner, std::move(Listener));
}

// Removes the first entry of Owner, so an owner added twice needs two calls. An unknown owner is
// ignored.
void TapController::RemoveListener(void *Owner) {
  for (size_t I = 0; I < Listeners_.size(); I++) {
    if (Listeners_[I].first == Owner) {
      Listeners_.erase(Listeners_.begin() + I);
      return;
    }
  }
}

}  // namespace host_network
