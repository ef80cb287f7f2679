// The host's network against the kernel's IP stack, in a namespace per test: NetProbe
// (both flavours) runs in zorn-host on a TAP whose kernel side is 192.0.2.1, and the
// kernel's tools or a scapy peer on the TAP's kernel side talk to it.
#include <NetworkNamespace.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ProbeFlavours.h"

namespace {

using net_test::NetworkNamespace;
using net_test::Outcome;

using net_test::Flavour;

std::vector<Flavour> Flavours() {
  return net_test::ProbeFlavours(HOST_NET_PROBE, EFI_NET_PROBE);
}

constexpr const char kProbeMac[] = "02:00:00:00:00:01";

std::string Lower(std::string Text) {
  for (char &C : Text) C = (char)tolower((unsigned char)C);
  return Text;
}

class NetworkLinkTest : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    NET_TEST_REQUIRE_NAMESPACES();
    Ns = std::make_unique<NetworkNamespace>();
    ASSERT_TRUE(Ns->Ready());
  }

  // zorn-host running NetProbe with Options on the namespace's TAP.
  std::vector<std::string> Probe(const std::string &Options, std::vector<std::string> Extra = {}) {
    std::vector<std::string> Args = {ZORN_HOST, "--net", "tap=" + Ns->Tap(), "--transcript",
                                     (Ns->Dir() / "transcript").string()};
    Args.insert(Args.end(), Extra.begin(), Extra.end());
    Args.insert(Args.end(), {"--load-options", Options, GetParam().Probe});
    return Args;
  }
  std::string Transcript() {
    std::ifstream In(Ns->Dir() / "transcript", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  }
  // Starts a scapy peer and waits until it listens on the TAP.
  int Peer(const std::string &Script, std::vector<std::string> Args) {
    Args.insert(Args.begin(),
                {net_test::kPython, std::string(NET_PEERS) + "/" + Script, Ns->Tap(), kProbeMac});
    int Id = Ns->Start(Args);
    EXPECT_TRUE(Ns->WaitForOutput(Id, "listening", 20000)) << Ns->Stop(Id).Err;
    return Id;
  }

  std::unique_ptr<NetworkNamespace> Ns;
};

// The kernel resolves an address the ARP stand-in owns (arping), then pings it every
// 10 ms on the virtual clock: no frame is lost.
TEST_P(NetworkLinkTest, KernelPingsTheArpStandIn) {
  int Probe = Ns->Start(this->Probe("serve 192.0.2.2 200 0"));
  bool Answered = false;
  for (int Try = 0; Try < 40 && !Answered; Try++) {
    Answered = Ns->Run({"arping", "-c", "1", "-w", "1", "-I", Ns->Tap(), "192.0.2.2"}, 5000).Code == 0;
  }
  ASSERT_TRUE(Answered) << Ns->Stop(Probe).Err;
  Outcome Arping = Ns->Run({"arping", "-c", "3", "-I", Ns->Tap(), "192.0.2.2"}, 10000);
  EXPECT_TRUE(Arping.Has("Received 3 response(s)")) << Arping.Out;
  EXPECT_TRUE(Lower(Arping.Out).find(kProbeMac) != std::string::npos) << Arping.Out;
  Outcome Ping = Ns->Run({"ping", "-c", "200", "-i", "0.01", "-W", "1", "-q", "192.0.2.2"}, 20000);
  EXPECT_TRUE(Ping.Has("200 received, 0% packet loss")) << Ping.Out;
  Outcome Run = Ns->Wait(Probe, 20000);
  EXPECT_EQ(Run.Code, 0) << Run.Err;
  EXPECT_NE(Transcript().find("echo 200\r\n"), std::string::npos) << Transcript();
}

