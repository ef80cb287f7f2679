// One SCSI command against a scripted target: the target's PDUs are queued before the
// command runs, the initiator's PDUs are recorded. The host platform's virtual clock runs
// the command timer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "IScsiPdu.h"
#include "TarnwickFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Stands in for the network below the connection. Its two static functions fill the transport's
// callback slots and get the object back through Context. Position only moves forward and new PDUs
// go to the end of Queue, so one target can serve several commands in a row within a test.
struct ScriptedTarget {
  Bytes Queue;  // what the target has sent and the initiator not yet read
  size_t Position = 0;
  Bytes Sent;  // everything the initiator sent
  // Called when the queue runs dry; may queue more (after waiting), else silence.
  std::function<bool(ScriptedTarget &)> Refill;
  // Counts the turns in Receive that found the queue empty and the timer not expired, whether or
  // not Refill then answered. The hostile cases use it to bound how long a command kept waiting.
  unsigned Polls = 0;

  static EFI_STATUS Send(VOID *Context, NetFragment *Fragments, UINT32 Count) {
    auto *Self = static_cast<ScriptedTarget *>(Context);
    // Fragments are appended in call order, so a PDU sent as separate header and data fragments is
    // recorded just like one sent whole.
    for (UINT32 I = 0; I < Count; I++)
      Self->Sent.insert(Self->Sent.end(), Fragments[I].Bulk, Fragments[I].Bulk + Fragments[I].Len);
    return EFI_SUCCESS;
  }
  static EFI_STATUS Receive(VOID *Context, NetFragment *Fragments, UINT32 Count, EFI_EVENT Timeout) {
    auto *Self = static_cast<ScriptedTarget *>(Context);
    for (UINT32 I = 0; I < Count; I++) {
      // Done advances only when a byte is copied; a turn on an empty queue ends in continue and
      // tries the same byte again. A fragment of length 0 never enters the loop, so it neither
      // polls nor times out.
      for (UINT32 Done = 0; Done < Fragments[I].Len;) {
        if (Self->Position == Self->Queue.size()) {
          // The timer is looked at only when there is nothing to read, so bytes already queued are
          // delivered even after it has expired.
          if (Timeout != nullptr && gBS->CheckEvent(Timeout) == EFI_SUCCESS) return EFI_TIMEOUT;
          // A bound far above any timer the tests arm: a loop that would not end fails.
          if (++Self->Polls > 100000) return EFI_ABORTED;
          // With no refill the clock is moved on by 100,000 microseconds, which lets a one-second
          // timer expire after about ten turns. A Refill that returns true has to advance the
          // clock itself, or turns pass without time passing.
          if (!(Self->Refill && Self->Refill(*Self))) gBS->Stall(100000);
          continue;
        }
        // The target is a plain byte stream that knows no PDU bounds: a receive that asks for too
        // many bytes eats into the next queued PDU, and one that asks for too few leaves a rest
        // that is then read as a header.
        Fragments[I].Bulk[Done++] = Self->Queue[Self->Position++];
      }
    }
    return EFI_SUCCESS;
  }
};

// A target PDU: opcode, flags, ITT, and fields by offset; the data segment padded.
struct Pdu {
  Bytes B = Bytes(48, 0);
  // The default tag of 1 matches the InitiatorTaskTag the fixture starts with, so a scripted PDU
  // belongs to the first command unless the test says otherwise.
  explicit Pdu(uint8_t Opcode, uint8_t Flags = 0, uint32_t Itt = 1) {
    B[0] = Opcode;
    B[1] = Flags;
    IScsiPut32(&B[16], Itt);
  }
  Pdu &U32(size_t At, uint32_t V) {
    IScsiPut32(&B[At], V);
    return *this;
  }
  Pdu &U8(size_t At, uint8_t V) {
    B[At] = V;
    return *this;
  }
  // The header gets the length without padding, while the padding bytes still follow on the wire.
  // For 1001 bytes the header says 1001 and 3 zero bytes are added, so the PDU takes 48 + 1004
  // bytes.
  Pdu &Data(const Bytes &D) {
    IScsiPut24(&B[5], (uint32_t)D.size());
    B.insert(B.end(), D.begin(), D.end());
    B.resize(B.size() + IScsiPadding((uint32_t)D.size()), 0);
    return *this;
  }
  // A header that claims a data segment without carrying it.
  Pdu &ClaimedLength(uint32_t L) {
    // Only the length field changes. The initiator has to refuse such a PDU from its header; if it
    // tried to read the segment, the command would end in a timeout instead.
    IScsiPut24(&B[5], L);
    return *this;
  }
};

