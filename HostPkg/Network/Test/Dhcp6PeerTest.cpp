// The DHCPv6 service on the link against dnsmasq's DHCPv6 on the TAP's kernel side, in
// the test's namespace: an information request answered with options 23, 59 and 60,
// the reply callback refusing a reply, EFI_NO_MAPPING once when the link asks for it,
// no server.
#include <HostPlatform/Platform.h>
#include <Network.h>
#include <NetworkNamespace.h>
#include <Protocol/Dhcp6.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "EnterNamespace.h"
#include "PidFile.h"

namespace {

using namespace host_network;

std::string Slurp(const std::filesystem::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// What the reply callback saw: each reply's options by code; it takes reply TakeAt.
struct Seen {
  std::vector<std::map<uint16_t, std::vector<uint8_t>>> Replies;
  size_t TakeAt = 1;
};

EFI_STATUS EFIAPI OnReply(EFI_DHCP6_PROTOCOL *This, VOID *Context, EFI_DHCP6_PACKET *Packet) {
  auto *S = static_cast<Seen *>(Context);
  UINT32 Count = 0;
  This->Parse(This, Packet, &Count, nullptr);
  std::vector<EFI_DHCP6_PACKET_OPTION *> List(Count);
  if (This->Parse(This, Packet, &Count, List.data()) != EFI_SUCCESS) return EFI_DEVICE_ERROR;
  std::map<uint16_t, std::vector<uint8_t>> Options;
  for (EFI_DHCP6_PACKET_OPTION *O : List) {
    const uint8_t *B = reinterpret_cast<const uint8_t *>(O);
    Options[(uint16_t)(B[0] << 8 | B[1])].assign(B + 4, B + 4 + (B[2] << 8 | B[3]));
  }
  S->Replies.push_back(Options);
  return S->Replies.size() == S->TakeAt ? EFI_SUCCESS : EFI_NOT_READY;
}

class Dhcp6PeerTest : public ::testing::Test {
 protected:
  void Open(const std::string &Dhcp6) {
    NET_TEST_REQUIRE_NAMESPACES();
    net_test::NamespaceOptions Options;
    Options.Ipv6 = true;
    Ns = std::make_unique<net_test::NetworkNamespace>(Options);
    ASSERT_TRUE(Ns->Ready());
    ASSERT_EQ(Ns->Run({"ip", "addr", "add", "2001:db8::1/64", "dev", Ns->Tap(), "nodad"}, 5000).Code, 0);
    // The client's link-local address known in advance: the replies need no neighbour
    // discovery, whose one-second retries would outlast the virtual clock's time-outs.
    ASSERT_EQ(Ns->Run({"ip", "-6", "neigh", "replace", "fe80::ff:fe00:1", "lladdr", "02:00:00:00:00:01",
                       "dev", Ns->Tap(), "nud", "permanent"},
                      5000)
                  .Code,
              0);
    Inside = std::make_unique<net_test::EnterNamespace>(Ns->Name());
    ASSERT_TRUE(Inside->Entered());
    P = std::make_unique<host::Platform>();
    LinkSpec Spec;
    std::string Error;
    ASSERT_TRUE(ParseLinkSpec("tap=" + Ns->Tap() + ",dhcp6=" + Dhcp6, Spec, Error)) << Error;
    ASSERT_EQ(InstallNetwork(*P, {Spec}, Error), EFI_SUCCESS) << Error;
    EFI_HANDLE *Handles = nullptr;
    UINTN Count = 0;
    EFI_BOOT_SERVICES *Bs = P->BootServices();
    ASSERT_EQ(
        Bs->LocateHandleBuffer(ByProtocol, &gEfiDhcp6ServiceBindingProtocolGuid, nullptr, &Count, &Handles),
        EFI_SUCCESS);
    ASSERT_EQ(Count, 1u);
    EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
    ASSERT_EQ(Bs->HandleProtocol(Handles[0], &gEfiDhcp6ServiceBindingProtocolGuid, (VOID **)&Binding),
              EFI_SUCCESS);
    Bs->FreePool(Handles);
    EFI_HANDLE Child = nullptr;
    ASSERT_EQ(Binding->CreateChild(Binding, &Child), EFI_SUCCESS);
    ASSERT_EQ(Bs->HandleProtocol(Child, &gEfiDhcp6ProtocolGuid, (VOID **)&Dhcp), EFI_SUCCESS);
  }
  void TearDown() override {
    P.reset();
    Inside.reset();
    if (Ns != nullptr) net_test::StopByPidFile(Ns->Dir() / "dnsmasq.pid");
  }
  // dnsmasq answering information requests on the TAP with the boot options; waits
  // until it serves.
  void StartServer() {
    Log = Ns->Dir() / "dnsmasq.log";
    Ns->Start({"dnsmasq", "--conf-file=/dev/null", "--keep-in-foreground", "--port=0",
               "--interface=" + Ns->Tap(), "--bind-interfaces", "--dhcp-range=2001:db8::,static,64",
               "--dhcp-option=option6:dns-server,[2001:db8::53]",
               "--dhcp-option=option6:bootfile-url,http://[2001:db8::1]/boot.efi",
               "--dhcp-option=option6:bootfile-param,one,two",
               "--dhcp-leasefile=" + (Ns->Dir() / "leases").string(),
               "--pid-file=" + (Ns->Dir() / "dnsmasq.pid").string(), "--log-dhcp",
               "--log-facility=" + Log.string()});
    for (int Try = 0; Try < 500 && Slurp(Log).find("DHCPv6") == std::string::npos; Try++) usleep(10000);
    ASSERT_NE(Slurp(Log).find("DHCPv6"), std::string::npos) << Slurp(Log);
  }
  // An information request for options 23, 59 and 60.
  EFI_STATUS Ask(Seen &S, EFI_DHCP6_RETRANSMISSION *Retransmission = nullptr,
                 EFI_EVENT TimeoutEvent = nullptr) {
    static uint8_t Oro[] = {0, 6, 0, 6, 0, 23, 0, 59, 0, 60};
    return Dhcp->InfoRequest(Dhcp, TRUE, reinterpret_cast<EFI_DHCP6_PACKET_OPTION *>(Oro), 0, nullptr,
                             Retransmission, TimeoutEvent, OnReply, &S);
  }

  std::unique_ptr<net_test::NetworkNamespace> Ns;
  std::unique_ptr<net_test::EnterNamespace> Inside;
  std::unique_ptr<host::Platform> P;
  EFI_DHCP6_PROTOCOL *Dhcp = nullptr;
  std::filesystem::path Log;
};

TEST_F(Dhcp6PeerTest, ReplyWithBootOptions) {
  Open("1");
  StartServer();
  Seen S;
  ASSERT_EQ(Ask(S), EFI_SUCCESS) << Slurp(Log);
  ASSERT_EQ(S.Replies.size(), 1u);
  auto &Reply = S.Replies[0];
  std::vector<uint8_t> Dns = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
  EXPECT_EQ(Reply[23], Dns);
  EXPECT_EQ(std::string(Reply[59].begin(), Reply[59].end()), "http://[2001:db8::1]/boot.efi");
  std::vector<uint8_t> Params = {0, 3, 'o', 'n', 'e', 0, 3, 't', 'w', 'o'};
  EXPECT_EQ(Reply[60], Params);
  // Our client id (DUID-LL of the MAC) comes back.
  EXPECT_EQ(Reply[1], (std::vector<uint8_t>{0, 3, 0, 1, 2, 0, 0, 0, 0, 1}));
}

TEST_F(Dhcp6PeerTest, NoMappingOnceThenServed) {
  Open("nomap");
  StartServer();
  Seen S;
  EXPECT_EQ(Ask(S), EFI_NO_MAPPING);
  EXPECT_TRUE(S.Replies.empty());
  EXPECT_EQ(Ask(S), EFI_SUCCESS) << Slurp(Log);
  EXPECT_EQ(S.Replies.size(), 1u);
}

// A reply the callback refuses leaves the request waiting: the retransmission's reply
// is the one taken.
TEST_F(Dhcp6PeerTest, RefusedReplyWaitsForTheNext) {
  Open("1");
  StartServer();
  Seen S;
  S.TakeAt = 2;
  EFI_DHCP6_RETRANSMISSION Rt = {1, 3, 1, 0};
  ASSERT_EQ(Ask(S, &Rt), EFI_SUCCESS) << S.Replies.size() << Slurp(Log);
  EXPECT_EQ(S.Replies.size(), 2u);
}

// No server: the sends are spent; with an event the request returns at once and the
// event is signalled.
TEST_F(Dhcp6PeerTest, NoServerTimesOut) {
  Open("1");
  Seen S;
  EFI_DHCP6_RETRANSMISSION Rt = {1, 2, 1, 0};
  EXPECT_EQ(Ask(S, &Rt), EFI_TIMEOUT);
  EFI_EVENT Timeout = nullptr;
  ASSERT_EQ(P->BootServices()->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Timeout), EFI_SUCCESS);
  ASSERT_EQ(Ask(S, &Rt, Timeout), EFI_SUCCESS);
  EXPECT_EQ(Ask(S, &Rt, Timeout), EFI_NOT_READY);  // one at a time
  UINTN Index = 0;
  ASSERT_EQ(P->BootServices()->WaitForEvent(1, &Timeout, &Index), EFI_SUCCESS);
  EXPECT_TRUE(S.Replies.empty());
  P->BootServices()->CloseEvent(Timeout);
}

}  // namespace
