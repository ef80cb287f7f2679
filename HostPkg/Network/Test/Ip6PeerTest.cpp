// The IPv6 stand-in on a TAP whose kernel side is 2001:db8::1/64, in the test's
// namespace: its configuration records, the checks of Configure and Transmit, neighbour
// discovery against the kernel (both ways) and a neighbour that never answers.
#include <HostPlatform/Platform.h>
#include <Network.h>
#include <NetworkNamespace.h>
#include <Protocol/Ip6.h>
#include <Protocol/Ip6Config.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "EnterNamespace.h"

namespace {

using namespace host_network;

EFI_IPv6_ADDRESS Ip6(const char *Text) {
  EFI_IPv6_ADDRESS A{};
  inet_pton(AF_INET6, Text, A.Addr);
  return A;
}
std::string Text(const EFI_IPv6_ADDRESS &A) {
  char Out[64];
  inet_ntop(AF_INET6, A.Addr, Out, sizeof(Out));
  return Out;
}

TEST(LinkOptions, Ip6ItemsParseAndRefuse) {
  LinkSpec Spec;
  std::string Error;
  // An address without a prefix length gets 64, while the second item keeps its own 48. Repeating
  // ip6= adds addresses in the order given.
  ASSERT_TRUE(ParseLinkSpec("tap=zt0,ip6=2001:db8::2,ip6=2001:db8:1::5/48", Spec, Error)) << Error;
  ASSERT_EQ(Spec.Ip6.size(), 2u);
  EXPECT_EQ(Spec.Ip6[0].PrefixLength, 64);
  EXPECT_EQ(Spec.Ip6[1].PrefixLength, 48);
  // In order: an empty value, the unspecified address, a multicast address, prefix lengths just
  // outside 1 to 128, a slash with no number, and an IPv4 address.
  for (const char *Bad :
       {"tap=zt0,ip6=", "tap=zt0,ip6=::", "tap=zt0,ip6=ff02::1", "tap=zt0,ip6=2001:db8::2/0",
        "tap=zt0,ip6=2001:db8::2/129", "tap=zt0,ip6=2001:db8::2/", "tap=zt0,ip6=192.0.2.1"})
    EXPECT_FALSE(ParseLinkSpec(Bad, Spec, Error)) << Bad;
}

class Ip6PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NET_TEST_REQUIRE_NAMESPACES();
    net_test::NamespaceOptions Options;
    Options.Ipv6 = true;
    Ns = std::make_unique<net_test::NetworkNamespace>(Options);
    ASSERT_TRUE(Ns->Ready());
    // With nodad the address is usable at once; otherwise it would stay tentative while the kernel
    // checks for duplicates, and early packets to it could go unanswered.
    ASSERT_EQ(Ns->Run({"ip", "addr", "add", "2001:db8::1/64", "dev", Ns->Tap(), "nodad"}, 5000).Code, 0);
    // This has to come before InstallNetwork, since a TAP is looked up by name in the network
    // namespace of the calling thread.
    Inside = std::make_unique<net_test::EnterNamespace>(Ns->Name());
    ASSERT_TRUE(Inside->Entered());
    host::PlatformConfig Config;
    // The peer is the kernel, which answers in real time, and one test measures the solicitation
    // time-out with a steady clock.
    Config.VirtualClock = false;
    P = std::make_unique<host::Platform>(Config);
    Bs = P->BootServices();
    LinkSpec Spec;
    std::string Error;
    ASSERT_TRUE(ParseLinkSpec("tap=" + Ns->Tap() + ",ip6=2001:db8::2/64", Spec, Error)) << Error;
    ASSERT_EQ(InstallNetwork(*P, {Spec}, Error), EFI_SUCCESS) << Error;
    EFI_HANDLE *Handles = nullptr;
    UINTN Count = 0;
    ASSERT_EQ(
        Bs->LocateHandleBuffer(ByProtocol, &gEfiIp6ServiceBindingProtocolGuid, nullptr, &Count, &Handles),
        EFI_SUCCESS);
    ASSERT_EQ(Count, 1u);
    Nic = Handles[0];
    // The handle is copied to Nic first, because the array belongs to the caller and goes back to
    // the pool here.
    Bs->FreePool(Handles);
    ASSERT_EQ(Bs->HandleProtocol(Nic, &gEfiIp6ServiceBindingProtocolGuid, (VOID **)&Binding), EFI_SUCCESS);
    ASSERT_EQ(Bs->HandleProtocol(Nic, &gEfiIp6ConfigProtocolGuid, (VOID **)&Config6), EFI_SUCCESS);
    ASSERT_EQ(Binding->CreateChild(Binding, &Child), EFI_SUCCESS);
    ASSERT_EQ(Bs->HandleProtocol(Child, &gEfiIp6ProtocolGuid, (VOID **)&Ip), EFI_SUCCESS);
  }
  void TearDown() override {
    // The platform goes while the thread is still inside the namespace, then the guard takes the
    // thread back out. Ns is destroyed last, with the fixture. After a SetUp that stopped early
    // the pointers may be null, and reset does nothing.
    P.reset();
    Inside.reset();
  }
  EFI_STATUS Configure(const char *Station, const char *Destination) {
    EFI_IP6_CONFIG_DATA Data{};
    // 58 is ICMPv6, which the echo messages use.
    Data.DefaultProtocol = 58;
    // A station of "::" leaves the source address to the layer, which picks one that suits the
    // destination.
    Data.StationAddress = Ip6(Station);
    Data.DestinationAddress = Ip6(Destination);
    Data.HopLimit = 128;
    return Ip->Configure(Ip, &Data);
  }
  // Polls (as an image's wait would) until Event is signalled or Seconds pass.
  bool WaitFor(EFI_EVENT Event, int Seconds) {
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
    while (std::chrono::steady_clock::now() < Deadline) {
      // The child is polled before the event is checked, so a packet that has already arrived can
      // complete its token in this round. A successful CheckEvent also clears the signal, so the
      // same event must be signalled again before a second wait can succeed. With Seconds at 0 the
      // loop body never runs.
      Ip->Poll(Ip);
      if (Bs->CheckEvent(Event) == EFI_SUCCESS) return true;
      usleep(1000);
    }
    return false;
  }
  // An echo request of 16 bytes (checksum left to the layer) to the configured
  // destination; the token's final status, or EFI_NOT_READY when it never completed.
  EFI_STATUS Echo(int Seconds, EFI_IP6_COMPLETION_TOKEN &Token) {
    // 128 is the ICMPv6 echo request type. The other bytes stay zero, the checksum among them.
    Message[0] = 128;
    Tx = {};
    Tx.DataLength = sizeof(Message);
    Tx.FragmentCount = 1;
    Tx.FragmentTable[0] = {sizeof(Message), Message};
    Token = {};
    // Each call makes a new event, even if Transmit then refuses the token, so the caller closes
    // Token.Event afterwards.
    Bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Token.Event);
    Token.Packet.TxData = &Tx;
    // Set beforehand so that a token still pending after the wait can be told from one that
    // finished.
    Token.Status = EFI_NOT_READY;
    EFI_STATUS Status = Ip->Transmit(Ip, &Token);
    if (Status != EFI_SUCCESS) return Status;
    WaitFor(Token.Event, Seconds);
    return Token.Status;
  }

  std::unique_ptr<net_test::NetworkNamespace> Ns;
  std::unique_ptr<net_test::EnterNamespace> Inside;
  std::unique_ptr<host::Platform> P;
  EFI_BOOT_SERVICES *Bs = nullptr;
  EFI_HANDLE Nic = nullptr, Child = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_IP6_CONFIG_PROTOCOL *Config6 = nullptr;
  EFI_IP6_PROTOCOL *Ip = nullptr;
  uint8_t Message[16] = {};
  EFI_IP6_TRANSMIT_DATA Tx{};
};

