// The DNSv4 stand-in against dnsmasq as the name server, in the test's namespace.
#include <Dns4Service.h>
#include <HostDevices/DevicePathServices.h>
#include <HostPlatform/Platform.h>
#include <NetworkNamespace.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "EnterNamespace.h"
#include "PidFile.h"

namespace {

// Runs dnsmasq in a network namespace and sends it lookups through the DNSv4 protocol of a host
// platform. The fixture starts the server and waits for its log, enters the namespace, and only
// then builds the platform, the service and one child. Tests call Configure to pick a server, then
// start a lookup with a completion token and poll its event while the platform runs. Answers are
// compared with the host records on the dnsmasq command line, and the query log shows what reached
// the server.
std::string Slurp(const std::filesystem::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

class Dns4PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NET_TEST_REQUIRE_NAMESPACES();
    Ns = std::make_unique<net_test::NetworkNamespace>();
    ASSERT_TRUE(Ns->Ready());
    Log = Ns->Dir() / "dns.log";
    // The host records are the data the tests expect back. The --local=/test/ option keeps names
    // under test from being forwarded, so an unknown one is answered as missing. TearDown finds
    // the process through the pid file.
    Server = Ns->Start({"dnsmasq", "--conf-file=/dev/null", "--keep-in-foreground", "--port=53",
                        "--listen-address=192.0.2.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                        "--local=/test/", "--host-record=target.test,192.0.2.7",
                        "--host-record=two.test,192.0.2.8", "--host-record=two.test,192.0.2.9",
                        "--pid-file=" + (Ns->Dir() / "dns.pid").string(), "--log-queries",
                        "--log-facility=" + Log.string()});
    // Up to 500 waits of 10 ms, about five seconds. A log that does not exist yet reads as an
    // empty string, so polling can begin at once.
    for (int Try = 0; Try < 500 && Slurp(Log).find("started") == std::string::npos; Try++) usleep(10000);
    ASSERT_NE(Slurp(Log).find("started"), std::string::npos) << Ns->Stop(Server).Err;
    Inside = std::make_unique<net_test::EnterNamespace>(Ns->Name());
    ASSERT_TRUE(Inside->Entered());
    host::PlatformConfig Config;
    // The server is a separate process and the tests measure elapsed time, so the platform's clock
    // has to follow the real one.
    Config.VirtualClock = false;
    P = std::make_unique<host::Platform>(Config);
    Path = host_devices::DevicePathBuilder().PciRoot(0).Pci(3, 0).Path();
    ASSERT_EQ(P->BootServices()->InstallMultipleProtocolInterfaces(&Controller, &gEfiDevicePathProtocolGuid,
                                                                   Path.data(), nullptr),
              EFI_SUCCESS);
    Service = std::make_unique<host_network::Dns4Service>(*P, Controller);
    ASSERT_EQ(Service->Install(), EFI_SUCCESS);
    EFI_HANDLE Child = nullptr;
    ASSERT_EQ(Service->CreateChild(&Child), EFI_SUCCESS);
    ASSERT_EQ(P->BootServices()->HandleProtocol(Child, &gEfiDns4ProtocolGuid, (VOID **)&Dns), EFI_SUCCESS);
  }
  // Undone in the reverse order of SetUp: the service before its platform, and both before leaving
  // the namespace. Ns is still null when SetUp ended before creating it.
  void TearDown() override {
    Service.reset();
    P.reset();
    Inside.reset();
    if (Ns != nullptr) net_test::StopByPidFile(Ns->Dir() / "dns.pid");
  }
  EFI_STATUS Configure(EFI_IPv4_ADDRESS Server) {
    // The configuration holds a pointer to this list, so it lives in the fixture and stays valid
    // after the call. The parameter hides the member Server, which is the dnsmasq process.
    Servers[0] = Server;
    EFI_DNS4_CONFIG_DATA Data{};
    Data.DnsServerListCount = 1;
    Data.DnsServerList = Servers;
    Data.EnableDnsCache = TRUE;
    // 17 is the IP protocol number of UDP.
    Data.Protocol = 17;
    // One retry at a one-second interval makes two tries, so a dead server costs about two
    // seconds.
    Data.RetryCount = 1;
    Data.RetryInterval = 1;
    return Dns->Configure(Dns, &Data);
  }
  // HostNameToIp to its end; the addresses found.
  EFI_STATUS Resolve(const char16_t *Name, std::vector<std::string> &Found) {
    // Zeroed so that RspData reads as null when the lookup brings back no data.
    EFI_DNS4_COMPLETION_TOKEN Token{};
    P->BootServices()->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Token.Event);
    EFI_STATUS Status = Dns->HostNameToIp(Dns, const_cast<CHAR16 *>(Name), &Token);
    if (Status != EFI_SUCCESS) return Status;
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Stall gives the platform time to work between checks. Ten seconds is well above the
    // two-second timeout of the service, so that timeout is seen first.
    while (P->BootServices()->CheckEvent(Token.Event) != EFI_SUCCESS &&
           std::chrono::steady_clock::now() < Deadline)
      P->BootServices()->Stall(1000);
    if (Token.RspData.H2AData != nullptr) {
      for (UINT32 I = 0; I < Token.RspData.H2AData->IpCount; I++) {
        const uint8_t *A = Token.RspData.H2AData->IpList[I].Addr;
        Found.push_back(std::to_string(A[0]) + "." + std::to_string(A[1]) + "." + std::to_string(A[2]) + "." +
                        std::to_string(A[3]));
      }
      // The address list and the structure are separate pool blocks, both the caller's to free;
      // the list goes first because its pointer is in the structure.
      P->BootServices()->FreePool(Token.RspData.H2AData->IpList);
      P->BootServices()->FreePool(Token.RspData.H2AData);
    }
    P->BootServices()->CloseEvent(Token.Event);
    // The call's own status only says that the lookup began; its outcome is in the token.
    return Token.Status;
  }

  std::unique_ptr<net_test::NetworkNamespace> Ns;
  std::filesystem::path Log;
  int Server = -1;
  std::unique_ptr<net_test::EnterNamespace> Inside;
  std::unique_ptr<host::Platform> P;
  std::vector<uint8_t> Path;
  EFI_HANDLE Controller = nullptr;
  std::unique_ptr<host_network::Dns4Service> Service;
  EFI_DNS4_PROTOCOL *Dns = nullptr;
  EFI_IPv4_ADDRESS Servers[1] = {};
};

