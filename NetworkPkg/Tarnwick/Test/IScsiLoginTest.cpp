// The login phase against a scripted target: the requests by stage, the negotiation table,
// continued responses, redirection, and hostile responses that must end the login with a
// clear status in bounded time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "IScsiLogin.h"
#include "IScsiScriptedTarget.h"
#include "TarnwickFixture.h"

namespace {

using namespace tarnwick_test;

// Shared by the session and the scripted responses, so both sides of the login carry the same id.
constexpr uint8_t kIsid[6] = {0x80, 1, 2, 3, 4, 5};

// Login text is a run of key=value pairs, each closed by a NUL: "X=1" becomes four bytes. The last
// pair has its NUL as well.
Bytes Keys(const std::vector<std::string> &Pairs) {
  Bytes Out;
  for (const std::string &P : Pairs) {
    Out.insert(Out.end(), P.begin(), P.end());
    Out.push_back(0);
  }
  return Out;
}

// A login response: flags, StatSN, then ExpCmdSN 1 and MaxCmdSN 16.
Pdu LoginResponse(uint8_t Flags, uint32_t StatSN, const Bytes &Data, uint8_t Class = 0) {
  Pdu P(kIScsiOpLoginRsp, Flags, 1);
  memcpy(&P.B[8], kIsid, 6);
  P.U32(24, StatSN).U32(28, 1).U32(32, 16).U8(36, Class);
  // Without data the response stays a bare header, which the cases about claimed lengths and
  // missing redirect data rely on.
  if (!Data.empty()) P.Data(Data);
  return P;
}

const std::vector<std::string> kSecurityReply = {"TargetPortalGroupTag=1", "AuthMethod=None"};
// Returns a new list at each call, so a test can change, add or remove pairs without touching
// another. Some values lie below what the initiator offers, such as a burst of 131072 against
// 262144, which makes the negotiated result visible.
std::vector<std::string> OperationalReply() {
  return {"HeaderDigest=None",     "DataDigest=None",        "ErrorRecoveryLevel=0",
          "InitialR2T=No",         "ImmediateData=Yes",      "MaxRecvDataSegmentLength=8192",
          "MaxBurstLength=131072", "FirstBurstLength=65536", "MaxConnections=1",
          "DefaultTime2Wait=2",    "DefaultTime2Retain=0",   "MaxOutstandingR2T=1",
          "TargetAlias=disk"};
}

// A test queues the target's responses first and then calls Run(), which drives the whole login in
// one call: requests collect in Target.Sent, and responses are taken from Target.Queue. Results
// are read from Session, Conn and Attempt afterwards. Members are public because the scripts of
// the hostile cases work on the fixture from outside.
class IScsiLoginTest : public ::testing::Test {
 public:
  void SetUp() override {
    IScsiDefaultAttempt(1, &Attempt);
    strcpy(Attempt.SessionConfigData.TargetName, "iqn.2001-04.a.b:disk1");
    Attempt.AuthenticationType = IScsiAuthNone;
    Attempt.SessionConfigData.TargetTcpPort = 3260;
    Attempt.SessionConfigData.IpMode = IScsiIpMode4;
    // The connection talks to the scripted target through two callbacks and a pointer to it, so no
    // network is involved.
    Conn.Transport = {ScriptedTarget::Send, ScriptedTarget::Receive, &Target};
    Conn.MaxSendSegmentLength = 8192;
    ASSERT_EQ(gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Conn.TimeoutEvent), EFI_SUCCESS);
    IScsiSessionDefaults(&Session);
    // Copied after the defaults are set, so they cannot overwrite it.
    memcpy(Session.Isid, kIsid, 6);
    // Event times are in units of 100 ns, so 10000000 is the one second that bounds a receive in
    // the hostile cases.
    IScsiLoginInit(&Login, &Attempt, "iqn.2026-01.test:initiator", 1, 10000000);
  }
  void TearDown() override { gBS->CloseEvent(Conn.TimeoutEvent); }
  // The queue is a plain byte stream: responses lie end to end, and the login has to find the
  // boundaries from the lengths in the headers.
  void Queue(const Pdu &P) { Target.Queue.insert(Target.Queue.end(), P.B.begin(), P.B.end()); }
  // 0x81 asks to move on from stage 0, security, to stage 1, operational. Its StatSN of 0 makes 1
  // the next one expected, which QueueOperational uses.
  void QueueSecurity() { Queue(LoginResponse(0x81, 0, Keys(kSecurityReply))); }
  void QueueOperational(const std::vector<std::string> &Reply) {
    // 0x87 is the transit bit, current stage 1 and next stage 3, full feature: 0x80 + (1 << 2) +
    // 3.
    Pdu P = LoginResponse(0x87, 1, Keys(Reply));
    P.B[14] = 0;
    P.B[15] = 5;  // TSIH
    Queue(P);
  }
  EFI_STATUS Run() { return IScsiLoginConnection(&Session, &Conn, &Login, &Attempt); }
  // The keys of an initiator request.
  static std::vector<std::string> RequestKeys(const Bytes &Request) {
    std::vector<std::string> Out;
    std::string Current;
    // Text starts after the 48 byte header. The length in bytes 5 to 7 leaves out the padding, so
    // pad bytes are not mistaken for empty keys.
    for (size_t I = 48; I < 48 + IScsiGet24(&Request[5]); I++) {
      if (Request[I] == 0) {
        Out.push_back(Current);
        Current.clear();
      } else {
        Current += (char)Request[I];
      }
    }
    return Out;
  }
  // Declared first, so the platform exists before the other members and is destroyed after them;
  // SetUp and TearDown both need its boot services.
  TarnwickPlatform Platform;
  ScriptedTarget Target;
  IScsiAttemptRecord Attempt{};
  IScsiConnection Conn{};
  IScsiSessionState Session{};
  IScsiLoginState Login{};
};