TEST_F(Ip6PeerTest, InterfaceInfoListsTheAddressesAndDnsServersRoundTrip) {
  UINTN Size = 0;
  // The first call passes no buffer and only learns the size needed, which sizes the buffer for
  // the second.
  ASSERT_EQ(Config6->GetData(Config6, Ip6ConfigDataTypeInterfaceInfo, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> Buffer(Size);
  ASSERT_EQ(Config6->GetData(Config6, Ip6ConfigDataTypeInterfaceInfo, &Size, Buffer.data()), EFI_SUCCESS);
  auto *Info = reinterpret_cast<EFI_IP6_CONFIG_INTERFACE_INFO *>(Buffer.data());
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(Info->Name)), u"eth0");
  EXPECT_EQ(Info->HwAddressSize, 6u);
  ASSERT_EQ(Info->AddressInfoCount, 2u);
  // The list lies inside the caller's buffer.
  EXPECT_GE((uint8_t *)Info->AddressInfo, Buffer.data());
  // The route table's end is checked as well, so both lists must have been laid out within the
  // size reported.
  EXPECT_LE((uint8_t *)(Info->RouteTable + Info->RouteCount), Buffer.data() + Buffer.size());
  // The interface identifier is the MAC with bit 0x02 of its first byte flipped (02 becomes 00)
  // and FF FE put in the middle: 00 00 00 FF FE 00 00 01.
  EXPECT_EQ(Text(Info->AddressInfo[0].Address), "fe80::ff:fe00:1");  // from 02:00:00:00:00:01
  EXPECT_EQ(Text(Info->AddressInfo[1].Address), "2001:db8::2");
  EXPECT_EQ(Info->AddressInfo[1].PrefixLength, 64);
  ASSERT_EQ(Info->RouteCount, 2u);
  EXPECT_EQ(Text(Info->RouteTable[1].Destination), "2001:db8::");

  Size = 0;
  EXPECT_EQ(Config6->GetData(Config6, Ip6ConfigDataTypeDnsServer, &Size, nullptr), EFI_NOT_FOUND);
  EFI_IPv6_ADDRESS Servers[2] = {Ip6("2001:db8::53"), Ip6("2001:db8::54")};
  // 15 bytes is not a whole number of 16-byte addresses.
  EXPECT_EQ(Config6->SetData(Config6, Ip6ConfigDataTypeDnsServer, 15, Servers), EFI_BAD_BUFFER_SIZE);
  ASSERT_EQ(Config6->SetData(Config6, Ip6ConfigDataTypeDnsServer, sizeof(Servers), Servers), EFI_SUCCESS);
  EFI_IPv6_ADDRESS Back[2] = {};
  // Room for one address when two are stored: the call fails but writes 32 back to Size, which the
  // next call relies on.
  Size = 16;
  EXPECT_EQ(Config6->GetData(Config6, Ip6ConfigDataTypeDnsServer, &Size, Back), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof(Back));
  ASSERT_EQ(Config6->GetData(Config6, Ip6ConfigDataTypeDnsServer, &Size, Back), EFI_SUCCESS);
  EXPECT_EQ(Text(Back[1]), "2001:db8::54");
  EXPECT_EQ(Config6->SetData(Config6, Ip6ConfigDataTypeInterfaceInfo, Size, Back), EFI_WRITE_PROTECTED);
}

