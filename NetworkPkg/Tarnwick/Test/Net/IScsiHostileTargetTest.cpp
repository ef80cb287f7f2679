// The initiator inside the probe image (host and efi builds) against a hostile target in
// the test's namespace (a Python script over real TCP): each broken login or broken first
// command ends with its status in bounded time, and the image ends normally.
#include <NetworkNamespace.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Flavour {
  std::string Name, Probe;
};

std::vector<Flavour> Flavours() {
  std::vector<Flavour> List = {{"host", HOST_TARNWICK_PROBE}};
  std::ifstream Efi(EFI_TARNWICK_PROBE);
  const char *Required = getenv("ZORN_REQUIRE_EFI_IMAGES");
  if (Efi.good() || (Required != nullptr && std::string(Required) == "1"))
    List.push_back({"efi", EFI_TARNWICK_PROBE});
  return List;
}

void PrintTo(const Flavour &F, std::ostream *Out) {
  *Out << F.Name;
}

// The script sits beside this test; the TCP layer's peers are the directory known here.
std::string Script() {
  return (std::filesystem::path(TCP_IO_PEERS) / "../../../Tarnwick/Test/Net/iscsi_hostile_target.py")
      .string();
}

struct HostileCase {
  const char *Mode;
  const char *Expected;  // a line of the transcript
};

void PrintTo(const HostileCase &C, std::ostream *Out) {
  *Out << C.Mode;
}

// Login-phase faults end the login; faults in the response to the first command end that
// command (after the one re-login and retry, which meet the same fault).
const HostileCase kCases[] = {
    {"silence", "login Time out"},
    {"mrdsl0", "login Protocol Error"},
    {"mrdsl511", "login Protocol Error"},
    {"continue", "login Protocol Error"},
    {"crc32c", "login Protocol Error"},
    {"vendor-key", "login Protocol Error"},
    {"time2wait3601", "login Protocol Error"},
    {"class2", "login Protocol Error"},
    {"redirect-tag", "login Not Found"},
    {"ahs", "capacity Protocol Error"},
    {"segment16m", "capacity Protocol Error"},
    {"datain-wrap", "capacity Protocol Error"},
    {"wrong-itt", "capacity Protocol Error"},
    {"statsn-ahead", "capacity Protocol Error"},
};

class IScsiHostileTarget : public ::testing::TestWithParam<std::tuple<Flavour, HostileCase>> {
 protected:
  void SetUp() override {
    NET_TEST_REQUIRE_NAMESPACES();
    Ns = std::make_unique<net_test::NetworkNamespace>();
    ASSERT_TRUE(Ns->Ready());
  }
  std::unique_ptr<net_test::NetworkNamespace> Ns;
};

TEST_P(IScsiHostileTarget, EndsWithItsStatusInBoundedTime) {
  const auto &[F, C] = GetParam();
  int Target = Ns->Start({net_test::kPython, Script(), C.Mode, "192.0.2.1"});
  ASSERT_TRUE(Ns->WaitForOutput(Target, "listening", 10000)) << Ns->Stop(Target).Err;
  std::string Log = (Ns->Dir() / "transcript").string();
  auto Start = std::chrono::steady_clock::now();
  // Each try waits at most 300 ms for a connect or a login response.
  net_test::Outcome Run = Ns->Run(
      {ZORN_HOST, "--net", "tap=" + Ns->Tap(), "--clock", "real", "--transcript", Log, "--load-options",
       "TarnwickProbe.efi iscsi 192.0.2.1 iqn.2026-01.test.zorn:disk 512 timeout 300 "
       "retries 1",
       F.Probe},
      30000);
  double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  net_test::Outcome Peer = Ns->Stop(Target);
  std::ifstream In(Log, std::ios::binary);
  std::string T((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Run.Code, 0) << Run.Err;
  EXPECT_NE(T.find(C.Expected), std::string::npos) << T << Peer.Err;
  bool LoginFault = std::string(C.Expected).rfind("login ", 0) == 0;
  EXPECT_EQ(T.find("login Success") == std::string::npos, LoginFault) << T;
  EXPECT_LT(Seconds, 15.0) << T;
}

INSTANTIATE_TEST_SUITE_P(Table, IScsiHostileTarget,
                         ::testing::Combine(::testing::ValuesIn(Flavours()), ::testing::ValuesIn(kCases)),
                         [](const auto &Info) {
                           std::string Name =
                               std::get<0>(Info.param).Name + "_" + std::get<1>(Info.param).Mode;
                           for (char &Ch : Name)
                             if (Ch == '-') Ch = '_';
                           return Name;
                         });

}  // namespace
