// The DHCPv4 client against a scripted IPv4 back end: the exchange, the options it
// sends and reads, offers refused by the callback, a NAK, no server, the asynchronous
// start, and Parse over sound and broken packets.
#include <Dhcp4Driver.h>
#include <Dhcp4Message.h>
#include <HostPlatform/Platform.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ScriptedIp4.h"

namespace {

using namespace host_network;

// How a scripted server treats a REQUEST without a server identifier. kIgnoreRenewal yields no
// reply at all, so the client runs into its own time-out instead of getting an answer.
enum Renewal { kAckRenewal, kNakRenewal, kIgnoreRenewal };

// The tests fill this by position, so the field order matters: {1} is a server that grants
// everything, {1, true} refuses the first REQUEST addressed to it, and {1, false, kNakRenewal}
// grants the lease but refuses its renewal.
struct Server {
  uint8_t Id;  // 192.0.2.Id
  // One-shot: the handler in Start clears it once a REQUEST naming this server is answered, so the
  // client's second attempt gets an ACK. Renewals don't look at it.
  bool Nak = false;
  Renewal Renew = kAckRenewal;  // how a REQUEST naming no server (a renewal) is answered
};

// A server reply (BOOTREPLY) for the client's message: Type, your address 192.0.2.50,
// and the options a lease carries.
std::vector<uint8_t> Reply(const std::vector<uint8_t> &Client, DhcpType Type, uint8_t ServerId) {
  // Client must hold at least a whole DHCP header, because the transaction id and hardware address
  // are read with no length check.
  auto *H = reinterpret_cast<const EFI_DHCP4_HEADER *>(Client.data());
  EFI_IPv4_ADDRESS None{};
  // Each option is raw wire bytes: code, length, value. The server identifier goes into a NAK too;
  // what follows it belongs to a lease and is left out of one.
  std::vector<std::vector<uint8_t>> Options = {{kDhcpServerId, 4, 192, 0, 2, ServerId}};
  if (Type != kNak) {
    Options.push_back({kDhcpSubnetMask, 4, 255, 255, 255, 0});
    Options.push_back({kDhcpRouter, 4, 192, 0, 2, 254});
    Options.push_back({6, 4, 192, 0, 2, 53});
    // 0x0E10 is 3600 seconds, the LeaseTime that LeaseWithOptions expects.
    Options.push_back({kDhcpLeaseTime, 4, 0, 0, 0x0E, 0x10});
    std::string Root = "iscsi:192.0.2.1::3260:1:iqn.2026-01.test:disk";
    // The length must fit one byte, so the root path may not grow past 255 characters; this one
    // has 45.
    std::vector<uint8_t> Path = {17, (uint8_t)Root.size()};
    Path.insert(Path.end(), Root.begin(), Root.end());
    Options.push_back(Path);
  }
  // The transaction id is in network order in the header and goes to BuildDhcpMessage in host
  // order. Echoing it and the hardware address ties the reply to the client's exchange.
  DhcpPacket P = BuildDhcpMessage(Type, ntohl(H->Xid), H->ClientHwAddr, None, false, Options);
  auto *R = reinterpret_cast<EFI_DHCP4_HEADER *>(P.Message());
  // The builder has no argument for the op code or the offered address, so both are patched into
  // the finished message. A NAK keeps the address it was built with, as it grants none.
  R->OpCode = 2;
  if (Type != kNak) R->YourAddr = {{192, 0, 2, 50}};
  return std::vector<uint8_t>(P.Message(), P.Message() + P.Length());
}

// Gives 0 both for a message whose options can't be walked and for one with no message type. As 0
// is no DHCP message type, the scripted servers then stay silent.
uint8_t TypeOf(const std::vector<uint8_t> &Message) {
  std::vector<EFI_DHCP4_PACKET_OPTION *> Options;
  if (!WalkDhcpOptions(Message.data(), Message.size(), Options)) return 0;
  const EFI_DHCP4_PACKET_OPTION *T = FindDhcpOption(Options, kDhcpMessageType);
  return T != nullptr ? T->Data[0] : 0;
}

// Copies the option's value out, without code and length. An absent option and one of zero length
// both give an empty vector, and the servers take an empty server identifier to mean a renewal.
std::vector<uint8_t> OptionOf(const std::vector<uint8_t> &Message, uint8_t Code) {
  std::vector<EFI_DHCP4_PACKET_OPTION *> Options;
  WalkDhcpOptions(Message.data(), Message.size(), Options);
  const EFI_DHCP4_PACKET_OPTION *O = FindDhcpOption(Options, Code);
  return O == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(O->Data, O->Data + O->Length);
}

// Event names in the order the driver reported them. It is global because the callback's context
// is already used for the refused server id. Configure empties it, and the renewal tests empty it
// again to look at the renewal alone.
std::vector<std::string> gEvents;
// The driver's callback: logs each event by name and lets the exchange go on, except for offers
// from the server id that Context points to. A null Context refuses nothing.
EFI_STATUS EFIAPI Record(EFI_DHCP4_PROTOCOL *, VOID *Context, EFI_DHCP4_STATE, EFI_DHCP4_EVENT Event,
                         EFI_DHCP4_PACKET *Packet, EFI_DHCP4_PACKET **) {
  // Indexed directly by the event value. UEFI numbers these events from 1, hence the empty entry
  // at 0; the order must follow the enumeration.
  static const char *Names[] = {"",        "discover", "offer", "select", "request", "ack", "nak",
                                "decline", "bound",    "renew", "rebind", "lost",    "fail"};
  // Logged before the offer is judged, so a refused offer still shows up as "offer" in the list.
  gEvents.push_back(Names[Event]);
  // Context: a server id whose offers are refused.
  if (Event == Dhcp4RcvdOffer && Context != nullptr) {
    // Length counts from the Dhcp4 member, so the Size and Length fields in front of it are not
    // part of the copied message.
    std::vector<uint8_t> M(reinterpret_cast<uint8_t *>(&Packet->Dhcp4),
                           reinterpret_cast<uint8_t *>(&Packet->Dhcp4) + Packet->Length);
    if (OptionOf(M, kDhcpServerId) == std::vector<uint8_t>{192, 0, 2, *static_cast<uint8_t *>(Context)})
      return EFI_NOT_READY;
  }
  return EFI_SUCCESS;
}

// Fixture joining a scripted back end, the driver and one child of its service. A test calls Start
// first, since that creates the child, then Configure, and then drives Dhcp directly. Replies are
// computed from the client's own messages, so no real network takes part.
class Dhcp4Test : public ::testing::Test {
 protected:
  // Servers answer each DISCOVER with an offer each and each REQUEST naming them with an
  // ACK (or a NAK the first time when they say so).
  void Start(std::vector<Server> Servers) {
    // Kept in a member because the reply handler runs long after Start has returned and also
    // changes the entries.
    Servers_ = Servers;
    Ip4 = std::make_unique<dhcp_test::ScriptedIp4>(P, [this](const std::vector<uint8_t> &M) {
      std::vector<std::vector<uint8_t>> Out;
      uint8_t Type = TypeOf(M);
      // By reference, so that clearing Nak lasts until the next message. Replies leave in list
      // order, which lets tests predict which offer arrives first.
      for (Server &S : Servers_) {
        if (Type == kDiscover) Out.push_back(Reply(M, kOffer, S.Id));
        if (Type == kRequest && OptionOf(M, kDhcpServerId) == std::vector<uint8_t>{192, 0, 2, S.Id}) {
          Out.push_back(Reply(M, S.Nak ? kNak : kAck, S.Id));
          S.Nak = false;
        }
        // A REQUEST that names nobody is answered by each server not told to ignore it.
        if (Type == kRequest && OptionOf(M, kDhcpServerId).empty() && S.Renew != kIgnoreRenewal)
          Out.push_back(Reply(M, S.Renew == kNakRenewal ? kNak : kAck, S.Id));
      }
      return Out;
    });
    // The order counts: the driver must be installed before ConnectController can bind it to the
    // controller, and the service binding is looked up only after that.
    Driver = std::make_unique<Dhcp4Driver>(P);
    ASSERT_EQ(Driver->Install(), EFI_SUCCESS);
    ASSERT_EQ(P.BootServices()->ConnectController(Ip4->Controller(), nullptr, nullptr, TRUE), EFI_SUCCESS);
    ASSERT_EQ(P.BootServices()->HandleProtocol(Ip4->Controller(), &gEfiDhcp4ServiceBindingProtocolGuid,
                                               (VOID **)&Binding),
              EFI_SUCCESS);
    Dhcp = NewChild();
  }
  // Returns a value, so it uses EXPECT: the ASSERT macros of GoogleTest work only in functions
  // returning void. On failure the result may be null.
  EFI_DHCP4_PROTOCOL *NewChild() {
    EFI_HANDLE Child = nullptr;
    EXPECT_EQ(Binding->CreateChild(Binding, &Child), EFI_SUCCESS);
    EFI_DHCP4_PROTOCOL *D = nullptr;
    EXPECT_EQ(P.BootServices()->HandleProtocol(Child, &gEfiDhcp4ProtocolGuid, (VOID **)&D), EFI_SUCCESS);
    return D;
  }
  // Configures the fixture's child with Record as callback. With Tries at 0 no time-outs are
  // passed and the driver uses its own; otherwise Tries may be at most 3, the number of entries in
  // Timeouts.
  EFI_STATUS Configure(VOID *Context = nullptr, UINT32 Tries = 0) {
    static UINT32 Timeouts[] = {1, 2, 4};
    // Laid out as on the wire: code 60, length 9, then the nine letters of PXEClient. This and the
    // other arrays are static, so the pointers in Data stay valid after this returns.
    static uint8_t Vendor[] = {60, 9, 'P', 'X', 'E', 'C', 'l', 'i', 'e', 'n', 't'};
    static EFI_DHCP4_PACKET_OPTION *List[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Vendor)};
    EFI_DHCP4_CONFIG_DATA Data{};
    Data.DiscoverTryCount = Tries;
    Data.DiscoverTimeout = Tries != 0 ? Timeouts : nullptr;
    Data.Dhcp4Callback = Record;
    Data.CallbackContext = Context;
    Data.OptionCount = 1;
    Data.OptionList = List;
    gEvents.clear();
    return Dhcp->Configure(Dhcp, &Data);
  }
  // A DISCOVER of the caller's own (transaction Xid) and a token to send it to To.
  EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN ExchangeToken(uint32_t Xid, EFI_IPv4_ADDRESS To, UINT32 Timeout) {
    EFI_IPv4_ADDRESS None{};
    const uint8_t Mac[6] = {2, 0, 0, 0, 0, 1};
    // Stored in the fixture because the token only points at the packet, which must outlive this
    // function. A second call replaces the packet an earlier token refers to.
    Own = BuildDhcpMessage(kDiscover, Xid, Mac, None, true, {});
    EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN Token{};
    // Without a notify function the event can be handed to WaitForEvent, which is how the tests
    // wait for completion.
    EXPECT_EQ(P.BootServices()->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Token.CompletionEvent),
              EFI_SUCCESS);
    Token.RemoteAddress = To;
    Token.TimeoutValue = Timeout;
    Token.Packet = Own.Packet();
    return Token;
  }
  // The DHCP messages sent so far, oldest first, each without its 8-byte UDP header.
  std::vector<std::vector<uint8_t>> Messages() {
    std::vector<std::vector<uint8_t>> Out;
    for (const auto &D : Ip4->Sent()) Out.emplace_back(D.Udp.begin() + 8, D.Udp.end());
    return Out;
  }

  // Members are destroyed from the last to the first, so the driver goes before the back end it is
  // bound to, and both go before the platform. Moving a declaration changes that order.
  host::Platform P;
  std::vector<Server> Servers_;
  std::unique_ptr<dhcp_test::ScriptedIp4> Ip4;
  std::unique_ptr<Dhcp4Driver> Driver;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_DHCP4_PROTOCOL *Dhcp = nullptr;
  DhcpPacket Own;
};

