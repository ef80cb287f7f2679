// The DHCP policy against dnsmasq on the TAP's kernel side: the DHCPv4 stand-in binds
// over the driver's own IPv4 children and one exchange installs the address, the
// router route and the DNS servers.
#include <Ip4Common.h>
#include <Ip4Route.h>
#include <Library/HiiLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Protocol/Dhcp4.h>
#include <Protocol/FormBrowser2.h>
#include <Protocol/HiiConfigAccess.h>

#include "Ip4Config2Forms.h"
#include "Ip4Config2Strings.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "../../../../HostPkg/Network/Test/PidFile.h"
#include "Ip4NetFixture.h"

namespace {

std::string Slurp(const std::filesystem::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

class Ip4DhcpTest : public Ip4NetFixture {
 protected:
  void TearDown() override {
    StopServer();
    Ip4NetFixture::TearDown();
  }

  // dnsmasq answering for 192.0.2.50-99 with the given options; waits until it serves.
  void StartServer(const std::vector<std::string> &Options) {
    Log = Ns->Dir() / "dnsmasq.log";
    std::filesystem::remove(Log);
    std::vector<std::string> Args = {"--dhcp-range=192.0.2.50,192.0.2.99,255.255.255.0,1h"};
    Args.insert(Args.end(), Options.begin(), Options.end());
    Server = Ns->StartDnsmasq(Args, Log);
    ASSERT_GE(Server, 0) << Slurp(Log);
  }
  void StopServer() {
    if (Server < 0) return;
    net_test::StopByPidFile(Ns->Dir() / "dnsmasq.pid");
    Ns->Stop(Server);
    Server = -1;
  }

  // The DHCPv4 stand-in binds on the controller (also with every connection of it).
  void ConnectDhcp() { Bs->ConnectController(Controller, nullptr, nullptr, TRUE); }
  EFI_STATUS SetPolicy(EFI_IP4_CONFIG2_POLICY Policy) {
    return Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy);
  }
  // The exchange is over (its child gone) and an address is installed.
  bool WaitBound(int TimeoutMs = 30000) {
    return RunUntil(
        [&] { return Service->State == IP4_SERVICE_CONFIGED && Service->Config2.Dhcp4Child == nullptr; },
        TimeoutMs);
  }

  std::vector<EFI_IPv4_ADDRESS> Dns() {
    EFI_IPv4_ADDRESS List[8];
    UINTN Size = sizeof(List);
    if (Config2->GetData(Config2, Ip4Config2DataTypeDnsServer, &Size, List) != EFI_SUCCESS) return {};
    return std::vector<EFI_IPv4_ADDRESS>(List, List + Size / 4);
  }
  // The gateway of the default route, 0 when there is none.
  IP4_ADDR DefaultRouter() {
    for (auto *L = GetFirstNode(&Service->PrimaryRoutes->ByPrefix[0]);
         !ListIsHead(&Service->PrimaryRoutes->ByPrefix[0], L);
         L = ListNext(&Service->PrimaryRoutes->ByPrefix[0], L))
      return BASE_CR(L, Ip4RouteRecord, Link)->NextHop;
    return 0;
  }

  // The DHCP messages of the capture (type of option 53) sent by the client, with the
  // parameter request list of the last one.
  std::vector<int> ClientMessages(std::vector<uint8_t> *RequestList = nullptr) {
    std::vector<int> Types;
    for (auto &F : Frames()) {
      if (F.size() < 14 + 20 + 8 + 240 || F[12] != 0x08 || F[13] != 0x00 || F[23] != 17) continue;
      size_t Udp = 14 + (F[14] & 0xF) * 4;
      if (F.size() < Udp + 8 + 240 || F[Udp + 2] != 0 || F[Udp + 3] != 67) continue;
      int Type = 0;
      for (size_t At = Udp + 8 + 240; At + 1 < F.size() && F[At] != 255;) {
        if (F[At] == 0) {
          At++;
          continue;
        }
        size_t Length = F[At + 1];
        if (At + 2 + Length > F.size()) break;
        if (F[At] == 53 && Length == 1) Type = F[At + 2];
        if (F[At] == 55 && RequestList != nullptr) RequestList->assign(&F[At + 2], &F[At + 2 + Length]);
        At += 2 + Length;
      }
      Types.push_back(Type);
    }
    return Types;
  }
  int Discovers() {
    auto Types = ClientMessages();
    return (int)std::count(Types.begin(), Types.end(), 1);
  }

  std::filesystem::path Log;
  int Server = -1;
};

IP4_ADDR Host(uint8_t A, uint8_t B, uint8_t C, uint8_t D) {
  return (IP4_ADDR)A << 24 | (IP4_ADDR)B << 16 | (IP4_ADDR)C << 8 | D;
}

// What the server hands out and what the service makes of it.
TEST_F(Ip4DhcpTest, RepliesFromDnsmasq) {
  struct Case {
    const char *Name;
    std::vector<std::string> Options;
    IP4_ADDR Router;  // of the default route, 0 for none
    std::vector<IP4_ADDR> Dns;
  } Cases[] = {
      {"router and two servers",
       {"--dhcp-option=3,192.0.2.254", "--dhcp-option=6,192.0.2.53,192.0.2.54"},
       Host(192, 0, 2, 254),
       {Host(192, 0, 2, 53), Host(192, 0, 2, 54)}},
      {"no router and no servers", {"--dhcp-option=3", "--dhcp-option=6"}, 0, {}},
  };
  // The DHCPv4 stand-in bound with the IPv4 driver; it leaves so that it comes after.
  DisconnectDhcp();
  bool First = true;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    StartServer(C.Options);
    ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
    ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
    if (First) {
      // The DHCPv4 service comes after the IPv4 driver: the exchange waits for it.
      EXPECT_EQ(Service->State, IP4_SERVICE_UNSTARTED);
      EXPECT_NE(Service->Config2.Dhcp4SbNotifyEvent, nullptr);
      ConnectDhcp();
      EXPECT_EQ(Service->Config2.Dhcp4SbNotifyEvent, nullptr);
      First = false;
    }
    ASSERT_TRUE(WaitBound()) << Slurp(Log);
    IP4_ADDR Address = Service->PrimaryInterface->Ip;
    EXPECT_GE(Address, Host(192, 0, 2, 50));
    EXPECT_LE(Address, Host(192, 0, 2, 99));
    EXPECT_EQ(Service->PrimaryInterface->SubnetMask, Host(255, 255, 255, 0));
    EXPECT_EQ(DefaultRouter(), C.Router);
    std::vector<IP4_ADDR> Got;
    for (auto &A : Dns()) Got.push_back(Ip4FromBytes(A));
    EXPECT_EQ(Got, C.Dns);
    EXPECT_TRUE(Service->Config2.DhcpSuccess);
    // The router is a route only; the DHCP child and its event are gone.
    UINTN Size = 4;
    EFI_IPv4_ADDRESS Gateway;
    EXPECT_EQ(Config2->GetData(Config2, Ip4Config2DataTypeGateway, &Size, &Gateway), EFI_NOT_FOUND);
    EXPECT_EQ(Service->Config2.Dhcp4Event, nullptr);
    // Option 55 asks for the mask, the router and the DNS servers, nothing else.
    std::vector<uint8_t> Request;
    ClientMessages(&Request);
    EXPECT_EQ(Request, (std::vector<uint8_t>{1, 3, 6}));
    // The kernel reaches the address the server gave.
    char Text[16];
    snprintf(Text, sizeof(Text), "%u.%u.%u.%u", Address >> 24, (Address >> 16) & 255, (Address >> 8) & 255,
             Address & 255);
    EXPECT_EQ(Kernel({"ping", "-c", "1", "-W", "5", Text}, 1500).Code, 0);
    StopServer();
  }
}

