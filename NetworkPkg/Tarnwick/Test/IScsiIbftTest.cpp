// The boot table against the host platform's ACPI table service: the bytes handed to
// the service are read back at the offsets of the layout and run through the checker
// written from the published layout (IbftCheck.py), together with the root tables.
#include <AcpiTables.h>
#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "IScsiAttempt.h"
#include "IScsiIbft.h"
#include "IScsiIbftChecker.h"
#include "IScsiIbftFixture.h"
#include "IScsiIbftLayout.h"
#include "TarnwickFixture.h"

namespace {

using tarnwick_test::FakeNic;
using tarnwick_test::IbftCheckResult;
using tarnwick_test::RunIbftChecker;
using tarnwick_test::TarnwickPlatform;
using Bytes = std::vector<uint8_t>;

// Bound by reference to the fixture's string, so the offsets computed from its size further down,
// such as 2048 - size - 1, follow any change of that name.
const std::string &kInitiator = tarnwick_test::kIbftInitiator;
using tarnwick_test::gHanded;
using tarnwick_test::V4;

// Joins two bytes low byte first: 0x00 at 4 and 0x08 at 5 give 2048. The index is unchecked, so At
// + 1 has to lie inside Table, and a test should assert the size or the checker's status before it
// reads.
uint16_t U16(const Bytes &Table, size_t At) {
  return (uint16_t)(Table[At] | Table[At + 1] << 8);
}

// A string is described by two neighbouring fields, its length and then its offset from the start
// of the table. The length leaves out the NUL, so the result can be compared with a plain string.
// For the initiator name the length is at 72 + 70 and the offset at 72 + 72.
std::string Text(const Bytes &Table, size_t LengthAt) {
  return std::string((const char *)&Table[U16(Table, LengthAt + 2)], U16(Table, LengthAt));
}

// Tests add a NIC, hang attempts on it, change the driver's state through mPrivate or the attempt
// record, and then publish. PublishAndCheck gives the checker's verdict with the decoded fields,
// while gHanded and Published() show what reached the table service. Protected inheritance is
// enough here, because each TEST_F body is a member of a class derived from this one.
class IbftTest : public ::testing::Test, protected tarnwick_test::IbftBench {};

// Reads the table twice: first by raw offset, which pins the layout itself, then through the
// checker's decoded fields, which pins the values. A shift of both a structure and the offset that
// points to it would pass the second half but not the first.
TEST_F(IbftTest, OneSessionAtTheOffsetsOfTheLayout) {
  IScsiNicInfo *Info = AddNic();
  AddAttempt(1, Info, "iqn.2026-01.org.zorn:target");
  Bytes T;
  IbftCheckResult R = PublishAndCheck(&T);
  ASSERT_EQ(R.Status, 0) << R.Faults;
  // Asserted rather than expected, since the fixed offsets below are read without a bounds check.
  ASSERT_EQ(T.size(), kIbftLength);
  // The bytes of an ACPI table, checksum included, add up to zero modulo 256. The sum is kept wide
  // and reduced only in the comparison.
  unsigned Sum = 0;
  for (uint8_t Byte : T) Sum += Byte;
  EXPECT_EQ(Sum % 256, 0u);
  EXPECT_EQ(std::string((const char *)T.data(), 4), "iBFT");
  EXPECT_EQ(U16(T, 4), 2048);
  EXPECT_EQ(T[8], 1);  // revision
  // Control at 48 (length 18, initiator at 72, one pair), initiator flags 3, the pair's
  // NIC at 152 with flags 7 and its target at 256 with flags 3.
  EXPECT_EQ(T[48], 1);
  EXPECT_EQ(U16(T, 50), 18);
  EXPECT_EQ(U16(T, 56), 72);
  EXPECT_EQ(U16(T, 58), 152);
  EXPECT_EQ(U16(T, 60), 256);
  // The control keeps room for two pairs even when there is one session: 10 + 4 x 2 = 18 bytes.
  // The unused second pair has zero for both its NIC and its target offset.
  EXPECT_EQ(U16(T, 62), 0);
  EXPECT_EQ(U16(T, 64), 0);
  // Each structure opens with its id, 1 for the control, 2 for the initiator, 3 for a NIC and 4
  // for a target, and holds its flags five bytes further on.
  EXPECT_EQ(T[72], 2);
  EXPECT_EQ(T[72 + 5], 3);
  EXPECT_EQ(T[152], 3);
  EXPECT_EQ(T[152 + 5], 7);
  EXPECT_EQ(T[256], 4);
  EXPECT_EQ(T[256 + 5], 3);
  // 192.168.1.10 as ::ffff:192.168.1.10.
  Bytes Mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 10};
  EXPECT_EQ(Bytes(T.begin() + 256 + 6, T.begin() + 256 + 22), Mapped);
  // The heap grows down from 2048: the initiator name first, the target name below it.
  EXPECT_EQ(U16(T, 72 + 72), 2048 - kInitiator.size() - 1);
  EXPECT_EQ(Text(T, 72 + 70), kInitiator);
  EXPECT_EQ(Text(T, 256 + 34), "iqn.2026-01.org.zorn:target");
  // Offset, length and one NUL of the target name end exactly where the initiator name begins, so
  // the heap has no gap between two strings.
  EXPECT_EQ(U16(T, 256 + 36) + U16(T, 256 + 34) + 1, U16(T, 72 + 72));