// Follows one undisturbed exchange, then checks it from three sides: the callback's events, the
// mode data with the parsed reply, and the raw datagrams. It ends with what the bound state and
// then the stopped state refuse.
TEST_F(Dhcp4Test, LeaseWithOptions) {
  Start({{1}});
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  ASSERT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gEvents, (std::vector<std::string>{"discover", "offer", "select", "request", "ack", "bound"}));
  EFI_DHCP4_MODE_DATA Mode;
  ASSERT_EQ(Dhcp->GetModeData(Dhcp, &Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode.State, Dhcp4Bound);
  auto Is = [](const EFI_IPv4_ADDRESS &A, std::vector<uint8_t> B) {
    return std::vector<uint8_t>(A.Addr, A.Addr + 4) == B;
  };
  EXPECT_TRUE(Is(Mode.ClientAddress, {192, 0, 2, 50}));
  EXPECT_TRUE(Is(Mode.ServerAddress, {192, 0, 2, 1}));
  EXPECT_TRUE(Is(Mode.RouterAddress, {192, 0, 2, 254}));
  EXPECT_TRUE(Is(Mode.SubnetMask, {255, 255, 255, 0}));
  EXPECT_EQ(Mode.LeaseTime, 3600u);
  EXPECT_EQ(Mode.ClientMacAddress.Addr[5], 1);
  ASSERT_NE(Mode.ReplyPacket, nullptr);
  UINT32 Count = 0;
  // With room for 0 options Parse fails but still reports how many there are, which sizes the list
  // for the second call.
  EXPECT_EQ(Dhcp->Parse(Dhcp, Mode.ReplyPacket, &Count, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<EFI_DHCP4_PACKET_OPTION *> List(Count);
  ASSERT_EQ(Dhcp->Parse(Dhcp, Mode.ReplyPacket, &Count, List.data()), EFI_SUCCESS);
  std::vector<uint8_t> Codes;
  for (auto *O : List) Codes.push_back(O->OpCode);
  // The message type comes first because BuildDhcpMessage puts it there; the rest keep the order
  // in which Reply adds them. That makes index 6 the root path read next.
  EXPECT_EQ(Codes, (std::vector<uint8_t>{53, 54, 1, 3, 6, 51, 17}));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(List[6]->Data), List[6]->Length).substr(0, 15),
            "iscsi:192.0.2.1");

  // DISCOVER then REQUEST, as UDP 68 -> 67 broadcast by a child with no address, the
  // checksum over the pseudo-header right; our vendor class in both.
  std::vector<std::vector<uint8_t>> Sent = Messages();
  ASSERT_EQ(Sent.size(), 2u);
  EXPECT_EQ(TypeOf(Sent[0]), kDiscover);
  EXPECT_EQ(TypeOf(Sent[1]), kRequest);
  EXPECT_EQ(OptionOf(Sent[1], kDhcpRequestedAddress), (std::vector<uint8_t>{192, 0, 2, 50}));
  EXPECT_EQ(OptionOf(Sent[1], kDhcpServerId), (std::vector<uint8_t>{192, 0, 2, 1}));
  for (const auto &D : Ip4->Sent()) {
    EXPECT_EQ(D.Config.UseDefaultAddress, FALSE);
    EXPECT_TRUE(Is(D.Config.StationAddress, {0, 0, 0, 0}));
    EXPECT_EQ(D.Config.DefaultProtocol, 17);
    EXPECT_TRUE(Is(D.Destination, {255, 255, 255, 255}));
    // Only the low bytes of the ports are compared here, source at offset 1 and destination at
    // offset 3.
    EXPECT_EQ(D.Udp[1], 68);
    EXPECT_EQ(D.Udp[3], 67);
    uint32_t Sum = 0xFFFF + 0xFFFF + 17 + (uint32_t)D.Udp.size();
    // The datagram is summed with its checksum field included, so a right checksum folds to
    // 0xFFFF. A last odd byte counts as the high half of a word padded with zero.
    for (size_t I = 0; I < D.Udp.size(); I += 2)
      Sum += (uint32_t)(D.Udp[I] << 8 | (I + 1 < D.Udp.size() ? D.Udp[I + 1] : 0));
    while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
    EXPECT_EQ(Sum, 0xFFFFu);
    auto *H = reinterpret_cast<const EFI_DHCP4_HEADER *>(D.Udp.data() + 8);
    EXPECT_EQ(ntohs(H->Reserved), 0x8000);  // answers by broadcast
    EXPECT_EQ(OptionOf(std::vector<uint8_t>(D.Udp.begin() + 8, D.Udp.end()), 60),
              (std::vector<uint8_t>{'P', 'X', 'E', 'C', 'l', 'i', 'e', 'n', 't'}));
  }
  EXPECT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_ALREADY_STARTED);
  // A second child cannot take the configuration while the first holds it.
  EFI_DHCP4_PROTOCOL *Other = NewChild();
  EFI_DHCP4_CONFIG_DATA Data{};
  EXPECT_EQ(Other->Configure(Other, &Data), EFI_ACCESS_DENIED);
  EXPECT_EQ(Dhcp->Stop(Dhcp), EFI_SUCCESS);
  Dhcp->GetModeData(Dhcp, &Mode);
  EXPECT_EQ(Mode.State, Dhcp4Stopped);
  // Stopping drops the configuration, so Start is refused until the child is configured again.
  EXPECT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_NOT_STARTED);
}

