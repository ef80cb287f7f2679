// DHCPv4 for an attempt against dnsmasq on the TAP's kernel side, in the test's own
// namespace: the host's DHCPv4 client runs in the test's process over the tests' IPv4
// back end on the managed network.
#include <HostPlatform/Platform.h>
#include <Library/HostMachineSeam.h>
#include <Library/NetLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Network.h>
#include <NetworkNamespace.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "EnterNamespace.h"
#include "IScsiDhcp.h"
#include "MnpIp4.h"
#include "PidFile.h"

namespace {

// Each test starts dnsmasq with chosen options, runs one DHCPv4 exchange into the fixture's
// attempt record, and compares the record and the server's log with what was offered. The record
// is input as well as output: its two ViaDhcp flags are set before the run. SetUp builds from the
// namespace up to the connected controller, and TearDown takes this apart in reverse. StartServer
// must come before Run, and it also picks the log that the checks read through Slurp, which gives
// an empty string for a file that cannot be opened.
std::string Slurp(const std::filesystem::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

std::string Dotted(const UINT8 *A) {
  return std::to_string(A[0]) + "." + std::to_string(A[1]) + "." + std::to_string(A[2]) + "." +
         std::to_string(A[3]);
}

class IScsiDhcpPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NET_TEST_REQUIRE_NAMESPACES();
    Ns = std::make_unique<net_test::NetworkNamespace>();
    ASSERT_TRUE(Ns->Ready());
    // Interface names are looked up in the caller's network namespace, so the process enters it
    // before the network is installed on the TAP.
    Inside = std::make_unique<net_test::EnterNamespace>(Ns->Name());
    ASSERT_TRUE(Inside->Entered());
    P = std::make_unique<host::Platform>();
    host_network::LinkSpec Link;
    Link.Tap = Ns->Tap();
    std::string Error;
    ASSERT_EQ(host_network::InstallNetwork(*P, {Link}, Error), EFI_SUCCESS) << Error;
    // These constructors set gBS and gRT from this test's platform. They are called by hand
    // because every test builds a new Platform, and the gBS calls below depend on them.
    UefiBootServicesTableLibConstructor(P->FirmwareHandle(), P->SystemTable());
    UefiRuntimeServicesTableLibConstructor(P->FirmwareHandle(), P->SystemTable());
    gHostMachineModel = P->MachineModel();
    EFI_HANDLE *Handles = nullptr;
    UINTN Count = 0;
    ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &gEfiManagedNetworkServiceBindingProtocolGuid, nullptr,
                                      &Count, &Handles),
              EFI_SUCCESS);
    ASSERT_EQ(Count, 1u);
    Controller = Handles[0];
    // Only the array belongs to the caller; the handle copied from it stays valid.
    gBS->FreePool(Handles);
    Ip4 = std::make_unique<net_test::MnpIp4>(*P, Controller);
    ASSERT_TRUE(Ip4->Ready());
    // The DHCPv4 client binds on the IPv4 service binding.
    gBS->ConnectController(Controller, nullptr, nullptr, TRUE);
    IScsiDefaultAttempt(1, &Attempt);
    Attempt.SessionConfigData.InitiatorInfoViaDhcp = TRUE;
    Attempt.SessionConfigData.TargetInfoViaDhcp = TRUE;
  }
  // The IPv4 back end was built on the platform, so it goes first, and the platform goes before
  // the namespace is left. This also runs when SetUp stopped early, hence the null check on Ns.
  void TearDown() override {
    Ip4.reset();
    P.reset();
    gHostMachineModel = nullptr;
    Inside.reset();
    if (Ns != nullptr) net_test::StopByPidFile(Ns->Dir() / "dnsmasq.pid");
  }
  // dnsmasq bound to the TAP with the given options (--dhcp-option values).
  void StartServer(const std::vector<std::string> &Options) {
    // The previous case's server is stopped first, so that two servers never answer on the same
    // TAP.
    net_test::StopByPidFile(Ns->Dir() / "dnsmasq.pid");
    // A new log for each start keeps a request logged in an earlier case from satisfying a later
    // check.
    Log = Ns->Dir() / ("dnsmasq." + std::to_string(++Runs) + ".log");
    std::vector<std::string> Args = {"--dhcp-range=192.0.2.50,192.0.2.99,255.255.255.0,1h"};
    for (const std::string &O : Options) Args.push_back("--dhcp-option=" + O);
    // Waiting for this log text makes sure the server has set up its range before the client sends
    // anything.
    ASSERT_GE(Ns->StartDnsmasq(Args, Log, "DHCP, IP range", 5000), 0) << Slurp(Log);
  }
  EFI_STATUS Run() { return IScsiRunDhcp4(P->FirmwareHandle(), Controller, &Attempt); }

  std::unique_ptr<net_test::NetworkNamespace> Ns;
  std::unique_ptr<net_test::EnterNamespace> Inside;
  std::unique_ptr<host::Platform> P;
  EFI_HANDLE Controller = nullptr;
  std::unique_ptr<net_test::MnpIp4> Ip4;
  IScsiAttemptRecord Attempt;
  std::filesystem::path Log;
  int Runs = 0;
};