// StatSN 1, ExpCmdSN 2, MaxCmdSN 10 unless the test sets its own.
Pdu Response(uint32_t StatSN = 1, uint8_t Flags = kIScsiFlagFinal) {
  return Pdu(kIScsiOpScsiRsp, Flags).U32(24, StatSN).U32(28, 2).U32(32, 10);
}
// Without Status the PDU has no flags and its StatSN field stays 0. With Status it closes the
// command by itself, so no separate response is queued after it.
Pdu DataIn(uint32_t DataSN, uint32_t Offset, const Bytes &D, bool Status = false) {
  Pdu P(kIScsiOpDataIn, Status ? kIScsiFlagFinal | kIScsiDataInStatus : 0);
  P.U32(36, DataSN).U32(40, Offset).U32(28, 2).U32(32, 10).Data(D);
  if (Status) P.U32(24, 1);
  return P;
}
// Bytes 20 to 23 carry the target transfer tag. The default 0x77 is not the reserved tag, so
// Data-Out PDUs that echo it can be told from unsolicited ones.
Pdu R2T(uint32_t R2TSN, uint32_t Offset, uint32_t Length, uint32_t Ttt = 0x77) {
  return Pdu(kIScsiOpR2T)
      .U32(20, Ttt)
      .U32(24, 1)
      .U32(28, 2)
      .U32(32, 10)
      .U32(36, R2TSN)
      .U32(40, Offset)
      .U32(44, Length);
}

// The initiator's PDUs, split by their headers.
std::vector<Bytes> SplitSent(const Bytes &Sent) {
  std::vector<Bytes> Out;
  for (size_t At = 0; At + 48 <= Sent.size();) {
    // Byte 4 counts additional header in units of four bytes, and the data length excludes
    // padding, which is added next. A command with a 32-byte CDB and no data gives 48 + 5 * 4 + 0
    // = 68.
    uint32_t Length = 48 + Sent[At + 4] * 4u + IScsiGet24(&Sent[At + 5]);
    Length += IScsiPadding(IScsiGet24(&Sent[At + 5]));
    Out.emplace_back(Sent.begin() + At, Sent.begin() + At + Length);
    At += Length;
  }
  return Out;
}

