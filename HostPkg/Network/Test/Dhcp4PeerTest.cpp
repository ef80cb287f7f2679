// The DHCPv4 client against dnsmasq on the TAP's kernel side, in the test's namespace:
// the test thread enters it and attaches the host's network to the TAP in-process; an
// IPv4 back end over the managed network carries the client's UDP.
#include <Dhcp4Driver.h>
#include <Dhcp4Message.h>
#include <HostPlatform/Platform.h>
#include <Network.h>
#include <NetworkNamespace.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "EnterNamespace.h"
#include "MnpIp4.h"
#include "PidFile.h"

namespace {

using namespace host_network;

std::vector<std::string> gEvents;
EFI_STATUS EFIAPI Note(EFI_DHCP4_PROTOCOL *, VOID *Context, EFI_DHCP4_STATE, EFI_DHCP4_EVENT Event,
                       EFI_DHCP4_PACKET *, EFI_DHCP4_PACKET **) {
  static const char *Names[] = {"",        "discover", "offer", "select", "request", "ack", "nak",
                                "decline", "bound",    "renew", "rebind", "lost",    "fail"};
  gEvents.push_back(Names[Event]);
  // Context set: every offer is refused.
  return Event == Dhcp4RcvdOffer && Context != nullptr ? EFI_NOT_READY : EFI_SUCCESS;
}

std::string Slurp(const std::filesystem::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

class Dhcp4PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NET_TEST_REQUIRE_NAMESPACES();
    Ns = std::make_unique<net_test::NetworkNamespace>();
    ASSERT_TRUE(Ns->Ready());
    Inside = std::make_unique<net_test::EnterNamespace>(Ns->Name());
    ASSERT_TRUE(Inside->Entered());
    P = std::make_unique<host::Platform>();
    LinkSpec Link;
    Link.Tap = Ns->Tap();
    std::string Error;
    ASSERT_EQ(InstallNetwork(*P, {Link}, Error), EFI_SUCCESS) << Error;
    EFI_HANDLE *Handles = nullptr;
    UINTN Count = 0;
    ASSERT_EQ(P->BootServices()->LocateHandleBuffer(ByProtocol, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                                    nullptr, &Count, &Handles),
              EFI_SUCCESS);
    ASSERT_EQ(Count, 1u);
    Controller = Handles[0];
    P->BootServices()->FreePool(Handles);
    Ip4 = std::make_unique<net_test::MnpIp4>(*P, Controller);
    ASSERT_TRUE(Ip4->Ready());
    // The DHCPv4 driver that InstallNetwork set up binds now that IPv4 is there.
    P->BootServices()->ConnectController(Controller, nullptr, nullptr, TRUE);
    EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
    ASSERT_EQ(P->BootServices()->HandleProtocol(Controller, &gEfiDhcp4ServiceBindingProtocolGuid,
                                                (VOID **)&Binding),
              EFI_SUCCESS);
    EFI_HANDLE Child = nullptr;
    ASSERT_EQ(Binding->CreateChild(Binding, &Child), EFI_SUCCESS);
    ASSERT_EQ(P->BootServices()->HandleProtocol(Child, &gEfiDhcp4ProtocolGuid, (VOID **)&Dhcp), EFI_SUCCESS);
  }
  void TearDown() override {
    // Its service binding going stops the DHCPv4 driver on the controller first.
    Ip4.reset();
    P.reset();
    Inside.reset();
    if (Ns != nullptr) net_test::StopByPidFile(Ns->Dir() / "dnsmasq.pid");
  }
  // dnsmasq bound to the TAP, answering for 192.0.2.50-99; waits until it serves.
  void StartServer() {
    Leases = Ns->Dir() / "leases";
    Log = Ns->Dir() / "dnsmasq.log";
    Server = Ns->StartDnsmasq(
        {"--dhcp-range=192.0.2.50,192.0.2.99,255.255.255.0,1h", "--dhcp-option=3,192.0.2.254",
         "--dhcp-option=6,192.0.2.53", "--dhcp-option=17,iscsi:192.0.2.1::3260:1:iqn.2026-01.test:disk"},
        Log, "DHCP, IP range", 5000);
    ASSERT_GE(Server, 0) << Slurp(Log);
  }
  EFI_STATUS Configure(VOID *Context, UINT32 Tries, EFI_IPv4_ADDRESS Client = {}) {
    static UINT32 Timeouts[] = {2, 2, 2, 2};
    EFI_DHCP4_CONFIG_DATA Data{};
    Data.DiscoverTryCount = Tries;
    Data.DiscoverTimeout = Timeouts;
    Data.RequestTryCount = Tries;
    Data.RequestTimeout = Timeouts;
    Data.ClientAddress = Client;
    Data.Dhcp4Callback = Note;
    Data.CallbackContext = Context;
    gEvents.clear();
    return Dhcp->Configure(Dhcp, &Data);
  }
  std::vector<uint8_t> Option(EFI_DHCP4_PACKET *Packet, uint8_t Code) {
    UINT32 Count = 32;
    EFI_DHCP4_PACKET_OPTION *List[32];
    EXPECT_EQ(Dhcp->Parse(Dhcp, Packet, &Count, List), EFI_SUCCESS);
    for (UINT32 I = 0; I < Count; I++) {
      if (List[I]->OpCode == Code)
        return std::vector<uint8_t>(List[I]->Data, List[I]->Data + List[I]->Length);
    }
    return {};
  }