// The root path reads iscsi:server:protocol:port:LUN:name, and fields left empty take defaults.
// "iscsi:t::::iqn.2001-04.a.b:disk1" therefore gives host name "t", port 3260 and LUN 0. The
// fourth row names protocol 17 instead of 6 and is refused.
TEST_F(IScsiDhcpPeerTest, RootPathsFromOption17) {
  struct Case {
    const char *Root;  // nullptr: no option 17
    EFI_STATUS Status;
    const char *Target;  // the address, or the host name with UseTargetUrl
    bool Url;
    UINT16 Port;
    const char *Lun;
    const char *Name;
  } Cases[] = {
      {"iscsi:192.0.2.1::3260:1:iqn.2026-01.test:disk", EFI_SUCCESS, "192.0.2.1", false, 3260,
       "0001000000000000", "iqn.2026-01.test:disk"},
      {"iscsi:192.0.2.7:6:3261:4752-3A4F-6b7e-2F99:IQN.2001-04.A.B:X", EFI_SUCCESS, "192.0.2.7", false, 3261,
       "47523a4f6b7e2f99", "iqn.2001-04.a.b:x"},
      {"iscsi:t::::iqn.2001-04.a.b:disk1", EFI_SUCCESS, "t", true, 3260, "0000000000000000",
       "iqn.2001-04.a.b:disk1"},
      {"iscsi:192.0.2.1:17:3260:0:iqn.x", EFI_SUCCESS, "", false, 0, "0000000000000000",
       ""},                                                          // refused offer
      {nullptr, EFI_TIMEOUT, "", false, 0, "0000000000000000", ""},  // every offer passed over
  };
  for (const Case &C : Cases) {
    std::vector<std::string> Options = {"3,192.0.2.254", "6,192.0.2.53"};
    if (C.Root != nullptr) Options.push_back(std::string("17,") + C.Root);
    StartServer(Options);
    // The record is reset for every row, or a target written by an earlier row could pass for this
    // row's result.
    IScsiDefaultAttempt(1, &Attempt);
    Attempt.SessionConfigData.InitiatorInfoViaDhcp = TRUE;
    Attempt.SessionConfigData.TargetInfoViaDhcp = TRUE;
    // Clearing the port tells a default written by the parser (3260) from a field never touched
    // (0).
    Attempt.SessionConfigData.TargetTcpPort = 0;
    std::string What = C.Root != nullptr ? C.Root : "(none)";
    EFI_STATUS Status = Run();
    // The host's DHCPv4 client passes over only offers answered EFI_NOT_READY: one the
    // callback refused otherwise is taken, its target left unwritten.
    EXPECT_EQ(Status, C.Status) << What << "\n" << Slurp(Log);
    const IScsiSessionConfigData &S = Attempt.SessionConfigData;
    if (C.Url) {
      EXPECT_TRUE(S.UseTargetUrl) << What;
      EXPECT_STREQ(S.TargetUrl, C.Target) << What;
    } else if (C.Target[0] != 0) {
      EXPECT_EQ(Dotted(S.TargetIpAddress.v4.Addr), C.Target) << What;
    }
    EXPECT_EQ((int)S.TargetTcpPort, (int)C.Port) << What;
    // Sixteen digits and the terminator. Each snprintf call ends with a null that the next one
    // overwrites. LUN "1" fills the first two bytes and gives 0001000000000000.
    char Lun[17];
    for (int I = 0; I < 8; I++) snprintf(Lun + 2 * I, 3, "%02x", S.BootLun[I]);
    EXPECT_STREQ(Lun, C.Lun) << What;
    EXPECT_STREQ(S.TargetName, C.Name) << What;
    // The refused root path also gets here, because its lease is still taken: the initiator's
    // address, netmask and gateway are written even though the target is not.
    if (Status == EFI_SUCCESS) {
      EXPECT_EQ(S.InitiatorIpAddress.v4.Addr[0], 192) << What;
      // The server's range starts at 192.0.2.50.
      EXPECT_GE(S.InitiatorIpAddress.v4.Addr[3], 50) << What;
      EXPECT_EQ(Dotted(S.InitiatorNetmask.Addr), "255.255.255.0") << What;
      EXPECT_EQ(Dotted(S.InitiatorGateway.v4.Addr), "192.0.2.254") << What;
    }
    // The request list asks for the root path.
    EXPECT_NE(Slurp(Log).find("requested options: 1:netmask, 3:router, 6:dns-server, 17:root-path"),
              std::string::npos)
        << Slurp(Log);
  }
}

TEST_F(IScsiDhcpPeerTest, DnsServersAndServerIdentifier) {
  StartServer({"3,192.0.2.254", "6,192.0.2.53,192.0.2.54", "17,iscsi:192.0.2.1::::iqn.x"});
  // The server still offers a root path, so an empty target name shows that this flag alone keeps
  // the target out.
  Attempt.SessionConfigData.TargetInfoViaDhcp = FALSE;
  ASSERT_EQ(Run(), EFI_SUCCESS) << Slurp(Log);
  // The order within option 6 decides which server is primary and which is secondary.
  EXPECT_EQ(Dotted(Attempt.PrimaryDns.v4.Addr), "192.0.2.53");
  EXPECT_EQ(Dotted(Attempt.SecondaryDns.v4.Addr), "192.0.2.54");
  EXPECT_EQ(Dotted(Attempt.DhcpServer.v4.Addr), "192.0.2.1");
  EXPECT_EQ(Attempt.SessionConfigData.TargetName[0], 0) << "the target was not asked for";
  // The newline in the searched text pins the end of the list: with 17:root-path requested as
  // well, it would not match.
  EXPECT_NE(Slurp(Log).find("requested options: 1:netmask, 3:router, 6:dns-server\n"), std::string::npos)
      << Slurp(Log);
}

}  // namespace
