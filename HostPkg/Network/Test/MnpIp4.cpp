/*
 * Gives UEFI IPv4 children a minimal IPv4 layer over the managed network protocol of a real
 * controller. A child's transmit goes through Send, which builds the IPv4 header, and SendFrame,
 * which wraps it in an Ethernet frame. Inbound, the one receive token Rx_ completes into Received,
 * which answers ARP, copies matching packets to the children's queued tokens and queues Rx_ again.
 * Packet copies and their recycle events are held in Given_ and Events_ until the object is
 * destroyed.
 */
#include "MnpIp4.h"

#include "Ip4TestChildren.h"

#include <cstring>

namespace net_test {

namespace {

// The cast holds only while Protocol is the first member of Child, so that both share one address.
MnpIp4::Child &ChildOf(EFI_IP4_PROTOCOL *This) {
  return *reinterpret_cast<MnpIp4::Child *>(This);
}

// Ones' complement sum of big-endian 16-bit words, with carries folded back in until none is left:
// a sum of 0x2DDF2 folds to 0xDDF4 and gives 0x220B. An odd last byte is not counted, so Size must
// be even.
uint16_t HeaderChecksum(const uint8_t *Bytes, size_t Size) {
  uint32_t Sum = 0;
  for (size_t I = 0; I + 1 < Size; I += 2) Sum += (uint32_t)(Bytes[I] << 8 | Bytes[I + 1]);
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return (uint16_t)~Sum;
}

EFI_STATUS EFIAPI Transmit(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  MnpIp4::Child &C = ChildOf(This);
  if (!C.Configured) return EFI_NOT_STARTED;
  return C.Owner->Send(C, Token);
}
// Polling the managed network can complete Rx_, and through Received that completes the tokens of
// the children.
EFI_STATUS EFIAPI Poll(EFI_IP4_PROTOCOL *This) {
  MnpIp4 &O = *ChildOf(This).Owner;
  return O.Mnp_->Poll(O.Mnp_);
}

using Ip4Children = ip4_test::Ip4TestChildren<MnpIp4, Transmit, Poll>;

VOID EFIAPI ReceivedNotify(EFI_EVENT, VOID *Context) {
  static_cast<MnpIp4 *>(Context)->Received();
}
// An event of type EVT_NOTIFY_SIGNAL must have a notify function, even when nobody waits for the
// transmit to complete.
VOID EFIAPI Nothing(EFI_EVENT, VOID *) {}

}  // namespace

// Each early return leaves Ready_ false, with the later pointers still null for the destructor to
// test.
MnpIp4::MnpIp4(host::Platform &P, EFI_HANDLE Controller)
    : P_(P), Controller_(Controller), Binding_{{Ip4Children::SbCreate, Ip4Children::SbDestroy}, this} {
  EFI_BOOT_SERVICES *Bs = P.BootServices();
  if (Bs->HandleProtocol(Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, (VOID **)&MnpBinding_) !=
          EFI_SUCCESS ||
      MnpBinding_->CreateChild(MnpBinding_, &MnpChild_) != EFI_SUCCESS ||
      Bs->HandleProtocol(MnpChild_, &gEfiManagedNetworkProtocolGuid, (VOID **)&Mnp_) != EFI_SUCCESS)
    return;
  // Every type: IPv4 for the children, ARP to answer for their addresses.
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = {0, 0, 0, TRUE, FALSE, TRUE, FALSE, TRUE, FALSE, FALSE};
  // Unicast and broadcast frames are let in; multicast and promiscuous reception stay off.
  if (Mnp_->Configure(Mnp_, &Config) != EFI_SUCCESS) return;
  EFI_SIMPLE_NETWORK_MODE Mode;
  Mnp_->GetModeData(Mnp_, nullptr, &Mode);
  // Must be known before the first Receive, since an ARP answer carries it as the sender's
  // address.
  Mac_ = Mode.CurrentAddress;
  Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReceivedNotify, this, &Rx_.Event);
  if (Mnp_->Receive(Mnp_, &Rx_) != EFI_SUCCESS) return;
  // Published last, so that a driver binding to the controller finds reception already running.
  Ready_ = Bs->InstallMultipleProtocolInterfaces(&Controller_, &gEfiIp4ServiceBindingProtocolGuid,
                                                 &Binding_.Protocol, nullptr) == EFI_SUCCESS;
}