  std::unique_ptr<net_test::NetworkNamespace> Ns;
  std::unique_ptr<net_test::EnterNamespace> Inside;
  std::unique_ptr<host::Platform> P;
  EFI_HANDLE Controller = nullptr;
  std::unique_ptr<net_test::MnpIp4> Ip4;
  EFI_DHCP4_PROTOCOL *Dhcp = nullptr;
  std::filesystem::path Leases, Log;
  int Server = -1;
};

// A lease from dnsmasq with the options an iSCSI boot reads: 1, 3, 6, 17 and 54.
TEST_F(Dhcp4PeerTest, LeaseFromDnsmasq) {
  StartServer();
  ASSERT_EQ(Configure(nullptr, 3), EFI_SUCCESS);
  ASSERT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_SUCCESS) << Slurp(Log);
  EFI_DHCP4_MODE_DATA Mode;
  ASSERT_EQ(Dhcp->GetModeData(Dhcp, &Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode.State, Dhcp4Bound);
  EXPECT_EQ(Mode.ClientAddress.Addr[0], 192);
  EXPECT_GE(Mode.ClientAddress.Addr[3], 50);
  EXPECT_LE(Mode.ClientAddress.Addr[3], 99);
  EXPECT_EQ(Mode.LeaseTime, 3600u);
  ASSERT_NE(Mode.ReplyPacket, nullptr);
  EXPECT_EQ(Option(Mode.ReplyPacket, 1), (std::vector<uint8_t>{255, 255, 255, 0}));
  EXPECT_EQ(Option(Mode.ReplyPacket, 3), (std::vector<uint8_t>{192, 0, 2, 254}));
  EXPECT_EQ(Option(Mode.ReplyPacket, 6), (std::vector<uint8_t>{192, 0, 2, 53}));
  EXPECT_EQ(Option(Mode.ReplyPacket, 54), (std::vector<uint8_t>{192, 0, 2, 1}));
  std::vector<uint8_t> Root = Option(Mode.ReplyPacket, 17);
  EXPECT_EQ(std::string(Root.begin(), Root.end()), "iscsi:192.0.2.1::3260:1:iqn.2026-01.test:disk");
  EXPECT_NE(Slurp(Leases).find("02:00:00:00:00:01"), std::string::npos) << Slurp(Leases);
}

// Every offer refused by the callback: the client keeps asking, then times out.
TEST_F(Dhcp4PeerTest, OffersRefusedByTheCallback) {
  StartServer();
  int Refuse = 1;
  ASSERT_EQ(Configure(&Refuse, 2), EFI_SUCCESS);
  EXPECT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_TIMEOUT);
  EXPECT_EQ(std::count(gEvents.begin(), gEvents.end(), "offer"), 2) << Slurp(Log);
  EXPECT_EQ(std::count(gEvents.begin(), gEvents.end(), "request"), 0);
}

