// The driver under zorn-host (host and efi builds) logs in to tgtd in the test's namespace
// with an attempt from the variable store; the iBFT that --dump-acpi writes passes the
// checker, and a third-party initiator (iscsi-inq) logs in to tgtd with the address,
// port, names, LUN and CHAP values read from it.
#include <NetworkNamespace.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../IScsiIbftChecker.h"
#include "IScsiAttempt.h"
#include "TgtdPeer.h"

namespace {

namespace fs = std::filesystem;
using net_test::NetworkNamespace;
using net_test::TgtdOptions;
using net_test::TgtdPeer;
using tarnwick_test::IbftCheckResult;
using Bytes = std::vector<uint8_t>;

struct Flavour {
  std::string Name, Driver, Probe;
};

void PrintTo(const Flavour &F, std::ostream *Out) {
  *Out << F.Name;
}

// The driver image lies three levels above its probe (NetworkPkg/Tarnwick/Test/Probe).
std::string DriverBeside(const std::string &Probe, const char *Name) {
  return (fs::path(Probe).parent_path().parent_path().parent_path() / Name).string();
}

std::vector<Flavour> Flavours() {
  std::vector<Flavour> List = {
      {"host", DriverBeside(HOST_TARNWICK_PROBE, "Tarnwick.so"), HOST_TARNWICK_PROBE}};
  const char *Required = getenv("ZORN_REQUIRE_EFI_IMAGES");
  if (fs::exists(EFI_TARNWICK_PROBE) || (Required != nullptr && std::string(Required) == "1"))
    List.push_back({"efi", DriverBeside(EFI_TARNWICK_PROBE, "Tarnwick.efi"), EFI_TARNWICK_PROBE});
  return List;
}

struct ChapCase {
  const char *Name;
  std::string User, Secret, TargetUser, TargetSecret;
};

void PrintTo(const ChapCase &C, std::ostream *Out) {
  *Out << C.Name;
}

const ChapCase kChapCases[] = {
    {"OneWay", "alice", "secret-123456", "", ""},
    {"Mutual", "alice", "secret-123456", "target", "target-secret12"},
};

// zorn-host's variable file (--var-file): a header line, then per variable its GUID in
// memory layout, attributes, name length (characters), data size, UCS-2 name and data.
void WriteVariables(const fs::path &Path,
                    const std::vector<std::tuple<EFI_GUID, std::u16string, Bytes>> &Vars) {
  std::string Out = "ZVARS01\n";
  for (const auto &[Guid, Name, Data] : Vars) {
    uint32_t Header[3] = {kIScsiVariableAttributes, (uint32_t)Name.size(), (uint32_t)Data.size()};
    Out.append((const char *)&Guid, sizeof(Guid));
    Out.append((const char *)Header, sizeof(Header));
    Out.append((const char *)Name.data(), Name.size() * 2);
    Out.append((const char *)Data.data(), Data.size());
  }
  std::ofstream(Path, std::ios::binary | std::ios::trunc) << Out;
}

// Attempt 1 for zorn-host's first controller (MAC 02:00:00:00:00:01) from 192.0.2.2/24 to
// LUN 1 of the target, with the case's CHAP settings.
Bytes AttemptRecord(const TgtdOptions &Target, const ChapCase &C) {
  IScsiAttemptRecord R;
  IScsiDefaultAttempt(1, &R);
  R.InUse = TRUE;
  strcpy(R.MacText, "02:00:00:00:00:01");
  IScsiSessionConfigData &S = R.SessionConfigData;
  S.Enabled = IScsiModeEnabled;
  S.IpMode = IScsiIpMode4;
  S.InitiatorIpAddress.v4 = {{192, 0, 2, 2}};
  S.InitiatorNetmask = {{255, 255, 255, 0}};
  S.TargetIpAddress.v4 = {{192, 0, 2, 1}};
  strncpy(S.TargetName, Target.Target.c_str(), sizeof(S.TargetName) - 1);
  S.BootLun[1] = 1;
  S.TargetTcpPort = 3260;
  S.ConnectTimeout = 3000;
  // The form's default session id: the random-number type with the MAC's last bytes.
  const UINT8 Isid[6] = {0x80, 0x00, 0x00, 0x00, 0x00, 0x01};
  memcpy(S.Isid, Isid, sizeof(Isid));
  R.AuthenticationType = IScsiAuthChap;
  IScsiChapSettings &Chap = R.AuthConfigData;
  Chap.CHAPType = C.TargetUser.empty() ? IScsiChapOneWay : IScsiChapMutual;
  strncpy(Chap.CHAPName, C.User.c_str(), sizeof(Chap.CHAPName) - 1);
  strncpy(Chap.CHAPSecret, C.Secret.c_str(), sizeof(Chap.CHAPSecret) - 1);
  strncpy(Chap.ReverseCHAPName, C.TargetUser.c_str(), sizeof(Chap.ReverseCHAPName) - 1);
  strncpy(Chap.ReverseCHAPSecret, C.TargetSecret.c_str(), sizeof(Chap.ReverseCHAPSecret) - 1);
  return Bytes((const uint8_t *)&R, (const uint8_t *)&R + sizeof(R));
}

// The iscsi:// URL of a table's first pair, with its CHAP values.
std::string UrlOf(const IbftCheckResult &R) {
  auto F = [&](const std::string &Key) { return R.Field("pairs.0.target." + Key); };
  std::string Url = "iscsi://";
  if (F("chap_type") != "0") Url += F("chap_name") + "%" + F("chap_secret") + "@";
  Url += F("address") + ":" + F("port") + "/" + F("name") + "/" + F("lun_number");
  if (F("chap_type") == "2")
    Url += "?target_user=" + F("reverse_chap_name") + "&target_password=" + F("reverse_chap_secret");
  return Url;
}

class IbftFromDriver : public ::testing::TestWithParam<std::tuple<Flavour, ChapCase>> {};

TEST_P(IbftFromDriver, DumpedTableLogsInAThirdPartyInitiator) {
  NET_TEST_REQUIRE_NAMESPACES();
  const auto &[F, C] = GetParam();
  NetworkNamespace Ns;
  ASSERT_TRUE(Ns.Ready());
  TgtdOptions Options = net_test::ChapOptions(C);
  TgtdPeer Target(Ns, Options);
  ASSERT_TRUE(Target.Ready());

  const std::string Initiator = "iqn.2026-01.org.zorn:boot-initiator";
  Bytes Name(Initiator.begin(), Initiator.end());
  Name.push_back(0);
  fs::path Vars = Ns.Dir() / "vars", Acpi = Ns.Dir() / "acpi";
  fs::create_directories(Acpi);
  WriteVariables(Vars, {{gEfiIScsiInitiatorNameProtocolGuid, u"I_NAME", Name},
                        {gIScsiConfigGuid, u"InitialAttemptOrder", Bytes{1, 2, 3, 4, 5, 6, 7, 8}},
                        {gIScsiConfigGuid, u"AttemptOrder", Bytes{1}},
                        {gEfiIScsiInitiatorNameProtocolGuid, u"Attempt 1", AttemptRecord(Options, C)}});
  net_test::Outcome Run = Ns.Run({ZORN_HOST, "--net", "tap=" + Ns.Tap(), "--clock", "real", "--var-file",
                                  Vars.string(), "--driver", F.Driver, "--dump-acpi", Acpi.string(),
                                  "--debug", "--load-options", "TarnwickProbe.efi md5 -", F.Probe},
                                 60000);
  EXPECT_EQ(Run.Code, 0) << Run.Err;
  IbftCheckResult R = tarnwick_test::RunIbftChecker(Acpi.string());
  ASSERT_EQ(R.Status, 0) << R.Faults;
  EXPECT_EQ(R.Field("initiator.name"), Initiator);
  EXPECT_EQ(R.Field("pairs.0.nic.address"), "192.0.2.2");
  EXPECT_EQ(R.Field("pairs.0.nic.mac"), "02:00:00:00:00:01");
  EXPECT_EQ(R.Field("pairs.0.nic.flags"), "7");
  EXPECT_EQ(R.Field("pairs.0.target.flags"), "3");
  EXPECT_EQ(R.Field("pairs.0.target.chap_type"), C.TargetUser.empty() ? "1" : "2");

  std::string Url = UrlOf(R);
  net_test::Outcome Inquiry = Ns.Run({"iscsi-inq", "-i", R.Field("initiator.name"), Url}, 20000);
  EXPECT_EQ(Inquiry.Code, 0) << Url << "\n" << Inquiry.Out << Inquiry.Err;
  EXPECT_TRUE(Inquiry.Has("Peripheral Device Type")) << Inquiry.Out;
}

INSTANTIATE_TEST_SUITE_P(Tgtd, IbftFromDriver,
                         ::testing::Combine(::testing::ValuesIn(Flavours()), ::testing::ValuesIn(kChapCases)),
                         [](const auto &Info) {
                           return std::get<0>(Info.param).Name + "_" + std::get<1>(Info.param).Name;
                         });

}  // namespace