MnpIp4::~MnpIp4() {
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  if (Ready_) {
    // Drivers on it (the DHCPv4 client) are stopped first.
    Bs->UninstallMultipleProtocolInterfaces(Controller_, &gEfiIp4ServiceBindingProtocolGuid,
                                            &Binding_.Protocol, nullptr);
  }
  if (Mnp_ != nullptr) {
    // A null token cancels everything outstanding. Rx_ then completes with EFI_ABORTED, the one
    // status on which Received does not queue it again.
    Mnp_->Cancel(Mnp_, nullptr);
    Mnp_->Configure(Mnp_, nullptr);
  }
  if (MnpChild_ != nullptr) MnpBinding_->DestroyChild(MnpBinding_, MnpChild_);
  if (Rx_.Event != nullptr) Bs->CloseEvent(Rx_.Event);
  for (EFI_EVENT E : Events_) Bs->CloseEvent(E);
}

// The outcome of the frame is reported in Token->Status; the return value is EFI_SUCCESS even if
// the frame could not be sent.
EFI_STATUS MnpIp4::Send(Child &C, EFI_IP4_COMPLETION_TOKEN *Token) {
  EFI_IP4_TRANSMIT_DATA *Tx = Token->Packet.TxData;
  // The first 20 bytes are kept for the header, and the fragments are joined behind them.
  std::vector<uint8_t> Packet(20, 0);
  for (UINT32 I = 0; I < Tx->FragmentCount; I++) {
    auto *Bytes = static_cast<const uint8_t *>(Tx->FragmentTable[I].FragmentBuffer);
    Packet.insert(Packet.end(), Bytes, Bytes + Tx->FragmentTable[I].FragmentLength);
  }
  // Version 4 and a header of five 32-bit words, that is 20 bytes without options.
  Packet[0] = 0x45;
  // The total length counts the header: 8 bytes of payload give 28, stored as 0, 28.
  Packet[2] = (uint8_t)(Packet.size() >> 8), Packet[3] = (uint8_t)Packet.size();
  Packet[4] = (uint8_t)(NextId_ >> 8), Packet[5] = (uint8_t)NextId_;
  NextId_++;
  Packet[8] = C.Config.TimeToLive != 0 ? C.Config.TimeToLive : 64;
  Packet[9] = C.Config.DefaultProtocol;
  memcpy(&Packet[12], C.Config.StationAddress.Addr, 4);
  memcpy(&Packet[16], Tx->DestinationAddress.Addr, 4);
  // Summed while bytes 10 and 11 are still zero, as the checksum's own field must count as zero.
  uint16_t Sum = HeaderChecksum(Packet.data(), 20);
  Packet[10] = (uint8_t)(Sum >> 8), Packet[11] = (uint8_t)Sum;
  // Each datagram goes to the broadcast MAC, whatever its IPv4 destination, so no address has to
  // be resolved first.
  EFI_MAC_ADDRESS Broadcast = {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
  Token->Status = SendFrame(Broadcast, 0x0800, Packet);
  P_.BootServices()->SignalEvent(Token->Event);
  return EFI_SUCCESS;
}

// An ARP request for a configured child's address is answered with the link's MAC, so
// that a peer can reach a child that has an address by unicast.
void MnpIp4::AnswerArp(const uint8_t *Arp, size_t Length) {
  // Ethernet, IPv4, address lengths 6 and 4, operation 1 (request). The sender's MAC and address
  // follow at 8 and 14, the target's at 18 and 24, which makes 28 bytes.
  static const uint8_t Request[] = {0, 1, 8, 0, 6, 4, 0, 1};
  if (Length < 28 || memcmp(Arp, Request, sizeof(Request)) != 0) return;
  bool Ours = false;
  for (auto &C : Children) {
    const uint8_t *Station = C->Config.StationAddress.Addr;
    Ours = Ours || (C->Configured && (Station[0] | Station[1] | Station[2] | Station[3]) != 0 &&
                    memcmp(Arp + 24, Station, 4) == 0);
  }
  if (!Ours) return;
  std::vector<uint8_t> Reply(Arp, Arp + 28);
  Reply[7] = 2;
  memcpy(&Reply[8], Mac_.Addr, 6);
  // Taken from Arp, not Reply, because the sender and target fields trade places and Reply is
  // being overwritten.
  memcpy(&Reply[14], Arp + 24, 4);
  memcpy(&Reply[18], Arp + 8, 10);  // the asker's MAC and address
  EFI_MAC_ADDRESS To{};
  memcpy(To.Addr, Arp + 8, 6);
  SendFrame(To, 0x0806, Reply);
}

// One frame from the link's MAC. The managed network has copied it out when Transmit
// returns, so the records here may go.
EFI_STATUS MnpIp4::SendFrame(EFI_MAC_ADDRESS To, UINT16 Type, std::vector<uint8_t> &Payload) {
  std::vector<uint8_t> Storage(sizeof(EFI_MANAGED_NETWORK_TRANSMIT_DATA));
  auto *M = reinterpret_cast<EFI_MANAGED_NETWORK_TRANSMIT_DATA *>(Storage.data());
  M->DestinationAddress = &To;
  M->SourceAddress = &Mac_;
  M->ProtocolType = Type;
  M->DataLength = (UINT32)Payload.size();
  M->FragmentCount = 1;
  M->FragmentTable[0] = {(UINT32)Payload.size(), Payload.data()};
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Mt{};
  P_.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &Mt.Event);
  // Kept open until the destructor, as the token that names it is gone when this returns.
  Events_.push_back(Mt.Event);
  Mt.Packet.TxData = M;
  return Mnp_->Transmit(Mnp_, &Mt);
}