// An address from another network asked for at reboot: dnsmasq answers NAK, and the
// client finds a lease from the start.
TEST_F(Dhcp4PeerTest, NakForAForeignAddress) {
  StartServer();
  ASSERT_EQ(Configure(nullptr, 3, {{198, 51, 100, 7}}), EFI_SUCCESS);
  ASSERT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_SUCCESS) << Slurp(Log);
  EXPECT_EQ(gEvents.front(), "request");
  EXPECT_NE(std::find(gEvents.begin(), gEvents.end(), "nak"), gEvents.end()) << Slurp(Log);
  EFI_DHCP4_MODE_DATA Mode;
  Dhcp->GetModeData(Dhcp, &Mode);
  EXPECT_EQ(Mode.State, Dhcp4Bound);
  EXPECT_EQ(Mode.ClientAddress.Addr[2], 2);
}

// No server on the link.
TEST_F(Dhcp4PeerTest, NoServer) {
  ASSERT_EQ(Configure(nullptr, 2), EFI_SUCCESS);
  EXPECT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_TIMEOUT);
  EXPECT_EQ(gEvents, (std::vector<std::string>{"discover", "discover", "fail"}));
}

// A lease extended by renewing (unicast to dnsmasq from the leased address, its answer
// to that address) and by rebinding (broadcast); then an INFORM of the caller's own
// through TransmitReceive, answered by an ACK to the leased address.
TEST_F(Dhcp4PeerTest, RenewRebindAndTransmitReceive) {
  StartServer();
  ASSERT_EQ(Configure(nullptr, 3), EFI_SUCCESS);
  ASSERT_EQ(Dhcp->Start(Dhcp, nullptr), EFI_SUCCESS) << Slurp(Log);
  EFI_DHCP4_MODE_DATA Mode;
  ASSERT_EQ(Dhcp->GetModeData(Dhcp, &Mode), EFI_SUCCESS);
  EFI_IPv4_ADDRESS Leased = Mode.ClientAddress;
  for (BOOLEAN Rebind : {FALSE, TRUE}) {
    gEvents.clear();
    ASSERT_EQ(Dhcp->RenewRebind(Dhcp, Rebind, nullptr), EFI_SUCCESS) << Slurp(Log);
    EXPECT_EQ(gEvents, (std::vector<std::string>{Rebind ? "rebind" : "renew", "request", "ack", "bound"}));
    Dhcp->GetModeData(Dhcp, &Mode);
    EXPECT_EQ(Mode.State, Dhcp4Bound);
    EXPECT_EQ(memcmp(Mode.ClientAddress.Addr, Leased.Addr, 4), 0);
  }
  std::string Text = Slurp(Log);
  size_t Acks = 0;
  for (size_t At = Text.find("DHCPACK("); At != std::string::npos; At = Text.find("DHCPACK(", At + 1)) Acks++;
  EXPECT_EQ(Acks, 3u) << Text;

  const uint8_t Mac[6] = {2, 0, 0, 0, 0, 1};
  DhcpPacket Inform = BuildDhcpMessage(kInform, 0x5A5A0001, Mac, Leased, false, {});
  EFI_EVENT Done = nullptr;
  ASSERT_EQ(P->BootServices()->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Done), EFI_SUCCESS);
  EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN Token{};
  Token.CompletionEvent = Done;
  Token.RemoteAddress = {{192, 0, 2, 1}};
  Token.TimeoutValue = 1;
  Token.Packet = Inform.Packet();
  ASSERT_EQ(Dhcp->TransmitReceive(Dhcp, &Token), EFI_SUCCESS);
  UINTN Index = 0;
  ASSERT_EQ(P->BootServices()->WaitForEvent(1, &Done, &Index), EFI_SUCCESS);
  ASSERT_EQ(Token.Status, EFI_SUCCESS) << Slurp(Log);
  ASSERT_EQ(Token.ResponseCount, 1u);
  EXPECT_EQ(Option(Token.ResponseList, 53), (std::vector<uint8_t>{kAck}));
  EXPECT_EQ(Option(Token.ResponseList, 6), (std::vector<uint8_t>{192, 0, 2, 53}));
  P->BootServices()->FreePool(Token.ResponseList);
  P->BootServices()->CloseEvent(Done);
}

}  // namespace