  EXPECT_EQ(R.Field("oem_id"), "ZOEMID");
  EXPECT_EQ(R.Field("oem_table_id"), "ZORNXSDT");
  EXPECT_EQ(R.Field("initiator.name"), kInitiator);
  EXPECT_EQ(R.Field("pairs.0.nic.address"), "192.168.1.20");
  EXPECT_EQ(R.Field("pairs.0.nic.prefix"), "24");
  EXPECT_EQ(R.Field("pairs.0.nic.origin"), "1");
  EXPECT_EQ(R.Field("pairs.0.nic.gateway"), "192.168.1.1");
  EXPECT_EQ(R.Field("pairs.0.nic.vlan"), "5");
  EXPECT_EQ(R.Field("pairs.0.nic.mac"), "52:54:00:12:34:56");
  EXPECT_EQ(R.Field("pairs.0.nic.pci.bus"), "2");
  EXPECT_EQ(R.Field("pairs.0.nic.pci.device"), "3");
  EXPECT_EQ(R.Field("pairs.0.nic.pci.function"), "1");
  EXPECT_EQ(R.Field("pairs.0.target.address"), "192.168.1.10");
  EXPECT_EQ(R.Field("pairs.0.target.port"), "3260");
  EXPECT_EQ(R.Field("pairs.0.target.lun"), "0004000000000000");
  EXPECT_EQ(R.Field("pairs.0.target.chap_type"), "0");
  EXPECT_EQ(R.Field("pairs.0.target.chap_name"), "<absent>");
  // The empty second slot must be reported as no pair at all, not as a pair of zeros.
  EXPECT_EQ(R.Field("pairs.1.nic.index"), "<absent>");
  // The service holds the same bytes.
  EXPECT_EQ(Published()[0], T);
}

// The published type depends on the authentication type and the CHAP type together. All three rows
// store the same names and secrets in the record, so the "<absent>" entries show that strings are
// withheld by type and not merely because they were empty: one-way CHAP leaves out the reverse
// pair, and no authentication leaves out all four.
TEST_F(IbftTest, ChapTypesAndTheirStrings) {
  struct Case {
    UINT8 Auth, Type;
    const char *Published, *Name, *Secret, *ReverseName, *ReverseSecret;
  } Cases[] = {
      {IScsiAuthNone, IScsiChapOneWay, "0", "<absent>", "<absent>", "<absent>", "<absent>"},
      {IScsiAuthChap, IScsiChapOneWay, "1", "initiator-user", "secret-of-init", "<absent>", "<absent>"},
      {IScsiAuthChap, IScsiChapMutual, "2", "initiator-user", "secret-of-init", "target-user",
       "secret-of-targ"},
  };
  IScsiNicInfo *Info = AddNic();
  IScsiAttemptRecord *Attempt = AddAttempt(1, Info, "iqn.2026-01.org.zorn:chap");
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Published);
    Chap(Attempt, C.Type, "initiator-user", "secret-of-init", "target-user", "secret-of-targ");
    // Set after Chap() so that the row's value stands whatever the helper leaves in this field.
    // The first row needs that, having CHAP strings but no CHAP.
    Attempt->AuthenticationType = C.Auth;
    IbftCheckResult R = PublishAndCheck();
    ASSERT_EQ(R.Status, 0) << R.Faults;
    EXPECT_EQ(R.Field("pairs.0.target.chap_type"), C.Published);
    EXPECT_EQ(R.Field("pairs.0.target.chap_name"), C.Name);
    EXPECT_EQ(R.Field("pairs.0.target.chap_secret"), C.Secret);
    EXPECT_EQ(R.Field("pairs.0.target.reverse_chap_name"), C.ReverseName);
    EXPECT_EQ(R.Field("pairs.0.target.reverse_chap_secret"), C.ReverseSecret);
  }
}