// Holds one session with one connection wired to the scripted target. A test queues PDUs, calls
// Read or Write, then inspects Packet, Session, Conn and what Target recorded. The members are
// public because the scripts in the hostile table are free lambdas that work on the fixture from
// outside.
class IScsiCommandTest : public ::testing::Test {
 public:
  void SetUp() override {
    Conn.Transport = {ScriptedTarget::Send, ScriptedTarget::Receive, &Target};
    // Matches the StatSN of 1 that Response() uses by default. A test that runs several commands
    // has to number its later responses 2, 3 and so on.
    Conn.ExpStatSN = 1;
    Conn.MaxSendSegmentLength = 8192;
    Conn.MaxRecvSegmentLength = kIScsiMaxRecvDataSegment;
    // The timer event is created here but not armed; Receive only checks it.
    ASSERT_EQ(gBS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Conn.TimeoutEvent), EFI_SUCCESS);
    Session.State = kIScsiSessionLoggedIn;
    // The window runs up to MaxCmdSN 10, so a command numbered 1 may be sent at once while one
    // numbered 11 may not.
    Session.CmdSN = 1;
    Session.ExpCmdSN = 1;
    Session.MaxCmdSN = 10;
    Session.InitiatorTaskTag = 1;
    Session.ImmediateData = TRUE;
    Session.InitialR2T = FALSE;
    // With immediate data on and InitialR2T off, up to 65,536 bytes of a write may go out before
    // the target asks for them.
    Session.FirstBurstLength = 65536;
    Session.MaxBurstLength = 262144;
    Session.Conn = &Conn;
  }
  void TearDown() override { gBS->CloseEvent(Conn.TimeoutEvent); }
  void Queue(const Pdu &P) { Target.Queue.insert(Target.Queue.end(), P.B.begin(), P.B.end()); }
  EFI_STATUS Read(uint32_t Length) {
    // The fill value marks bytes that nobody wrote, which lets the hostile cases prove that
    // refused data never reached the buffer.
    In.assign(Length, 0xEE);
    Packet.DataDirection = EFI_EXT_SCSI_DATA_DIRECTION_READ;
    Packet.InDataBuffer = In.data();
    Packet.InTransferLength = Length;
    return Run();
  }
  EFI_STATUS Write(uint32_t Length) {
    Out.resize(Length);
    // Since 7 is odd, the pattern repeats only after 256 bytes, so data shifted by less than that
    // shows up in a comparison.
    for (uint32_t I = 0; I < Length; I++) Out[I] = (uint8_t)(I * 7);
    Packet.DataDirection = EFI_EXT_SCSI_DATA_DIRECTION_WRITE;
    Packet.OutDataBuffer = Out.data();
    Packet.OutTransferLength = Length;
    return Run();
  }
  EFI_STATUS Run() {
    Packet.Cdb = Cdb;
    if (Packet.CdbLength == 0) Packet.CdbLength = 10;
    Packet.Timeout = 10000000;  // one second
    Packet.SenseData = Sense;
    // Set again before each run because the command writes the length of the sense data it
    // received back into this field.
    Packet.SenseDataLength = sizeof(Sense);
    return IScsiRunCommand(&Session, Lun, &Packet);
  }
  tarnwick_test::TarnwickPlatform Platform;
  ScriptedTarget Target;
  IScsiConnection Conn{};
  IScsiSessionState Session{};
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Packet{};
  UINT8 Lun[8] = {0, 3, 0, 0, 0, 0, 0, 0};
  UINT8 Cdb[32] = {0x28};
  UINT8 Sense[18] = {};
  Bytes In, Out;
};

TEST(IScsiSequence, SerialNumbersAndWindow) {
  // The comparison has to survive the wrap at 32 bits. With 0 expected, 0xFFFFFFFF is one behind,
  // an old number (EFI_NOT_READY), not one far ahead (EFI_PROTOCOL_ERROR). Only an exact match
  // advances the expected number, and 0xFFFFFFFF advances to 0.
  struct Case {
    uint32_t Expected, Received;
    EFI_STATUS Status;
    uint32_t After;
  } Cases[] = {{5, 5, EFI_SUCCESS, 6},
               {5, 4, EFI_NOT_READY, 5},
               {5, 6, EFI_PROTOCOL_ERROR, 5},
               {0, 0xFFFFFFFF, EFI_NOT_READY, 0},
               {0xFFFFFFFF, 0, EFI_PROTOCOL_ERROR, 0xFFFFFFFF},
               {0xFFFFFFFF, 0xFFFFFFFF, EFI_SUCCESS, 0}};
  for (const Case &C : Cases) {
    uint32_t Expected = C.Expected;
    EXPECT_EQ(IScsiCheckSequence(&Expected, C.Received), C.Status) << C.Expected << " " << C.Received;
    EXPECT_EQ(Expected, C.After);
  }
  IScsiSessionState S{};
  S.ExpCmdSN = 10;
  S.MaxCmdSN = 20;
  // ExpCmdSN 30 would need a MaxCmdSN of at least 29. As the pair contradicts itself, neither
  // value is taken, not even the newer ExpCmdSN.
  IScsiUpdateWindow(&S, 5, 30);  // MaxCmdSN below ExpCmdSN - 1: ignored
  EXPECT_EQ(S.MaxCmdSN, 20u);
  EXPECT_EQ(S.ExpCmdSN, 10u);
  IScsiUpdateWindow(&S, 25, 12);
  EXPECT_EQ(S.MaxCmdSN, 25u);
  EXPECT_EQ(S.ExpCmdSN, 12u);
  IScsiUpdateWindow(&S, 22, 11);  // older values do not move the window back
  EXPECT_EQ(S.MaxCmdSN, 25u);
  EXPECT_EQ(S.ExpCmdSN, 12u);
}