// Two responses lead through both stages, and exactly two requests are sent. The key lists are
// compared whole, so a change in order or in an offered value shows up here.
TEST_F(IScsiLoginTest, StagesInOrderToFullFeature) {
  QueueSecurity();
  QueueOperational(OperationalReply());
  ASSERT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(Session.State, kIScsiSessionLoggedIn);
  EXPECT_EQ(Session.Tsih, 5);
  EXPECT_EQ(Session.TargetPortalGroupTag, 1);
  // Each direction has its own limit: sending follows the value the target declared, receiving the
  // one the initiator declared.
  EXPECT_EQ(Conn.MaxSendSegmentLength, 8192u);
  EXPECT_EQ(Conn.MaxRecvSegmentLength, kIScsiMaxRecvDataSegment);
  // The responses carried StatSN 0 and 1, so 2 is expected next.
  EXPECT_EQ(Conn.ExpStatSN, 2u);
  // The smaller of offer and answer applies: 131072 of 262144 here, and 0 of 20 for the retain
  // time.
  EXPECT_EQ(Session.MaxBurstLength, 131072u);
  EXPECT_EQ(Session.DefaultTime2Retain, 0u);
  auto Sent = SplitSent(Target.Sent);
  ASSERT_EQ(Sent.size(), 2u);
  // Opcode 0x03 of a login request with the immediate bit 0x40.
  EXPECT_EQ(Sent[0][0], 0x43);
  EXPECT_EQ(Sent[0][1], 0x81);
  EXPECT_EQ(memcmp(&Sent[0][8], kIsid, 6), 0);
  EXPECT_EQ(IScsiGet24(&Sent[0][5]) % 4 == 0 || Sent[0].size() % 4 == 0, true);
  EXPECT_EQ(RequestKeys(Sent[0]),
            (std::vector<std::string>{"InitiatorName=iqn.2026-01.test:initiator", "SessionType=Normal",
                                      "TargetName=iqn.2001-04.a.b:disk1", "AuthMethod=None"}));
  EXPECT_EQ(Sent[1][1], 0x87);
  EXPECT_EQ(RequestKeys(Sent[1]),
            (std::vector<std::string>{"HeaderDigest=None", "DataDigest=None", "ErrorRecoveryLevel=0",
                                      "InitialR2T=No", "ImmediateData=Yes", "MaxRecvDataSegmentLength=65536",
                                      "MaxBurstLength=262144", "FirstBurstLength=65536", "MaxConnections=1",
                                      "DataPDUInOrder=Yes", "DataSequenceInOrder=Yes", "DefaultTime2Wait=2",
                                      "DefaultTime2Retain=20", "MaxOutstandingR2T=1"}));
}