void MnpIp4::Received() {
  EFI_BOOT_SERVICES *Bs = P_.BootServices();
  if (Rx_.Status == EFI_SUCCESS && Rx_.Packet.RxData != nullptr) {
    EFI_MANAGED_NETWORK_RECEIVE_DATA *R = Rx_.Packet.RxData;
    auto *Ip = static_cast<const uint8_t *>(R->PacketData);
    size_t Length = R->DataLength;
    if (R->ProtocolType == 0x0806) AnswerArp(Ip, Length);
    if (R->ProtocolType == 0x0800 && Length >= 20 && (Ip[0] >> 4) == 4 && (Ip[0] & 15) >= 5) {
      size_t Header = (size_t)(Ip[0] & 15) * 4;
      size_t Total = (size_t)(Ip[2] << 8 | Ip[3]);
      // Total may be less than Length because Ethernet pads short frames: a 28-byte packet arrives
      // in 46 bytes, and only the 28 are copied.
      if (Header <= Total && Total <= Length) {
        for (auto &C : Children) {
          bool ToUs = memcmp(Ip + 16, "\xFF\xFF\xFF\xFF", 4) == 0 ||
                      memcmp(Ip + 16, C->Config.StationAddress.Addr, 4) == 0;
          // A child with no receive queued misses the packet; nothing is kept for later. Several
          // matching children each get a copy of their own.
          if (!C->Configured || C->Receives.empty() || Ip[9] != C->Config.DefaultProtocol || !ToUs) continue;
          std::vector<uint8_t> Storage(sizeof(EFI_IP4_RECEIVE_DATA) + Total);
          auto *Rx = reinterpret_cast<EFI_IP4_RECEIVE_DATA *>(Storage.data());
          uint8_t *Copy = Storage.data() + sizeof(EFI_IP4_RECEIVE_DATA);
          memcpy(Copy, Ip, Total);
          EFI_EVENT Recycle = nullptr;
          // This event has no notify function, so signalling it frees nothing and the copy lives
          // on in Given_.
          Bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Recycle);
          Events_.push_back(Recycle);
          Rx->RecycleSignal = Recycle;
          Rx->HeaderLength = (UINT32)Header;
          Rx->Header = reinterpret_cast<EFI_IP4_HEADER *>(Copy);
          Rx->DataLength = (UINT32)(Total - Header);
          Rx->FragmentCount = 1;
          Rx->FragmentTable[0] = {(UINT32)(Total - Header), Copy + Header};
          // Moving the vector hands over its buffer without relocating it, so Rx and Copy stay
          // valid.
          Given_.push_back(std::move(Storage));
          EFI_IP4_COMPLETION_TOKEN *Token = C->Receives.front();
          // Taken off the queue before the signal, so that a notify function run by it does not
          // find this token still waiting.
          C->Receives.pop_front();
          Token->Status = EFI_SUCCESS;
          Token->Packet.RxData = Rx;
          Bs->SignalEvent(Token->Event);
        }
      }
    }
    // Gives the frame's buffer back, which is possible here because the children hold copies.
    Bs->SignalEvent(R->RecycleEvent);
  }
  if (Rx_.Status != EFI_ABORTED) Mnp_->Receive(Mnp_, &Rx_);
}

}  // namespace net_test