TEST(IScsiSequence, DataSegmentLimitsOfRfc3720) {
  // The upper bound is what a 24-bit length field can hold: 16,777,215 is the last valid value and
  // 16,777,216 the first one refused.
  for (uint64_t Bad : {0ull, 511ull, 16777216ull, 0xFFFFFFFFull})
    EXPECT_FALSE(IScsiDataSegmentLimitValid(Bad)) << Bad;
  for (uint64_t Good : {512ull, 8192ull, 16777215ull}) EXPECT_TRUE(IScsiDataSegmentLimitValid(Good)) << Good;
}

TEST_F(IScsiCommandTest, ReadLandsInTheCallerBufferWithStatusInDataIn) {
  Bytes First(1000, 0x11), Second(1001, 0x22);
  Queue(DataIn(0, 0, First));
  // The second segment is 1001 bytes with 3 bytes of padding that must not land in the buffer. The
  // first PDU carried StatSN 0 while 1 is expected, so the read succeeds only if StatSN is checked
  // just where status comes with the data.
  Queue(DataIn(1, 1000, Second, true));
  ASSERT_EQ(Read(2001), EFI_SUCCESS);
  EXPECT_EQ(Bytes(In.begin(), In.begin() + 1000), First);
  EXPECT_EQ(Bytes(In.begin() + 1000, In.end()), Second);
  EXPECT_EQ(Conn.ExpStatSN, 2u);
  EXPECT_EQ(Session.CmdSN, 2u);
  EXPECT_EQ(Session.InitiatorTaskTag, 2u);
  auto Sent = SplitSent(Target.Sent);
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0][0], kIScsiOpScsiCmd);
  EXPECT_EQ(Sent[0][1], kIScsiFlagFinal | kIScsiCmdRead | kIScsiTaskSimple);
  EXPECT_EQ(IScsiGet32(&Sent[0][20]), 2001u);
  EXPECT_EQ(memcmp(&Sent[0][8], Lun, 8), 0);
}

TEST_F(IScsiCommandTest, LongCdbTravelsInAnAdditionalHeader) {
  for (int I = 0; I < 32; I++) Cdb[I] = (UINT8)(0x40 + I);
  Packet.CdbLength = 32;
  Queue(Response());
  ASSERT_EQ(Read(0), EFI_SUCCESS);
  const Bytes &Sent = Target.Sent;
  ASSERT_EQ(Sent.size(), 48u + 20u);
  // Sixteen CDB bytes fit the basic header and the other sixteen go into the additional one. That
  // takes 2 length bytes, 1 type byte, 1 reserved byte and 16 CDB bytes, 20 in all or 5 words. Its
  // length field reads 17 because it counts the reserved byte but not the length and type.
  EXPECT_EQ(Sent[4], 5);
  EXPECT_EQ(IScsiGet16(&Sent[48]), 17);
  EXPECT_EQ(Sent[50], 1);
  EXPECT_EQ(memcmp(&Sent[32], Cdb, 16), 0);
  EXPECT_EQ(memcmp(&Sent[52], Cdb + 16, 16), 0);
}

