// The driver image loaded by zorn-host (--driver) under NetProbe, in both image
// flavours: a static address shown in the interface information and kept in the variable
// file across runs, and a child made through the service binding.
#include <NetworkNamespace.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../../HostPkg/Network/Test/PidFile.h"

namespace {

using net_test::NetworkNamespace;

struct Flavour {
  std::string Name, Driver, Probe;
};

void PrintTo(const Flavour &F, std::ostream *Out) {
  *Out << F.Name;
}

std::vector<Flavour> Flavours() {
  std::vector<Flavour> List = {{"host", HOST_QUELLOR, HOST_NET_PROBE}};
  std::ifstream Efi(EFI_QUELLOR);
  const char *Required = getenv("ZORN_REQUIRE_EFI_IMAGES");
  if (Efi.good() || (Required != nullptr && std::string(Required) == "1"))
    List.push_back({"efi", EFI_QUELLOR, EFI_NET_PROBE});
  return List;
}

class Ip4ImageTest : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    NET_TEST_REQUIRE_NAMESPACES();
    Ns = std::make_unique<NetworkNamespace>();
    ASSERT_TRUE(Ns->Ready());
    Vars = (Ns->Dir() / "vars").string();
  }
  std::vector<std::string> Probe(const std::string &Options) {
    return {ZORN_HOST, "--net",    "tap=" + Ns->Tap(), "--var-file",     Vars,    "--transcript",
            Log(),     "--driver", GetParam().Driver,  "--load-options", Options, GetParam().Probe};
  }
  std::string Log() { return (Ns->Dir() / "transcript").string(); }
  std::string Transcript() {
    std::ifstream In(Log(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  }
  bool Has(const std::string &Text) { return Transcript().find(Text) != std::string::npos; }
  // Waits until the transcript holds Text.
  bool WaitForTranscript(const std::string &Text, int TimeoutMs) {
    for (int Waited = 0; Waited < TimeoutMs; Waited += 50) {
      if (Has(Text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::unique_ptr<NetworkNamespace> Ns;
  std::string Vars;
};

TEST_P(Ip4ImageTest, StaticAddressIsShownAndKept) {
  int Id = Ns->Start(Probe("ip4-static 192.0.2.2 255.255.255.0 1"));
  ASSERT_TRUE(WaitForTranscript("routes 1", 20000)) << Ns->Stop(Id).Err << Transcript();
  // (The kernel's arping against the same driver code runs in Ip4ServiceTest.)
  net_test::Outcome Run = Ns->Wait(Id, 20000);
  EXPECT_EQ(Run.Code, 0) << Run.Out << Run.Err;
  EXPECT_TRUE(Has("set Success")) << Transcript();
  EXPECT_TRUE(Has("name eth0 size 140")) << Transcript();
  EXPECT_TRUE(Has("address 192.0.2.2 mask 255.255.255.0 routes 1")) << Transcript();

  // The next run starts with the stored address.
  net_test::Outcome Again = Ns->Run(Probe("ip4-info"), 20000);
  EXPECT_EQ(Again.Code, 0) << Again.Out << Again.Err;
  EXPECT_TRUE(Has("policy 0")) << Transcript();
  EXPECT_TRUE(Has("address 192.0.2.2 mask 255.255.255.0 routes 1")) << Transcript();
}

TEST_P(Ip4ImageTest, ChildThroughTheServiceBinding) {
  net_test::Outcome Run = Ns->Run(Probe("ip4-child"), 20000);
  EXPECT_EQ(Run.Code, 0) << Run.Out << Run.Err;
  EXPECT_TRUE(Has("create Success")) << Transcript();
  // No address yet: the default address switches the policy to DHCP and maps nothing.
  EXPECT_TRUE(Has("configure No mapping")) << Transcript();
  EXPECT_TRUE(Has("started 1 configured 0 icmp 23 max 1480")) << Transcript();
  EXPECT_TRUE(Has("destroy Success")) << Transcript();
}

// The kernel pings the driver run by zorn-host, and a child's datagram reaches a UDP
// listener in fragments.
TEST_P(Ip4ImageTest, KernelPingsAndAChildSends) {
  std::string Capture = (Ns->Dir() / "link.pcap").string();
  std::vector<std::string> Args = Probe("ip4-static 192.0.2.2 255.255.255.0 8");
  Args.insert(Args.begin() + 3, {"--pcap", Capture});
  Args.insert(Args.begin() + 1, {"--clock", "real"});  // the probe stays while the kernel pings
  int Id = Ns->Start(Args);
  // (The transcript is written as the run ends: the address is there once ARP answers.)
  net_test::Outcome Ready = Ns->Run(
      {"sh", "-c",
       "for i in $(seq 40); do arping -c 1 -w 1 -I zt0 192.0.2.2 > /dev/null && exit 0; done; exit 1"},
      45000);
  ASSERT_EQ(Ready.Code, 0) << Ns->Stop(Id).Err;
  net_test::Outcome Many = Ns->Run({"ping", "-c", "200", "-i", "0.01", "-W", "2", "192.0.2.2"}, 20000);
  size_t At = Many.Out.find(" received");
  int Received = At == std::string::npos ? -1 : std::stoi(Many.Out.substr(Many.Out.rfind(',', At) + 1));
  EXPECT_GE(Received, 196) << Many.Out << Many.Err;
  net_test::Outcome Big =
      Ns->Run({"ping", "-c", "2", "-i", "0.3", "-W", "2", "-s", "8000", "192.0.2.2"}, 10000);
  EXPECT_TRUE(Big.Has("2 received")) << Big.Out << Big.Err;
  net_test::Outcome Broadcast = Ns->Run({"ping", "-b", "-c", "1", "-W", "2", "192.0.2.255"}, 10000);
  EXPECT_TRUE(Broadcast.Has("from 192.0.2.2")) << Broadcast.Out << Broadcast.Err;
  net_test::Outcome Run = Ns->Wait(Id, 20000);
  EXPECT_EQ(Run.Code, 0) << Run.Out << Run.Err;

  int Listener = Ns->Start({net_test::kPython, "-c",
                            "import socket\n"
                            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                            "s.bind(('192.0.2.1', 9999))\n"
                            "s.settimeout(15)\n"
                            "print('listening', flush=True)\n"
                            "print('got', len(s.recv(70000)), flush=True)\n"});
  ASSERT_TRUE(Ns->WaitForOutput(Listener, "listening", 5000));
  net_test::Outcome Send = Ns->Run(Probe("ip4-send 192.0.2.1 3000"), 20000);
  EXPECT_TRUE(Has("sent Success")) << Transcript() << Send.Err;
  net_test::Outcome Heard = Ns->Wait(Listener, 20000);
  EXPECT_TRUE(Heard.Has("got 2992")) << Heard.Out << Heard.Err;
}

// Frames for hops no one answers, run by zorn-host: the datagrams of one hop share one
// resolution in the capture, the ones beyond the caps are refused at once, and the pool
// in use at the end (--dump-stats) does not grow with the number of sends.
TEST_P(Ip4ImageTest, UnresolvedHopsInTheCaptureAndTheStatistics) {
  ASSERT_EQ(Ns->Run(Probe("ip4-static 192.0.2.2 255.255.255.0 0"), 20000).Code, 0) << Transcript();
  std::string Capture = (Ns->Dir() / "link.pcap").string();
  auto Stats = [&](const std::string &Options, const std::string &Name) {
    std::string File = (Ns->Dir() / Name).string();
    std::vector<std::string> Args = Probe(Options);
    Args.insert(Args.begin() + 3, {"--pcap", Capture});  // after the --net it captures
    Args.insert(Args.begin() + 1, {"--clock", "real", "--dump-stats", File});
    net_test::Outcome Run = Ns->Run(Args, 60000);
    EXPECT_EQ(Run.Code, 0) << Run.Out << Run.Err << Transcript();
    std::ifstream In(File);
    std::map<std::string, unsigned long long> Values;
    std::string Key;
    unsigned long long Value;
    while (In >> Key >> Value) Values[Key] = Value;
    return Values;
  };
  // Two datagrams to one silent hop: one resolution, the ARP service's three tries.
  Stats("ip4-unresolved 192.0.2.77 1 2", "two.stats");
  EXPECT_TRUE(Has("queued 2 refused 0")) << Transcript();
  EXPECT_TRUE(Has("no-mapping 2")) << Transcript();
  std::ifstream In(Capture, std::ios::binary);
  std::string Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  int Requests = 0;
  for (size_t At = 24; At + 16 <= Bytes.size();) {
    uint32_t Length;
    std::memcpy(&Length, &Bytes[At + 8], 4);
    const unsigned char *F = reinterpret_cast<const unsigned char *>(&Bytes[At + 16]);
    if (At + 16 + Length > Bytes.size()) break;
    if (Length >= 42 && F[12] == 0x08 && F[13] == 0x06 && F[21] == 1 && F[38] == 192 && F[39] == 0 &&
        F[40] == 2 && F[41] == 77)
      Requests++;
    At += 16 + Length;
  }
  EXPECT_EQ(Requests, 3);
  // 48 per hop may wait, 256 in all; the rest is refused at once. Ten times the sends
  // leave the same pool in use at the end.
  // (How many get in depends on the speed: the first hops' tries may run out while the
  // sends go on and make room.)
  auto Counts = [&](int &Queued, int &Refused, int &NoMapping) {
    std::string T = Transcript();
    size_t At = T.rfind("queued ");
    Queued = Refused = NoMapping = -1;
    if (At != std::string::npos) sscanf(T.c_str() + At, "queued %d refused %d", &Queued, &Refused);
    At = T.rfind("no-mapping ");
    if (At != std::string::npos) sscanf(T.c_str() + At, "no-mapping %d", &NoMapping);
  };
  int Queued, Refused, NoMapping;
  auto Few = Stats("ip4-unresolved 192.0.2.100 20 20", "few.stats");
  Counts(Queued, Refused, NoMapping);
  EXPECT_EQ(Queued + Refused, 400) << Transcript();
  EXPECT_GE(Queued, 256) << Transcript();
  EXPECT_GT(Refused, 0) << Transcript();
  EXPECT_EQ(NoMapping, Queued) << Transcript();
  auto Many = Stats("ip4-unresolved 192.0.2.100 100 100", "many.stats");
  Counts(Queued, Refused, NoMapping);
  EXPECT_EQ(Queued + Refused, 10000) << Transcript();
  EXPECT_GT(Refused, 5000) << Transcript();
  EXPECT_EQ(NoMapping, Queued) << Transcript();
  ASSERT_TRUE(Few.count("memory-in-use") && Many.count("memory-in-use"));
  EXPECT_EQ(Many["live-pool-allocations"], Few["live-pool-allocations"]);
  EXPECT_LE(Many["memory-in-use"], Few["memory-in-use"] + 4096);
}

// The DHCP policy in the image run by zorn-host against dnsmasq: the address, the
// router route and the DNS server; the variable holds the policy only, and the next run
// starts a new exchange from it.
TEST_P(Ip4ImageTest, DhcpFromDnsmasq) {
  std::string Log = (Ns->Dir() / "dnsmasq.log").string(), Pid = (Ns->Dir() / "dnsmasq.pid").string();
  auto Slurp = [](const std::string &Path) {
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  };
  int Server = Ns->StartDnsmasq({"--dhcp-range=192.0.2.50,192.0.2.99,255.255.255.0,1h",
                                 "--dhcp-option=3,192.0.2.254", "--dhcp-option=6,192.0.2.53"},
                                Log);
  ASSERT_GE(Server, 0) << Slurp(Log);
  std::string Vars = (Ns->Dir() / "vars.txt").string();
  for (int Run = 0; Run < 2; Run++) {
    SCOPED_TRACE(Run);
    std::vector<std::string> Args = Probe("ip4-dhcp 30");
    Args.insert(Args.begin() + 1, {"--clock", "real", "--dump-vars", Vars});
    net_test::Outcome Out = Ns->Run(Args, 60000);
    EXPECT_EQ(Out.Code, 0) << Out.Out << Out.Err << Transcript() << Slurp(Log);
    EXPECT_TRUE(Has("bound 192.0.2.")) << Transcript();
    EXPECT_TRUE(Has("mask 255.255.255.0 routes 2 dns 1")) << Transcript();
    // The configuration variable: 20 bytes, one record, policy 1; no DNS servers.
    std::string Dump = Slurp(Vars), Record;
    std::istringstream Lines(Dump);
    for (std::string Line; std::getline(Lines, Line);)
      if (Line.rfind("5B446ED1-E30B-4FAA-871A-3654ECA36080 ", 0) == 0)
        Record = Line.substr(Line.rfind(' ') + 1);
    EXPECT_EQ(Record.size(), 40u) << Dump;
    EXPECT_EQ(Record.substr(32), "01000000") << Dump;
  }
  net_test::StopByPidFile(Pid);
  Ns->Stop(Server);
}

INSTANTIATE_TEST_SUITE_P(Images, Ip4ImageTest, ::testing::ValuesIn(Flavours()),
                         [](const auto &Info) { return Info.param.Name; });

}  // namespace