// The stand-in resolves the kernel's address with an event, answers later requests from
// its cache, and gives an all-zero address after the retries for one nobody owns. The
// capture holds the exchange.
TEST_P(NetworkLinkTest, ArpResolvesTheKernel) {
  std::string Pcap = (Ns->Dir() / "arp.pcap").string();
  Outcome Run = Ns->Run(Probe("resolve 192.0.2.2 192.0.2.1 192.0.2.77", {"--pcap", Pcap}), 30000);
  ASSERT_EQ(Run.Code, 0) << Run.Err;
  std::string Mac = Ns->KernelMac();
  std::string Text = Lower(Transcript());
  for (const std::string &Line :
       {std::string("with-event not_ready\r\nsignalled\r\n"), "resolved " + Mac,
        "cache success\r\ncached " + Mac, std::string("without-event not_ready\r\n"),
        std::string("silent-with-event not_ready\r\nsignalled\r\nunresolved 00:00:00:00:00:00")}) {
    EXPECT_NE(Text.find(Line), std::string::npos) << Line << "\n" << Text;
  }
  // Three requests for the silent address (one and two retries), one for the kernel's.
  Outcome Count =
      Ns->Run({net_test::kPython, "-c",
               "import sys\nfrom scapy.all import rdpcap, ARP\n"
               "p=[x for x in rdpcap(sys.argv[1]) if x.haslayer(ARP)]\n"
               "print('requests-77', sum(1 for x in p if x[ARP].op==1 and x[ARP].pdst=='192.0.2.77'))\n"
               "print('replies', sum(1 for x in p if x[ARP].op==2 and x[ARP].psrc=='192.0.2.1'))\n",
               Pcap},
              20000);
  EXPECT_TRUE(Count.Has("requests-77 3")) << Count.Out << Count.Err;
  EXPECT_TRUE(Count.Has("replies 1")) << Count.Out << Count.Err;
}

// Frames through the managed network, with and without VLAN 5 (the scapy peer speaks
// 802.1Q, which this kernel does not): what the filters let in comes back with its
// class; oversize data is refused; the VLAN replaces and then gives back the untagged
// service.
TEST_P(NetworkLinkTest, FramesThroughTheManagedNetwork) {
  int Peer = this->Peer("frames.py", {});
  int Probe = Ns->Start(this->Probe("mnp"));
  Outcome Frames = Ns->Wait(Peer, 60000);
  Outcome Run = Ns->Wait(Probe, 20000);
  EXPECT_EQ(Run.Code, 0) << Run.Err << Transcript();
  struct Case {
    const char *Line;
  };
  const Case Cases[] = {
      {"unicast answer U u1\n"},
      {"broadcast answer B b1\n"},
      {"multicast-joined answer M m1\n"},
      {"multicast-not-joined none\n"},
      {"other-protocol none\n"},
      {"other-station none\n"},
      {"tagged-before-vlan none\n"},
      {"ready-vlan 5\n"},
      {"vlan5 answer U v5 vlan 5 priority 3\n"},
      {"vlan5-broadcast answer B v5b vlan 5 priority 3\n"},
      {"vlan7 none\n"},
      {"untagged-with-vlan none\n"},
      {"done\n"},
  };
  for (const Case &C : Cases) EXPECT_TRUE(Frames.Has(C.Line)) << C.Line << "\n" << Frames.Out << Frames.Err;
  std::string Text = Transcript();
  for (const char *Line :
       {"unconfigured NOT_STARTED max 1500 media 1", "mcast-ip-to-mac SUCCESS", "group 01:00:5E:01:02:03",
        "join SUCCESS", "join-again ALREADY_STARTED", "leave-unjoined NOT_FOUND",
        "oversize INVALID_PARAMETER", "full-size SUCCESS", "vlan-set SUCCESS",
        "vlan-find SUCCESS 1 id 5 priority 3", "untagged-service UNSUPPORTED", "vlan-child SUCCESS",
        "vlan-oversize INVALID_PARAMETER", "vlan-remove SUCCESS", "vlan-remove-again NOT_FOUND",
        "untagged-back SUCCESS"}) {
    EXPECT_NE(Text.find(Line), std::string::npos) << Line << "\n" << Text;
  }
}

// 64 receive data are held at once, each with its own frame, and the link goes on once
// they are recycled.
TEST_P(NetworkLinkTest, HeldReceiveDataStayUntilRecycled) {
  int Peer = this->Peer("burst.py", {"64"});
  Outcome Run = Ns->Run(Probe("hold 64"), 30000);
  Ns->Stop(Peer);
  EXPECT_EQ(Run.Code, 0) << Run.Err;
  EXPECT_NE(Transcript().find("held 64 intact 64\r\nafter-recycle received"), std::string::npos)
      << Transcript();
}

// The kernel side going down and up is the media going away and coming back, in the
// mode data and in the adapter information.
TEST_P(NetworkLinkTest, KernelLinkStateIsTheMedia) {
  int Peer = this->Peer("media.py", {});
  Outcome Run = Ns->Run(Probe("media", {"--clock", "real"}), 30000);
  Outcome Toggle = Ns->Wait(Peer, 10000);
  EXPECT_EQ(Run.Code, 0) << Run.Err;
  EXPECT_TRUE(Toggle.Has("up")) << Toggle.Out << Toggle.Err;
  EXPECT_NE(Transcript().find("media 1 adapter 1\r\nmedia 0 adapter 0\r\nmedia 1 adapter 1\r\n"),
            std::string::npos)
      << Transcript();
}

