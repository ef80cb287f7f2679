// The DNSv6 stand-in against dnsmasq as the name server at 2001:db8::1, in the test's
// namespace: names, reverse lookups under ip6.arpa, the cache, a silent server.
#include <Dns6Service.h>
#include <HostDevices/DevicePathServices.h>
#include <HostPlatform/Platform.h>
#include <NetworkNamespace.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "EnterNamespace.h"
#include "PidFile.h"

namespace {

// Checks the DNSv6 protocol of a host platform against a live dnsmasq in an IPv6 network
// namespace. The fixture gives the interface its address, starts the server and waits for its log,
// enters the namespace, then builds the platform, the service and one child. Tests call Configure
// to pick a server, start lookups with a completion token and poll the token's event until it is
// signalled. Results are compared with the server's host records, and the query log tells answers
// from the network apart from those of the cache, which is switched on in every configuration.
std::string Slurp(const std::filesystem::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

class Dns6PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NET_TEST_REQUIRE_NAMESPACES();
    net_test::NamespaceOptions Options;
    Options.Ipv6 = true;
    Ns = std::make_unique<net_test::NetworkNamespace>(Options);
    ASSERT_TRUE(Ns->Ready());
    // With nodad the address skips duplicate address detection and is usable at once; otherwise
    // dnsmasq could fail to bind to it while it is still tentative.
    ASSERT_EQ(Ns->Run({"ip", "addr", "add", "2001:db8::1/64", "dev", Ns->Tap(), "nodad"}, 5000).Code, 0);
    Log = Ns->Dir() / "dns.log";
    // The second --local covers the reverse zone of 2001:db8::/32, so an address without a record
    // is answered as missing instead of being forwarded. The --local-ttl of 30 gives answers a
    // lifetime for the cache test to check.
    Server = Ns->Start({"dnsmasq", "--conf-file=/dev/null", "--keep-in-foreground", "--port=53",
                        "--listen-address=2001:db8::1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                        "--local=/test/", "--local=/8.b.d.0.1.0.0.2.ip6.arpa/",
                        "--host-record=target.test,2001:db8::7", "--host-record=two.test,2001:db8::8",
                        "--host-record=two.test,2001:db8::9", "--local-ttl=30",
                        "--pid-file=" + (Ns->Dir() / "dns.pid").string(), "--log-queries",
                        "--log-facility=" + Log.string()});
    // Polls for at most about five seconds, 500 times 10 ms. Slurp gives an empty string until the
    // log exists.
    for (int Try = 0; Try < 500 && Slurp(Log).find("started") == std::string::npos; Try++) usleep(10000);
    ASSERT_NE(Slurp(Log).find("started"), std::string::npos) << Ns->Stop(Server).Err;
    // This must precede the platform and the service, whose sockets have to be opened inside the
    // namespace to reach the server.
    Inside = std::make_unique<net_test::EnterNamespace>(Ns->Name());
    ASSERT_TRUE(Inside->Entered());
    host::PlatformConfig Config;
    // Timeouts here are measured against a real process, so the virtual clock is turned off.
    Config.VirtualClock = false;
    P = std::make_unique<host::Platform>(Config);
    Path = host_devices::DevicePathBuilder().PciRoot(0).Pci(3, 0).Path();
    ASSERT_EQ(P->BootServices()->InstallMultipleProtocolInterfaces(&Controller, &gEfiDevicePathProtocolGuid,
                                                                   Path.data(), nullptr),
              EFI_SUCCESS);
    Service = std::make_unique<host_network::Dns6Service>(*P, Controller);
    ASSERT_EQ(Service->Install(), EFI_SUCCESS);
    EFI_HANDLE Child = nullptr;
    ASSERT_EQ(Service->CreateChild(&Child), EFI_SUCCESS);
    ASSERT_EQ(P->BootServices()->HandleProtocol(Child, &gEfiDns6ProtocolGuid, (VOID **)&Dns), EFI_SUCCESS);
  }
  // The service needs the platform, and both were built inside the namespace, so they are released
  // in that order before it is left. Ns is null when SetUp stopped before creating it.
  void TearDown() override {
    Service.reset();
    P.reset();
    Inside.reset();
    if (Ns != nullptr) net_test::StopByPidFile(Ns->Dir() / "dns.pid");
  }
  EFI_STATUS Configure(EFI_IPv6_ADDRESS Server) {
    // Stored in the fixture because the configuration points at the list. The parameter hides the
    // member of the same name, which holds the dnsmasq process.
    Servers[0] = Server;
    EFI_DNS6_CONFIG_DATA Data{};
    Data.DnsServerCount = 1;
    Data.DnsServerList = Servers;
    // Makes the service keep answers, which CacheAnswersWithoutAQuery depends on.
    Data.EnableDnsCache = TRUE;
    Data.Protocol = 17;
    // One repeat after the first try, a second apart: about two seconds in all when nothing
    // answers.
    Data.RetryCount = 1;
    Data.RetryInterval = 1;
    return Dns->Configure(Dns, &Data);
  }
  // HostNameToIp to its end; the addresses found.
  EFI_STATUS Resolve(const char16_t *Name, std::vector<std::string> &Found) {
    // The zeroed token lets the null check on H2AData below stand for no data.
    EFI_DNS6_COMPLETION_TOKEN Token{};
    P->BootServices()->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Token.Event);
    EFI_STATUS Status = Dns->HostNameToIp(Dns, const_cast<CHAR16 *>(Name), &Token);
    if (Status != EFI_SUCCESS) return Status;
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The service works while Stall runs. The ten-second limit only ends a lookup that never
    // completes, since the service's own timeout comes much sooner.
    while (P->BootServices()->CheckEvent(Token.Event) != EFI_SUCCESS &&
           std::chrono::steady_clock::now() < Deadline)
      P->BootServices()->Stall(1000);
    if (Token.RspData.H2AData != nullptr) {
      for (UINT32 I = 0; I < Token.RspData.H2AData->IpCount; I++) {
        // The longest IPv6 text needs 46 bytes with its terminator. inet_ntop writes the shortened
        // form, so the expected strings must be written as 2001:db8::7.
        char Text[64];
        inet_ntop(AF_INET6, Token.RspData.H2AData->IpList[I].Addr, Text, sizeof(Text));
        Found.push_back(Text);
      }
      // Two pool blocks owned by the caller; the list is reached through the structure and has to
      // go first.
      P->BootServices()->FreePool(Token.RspData.H2AData->IpList);
      P->BootServices()->FreePool(Token.RspData.H2AData);
    }
    P->BootServices()->CloseEvent(Token.Event);
    return Token.Status;
  }

  std::unique_ptr<net_test::NetworkNamespace> Ns;
  std::filesystem::path Log;
  // What Ns->Start returned for dnsmasq, used to stop it and show its errors if it does not come
  // up; -1 until then.
  int Server = -1;
  std::unique_ptr<net_test::EnterNamespace> Inside;
  std::unique_ptr<host::Platform> P;
  std::vector<uint8_t> Path;
  EFI_HANDLE Controller = nullptr;
  std::unique_ptr<host_network::Dns6Service> Service;
  EFI_DNS6_PROTOCOL *Dns = nullptr;
  EFI_IPv6_ADDRESS Servers[1] = {};
};

