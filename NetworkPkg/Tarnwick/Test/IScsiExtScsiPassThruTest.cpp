// The pass-thru members that need no connection: enumeration, the iSCSI device path node
// and its reverse, resets, and the argument checks of PassThru.
#include <gtest/gtest.h>

#include <cstring>

#include <Library/MemoryAllocationLib.h>

#include "IScsiExtScsiPassThru.h"
#include "TarnwickFixture.h"

namespace {

// Calls the driver's SCSI pass-thru protocol through its function pointers, on a session put
// together by hand. SetUp gives the session's attempt a target name and a LUN, hangs the session
// on the driver data and keeps a pointer to the protocol inside that data; the tests compare
// results with those values. The driver data holds only a pointer to the session, so a test can
// edit the attempt between two calls and the next call works on the edited one. Session and driver
// data are fixture members, so each test starts with fresh ones.
class IScsiPassThruTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IScsiDefaultAttempt(1, &Attempt);
    strcpy(Attempt.SessionConfigData.TargetName, "iqn.2026-01.test:disk");
    // Read as a little-endian UINT64 these bytes give 0x0100, so BootLun is 256.
    uint8_t Lun[8] = {0, 1, 0, 0, 0, 0, 0, 0};
    memcpy(Attempt.SessionConfigData.BootLun, Lun, 8);
    memcpy(&BootLun, Lun, 8);
    IScsiPassThruInit(&Data);
    Session.State.TargetPortalGroupTag = 7;
    Data.Session = &Session;
    P = &Data.PassThru;
  }
  tarnwick_test::TarnwickPlatform Platform;
  IScsiDriverSession Session{};
  // Aliases the record inside Session; keep it declared after Session, since members initialise in
  // declaration order.
  IScsiAttemptRecord &Attempt = Session.Attempt;
  IScsiDriverData Data{};
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL *P = nullptr;
  UINT64 BootLun = 0;
};

TEST_F(IScsiPassThruTest, EnumerationYieldsTheOneTargetAndLun) {
  EXPECT_EQ(P->Mode->AdapterId, 2u);
  EXPECT_EQ(P->Mode->Attributes, 3u);
  EXPECT_EQ(P->Mode->IoAlign, 4u);
  UINT8 Target[TARGET_MAX_BYTES];
  // An ID of all 0xFF asks for the first target; passing back the returned ID asks for the next.
  memset(Target, 0xFF, sizeof(Target));
  UINT8 *T = Target;
  UINT64 Lun = 0;
  ASSERT_EQ(P->GetNextTargetLun(P, &T, &Lun), EFI_SUCCESS);
  EXPECT_EQ(Target[0], 0);
  EXPECT_EQ(Lun, BootLun);
  EXPECT_EQ(P->GetNextTargetLun(P, &T, &Lun), EFI_NOT_FOUND);
  // Neither the start value nor the ID handed out, hence an error and not the end of the list.
  Target[0] = 1;
  EXPECT_EQ(P->GetNextTargetLun(P, &T, &Lun), EFI_INVALID_PARAMETER);

  memset(Target, 0xFF, sizeof(Target));
  EXPECT_EQ(P->GetNextTarget(P, &T), EFI_SUCCESS);
  EXPECT_EQ(Target[0], 0);
  EXPECT_EQ(P->GetNextTarget(P, &T), EFI_NOT_FOUND);
  Target[0] = 3;
  EXPECT_EQ(P->GetNextTarget(P, &T), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P->ResetChannel(P), EFI_UNSUPPORTED);
  EXPECT_EQ(P->ResetTargetLun(P, Target, BootLun), EFI_UNSUPPORTED);
}

