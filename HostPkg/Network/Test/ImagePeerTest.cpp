// NetProbe (both image flavours) in zorn-host against dnsmasq in the test's namespace:
// an information request through the DHCPv6 service on the link, refused once with
// EFI_NO_MAPPING when the --net item asks, and a name resolved through the DNSv4
// service.
#include <NetworkNamespace.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "PidFile.h"
#include "ProbeFlavours.h"

namespace {

using net_test::NetworkNamespace;

using net_test::Flavour;

std::vector<Flavour> Flavours() {
  return net_test::ProbeFlavours(HOST_NET_PROBE, EFI_NET_PROBE);
}

std::string Slurp(const std::filesystem::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

class ImagePeerTest : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    NET_TEST_REQUIRE_NAMESPACES();
    net_test::NamespaceOptions Options;
    Options.Ipv6 = true;
    Ns = std::make_unique<NetworkNamespace>(Options);
    ASSERT_TRUE(Ns->Ready());
    Log = Ns->Dir() / "dnsmasq.log";
  }
  void TearDown() override {
    if (Ns != nullptr) net_test::StopByPidFile(Ns->Dir() / "dnsmasq.pid");
  }
  // dnsmasq with Args besides its own files; waits for Ready in its log.
  void StartServer(std::vector<std::string> Args, const std::string &Ready) {
    Args.insert(Args.begin(),
                {"dnsmasq", "--conf-file=/dev/null", "--keep-in-foreground",
                 "--pid-file=" + (Ns->Dir() / "dnsmasq.pid").string(), "--log-facility=" + Log.string()});
    int Id = Ns->Start(Args);
    for (int Try = 0; Try < 500 && Slurp(Log).find(Ready) == std::string::npos; Try++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(Slurp(Log).find(Ready), std::string::npos) << Ns->Stop(Id).Err;
  }
  // zorn-host running NetProbe with Options on the namespace's TAP (with the --net
  // items Items); its transcript.
  std::string Probe(const std::string &Items, const std::string &Options) {
    std::filesystem::path Transcript = Ns->Dir() / "transcript";
    net_test::Outcome Run = Ns->Run({ZORN_HOST, "--net", "tap=" + Ns->Tap() + Items, "--transcript",
                                     Transcript.string(), "--load-options", Options, GetParam().Probe},
                                    30000);
    EXPECT_EQ(Run.Code, 0) << Run.Out << Run.Err << Slurp(Transcript) << Slurp(Log);
    return Slurp(Transcript);
  }
  std::unique_ptr<NetworkNamespace> Ns;
  std::filesystem::path Log;
};

TEST_P(ImagePeerTest, Dhcp6InformationFromDnsmasq) {
  ASSERT_EQ(Ns->Run({"ip", "addr", "add", "2001:db8::1/64", "dev", Ns->Tap(), "nodad"}, 5000).Code, 0);
  // The probe's link-local address known in advance: the replies need no neighbour
  // discovery, whose one-second retries would outlast the virtual clock's time-outs.
  ASSERT_EQ(Ns->Run({"ip", "-6", "neigh", "replace", "fe80::ff:fe00:1", "lladdr", "02:00:00:00:00:01", "dev",
                     Ns->Tap(), "nud", "permanent"},
                    5000)
                .Code,
            0);
  StartServer(
      {"--port=0", "--interface=" + Ns->Tap(), "--bind-interfaces", "--dhcp-range=2001:db8::,static,64",
       "--dhcp-option=option6:dns-server,[2001:db8::53]",
       "--dhcp-option=option6:bootfile-url,http://[2001:db8::1]/boot.efi",
       "--dhcp-option=option6:bootfile-param,one", "--dhcp-leasefile=" + (Ns->Dir() / "leases").string()},
      "DHCPv6");
  std::string Out = Probe(",dhcp6=nomap", "dhcp6 3");
  size_t Refused = Out.find("info No mapping"), Served = Out.find("info Success");
  ASSERT_NE(Refused, std::string::npos) << Out;
  ASSERT_NE(Served, std::string::npos) << Out;
  EXPECT_LT(Refused, Served) << Out;
  EXPECT_NE(Out.find("option 23 length 16"), std::string::npos) << Out;
  EXPECT_NE(Out.find("dns 2001:DB8:0:0:0:0:0:53"), std::string::npos) << Out;
  EXPECT_NE(Out.find("url http://[2001:db8::1]/boot.efi"), std::string::npos) << Out;
  EXPECT_NE(Out.find("option 60 length 5"), std::string::npos) << Out;
}

TEST_P(ImagePeerTest, NameFromDnsmasq) {
  StartServer({"--port=53", "--listen-address=192.0.2.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
               "--local=/test/", "--host-record=boot.test,192.0.2.7", "--log-queries"},
              "started");
  std::string Out = Probe("", "dns4 192.0.2.1 boot.test");
  EXPECT_NE(Out.find("address 192.0.2.7\r\nlookup Success"), std::string::npos) << Out;
  EXPECT_NE(Slurp(Log).find("query[A] boot.test"), std::string::npos) << Slurp(Log);
}

INSTANTIATE_TEST_SUITE_P(Images, ImagePeerTest, ::testing::ValuesIn(Flavours()),
                         [](const auto &Info) { return Info.param.Name; });

}  // namespace
