// The driver as the firmware runs it: Tarnwick loaded before the Shell (or the probe)
// under zorn-host on TAP links in a namespace of the test's own, tgtd as the target,
// attempts given as stored variables. What it leaves is judged from tgtd's sessions,
// the Shell's dblk of the LUN and the stored attempts.
#include <NetworkNamespace.h>
#include <ShellCommandHarness.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "../IScsiIbftChecker.h"
#include "PidFile.h"
#include "TgtdPeer.h"

namespace {

using shell_test::ImageRunOptions;
using shell_test::RunOptions;
using shell_test::ShellRun;
using shell_test::Variable;
using Bytes = std::vector<uint8_t>;

const char kInitiatorGuid[] = "59324945-EC44-4C0D-B1CD-9DB139DF070C";
const char kConfigGuid[] = "4B47D616-A8D6-4552-9D44-CCAD2E0F4CF9";
const char kInitiator[] = "iqn.2026-01.test.zorn:tarnwick";
constexpr size_t kRecordSize = 1049;

// The first TAP controller's MAC (zorn-host's default for --net number N).
std::string TapMac(int N) {
  char Text[32];
  snprintf(Text, sizeof(Text), "02:00:00:00:00:%02X", N);
  return Text;
}

struct AttemptSpec {
  int Index;
  std::string Mac;
  uint8_t Mode = 1;  // enabled; 2 for multipath
  std::string Initiator = "192.0.2.2", Target = "192.0.2.1", Gateway = "192.0.2.254";
  std::string TargetName = "iqn.2026-01.test.zorn:disk";
  uint16_t Port = 3260;
  std::string ChapUser, ChapSecret;
  bool Dhcp = false;        // the initiator's address by DHCP
  bool TargetDhcp = false;  // the target from the DHCP root path
  bool Ipv6 = false;        // IP mode IPv6: Target is an IPv6 address, no initiator address
};

AttemptSpec Attempt(int Index, const std::string &Mac, uint8_t Mode = 1) {
  AttemptSpec S;
  S.Index = Index, S.Mac = Mac, S.Mode = Mode;
  return S;
}

void PutIp(Bytes &R, size_t At, const std::string &Text) {
  unsigned A, B, C, D;
  if (sscanf(Text.c_str(), "%u.%u.%u.%u", &A, &B, &C, &D) == 4) {
    R[At] = (uint8_t)A, R[At + 1] = (uint8_t)B, R[At + 2] = (uint8_t)C, R[At + 3] = (uint8_t)D;
  }
}

// A configured attempt record at the layout the driver stores.
Bytes Record(const AttemptSpec &S) {
  Bytes R(kRecordSize, 0);
  R[17] = (uint8_t)S.Index;
  std::string Name = "Attempt " + std::to_string(S.Index);
  memcpy(&R[26], Name.data(), Name.size());
  memcpy(&R[38], S.Mac.data(), S.Mac.size());
  R[182] = (uint8_t)S.Port, R[183] = (uint8_t)(S.Port >> 8);
  R[184] = S.Mode;
  R[185] = S.Ipv6 ? 1 : 0;
  if (!S.Ipv6) {
    PutIp(R, 186, S.Initiator);
    PutIp(R, 202, "255.255.255.0");
    PutIp(R, 206, S.Gateway);
  }
  R[222] = S.Dhcp;
  R[223] = S.TargetDhcp;
  memcpy(&R[224], S.TargetName.data(), S.TargetName.size());
  if (S.Ipv6)
    inet_pton(AF_INET6, S.Target.c_str(), &R[448]);
  else
    PutIp(R, 448, S.Target);
  R[466] = 1;  // LUN 1
  R[473] = 2000 & 0xFF, R[474] = 2000 >> 8;
  const uint8_t Isid[6] = {0x80, 0x12, 0x34, 0x56, 0x78, (uint8_t)S.Index};
  memcpy(&R[476], Isid, 6);
  if (!S.ChapUser.empty()) {
    R[757] = 1, R[758] = 0;
    memcpy(&R[759], S.ChapUser.data(), S.ChapUser.size());
    memcpy(&R[886], S.ChapSecret.data(), S.ChapSecret.size());
  } else {
    R[757] = 0;
  }
  R[1048] = 1;
  return R;
}

Bytes Text(const std::string &T) {
  Bytes B(T.begin(), T.end());
  B.push_back(0);
  return B;
}

// Counts tgtd's "I_T nexus" entries naming our initiator.
int Nexuses(const std::string &Show) {
  int Count = 0;
  for (size_t At = Show.find("Initiator: "); At != std::string::npos; At = Show.find("Initiator: ", At + 1))
    Count += Show.compare(At + 11, strlen(kInitiator), kInitiator) == 0;
  return Count;
}

class TarnwickEndToEnd : public shell_test::ShellCommandTest {
 protected:
  void SetUp() override {
    shell_test::ShellCommandTest::SetUp();
    NET_TEST_REQUIRE_NAMESPACES();
    Ns = std::make_unique<net_test::NetworkNamespace>();
    ASSERT_TRUE(Ns->Ready());
  }
  std::string VarFile() { return (Scratch() / "vars.bin").string(); }
  void Store(const std::vector<AttemptSpec> &Attempts, const Bytes &Order) {
    std::vector<Variable> V = {shell_test::MakeVariable(kConfigGuid, "AttemptOrder", Order, 3),
                               shell_test::MakeVariable(kInitiatorGuid, "I_NAME", Text(kInitiator), 3)};
    for (const AttemptSpec &A : Attempts)
      V.push_back(
          shell_test::MakeVariable(kInitiatorGuid, "Attempt " + std::to_string(A.Index), Record(A), 3));
    shell_test::WriteVariableFile(VarFile(), V);
  }
  std::vector<std::string> NetArgs(const std::vector<std::string> &Taps) {
    std::vector<std::string> Args = {"--clock", "real"};
    for (const std::string &T : Taps) Args.insert(Args.end(), {"--net", "tap=" + T});
    return Args;
  }
  std::string Driver() { return FlavourImage("NetworkPkg/Tarnwick", "Tarnwick"); }
  // The probe after the driver, in the namespace.
  ShellRun Probe(const std::string &Arguments, std::vector<std::string> HostArgs, bool WithIp4 = false) {
    ImageRunOptions O;
    O.Namespace = Ns->Name();
    O.Drivers = {Driver()};
    // The DHCPv4 client binds over an IPv4 driver's service binding.
    if (WithIp4) O.Drivers.insert(O.Drivers.begin(), FlavourImage("NetworkPkg/Quellor", "Quellor"));
    O.LoadOptions = "TarnwickProbe.efi " + Arguments;
    O.VarFile = VarFile();
    O.HostArgs = std::move(HostArgs);
    return RunImage(FlavourImage("NetworkPkg/Tarnwick/Test/Probe", "TarnwickProbe"), O);
  }
  // The probe on Taps with the ACPI tables dumped into the scratch directory Dump; the iBFT
  // checker's verdict on what was dumped goes to Ibft.
  ShellRun ProbeDumpingAcpi(const std::string &Arguments, const std::vector<std::string> &Taps,
                            const std::string &Dump, tarnwick_test::IbftCheckResult &Ibft) {
    std::filesystem::path Acpi = Scratch() / Dump;
    std::filesystem::create_directories(Acpi);
    std::vector<std::string> Args = NetArgs(Taps);
    Args.insert(Args.end(), {"--dump-acpi", Acpi.string()});
    ShellRun Run = Probe(Arguments, Args);
    Ibft = tarnwick_test::RunIbftChecker(Acpi.string());
    return Run;
  }
  // The iBFT's first pair: the station 2001:db8::1/64 with address origin Origin, and the
  // target Name at [2001:db8::1]:3260.
  static void ExpectIpv6Pair(const tarnwick_test::IbftCheckResult &R, const std::string &Origin,
                             const std::string &Name) {
    EXPECT_EQ(R.Field("pairs.0.nic.address"), "2001:db8::1");
    EXPECT_EQ(R.Field("pairs.0.nic.prefix"), "64");
    EXPECT_EQ(R.Field("pairs.0.nic.origin"), Origin);
    EXPECT_EQ(R.Field("pairs.0.target.address"), "2001:db8::1");
    EXPECT_EQ(R.Field("pairs.0.target.port"), "3260");
    EXPECT_EQ(R.Field("pairs.0.target.name"), Name);
  }
  // A second TAP in the namespace, its kernel side holding Address.
  std::string AddTap(const std::string &Name, const std::string &Address) {
    EXPECT_EQ(Ns->Run({"ip", "tuntap", "add", "dev", Name, "mode", "tap"}, 5000).Code, 0);
    EXPECT_EQ(Ns->Run({"ip", "addr", "add", Address, "dev", Name}, 5000).Code, 0);
    EXPECT_EQ(Ns->Run({"ip", "link", "set", Name, "up"}, 5000).Code, 0);
    return Name;
  }
  void TearDown() override {
    if (Ns != nullptr) net_test::StopByPidFile(Ns->Dir() / "dnsmasq.pid");
    shell_test::ShellCommandTest::TearDown();
  }
  // dnsmasq on the TAP's kernel side (192.0.2.1), leases from .50 to .99, the router
  // 192.0.2.254 and Root as option 17.
  void StartDhcp(const std::string &Root) {
    StartDnsmasq({"--dhcp-range=192.0.2.50,192.0.2.99,255.255.255.0,1h", "--dhcp-option=3,192.0.2.254",
                  "--dhcp-option=17," + Root},
                 "DHCP, IP range");
  }
  // dnsmasq answering DHCPv6 information requests on the TAP (2001:db8::/64) with Url as
  // the boot-file URL.
  void StartDhcp6(const std::string &Url) {
    StartDnsmasq({"--dhcp-range=2001:db8::,static,64", "--dhcp-option=option6:bootfile-url," + Url},
                 "DHCPv6");
  }
  // dnsmasq bound to the TAP with Options, started once its log shows Ready.
  void StartDnsmasq(const std::vector<std::string> &Options, const std::string &Ready) {
    ASSERT_GE(Ns->StartDnsmasq(Options, DhcpLogPath(), Ready, 5000), 0)
        << "dnsmasq did not start" << DhcpLog();
  }
  // A namespace with IPv6 on, the TAP's kernel side holding 2001:db8::1/64, and the
  // first controller's link-local address known to it (no neighbour discovery needed for
  // the replies).
  void UseIpv6Namespace() {
    net_test::NamespaceOptions WithIpv6;
    WithIpv6.Ipv6 = true;
    Ns = std::make_unique<net_test::NetworkNamespace>(WithIpv6);
    ASSERT_TRUE(Ns->Ready());
    ASSERT_EQ(Ns->Run({"ip", "addr", "add", "2001:db8::1/64", "dev", Ns->Tap(), "nodad"}, 5000).Code, 0);
    ASSERT_EQ(Ns->Run({"ip", "-6", "neigh", "replace", "fe80::ff:fe00:1", "lladdr", TapMac(1), "dev",
                       Ns->Tap(), "nud", "permanent"},
                      5000)
                  .Code,
              0);
  }
  std::filesystem::path DhcpLogPath() { return Ns->Dir() / "dnsmasq.log"; }
  std::string DhcpLog() {
    std::ifstream In(DhcpLogPath());
    return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  }
  // An attempt with no address and no target of its own: both come from DHCP.
  AttemptSpec DhcpAttempt() {
    AttemptSpec A = Attempt(1, TapMac(1));
    A.Dhcp = A.TargetDhcp = true;
    A.Initiator = A.Target = A.Gateway = "0.0.0.0";
    A.TargetName = "", A.Port = 0;
    return A;
  }
  std::unique_ptr<net_test::NetworkNamespace> Ns;