// One attempt is rewritten for every row, so each row sets the mode, the autoconfigure result and
// all addresses again; a field left out would carry over from the row before. The origin expected
// is 3 for settings from DHCP and 1 otherwise, in both families.
TEST_F(IbftTest, AddressesOfEachFamily) {
  EFI_IP_ADDRESS Initiator6{}, Target6{};
  Initiator6.v6 = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20}};
  Target6.v6 = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}};
  struct Case {
    bool Ipv6;
    UINT8 IpMode, AutoconfigMode;
    BOOLEAN ViaDhcp;
    const char *Initiator, *Prefix, *Origin, *Target;
  } Cases[] = {
      {false, IScsiIpMode4, 0, FALSE, "192.168.1.20", "24", "1", "192.168.1.10"},
      {false, IScsiIpMode4, 0, TRUE, "192.168.1.20", "24", "3", "192.168.1.10"},
      {false, IScsiIpModeAutoconfig, IScsiAutoconfigTryingIp4, TRUE, "192.168.1.20", "24", "3",
       "192.168.1.10"},
      {true, IScsiIpMode6, 0, FALSE, "2001:db8::20", "64", "1", "2001:db8::10"},
      // An Autoconfigure session that came up over IPv6 carries IPv6 addresses.
      {true, IScsiIpModeAutoconfig, IScsiAutoconfigTryingIp6, TRUE, "2001:db8::20", "64", "3",
       "2001:db8::10"},
  };
  IScsiNicInfo *Info = AddNic();
  IScsiAttemptRecord *Attempt = AddAttempt(1, Info, "iqn.2026-01.org.zorn:target");
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Initiator + std::string(" ") + C.Origin);
    IScsiSessionConfigData &S = Attempt->SessionConfigData;
    bool Ipv6 = C.Ipv6;
    S.IpMode = C.IpMode;
    Attempt->AutoconfigMode = C.AutoconfigMode;
    S.InitiatorInfoViaDhcp = C.ViaDhcp;
    S.InitiatorIpAddress = Ipv6 ? Initiator6 : V4(192, 168, 1, 20);
    S.TargetIpAddress = Ipv6 ? Target6 : V4(192, 168, 1, 10);
    S.InitiatorGateway = Ipv6 ? EFI_IP_ADDRESS{} : V4(192, 168, 1, 1);
    // Zero for IPv4, although those rows expect a prefix of 24: the IPv4 prefix has to come from
    // elsewhere in the configuration, and this field counts for IPv6 alone.
    S.PrefixLength = Ipv6 ? 64 : 0;
    IbftCheckResult R = PublishAndCheck();
    ASSERT_EQ(R.Status, 0) << R.Faults;
    EXPECT_EQ(R.Field("pairs.0.nic.address"), C.Initiator);
    EXPECT_EQ(R.Field("pairs.0.nic.prefix"), C.Prefix);
    EXPECT_EQ(R.Field("pairs.0.nic.origin"), C.Origin);
    EXPECT_EQ(R.Field("pairs.0.target.address"), C.Target);
  }
}