TEST_F(IScsiCommandTest, WriteSendsImmediateUnsolicitedThenSolicitedData) {
  // 8,192 immediate bytes, unsolicited Data-Out to the end of the first burst, the rest per R2T.
  Queue(R2T(0, 65536, 100000 - 65536));
  // StatSN is 1 again although the R2T carried 1 too: an R2T states the next number without using
  // it up.
  Queue(Response());
  ASSERT_EQ(Write(100000), EFI_SUCCESS);
  auto Sent = SplitSent(Target.Sent);
  ASSERT_GE(Sent.size(), 2u);
  EXPECT_EQ(IScsiGet24(&Sent[0][5]), 8192u);
  EXPECT_EQ(Sent[0][1] & kIScsiFlagFinal, 0);  // unsolicited data follows
  Bytes Rebuilt(Sent[0].begin() + 48, Sent[0].end());
  uint32_t Unsolicited = 0, Solicited = 0;
  for (size_t I = 1; I < Sent.size(); I++) {
    const Bytes &D = Sent[I];
    ASSERT_EQ(D[0], kIScsiOpDataOut);
    uint32_t Length = IScsiGet24(&D[5]);
    EXPECT_LE(Length, 8192u);
    // The buffer offset must equal the bytes collected so far, so a gap, an overlap or a swapped
    // PDU fails here even where the byte pattern repeats.
    EXPECT_EQ(IScsiGet32(&D[40]), Rebuilt.size());
    bool Unsol = IScsiGet32(&D[20]) == kIScsiReservedTag;
    (Unsol ? Unsolicited : Solicited) += Length;
    if (!Unsol) EXPECT_EQ(memcmp(&D[8], Lun, 8), 0);
    Rebuilt.insert(Rebuilt.end(), D.begin() + 48, D.begin() + 48 + Length);
    // DataSN restarts at 0 with every sequence, so a 0 in the next PDU marks this one as the last
    // of its own. The final flag must be set there and nowhere else, once for the unsolicited run
    // and once for the answer to the R2T.
    bool LastOfSequence = I + 1 == Sent.size() || IScsiGet32(&Sent[I + 1][36]) == 0;
    EXPECT_EQ((D[1] & kIScsiFlagFinal) != 0, LastOfSequence) << I;
  }
  EXPECT_EQ(Unsolicited, 65536u - 8192u);
  EXPECT_EQ(Solicited, 100000u - 65536u);
  EXPECT_EQ(Rebuilt, Out);
}