// A completed exchange is not repeated by the same policy; the DNS servers it learnt are
// not stored, and a restart with the stored DHCP policy runs a new exchange.
TEST_F(Ip4DhcpTest, SuccessIsKeptAndDnsIsNotStored) {
  StartServer({"--dhcp-option=3,192.0.2.254", "--dhcp-option=6,192.0.2.53"});
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  ASSERT_TRUE(WaitBound()) << Slurp(Log);
  ASSERT_EQ(Dns().size(), 1u);
  int Before = Discovers();
  EXPECT_GE(Before, 1);
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  RunUntil([] { return false; }, 1000);
  EXPECT_EQ(Discovers(), Before);
  EXPECT_EQ(Service->State, IP4_SERVICE_CONFIGED);
  // The variable holds the policy only: 20 bytes, policy 1.
  std::vector<uint8_t> Stored = ReadVariable();
  ASSERT_EQ(Stored.size(), 20u);
  EXPECT_EQ(Stored[2], 1);
  EXPECT_EQ(Stored[16], 1);
  // Restarted, the service runs a new exchange from the stored policy.
  DisconnectDhcp();
  Reconnect();
  ConnectDhcp();
  ASSERT_TRUE(WaitBound()) << Slurp(Log);
  EXPECT_GT(Discovers(), Before);
  EXPECT_EQ(ReadVariable().size(), 20u);
  EXPECT_EQ(Dns().size(), 1u);
}

// The link going down and up asks for a new exchange, which installs the lease again
// with its route; with the server stopped the exchange goes on retrying (the service
// stays started, not configured) and binds once the server is back.
TEST_F(Ip4DhcpTest, LinkComesBackWithANewExchange) {
  StartServer({"--dhcp-option=3,192.0.2.254"});
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  ASSERT_TRUE(WaitBound()) << Slurp(Log);
  IP4_ADDR Leased = Service->PrimaryInterface->Ip;
  int Before = Discovers();
  ASSERT_EQ(Kernel({"ip", "link", "set", Ns->Tap(), "down"}, 1500).Code, 0);
  EXPECT_FALSE(Service->LinkUp);
  ASSERT_EQ(Kernel({"ip", "link", "set", Ns->Tap(), "up"}, 100).Code, 0);
  // The exchange is quick: its DISCOVER shows that it ran.
  ASSERT_TRUE(RunUntil([&] { return Discovers() > Before; }, 10000));
  ASSERT_TRUE(WaitBound()) << Slurp(Log);
  EXPECT_EQ(DefaultRouter(), Host(192, 0, 2, 254));
  EXPECT_EQ(Service->PrimaryInterface->Ip, Leased);

  // Server stopped: the new exchange finds nobody and the service has no address.
  StopServer();
  Before = Discovers();
  ASSERT_EQ(Kernel({"ip", "link", "set", Ns->Tap(), "down"}, 1500).Code, 0);
  ASSERT_EQ(Kernel({"ip", "link", "set", Ns->Tap(), "up"}, 2000).Code, 0);
  EXPECT_EQ(Service->State, IP4_SERVICE_STARTED);
  EXPECT_GT(Discovers(), Before);
  EXPECT_NE(Service->Config2.Dhcp4Child, nullptr);
  // Back again: a retransmission of the same exchange binds.
  StartServer({"--dhcp-option=3,192.0.2.254"});
  ASSERT_TRUE(WaitBound(40000)) << Slurp(Log);
}