// Attempts 1 to 5 with 3 as the boot attempt give the order 3, 1, 5: the boot attempt is moved to
// the front, the others keep their order, and 2 and 4 drop out without leaving an empty pair
// behind.
TEST_F(IbftTest, BootSessionFirstThenTheOthersThatGoIntoTheTable) {
  IScsiNicInfo *Info = AddNic();
  for (UINT8 Index = 1; Index <= 5; Index++)
    AddAttempt(Index, Info, "iqn.2026-01.org.zorn:t" + std::to_string(Index));
  mPrivate->BootAttemptIndex = 3;
  IScsiFindAttemptByIndex(2)->InIbft = FALSE;                          // not logged in
  IScsiFindAttemptByIndex(4)->AuthenticationType = IScsiAuthKerberos;  // never described
  IbftCheckResult R = PublishAndCheck();
  ASSERT_EQ(R.Status, 0) << R.Faults;
  EXPECT_EQ(R.Field("pairs.0.target.name"), "iqn.2026-01.org.zorn:t3");
  EXPECT_EQ(R.Field("pairs.1.target.name"), "iqn.2026-01.org.zorn:t1");
  EXPECT_EQ(R.Field("pairs.2.target.name"), "iqn.2026-01.org.zorn:t5");
  EXPECT_EQ(R.Field("pairs.3.target.name"), "<absent>");
  // Only the first pair is boot selected; a third pair makes the control 10 + 4 x 3 long.
  EXPECT_EQ(R.Field("pairs.0.nic.flags"), "7");
  // 7 and 5 differ in the bit of value 2, which marks the boot selection; the target flags show
  // the same difference, 3 for the boot pair and 1 here.
  EXPECT_EQ(R.Field("pairs.1.nic.flags"), "5");
  EXPECT_EQ(R.Field("pairs.1.target.flags"), "1");
  // Indexes count from zero, so the third target names the third NIC structure, even though all
  // the pairs sit on the same controller.
  EXPECT_EQ(R.Field("pairs.2.target.nic_index"), "2");

  // With multipath on only the attempts enabled for it are described.
  mPrivate->MultipathOn = TRUE;
  mPrivate->MultipathAttemptCount = 2;
  // Attempts 3 and 5 are enabled for multipath and 1 is not, so 1 disappears and 5 moves up from
  // the third pair to the second. The exclusions of 2 and 4 made above still hold.
  IScsiFindAttemptByIndex(3)->SessionConfigData.Enabled = IScsiModeEnabledForMpio;
  IScsiFindAttemptByIndex(5)->SessionConfigData.Enabled = IScsiModeEnabledForMpio;
  R = PublishAndCheck();
  ASSERT_EQ(R.Status, 0) << R.Faults;
  EXPECT_EQ(R.Field("pairs.0.target.name"), "iqn.2026-01.org.zorn:t3");
  EXPECT_EQ(R.Field("pairs.1.target.name"), "iqn.2026-01.org.zorn:t5");
  EXPECT_EQ(R.Field("pairs.2.target.name"), "<absent>");
}

