// CHAP: the digest against RFC 1321's vectors and Python's hashlib, the hexadecimal texts,
// and the steps of a login against a scripted target.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "IScsiChap.h"
#include "TarnwickFixture.h"

namespace {

using tarnwick_test::ScriptedRng;
using tarnwick_test::TarnwickPlatform;
using Bytes = std::vector<uint8_t>;

// Upper case, two digits a byte, so that results compare as plain strings; Pair has room for two
// digits and the NUL.
std::string Hex(const uint8_t *Data, size_t Length) {
  std::string Out;
  char Pair[3];
  for (size_t I = 0; I < Length; I++) {
    snprintf(Pair, sizeof(Pair), "%02X", Data[I]);
    Out += Pair;
  }
  return Out;
}

// MD5 of the bytes as Python's hashlib computes it.
std::string PythonMd5(const Bytes &Data) {
  // The data goes to Python as hex digits, so NUL bytes pass unharmed and nothing in them can end
  // the shell's quotes.
  std::string Command =
      "python3 -c 'import hashlib,sys; print(hashlib.md5(bytes.fromhex(sys.argv[1])).hexdigest().upper())' "
      "'" +
      Hex(Data.data(), Data.size()) + "'";
  FILE *Pipe = popen(Command.c_str(), "r");
  // A failure gives an empty or short text, not an error; callers tell by the length, which is 32
  // for a digest.
  if (Pipe == nullptr) return "";
  // Room for the 32 digits and the line end that print adds.
  char Line[64] = {};
  if (fgets(Line, sizeof(Line), Pipe) == nullptr) Line[0] = 0;
  pclose(Pipe);
  std::string Text(Line);
  while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r')) Text.pop_back();
  return Text;
}

// Returns the digest as 32 upper-case digits without "0x", the form PythonMd5 gives.
std::string Response(UINT32 Id, const std::string &Secret, const Bytes &Challenge) {
  UINT8 Digest[16];
  EXPECT_EQ(
      IScsiChapComputeResponse(Id, Secret.data(), Secret.size(), Challenge.data(), Challenge.size(), Digest),
      EFI_SUCCESS);
  return Hex(Digest, 16);
}

// The order in which CHAP hashes its input: the identifier as one byte, the secret, then the
// challenge.
Bytes Concat(UINT8 Id, const std::string &Secret, const Bytes &Challenge) {
  Bytes All{Id};
  All.insert(All.end(), Secret.begin(), Secret.end());
  All.insert(All.end(), Challenge.begin(), Challenge.end());
  return All;
}

class ChapDigest : public ::testing::Test {
 protected:
  TarnwickPlatform Platform;
};

TEST_F(ChapDigest, Rfc1321VectorsAndHashlib) {
  // RFC 1321 A.5: MD5 of M is the response to identifier M[0], secret "" and challenge
  // M[1..]; the empty message goes through the library itself in the probe's test.
  struct Vector {
    const char *Message;
    const char *Digest;
  } Vectors[] = {
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"}};
  for (const Vector &V : Vectors) {
    std::string M = V.Message;
    // Needs a message of at least one character. "abc" is split into identifier 0x61, an empty
    // secret and the challenge "bc", which hash as the same three bytes.
    Bytes Rest(M.begin() + 1, M.end());
    EXPECT_EQ(Response((UINT8)M[0], "", Rest), V.Digest) << M;
  }
  // CHAP responses: identifier byte, secret, challenge, against hashlib.
  struct Chap {
    // Wider than the byte that is hashed: 0x1FF must give the digest for 0xFF, so the expected
    // value is computed from the cast identifier.
    UINT32 Id;
    std::string Secret;
    Bytes Challenge;
  } Cases[] = {{0x2A, "0123456789abcdef", Bytes(16, 0x5A)},
               {0x1FF, "twelve-chars", {0x00}},  // only the identifier's low byte counts
               {0, "sixteen-chars-ok", Bytes(1024, 0xC3)},
               {255, "abcdefghijkl", Bytes{1, 2, 3, 4, 5, 6, 7}}};
  for (const Chap &C : Cases) {
    std::string Expected = PythonMd5(Concat((UINT8)C.Id, C.Secret, C.Challenge));
    // Stops here when Python did not run, which would otherwise look like a wrong digest.
    ASSERT_EQ(Expected.size(), 32u) << "python3 with hashlib is needed";
    EXPECT_EQ(Response(C.Id, C.Secret, C.Challenge), Expected) << C.Secret;
  }
}

TEST(ChapText, HexTexts) {
  UINT8 Zero[16] = {};
  // "0x", 32 digits and the NUL make 35.
  CHAR8 Text[35];
  UINTN Size = sizeof(Text);
  ASSERT_EQ(IScsiBytesToHexText(Zero, 16, Text, &Size), EFI_SUCCESS);
  EXPECT_EQ(std::string(Text), "0x" + std::string(32, '0'));
  EXPECT_EQ(Size, 35u);
  // One byte too few, for the NUL alone; the call sets Size to what it needs.
  Size = 34;
  EXPECT_EQ(IScsiBytesToHexText(Zero, 16, Text, &Size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 35u);

  struct Case {
    const char *Text;
    Bytes Expected;
  } Cases[] = {{"0XABcd", {0xAB, 0xCD}},
               {"0xabc", {0xAB, 0xC0}},  // odd digits: the last one is a high nibble
               {"12 34", {0x12}},        // stops at the first other character
               {"0x", {}},
               {"dead-beef", {0xDE, 0xAD}},
               {"7", {0x70}}};
  for (const Case &C : Cases) {
    UINT8 Out[8];
    // The fill differs from the expected bytes, so a byte that was counted but not written would
    // show.
    memset(Out, 0xEE, sizeof(Out));
    // Holds the buffer's size going in and the number of decoded bytes coming out, 0 for a bare
    // "0x".
    UINTN Length = sizeof(Out);
    ASSERT_EQ(IScsiHexTextToBytes(C.Text, Out, &Length), EFI_SUCCESS) << C.Text;
    EXPECT_EQ(Bytes(Out, Out + Length), C.Expected) << C.Text;
  }
  // A value longer than the buffer is refused before a byte is written.
  UINT8 Small[2] = {0xEE, 0xEE};
  UINTN Length = sizeof(Small);
  EXPECT_EQ(IScsiHexTextToBytes("0x010203", Small, &Length), EFI_BUFFER_TOO_SMALL);
  // The length reported is the one the value needs, 3 bytes for six digits.
  EXPECT_EQ(Length, 3u);
  EXPECT_EQ(Small[0], 0xEE);
}

// A target that answers each request from a script: the keys of the next response.
class ChapLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    // The defaults choose one-way CHAP; a test for another method changes Attempt before Start.
    // The two secrets have 16 characters each and differ, as mutual CHAP demands.
    IScsiDefaultAttempt(1, &Attempt);
    strcpy(Attempt.SessionConfigData.TargetName, "iqn.2001-04.a.b:disk1");
    strcpy(Attempt.AuthConfigData.CHAPName, "initiator-user");
    strcpy(Attempt.AuthConfigData.CHAPSecret, "forward-secret12");
    strcpy(Attempt.AuthConfigData.ReverseCHAPName, "target-user");
    strcpy(Attempt.AuthConfigData.ReverseCHAPSecret, "reverse-secret12");
  }
  // Apart from SetUp, so that a test can change Attempt first.
  void Start() { IScsiChapInit(&State, &Attempt, "iqn.2026-01.org.zorn:init"); }

  // The request of the current step as key/value pairs.
  EFI_STATUS Request(std::map<std::string, std::string> &Keys, bool *Transit = nullptr) {
    IScsiTextSegment Pdu;
    IScsiTextSegmentInit(&Pdu);
    EFI_STATUS Status = IScsiChapBuildRequest(&State, &Pdu);
    // Cleared before the status is known, so a failed request leaves an empty map and not the keys
    // of the one before.
    Keys.clear();
    IScsiKeyList List;
    if (!EFI_ERROR(Status) && Pdu.Length != 0) {
      EXPECT_EQ(IScsiParseKeyList((UINT8 *)Pdu.Data, Pdu.Length, &List), EFI_SUCCESS);
      // The map takes copies, so the list can be freed right after. A key sent twice would show
      // just its last value.
      for (UINTN I = 0; I < List.Count; I++) Keys[List.Pairs[I].Key] = List.Pairs[I].Value;
      IScsiFreeKeyList(&List);
    }
    // Transit is read before the segment is freed; the segment is freed on failure as well.
    if (Transit != nullptr) *Transit = Pdu.Transit;
    IScsiTextSegmentFree(&Pdu);
    return Status;
  }
  EFI_STATUS Answer(const std::vector<std::pair<std::string, std::string>> &Keys) {
    std::string Text;
    for (auto &K : Keys) {
      Text += K.first + "=" + K.second;
      // push_back, since appending "\0" as a C string would add nothing; each pair has to end with
      // its own NUL.
      Text.push_back(0);
    }
    IScsiKeyList List;
    EFI_STATUS Status = IScsiParseKeyList((const UINT8 *)Text.data(), Text.size(), &List);
    // A text the parser refuses ends here with the parser's status; the list is freed just when
    // parsing succeeded.
    if (EFI_ERROR(Status)) return Status;
    Status = IScsiChapProcessResponse(&State, &List);
    IScsiFreeKeyList(&List);
    return Status;
  }
  // Steps 0 to 2 with a 16-byte challenge; returns the response request's keys.
  EFI_STATUS UpToResponse(std::map<std::string, std::string> &Keys, const std::string &Challenge) {
    // Starts the login over, so a test can call this more than once.
    Start();
    EXPECT_EQ(Request(Keys), EFI_SUCCESS);
    EXPECT_EQ(Answer({{"TargetPortalGroupTag", "1"}, {"AuthMethod", "CHAP"}}), EFI_SUCCESS);
    EXPECT_EQ(Request(Keys), EFI_SUCCESS);
    // The challenge is the part that varies, so its status goes back to the caller; the earlier
    // steps are merely expected to succeed.
    EFI_STATUS Status = Answer({{"CHAP_A", "5"}, {"CHAP_I", "42"}, {"CHAP_C", Challenge}});
    // Keys still holds the algorithm request when this returns early.
    if (EFI_ERROR(Status)) return Status;
    return Request(Keys);
  }
  Bytes Decode(const std::string &Text) {
    // Enough for a challenge of 1,024 bytes; a longer value fails the check below.
    UINT8 Out[1024];
    UINTN Length = sizeof(Out);
    EXPECT_EQ(IScsiHexTextToBytes(Text.c_str(), Out, &Length), EFI_SUCCESS);
    return Bytes(Out, Out + Length);
  }

  TarnwickPlatform Platform;
  IScsiAttemptRecord Attempt;
  IScsiChapState State;
  const std::string Challenge16 = "0x00112233445566778899AABBCCDDEEFF";
};

TEST_F(ChapLogin, OneWayStepsAndKeys) {
  std::map<std::string, std::string> Keys;
  // Starts as the opposite of what is expected, so the check shows that the request set it.
  bool Transit = true;
  Start();
  ASSERT_EQ(Request(Keys, &Transit), EFI_SUCCESS);
  EXPECT_EQ(Keys["InitiatorName"], "iqn.2026-01.org.zorn:init");
  EXPECT_EQ(Keys["SessionType"], "Normal");
  EXPECT_EQ(Keys["TargetName"], "iqn.2001-04.a.b:disk1");
  EXPECT_EQ(Keys["AuthMethod"], "CHAP");
  EXPECT_FALSE(Transit);
  ASSERT_EQ(Answer({{"TargetPortalGroupTag", "7"}, {"AuthMethod", "CHAP"}}), EFI_SUCCESS);
  EXPECT_EQ(State.TargetPortalGroupTag, 7);
  ASSERT_EQ(Request(Keys), EFI_SUCCESS);
  // The whole map is compared, so any key besides CHAP_A fails the test.
  EXPECT_EQ(Keys, (std::map<std::string, std::string>{{"CHAP_A", "5"}}));
  EXPECT_EQ(Request(Keys), EFI_PROTOCOL_ERROR) << "step 2 awaits the target";
  // Accepted after the refused request above, which shows that asking too early does not disturb
  // the state.
  ASSERT_EQ(Answer({{"CHAP_A", "5"}, {"CHAP_I", "42"}, {"CHAP_C", Challenge16}}), EFI_SUCCESS);
  ASSERT_EQ(Request(Keys, &Transit), EFI_SUCCESS);
  EXPECT_TRUE(Transit);
  // CHAP_N and CHAP_R alone: in one-way CHAP the initiator sends no CHAP_I or CHAP_C of its own.
  EXPECT_EQ(Keys.size(), 2u);
  EXPECT_EQ(Keys["CHAP_N"], "initiator-user");
  // The target's identifier "42" is decimal and is hashed as the single byte 42.
  std::string Expected = PythonMd5(Concat(42, "forward-secret12", Decode(Challenge16)));
  EXPECT_EQ(Keys["CHAP_R"], "0x" + Expected);
  EXPECT_EQ(Answer({}), EFI_SUCCESS) << "one-way CHAP is done";
}

TEST_F(ChapLogin, NoAuthentication) {
  Attempt.AuthenticationType = IScsiAuthNone;
  Start();
  std::map<std::string, std::string> Keys;
  bool Transit = false;
  ASSERT_EQ(Request(Keys, &Transit), EFI_SUCCESS);
  EXPECT_EQ(Keys["AuthMethod"], "None");
  // Without authentication there are no further steps, so the first request already asks to move
  // on.
  EXPECT_TRUE(Transit);
  // The target chooses CHAP although just None was offered.
  EXPECT_EQ(Answer({{"TargetPortalGroupTag", "1"}, {"AuthMethod", "CHAP"}}), EFI_PROTOCOL_ERROR);
}

TEST_F(ChapLogin, TargetAnswersThatFailTheLogin) {
  // 2,050 digits decode to 1,025 bytes, one more than the longest challenge in the digest test.
  std::string Long = "0x" + std::string(2 * 1025, 'A');
  struct Case {
    const char *Name;
    // Empty keeps the secret from SetUp. The short one comes with a well-formed answer, so the
    // secret alone can be the reason for the failure.
    std::string Secret;
    // An entry in Step0 makes the case fail at the first answer, and Step2 is then not used.
    std::vector<std::pair<std::string, std::string>> Step0, Step2;
  } Cases[] = {
      {"10-character secret", "ten-chars!", {}, {{"CHAP_A", "5"}, {"CHAP_I", "1"}, {"CHAP_C", "0x0102"}}},
      {"CHAP_A 7", "", {}, {{"CHAP_A", "7"}, {"CHAP_I", "1"}, {"CHAP_C", "0x0102"}}},
      {"no CHAP_C", "", {}, {{"CHAP_A", "5"}, {"CHAP_I", "1"}}},
      {"CHAP_I 256", "", {}, {{"CHAP_A", "5"}, {"CHAP_I", "256"}, {"CHAP_C", "0x0102"}}},
      {"1,025-byte challenge", "", {}, {{"CHAP_A", "5"}, {"CHAP_I", "1"}, {"CHAP_C", Long}}},
      {"tag 65536", "", {{"TargetPortalGroupTag", "65536"}, {"AuthMethod", "CHAP"}}, {}},
      {"no tag", "", {{"AuthMethod", "CHAP"}}, {}},
      {"method None", "", {{"TargetPortalGroupTag", "1"}, {"AuthMethod", "None"}}, {}},
  };
  for (const Case &C : Cases) {
    // Called by hand because gtest runs it once per test, not per case; the secret replaced in the
    // first case has to be restored.
    SetUp();
    if (!C.Secret.empty()) strcpy(Attempt.AuthConfigData.CHAPSecret, C.Secret.c_str());
    Start();
    std::map<std::string, std::string> Keys;
    ASSERT_EQ(Request(Keys), EFI_SUCCESS);
    if (!C.Step0.empty()) {
      EXPECT_EQ(Answer(C.Step0), EFI_PROTOCOL_ERROR) << C.Name;
      // The login has already failed, so there is no algorithm step to try.
      continue;
    }
    ASSERT_EQ(Answer({{"TargetPortalGroupTag", "1"}, {"AuthMethod", "CHAP"}}), EFI_SUCCESS);
    ASSERT_EQ(Request(Keys), EFI_SUCCESS);
    EXPECT_EQ(Answer(C.Step2), EFI_PROTOCOL_ERROR) << C.Name;
    // After a bad answer the step has not advanced and no challenge is kept, so the request below
    // has nothing to respond to.
    EXPECT_EQ(State.ChapStep, IScsiChapStepAlgorithm) << C.Name << ": no response is sent";
    EXPECT_EQ(State.AuthData.TargetChallengeLength, 0u) << C.Name;
    EXPECT_EQ(Request(Keys), EFI_PROTOCOL_ERROR) << C.Name;
  }
}

TEST_F(ChapLogin, MutualProvesTheTarget) {
  // While it is in scope it supplies the random numbers that mutual CHAP needs.
  ScriptedRng Rng;
  // Must come before UpToResponse, which starts the login from Attempt.
  Attempt.AuthConfigData.CHAPType = IScsiChapMutual;
  std::map<std::string, std::string> Keys;
  ASSERT_EQ(UpToResponse(Keys, Challenge16), EFI_SUCCESS);
  EXPECT_EQ(State.ChapStep, IScsiChapStepMutual);
  // Our identifier is sent in decimal, unlike the challenge, which is hex text.
  UINT8 OwnId = (UINT8)std::stoi(Keys["CHAP_I"]);
  Bytes OwnChallenge = Decode(Keys["CHAP_C"]);
  ASSERT_EQ(OwnChallenge.size(), 16u);
  // What a target that knows the reverse secret would send: the digest over our identifier and our
  // challenge, not its own.
  std::string Good = "0x" + PythonMd5(Concat(OwnId, "reverse-secret12", OwnChallenge));
  struct Case {
    const char *Name;
    // Each Response changes one thing: "AB" adds a 17th byte, and substr(0, 32) keeps "0x" with 30
    // digits, which is 15 bytes. The last one is made with the forward secret, which proves
    // nothing about the target.
    std::string User, Response;
    EFI_STATUS Status;
  } Cases[] = {
      {"right", "target-user", Good, EFI_SUCCESS},
      {"other CHAP_N", "someone-else", Good, EFI_SECURITY_VIOLATION},
      {"wrong digest", "target-user", "0x" + std::string(32, '1'), EFI_SECURITY_VIOLATION},
      {"17-byte CHAP_R", "target-user", Good + "AB", EFI_SECURITY_VIOLATION},
      {"15-byte CHAP_R", "target-user", Good.substr(0, 32), EFI_SECURITY_VIOLATION},
      {"our own secret's answer", "target-user",
       "0x" + PythonMd5(Concat(OwnId, "forward-secret12", OwnChallenge)), EFI_SECURITY_VIOLATION},
  };
  for (const Case &C : Cases) {
    // All cases answer the same challenge in one login, so the good answer at the start must not
    // make the later ones pass.
    EXPECT_EQ(Answer({{"CHAP_N", C.User}, {"CHAP_R", C.Response}}), C.Status) << C.Name;
  }
  // A missing CHAP_R is a malformed answer and so a protocol error, while a wrong one is a
  // security violation.
  EXPECT_EQ(Answer({{"CHAP_N", "target-user"}}), EFI_PROTOCOL_ERROR);
}

TEST_F(ChapLogin, MutualChallengeComesFromTheGeneratorAndDiffersFromTheTargets) {
  Attempt.AuthConfigData.CHAPType = IScsiChapMutual;
  std::map<std::string, std::string> Keys;
  {
    // No generator: mutual CHAP is refused rather than sent a guessable challenge.
    EXPECT_EQ(UpToResponse(Keys, Challenge16), EFI_UNSUPPORTED);
  }
  // Constructed after the first attempt on purpose: that one has to run without a generator.
  ScriptedRng Rng;
  // The generator first hands out the target's own challenge: ours is drawn again.
  Bytes Target = Decode(Challenge16);
  Rng.Script.push_back(0x11);  // identifier
  // The order follows the draws: one byte for the identifier, then 16 for the challenge, here
  // equal to the target's.
  Rng.Script.insert(Rng.Script.end(), Target.begin(), Target.end());
  ASSERT_EQ(UpToResponse(Keys, Challenge16), EFI_SUCCESS);
  // 0x11 in decimal: the identifier keeps its first draw.
  EXPECT_EQ(Keys["CHAP_I"], "17");
  Bytes First = Decode(Keys["CHAP_C"]);
  EXPECT_NE(First, Target);
  // A second login draws afresh: nothing of the first challenge or the clock carries over.
  unsigned Calls = Rng.Calls;
  // Replaces the script with 17 bytes, enough for one identifier and one challenge.
  Rng.Script.assign(
      {0x99, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF});
  ASSERT_EQ(UpToResponse(Keys, Challenge16), EFI_SUCCESS);
  // One call for the identifier and one for the challenge; this challenge differs from the
  // target's, so there is no second draw.
  EXPECT_EQ(Rng.Calls, Calls + 2);
  // 0x99 in decimal, the first byte of the new script.
  EXPECT_EQ(Keys["CHAP_I"], "153");
  EXPECT_EQ(Keys["CHAP_C"], "0xA0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
}

TEST_F(ChapLogin, OneSecretForBothDirectionsIsRefused) {
  ScriptedRng Rng;
  Attempt.AuthConfigData.CHAPType = IScsiChapMutual;
  // Equal to the forward secret. With one secret for both directions, a target could answer our
  // challenge with a response obtained from us.
  strcpy(Attempt.AuthConfigData.ReverseCHAPSecret, "forward-secret12");
  std::map<std::string, std::string> Keys;
  // Refused before the test's target has to prove anything: the error comes from the steps up to
  // the response.
  EXPECT_EQ(UpToResponse(Keys, Challenge16), EFI_SECURITY_VIOLATION);
}

}  // namespace
