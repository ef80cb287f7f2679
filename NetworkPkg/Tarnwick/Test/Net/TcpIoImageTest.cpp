// The TCP layer inside the probe image (host and efi builds) under zorn-host on a TAP
// link in the test's namespace, against a Python peer: a receive that spans segments, a
// send, an abort, and a connect ended by the caller's timer.
#include <NetworkNamespace.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using net_test::NetworkNamespace;

// Runs each test once per probe build, in a namespace that SetUp creates anew, and judges it by
// text. Probe() launches the image and returns once the run is over, then the test reads the
// transcript at Log() with Slurp(). The exit code is not enough, since the probe's tcp action also
// returns success after a failed connect.
struct Flavour {
  std::string Name, Probe;
};

void PrintTo(const Flavour &F, std::ostream *Out) {
  *Out << F.Name;
}

std::vector<Flavour> Flavours() {
  std::vector<Flavour> List = {{"host", HOST_TARNWICK_PROBE}};
  std::ifstream Efi(EFI_TARNWICK_PROBE);
  const char *Required = getenv("ZORN_REQUIRE_EFI_IMAGES");
  // With the variable set to 1 the efi flavour is listed even when its image cannot be opened, so
  // a missing build fails instead of dropping out unnoticed.
  if (Efi.good() || (Required != nullptr && std::string(Required) == "1"))
    List.push_back({"efi", EFI_TARNWICK_PROBE});
  return List;
}

std::string Slurp(const std::filesystem::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

class TcpIoImageTest : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    NET_TEST_REQUIRE_NAMESPACES();
    Ns = std::make_unique<NetworkNamespace>();
    ASSERT_TRUE(Ns->Ready());
  }
  net_test::Outcome Probe(const std::string &Arguments) {
    // The probe discards the first load-option word as the image name, so Arguments must start
    // with the action.
    return Ns->Run({ZORN_HOST, "--net", "tap=" + Ns->Tap(), "--clock", "real", "--transcript", Log(),
                    "--load-options", "TarnwickProbe.efi " + Arguments, GetParam().Probe},
                   30000);
  }
  std::string Log() { return (Ns->Dir() / "transcript").string(); }
  std::unique_ptr<NetworkNamespace> Ns;
};

TEST_P(TcpIoImageTest, SegmentsSendAndAbort) {
  int Peer =
      Ns->Start({net_test::kPython, std::string(TCP_IO_PEERS) + "/tcp_io_peer.py", "segments", "127.0.0.1"});
  ASSERT_TRUE(Ns->WaitForOutput(Peer, "listening", 20000)) << Ns->Stop(Peer).Err;
  std::string Out = Slurp(Ns->Dir() / ("out." + std::to_string(Peer)));
  // The peer's first line carries its port: in "listening 40001\n" the newline is at 15 and the
  // prefix is 10 long, leaving 5 characters.
  std::string Port = Out.substr(strlen("listening "), Out.find('\n') - strlen("listening "));
  net_test::Outcome Run = Probe("tcp 127.0.0.1 " + Port + " 5000");
  EXPECT_EQ(Run.Code, 0) << Run.Err;
  std::string Expected;
  char Pair[3];
  // Bytes 00 to 2F in upper case, as the probe prints them; it receives them into blocks of 40 and
  // 8, so byte 28 hex starts the second.
  for (int I = 0; I < 48; I++) {
    snprintf(Pair, sizeof(Pair), "%02X", I);
    Expected += Pair;
  }
  std::string Transcript = Slurp(Log());
  EXPECT_NE(Transcript.find("connect Success"), std::string::npos) << Transcript;
  EXPECT_NE(Transcript.find("received Success " + Expected), std::string::npos) << Transcript;
  EXPECT_NE(Transcript.find("sent Success"), std::string::npos) << Transcript;
  EXPECT_NE(Transcript.find("closed"), std::string::npos) << Transcript;
  // The 16 bytes the probe sends, F0 counting up to FF, seen from the peer's side.
  EXPECT_TRUE(Ns->WaitForOutput(Peer, "got f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", 10000));
  EXPECT_TRUE(Ns->WaitForOutput(Peer, "reset 0", 10000))
      << Slurp(Ns->Dir() / ("out." + std::to_string(Peer)));
}

TEST_P(TcpIoImageTest, ConnectEndedByTheTimer) {
  auto Start = std::chrono::steady_clock::now();
  net_test::Outcome Run = Probe("tcp 192.0.2.99 3260 300");
  EXPECT_EQ(Run.Code, 0) << Run.Err;
  std::string Transcript = Slurp(Log());
  EXPECT_NE(Transcript.find("connect Time out"), std::string::npos) << Transcript;
  EXPECT_NE(Transcript.find("closed"), std::string::npos) << Transcript;
  // Far above the 300 ms timer yet below Probe's 30 s limit, leaving room for image start-up.
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(10));
}

INSTANTIATE_TEST_SUITE_P(Images, TcpIoImageTest, ::testing::ValuesIn(Flavours()),
                         [](const auto &Info) { return Info.param.Name; });

}  // namespace