TEST_F(IbftTest, PairsWhoseStringsDoNotFitAreLeftOutLastFirst) {
  // Eight mutual CHAP sessions. Each pair takes 160 bytes of structures and, with names
  // of Long characters, 3 x (Long + 1) + 2 x 17 bytes of strings; the initiator name
  // takes 224. Long 223 leaves room below 2048 for two pairs, Long 100 for three (whose
  // control is 22 bytes long).
  struct Case {
    size_t Long;
    int Pairs;
    const char *ControlLength;
  } Cases[] = {{223, 2, "18"}, {100, 3, "22"}};
  // 223 characters with the first four replaced, so the length is unchanged. The size stored next
  // to it counts the NUL, hence 224 there and in the copy.
  std::string Name(223, 'i');
  Name.replace(0, 4, "iqn.");
  mPrivate->InitiatorNameSize = 224;
  memcpy(mPrivate->InitiatorName, Name.c_str(), 224);
  IScsiNicInfo *Info = AddNic();
  for (UINT8 Index = 1; Index <= 8; Index++) AddAttempt(Index, Info, "");
  // Sixth in the list, and so beyond the two or three pairs that fit. It can only be in the table
  // because the boot attempt is placed first.
  mPrivate->BootAttemptIndex = 6;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Long);
    for (UINT8 Index = 1; Index <= 8; Index++) {
      IScsiAttemptRecord *Attempt = IScsiFindAttemptByIndex(Index);
      // The fifth character tells the attempts apart in the results: 'b' for attempt 1, up to 'g'
      // for attempt 6.
      std::string Long(C.Long, (char)('a' + Index));
      Long.replace(0, 4, "iqn.");
      // strncpy fills the rest of the field with zeros, so nothing of the 223 character name from
      // the first row is left behind the 100 character name of the second.
      strncpy(Attempt->SessionConfigData.TargetName, Long.c_str(),
              sizeof(Attempt->SessionConfigData.TargetName));
      // With the CHAP names capped at 126, a pair of the first row has 224 + 2 x 127 + 2 x 17 =
      // 512 bytes of strings. Structures before the first pair take 152, so two pairs need 152 +
      // 320 + 224 + 1024 = 1720 of the 2048 bytes and three would need 2392. In the second row a
      // pair has 337 bytes of strings: three pairs need 1867 and four would need 2364.
      Chap(Attempt, IScsiChapMutual, std::string(std::min<size_t>(C.Long, 126), 'u'), "0123456789abcdef",
           std::string(std::min<size_t>(C.Long, 126), 'r'), "fedcba9876543210");
    }
    Bytes T;
    IbftCheckResult R = PublishAndCheck(&T);
    // No string reaches into a structure and nothing lies outside them (the checker).
    ASSERT_EQ(R.Status, 0) << R.Faults;
    // The last pair kept still has mutual CHAP, so a pair is left out whole and not shortened to
    // make it fit.
    EXPECT_EQ(R.Field("pairs." + std::to_string(C.Pairs - 1) + ".target.chap_type"), "2");
    EXPECT_EQ(R.Field("pairs." + std::to_string(C.Pairs) + ".target.index"), "<absent>");
    EXPECT_EQ(std::to_string(U16(T, 50)), C.ControlLength);
    // The boot session stays; the ones later in the list are left out.
    EXPECT_EQ(R.Field("pairs.0.target.name")[4], 'a' + 6);
    EXPECT_EQ(R.Field("pairs.1.target.name")[4], 'a' + 1);
    EXPECT_EQ(R.Field("initiator.name"), Name);
  }
}

// Installing twice must leave one table, so the second call replaces the first one's table and
// does not add to it. After the only controller is forgotten, a further install removes the table
// and hands over no new one.
TEST_F(IbftTest, ReplacedByKeyAndGoneAfterStopOfTheOnlyController) {
  IScsiNicInfo *Info = AddNic();
  AddAttempt(1, Info, "iqn.2026-01.org.zorn:target");
  IScsiInstallIbft();
  IScsiInstallIbft();
  ASSERT_EQ(Published().size(), 1u);
  // Stop forgets the controller and its attempts, then publishes again.
  ASSERT_EQ(IScsiForgetNic(Nic->Handle), EFI_SUCCESS);
  // Drops the record of the two installs above, so that an empty list afterwards speaks for the
  // last call alone.
  gHanded.clear();
  IScsiInstallIbft();
  EXPECT_TRUE(gHanded.empty());
  EXPECT_TRUE(Published().empty());
}