TEST_F(IScsiPassThruTest, DevicePathNodeAndItsReverse) {
  struct Case {
    UINT8 Auth, ChapType;
    UINT16 Option;
  } Cases[] = {{IScsiAuthNone, 0, 0x0800},
               {IScsiAuthChap, IScsiChapOneWay, 0x1000},
               {IScsiAuthChap, IScsiChapMutual, 0}};
  UINT8 Target[TARGET_MAX_BYTES] = {};
  for (const Case &C : Cases) {
    Attempt.AuthenticationType = C.Auth;
    Attempt.AuthConfigData.CHAPType = C.ChapType;
    EFI_DEVICE_PATH_PROTOCOL *Node = nullptr;
    ASSERT_EQ(P->BuildDevicePath(P, Target, BootLun, &Node), EFI_SUCCESS);
    const UINT8 *B = reinterpret_cast<const UINT8 *>(Node);
    size_t Name = strlen(Attempt.SessionConfigData.TargetName);
    EXPECT_EQ(B[0], 3);
    EXPECT_EQ(B[1], 0x13);
    // 18 fixed bytes, the name and its NUL: 21 characters give 40.
    EXPECT_EQ(B[2] | (B[3] << 8), (int)(19 + Name));
    EXPECT_EQ(B[4] | (B[5] << 8), 0);
    EXPECT_EQ(B[6] | (B[7] << 8), C.Option);
    EXPECT_EQ(memcmp(B + 8, &BootLun, 8), 0);
    EXPECT_EQ(B[16] | (B[17] << 8), 7);
    EXPECT_STREQ(reinterpret_cast<const char *>(B + 18), Attempt.SessionConfigData.TargetName);
    UINT8 Back[TARGET_MAX_BYTES] = {};
    UINT8 *T = Back;
    UINT64 Lun = 0;
    EXPECT_EQ(P->GetTargetLun(P, Node, &T, &Lun), EFI_SUCCESS);
    EXPECT_EQ(Back[0], 0);
    // Back was zeroed, so this 0xFF was written by the call.
    EXPECT_EQ(Back[15], 0xFF);
    EXPECT_EQ(Lun, BootLun);
    // The node still carries the old name, so it no longer matches the session's target.
    strcpy(Attempt.SessionConfigData.TargetName, "iqn.2026-01.test:other");
    EXPECT_EQ(P->GetTargetLun(P, Node, &T, &Lun), EFI_UNSUPPORTED);
    strcpy(Attempt.SessionConfigData.TargetName, "iqn.2026-01.test:disk");
    PoolFree(Node);
  }
  EFI_DEVICE_PATH_PROTOCOL *Node = nullptr;
  EXPECT_EQ(P->BuildDevicePath(P, Target, BootLun + 1, &Node), EFI_NOT_FOUND);
  EXPECT_EQ(P->BuildDevicePath(P, Target, BootLun, nullptr), EFI_INVALID_PARAMETER);
  // Length 18 ends where the name would start, leaving no room even for a NUL.
  UINT8 Short[18] = {3, 0x13, 18, 0};
  UINT8 *T = Target;
  UINT64 Lun = 0;
  EXPECT_EQ(P->GetTargetLun(P, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Short), &T, &Lun),
            EFI_UNSUPPORTED);
  EXPECT_EQ(P->GetTargetLun(P, nullptr, &T, &Lun), EFI_INVALID_PARAMETER);
}

TEST_F(IScsiPassThruTest, PassThruArguments) {
  UINT8 Target[TARGET_MAX_BYTES] = {1};
  UINT8 Cdb[6] = {};
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Packet{};
  Packet.Cdb = Cdb;
  EXPECT_EQ(P->PassThru(P, Target, BootLun, &Packet, nullptr), EFI_INVALID_PARAMETER);
  Target[0] = 0;
  EXPECT_EQ(P->PassThru(P, Target, BootLun, nullptr, nullptr), EFI_INVALID_PARAMETER);
  Packet.Cdb = nullptr;
  EXPECT_EQ(P->PassThru(P, Target, BootLun, &Packet, nullptr), EFI_INVALID_PARAMETER);
  Packet.Cdb = Cdb;
  // The same packet with target 0 gets past the argument checks, so the failures above came from
  // the one argument each call spoiled.
  EXPECT_EQ(P->PassThru(P, Target, BootLun, &Packet, nullptr), EFI_DEVICE_ERROR);  // never logged in
}

}  // namespace