TEST_F(IScsiCommandTest, ResidualsAndSense) {
  // The device had 100 bytes more than the 512 offered. The packet reports the length that would
  // have been needed, 512 + 100 = 612, along with EFI_BAD_BUFFER_SIZE.
  Queue(Response(1, kIScsiFlagFinal | kIScsiRspOverflow).U32(44, 100));
  EXPECT_EQ(Read(512), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(Packet.InTransferLength, 612u);

  Session.InitiatorTaskTag = 1;  // the scripted PDUs carry tag 1
  Queue(DataIn(0, 0, Bytes(300, 1)));
  // The residual says 212 of the 512 bytes were not transferred, which leaves the 300 that came as
  // Data-In. A short read is a success.
  Queue(Response(2, kIScsiFlagFinal | kIScsiRspUnderflow).U32(44, 212));
  EXPECT_EQ(Read(512), EFI_SUCCESS);
  EXPECT_EQ(Packet.InTransferLength, 300u);

  Bytes SenseSegment = {0, 18, 0x70, 0, 5};
  SenseSegment.resize(20, 0);
  Session.InitiatorTaskTag = 1;
  // The segment starts with a two-byte sense length of 18, so Sense[2] is the segment's byte 4. A
  // target status of 2 is handed over in the packet, while the call itself succeeds because the
  // exchange worked.
  Queue(Response(3).U8(3, 2).Data(SenseSegment));
  EXPECT_EQ(Read(0), EFI_SUCCESS);
  EXPECT_EQ(Packet.TargetStatus, 2);
  EXPECT_EQ(Packet.SenseDataLength, 18);
  EXPECT_EQ(Sense[2], 5);
}

TEST_F(IScsiCommandTest, TargetPingDuringACommandIsAnswered) {
  Queue(Pdu(kIScsiOpNopIn, kIScsiFlagFinal, kIScsiReservedTag)
            .U32(20, 0x1234)
            .U32(24, 1)
            .U32(28, 2)
            .U32(32, 10));
  Queue(Response());
  ASSERT_EQ(Read(0), EFI_SUCCESS);
  auto Sent = SplitSent(Target.Sent);
  ASSERT_EQ(Sent.size(), 2u);
  EXPECT_EQ(Sent[1][0], kIScsiOpNopOut | kIScsiOpImmediate);
  EXPECT_EQ(IScsiGet32(&Sent[1][16]), kIScsiReservedTag);
  EXPECT_EQ(IScsiGet32(&Sent[1][20]), 0x1234u);
  // The ping leaves the expected StatSN at 1, which is why the response queued behind it also
  // carries 1.
  EXPECT_EQ(IScsiGet32(&Sent[1][28]), 1u);
}

TEST_F(IScsiCommandTest, ClosedWindowSendsNothing) {
  Session.CmdSN = 11;
  EXPECT_EQ(Read(0), EFI_NOT_READY);
  EXPECT_TRUE(Target.Sent.empty());
  // The window is still closed at this point, so EFI_DEVICE_ERROR instead of EFI_NOT_READY shows
  // that the session state is checked first.
  Session.State = kIScsiSessionFailed;
  EXPECT_EQ(Read(0), EFI_DEVICE_ERROR);
}

TEST_F(IScsiCommandTest, ZeroSendLimitEndsTheDataOutSequence) {
  IScsiTask Task{};
  Task.Conn = &Conn;
  Task.TransferLength = 100;
  // With a limit of 0 each segment would be empty and the 100 bytes would never run out, so the
  // sender must give up before the first PDU.
  Conn.MaxSendSegmentLength = 0;
  UINT8 Data[100] = {};
  EXPECT_EQ(IScsiSendDataOut(Data, Lun, &Task), EFI_PROTOCOL_ERROR);
  EXPECT_TRUE(Target.Sent.empty());
}

// Hostile target PDUs: each ends the command with its status, within the command's
// bound, without a byte written outside (or, where refused up front, inside) the buffer.
struct Hostile {
  const char *Name;
  std::function<void(IScsiCommandTest &)> Script;
  bool Write;
  EFI_STATUS Status;
};

class IScsiHostileTarget : public IScsiCommandTest, public ::testing::WithParamInterface<Hostile> {};

TEST_P(IScsiHostileTarget, EndsWithItsStatus) {
  GetParam().Script(*this);
  // The scripts are built around this length of 4096: Data-In of 100 bytes at offset 4000 ends at
  // 4100, and an underflow of 5000 exceeds the whole transfer.
  EFI_STATUS Status = GetParam().Write ? Write(4096) : Read(4096);
  EXPECT_EQ(Status, GetParam().Status);
  EXPECT_LE(Target.Polls, 100u);  // 4 x one second at 100 ms a poll, and some slack
  if (!GetParam().Write) {
    size_t Untouched = 0;
    for (uint8_t B : In) Untouched += B == 0xEE;
    EXPECT_EQ(Untouched, In.size());
  }
  // The command must unhook its task on failure as well, or the session would keep pointing at a
  // command that has ended.
  EXPECT_EQ(Session.Task, nullptr);
}

// The two wrapping cases pass a check that adds in 32 bits: 0xFFFFFFF0 + 32 comes to 0x10 and
// 0xFFFFFF00 + 0x200 to 0x100, both below 4096. The scripts are lambdas, so their PDUs are built
// when the test runs, not while the table is initialised.
const Hostile kHostile[] = {
    {"AdditionalHeader", [](IScsiCommandTest &T) { T.Queue(Response().U8(4, 1)); }, false,
     EFI_PROTOCOL_ERROR},
    {"SixteenMiBSegment", [](IScsiCommandTest &T) { T.Queue(Response().ClaimedLength(0xFFFFFF)); }, false,
     EFI_PROTOCOL_ERROR},
    {"SegmentAboveDeclared", [](IScsiCommandTest &T) { T.Queue(Response().ClaimedLength(65537)); }, false,
     EFI_PROTOCOL_ERROR},
    {"DataInOffsetWraps", [](IScsiCommandTest &T) { T.Queue(DataIn(0, 0xFFFFFFF0, Bytes(32, 0xAA))); }, false,
     EFI_PROTOCOL_ERROR},
    {"DataInPastBuffer", [](IScsiCommandTest &T) { T.Queue(DataIn(0, 4000, Bytes(100, 0xAA))); }, false,
     EFI_PROTOCOL_ERROR},
    {"DataInOnWrite", [](IScsiCommandTest &T) { T.Queue(DataIn(0, 0, Bytes(4, 0xAA))); }, true,
     EFI_PROTOCOL_ERROR},
    {"R2TPastBuffer", [](IScsiCommandTest &T) { T.Queue(R2T(0, 4000, 200)); }, true, EFI_PROTOCOL_ERROR},
    {"R2TOffsetWraps", [](IScsiCommandTest &T) { T.Queue(R2T(0, 0xFFFFFF00, 0x200)); }, true,
     EFI_PROTOCOL_ERROR},
    {"R2TOfNoBytes", [](IScsiCommandTest &T) { T.Queue(R2T(0, 0, 0)); }, true, EFI_PROTOCOL_ERROR},
    {"StatSNBehind", [](IScsiCommandTest &T) { T.Queue(Response(0)); }, false, EFI_PROTOCOL_ERROR},
    {"StatSNAhead", [](IScsiCommandTest &T) { T.Queue(Response(2)); }, false, EFI_PROTOCOL_ERROR},
    {"WrongItt", [](IScsiCommandTest &T) { T.Queue(Pdu(kIScsiOpScsiRsp, kIScsiFlagFinal, 9).U32(24, 1)); },
     false, EFI_PROTOCOL_ERROR},
    {"ResponseShorterThanItsSense",
     [](IScsiCommandTest &T) {
       // The sense length says 40, but only two bytes follow it in the segment.
       T.Queue(Response().Data({0, 40, 0x70, 0}));
     },
     false, EFI_PROTOCOL_ERROR},
    {"OverflowAndUnderflow",
     [](IScsiCommandTest &T) {
       T.Queue(Response(1, kIScsiFlagFinal | kIScsiRspOverflow | kIScsiRspUnderflow));
     },
     false, EFI_PROTOCOL_ERROR},
    {"UnderflowBeyondLength",
     [](IScsiCommandTest &T) { T.Queue(Response(1, kIScsiFlagFinal | kIScsiRspUnderflow).U32(44, 5000)); },
     false, EFI_PROTOCOL_ERROR},
    {"DataOnLoginOpcodeOutOfPhase", [](IScsiCommandTest &T) { T.Queue(Pdu(kIScsiOpLoginRsp)); }, false,
     EFI_PROTOCOL_ERROR},
    {"DataOnAnOpcodeWithoutData",
     [](IScsiCommandTest &T) {
       T.Queue(Pdu(kIScsiOpR2T).Data({1, 2, 3, 4}));
     },
     true, EFI_PROTOCOL_ERROR},
    {"Silence", [](IScsiCommandTest &) {}, false, EFI_TIMEOUT},
    {"VendorPduEvery100ms",
     [](IScsiCommandTest &T) {
       // The target is never silent here, so a timeout restarted for each PDU would never expire.
       // The command has to end on one bound for its whole run.
       T.Target.Refill = [](ScriptedTarget &Target) {
         gBS->Stall(100000);
         Pdu Vendor(0x3C);
         Vendor.Data({1, 2, 3});
         Target.Queue.insert(Target.Queue.end(), Vendor.B.begin(), Vendor.B.end());
         return true;
       };
     },
     false, EFI_TIMEOUT},
    {"PingEvery100ms",
     [](IScsiCommandTest &T) {
       T.Target.Refill = [](ScriptedTarget &Target) {
         gBS->Stall(100000);
         // The tag 5 asks for an answer each time, and StatSN stays at 1 because pings do not use
         // it up. Answering them must not count as progress of the command.
         Pdu Ping = Pdu(kIScsiOpNopIn, kIScsiFlagFinal, kIScsiReservedTag).U32(20, 5).U32(24, 1);
         Target.Queue.insert(Target.Queue.end(), Ping.B.begin(), Ping.B.end());
         return true;
       };
     },
     false, EFI_TIMEOUT},
};

INSTANTIATE_TEST_SUITE_P(Table, IScsiHostileTarget, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<Hostile> &Info) {
                           // GoogleTest puts this text into the test's name, so each Name in the
                           // table has to be unique and made of letters, digits or underscores.
                           return std::string(Info.param.Name);
                         });

}  // namespace
