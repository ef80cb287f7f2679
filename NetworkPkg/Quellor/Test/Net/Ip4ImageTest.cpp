// The driver image loaded by zorn-host (--driver) under NetProbe, in both image
// flavours: a static address shown in the interface information and kept in the variable
// file across runs, and a child made through the service binding.
#include <NetworkNamespace.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

INSTANTIATE_TEST_SUITE_P(Images, Ip4ImageTest, ::testing::ValuesIn(Flavours()),
                         [](const auto &Info) { return Info.param.Name; });

}  // namespace