  // The Shell with the driver connects every controller and dumps LBA 0 of the first
  // block device; tgtd, asked while the Shell waits (the session is there while the
  // firmware runs), shows one session, and the dump is the block WriteBlockZero wrote.
  void ExpectSessionReadsBlockZero(net_test::TgtdPeer &Target) {
    RunOptions O;
    O.Namespace = Ns->Name();
    O.ShellOptions = "-noversion";
    O.VarFile = VarFile();
    O.HostArgs = NetArgs({Ns->Tap()});
    O.HostArgs.insert(O.HostArgs.end(), {"--driver", Driver()});
    std::string Show;
    std::thread Watch([&] {
      for (int Try = 0; Try < 300 && Nexuses(Show) == 0; Try++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Show = Target.Show();
      }
    });
    ShellRun Run = RunScript({"connect -r", "map -r", "dblk blk0 0 1", "stall 1500000"}, O);
    Watch.join();
    ASSERT_EQ(Run.ExitCode, 0) << Run.Describe() << Run.DebugLog;
    EXPECT_EQ(Nexuses(Show), 1) << Show;
    std::vector<std::string> Dump = Run.OutputOf(2);
    ASSERT_GE(Dump.size(), 33u) << Run.Describe();
    EXPECT_EQ(Dump[1], "  00000000: 7A 6F 72 6E 20 69 73 63-73 69 20 6C 75 6E 20 20  *zorn iscsi lun  *");
    EXPECT_EQ(Dump[32], "  000001F0: 00 00 00 00 00 00 00 00-00 00 00 00 00 00 55 AA  *..............U.*");
  }
};

// A known block at LBA 0 of the LUN: dblk must show these bytes.
void WriteBlockZero(const std::string &Backing) {
  std::fstream F(Backing, std::ios::in | std::ios::out | std::ios::binary);
  std::string Block(512, '\0');
  const char Sign[] = "zorn iscsi lun  ";
  memcpy(&Block[0], Sign, 16);
  Block[510] = 0x55, Block[511] = (char)0xAA;
  F.write(Block.data(), Block.size());
}

TEST_P(TarnwickEndToEnd, AttemptLogsInAndTheLunReadsThroughBlockIo) {
  net_test::TgtdPeer Target(*Ns);
  ASSERT_TRUE(Target.Ready());
  WriteBlockZero(Target.Backing());
  Store({Attempt(1, TapMac(1))}, {1});
  ExpectSessionReadsBlockZero(Target);
}

// Attempts made through the platform's keyword handler (the form probe, one run) are the
// ones the driver logs in with in the next run: one-way CHAP set by keywords too, tgtd
// shows the session and dblk reads the LUN.
TEST_P(TarnwickEndToEnd, AttemptSetByKeywordsLogsInInTheNextRun) {
  net_test::TgtdOptions Options;
  Options.User = "alice", Options.Secret = "secret-123456";
  net_test::TgtdPeer Target(*Ns, Options);
  ASSERT_TRUE(Target.Ready());
  WriteBlockZero(Target.Backing());
  ImageRunOptions Form;
  Form.Namespace = Ns->Name();
  Form.VarFile = VarFile();
  Form.HostArgs = {"--net", "tap=" + Ns->Tap()};
  Form.LoadOptions = "TarnwickFormProbe.efi";
  for (const char *Item :
       {"set:iSCSIInitiatorName=iqn.2026-01.test.zorn:tarnwick", "set:iSCSIAddAttempts=attempt:1",
        "num:iSCSIBootEnable:1=1", "num:iSCSIIpAddressType:1=0", "num:iSCSIInitiatorInfoViaDHCP:1=0",
        "set:iSCSIInitiatorIpAddress:1=192.0.2.2", "set:iSCSIInitiatorNetmask:1=255.255.255.0",
        "set:iSCSIInitiatorGateway:1=192.0.2.254", "set:iSCSITargetIpAddress:1=192.0.2.1",
        "set:iSCSITargetName:1=iqn.2026-01.test.zorn:disk", "set:iSCSILUN:1=1",
        "num:iSCSIAuthenticationMethod:1=1", "num:iSCSIChapType:1=0", "set:iSCSIChapUsername:1=alice",
        "set:iSCSIChapSecret:1=secret-123456"})
    Form.LoadOptions += std::string(" ") + Item;
  ShellRun Set = RunImage(FlavourImage("NetworkPkg/Tarnwick/Test/FormProbe", "TarnwickFormProbe"), Form);
  ASSERT_EQ(Set.ExitCode, 0) << Set.Describe();
  for (const std::string &L : Set.Lines) EXPECT_TRUE(L.find(" Success") != std::string::npos) << L;

  ExpectSessionReadsBlockZero(Target);
}

// The probe's "passthru HEX" lines: the installed device paths.
std::vector<std::string> PassThruPaths(const ShellRun &Run) {
  std::vector<std::string> Out;
  for (const std::string &L : Run.Lines)
    if (L.rfind("passthru ", 0) == 0) Out.push_back(L.substr(9));
  return Out;
}

std::vector<std::string> LinesWith(const ShellRun &Run, const std::string &Prefix) {
  std::vector<std::string> Out;
  for (const std::string &L : Run.Lines)
    if (L.rfind(Prefix, 0) == 0) Out.push_back(L);
  return Out;
}

// The pass-thru's path is the session's TCP path with its IPv4 node edited: 27 bytes,
// local port 0, the static flag, and the attempt's gateway and mask.
TEST_P(TarnwickEndToEnd, PassThruPathCarriesTheAttemptsIpv4Node) {
  net_test::TgtdPeer Target(*Ns);
  ASSERT_TRUE(Target.Ready());
  Store({Attempt(1, TapMac(1))}, {1});
  ShellRun Run = Probe("driver", NetArgs({Ns->Tap()}));
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  std::vector<std::string> Paths = PassThruPaths(Run);
  ASSERT_EQ(Paths.size(), 1u) << Run.Describe();
  // MAC(020000000001,0x1), then IPv4(local 192.0.2.2 port 0, remote 192.0.2.1:3260, TCP,
  // static, gateway 192.0.2.254, mask 255.255.255.0).
  const std::string Node =
      "030C1B00"
      "C0000202"
      "C0000201"
      "0000"
      "BC0C"
      "0600"
      "01"
      "C00002FE"
      "FFFFFF00";
  EXPECT_NE(Paths[0].find("030B2500020000000001"), std::string::npos) << Paths[0];
  EXPECT_NE(Paths[0].find(Node + "7FFF0400"), std::string::npos) << Paths[0];
  EXPECT_LINE(Run, "name iSCSI (IPv4, NicIndex=1)");
  EXPECT_LINE(Run, "disk 1");
}

// An IPv6 attempt, its target by address on the namespace's link, logs in through the
// IPv6 binding. The pass-thru's path carries the session's IPv6 node (60 bytes: local port
// 0, origin 0, prefix 64, no gateway), the iBFT the session's IPv6 station address, prefix
// and target, and the Shell reads the LUN while tgtd shows the nexus.
TEST_P(TarnwickEndToEnd, Ipv6AttemptLogsInThroughTheIpv6Binding) {
  ASSERT_NO_FATAL_FAILURE(UseIpv6Namespace());
  net_test::TgtdOptions Options;
  Options.Portal = "[2001:db8::1]";
  net_test::TgtdPeer Target(*Ns, Options);
  ASSERT_TRUE(Target.Ready());
  WriteBlockZero(Target.Backing());
  AttemptSpec A = Attempt(1, TapMac(1));
  A.Ipv6 = true, A.Target = "2001:db8::1";
  Store({A}, {1});

  tarnwick_test::IbftCheckResult R;
  ShellRun Run = ProbeDumpingAcpi("driver", {Ns->Tap()}, "acpi", R);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  std::vector<std::string> Paths = PassThruPaths(Run);
  ASSERT_EQ(Paths.size(), 1u) << Run.Describe();
  // MAC(020000000001,0x1), then IPv6(local address as the TCP child's path has it (the
  // attempt gives none), port 0; remote 2001:db8::1:3260, TCP, origin 0, prefix 64, no
  // gateway), then the end.
  EXPECT_NE(Paths[0].find("030B2500020000000001"), std::string::npos) << Paths[0];
  EXPECT_TRUE(std::regex_search(Paths[0], std::regex("030D3C00[0-9A-F]{32}20010DB8000000000000000000000001"
                                                     "0000BC0C06000040" +
                                                     std::string(32, '0') + "7FFF0400$")))
      << Paths[0];
  EXPECT_LINE(Run, "name iSCSI (IPv6, NicIndex=1)");
  EXPECT_LINE(Run, "block0 Success 7A6F726E206973637369206C756E2020");
  EXPECT_LINE(Run, "disk 1");

  ASSERT_EQ(R.Status, 0) << R.Faults;
  ExpectIpv6Pair(R, "1", Options.Target);
  EXPECT_EQ(R.Field("pairs.0.nic.gateway"), "::");
  EXPECT_EQ(R.Field("pairs.0.nic.mac"), "02:00:00:00:00:01");
  EXPECT_EQ(R.Field("pairs.1.nic.address"), "<absent>");

  ExpectSessionReadsBlockZero(Target);
}

// An IPv6 attempt configured by DHCPv6: its target, port, LUN and name from the boot-file
// URL of dnsmasq's information reply, the session through the IPv6 binding, and the iBFT
// saying the initiator's address came from DHCP.
TEST_P(TarnwickEndToEnd, Ipv6DhcpAttemptLogsInWithTheBootFileUrlsTarget) {
  ASSERT_NO_FATAL_FAILURE(UseIpv6Namespace());
  net_test::TgtdOptions Options;
  Options.Portal = "[2001:db8::1]";
  net_test::TgtdPeer Target(*Ns, Options);
  ASSERT_TRUE(Target.Ready());
  WriteBlockZero(Target.Backing());
  ASSERT_NO_FATAL_FAILURE(StartDhcp6("iscsi:[2001:db8::1]::3260:1:" + Options.Target));
  AttemptSpec A = DhcpAttempt();
  A.Ipv6 = true, A.Target = "::";
  Store({A}, {1});
  tarnwick_test::IbftCheckResult R;
  ShellRun Run = ProbeDumpingAcpi("driver", {Ns->Tap() + ",dhcp6=1"}, "acpi", R);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_LINE(Run, "name iSCSI (IPv6, NicIndex=1)");
  EXPECT_LINE(Run, "block0 Success 7A6F726E206973637369206C756E2020");
  EXPECT_LINE(Run, "disk 1") << DhcpLog();
  ASSERT_EQ(R.Status, 0) << R.Faults;
  ExpectIpv6Pair(R, "3", Options.Target);
}

// The attempt's CHAP settings reach the login: the right secret gives the disk, a wrong
// one no session and no pass-thru.
TEST_P(TarnwickEndToEnd, ChapAttemptLogsInOnlyWithItsSecret) {
  net_test::TgtdOptions Options;
  Options.User = "alice", Options.Secret = "secret-123456";
  net_test::TgtdPeer Target(*Ns, Options);
  ASSERT_TRUE(Target.Ready());
  for (const std::string &Secret : {std::string("secret-123456"), std::string("wrong-secret99")}) {
    AttemptSpec A = Attempt(1, TapMac(1));
    A.ChapUser = "alice", A.ChapSecret = Secret;
    Store({A}, {1});
    ShellRun Run = Probe("driver", NetArgs({Ns->Tap()}));
    ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
    bool Right = Secret == Options.Secret;
    EXPECT_EQ(PassThruPaths(Run).size(), Right ? 1u : 0u) << Secret << Run.Describe();
    EXPECT_LINE(Run, Right ? "disk 1" : "disk 0");
  }
}

// Stop and Start again on the same controller: the NIC record is made again with the
// same index, and the session and its disk come back.
TEST_P(TarnwickEndToEnd, StopThenStartKeepsTheNicIndex) {
  net_test::TgtdPeer Target(*Ns);
  ASSERT_TRUE(Target.Ready());
  WriteBlockZero(Target.Backing());
  Store({Attempt(1, TapMac(1))}, {1});
  ShellRun Run = Probe("driver stop-start", NetArgs({Ns->Tap()}));
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  std::vector<std::string> Expected = {"name iSCSI (IPv4, NicIndex=1)",
                                       "block0 Success 7A6F726E206973637369206C756E2020",
                                       "disk 1",
                                       "stop Success",
                                       "disk 0",
                                       "supported Unsupported Success",
                                       "name iSCSI (IPv4, NicIndex=1)",
                                       "block0 Success 7A6F726E206973637369206C756E2020",
                                       "disk 1"};
  std::vector<std::string> Got;
  for (const std::string &L : Run.Lines)
    if (L.rfind("passthru ", 0) != 0) Got.push_back(L);
  EXPECT_EQ(Got, Expected) << Run.Describe();
}

// An attempt configured by DHCP: the address from the lease, the target, port, LUN and
// name from the root path. The session's IPv4 node says it is not static and carries the
// leased address and the offered router and mask.
TEST_P(TarnwickEndToEnd, DhcpAttemptLogsInWithTheRootPathsTarget) {
  net_test::TgtdPeer Target(*Ns);
  ASSERT_TRUE(Target.Ready());
  WriteBlockZero(Target.Backing());
  StartDhcp("iscsi:192.0.2.1::3260:1:iqn.2026-01.test.zorn:disk");
  Store({DhcpAttempt()}, {1});
  ShellRun Run = Probe("driver", NetArgs({Ns->Tap()}), true);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  std::vector<std::string> Paths = PassThruPaths(Run);
  ASSERT_EQ(Paths.size(), 1u) << Run.Describe() << DhcpLog();
  std::smatch Node;
  ASSERT_TRUE(std::regex_search(
      Paths[0], Node, std::regex("030C1B00C00002([0-9A-F]{2})C00002010000BC0C060000C00002FEFFFFFF00")))
      << Paths[0];
  int Leased = std::stoi(Node[1].str(), nullptr, 16);
  EXPECT_TRUE(Leased >= 50 && Leased <= 99) << Paths[0];
  EXPECT_LINE(Run, "block0 Success 7A6F726E206973637369206C756E2020");
  EXPECT_LINE(Run, "disk 1");
}

// Unload stops every controller and removes the driver's interfaces.
TEST_P(TarnwickEndToEnd, UnloadStopsEverything) {
  net_test::TgtdPeer Target(*Ns);
  ASSERT_TRUE(Target.Ready());
  Store({Attempt(1, TapMac(1))}, {1});
  ShellRun Run = Probe("driver unload", NetArgs({Ns->Tap()}));
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  std::vector<std::string> Got;
  for (const std::string &L : Run.Lines)
    if (L.rfind("passthru ", 0) != 0 && L.rfind("block0 ", 0) != 0) Got.push_back(L);
  EXPECT_EQ(Got, (std::vector<std::string>{"name iSCSI (IPv4, NicIndex=1)", "disk 1",
                                           "authinfo Device Error Unsupported", "unload Success", "disk 0",
                                           "binding none name Not Found authinfo Not Found"}))
      << Run.Describe();
}

// Exit boot services aborts the session: tgtd loses the nexus while the machine still runs.
TEST_P(TarnwickEndToEnd, ExitBootServicesLeavesNoNexus) {
  net_test::TgtdPeer Target(*Ns);
  ASSERT_TRUE(Target.Ready());
  Store({Attempt(1, TapMac(1))}, {1});
  using Clock = std::chrono::steady_clock;
  Clock::time_point Seen{}, Gone{};
  std::atomic<bool> Done{false};
  std::thread Watch([&] {
    while (!Done) {
      int N = Nexuses(Target.Show());
      if (N > 0 && Seen == Clock::time_point{}) Seen = Clock::now();
      if (N == 0 && Seen != Clock::time_point{} && Gone == Clock::time_point{}) Gone = Clock::now();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  ShellRun Run = Probe("driver exit-boot", NetArgs({Ns->Tap()}));
  Clock::time_point End = Clock::now();
  Done = true;
  Watch.join();
  EXPECT_LINE(Run, "exit Success");
  ASSERT_NE(Seen, Clock::time_point{}) << "no session seen";
  ASSERT_NE(Gone, Clock::time_point{}) << "the session stayed";
  // The probe runs 2 s after the exit: the nexus went well before the process did.
  EXPECT_GT(std::chrono::duration<double>(End - Gone).count(), 1.2);
}

// A hardware initiator (an adapter with the iSCSI offload byte and a pass-thru of its
// own) keeps the driver off every controller.
TEST_P(TarnwickEndToEnd, OffloadAdapterAbortsStart) {
  net_test::TgtdPeer Target(*Ns);
  ASSERT_TRUE(Target.Ready());
  Store({Attempt(1, TapMac(1))}, {1});
  std::vector<std::string> Args = {"--clock", "real", "--net", "tap=" + Ns->Tap() + ",offload=1"};
  ShellRun Run = Probe("driver offload", Args);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  EXPECT_LINE(Run, "stop Success");
  EXPECT_LINE(Run, "start Aborted");
}

// One attempt per controller (attempt 1 on the first, 2 on the second). Without
// multipath each controller keeps its session; with it one pass-thru instance stays, the
// one whose attempt stands first in "AttemptOrder".
TEST_P(TarnwickEndToEnd, TwoControllersByMultipathAndAttemptOrder) {
  net_test::TgtdPeer Target(*Ns);
  ASSERT_TRUE(Target.Ready());
  std::string Second = AddTap("zt1", "198.51.100.1/24");
  struct Case {
    const char *Name;
    uint8_t Mode;
    Bytes Order;
    std::vector<std::string> Names;
  } Cases[] = {
      {"single path", 1, {1, 2}, {"name iSCSI (IPv4, NicIndex=1)", "name iSCSI (IPv4, NicIndex=2)"}},
      {"single path, second first",
       1,
       {2, 1},
       {"name iSCSI (IPv4, NicIndex=1)", "name iSCSI (IPv4, NicIndex=2)"}},
      {"multipath, first first", 2, {1, 2}, {"name iSCSI (IPv4, NicIndex=1)"}},
      {"multipath, second first", 2, {2, 1}, {"name iSCSI (IPv4, NicIndex=2)"}},
  };
  for (const Case &C : Cases) {
    Store({Attempt(1, TapMac(1), C.Mode), Attempt(2, TapMac(2), C.Mode)}, C.Order);
    ShellRun Run = Probe("driver", NetArgs({Ns->Tap(), Second}));
    EXPECT_EQ(Run.ExitCode, 0) << C.Name << Run.Describe();
    EXPECT_EQ(LinesWith(Run, "name "), C.Names) << C.Name << Run.Describe();
    EXPECT_EQ(LinesWith(Run, "disk "), (std::vector<std::string>{"disk " + std::to_string(C.Names.size())}))
        << C.Name;
  }
}

// Without multipath each controller keeps its session; the boot attempt (the iBFT's first
// pair) is the one first in "AttemptOrder". Stopping the second controller and starting it
// again ends with that choice: with order 1, 2 the remaining session keeps it; with order
// 2, 1 the first controller's session holds it while the second is stopped and the second
// takes it back when it logs in again.
TEST_P(TarnwickEndToEnd, RestartingTheSecondControllerKeepsTheBootAttempt) {
  net_test::TgtdPeer Target(*Ns);
  ASSERT_TRUE(Target.Ready());
  std::string Second = AddTap("zt1", "198.51.100.1/24");
  for (Bytes Order : {Bytes{1, 2}, Bytes{2, 1}}) {
    Store({Attempt(1, TapMac(1)), Attempt(2, TapMac(2))}, Order);
    tarnwick_test::IbftCheckResult R;
    ShellRun Run =
        ProbeDumpingAcpi("driver cycle-last", {Ns->Tap(), Second}, "acpi" + std::to_string(Order[0]), R);
    ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
    EXPECT_EQ(LinesWith(Run, "disk "), (std::vector<std::string>{"disk 2", "disk 1", "disk 2"}))
        << Run.Describe();
    EXPECT_LINE(Run, "stop Success");
    ASSERT_EQ(R.Status, 0) << R.Faults;
    EXPECT_EQ(R.Field("pairs.0.nic.mac"), TapMac(Order[0]).c_str()) << "order " << (int)Order[0];
  }
}

// Without multipath, stopping one of two controllers leaves the other's session in the
// iBFT as its only (boot-selected) pair, whichever of them held the boot attempt.
TEST_P(TarnwickEndToEnd, StoppingAControllerLeavesTheOtherSessionInTheIbft) {
  net_test::TgtdPeer Target(*Ns);
  ASSERT_TRUE(Target.Ready());
  std::string Second = AddTap("zt1", "198.51.100.1/24");
  Store({Attempt(1, TapMac(1)), Attempt(2, TapMac(2))}, {1, 2});
  for (int Stopped : {1, 2}) {
    SCOPED_TRACE("stopped " + std::to_string(Stopped));
    tarnwick_test::IbftCheckResult R;
    ShellRun Run = ProbeDumpingAcpi("driver stop " + std::to_string(Stopped), {Ns->Tap(), Second},
                                    "acpi-stop" + std::to_string(Stopped), R);
    ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
    EXPECT_LINE(Run, "stop Success");
    EXPECT_EQ(LinesWith(Run, "disk "), (std::vector<std::string>{"disk 2", "disk 1"})) << Run.Describe();
    ASSERT_EQ(R.Status, 0) << R.Faults;
    EXPECT_EQ(R.Field("pairs.0.nic.mac"), TapMac(3 - Stopped).c_str());
    EXPECT_EQ(R.Field("pairs.0.nic.flags"), "7");
    EXPECT_EQ(R.Field("pairs.1.nic.mac"), "<absent>");
  }
}

// The time from the connect of the controller to a read of the LUN's first block through
// Block I/O, without and with CHAP, median of 5 (the probe's own rounds of stop, connect
// and read, timed by the cycle counter against the real clock).
TEST_P(TarnwickEndToEnd, DISABLED_ConnectToBlockIo) {
  net_test::TgtdOptions Chap;
  Chap.User = "alice", Chap.Secret = "secret-123456";
  for (bool WithChap : {false, true}) {
    net_test::TgtdPeer Target(*Ns, WithChap ? Chap : net_test::TgtdOptions());
    ASSERT_TRUE(Target.Ready());
    AttemptSpec A = Attempt(1, TapMac(1));
    if (WithChap) A.ChapUser = Chap.User, A.ChapSecret = Chap.Secret;
    Store({A}, {1});
    ShellRun Run = Probe("driver time", NetArgs({Ns->Tap()}));
    std::vector<double> Ms;
    for (const std::string &L : LinesWith(Run, "connect-us ")) Ms.push_back(std::stod(L.substr(11)) / 1000);
    ASSERT_EQ(Ms.size(), 5u) << Run.Describe();
    std::sort(Ms.begin(), Ms.end());
    printf("tarnwick %s %s: connect to a readable Block I/O %.2f ms (median of 5; %.2f to %.2f)\n",
           GetParam().Name.c_str(), WithChap ? "with CHAP" : "without CHAP", Ms[2], Ms[0], Ms[4]);
  }
}

// The time from a controller's Start (its link taken up again) to a readable Block I/O
// over a DHCP-configured session: the lease and root path asked for each round, median
// of 5.
TEST_P(TarnwickEndToEnd, DISABLED_LinkUpToDhcpSession) {
  net_test::TgtdPeer Target(*Ns);
  ASSERT_TRUE(Target.Ready());
  StartDhcp("iscsi:192.0.2.1::3260:1:iqn.2026-01.test.zorn:disk");
  Store({DhcpAttempt()}, {1});
  ShellRun Run = Probe("driver time", NetArgs({Ns->Tap()}), true);
  std::vector<double> Ms;
  for (const std::string &L : LinesWith(Run, "connect-us ")) Ms.push_back(std::stod(L.substr(11)) / 1000);
  ASSERT_EQ(Ms.size(), 5u) << Run.Describe();
  // Each round took a lease of its own: the first start's and five more.
  std::string Log = DhcpLog();
  int Acks = 0;
  for (size_t At = Log.find("DHCPACK"); At != std::string::npos; At = Log.find("DHCPACK", At + 1)) Acks++;
  EXPECT_EQ(Acks, 6) << Log;
  std::sort(Ms.begin(), Ms.end());
  printf(
      "tarnwick %s: link-up to a DHCP-configured session with a readable Block I/O %.2f ms (median of 5; "
      "%.2f to %.2f)\n",
      GetParam().Name.c_str(), Ms[2], Ms[0], Ms[4]);
}

SHELL_COMMAND_TEST_SUITE(TarnwickEndToEnd);

}  // namespace
