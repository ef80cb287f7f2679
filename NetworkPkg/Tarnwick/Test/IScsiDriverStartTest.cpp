// Start's attempt walk against scripted logins (a scripted target for the redirection):
// which attempts log in, the one retry of a target not ready (after 3 s of the virtual
// clock) and of a redirection (at once), and the stored attempt a redirection leaves.
#include <gtest/gtest.h>

#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiLib/Services.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "IScsiDriver.h"
#include "IScsiLogin.h"
#include "IScsiScriptedTarget.h"
#include "TarnwickFixture.h"

namespace {

using namespace tarnwick_test;

// A login answer: a status, kRedirect for a target that redirects to 192.0.2.3:3261, or
// kIpv6Station for a login over IPv6 that learns the station address 2001:db8::2/64 with
// the gateway fe80::1, as a session over TCPv6 does.
constexpr EFI_STATUS kRedirect = 1;
constexpr EFI_STATUS kIpv6Station = 2;
const EFI_IPv6_ADDRESS kStation6 = {{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
const EFI_IPv6_ADDRESS kGateway6 = {{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};

struct Call {
  int Attempt;
  uint64_t At;
  uint16_t Port;
};

struct Script {
  host::Platform *P = nullptr;
  std::deque<std::pair<int, EFI_STATUS>> Answers;  // attempt index, answer
  std::vector<Call> Calls;
} gScript;

Bytes Keys(const std::vector<std::string> &Pairs) {
  Bytes Out;
  for (const std::string &P : Pairs) {
    Out.insert(Out.end(), P.begin(), P.end());
    Out.push_back(0);
  }
  return Out;
}

// The scripted target's redirecting login response.
EFI_STATUS RedirectingTarget(IScsiDriverSession *S) {
  ScriptedTarget Target;
  Pdu P(kIScsiOpLoginRsp, 0, 1);
  P.U32(28, 1).U32(32, 16).U8(36, 1).Data(Keys({"TargetAddress=192.0.2.3:3261"}));
  Target.Queue = P.B;
  IScsiConnection Conn{};
  Conn.Transport = {ScriptedTarget::Send, ScriptedTarget::Receive, &Target};
  Conn.MaxSendSegmentLength = 8192;
  gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Conn.TimeoutEvent);
  IScsiLoginState Login;
  IScsiLoginInit(&Login, &S->Attempt, S->InitiatorName, 1, 10000000);
  EFI_STATUS Status = IScsiLoginConnection(&S->State, &Conn, &Login, &S->Attempt);
  gBS->CloseEvent(Conn.TimeoutEvent);
  return Status;
}

EFI_STATUS ScriptedLogin(IScsiDriverData *, IScsiDriverSession *S) {
  int Index = S->Attempt.AttemptConfigIndex;
  gScript.Calls.push_back({Index, gScript.P->Now(), S->Attempt.SessionConfigData.TargetTcpPort});
  if (gScript.Answers.empty() || gScript.Answers.front().first != Index) return EFI_DEVICE_ERROR;
  EFI_STATUS Answer = gScript.Answers.front().second;
  gScript.Answers.pop_front();
  if (Answer == kIpv6Station) {
    IScsiSessionConfigData &C = S->Attempt.SessionConfigData;
    C.InitiatorIpAddress.v6 = kStation6;
    C.PrefixLength = 64;
    C.InitiatorGateway.v6 = kGateway6;
    return EFI_SUCCESS;
  }
  return Answer == kRedirect ? RedirectingTarget(S) : Answer;
}

class IScsiAttemptWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    gScript = Script();
    gScript.P = Platform.P.get();
    gIScsiLogin = ScriptedLogin;
    mPrivate->ActiveNicIndex = 1;
    strcpy(mPrivate->InitiatorName, "iqn.2026-01.test:initiator");
    IScsiPassThruInit(&Data);
    Data.IpVersion = 4;
  }
  void TearDown() override {
    IScsiFreeDriverSession(Data.Session);
    gIScsiLogin = IScsiDefaultLogin;
  }
  IScsiAttemptRecord *Add(int Index, uint8_t Mode = IScsiModeEnabled, uint8_t Nic = 1) {
    auto *A = static_cast<IScsiAttemptRecord *>(PoolAllocZeroed(sizeof(IScsiAttemptRecord)));
    IScsiDefaultAttempt((UINT8)Index, A);
    A->NicIndex = Nic;
    A->InUse = TRUE;
    A->SessionConfigData.Enabled = Mode;
    A->SessionConfigData.IpMode = IScsiIpMode4;
    A->SessionConfigData.TargetIpAddress.v4 = {{192, 0, 2, 1}};
    ListAppend(&mPrivate->AttemptList, &A->Link);
    if (Mode == IScsiModeEnabledForMpio) mPrivate->MultipathOn = TRUE;
    return A;
  }
  // "Attempt 1" as stored; empty (with a failure) when it is missing or of another size.
  zorn::PoolPtr<IScsiAttemptRecord> StoredAttempt1() {
    zorn::PoolPtr<IScsiAttemptRecord> Stored;
    UINTN Size = 0;
    EXPECT_EQ(ReadVariableAlloc(u"Attempt 1", &gEfiIScsiInitiatorNameProtocolGuid,
                                reinterpret_cast<VOID **>(Stored.out()), &Size),
              EFI_SUCCESS);
    EXPECT_EQ(Size, sizeof(IScsiAttemptRecord));
    if (Size != sizeof(IScsiAttemptRecord)) Stored = zorn::PoolPtr<IScsiAttemptRecord>();
    return Stored;
  }
  std::vector<int> CalledAttempts() const {
    std::vector<int> Out;
    for (const Call &C : gScript.Calls) Out.push_back(C.Attempt);
    return Out;
  }
  TarnwickPlatform Platform;
  IScsiDriverData Data{};
};

struct WalkCase {
  const char *Name;
  std::vector<std::pair<int, EFI_STATUS>> Answers;
  std::vector<int> Called;
  int Selected;  // 0: none
  bool Waited;   // 3 s between the first two calls
};

class IScsiAttemptWalkTable : public IScsiAttemptWalk, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(IScsiAttemptWalkTable, LogsInWithTheRetriesOfEachAnswer) {
  const WalkCase &C = GetParam();
  Add(1);
  Add(2);
  Add(3, IScsiModeEnabled, 2);      // another controller's
  Add(4, IScsiModeDisabled);        // not enabled
  Add(5, IScsiModeEnabledForMpio);  // multipath attempts are not tried with multipath off
  mPrivate->MultipathOn = FALSE;
  gScript.Answers.assign(C.Answers.begin(), C.Answers.end());
  UINT8 Selected = 0;
  EFI_STATUS Status = IScsiLoginAttempts(&Data, &Selected);
  EXPECT_EQ(CalledAttempts(), C.Called);
  EXPECT_EQ(Selected, C.Selected);
  EXPECT_EQ(Status, C.Selected != 0 ? EFI_SUCCESS : EFI_NOT_FOUND);
  EXPECT_EQ(Data.Session != nullptr, C.Selected != 0);
  if (Data.Session != nullptr) EXPECT_EQ(Data.Session->Attempt.AttemptConfigIndex, C.Selected);
  ASSERT_GE(gScript.Calls.size(), 2u);
  uint64_t Gap = gScript.Calls[1].At - gScript.Calls[0].At;
  if (C.Waited) {
    EXPECT_GE(Gap, 30000000u);
    EXPECT_LT(Gap, 31000000u);
  } else {
    EXPECT_LT(Gap, 10000000u);
  }
}

const WalkCase kWalks[] = {
    {"NotReadyRetriedAfterThreeSeconds",
     {{1, EFI_NOT_READY}, {1, EFI_SUCCESS}},
     {1, 1, 2},  // both attempts of the controller log in; the first keeps the session
     1,
     true},
    {"NotReadyTwiceMovesOn", {{1, EFI_NOT_READY}, {1, EFI_NOT_READY}, {2, EFI_SUCCESS}}, {1, 1, 2}, 2, true},
    {"MediaChangedRetriedAtOnce", {{1, kRedirect}, {1, EFI_SUCCESS}, {2, EFI_SUCCESS}}, {1, 1, 2}, 1, false},
    {"MediaChangedTwiceMovesOn", {{1, kRedirect}, {1, kRedirect}, {2, EFI_SUCCESS}}, {1, 1, 2}, 2, false},
    {"OtherErrorMovesOnWithoutRetry", {{1, EFI_PROTOCOL_ERROR}, {2, EFI_TIMEOUT}}, {1, 2}, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Table, IScsiAttemptWalkTable, ::testing::ValuesIn(kWalks),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// The retry after a redirection goes to the new portal; the stored attempt keeps the one
// it had and is not marked redirected.
TEST_F(IScsiAttemptWalk, RedirectionStaysWithTheSession) {
  Add(1);
  gScript.Answers = {{1, kRedirect}, {1, EFI_SUCCESS}};
  UINT8 Selected = 0;
  ASSERT_EQ(IScsiLoginAttempts(&Data, &Selected), EFI_SUCCESS);
  ASSERT_EQ(gScript.Calls.size(), 2u);
  EXPECT_EQ(gScript.Calls[0].Port, 3260);
  EXPECT_EQ(gScript.Calls[1].Port, 3261);
  ASSERT_NE(Data.Session, nullptr);
  EXPECT_EQ(Data.Session->Attempt.SessionConfigData.TargetIpAddress.v4.Addr[3], 3);
  zorn::PoolPtr<IScsiAttemptRecord> Stored = StoredAttempt1();
  ASSERT_TRUE(Stored);
  IScsiAttemptRecord *Record = Stored.get();
  EXPECT_EQ(Record->SessionConfigData.TargetTcpPort, 3260);
  EXPECT_EQ(Record->SessionConfigData.TargetIpAddress.v4.Addr[3], 1);
  EXPECT_FALSE(Record->SessionConfigData.Redirected);
  EXPECT_TRUE(Record->LoggedIn);
  EXPECT_TRUE(Record->InIbft);
}

// What a login over IPv6 learned of its connection (station address, prefix, gateway) is
// what the boot table describes: it reaches the loaded attempt and the stored one.
TEST_F(IScsiAttemptWalk, Ipv6StationDetailsReachTheAttempt) {
  IScsiAttemptRecord *A = Add(1);
  A->SessionConfigData.IpMode = IScsiIpMode6;
  A->SessionConfigData.TargetIpAddress = {};
  A->SessionConfigData.TargetIpAddress.v6.Addr[0] = 0x20;
  Data.IpVersion = 6;
  gScript.Answers = {{1, kIpv6Station}};
  UINT8 Selected = 0;
  ASSERT_EQ(IScsiLoginAttempts(&Data, &Selected), EFI_SUCCESS);
  EXPECT_EQ(Selected, 1);
  zorn::PoolPtr<IScsiAttemptRecord> Stored = StoredAttempt1();
  ASSERT_TRUE(Stored);
  for (IScsiAttemptRecord *Record : {A, Stored.get()}) {
    const IScsiSessionConfigData &C = Record->SessionConfigData;
    EXPECT_EQ(memcmp(&C.InitiatorIpAddress.v6, &kStation6, 16), 0);
    EXPECT_EQ(C.PrefixLength, 64);
    EXPECT_EQ(memcmp(&C.InitiatorGateway.v6, &kGateway6, 16), 0);
    EXPECT_TRUE(Record->InIbft);
  }
}

// With multipath on only the multipath attempts are tried and the first success ends
// the walk.
TEST_F(IScsiAttemptWalk, MultipathStopsAtTheFirstSession) {
  Add(1);
  Add(2, IScsiModeEnabledForMpio);
  Add(3, IScsiModeEnabledForMpio);
  gScript.Answers = {{2, EFI_SUCCESS}, {3, EFI_SUCCESS}};
  UINT8 Selected = 0;
  ASSERT_EQ(IScsiLoginAttempts(&Data, &Selected), EFI_SUCCESS);
  EXPECT_EQ(CalledAttempts(), (std::vector<int>{2}));
  EXPECT_EQ(Selected, 2);
  EXPECT_TRUE(IScsiFindAttemptByIndex(2)->LoggedIn);
  EXPECT_FALSE(IScsiFindAttemptByIndex(3)->LoggedIn);
}

}  // namespace