// Text has to be a valid IPv6 literal. The result starts zeroed, so no byte is left unset.
EFI_IPv6_ADDRESS Address(const char *Text) {
  EFI_IPv6_ADDRESS A{};
  inet_pton(AF_INET6, Text, A.Addr);
  return A;
}

TEST_F(Dns6PeerTest, NamesResolveThroughTheServer) {
  std::vector<std::string> Found;
  EXPECT_EQ(Resolve(u"target.test", Found), EFI_NOT_STARTED);
  ASSERT_EQ(Configure(Address("2001:db8::1")), EFI_SUCCESS);
  ASSERT_EQ(Resolve(u"target.test", Found), EFI_SUCCESS) << Slurp(Log);
  EXPECT_EQ(Found, (std::vector<std::string>{"2001:db8::7"}));
  Found.clear();
  ASSERT_EQ(Resolve(u"two.test", Found), EFI_SUCCESS);
  // The order of the two addresses in the answer is not fixed.
  std::sort(Found.begin(), Found.end());
  EXPECT_EQ(Found, (std::vector<std::string>{"2001:db8::8", "2001:db8::9"}));
  Found.clear();
  EXPECT_EQ(Resolve(u"missing.test", Found), EFI_NOT_FOUND) << Slurp(Log);
  EFI_DNS6_MODE_DATA Mode;
  ASSERT_EQ(Dns->GetModeData(Dns, &Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode.DnsServerCount, 1u);
  EXPECT_EQ(P->BootServices()->FreePool(Mode.DnsServerList), EFI_SUCCESS) << "the caller's copy";
  EXPECT_NE(Slurp(Log).find("query[AAAA] target.test"), std::string::npos) << Slurp(Log);
}

// A server that never answers: the query is sent again, then times out.
TEST_F(Dns6PeerTest, SilentServerTimesOut) {
  // Inside the interface's /64, so it counts as on the link, but no host holds it.
  ASSERT_EQ(Configure(Address("2001:db8::99")), EFI_SUCCESS);
  std::vector<std::string> Found;
  auto Start = std::chrono::steady_clock::now();
  EXPECT_EQ(Resolve(u"target.test", Found), EFI_TIMEOUT);
  auto Took = std::chrono::steady_clock::now() - Start;
  EXPECT_GE(Took, std::chrono::milliseconds(1900));  // two tries, one second each
  // Well under the ten-second limit in Resolve, which tells a proper timeout from a lookup that
  // never finished.
  EXPECT_LT(Took, std::chrono::seconds(5));
}

// IpToHostName asks for the PTR record of the address's 32 nibbles under ip6.arpa.
TEST_F(Dns6PeerTest, AddressesResolveToNames) {
  ASSERT_EQ(Configure(Address("2001:db8::1")), EFI_SUCCESS);
  // Runs one reverse lookup to its end. Name is appended to, and only on success, so callers clear
  // it between lookups.
  auto Lookup = [&](const char *Ip, std::string &Name) {
    EFI_DNS6_COMPLETION_TOKEN Token{};
    P->BootServices()->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Token.Event);
    EFI_STATUS Status = Dns->IpToHostName(Dns, Address(Ip), &Token);
    if (Status != EFI_SUCCESS) return Status;
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (P->BootServices()->CheckEvent(Token.Event) != EFI_SUCCESS &&
           std::chrono::steady_clock::now() < Deadline)
      P->BootServices()->Stall(1000);
    if (Token.Status == EFI_SUCCESS && Token.RspData.A2HData != nullptr) {
      // Each character is cut to one byte, which is enough for the ASCII names used here. The text
      // is copied before its block is freed.
      for (CHAR16 *At = Token.RspData.A2HData->HostName; *At != 0; At++) Name.push_back((char)*At);
      P->BootServices()->FreePool(Token.RspData.A2HData->HostName);
      P->BootServices()->FreePool(Token.RspData.A2HData);
    }
    P->BootServices()->CloseEvent(Token.Event);
    return Token.Status;
  };
  std::string Name;
  ASSERT_EQ(Lookup("2001:db8::7", Name), EFI_SUCCESS) << Slurp(Log);
  EXPECT_EQ(Name, "target.test");
  // The nibbles run from last to first: the 7 leads, and 2001:0db8 ends the name as
  // 8.b.d.0.1.0.0.2.
  EXPECT_NE(
      Slurp(Log).find("query[PTR] 7.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa"),
      std::string::npos)
      << Slurp(Log);
  Name.clear();
  EXPECT_EQ(Lookup("2001:db8::77", Name), EFI_NOT_FOUND) << Slurp(Log);
}