// Two controllers with one attempt each give two pairs. Forgetting the second takes its attempt
// along, and the next publication has to keep the boot pair of the first and clear the slot of the
// other.
TEST_F(IbftTest, StopOfAnotherControllerKeepsTheBootPair) {
  IScsiNicInfo *First = AddNic();
  AddAttempt(1, First, "iqn.2026-01.org.zorn:first");
  FakeNic Second({0x52, 0x54, 0x00, 0x65, 0x43, 0x21}, 0, 4);
  UINT8 Index = 0;
  ASSERT_EQ(IScsiAddNic(Second.Handle, &Index), EFI_SUCCESS);
  AddAttempt(2, IScsiFindNicByIndex(Index), "iqn.2026-01.org.zorn:second");
  IbftCheckResult R = PublishAndCheck();
  ASSERT_EQ(R.Status, 0) << R.Faults;
  EXPECT_EQ(R.Field("pairs.1.nic.mac"), "52:54:00:65:43:21");
  ASSERT_EQ(IScsiForgetNic(Second.Handle), EFI_SUCCESS);
  R = PublishAndCheck();
  ASSERT_EQ(R.Status, 0) << R.Faults;
  EXPECT_EQ(R.Field("pairs.0.target.name"), "iqn.2026-01.org.zorn:first");
  EXPECT_EQ(R.Field("pairs.1.nic.index"), "<absent>");
}

// The ids are copied from the XSDT only when the root pointer has revision 2 or later and a
// nonzero XSDT address; each of the last two rows breaks one of these conditions and gets the
// RSDT's ids.
TEST_F(IbftTest, OemIdsFromTheXsdtElseTheRsdt) {
  // The cast gives write access to the service's live root pointer, which the rows alter in place
  // to steer the driver's choice.
  auto *Rsdp = const_cast<EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *>(Acpi->Rsdp());
  auto *Xsdt = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER *>((uintptr_t)Rsdp->XsdtAddress);
  auto *Rsdt = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER *>((uintptr_t)Rsdp->RsdtAddress);
  UINT64 XsdtAddress = Rsdp->XsdtAddress;
  struct Case {
    UINT8 Revision;
    bool WithXsdt;
    const char *OemTableId;
  } Cases[] = {{2, true, "FROMXSDT"}, {0, true, "FROMRSDT"}, {2, false, "FROMRSDT"}};
  IScsiNicInfo *Info = AddNic();
  AddAttempt(1, Info, "iqn.2026-01.org.zorn:target");
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.OemTableId);
    Rsdp->Revision = C.Revision;
    Rsdp->XsdtAddress = C.WithXsdt ? XsdtAddress : 0;
    // The service rewrites its root tables at each change: marked afresh before each run.
    IScsiInstallIbft();
    memcpy(&Xsdt->OemTableId, "FROMXSDT", 8);
    memcpy(&Rsdt->OemTableId, "FROMRSDT", 8);
    memcpy(Xsdt->OemId, "XSDTID", 6);
    memcpy(Rsdt->OemId, "RSDTID", 6);
    // Leaves only the second install in the record, the one that ran after the marks were written.
    gHanded.clear();
    IScsiInstallIbft();
    ASSERT_EQ(gHanded.size(), 1u);
    // In the common ACPI header the OEM id is 6 bytes at 10 and the OEM table id 8 bytes at 16.
    // Neither has a NUL, so both lengths are given.
    EXPECT_EQ(std::string((const char *)&gHanded[0][16], 8), C.OemTableId);
    EXPECT_EQ(std::string((const char *)&gHanded[0][10], 6),
              C.WithXsdt && C.Revision >= 2 ? "XSDTID" : "RSDTID");
  }
  // Puts back what the last row changed, so the service is torn down with its own XSDT address in
  // place.
  Rsdp->Revision = 2;
  Rsdp->XsdtAddress = XsdtAddress;
}

// Installing a null pointer removes a configuration table entry. Both GUIDs are removed, as either
// could lead to root tables; in that first step the table interface still exists. After the reset
// that is gone too, and the install must again return without handing anything over.
TEST_F(IbftTest, WithoutAcpiNothingIsPublished) {
  IScsiNicInfo *Info = AddNic();
  AddAttempt(1, Info, "iqn.2026-01.org.zorn:target");
  // The interface without root tables in the configuration table, then neither.
  ASSERT_EQ(gBS->InstallConfigurationTable(&gEfiAcpi20TableGuid, nullptr), EFI_SUCCESS);
  ASSERT_EQ(gBS->InstallConfigurationTable(&gEfiAcpi10TableGuid, nullptr), EFI_SUCCESS);
  IScsiInstallIbft();
  EXPECT_TRUE(gHanded.empty());
  Acpi.reset();
  IScsiInstallIbft();
  EXPECT_TRUE(gHanded.empty());
}

