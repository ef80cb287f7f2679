// The initiator inside the probe image (host and efi builds) under zorn-host on a TAP link
// in the test's namespace, against tgtd: logins by authentication and by negotiated
// parameters, writes and reads checked against the LUN's file, a connection dropped by
// the target in the middle of a run, a target that pings while the session is idle, a
// redirection to a second target, a target named by host name (dnsmasq answering) over
// IPv4 and IPv6.
#include <NetworkNamespace.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "TgtdPeer.h"

namespace {

using net_test::NetworkNamespace;
using net_test::TgtdOptions;
using net_test::TgtdPeer;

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
  if (Efi.good() || (Required != nullptr && std::string(Required) == "1"))
    List.push_back({"efi", EFI_TARNWICK_PROBE});
  return List;
}

std::string Slurp(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// The first Size bytes of a file (the LUN's files are 64 MiB: read no more than checked).
std::string Head(const std::string &Path, size_t Size) {
  std::ifstream In(Path, std::ios::binary);
  std::string Out(Size, '\0');
  In.read(Out.data(), (std::streamsize)Size);
  Out.resize((size_t)In.gcount());
  return Out;
}

// The probe's write pattern.
std::string Pattern(size_t Size) {
  size_t Rounded = (Size + 511) / 512 * 512;
  std::string Out(Rounded, '\0');
  for (size_t I = 0; I < Rounded; I++) Out[I] = (char)(uint8_t)(I * 7 + I / 512);
  return Out;
}

class IScsiTgtd : public ::testing::Test {
 protected:
  void SetUp() override {
    NET_TEST_REQUIRE_NAMESPACES();
    Ns = std::make_unique<NetworkNamespace>();
    ASSERT_TRUE(Ns->Ready());
  }
  net_test::Outcome Probe(const std::string &Probe, const std::string &Arguments, int TimeoutMs = 60000) {
    return Ns->Run({ZORN_HOST, "--net", "tap=" + Ns->Tap(), "--clock", "real", "--transcript", Log(),
                    "--load-options", "TarnwickProbe.efi iscsi " + Arguments, Probe},
                   TimeoutMs);
  }
  std::string Log() { return (Ns->Dir() / "transcript").string(); }
  std::unique_ptr<NetworkNamespace> Ns;
};

struct RunCase {
  const char *Name;
  std::vector<std::pair<std::string, std::string>> Parameters;
  std::string User, Secret, TargetUser, TargetSecret;  // the target's accounts
  std::string Credentials;                             // what the probe gives
  size_t Size;
  bool LogsIn;
};

const RunCase kRuns[] = {
    {"NoAuth512", {}, "", "", "", "", "", 512, true},
    {"NoAuth100000", {}, "", "", "", "", "", 100000, true},
    {"NoAuth1MiB", {}, "", "", "", "", "", 1 << 20, true},
    {"Chap", {}, "alice", "secret-123456", "", "", "chap alice secret-123456", 100000, true},
    {"Mutual",
     {},
     "alice",
     "secret-123456",
     "target",
     "target-secret12",
     "chap alice secret-123456 target target-secret12",
     100000,
     true},
    {"WrongSecret", {}, "alice", "secret-123456", "", "", "chap alice wrong-secret99", 512, false},
    {"NoImmediateData", {{"ImmediateData", "No"}}, "", "", "", "", "", 100000, true},
    {"InitialR2T", {{"InitialR2T", "Yes"}}, "", "", "", "", "", 1 << 20, true},
    {"SmallBursts",
     {{"FirstBurstLength", "4096"}, {"MaxBurstLength", "8192"}},
     "",
     "",
     "",
     "",
     "",
     100000,
     true},
    {"TargetSegment8192", {{"MaxRecvDataSegmentLength", "8192"}}, "", "", "", "", "", 1 << 20, true},
    // A target that would rather have header digests still takes an initiator offering none.
    {"HeaderDigestCrc32cOnly", {{"HeaderDigest", "CRC32C"}}, "", "", "", "", "", 512, true},
};

void PrintTo(const RunCase &C, std::ostream *Out) {
  *Out << C.Name;
}

class IScsiTgtdRun : public IScsiTgtd, public ::testing::WithParamInterface<std::tuple<Flavour, RunCase>> {};

TEST_P(IScsiTgtdRun, WriteThenRead) {
  const auto &[F, C] = GetParam();
  TgtdOptions Options = net_test::ChapOptions(C);
  Options.Parameters = C.Parameters;
  TgtdPeer Target(*Ns, Options);
  ASSERT_TRUE(Target.Ready());
  std::string Arguments = "192.0.2.1 " + Options.Target + " " + std::to_string(C.Size);
  if (!C.Credentials.empty()) Arguments += " " + C.Credentials;
  net_test::Outcome Run = Probe(F.Probe, Arguments);
  EXPECT_EQ(Run.Code, 0) << Run.Err;
  std::string T = Slurp(Log());
  if (!C.LogsIn) {
    EXPECT_NE(T.find("login "), std::string::npos) << T;
    EXPECT_EQ(T.find("login Success"), std::string::npos) << T;
    return;
  }
  ASSERT_NE(T.find("login Success"), std::string::npos) << T;
  EXPECT_NE(T.find("capacity Success 131072"), std::string::npos) << T;  // 64 MiB of 512-byte blocks
  EXPECT_NE(T.find("write Success"), std::string::npos) << T;
  EXPECT_NE(T.find("read Success same"), std::string::npos) << T;
  std::string Expected = Pattern(C.Size);
  EXPECT_TRUE(Head(Target.Backing(), Expected.size()) == Expected) << "the LUN's file differs";
}

INSTANTIATE_TEST_SUITE_P(Tgtd, IScsiTgtdRun,
                         ::testing::Combine(::testing::ValuesIn(Flavours()), ::testing::ValuesIn(kRuns)),
                         [](const auto &Info) {
                           return std::get<0>(Info.param).Name + "_" + std::get<1>(Info.param).Name;
                         });

class IScsiTgtdSession : public IScsiTgtd, public ::testing::WithParamInterface<Flavour> {};

// The target drops the connection while the session is idle: the next command fails,
// the session logs in once more and the command runs once more.
TEST_P(IScsiTgtdSession, DroppedConnectionGivesOneReloginAndRetry) {
  TgtdPeer Target(*Ns);
  ASSERT_TRUE(Target.Ready());
  int Probe = Ns->Start({ZORN_HOST, "--net", "tap=" + Ns->Tap(), "--clock", "real", "--transcript", Log(),
                         "--load-options",
                         "TarnwickProbe.efi iscsi 192.0.2.1 " + Target.Options().Target + " 4096 pause 4000",
                         GetParam().Probe});
  std::smatch Nexus;
  std::string Show;
  for (int Try = 0; Try < 150; Try++) {
    Show = Target.Show();
    static const std::regex kNexus(R"(I_T nexus: (\d+)[\s\S]*?Connection: (\d+))");
    if (std::regex_search(Show, Nexus, kNexus)) break;
    Nexus = std::smatch();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(Nexus.empty()) << Show << Slurp(Log());
  std::string Sid = Nexus[1], Cid = Nexus[2];
  // Past the write, into the probe's idle pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Target.Admin({"--mode", "conn", "--op", "delete", "--tid", "1", "--sid", Sid, "--cid", Cid}).Code,
            0);
  net_test::Outcome End = Ns->Wait(Probe, 60000);
  std::string T = Slurp(Log());
  EXPECT_NE(T.find("read Success same"), std::string::npos) << T << End.Err;
  // The session after the re-login is a nexus of its own.
  EXPECT_EQ(Target.Show().find("I_T nexus: " + Sid + "\n"), std::string::npos) << Target.Show();
}

// A target pinging each second keeps the session through ten idle seconds: the pings that
// came meanwhile are answered before the next command (the target gives up only after
// 15 unanswered ones).
TEST_P(IScsiTgtdSession, PingingTargetKeepsTheIdleSession) {
  TgtdOptions Options;
  Options.Parameters = {{"nop_interval", "1"}, {"nop_count", "15"}};
  TgtdPeer Target(*Ns, Options);
  ASSERT_TRUE(Target.Ready());
  net_test::Outcome Run = Probe(GetParam().Probe, "192.0.2.1 " + Options.Target + " 4096 pause 10000", 90000);
  EXPECT_EQ(Run.Code, 0) << Run.Err;
  std::string T = Slurp(Log());
  EXPECT_NE(T.find("read Success same"), std::string::npos) << T;
}

// The same run's results: logged in, the pattern read back the same.
void ExpectRunOf(const std::string &T, size_t Size, const std::string &Backing) {
  EXPECT_NE(T.find("write Success"), std::string::npos) << T;
  EXPECT_NE(T.find("read Success same"), std::string::npos) << T;
  std::string Expected = Pattern(Size);
  EXPECT_TRUE(Head(Backing, Expected.size()) == Expected) << "the LUN's file differs";
}

// The first target sends the initiator to a second one at another address (on the
// namespace's loopback): one redirected login, then the session with the second target.
TEST_P(IScsiTgtdSession, RedirectionLogsInToTheSecondTarget) {
  ASSERT_EQ(Ns->Run({"ip", "addr", "add", "192.0.2.3/32", "dev", "lo"}, 5000).Code, 0);
  TgtdOptions Redirecting;
  Redirecting.Parameters = {
      {"RedirectAddress", "192.0.2.3"}, {"RedirectPort", "3260"}, {"RedirectReason", "Temporary"}};
  TgtdPeer First(*Ns, Redirecting);
  ASSERT_TRUE(First.Ready());
  TgtdOptions Other;
  Other.Portal = "192.0.2.3";
  TgtdPeer Second(*Ns, Other);
  ASSERT_TRUE(Second.Ready());
  net_test::Outcome Run = Probe(GetParam().Probe, "192.0.2.1 " + Other.Target + " 4096");
  EXPECT_EQ(Run.Code, 0) << Run.Err;
  std::string T = Slurp(Log());
  EXPECT_TRUE(std::regex_search(T, std::regex("login Media changed\\s+login Success"))) << T;
  ExpectRunOf(T, 4096, Second.Backing());
  EXPECT_NE(Head(First.Backing(), 4096), Pattern(4096)) << "the first target got the data";
}

// The attempt names its target by host name; the controller's DNS server (dnsmasq in the
// namespace) gives the address, over IPv4 and over IPv6 (where the session then reports
// the station address the connection uses).
TEST_P(IScsiTgtdSession, TargetNamedByHostName) {
  net_test::NamespaceOptions WithIpv6;
  WithIpv6.Ipv6 = true;
  Ns = std::make_unique<NetworkNamespace>(WithIpv6);
  ASSERT_TRUE(Ns->Ready());
  ASSERT_EQ(Ns->Run({"ip", "addr", "add", "2001:db8::1/64", "dev", Ns->Tap(), "nodad"}, 5000).Code, 0);
  int Server = Ns->Start(
      {"dnsmasq", "--conf-file=/dev/null", "--keep-in-foreground", "--port=53", "--listen-address=192.0.2.1",
       "--listen-address=2001:db8::1", "--bind-interfaces", "--no-resolv", "--no-hosts", "--local=/test/",
       "--host-record=disk.test,192.0.2.1,2001:db8::1", "--pid-file=" + (Ns->Dir() / "dns.pid").string()});
  // dnsmasq in the foreground is the started process itself: stopped and reaped by its id.
  struct StopServer {
    net_test::NetworkNamespace &Ns;
    int Id;
    ~StopServer() { Ns.Stop(Id); }
  } Stop{*Ns, Server};
  for (int Try = 0; Try < 200 && !Ns->Run({"ss", "-lunH"}, 5000).Has("192.0.2.1:53"); Try++)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  for (const char *Family : {"ipv4", "ipv6"}) {
    SCOPED_TRACE(Family);
    bool Ipv6 = std::string(Family) == "ipv6";
    TgtdOptions Options;
    Options.Portal = Ipv6 ? "[2001:db8::1]" : "192.0.2.1";
    TgtdPeer Target(*Ns, Options);
    ASSERT_TRUE(Target.Ready());
    std::string Arguments = std::string(Ipv6 ? "2001:db8::99" : "192.0.2.99") + " " + Options.Target +
                            " 4096 url disk.test dns " + (Ipv6 ? "2001:db8::1" : "192.0.2.1");
    net_test::Outcome Run = Probe(GetParam().Probe, Arguments);
    EXPECT_EQ(Run.Code, 0) << Run.Err;
    std::string T = Slurp(Log());
    EXPECT_NE(T.find("login Success"), std::string::npos) << T;
    ExpectRunOf(T, 4096, Target.Backing());
    if (Ipv6) EXPECT_NE(T.find("station 2001:0db8:0000:0000:0000:0000:0000:0001 64"), std::string::npos) << T;
  }
}

// Sequential reads at queue depth 1 from a 256 MiB LUN in /dev/shm beside iscsi-perf on
// that LUN, median of 5 (scripts/bench-iscsi.sh). The probe's run of one read (login,
// capacity, a write) is timed apart and taken off.
TEST_F(IScsiTgtd, DISABLED_Throughput) {
  const char *Which = getenv("ZORN_BENCH_FLAVOUR");
  std::string Image =
      Which != nullptr && std::string(Which) == "efi" ? EFI_TARNWICK_PROBE : HOST_TARNWICK_PROBE;
  TgtdOptions Options;
  Options.LunBytes = 256u << 20;
  TgtdPeer Target(*Ns, Options);
  ASSERT_TRUE(Target.Ready());
  auto Timed = [&](const std::string &Arguments) {
    auto Start = std::chrono::steady_clock::now();
    net_test::Outcome Run = Probe(Image, Arguments, 300000);
    double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    EXPECT_NE(Slurp(Log()).find("read Success"), std::string::npos) << Slurp(Log()) << Run.Err;
    return Seconds;
  };
  auto Median = [](std::vector<double> V) {
    std::sort(V.begin(), V.end());
    return V[V.size() / 2];
  };
  std::string Base = "192.0.2.1 " + Options.Target + " ";
  std::vector<double> Login, Big, Small;
  for (int Round = 0; Round < 5; Round++) {
    double Setup = Timed(Base + "65536 reads 1");
    Login.push_back(Setup);
    Big.push_back(256.0 / (Timed(Base + "65536 reads 4096") - Setup));
    Small.push_back(20000 / (Timed(Base + "4096 reads 20000") - Setup));
  }
  auto Perf = [&](const std::string &Blocks) {
    std::vector<double> Rates;
    for (int Round = 0; Round < 5; Round++) {
      net_test::Outcome Run =
          Ns->Run({"iscsi-perf", "-m", "1", "-b", Blocks, "-t", "5", Target.Url()}, 30000);
      // Its last report: "iops average N (M MB/s)".
      static const std::regex kAverage(R"(iops average (\d+) \((\d+) MB/s\))");
      std::string Out = Run.Out + Run.Err;
      std::smatch M, Last;
      for (auto At = Out.cbegin(); std::regex_search(At, Out.cend(), M, kAverage); At = M.suffix().first)
        Last = M;
      if (!Last.empty()) Rates.push_back(std::stod(Last[Blocks == "128" ? 2 : 1]));
    }
    return Rates.empty() ? 0.0 : Median(Rates);
  };
  printf("iscsi %s: 64 KiB reads %.1f MiB/s, 4 KiB reads %.0f /s, probe run without reads %.2f s\n",
         Image == EFI_TARNWICK_PROBE ? "efi" : "host", Median(Big), Median(Small), Median(Login));
  printf("iscsi-perf: 64 KiB reads %.1f MB/s (its own unit), 4 KiB reads %.0f /s\n", Perf("128"), Perf("8"));
}

INSTANTIATE_TEST_SUITE_P(Tgtd, IScsiTgtdSession, ::testing::ValuesIn(Flavours()),
                         [](const auto &Info) { return Info.param.Name; });

}  // namespace