// With the cache on, an answer is kept for its time to live and the next lookup of the
// name is answered from it without a query; an entry of the caller's answers at once.
TEST_F(Dns6PeerTest, CacheAnswersWithoutAQuery) {
  ASSERT_EQ(Configure(Address("2001:db8::1")), EFI_SUCCESS);
  std::vector<std::string> Found;
  ASSERT_EQ(Resolve(u"target.test", Found), EFI_SUCCESS) << Slurp(Log);
  // The other spelling must hit the same entry, since DNS names ignore case. Found is not cleared,
  // so it holds the address once from each lookup.
  ASSERT_EQ(Resolve(u"TARGET.test", Found), EFI_SUCCESS);
  EXPECT_EQ(Found, (std::vector<std::string>{"2001:db8::7", "2001:db8::7"}));
  std::string Text = Slurp(Log);
  // The first and last occurrence are at the same place only if the second lookup sent nothing.
  EXPECT_EQ(Text.find("query[AAAA]"), Text.rfind("query[AAAA]")) << "one query only: " << Text;
  EFI_DNS6_MODE_DATA Mode;
  ASSERT_EQ(Dns->GetModeData(Dns, &Mode), EFI_SUCCESS);
  ASSERT_EQ(Mode.DnsCacheCount, 1u);
  // The entry keeps the name in lower case.
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(Mode.DnsCacheList[0].HostName)), u"target.test");
  EXPECT_EQ(memcmp(Mode.DnsCacheList[0].IpAddress->Addr, Address("2001:db8::7").Addr, 16), 0);
  // The remaining time counts down from the server's 30 seconds; one second is allowed for the
  // steps since the answer.
  EXPECT_GE(Mode.DnsCacheList[0].Timeout, 29u);
  EXPECT_LE(Mode.DnsCacheList[0].Timeout, 30u);
  // Freed only after the checks above, which read through pointers in the list.
  P->BootServices()->FreePool(Mode.DnsServerList);
  P->BootServices()->FreePool(Mode.DnsCacheList);

  EFI_IPv6_ADDRESS Mine = Address("2001:db8::42");
  // Neither a deletion nor an override: a new entry with a lifetime of 60 seconds.
  ASSERT_EQ(Dns->UpdateDnsCache(Dns, FALSE, FALSE, {const_cast<CHAR16 *>(u"mine.test"), &Mine, 60}),
            EFI_SUCCESS);
  Found.clear();
  EFI_DNS6_COMPLETION_TOKEN Token{};
  P->BootServices()->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Token.Event);
  // Called directly because Resolve would poll and so hide whether the event was already signalled
  // on return.
  ASSERT_EQ(Dns->HostNameToIp(Dns, const_cast<CHAR16 *>(u"mine.test"), &Token), EFI_SUCCESS);
  EXPECT_EQ(P->BootServices()->CheckEvent(Token.Event), EFI_SUCCESS) << "answered before any traffic";
  EXPECT_EQ(Token.Status, EFI_SUCCESS);
  ASSERT_NE(Token.RspData.H2AData, nullptr);
  ASSERT_EQ(Token.RspData.H2AData->IpCount, 1u);
  EXPECT_EQ(memcmp(Token.RspData.H2AData->IpList[0].Addr, Mine.Addr, 16), 0);
  P->BootServices()->FreePool(Token.RspData.H2AData->IpList);
  P->BootServices()->FreePool(Token.RspData.H2AData);
  P->BootServices()->CloseEvent(Token.Event);
  // The server was never asked for the name, so the answer can only have come from the cache.
  EXPECT_EQ(Slurp(Log).find("mine.test"), std::string::npos);
}

}  // namespace