// The target splits its operational reply after six keys. The initiator has to answer the first
// part with an empty request and use the keys only once the rest has come, which makes three
// requests instead of two.
TEST_F(IScsiLoginTest, ContinuedResponseIsGatheredAndProcessedOnce) {
  QueueSecurity();
  auto Reply = OperationalReply();
  std::vector<std::string> Half(Reply.begin(), Reply.begin() + 6), Rest(Reply.begin() + 6, Reply.end());
  // The continue bit 0x40 is set in place of the transit bit, with the stages unchanged. This part
  // takes StatSN 1, so the last one has 2.
  Queue(LoginResponse(0x40 | 0x04 | 0x03, 1, Keys(Half)));
  Pdu Last = LoginResponse(0x87, 2, Keys(Rest));
  Queue(Last);
  ASSERT_EQ(Run(), EFI_SUCCESS);
  auto Sent = SplitSent(Target.Sent);
  ASSERT_EQ(Sent.size(), 3u);
  EXPECT_EQ(IScsiGet24(&Sent[2][5]), 0u);  // the empty request that asks for the rest
  EXPECT_EQ(Conn.MaxSendSegmentLength, 8192u);
}

// One change to an otherwise good reply and the status it must lead to. Besides the two forms of
// Replace given below, "-Key" removes the key's pair.
struct OperationalCase {
  const char *Name;
  std::string Replace;  // "Key=Value" put in place of the key's pair, "+Key=Value" added
  EFI_STATUS Status;
};

class IScsiNegotiation : public IScsiLoginTest, public ::testing::WithParamInterface<OperationalCase> {};

TEST_P(IScsiNegotiation, Reply) {
  auto Reply = OperationalReply();
  std::string Change = GetParam().Replace;
  if (Change[0] == '+') {
    Reply.push_back(Change.substr(1));
  } else if (Change[0] == '-') {
    // The "=" belongs to the comparison, so a key that is merely the beginning of a longer one
    // does not match.
    std::erase_if(Reply, [&](const std::string &P) { return P.rfind(Change.substr(1) + "=", 0) == 0; });
  } else {
    std::string Key = Change.substr(0, Change.find('='));
    for (std::string &P : Reply)
      if (P.rfind(Key + "=", 0) == 0) P = Change;
  }
  QueueSecurity();
  QueueOperational(Reply);
  EXPECT_EQ(Run(), GetParam().Status);
  // The target's answer is the result: 0 stands although 2 was offered, and so does 9.
  if (GetParam().Replace == "DefaultTime2Wait=0") EXPECT_EQ(Session.DefaultTime2Wait, 0u);
  if (GetParam().Replace == "DefaultTime2Wait=9") EXPECT_EQ(Session.DefaultTime2Wait, 9u);
}

// Limits are tested from both sides where that matters: 511 fails and 512 passes, 16777216 is one
// above the largest 24-bit length, and 3601 is one past the hour. Digests other than None, a key
// that was never offered and a missing answer all end the login. Names have to be letters and
// digits, as they become test names.
const OperationalCase kOperational[] = {
    {"HeaderDigestCrc", "HeaderDigest=CRC32C", EFI_PROTOCOL_ERROR},
    {"DataDigestCrc", "DataDigest=CRC32C", EFI_PROTOCOL_ERROR},
    {"VendorKey", "+X-vendor.example.feature=1", EFI_PROTOCOL_ERROR},
    {"Time2WaitZero", "DefaultTime2Wait=0", EFI_SUCCESS},
    {"Time2WaitLarger", "DefaultTime2Wait=9", EFI_SUCCESS},
    {"Time2Wait3601", "DefaultTime2Wait=3601", EFI_PROTOCOL_ERROR},
    {"Time2Retain3601", "DefaultTime2Retain=3601", EFI_PROTOCOL_ERROR},
    {"SegmentLimitZero", "MaxRecvDataSegmentLength=0", EFI_PROTOCOL_ERROR},
    {"SegmentLimit511", "MaxRecvDataSegmentLength=511", EFI_PROTOCOL_ERROR},
    {"SegmentLimitAboveRange", "MaxRecvDataSegmentLength=16777216", EFI_PROTOCOL_ERROR},
    {"SegmentLimit512", "MaxRecvDataSegmentLength=512", EFI_SUCCESS},
    {"RecoveryLevel3", "ErrorRecoveryLevel=3", EFI_PROTOCOL_ERROR},
    {"MaxConnectionsZero", "MaxConnections=0", EFI_PROTOCOL_ERROR},
    {"MissingMaxBurst", "-MaxBurstLength", EFI_PROTOCOL_ERROR},
    {"ImmediateDataMaybe", "ImmediateData=Maybe", EFI_PROTOCOL_ERROR},
    {"HexNumber", "MaxBurstLength=0x10000", EFI_SUCCESS},
};