// VLANs are kept in the variable store: a later boot finds them and makes their handles;
// invalid ones are refused.
TEST_P(NetworkLinkTest, VlansPersistInTheVariableStore) {
  std::string Vars = (Ns->Dir() / "vars").string();
  Outcome First = Ns->Run(Probe("vlan-set 7 2", {"--var-file", Vars}), 20000);
  ASSERT_EQ(First.Code, 0) << First.Err;
  EXPECT_NE(Transcript().find("vlan-set SUCCESS\r\nvlans SUCCESS 1\r\nvlan 7 priority 2 handle present"),
            std::string::npos)
      << Transcript();
  Outcome Second = Ns->Run(Probe("vlan-list", {"--var-file", Vars}), 20000);
  ASSERT_EQ(Second.Code, 0) << Second.Err;
  EXPECT_NE(Transcript().find("vlans SUCCESS 1\r\nvlan 7 priority 2 handle present"), std::string::npos)
      << Transcript();
  Outcome Bad = Ns->Run(Probe("vlan-set 4095 0", {"--var-file", Vars}), 20000);
  EXPECT_NE(Transcript().find("vlan-set INVALID_PARAMETER\r\nvlans SUCCESS 1\r\n"), std::string::npos)
      << Transcript();
}

// The network library's controller routines on the stand-in: the MAC text (with the
// VLAN suffix on a VLAN child) and the media state through the adapter information.
TEST_P(NetworkLinkTest, NetworkLibraryReadsTheController) {
  Outcome Run = Ns->Run(Probe("netlib"), 20000);
  ASSERT_EQ(Run.Code, 0) << Run.Err;
  for (const char *Line : {"mac SUCCESS 020000000001\r\n", "media SUCCESS state SUCCESS\r\n",
                           "vlan-mac SUCCESS 020000000001\\0005 vlan 5\r\n"}) {
    EXPECT_NE(Transcript().find(Line), std::string::npos) << Line << "\n" << Transcript();
  }
}

// On a quiet link a long timer ends at once in virtual time.
TEST_P(NetworkLinkTest, QuietLinkLetsVirtualTimeJump) {
  auto Start = std::chrono::steady_clock::now();
  Outcome Run = Ns->Run(Probe("timer 120"), 60000);
  double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  EXPECT_EQ(Run.Code, 0) << Run.Err;
  EXPECT_NE(Transcript().find("timer done"), std::string::npos);
  EXPECT_LT(Seconds, 10.0);
}

INSTANTIATE_TEST_SUITE_P(Flavours, NetworkLinkTest, ::testing::ValuesIn(Flavours()),
                         [](const ::testing::TestParamInfo<Flavour> &Info) { return Info.param.Name; });

// zorn-host refuses bad link descriptions and a TAP that does not exist.
TEST(NetworkOptions, BadLinksAreRefused) {
  NET_TEST_REQUIRE_NAMESPACES();
  NetworkNamespace Ns;
  ASSERT_TRUE(Ns.Ready());
  struct Case {
    std::vector<std::string> Args;
    const char *Stderr;
  };
  const Case Cases[] = {
      {{"--net", "mac=02:00:00:00:00:05"}, "--net needs tap=NAME"},
      {{"--net", "tap=zt0,mac=03:00:00:00:00:05"}, "bad --net item"},
      {{"--net", "tap=zt0,mtu=100"}, "bad --net item"},
      {{"--net", "tap=nosuchtap"}, "no network device nosuchtap"},
      {{"--pcap", "/tmp/x.pcap"}, "--pcap follows the --net"},
  };
  for (const Case &C : Cases) {
    std::vector<std::string> Args = {ZORN_HOST};
    Args.insert(Args.end(), C.Args.begin(), C.Args.end());
    Args.push_back(HOST_NET_PROBE);
    Outcome Run = Ns.Run(Args, 10000);
    EXPECT_EQ(Run.Code, 64) << C.Stderr << ": " << Run.Err;
    EXPECT_NE(Run.Err.find(C.Stderr), std::string::npos) << Run.Err;
  }
}

}  // namespace