TEST_F(Dns4PeerTest, NamesResolveThroughTheServer) {
  std::vector<std::string> Found;
  // No server has been configured yet, so the lookup must not start.
  EXPECT_EQ(Resolve(u"target.test", Found), EFI_NOT_STARTED);
  ASSERT_EQ(Configure({{192, 0, 2, 1}}), EFI_SUCCESS);
  ASSERT_EQ(Resolve(u"target.test", Found), EFI_SUCCESS) << Slurp(Log);
  EXPECT_EQ(Found, (std::vector<std::string>{"192.0.2.7"}));
  Found.clear();
  ASSERT_EQ(Resolve(u"two.test", Found), EFI_SUCCESS);
  // The server may give the two addresses in either order, so they are sorted before comparing.
  std::sort(Found.begin(), Found.end());
  EXPECT_EQ(Found, (std::vector<std::string>{"192.0.2.8", "192.0.2.9"}));
  Found.clear();
  EXPECT_EQ(Resolve(u"missing.test", Found), EFI_NOT_FOUND) << Slurp(Log);
  // The empty label between the dots makes the name invalid, and the call itself refuses it.
  EXPECT_EQ(Resolve(u"bad..name", Found), EFI_INVALID_PARAMETER);
  EFI_DNS4_MODE_DATA Mode;
  ASSERT_EQ(Dns->GetModeData(Dns, &Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode.DnsServerCount, 1u);
  EXPECT_EQ(Mode.DnsServerList[0].Addr[3], 1);
  // The list is the caller's to free, as the interface says.
  EXPECT_EQ(P->BootServices()->FreePool(Mode.DnsServerList), EFI_SUCCESS);
  EXPECT_NE(Slurp(Log).find("query[A] target.test"), std::string::npos) << Slurp(Log);
}

// A server that never answers: the query is sent again, then times out.
TEST_F(Dns4PeerTest, SilentServerTimesOut) {
  // An address on the test network that no host there holds.
  ASSERT_EQ(Configure({{192, 0, 2, 99}}), EFI_SUCCESS);
  std::vector<std::string> Found;
  auto Start = std::chrono::steady_clock::now();
  EXPECT_EQ(Resolve(u"target.test", Found), EFI_TIMEOUT);
  auto Took = std::chrono::steady_clock::now() - Start;
  EXPECT_GE(Took, std::chrono::milliseconds(1900));  // two tries, one second each
  // Below the ten-second deadline in Resolve, so a lookup that merely hung would fail here.
  EXPECT_LT(Took, std::chrono::seconds(5));
}

// Reverse lookups: the PTR record dnsmasq keeps for a host record.
TEST_F(Dns4PeerTest, AddressesResolveToNames) {
  ASSERT_EQ(Configure({{192, 0, 2, 1}}), EFI_SUCCESS);
  // The same wait as in Resolve, for the address-to-name direction; Name is left alone on failure.
  auto Reverse = [&](EFI_IPv4_ADDRESS Address, std::u16string &Name) {
    EFI_DNS4_COMPLETION_TOKEN Token{};
    P->BootServices()->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Token.Event);
    EFI_STATUS Status = Dns->IpToHostName(Dns, Address, &Token);
    if (Status != EFI_SUCCESS) return Status;
    auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (P->BootServices()->CheckEvent(Token.Event) != EFI_SUCCESS &&
           std::chrono::steady_clock::now() < Deadline)
      P->BootServices()->Stall(1000);
    if (Token.Status == EFI_SUCCESS && Token.RspData.A2HData != nullptr) {
      // The assignment copies the text, which must happen before HostName is freed.
      Name = reinterpret_cast<const char16_t *>(Token.RspData.A2HData->HostName);
      P->BootServices()->FreePool(Token.RspData.A2HData->HostName);
      P->BootServices()->FreePool(Token.RspData.A2HData);
    }
    P->BootServices()->CloseEvent(Token.Event);
    return Token.Status;
  };
  std::u16string Name;
  ASSERT_EQ(Reverse({{192, 0, 2, 7}}, Name), EFI_SUCCESS) << Slurp(Log);
  EXPECT_EQ(Name, u"target.test");
  EXPECT_NE(Slurp(Log).find("query[PTR] 7.2.0.192.in-addr.arpa"), std::string::npos) << Slurp(Log);
  Name.clear();
  EXPECT_TRUE(EFI_ERROR(Reverse({{192, 0, 2, 200}}, Name))) << "no record";
  EXPECT_TRUE(Name.empty());
}

}  // namespace