// Time from setting the DHCP policy to a usable address, median of five.
TEST_F(Ip4DhcpTest, TimeToAddress) {
  StartServer({"--dhcp-option=3,192.0.2.254", "--dhcp-option=6,192.0.2.53"});
  std::vector<double> Ms;
  for (int Run = 0; Run < 5; Run++) {
    ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
    auto Start = std::chrono::steady_clock::now();
    ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
    ASSERT_TRUE(WaitBound()) << Slurp(Log);
    Ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start).count());
  }
  std::sort(Ms.begin(), Ms.end());
  std::cout << "[ perf ] DHCP policy to usable address, median of 5: " << Ms[2] << " ms (min " << Ms[0]
            << ", max " << Ms[4] << ")\n";
}

}  // namespace

namespace {

// A DHCPv4 service of the test's own on the controller: its child answers as the script
// says, so replies no server sends and failures of each step can be shown.
struct FakeDhcp {
  EFI_SERVICE_BINDING_PROTOCOL Binding;
  EFI_DHCP4_PROTOCOL Protocol;
  EFI_HANDLE Child = nullptr;
  enum Step { None, Open, ModeData, Configure, Event, Start } FailAt = None;
  EFI_DHCP4_STATE State = Dhcp4Init;
  EFI_IPv4_ADDRESS Client{}, Mask{}, Router{};
  std::vector<std::vector<uint8_t>> Options;  // code, length, data
  bool FailParse = false;
  EFI_DHCP4_PACKET Reply{};
  EFI_EVENT Done = nullptr;
  // What the driver did.
  std::vector<uint8_t> RequestList;
  UINT32 KeptTries = 0;
  bool Cleared = false;
  int Destroyed = 0;
  bool OpenAtDestroy = false;
};
FakeDhcp *gFake = nullptr;
EFI_GUID gFakeChildGuid = {0x5d1c7e2a, 0x31b4, 0x4c3e, {0x9a, 0x61, 0x0f, 0x2e, 0x44, 0x87, 0x15, 0xc3}};

EFI_STATUS EFIAPI FakeModeData(EFI_DHCP4_PROTOCOL *, EFI_DHCP4_MODE_DATA *Mode) {
  if (gFake->FailAt == FakeDhcp::ModeData) return EFI_DEVICE_ERROR;
  *Mode = {};
  Mode->State = gFake->State;
  Mode->ConfigData.DiscoverTryCount = 7;  // not the driver's: it must be kept
  static UINT32 Timeouts[7] = {1, 1, 1, 1, 1, 1, 1};
  Mode->ConfigData.DiscoverTimeout = Timeouts;
  Mode->ClientAddress = gFake->Client;
  Mode->SubnetMask = gFake->Mask;
  Mode->RouterAddress = gFake->Router;
  Mode->ReplyPacket = gFake->State == Dhcp4Bound ? &gFake->Reply : nullptr;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FakeConfigure(EFI_DHCP4_PROTOCOL *, EFI_DHCP4_CONFIG_DATA *Data) {
  if (Data == nullptr) {
    gFake->Cleared = true;
    return EFI_SUCCESS;
  }
  gFake->RequestList.clear();
  for (UINT32 I = 0; I < Data->OptionCount; I++) {
    EFI_DHCP4_PACKET_OPTION *O = Data->OptionList[I];
    gFake->RequestList.push_back(O->OpCode);
    gFake->RequestList.insert(gFake->RequestList.end(), O->Data, O->Data + O->Length);
  }
  gFake->KeptTries = Data->DiscoverTryCount;
  return gFake->FailAt == FakeDhcp::Configure ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}
EFI_STATUS EFIAPI FakeStart(EFI_DHCP4_PROTOCOL *, EFI_EVENT Done) {
  if (gFake->FailAt == FakeDhcp::Start) return EFI_DEVICE_ERROR;
  gFake->Done = Done;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FakeStop(EFI_DHCP4_PROTOCOL *) {
  gFake->Done = nullptr;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FakeParse(EFI_DHCP4_PROTOCOL *, EFI_DHCP4_PACKET *, UINT32 *Count,
                            EFI_DHCP4_PACKET_OPTION *List[]) {
  UINT32 Have = (UINT32)gFake->Options.size();
  if (List == nullptr || *Count < Have) {
    *Count = Have;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (gFake->FailParse) return EFI_DEVICE_ERROR;
  for (UINT32 I = 0; I < Have; I++)
    List[I] = reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(gFake->Options[I].data());
  *Count = Have;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeCreateChild(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE *Child) {
  // Without the DHCPv4 protocol on it, the driver's open fails.
  if (gFake->FailAt == FakeDhcp::Open)
    return gBS->InstallProtocolInterface(Child, &gFakeChildGuid, EFI_NATIVE_INTERFACE, gFake);
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(Child, &gEfiDhcp4ProtocolGuid, &gFake->Protocol,
                                                             &gFakeChildGuid, gFake, nullptr);
  gFake->Child = *Child;
  return Status;
}
EFI_STATUS EFIAPI FakeDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE Child) {
  gFake->Destroyed++;
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  if (gBS->OpenProtocolInformation(Child, &gEfiDhcp4ProtocolGuid, &Entries, &Count) == EFI_SUCCESS) {
    for (UINTN I = 0; I < Count; I++)
      if ((Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) gFake->OpenAtDestroy = true;
    gBS->FreePool(Entries);
  }
  // A child still opened by driver is refused, as a DHCPv4 driver would.
  if (gFake->OpenAtDestroy) return EFI_ACCESS_DENIED;
  if (gFake->FailAt == FakeDhcp::Open) return gBS->UninstallProtocolInterface(Child, &gFakeChildGuid, gFake);
  gFake->Child = nullptr;
  return gBS->UninstallMultipleProtocolInterfaces(Child, &gEfiDhcp4ProtocolGuid, &gFake->Protocol,
                                                  &gFakeChildGuid, gFake, nullptr);
}

EFI_CREATE_EVENT gRealCreateEvent = nullptr;
// Fails the creation of the exchange's completion event only.
EFI_STATUS EFIAPI CreateEventFailingDhcp(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, VOID *Context,
                                         EFI_EVENT *Event) {
  if (Notify == Ip4DhcpFinished) return EFI_OUT_OF_RESOURCES;
  return gRealCreateEvent(Type, Tpl, Notify, Context, Event);
}

class Ip4DhcpScriptTest : public Ip4DhcpTest {
 protected:
  void SetUp() override {
    Ip4DhcpTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    DisconnectDhcp();
    Fake.Binding = {FakeCreateChild, FakeDestroyChild};
    Fake.Protocol = {FakeModeData, FakeConfigure, FakeStart, nullptr,  nullptr,
                     FakeStop,     nullptr,       nullptr,   FakeParse};
    gFake = &Fake;
    ASSERT_EQ(Bs->InstallProtocolInterface(&Controller, &gEfiDhcp4ServiceBindingProtocolGuid,
                                           EFI_NATIVE_INTERFACE, &Fake.Binding),
              EFI_SUCCESS);
  }
  void TearDown() override {
    if (P != nullptr) {
      if (gRealCreateEvent != nullptr) Bs->CreateEvent = gRealCreateEvent;
      gRealCreateEvent = nullptr;
      EFI_IP4_CONFIG2_POLICY Static = Ip4Config2PolicyStatic;
      if (Config2 != nullptr) Config2->SetData(Config2, Ip4Config2DataTypePolicy, 4, &Static);
      Bs->UninstallProtocolInterface(Controller, &gEfiDhcp4ServiceBindingProtocolGuid, &Fake.Binding);
    }
    Ip4DhcpTest::TearDown();
    gFake = nullptr;
  }
  // A bound reply: address, mask, router and the options of the packet.
  void Reply(EFI_IPv4_ADDRESS Client, EFI_IPv4_ADDRESS Mask, EFI_IPv4_ADDRESS Router,
             std::vector<std::vector<uint8_t>> Options) {
    Fake.Client = Client;
    Fake.Mask = Mask;
    Fake.Router = Router;
    Fake.Options = std::move(Options);
  }
  void Complete() {
    ASSERT_NE(Fake.Done, nullptr);
    Fake.State = Dhcp4Bound;
    Bs->SignalEvent(Fake.Done);
    RunUntil([&] { return Service->Config2.Dhcp4Child == nullptr; }, 2000);
  }
  // Every exchange ends with its child closed, then destroyed, and its event gone.
  void ExpectCleanedUp() {
    EXPECT_EQ(Service->Config2.Dhcp4Child, nullptr);
    EXPECT_EQ(Service->Config2.Dhcp4, nullptr);
    EXPECT_EQ(Service->Config2.Dhcp4Event, nullptr);
    EXPECT_EQ(Fake.Destroyed, 1);
    EXPECT_FALSE(Fake.OpenAtDestroy);
  }
  FakeDhcp Fake;
};

std::vector<uint8_t> DnsOption(std::vector<uint8_t> Bytes) {
  std::vector<uint8_t> O = {6, (uint8_t)Bytes.size()};
  O.insert(O.end(), Bytes.begin(), Bytes.end());
  return O;
}

// Replies a server could send, odd ones included; the exchange's child always goes.
TEST_F(Ip4DhcpScriptTest, OddReplies) {
  struct Case {
    const char *Name;
    EFI_IPv4_ADDRESS Client, Mask, Router;
    std::vector<std::vector<uint8_t>> Options;
    bool FailParse;
    bool Installed;
    IP4_ADDR DefaultVia;
    size_t DnsCount;
    bool Success;
  } Cases[] = {
      {"router and one server",
       Ip(192, 0, 2, 60),
       Ip(255, 255, 255, 0),
       Ip(192, 0, 2, 254),
       {{1, 4, 255, 255, 255, 0}, DnsOption({192, 0, 2, 53})},
       false,
       true,
       Host(192, 0, 2, 254),
       1,
       true},
      {"router 0.0.0.0",
       Ip(192, 0, 2, 61),
       Ip(255, 255, 255, 0),
       Ip(0, 0, 0, 0),
       {},
       false,
       true,
       0,
       0,
       true},
      {"DNS option of 6 bytes",
       Ip(192, 0, 2, 62),
       Ip(255, 255, 255, 0),
       Ip(0, 0, 0, 0),
       {DnsOption({192, 0, 2, 53, 192, 0})},
       false,
       true,
       0,
       0,
       true},
      {"DNS 255.255.255.255",
       Ip(192, 0, 2, 63),
       Ip(255, 255, 255, 0),
       Ip(0, 0, 0, 0),
       {DnsOption({192, 0, 2, 53, 255, 255, 255, 255})},
       false,
       true,
       0,
       0,
       true},
      {"only the first option 6 counts",
       Ip(192, 0, 2, 64),
       Ip(255, 255, 255, 0),
       Ip(0, 0, 0, 0),
       {DnsOption({}), DnsOption({192, 0, 2, 53})},
       false,
       true,
       0,
       0,
       true},
      {"options that cannot be parsed",
       Ip(192, 0, 2, 65),
       Ip(255, 255, 255, 0),
       Ip(0, 0, 0, 0),
       {DnsOption({192, 0, 2, 53})},
       true,
       true,
       0,
       0,
       false},
      {"the subnet's own address",
       Ip(192, 0, 2, 0),
       Ip(255, 255, 255, 0),
       Ip(192, 0, 2, 254),
       {},
       false,
       false,
       0,
       0,
       false},
      {"broadcast address",
       Ip(192, 0, 2, 255),
       Ip(255, 255, 255, 0),
       Ip(0, 0, 0, 0),
       {},
       false,
       false,
       0,
       0,
       false},
      {"mask with a hole",
       Ip(192, 0, 2, 66),
       Ip(255, 0, 255, 0),
       Ip(0, 0, 0, 0),
       {},
       false,
       false,
       0,
       0,
       false},
      {"no address", Ip(0, 0, 0, 0), Ip(255, 255, 255, 0), Ip(0, 0, 0, 0), {}, false, false, 0, 0, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
    Fake.State = Dhcp4Init;
    Fake.Destroyed = 0;
    Fake.FailParse = C.FailParse;
    ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
    ASSERT_EQ(Service->State, IP4_SERVICE_STARTED);
    EXPECT_EQ(Fake.RequestList, (std::vector<uint8_t>{55, 1, 3, 6}));
    EXPECT_EQ(Fake.KeptTries, 7u);
    Reply(C.Client, C.Mask, C.Router, C.Options);
    Complete();
    ExpectCleanedUp();
    EXPECT_EQ(Service->State, C.Installed ? IP4_SERVICE_CONFIGED : IP4_SERVICE_STARTED);
    EXPECT_EQ(Service->PrimaryInterface->Ip, C.Installed ? Ip4FromBytes(C.Client) : 0u);
    EXPECT_EQ(DefaultRouter(), C.DefaultVia);
    EXPECT_EQ(Dns().size(), C.DnsCount);
    EXPECT_EQ(Service->Config2.DhcpSuccess, C.Success);
  }
}

// A child already bound completes at once, without an exchange of its own.
TEST_F(Ip4DhcpScriptTest, BoundChildCompletesAtOnce) {
  Fake.State = Dhcp4Bound;
  Reply(Ip(192, 0, 2, 70), Ip(255, 255, 255, 0), Ip(192, 0, 2, 254), {DnsOption({192, 0, 2, 53})});
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  ExpectCleanedUp();
  EXPECT_TRUE(Fake.RequestList.empty());
  EXPECT_EQ(Service->State, IP4_SERVICE_CONFIGED);
  EXPECT_EQ(Service->PrimaryInterface->Ip, Host(192, 0, 2, 70));
  EXPECT_EQ(Dns().size(), 1u);
}

// A failure at any step releases the DHCPv4 child, the protocol opened by driver closed
// before the child is destroyed, and a later DHCP setting tries again.
TEST_F(Ip4DhcpScriptTest, FailedStepsReleaseTheChild) {
  struct Case {
    const char *Name;
    FakeDhcp::Step Step;
    bool Cleared;  // the child's configuration was cleared
  } Cases[] = {
      {"open", FakeDhcp::Open, false},           {"mode data", FakeDhcp::ModeData, false},
      {"configure", FakeDhcp::Configure, false}, {"completion event", FakeDhcp::Event, true},
      {"start", FakeDhcp::Start, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
    Fake.FailAt = C.Step;
    Fake.State = Dhcp4Init;
    Fake.Destroyed = 0;
    Fake.Cleared = false;
    Fake.OpenAtDestroy = false;
    if (C.Step == FakeDhcp::Event) {
      gRealCreateEvent = Bs->CreateEvent;
      Bs->CreateEvent = CreateEventFailingDhcp;
    }
    // The policy is taken; the exchange did not start.
    EXPECT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
    if (gRealCreateEvent != nullptr) Bs->CreateEvent = gRealCreateEvent;
    gRealCreateEvent = nullptr;
    ExpectCleanedUp();
    EXPECT_EQ(Fake.Cleared, C.Cleared);
    EXPECT_EQ(Service->State, IP4_SERVICE_UNSTARTED);
    EXPECT_FALSE(Service->Config2.DhcpSuccess);
    // The same policy again after the failure: a new exchange, which binds.
    Fake.FailAt = FakeDhcp::None;
    Fake.Destroyed = 0;
    ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
    EXPECT_EQ(Service->State, IP4_SERVICE_STARTED);
    Reply(Ip(192, 0, 2, 80), Ip(255, 255, 255, 0), Ip(0, 0, 0, 0), {});
    Complete();
    ExpectCleanedUp();
    EXPECT_EQ(Service->State, IP4_SERVICE_CONFIGED);
  }
}

}  // namespace

namespace {

// The form's refusals, recorded in place of the framed message that waits for a key.
std::vector<std::u16string> gPopups;
VOID RecordPopup(CONST CHAR16 *Text) {
  gPopups.push_back(reinterpret_cast<const char16_t *>(Text));
}

// The browser's uncommitted copy of the varstore, exchanged as a ConfigResp body.
struct FormBrowserDouble {
  EFI_FORM_BROWSER2_PROTOCOL Protocol{nullptr, Callback};
  std::u16string Data;
  static FormBrowserDouble *Current;
  static EFI_STATUS EFIAPI Callback(CONST EFI_FORM_BROWSER2_PROTOCOL *, UINTN *Size, EFI_STRING Results,
                                    BOOLEAN Retrieve, CONST EFI_GUID *, CONST CHAR16 *) {
    FormBrowserDouble *B = Current;
    if (!Retrieve) {
      B->Data = reinterpret_cast<const char16_t *>(Results);
      return EFI_SUCCESS;
    }
    UINTN Needed = (B->Data.size() + 1) * sizeof(CHAR16);
    if (*Size < Needed) {
      *Size = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(Results, B->Data.c_str(), Needed);
    return EFI_SUCCESS;
  }
};
FormBrowserDouble *FormBrowserDouble::Current = nullptr;
FormBrowserDouble *BrowserDouble() {
  // The form library keeps the first browser it finds: one for the whole run.
  static FormBrowserDouble Instance;
  return &Instance;
}

std::u16string BlockBody(const Ip4Config2IfrNvData &Data) {
  static const char16_t Digits[] = u"0123456789abcdef";
  std::u16string Text = u"&OFFSET=0&WIDTH=0000000000000260&VALUE=";
  auto *Bytes = reinterpret_cast<const uint8_t *>(&Data);
  for (size_t I = sizeof(Data); I-- > 0;) {
    Text += Digits[Bytes[I] >> 4];
    Text += Digits[Bytes[I] & 15];
  }
  return Text;
}

void Put(CHAR16 *Field, size_t Chars, const char16_t *Text) {
  std::memset(Field, 0, Chars * sizeof(CHAR16));
  for (size_t I = 0; Text[I] != 0 && I < Chars; I++) Field[I] = Text[I];
}

std::u16string Str(const CHAR16 *Field, size_t Chars) {
  std::u16string Out;
  for (size_t I = 0; I < Chars && Field[I] != 0; I++) Out += (char16_t)Field[I];
  return Out;
}

class Ip4FormTest : public Ip4DhcpScriptTest {
 protected:
  void SetUp() override {
    Ip4DhcpScriptTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    gPopups.clear();
    gIp4FormPopup = RecordPopup;
    FormBrowserDouble::Current = BrowserDouble();
    BrowserDouble()->Data.clear();
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(Bs->InstallProtocolInterface(&Handle, &gEfiFormBrowser2ProtocolGuid, EFI_NATIVE_INTERFACE,
                                           &BrowserDouble()->Protocol),
              EFI_SUCCESS);
    ASSERT_EQ(Bs->HandleProtocol(Service->Config2.FormInfo.ChildHandle, &gEfiHiiConfigAccessProtocolGuid,
                                 (VOID **)&Access),
              EFI_SUCCESS);
  }
  void TearDown() override {
    gIp4FormPopup = gDefaultPopup;
    Ip4DhcpScriptTest::TearDown();
  }
  std::u16string Header() {
    EFI_GUID Guid = Ip4Config2FormSetGuid;
    CHAR16 *H = BuildConfigHeader(&Guid, u"IP4_CONFIG2_IFR_NVDATA", Service->Config2.FormInfo.ChildHandle);
    std::u16string Out = reinterpret_cast<const char16_t *>(H);
    gBS->FreePool(H);
    return Out;
  }
  // What the form shows now: Extract of the whole block.
  Ip4Config2IfrNvData Shown() {
    Ip4Config2IfrNvData Data{};
    EFI_STRING Progress = nullptr, Results = nullptr;
    std::u16string Request = Header();
    EXPECT_EQ(Access->ExtractConfig(Access, (EFI_STRING)Request.c_str(), &Progress, &Results), EFI_SUCCESS);
    if (Results == nullptr) return Data;
    UINTN Size = sizeof(Data);
    EFI_STRING RouteProgress = nullptr;
    EXPECT_EQ(gHiiConfigRouting->ConfigToBlock(gHiiConfigRouting, Results, reinterpret_cast<UINT8 *>(&Data),
                                               &Size, &RouteProgress),
              EFI_SUCCESS);
    gBS->FreePool(Results);
    return Data;
  }
  Ip4Config2IfrNvData Static(const char16_t *Address, const char16_t *Mask, const char16_t *Gateway,
                             const char16_t *Dns) {
    Ip4Config2IfrNvData Data{};
    Data.Configured = 1;
    Put(Data.LocalAddress, 16, Address);
    Put(Data.LocalMask, 16, Mask);
    Put(Data.LocalGateway, 16, Gateway);
    Put(Data.DnsServers, 255, Dns);
    return Data;
  }
  EFI_STATUS Save(const Ip4Config2IfrNvData &Data) {
    std::u16string Config = Header() + BlockBody(Data);
    EFI_STRING Progress = nullptr;
    return Access->RouteConfig(Access, (EFI_STRING)Config.c_str(), &Progress);
  }
  EFI_STATUS Changed(const Ip4Config2IfrNvData &Data, EFI_QUESTION_ID Question,
                     EFI_BROWSER_ACTION_REQUEST *Request = nullptr) {
    BrowserDouble()->Data = BlockBody(Data);
    EFI_BROWSER_ACTION_REQUEST Ignored = EFI_BROWSER_ACTION_REQUEST_NONE;
    EFI_IFR_TYPE_VALUE Value{};
    return Access->Callback(Access, EFI_BROWSER_ACTION_CHANGED, Question, EFI_IFR_TYPE_STRING, &Value,
                            Request != nullptr ? Request : &Ignored);
  }
  static Ip4FormPopupFn gDefaultPopup;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = nullptr;
};
Ip4FormPopupFn Ip4FormTest::gDefaultPopup = gIp4FormPopup;

// The form's own handle: the controller's path with the vendor node, the strings with
// the MAC text.
TEST_F(Ip4FormTest, PublishedOnItsOwnHandle) {
  Ip4FormInfo &Form = Service->Config2.FormInfo;
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Form.ChildHandle, &gEfiDevicePathProtocolGuid, (VOID **)&Path), EFI_SUCCESS);
  auto *Node = reinterpret_cast<const uint8_t *>(Path);
  const uint8_t *Last = nullptr;
  while (!(Node[0] == 0x7F && Node[1] == 0xFF)) {
    Last = Node;
    Node += Node[2] | Node[3] << 8;
  }
  ASSERT_NE(Last, nullptr);
  const uint8_t Vendor[] = {0x01, 0x04, 20,   0,    0xF3, 0xA1, 0xB1, 0x9F, 0x71, 0x3B,
                            0x24, 0x43, 0xB3, 0x9A, 0x74, 0x5C, 0xBB, 0x01, 0x5F, 0xFF};
  EXPECT_EQ(std::memcmp(Last, Vendor, sizeof(Vendor)), 0);
  std::u16string Mac = reinterpret_cast<const char16_t *>(Service->MacText);
  auto Text = [&](EFI_STRING_ID Id) {
    CHAR16 *S = HiiStringFetch(Form.HiiHandle, Id, "en-US");
    std::u16string Out = S != nullptr ? reinterpret_cast<const char16_t *>(S) : u"(none)";
    if (S != nullptr) gBS->FreePool(S);
    return Out;
  };
  EXPECT_EQ(Text(STR_IP4_CONFIG2_FORM_HELP), u"Configure network parameters. (MAC:" + Mac + u")");
  EXPECT_EQ(Text(STR_IP4_CONFIG2_MAC_INFO), u"MAC:" + Mac);
  EXPECT_EQ(Text(STR_IP4_CONFIG2_FORM_TITLE), u"IPv4 Network Configuration");
  EXPECT_EQ(Text(18), u"");
  EXPECT_EQ(Text(19), u"(none)");
  // A foreign varstore is not answered.
  std::u16string Foreign = u"GUID=00000000000000000000000000000000&NAME=0041&PATH=00";
  EFI_STRING Progress = nullptr, Results = nullptr;
  EXPECT_EQ(Access->ExtractConfig(Access, (EFI_STRING)Foreign.c_str(), &Progress, &Results), EFI_NOT_FOUND);
  EXPECT_EQ(Progress, (EFI_STRING)Foreign.c_str());
  EXPECT_EQ(Access->RouteConfig(Access, (EFI_STRING)Foreign.c_str(), &Progress), EFI_NOT_FOUND);
}

// What the form shows of the live configuration.
TEST_F(Ip4FormTest, ShowsTheLiveConfiguration) {
  Ip4Config2IfrNvData Data = Shown();
  EXPECT_EQ(Data.Configured, 0);
  // Static without a gateway: configured, but the address fields stay empty.
  ASSERT_EQ(SetStatic(Ip(192, 0, 2, 5), Ip(255, 255, 255, 0)), EFI_SUCCESS);
  Data = Shown();
  EXPECT_EQ(Data.Configured, 1);
  EXPECT_EQ(Data.DhcpEnabled, 0);
  EXPECT_EQ(Str(Data.LocalAddress, 16), u"");
  EFI_IPv4_ADDRESS Gateway = Ip(192, 0, 2, 1);
  ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypeGateway, 4, &Gateway), EFI_SUCCESS);
  EFI_IPv4_ADDRESS Dns[] = {Ip(192, 0, 2, 53), Ip(198, 51, 100, 53)};
  ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypeDnsServer, sizeof(Dns), Dns), EFI_SUCCESS);
  Data = Shown();
  EXPECT_EQ(Str(Data.LocalAddress, 16), u"192.0.2.5");
  EXPECT_EQ(Str(Data.LocalMask, 16), u"255.255.255.0");
  EXPECT_EQ(Str(Data.LocalGateway, 16), u"192.0.2.1");
  EXPECT_EQ(Str(Data.DnsServers, 255), u"192.0.2.53 198.51.100.53");
  // Under DHCP, once bound: ticked, the texts empty.
  Fake.State = Dhcp4Bound;
  Reply(Ip(192, 0, 2, 70), Ip(255, 255, 255, 0), Ip(0, 0, 0, 0), {});
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  Data = Shown();
  EXPECT_EQ(Data.Configured, 1);
  EXPECT_EQ(Data.DhcpEnabled, 1);
  EXPECT_EQ(Str(Data.LocalAddress, 16), u"");
}

// The save cases: what is stored, what is refused, and by whom.
TEST_F(Ip4FormTest, SaveCases) {
  ASSERT_EQ(SetStatic(Ip(192, 0, 2, 5), Ip(255, 255, 255, 0)), EFI_SUCCESS);
  // Four items stored, the answer once the address is installed.
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EXPECT_EQ(Changed(Static(u"192.168.1.5", u"255.255.255.0", u"192.168.1.1", u"192.0.2.53 198.51.100.53"),
                    0x106, &Request),
            EFI_SUCCESS);
  EXPECT_EQ(Request, EFI_BROWSER_ACTION_REQUEST_SUBMIT);
  EXPECT_EQ(Service->PrimaryInterface->Ip, Host(192, 168, 1, 5));
  std::vector<uint8_t> Stored = ReadVariable();
  ASSERT_GE(Stored.size(), 4u);
  EXPECT_EQ(Stored[2], 4);
  EXPECT_EQ(Dns().size(), 2u);
  EXPECT_EQ(DefaultRouter(), Host(192, 168, 1, 1));
  EXPECT_TRUE(gPopups.empty());
  // A mask with a hole: refused with its message, nothing changes.
  EXPECT_EQ(Save(Static(u"192.168.1.6", u"255.0.255.0", u"192.168.1.1", u"")), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gPopups, (std::vector<std::u16string>{u"Invalid Subnet Mask!"}));
  EXPECT_EQ(Service->PrimaryInterface->Ip, Host(192, 168, 1, 5));
  // Gateway 0.0.0.0 passes the form but not the gateway setter, after the address was set.
  gPopups.clear();
  EXPECT_EQ(Save(Static(u"192.168.1.7", u"255.255.255.0", u"0.0.0.0", u"")), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(gPopups.empty());
  EXPECT_EQ(Service->PrimaryInterface->Ip, Host(192, 168, 1, 7));
  // A DNS text with a leading space: refused on change, saved without DNS servers.
  EXPECT_EQ(Changed(Static(u"192.168.1.8", u"255.255.255.0", u"192.168.1.1", u" 192.0.2.53"), 0x105),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(gPopups, (std::vector<std::u16string>{u"Invalid Dns Server!"}));
  EXPECT_EQ(Save(Static(u"192.168.1.8", u"255.255.255.0", u"192.168.1.1", u" 192.0.2.53")), EFI_SUCCESS);
  EXPECT_EQ(Service->PrimaryInterface->Ip, Host(192, 168, 1, 8));
  EXPECT_EQ(Service->Config2.FormSettings.DnsCount, 0u);
  // The field checks on change, one per question.
  struct Check {
    EFI_QUESTION_ID Question;
    Ip4Config2IfrNvData Data;
    EFI_STATUS Status;
    const char16_t *Popup;
  } Checks[] = {
      {0x102, Static(u"0.0.0.0", u"", u"", u""), EFI_INVALID_PARAMETER, u"Invalid IP address!"},
      {0x102, Static(u"10.0.0", u"", u"", u""), EFI_INVALID_PARAMETER, u"Invalid IP address!"},
      {0x102, Static(u"10..0.1", u"", u"", u""), EFI_SUCCESS, nullptr},
      {0x103, Static(u"", u"255.255.0.255", u"", u""), EFI_INVALID_PARAMETER, u"Invalid Subnet Mask!"},
      {0x103, Static(u"", u"0.0.0.0", u"", u""), EFI_SUCCESS, nullptr},
      {0x104, Static(u"", u"", u"255.255.255.255", u""), EFI_INVALID_PARAMETER, u"Invalid Gateway!"},
      {0x105, Static(u"", u"", u"", u"192.0.2.53 0.0.0.0"), EFI_INVALID_PARAMETER, u"Invalid Dns Server!"},
      {0x105, Static(u"", u"", u"", u"192.0.2.53 192.0.2.54"), EFI_SUCCESS, nullptr},
      {0x100, Static(u"", u"", u"", u""), EFI_SUCCESS, nullptr},
  };
  for (const Check &C : Checks) {
    SCOPED_TRACE(C.Question);
    gPopups.clear();
    EXPECT_EQ(Changed(C.Data, C.Question), C.Status);
    EXPECT_EQ(gPopups.size(), C.Popup != nullptr ? 1u : 0u);
    if (C.Popup != nullptr && !gPopups.empty()) EXPECT_EQ(gPopups[0], C.Popup);
  }
  EFI_IFR_TYPE_VALUE Value{};
  EXPECT_EQ(Access->Callback(Access, EFI_BROWSER_ACTION_CHANGING, 0x102, 0, &Value, &Request),
            EFI_UNSUPPORTED);
  // DHCP from the form: the policy only.
  Ip4Config2IfrNvData Dhcp{};
  Dhcp.Configured = 1;
  Dhcp.DhcpEnabled = 1;
  EXPECT_EQ(Save(Dhcp), EFI_SUCCESS);
  EXPECT_EQ(Service->Config2.Policy, Ip4Config2PolicyDhcp);
  // Not configured: nothing changes.
  Ip4Config2IfrNvData Off{};
  EXPECT_EQ(Save(Off), EFI_SUCCESS);
  EXPECT_EQ(Service->Config2.Policy, Ip4Config2PolicyDhcp);
}

}  // namespace