// An offer the callback refuses with EFI_NOT_READY is passed over: the request names
// the other server.
TEST_F(Dhcp4Test, OfferRefusedByTheCallback) {
  // The refused server is listed first, so its offer is the first to arrive; a client that ignored
  // the callback's answer and took the first offer would name 9.
  Start({{9}, {1}});
  // The callback reads this through its context, so it has to live until Start returns.
  uint8_t Refused = 9;
  ASSERT_EQ(Configure(&Refused), EFI_SUCCESS);
  ASSERT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_SUCCESS);
  std::vector<std::vector<uint8_t>> Sent = Messages();
  ASSERT_EQ(Sent.size(), 2u);
  EXPECT_EQ(OptionOf(Sent[1], kDhcpServerId), (std::vector<uint8_t>{192, 0, 2, 1}));
  EXPECT_EQ(gEvents,
            (std::vector<std::string>{"discover", "offer", "offer", "select", "request", "ack", "bound"}));
}

// A NAK sends the client back to DISCOVER with a new transaction, which then binds.
TEST_F(Dhcp4Test, NakStartsOver) {
  Start({{1, true}});
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  ASSERT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_SUCCESS);
  std::vector<std::vector<uint8_t>> Sent = Messages();
  // DISCOVER, the refused REQUEST, then a second DISCOVER and the REQUEST that is granted.
  ASSERT_EQ(Sent.size(), 4u);
  std::vector<uint8_t> Types;
  for (auto &M : Sent) Types.push_back(TypeOf(M));
  EXPECT_EQ(Types, (std::vector<uint8_t>{kDiscover, kRequest, kDiscover, kRequest}));
  auto Xid = [](const std::vector<uint8_t> &M) {
    return reinterpret_cast<const EFI_DHCP4_HEADER *>(M.data())->Xid;
  };
  // The raw network-order values are enough here, since only their difference matters.
  EXPECT_NE(Xid(Sent[0]), Xid(Sent[2]));
  // Index 4 follows discover, offer, select and request of the first round.
  EXPECT_EQ(gEvents[4], "nak");
  EXPECT_EQ(gEvents.back(), "bound");
}

