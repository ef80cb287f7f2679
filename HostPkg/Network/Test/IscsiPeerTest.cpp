// The harness's tgtd with libiscsi's tools as the third-party initiator (with and
// without CHAP), and the TCP stand-in logging in to it from a bound station address.
#include <HostDevices/DevicePathServices.h>
#include <HostPlatform/Platform.h>
#include <NetworkNamespace.h>
#include <TcpService.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "EnterNamespace.h"
#include "TgtdPeer.h"

namespace {

using net_test::NetworkNamespace;
using net_test::TgtdOptions;
using net_test::TgtdPeer;

struct LoginCase {
  const char *What;
  std::string User, Secret, TargetUser, TargetSecret;  // the target's accounts
  std::string Credentials, Query;                      // what the initiator gives
  bool LogsIn;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the struct's raw bytes.
void PrintTo(const LoginCase &C, std::ostream *Out) {
  *Out << C.What;
}

class LibiscsiLogin : public ::testing::TestWithParam<LoginCase> {};

TEST_P(LibiscsiLogin, AgainstTgtd) {
  NET_TEST_REQUIRE_NAMESPACES();
  const LoginCase &C = GetParam();
  NetworkNamespace Ns;
  ASSERT_TRUE(Ns.Ready());
  TgtdOptions Options = net_test::ChapOptions(C);
  TgtdPeer Target(Ns, Options);
  ASSERT_TRUE(Target.Ready());
  net_test::Outcome Inquiry = Ns.Run({"iscsi-inq", Target.Url(C.Credentials) + C.Query}, 20000);
  // Only success or failure is compared, so a refused login passes with whatever non-zero code the
  // tool exits with.
  EXPECT_EQ(Inquiry.Code == 0, C.LogsIn) << Inquiry.Out << Inquiry.Err;
  // A case that must not log in has no session to read a capacity from.
  if (C.LogsIn) {
    net_test::Outcome Capacity = Ns.Run({"iscsi-readcapacity16", Target.Url(C.Credentials) + C.Query}, 20000);
    EXPECT_EQ(Capacity.Code, 0) << Capacity.Err;
    EXPECT_TRUE(Capacity.Has("67108864")) << Capacity.Out;  // 64 MiB
  }
}

INSTANTIATE_TEST_SUITE_P(
    Chap, LibiscsiLogin,
    ::testing::Values(
        LoginCase{"none", "", "", "", "", "", "", true},
        LoginCase{"one-way", "alice", "secret-1234", "", "", "alice%secret-1234", "", true},
        LoginCase{"one-way, wrong secret", "alice", "secret-1234", "", "", "alice%wrong-5678", "", false},
        LoginCase{"mutual", "alice", "secret-1234", "target", "target-secret1", "alice%secret-1234",
                  "?target_user=target&target_password=target-secret1", true},
        LoginCase{"mutual, wrong target secret", "alice", "secret-1234", "target", "target-secret1",
                  "alice%secret-1234", "?target_user=target&target_password=other-secret9", false}),
    [](const ::testing::TestParamInfo<LoginCase> &Info) {
      std::string Name;
      // Test names may hold only letters, digits and underscores, so "one-way, wrong secret"
      // becomes "one_way__wrong_secret". The cast matters because isalnum is undefined for
      // negative values.
      for (const char *P = Info.param.What; *P != 0; P++) Name += isalnum((unsigned char)*P) ? *P : '_';
      return Name;
    });

// An iSCSI login request straight into the operational stage, asking for full feature:
// enough for tgtd to make a session, whose I_T nexus shows the initiator's address.
std::vector<uint8_t> LoginRequest(const std::string &Target) {
  std::string Text = "InitiatorName=iqn.2026-01.test.zorn:initiator";
  // Each key=value pair ends with a zero byte, which has to be pushed separately because appending
  // a C string stops before its terminator.
  Text.push_back(0);
  Text += "TargetName=" + Target;
  Text.push_back(0);
  Text += "SessionType=Normal";
  Text.push_back(0);
  Text += "HeaderDigest=None";
  Text.push_back(0);
  Text += "DataDigest=None";
  Text.push_back(0);
  // The 48-byte basic header. Fields not set below stay zero, including the session handle in
  // bytes 14 and 15, which asks for a new session.
  std::vector<uint8_t> Pdu(48, 0);
  Pdu[0] = 0x43;               // immediate, login request
  Pdu[1] = 0x80 | 1 << 2 | 3;  // transit, operational stage to full feature
  // The data segment length, 24 bits with the high byte first. It counts the text without the
  // padding added below.
  Pdu[5] = (uint8_t)(Text.size() >> 16), Pdu[6] = (uint8_t)(Text.size() >> 8), Pdu[7] = (uint8_t)Text.size();
  const uint8_t Isid[6] = {0x80, 0x5A, 0x4F, 0x52, 0x4E, 0x01};
  memcpy(&Pdu[8], Isid, 6);
  Pdu.insert(Pdu.end(), Text.begin(), Text.end());
  // Pads to a multiple of four, as iSCSI requires: 149 bytes would give (149 + 3) / 4 * 4 = 152.
  Pdu.resize((Pdu.size() + 3) / 4 * 4, 0);
  return Pdu;
}

bool WaitFor(EFI_BOOT_SERVICES *Bs, EFI_EVENT Event) {
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < Deadline) {
    // A successful check also clears the signal, which lets the caller use the same event for its
    // next token.
    if (Bs->CheckEvent(Event) == EFI_SUCCESS) return true;
    Bs->Stall(1000);
  }
  return false;
}

TEST(TcpStandInLogin, TgtdSeesTheBoundStationAddress) {
  NET_TEST_REQUIRE_NAMESPACES();
  net_test::NamespaceOptions NsOptions;
  // The target is reached at the first address, so seeing the second one as the initiator shows
  // that the child's bind took effect.
  NsOptions.Addresses = {"192.0.2.1/24", "192.0.2.3/24"};
  NetworkNamespace Ns(NsOptions);
  ASSERT_TRUE(Ns.Ready());
  TgtdPeer Target(Ns);
  ASSERT_TRUE(Target.Ready());
  {
    // Declared first in this block, so it is destroyed last: the service and platform go while the
    // thread is still in the namespace, and the thread leaves before Target and Ns are torn down.
    net_test::EnterNamespace Inside(Ns.Name());
    ASSERT_TRUE(Inside.Entered());
    host::PlatformConfig Config;
    // Replies come from a separate process in real time.
    Config.VirtualClock = false;
    host::Platform P(Config);
    EFI_BOOT_SERVICES *Bs = P.BootServices();
    // Installing a protocol stores the pointer and not a copy, so Path has to stay in scope while
    // the controller is in use.
    std::vector<uint8_t> Path = host_devices::DevicePathBuilder().PciRoot(0).Pci(3, 0).Path();
    EFI_HANDLE Controller = nullptr;
    ASSERT_EQ(
        Bs->InstallMultipleProtocolInterfaces(&Controller, &gEfiDevicePathProtocolGuid, Path.data(), nullptr),
        EFI_SUCCESS);
    host_network::TcpService Service(P, Controller);
    ASSERT_EQ(Service.Install(), EFI_SUCCESS);
    EFI_HANDLE Child = nullptr;
    ASSERT_EQ(Service.CreateChild(&Child), EFI_SUCCESS);
    EFI_TCP4_PROTOCOL *Tcp = nullptr;
    ASSERT_EQ(Bs->HandleProtocol(Child, &gEfiTcp4ProtocolGuid, (VOID **)&Tcp), EFI_SUCCESS);
    EFI_TCP4_CONFIG_DATA Data{};
    Data.TimeToLive = 64;
    Data.AccessPoint = {FALSE, {{192, 0, 2, 3}}, {{255, 255, 255, 0}}, 0, {{192, 0, 2, 1}}, 3260, TRUE};
    ASSERT_EQ(Tcp->Configure(Tcp, &Data), EFI_SUCCESS);
    EFI_EVENT Event = nullptr;
    Bs->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &Event);
    EFI_TCP4_CONNECTION_TOKEN Connect{{Event, EFI_NOT_READY}};
    ASSERT_EQ(Tcp->Connect(Tcp, &Connect), EFI_SUCCESS);
    ASSERT_TRUE(WaitFor(Bs, Event));
    ASSERT_EQ(Connect.CompletionToken.Status, EFI_SUCCESS);

    std::vector<uint8_t> Pdu = LoginRequest(Target.Options().Target);
    // One pushed fragment holding the whole request. Tx and Pdu must stay alive until the token
    // completes, as the token only points to them.
    EFI_TCP4_TRANSMIT_DATA Tx{TRUE, FALSE, (UINT32)Pdu.size(), 1, {{(UINT32)Pdu.size(), Pdu.data()}}};
    EFI_TCP4_IO_TOKEN Send{{Event, EFI_NOT_READY}, {}};
    Send.Packet.TxData = &Tx;
    ASSERT_EQ(Tcp->Transmit(Tcp, &Send), EFI_SUCCESS);
    ASSERT_TRUE(WaitFor(Bs, Event));
    ASSERT_EQ(Send.CompletionToken.Status, EFI_SUCCESS);
    std::vector<uint8_t> Reply;
    // TCP keeps no message boundaries, so the 48-byte reply header may come in pieces, say 20
    // bytes and then 28. On completion DataLength holds what really arrived, and only that much is
    // appended.
    while (Reply.size() < 48) {
      uint8_t Buffer[512];
      EFI_TCP4_RECEIVE_DATA Rx{FALSE, sizeof(Buffer), 1, {{sizeof(Buffer), Buffer}}};
      EFI_TCP4_IO_TOKEN Receive{{Event, EFI_NOT_READY}, {}};
      Receive.Packet.RxData = &Rx;
      ASSERT_EQ(Tcp->Receive(Tcp, &Receive), EFI_SUCCESS);
      ASSERT_TRUE(WaitFor(Bs, Event));
      ASSERT_EQ(Receive.CompletionToken.Status, EFI_SUCCESS);
      Reply.insert(Reply.end(), Buffer, Buffer + Rx.DataLength);
    }
    // The mask drops the top two bits of the first byte and leaves the opcode.
    EXPECT_EQ(Reply[0] & 0x3F, 0x23);  // login response
    EXPECT_EQ(Reply[36], 0) << "status class";
    EXPECT_EQ(Reply[37], 0) << "status detail";
    // Asked while the connection is still open, because the target lists the initiator's address
    // only for a live session.
    std::string Shown = Target.Show();
    EXPECT_NE(Shown.find("IP Address: 192.0.2.3"), std::string::npos) << Shown;
    EXPECT_NE(Shown.find("iqn.2026-01.test.zorn:initiator"), std::string::npos) << Shown;
    // TRUE asks for an abort instead of an orderly shutdown, so no closing exchange with the
    // target is needed before the child is destroyed.
    EFI_TCP4_CLOSE_TOKEN Close{{Event, EFI_NOT_READY}, TRUE};
    EXPECT_EQ(Tcp->Close(Tcp, &Close), EFI_SUCCESS);
    Service.DestroyChild(Child);
  }
}

}  // namespace
