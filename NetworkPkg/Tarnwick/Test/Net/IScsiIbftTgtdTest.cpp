// The boot table is what an operating system logs in with: a table built in the test's
// process for a session to tgtd in the test's namespace is dumped as zorn-host's
// --dump-acpi writes it, passes the checker, and a third-party initiator (iscsi-inq)
// logs in to tgtd with the address, port, names, LUN and CHAP values read from it.
#include <NetworkNamespace.h>
#include <gtest/gtest.h>

#include <string>

#include "../IScsiIbftFixture.h"
#include "TgtdPeer.h"

namespace {

using net_test::NetworkNamespace;
using net_test::TgtdOptions;
using net_test::TgtdPeer;
using tarnwick_test::IbftCheckResult;

struct TableCase {
  const char *What;
  std::string User, Secret, TargetUser, TargetSecret;
};

void PrintTo(const TableCase &C, std::ostream *Out) {
  *Out << C.What;
}

// The iscsi:// URL of a table's first pair, with its CHAP values.
std::string UrlOf(const IbftCheckResult &R) {
  std::string Credentials;
  if (R.Field("pairs.0.target.chap_type") != "0")
    Credentials = R.Field("pairs.0.target.chap_name") + "%" + R.Field("pairs.0.target.chap_secret") + "@";
  std::string Url = "iscsi://" + Credentials + R.Field("pairs.0.target.address") + ":" +
                    R.Field("pairs.0.target.port") + "/" + R.Field("pairs.0.target.name") + "/" +
                    R.Field("pairs.0.target.lun_number");
  if (R.Field("pairs.0.target.chap_type") == "2")
    Url += "?target_user=" + R.Field("pairs.0.target.reverse_chap_name") +
           "&target_password=" + R.Field("pairs.0.target.reverse_chap_secret");
  return Url;
}

class IbftTgtd : public ::testing::TestWithParam<TableCase> {};

TEST_P(IbftTgtd, ThirdPartyInitiatorLogsInWithTheTablesValues) {
  NET_TEST_REQUIRE_NAMESPACES();
  const TableCase &C = GetParam();
  NetworkNamespace Ns;
  ASSERT_TRUE(Ns.Ready());
  TgtdOptions Options = net_test::ChapOptions(C);
  TgtdPeer Target(Ns, Options);
  ASSERT_TRUE(Target.Ready());

  tarnwick_test::IbftBench Bench;
  IScsiAttemptRecord *Attempt = Bench.AddAttempt(1, Bench.AddNic(0), Options.Target);
  IScsiSessionConfigData &S = Attempt->SessionConfigData;
  S.InitiatorIpAddress = tarnwick_test::V4(192, 0, 2, 2);
  S.InitiatorGateway = tarnwick_test::V4(0, 0, 0, 0);
  S.TargetIpAddress = tarnwick_test::V4(192, 0, 2, 1);
  S.BootLun[1] = 1;  // the target's disk (LUN 0 is its controller)
  if (!C.User.empty()) {
    tarnwick_test::IbftBench::Chap(Attempt, C.TargetUser.empty() ? IScsiChapOneWay : IScsiChapMutual, C.User,
                                   C.Secret, C.TargetUser, C.TargetSecret);
  }
  IScsiInstallIbft();
  std::string Error;
  ASSERT_TRUE(Bench.Acpi->Dump(Bench.Dir.string(), Error)) << Error;
  IbftCheckResult R = tarnwick_test::RunIbftChecker(Bench.Dir.string());
  ASSERT_EQ(R.Status, 0) << R.Faults;

  std::string Url = UrlOf(R);
  net_test::Outcome Inquiry = Ns.Run({"iscsi-inq", "-i", R.Field("initiator.name"), Url}, 20000);
  EXPECT_EQ(Inquiry.Code, 0) << Url << "\n" << Inquiry.Out << Inquiry.Err;
  // The disk answered the inquiry.
  EXPECT_TRUE(Inquiry.Has("Peripheral Device Type")) << Inquiry.Out;
}

INSTANTIATE_TEST_SUITE_P(
    Chap, IbftTgtd,
    ::testing::Values(TableCase{"none", "", "", "", ""},
                      TableCase{"one_way", "alice", "secret-123456", "", ""},
                      TableCase{"mutual", "alice", "secret-123456", "target", "target-secret12"}),
    [](const ::testing::TestParamInfo<TableCase> &Info) { return std::string(Info.param.What); });

}  // namespace