// No server: each try waits its time-out, then Start gives EFI_TIMEOUT and the client
// is back in Init.
TEST_F(Dhcp4Test, NoServerTimesOut) {
  Start({});
  ASSERT_EQ(Configure(nullptr, 3), EFI_SUCCESS);
  uint64_t Before = P.Now();
  EXPECT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_TIMEOUT);
  // The clock counts in units of 100 nanoseconds, so 10,000,000 make a second. The division rounds
  // down, and the limit of 8 therefore allows anything under 9 seconds.
  uint64_t Waited = (P.Now() - Before) / 10000000;
  EXPECT_GE(Waited, 7u);  // 1 + 2 + 4 seconds
  EXPECT_LE(Waited, 8u);
  // One DISCOVER for each try and no REQUEST, as there was no offer to take.
  EXPECT_EQ(Messages().size(), 3u);
  EFI_DHCP4_MODE_DATA Mode;
  Dhcp->GetModeData(Dhcp, &Mode);
  EXPECT_EQ(Mode.State, Dhcp4Init);
  EXPECT_EQ(gEvents.back(), "fail");
}

// With an event Start returns at once; the event is signalled when the client is bound.
TEST_F(Dhcp4Test, StartWithAnEvent) {
  Start({{1}});
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  EFI_EVENT Done = nullptr;
  ASSERT_EQ(P.BootServices()->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Done), EFI_SUCCESS);
  ASSERT_EQ(Dhcp->Start(Dhcp, Done), EFI_SUCCESS);
  EFI_DHCP4_MODE_DATA Mode;
  Dhcp->GetModeData(Dhcp, &Mode);
  // The offer has not been handled yet; the exchange moves on during WaitForEvent below.
  EXPECT_EQ(Mode.State, Dhcp4Selecting);
  UINTN Index = 0;
  ASSERT_EQ(P.BootServices()->WaitForEvent(1, &Done, &Index), EFI_SUCCESS);
  Dhcp->GetModeData(Dhcp, &Mode);
  EXPECT_EQ(Mode.State, Dhcp4Bound);
}