// The heap pointer starts one past the end and moves down by the length plus one for the NUL: 16 -
// 6 = 10, then 10 - 6 = 4. The floor itself may be used, so the last string fits exactly.
TEST(IbftStrings, PlacedDownwardAndNeverBelowTheFloor) {
  uint8_t Buffer[16];
  // A known fill makes a stray write visible in the bytes checked at 9 and 3.
  memset(Buffer, 0xAA, sizeof(Buffer));
  UINT8 *Heap = Buffer + 16;
  ASSERT_EQ(IScsiIbftPlaceString(&Heap, Buffer + 4, "abcde", 5), EFI_SUCCESS);
  EXPECT_EQ(Heap, Buffer + 10);
  EXPECT_EQ(std::string((const char *)Heap), "abcde");
  // Six bytes are left above the floor: a string of six and its NUL do not fit.
  EXPECT_EQ(IScsiIbftPlaceString(&Heap, Buffer + 4, "123456", 6), EFI_BUFFER_TOO_SMALL);
  // A refused string leaves the heap pointer where it was and writes nothing, so the caller can
  // carry on with a shorter one.
  EXPECT_EQ(Heap, Buffer + 10);
  EXPECT_EQ(Buffer[9], 0xAA);
  ASSERT_EQ(IScsiIbftPlaceString(&Heap, Buffer + 4, "12345", 5), EFI_SUCCESS);
  EXPECT_EQ(Heap, Buffer + 4);
  EXPECT_EQ(Buffer[3], 0xAA);
}

// The checker itself finds what a faulty table would carry.
TEST_F(IbftTest, CheckerRefusesFaultyTables) {
  IScsiNicInfo *Info = AddNic();
  AddAttempt(1, Info, "iqn.2026-01.org.zorn:target");
  Bytes Good;
  ASSERT_EQ(PublishAndCheck(&Good).Status, 0);
  // Byte 9 is the checksum. It is zeroed, the rest is added up, and the negated sum is stored: a
  // sum ending in 0x34 gives 0xCC, and together they make 0x100. Without this repair every altered
  // table would also fail on its sum, which is the fault reserved for the first row.
  auto Fixed = [](Bytes T) {
    T[9] = 0;
    unsigned Sum = 0;
    for (uint8_t Byte : T) Sum += Byte;
    T[9] = (uint8_t)(0 - Sum);
    return T;
  };
  struct Case {
    const char *What;
    std::function<void(Bytes &)> Break;
  } Cases[] = {
      {"sum to", [](Bytes &T) { T[9]++; }},
      {"overlaps",
       [&](Bytes &T) {
         // The target name moved into the NIC structure.
         T[256 + 36] = 152 + 20;
         // 152 + 20 = 172 fits in the low byte of the offset, so the high byte is zero.
         T[256 + 37] = 0;
         T = Fixed(T);
       }},
      {"empty pair slots",
       [&](Bytes &T) {
         // A length of 22 claims three slots where one session calls for the minimum of two.
         T[50] = 22;
         T = Fixed(T);
       }},
      {"not zero",
       [&](Bytes &T) {
         T[148] = 1;  // between the initiator and the NIC
         T = Fixed(T);
       }},
      {"OEM ids",
       [&](Bytes &T) {
         // The first letter of the OEM table id, which then no longer agrees with the root tables.
         T[16] = 'Q';
         T = Fixed(T);
       }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    // A fresh copy for each row, so that a table carries one fault at a time.
    Bytes T = Good;
    C.Break(T);
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the checker reads it.
    std::ofstream((Dir / "iBFT.bin").string(), std::ios::binary | std::ios::trunc)
        .write((const char *)T.data(), (std::streamsize)T.size());
    IbftCheckResult R = RunIbftChecker(Dir.string());
    // Exactly 1 is wanted together with the fault text, so a checker that ends with some other
    // code does not pass for one that found the fault.
    EXPECT_EQ(R.Status, 1);
    EXPECT_NE(R.Faults.find(C.What), std::string::npos) << R.Faults;
  }
}

}  // namespace