TEST_F(Ip6PeerTest, ConfigureAndTransmitRefuseWhatTheyCannotCarry) {
  EFI_IP6_COMPLETION_TOKEN Token{};
  EXPECT_EQ(Ip->Transmit(Ip, &Token), EFI_INVALID_PARAMETER);  // no event, no data
  EXPECT_EQ(Configure("2001:db8::9", "2001:db8::1"), EFI_INVALID_PARAMETER) << "a station the link lacks";
  // 2001:db9::1 lies outside the link's 2001:db8::/64, so it would need a router. Configure
  // accepts it and the refusal comes from Transmit.
  ASSERT_EQ(Configure("::", "2001:db9::1"), EFI_SUCCESS);
  EXPECT_EQ(Echo(1, Token), EFI_NO_MAPPING) << "off-link, and no routers";
  ASSERT_EQ(Configure("2001:db8::2", "2001:db8::1"), EFI_SUCCESS);
  // Echo left Tx and the token's event and packet filled in, so the checks from here on change
  // only the field under test. Here 17 bytes are claimed for one 16-byte fragment.
  Tx.DataLength = 17;  // more than the fragments hold
  EXPECT_EQ(Ip->Transmit(Ip, &Token), EFI_INVALID_PARAMETER);
  // Put back first, so that the next refusal can come only from the extension header.
  Tx.DataLength = sizeof(Message);
  uint8_t Header[8] = {};
  Tx.ExtHdrs = Header;
  Tx.ExtHdrsLength = sizeof(Header);
  EXPECT_EQ(Ip->Transmit(Ip, &Token), EFI_UNSUPPORTED);
  Tx.ExtHdrs = nullptr;
  Tx.ExtHdrsLength = 0;
  // 1461 bytes, one more than a 1500-byte packet can carry after the 40-byte IPv6 header.
  static uint8_t Large[1500 - 40 + 1];
  Tx.DataLength = sizeof(Large);
  Tx.FragmentTable[0] = {sizeof(Large), Large};
  EXPECT_EQ(Ip->Transmit(Ip, &Token), EFI_BAD_BUFFER_SIZE) << "no fragmentation";
  Bs->CloseEvent(Token.Event);
}