// Parse over packets from outside: every length is checked.
TEST(Dhcp4Parse, BrokenPacketsAreRefused) {
  // The child is neither configured nor started, as Parse needs only the packet. The back end
  // never replies.
  host::Platform P;
  dhcp_test::ScriptedIp4 Ip4(
      P, [](const std::vector<uint8_t> &) { return std::vector<std::vector<uint8_t>>{}; });
  Dhcp4Driver Driver(P);
  ASSERT_EQ(Driver.Install(), EFI_SUCCESS);
  P.BootServices()->ConnectController(Ip4.Controller(), nullptr, nullptr, TRUE);
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  ASSERT_EQ(P.BootServices()->HandleProtocol(Ip4.Controller(), &gEfiDhcp4ServiceBindingProtocolGuid,
                                             (VOID **)&Binding),
            EFI_SUCCESS);
  EFI_HANDLE Child = nullptr;
  Binding->CreateChild(Binding, &Child);
  EFI_DHCP4_PROTOCOL *Dhcp = nullptr;
  P.BootServices()->HandleProtocol(Child, &gEfiDhcp4ProtocolGuid, (VOID **)&Dhcp);

  const uint8_t Mac[6] = {2, 0, 0, 0, 0, 1};
  std::vector<uint8_t> Name(64, 0), File(128, 0);
  // The file field as an option area of its own: code 67, length 3, "abc", then the end option. It
  // is read only when option 52 says that the field is overloaded.
  File[0] = 67, File[1] = 3, File[2] = 'a', File[3] = 'b', File[4] = 'c', File[5] = 255;
  // One packet variant with the result expected of Parse. Count includes the message type option
  // that the builder adds: "sound" gives 1 + 1 = 2, and the overloaded packet gives 53, 52 and 67,
  // so 3.
  struct Case {
    const char *What;
    std::vector<std::vector<uint8_t>> Options;
    size_t Cut;  // bytes taken off the end (0: none)
    bool BadMagic;
    bool Overload;  // file field carries option 67
    EFI_STATUS Status;
    UINT32 Count;
  } Cases[] = {
      {"sound", {{1, 4, 255, 255, 255, 0}}, 0, false, false, EFI_SUCCESS, 2},
      {"option past the end", {{12, 200, 'x'}}, 0, false, false, EFI_INVALID_PARAMETER, 0},
      {"no magic cookie", {}, 0, true, false, EFI_INVALID_PARAMETER, 0},
      {"shorter than the header", {}, 100, false, false, EFI_INVALID_PARAMETER, 0},
      {"overloaded file field", {{52, 1, 1}}, 0, false, true, EFI_SUCCESS, 3},
      {"overload with a bad value", {{52, 1, 7}}, 0, false, false, EFI_INVALID_PARAMETER, 0},
  };
  for (const Case &C : Cases) {
    DhcpPacket Packet = BuildDhcpMessage(kAck, 1, Mac, {}, false, C.Options);
    if (C.Options.size() == 1 && C.Options[0][0] == 12) {
      // Cut the message inside the long option.
      size_t At = kDhcpOptionsOffset + 3 + 3;
      // The message type option takes 3 bytes, and 3 more keep code 12, length 200 and the single
      // 'x'. The option thus claims 200 bytes where 1 is left.
      Packet.Packet()->Length = (UINT32)At;
    }
    // The cookie comes straight after the header, so this spoils its first byte.
    if (C.BadMagic) Packet.Message()[sizeof(EFI_DHCP4_HEADER)] = 0;
    if (C.Overload)
      memcpy(Packet.Message() + offsetof(EFI_DHCP4_HEADER, BootFileName), File.data(), File.size());
    // The cut is measured back from where the options begin. With a 236-byte header and a 4-byte
    // cookie, 240 - 100 leaves 140 bytes, which ends inside the header.
    if (C.Cut != 0) Packet.Packet()->Length = (UINT32)(kDhcpOptionsOffset - C.Cut);
    EFI_DHCP4_PACKET_OPTION *List[8];
    // In: the room in List. Out: the number of options found, compared only when Parse succeeds.
    UINT32 Count = 8;
    EXPECT_EQ(Dhcp->Parse(Dhcp, Packet.Packet(), &Count, List), C.Status) << C.What;
    if (C.Status == EFI_SUCCESS) EXPECT_EQ(Count, C.Count) << C.What;
  }
  // A length beyond the buffer's size.
  DhcpPacket Packet = BuildDhcpMessage(kAck, 1, Mac, {}, false, {});
  Packet.Packet()->Length = Packet.Packet()->Size + 1;
  UINT32 Count = 0;
  // A sound packet with Count 0 would give EFI_BUFFER_TOO_SMALL, so this status shows that the
  // length was what Parse refused.
  EXPECT_EQ(Dhcp->Parse(Dhcp, Packet.Packet(), &Count, nullptr), EFI_INVALID_PARAMETER);
}