INSTANTIATE_TEST_SUITE_P(Table, IScsiNegotiation, ::testing::ValuesIn(kOperational),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Port is the one left in the attempt afterwards, so it stays 3260 when the redirect fails or
// names none. An empty Url means that the field is not checked.
struct RedirectCase {
  const char *Name;
  std::vector<std::string> Keys;
  uint8_t IpMode;
  EFI_STATUS Status;
  uint16_t Port;
  std::string Url;
};

class IScsiRedirect : public IScsiLoginTest, public ::testing::WithParamInterface<RedirectCase> {};

// Status class 1 is a redirect. A usable address is written into the attempt, with the earlier
// port kept in PreRedirectPort, and the login ends with EFI_MEDIA_CHANGED. If no key is usable,
// the port is unchanged.
TEST_P(IScsiRedirect, TargetAddressForms) {
  Attempt.SessionConfigData.IpMode = GetParam().IpMode;
  Queue(LoginResponse(0, 0, Keys(GetParam().Keys), 1));
  EXPECT_EQ(Run(), GetParam().Status);
  const IScsiSessionConfigData &C = Attempt.SessionConfigData;
  EXPECT_EQ((UINT16)C.TargetTcpPort, GetParam().Port);
  if (GetParam().Status == EFI_MEDIA_CHANGED) {
    EXPECT_TRUE(C.Redirected);
    EXPECT_EQ((UINT16)C.PreRedirectPort, 3260);
  }
  if (!GetParam().Url.empty()) EXPECT_EQ(std::string(C.TargetUrl), GetParam().Url);
  if (GetParam().Name == std::string("Ipv4WithPort")) EXPECT_EQ(C.TargetIpAddress.v4.Addr[3], 3);
}

const RedirectCase kRedirects[] = {
    {"Ipv4WithPort", {"TargetAddress=192.0.2.3:3261"}, IScsiIpMode4, EFI_MEDIA_CHANGED, 3261, ""},
    {"Ipv4WithoutPort", {"TargetAddress=192.0.2.3"}, IScsiIpMode4, EFI_MEDIA_CHANGED, 3260, ""},
    {"PortalGroupTagSkipped", {"TargetAddress=192.0.2.3,1"}, IScsiIpMode4, EFI_NOT_FOUND, 3260, ""},
    {"PortTooLarge", {"TargetAddress=192.0.2.3:70000"}, IScsiIpMode4, EFI_NOT_FOUND, 3260, ""},
    {"SecondKeyUsable",
     {"TargetAddress=192.0.2.3,1", "TargetAddress=192.0.2.4:3262"},
     IScsiIpMode4,
     EFI_MEDIA_CHANGED,
     3262,
     ""},
    {"Ipv6Bracketed", {"TargetAddress=[2001:db8::3]:3263"}, IScsiIpMode6, EFI_MEDIA_CHANGED, 3263, ""},
    {"Ipv6Unclosed", {"TargetAddress=[2001:db8::3"}, IScsiIpMode6, EFI_NOT_FOUND, 3260, ""},
    {"HostName",
     {"TargetAddress=target.example:3264"},
     IScsiIpMode4,
     EFI_MEDIA_CHANGED,
     3264,
     "target.example"},
    {"HostNameTooLong",
     {"TargetAddress=" + std::string(255, 'a')},
     IScsiIpMode4,
     EFI_INVALID_PARAMETER,
     3260,
     ""},
    {"BadAddress", {"TargetAddress=300.1.1.1"}, IScsiIpMode4, EFI_NOT_FOUND, 3260, ""},
    {"NoTargetAddress", {"TargetAlias=x"}, IScsiIpMode4, EFI_NOT_FOUND, 3260, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, IScsiRedirect, ::testing::ValuesIn(kRedirects),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Hostile login responses: each ends the login with its status, without a hang.
struct HostileLogin {
  const char *Name;
  // Queues the responses on the fixture it is given, before the login runs; an empty script is a
  // target that never answers.
  std::function<void(IScsiLoginTest &)> Script;
  EFI_STATUS Status;
};

class IScsiHostileLogin : public IScsiLoginTest, public ::testing::WithParamInterface<HostileLogin> {};

// Besides the status, the number of polls is limited, so a login that gives the right answer only
// after waiting too long fails as well.
TEST_P(IScsiHostileLogin, EndsWithItsStatus) {
  GetParam().Script(*this);
  EXPECT_EQ(Run(), GetParam().Status);
  EXPECT_LE(Target.Polls, 30u);  // one second's receive bound at 100 ms a poll, and slack
  EXPECT_NE(Session.State, kIScsiSessionLoggedIn);
}

const HostileLogin kHostileLogins[] = {
    {"Silence", [](IScsiLoginTest &) {}, EFI_TIMEOUT},
    {"StatusClass2", [](IScsiLoginTest &T) { T.Queue(LoginResponse(0x81, 0, Keys(kSecurityReply), 2)); },
     EFI_PROTOCOL_ERROR},
    {"WrongOpcode", [](IScsiLoginTest &T) { T.Queue(Pdu(kIScsiOpTextRsp, 0x80, 1)); }, EFI_PROTOCOL_ERROR},
    {"WrongItt",
     [](IScsiLoginTest &T) {
       // The response is good but for the task tag at 16, which no longer matches the request.
       Pdu P = LoginResponse(0x81, 0, Keys(kSecurityReply));
       P.U32(16, 7);
       T.Queue(P);
     },
     EFI_PROTOCOL_ERROR},
    {"TransitAndContinue", [](IScsiLoginTest &T) { T.Queue(LoginResponse(0xC1, 0, Keys(kSecurityReply))); },
     EFI_PROTOCOL_ERROR},
    {"SegmentAboveLoginLimit",
     [](IScsiLoginTest &T) { T.Queue(LoginResponse(0x81, 0, {}).ClaimedLength(8193)); }, EFI_PROTOCOL_ERROR},
    {"AdditionalHeader",
     [](IScsiLoginTest &T) { T.Queue(LoginResponse(0x81, 0, Keys(kSecurityReply)).U8(4, 1)); },
     EFI_PROTOCOL_ERROR},
    {"LastPairUnterminated",
     [](IScsiLoginTest &T) {
       // Takes off the NUL of the last pair, so a scan for the end of its value would run past the
       // received text.
       Bytes Text = Keys(kSecurityReply);
       Text.pop_back();
       T.Queue(LoginResponse(0x81, 0, Text));
     },
     EFI_OUT_OF_RESOURCES},
    {"EndlessContinue",
     [](IScsiLoginTest &T) {
       // StatSN goes up as it should and 40 times 4 bytes is little text, so the number of
       // continued responses alone has to end the login. Without such a bound the queue would run
       // dry and the status would be a timeout.
       for (uint32_t I = 0; I < 40; I++) T.Queue(LoginResponse(0x40 | 0x01, I, Keys({"X=1"})));
     },
     EFI_PROTOCOL_ERROR},
    {"ContinuedTextPast64KiB",
     [](IScsiLoginTest &T) {
       // Each part has 8003 bytes, below the 8192 allowed for one segment. Eight make 64024, and
       // the ninth brings the total to 72027, past 65536.
       for (uint32_t I = 0; I < 12; I++)
         T.Queue(LoginResponse(0x40 | 0x01, I, Keys({std::string(8000, 'a') + "=b"})));
     },
     EFI_PROTOCOL_ERROR},
    {"StatSNAheadInSecondResponse",
     [](IScsiLoginTest &T) {
       // The first response is good and carries StatSN 0, so 1 is due next and the 5 that follows
       // is out of step.
       T.QueueSecurity();
       T.Queue(LoginResponse(0x87, 5, Keys(OperationalReply())));
     },
     EFI_PROTOCOL_ERROR},
    {"RedirectWithoutData", [](IScsiLoginTest &T) { T.Queue(LoginResponse(0, 0, {}, 1)); },
     EFI_PROTOCOL_ERROR},
};

INSTANTIATE_TEST_SUITE_P(Table, IScsiHostileLogin, ::testing::ValuesIn(kHostileLogins),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