// The kernel is found by solicitation and its reply reaches a receive token; then the
// kernel pings the stand-in's address, which answers.
TEST_F(Ip6PeerTest, EchoesWithTheKernelBothWays) {
  ASSERT_EQ(Configure("::", "2001:db8::1"), EFI_SUCCESS);
  EFI_IP6_COMPLETION_TOKEN Rx{};
  ASSERT_EQ(Bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Rx.Event), EFI_SUCCESS);
  // Posted before the echo goes out, so that a token is already waiting when the reply comes.
  ASSERT_EQ(Ip->Receive(Ip, &Rx), EFI_SUCCESS);
  EFI_IP6_COMPLETION_TOKEN Token{};
  ASSERT_EQ(Echo(5, Token), EFI_SUCCESS);
  // The reply may have completed this token during Echo's own polling; the event stays signalled
  // until checked, so nothing is lost.
  ASSERT_TRUE(WaitFor(Rx.Event, 5));
  ASSERT_EQ(Rx.Status, EFI_SUCCESS);
  EFI_IP6_RECEIVE_DATA *Data = Rx.Packet.RxData;
  ASSERT_NE(Data, nullptr);
  EXPECT_EQ(Text(Data->Header->SourceAddress), "2001:db8::1");
  EXPECT_EQ(Text(Data->Header->DestinationAddress), "2001:db8::2") << "the prefix's address as the source";
  // The kernel's default hop limit, not the 128 this child was configured with, so the header is
  // the one that was received.
  EXPECT_EQ(Data->Header->HopLimit, 64);
  ASSERT_EQ(Data->DataLength, 16u);
  // 129 is the ICMPv6 echo reply type.
  EXPECT_EQ(static_cast<uint8_t *>(Data->FragmentTable[0].FragmentBuffer)[0], 129);
  // Hands the receive data back to the layer; Data must not be read after this.
  Bs->SignalEvent(Data->RecycleSignal);

  // Polled while the kernel's ping runs: the stand-in answers from its own address.
  int Ping = Ns->Start({"ping", "-6", "-c", "2", "-i", "0.2", "-W", "2", "2001:db8::2"});
  // Nothing signals this event, so WaitFor keeps polling for the full two seconds, well beyond two
  // pings 0.2 s apart.
  EFI_EVENT Never = nullptr;
  Bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Never);
  WaitFor(Never, 2);
  net_test::Outcome Result = Ns->Wait(Ping, 5000);
  EXPECT_EQ(Result.Code, 0) << Result.Out << Result.Err;
  EXPECT_NE(Result.Out.find("2 received"), std::string::npos) << Result.Out;
  Bs->CloseEvent(Never);
  Bs->CloseEvent(Token.Event);
  Bs->CloseEvent(Rx.Event);
}

// Three solicitations a second apart, then the packet fails; a cancelled one is
// aborted.
TEST_F(Ip6PeerTest, ANeighbourThatNeverAnswers) {
  ASSERT_EQ(Configure("::", "2001:db8::77"), EFI_SUCCESS);
  EFI_IP6_COMPLETION_TOKEN Token{};
  auto Start = std::chrono::steady_clock::now();
  // Six seconds leaves room for the layer to give up by itself. Three solicitations have two
  // one-second gaps, so ending before about 2 s would mean fewer tries.
  EXPECT_EQ(Echo(6, Token), EFI_TIMEOUT);
  double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  EXPECT_GE(Seconds, 1.9);
  EXPECT_LT(Seconds, 4.5);
  Bs->CloseEvent(Token.Event);

  EFI_IP6_COMPLETION_TOKEN Second{};
  // A wait of 0 never polls, so the packet is still held for its neighbour and the token keeps its
  // preset status.
  EXPECT_EQ(Echo(0, Second), EFI_NOT_READY);
  EXPECT_EQ(Ip->Cancel(Ip, &Second), EFI_SUCCESS);
  EXPECT_EQ(Second.Status, EFI_ABORTED);
  // The first Cancel took the token off the pending list, so there is nothing left to match.
  EXPECT_EQ(Ip->Cancel(Ip, &Second), EFI_NOT_FOUND);
  Bs->CloseEvent(Second.Event);
}

}  // namespace