// Build: the seed's options less the deleted codes, then the appended ones; a broken
// seed or an end option appended is refused.
TEST(Dhcp4Build, DeletesAndAppendsOptions) {
  host::Platform P;
  dhcp_test::ScriptedIp4 Ip4(
      P, [](const std::vector<uint8_t> &) { return std::vector<std::vector<uint8_t>>{}; });
  Dhcp4Driver Driver(P);
  ASSERT_EQ(Driver.Install(), EFI_SUCCESS);
  P.BootServices()->ConnectController(Ip4.Controller(), nullptr, nullptr, TRUE);
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  ASSERT_EQ(P.BootServices()->HandleProtocol(Ip4.Controller(), &gEfiDhcp4ServiceBindingProtocolGuid,
                                             (VOID **)&Binding),
            EFI_SUCCESS);
  EFI_HANDLE Child = nullptr;
  ASSERT_EQ(Binding->CreateChild(Binding, &Child), EFI_SUCCESS);
  EFI_DHCP4_PROTOCOL *Dhcp = nullptr;
  ASSERT_EQ(P.BootServices()->HandleProtocol(Child, &gEfiDhcp4ProtocolGuid, (VOID **)&Dhcp), EFI_SUCCESS);

  const uint8_t Mac[6] = {2, 0, 0, 0, 0, 1};
  // The seed holds options 53, 12 and 55. Deleting 12 and appending 60 should leave 53, 55, 60,
  // with the survivors in their old order and the new one at the end.
  DhcpPacket Seed = BuildDhcpMessage(kDiscover, 7, Mac, {}, true, {{12, 3, 'a', 'b', 'c'}, {55, 2, 1, 3}});
  UINT8 Delete[] = {12};
  uint8_t Vendor[] = {60, 4, 'z', 'o', 'r', 'n'};
  EFI_DHCP4_PACKET_OPTION *Append[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Vendor)};
  EFI_DHCP4_PACKET *Built = nullptr;
  ASSERT_EQ(Dhcp->Build(Dhcp, Seed.Packet(), 1, Delete, 1, Append, &Built), EFI_SUCCESS);
  // The header must come through byte for byte, transaction id included; only the options are
  // edited.
  EXPECT_EQ(memcmp(&Built->Dhcp4.Header, &Seed.Packet()->Dhcp4.Header, sizeof(EFI_DHCP4_HEADER)), 0);
  EFI_DHCP4_PACKET_OPTION *List[8];
  UINT32 Count = 8;
  ASSERT_EQ(Dhcp->Parse(Dhcp, Built, &Count, List), EFI_SUCCESS);
  std::vector<int> Codes;
  for (UINT32 I = 0; I < Count; I++) Codes.push_back(List[I]->OpCode);
  EXPECT_EQ(Codes, (std::vector<int>{53, 55, 60}));
  EXPECT_EQ(List[2]->Length, 4);
  // Build hands back pool memory that belongs to the caller.
  P.BootServices()->FreePool(Built);

  uint8_t End[] = {255, 0};
  EFI_DHCP4_PACKET_OPTION *Bad[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(End)};
  EXPECT_EQ(Dhcp->Build(Dhcp, Seed.Packet(), 0, nullptr, 1, Bad, &Built), EFI_INVALID_PARAMETER);
  // A delete count of 1 with no list behind it is refused.
  EXPECT_EQ(Dhcp->Build(Dhcp, Seed.Packet(), 1, nullptr, 0, nullptr, &Built), EFI_INVALID_PARAMETER);
  // Done last, because the seed is unusable from here on.
  Seed.Message()[sizeof(EFI_DHCP4_HEADER)] = 0;  // no magic cookie
  EXPECT_EQ(Dhcp->Build(Dhcp, Seed.Packet(), 0, nullptr, 0, nullptr, &Built), EFI_INVALID_PARAMETER);
}

// Renewing asks the lease's server by unicast, rebinding every server by broadcast:
// a REQUEST from the leased address with it as ciaddr, naming neither server nor
// address, the checksum over the leased address's pseudo-header.
TEST_F(Dhcp4Test, RenewAndRebindFromTheLeasedAddress) {
  Start({{1}});
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  EXPECT_EQ(Dhcp->RenewRebind(Dhcp, FALSE, nullptr), EFI_ACCESS_DENIED);  // no lease yet
  ASSERT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_SUCCESS);
  EFI_DHCP4_PROTOCOL *Other = NewChild();
  EXPECT_EQ(Other->RenewRebind(Other, FALSE, nullptr), EFI_ACCESS_DENIED);  // not its lease
  // Both rounds use the same lease: the rebind can start only because the renewal left the client
  // bound.
  for (BOOLEAN Rebind : {FALSE, TRUE}) {
    SCOPED_TRACE(Rebind ? "rebind" : "renew");
    gEvents.clear();
    size_t Before = Ip4->Sent().size();
    ASSERT_EQ(Dhcp->RenewRebind(Dhcp, Rebind, nullptr), EFI_SUCCESS);
    EXPECT_EQ(gEvents, (std::vector<std::string>{Rebind ? "rebind" : "renew", "request", "ack", "bound"}));
    // Exactly one datagram, as the server answers the first REQUEST.
    ASSERT_EQ(Ip4->Sent().size(), Before + 1);
    const dhcp_test::SentDatagram &D = Ip4->Sent().back();
    std::vector<uint8_t> M(D.Udp.begin() + 8, D.Udp.end());
    EXPECT_EQ(TypeOf(M), kRequest);
    EXPECT_TRUE(OptionOf(M, kDhcpServerId).empty());
    EXPECT_TRUE(OptionOf(M, kDhcpRequestedAddress).empty());
    // Points into M, so M must stay alive while the header is read.
    auto *H = reinterpret_cast<const EFI_DHCP4_HEADER *>(M.data());
    EXPECT_EQ(std::vector<uint8_t>(H->ClientAddr.Addr, H->ClientAddr.Addr + 4),
              (std::vector<uint8_t>{192, 0, 2, 50}));
    EXPECT_EQ(ntohs(H->Reserved), 0);  // answers to the address, not by broadcast
    EXPECT_EQ(std::vector<uint8_t>(D.Config.StationAddress.Addr, D.Config.StationAddress.Addr + 4),
              (std::vector<uint8_t>{192, 0, 2, 50}));
    std::vector<uint8_t> To =
        Rebind ? std::vector<uint8_t>{255, 255, 255, 255} : std::vector<uint8_t>{192, 0, 2, 1};
    EXPECT_EQ(std::vector<uint8_t>(D.Destination.Addr, D.Destination.Addr + 4), To);
    uint32_t Sum = (192 << 8) + (2 << 8 | 50) + (uint32_t)(To[0] << 8 | To[1]) +
                   (uint32_t)(To[2] << 8 | To[3]) + 17 + (uint32_t)D.Udp.size();
    for (size_t I = 0; I < D.Udp.size(); I += 2)
      Sum += (uint32_t)(D.Udp[I] << 8 | (I + 1 < D.Udp.size() ? D.Udp[I + 1] : 0));
    while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
    EXPECT_EQ(Sum, 0xFFFFu);
    EFI_DHCP4_MODE_DATA Mode;
    Dhcp->GetModeData(Dhcp, &Mode);
    EXPECT_EQ(Mode.State, Dhcp4Bound);
  }
}

// A NAK to a renewal loses the lease; silence keeps it; both report through the status.
TEST_F(Dhcp4Test, RenewalRefusedOrUnanswered) {
  // Last is the final event expected. For the unanswered renewal it is "request": nothing is
  // reported after the send, and the lease stays as it was.
  struct Case {
    Renewal Answer;
    EFI_STATUS Status;
    EFI_DHCP4_STATE State;
    std::string Last;
  } Cases[] = {{kNakRenewal, EFI_DEVICE_ERROR, Dhcp4Init, "lost"},
               {kIgnoreRenewal, EFI_TIMEOUT, Dhcp4Bound, "request"}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Last);
    Start({{1, false, C.Answer}});
    ASSERT_EQ(Configure(), EFI_SUCCESS);
    ASSERT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_SUCCESS);
    gEvents.clear();
    EXPECT_EQ(Dhcp->RenewRebind(Dhcp, FALSE, nullptr), C.Status);
    EXPECT_EQ(gEvents.back(), C.Last);
    EXPECT_EQ(std::count(gEvents.begin(), gEvents.end(), "fail"), 0);
    EFI_DHCP4_MODE_DATA Mode;
    Dhcp->GetModeData(Dhcp, &Mode);
    EXPECT_EQ(Mode.State, C.State);
    // The last byte of the address shows whether the lease survived: 50 while bound, 0 once it is
    // lost.
    EXPECT_EQ(Mode.ClientAddress.Addr[3], C.State == Dhcp4Bound ? 50 : 0);
    // The next Start replaces the back end before the driver, so the old driver is removed here
    // first; otherwise it would outlive the back end it is bound to. Dhcp dangles until Start sets
    // it again.
    Driver.reset();
    Ip4.reset();
  }
}

// TransmitReceive sends the caller's packet to the given server and port and hands
// back every reply of its transaction within the time-out, in one pool buffer.
TEST_F(Dhcp4Test, TransmitReceiveGathersReplies) {
  Start({{1}, {2}});
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN Token = ExchangeToken(0x1234, {{192, 0, 2, 9}}, 2);
  Token.RemotePort = 4011;
  EFI_EVENT Done = Token.CompletionEvent;
  ASSERT_EQ(Dhcp->TransmitReceive(Dhcp, &Token), EFI_SUCCESS);
  EXPECT_EQ(Dhcp->TransmitReceive(Dhcp, &Token), EFI_NOT_READY);  // one at a time
  UINTN Index = 0;
  uint64_t Before = P.Now();
  ASSERT_EQ(P.BootServices()->WaitForEvent(1, &Done, &Index), EFI_SUCCESS);
  // The wait should be about 2 seconds; asking for 1 leaves room for rounding down.
  EXPECT_GE((P.Now() - Before) / 10000000, 1u);  // it waits out the time-out
  EXPECT_EQ(Token.Status, EFI_SUCCESS);
  ASSERT_EQ(Token.ResponseCount, 2u);
  auto *At = reinterpret_cast<uint8_t *>(Token.ResponseList);
  for (uint8_t Id : {1, 2}) {
    auto *R = reinterpret_cast<EFI_DHCP4_PACKET *>(At);
    // The walk steps by Size while the message ends at Length, so Length may not exceed it.
    ASSERT_LE(R->Length, R->Size);
    std::vector<uint8_t> M(reinterpret_cast<uint8_t *>(&R->Dhcp4),
                           reinterpret_cast<uint8_t *>(&R->Dhcp4) + R->Length);
    EXPECT_EQ(TypeOf(M), kOffer);
    EXPECT_EQ(OptionOf(M, kDhcpServerId), (std::vector<uint8_t>{192, 0, 2, Id}));
    // The packets lie end to end. The next one starts after the Size and Length fields and Size
    // bytes, not after Length bytes.
    At += offsetof(EFI_DHCP4_PACKET, Dhcp4) + R->Size;
  }
  P.BootServices()->FreePool(Token.ResponseList);
  const dhcp_test::SentDatagram &D = Ip4->Sent().back();
  EXPECT_EQ(D.Destination.Addr[3], 9);
  EXPECT_EQ(D.Udp[0] << 8 | D.Udp[1], 68);
  EXPECT_EQ(D.Udp[2] << 8 | D.Udp[3], 4011);
  EXPECT_EQ(reinterpret_cast<const EFI_DHCP4_HEADER *>(D.Udp.data() + 8)->Xid,
            Own.Packet()->Dhcp4.Header.Xid);
  // The client's own state is untouched.
  EFI_DHCP4_MODE_DATA Mode;
  Dhcp->GetModeData(Dhcp, &Mode);
  // Configured but never started, the child stays in Init: the exchange takes no part in the
  // lease's state machine.
  EXPECT_EQ(Mode.State, Dhcp4Init);
}

// Tokens and packets from the caller are checked; no reply is a time-out.
TEST_F(Dhcp4Test, TransmitReceiveChecksItsToken) {
  Start({});
  EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN Good = ExchangeToken(7, {{255, 255, 255, 255}}, 1);
  EFI_EVENT Done = Good.CompletionEvent;
  EXPECT_EQ(Dhcp->TransmitReceive(Dhcp, &Good), EFI_NOT_STARTED);  // not configured
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  // Separate copies for the bad lengths, since Good still sends Own and needs its length intact.
  DhcpPacket Long = Own;
  Long.Packet()->Length = Long.Packet()->Size + 1;
  DhcpPacket Short = Own;
  // 100 bytes end inside the 236-byte header.
  Short.Packet()->Length = 100;
  // Gives a copy of Good with one change, so that each refusal can come only from the field that
  // was altered.
  auto With = [&](auto Change) {
    EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN T = Good;
    Change(T);
    return T;
  };
  // In order: no event, no packet, a zero address, a listen point count without a list, a length
  // beyond the buffer, and a length short of the header.
  EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN Bad[] = {
      With([](auto &T) { T.CompletionEvent = nullptr; }), With([](auto &T) { T.Packet = nullptr; }),
      With([](auto &T) { T.RemoteAddress = {}; }),        With([](auto &T) { T.ListenPointCount = 1; }),
      With([&](auto &T) { T.Packet = Long.Packet(); }),   With([&](auto &T) { T.Packet = Short.Packet(); })};
  for (auto &T : Bad) EXPECT_EQ(Dhcp->TransmitReceive(Dhcp, &T), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dhcp->TransmitReceive(Dhcp, nullptr), EFI_INVALID_PARAMETER);
  // Success here also shows that none of the refused tokens left an exchange pending, as that
  // would give EFI_NOT_READY.
  ASSERT_EQ(Dhcp->TransmitReceive(Dhcp, &Good), EFI_SUCCESS);
  UINTN Index = 0;
  ASSERT_EQ(P.BootServices()->WaitForEvent(1, &Done, &Index), EFI_SUCCESS);
  EXPECT_EQ(Good.Status, EFI_TIMEOUT);
  EXPECT_EQ(Good.ResponseCount, 0u);
  EXPECT_EQ(Good.ResponseList, nullptr);
  // Stop ends a waiting exchange at once.
  ASSERT_EQ(Dhcp->TransmitReceive(Dhcp, &Good), EFI_SUCCESS);
  ASSERT_EQ(Dhcp->Stop(Dhcp), EFI_SUCCESS);
  // The token is the one that timed out before, so its status has to change from EFI_TIMEOUT. No
  // wait comes in between: Stop itself completes the token.
  EXPECT_EQ(Good.Status, EFI_ABORTED);
}

}  // namespace
