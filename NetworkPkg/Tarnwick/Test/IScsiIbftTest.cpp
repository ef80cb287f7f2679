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
#include "IScsiIbftLayout.h"
#include "TarnwickFixture.h"

namespace {

using tarnwick_test::FakeNic;
using tarnwick_test::TarnwickPlatform;
using Bytes = std::vector<uint8_t>;

const std::string kChecker = (std::filesystem::path(__FILE__).parent_path() / "IbftCheck.py").string();
const std::string kInitiator = "iqn.2026-01.org.zorn:initiator";

// What the checker made of a table: its exit status, its faults and its fields.
struct CheckResult {
  int Status = -1;
  std::string Faults;
  std::map<std::string, std::string> Fields;
  std::string Field(const std::string &Key) const {
    auto It = Fields.find(Key);
    return It == Fields.end() ? "<absent>" : It->second;
  }
};

CheckResult RunChecker(const std::string &Path) {
  CheckResult Result;
  std::string Errors = Path + ".faults";
  // The system's interpreter when there is one: it starts faster than a wrapper on PATH.
  std::string Python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  std::string Command = Python + " '" + kChecker + "' '" + Path + "' --fields 2>'" + Errors + "'";
  FILE *Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) return Result;
  char Line[1024];
  while (fgets(Line, sizeof(Line), Pipe) != nullptr) {
    std::string Text(Line);
    while (!Text.empty() && Text.back() == '\n') Text.pop_back();
    size_t Equal = Text.find('=');
    if (Equal != std::string::npos) Result.Fields[Text.substr(0, Equal)] = Text.substr(Equal + 1);
  }
  int Raw = pclose(Pipe);
  Result.Status = WIFEXITED(Raw) ? WEXITSTATUS(Raw) : -1;
  std::ifstream In(Errors);
  Result.Faults.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  return Result;
}

uint16_t U16(const Bytes &Table, size_t At) {
  return (uint16_t)(Table[At] | Table[At + 1] << 8);
}

std::string Text(const Bytes &Table, size_t LengthAt) {
  return std::string((const char *)&Table[U16(Table, LengthAt + 2)], U16(Table, LengthAt));
}

EFI_IP_ADDRESS V4(uint8_t A, uint8_t B, uint8_t C, uint8_t D) {
  EFI_IP_ADDRESS Address{};
  Address.v4 = {{A, B, C, D}};
  return Address;
}

// The service's InstallAcpiTable, wrapped so the bytes as the driver built them are kept
// (the service makes the checksum of its copy right by itself).
EFI_ACPI_TABLE_INSTALL_ACPI_TABLE gServiceInstall = nullptr;
std::vector<Bytes> gHanded;
EFI_STATUS EFIAPI RecordingInstall(EFI_ACPI_TABLE_PROTOCOL *This, VOID *Buffer, UINTN Size, UINTN *Key) {
  if (Buffer != nullptr && memcmp(Buffer, "iBFT", 4) == 0)
    gHanded.emplace_back((const uint8_t *)Buffer, (const uint8_t *)Buffer + Size);
  return gServiceInstall(This, Buffer, Size, Key);
}

class IbftTest : public ::testing::Test {
 protected:
  IbftTest() {
    Acpi = std::make_unique<host_services::AcpiTables>(*Platform.P,
                                                       host_services::AcpiOem{"ZOEMID", "ZORNXSDT"});
    EXPECT_EQ(Acpi->Install(), EFI_SUCCESS);
    EFI_ACPI_TABLE_PROTOCOL *Table = nullptr;
    EXPECT_EQ(gBS->LocateProtocol(&gEfiAcpiTableProtocolGuid, nullptr, (VOID **)&Table), EFI_SUCCESS);
    gServiceInstall = Table->InstallAcpiTable;
    Table->InstallAcpiTable = RecordingInstall;
    gHanded.clear();
    mPrivate->InitiatorNameSize = kInitiator.size() + 1;
    memcpy(mPrivate->InitiatorName, kInitiator.c_str(), kInitiator.size() + 1);
    Dir = std::filesystem::temp_directory_path() / ("ibft-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(Dir);
  }
  ~IbftTest() override {
    // The table this driver installed goes with this test's ACPI service.
    mPrivate->MultipathOn = FALSE;
    mPrivate->SinglePathRemaining = 0;
    IScsiInstallIbft();
    std::filesystem::remove_all(Dir);
  }

  // The controller's NIC record (PCI 2:3.1, VLAN 5 unless given).
  IScsiNicInfo *AddNic(uint16_t Vlan = 5) {
    Nic = std::make_unique<FakeNic>(Bytes{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, Vlan);
    UINT8 Index = 0;
    EXPECT_EQ(IScsiAddNic(Nic->Handle, &Index), EFI_SUCCESS);
    IScsiNicInfo *Info = IScsiFindNicByIndex(Index);
    Info->Bus = 2;
    Info->Device = 3;
    Info->Function = 1;
    return Info;
  }
  // A logged-in single-path IPv4 attempt on the NIC, as Start leaves it.
  IScsiAttemptRecord *AddAttempt(UINT8 Index, const IScsiNicInfo *Info, const std::string &TargetName) {
    auto *Attempt = static_cast<IScsiAttemptRecord *>(PoolAllocZeroed(sizeof(IScsiAttemptRecord)));
    IScsiDefaultAttempt(Index, Attempt);
    Attempt->NicIndex = Info->NicIndex;
    Attempt->InUse = TRUE;
    Attempt->LoggedIn = TRUE;
    Attempt->InIbft = TRUE;
    Attempt->AuthenticationType = IScsiAuthNone;
    IScsiSessionConfigData &S = Attempt->SessionConfigData;
    S.Enabled = IScsiModeEnabled;
    S.IpMode = IScsiIpMode4;
    S.InitiatorIpAddress = V4(192, 168, 1, 20);
    S.InitiatorNetmask = {{255, 255, 255, 0}};
    S.InitiatorGateway = V4(192, 168, 1, 1);
    S.TargetIpAddress = V4(192, 168, 1, 10);
    S.TargetTcpPort = 3260;
    S.BootLun[1] = 4;
    strncpy(S.TargetName, TargetName.c_str(), sizeof(S.TargetName) - 1);
    ListAppend(&mPrivate->AttemptList, &Attempt->Link);
    mPrivate->AttemptCount++;
    mPrivate->SinglePathAttemptCount++;
    mPrivate->SinglePathRemaining++;
    if (mPrivate->BootAttemptIndex == 0) mPrivate->BootAttemptIndex = Index;
    mPrivate->SessionEstablished = TRUE;
    return Attempt;
  }
  static void Chap(IScsiAttemptRecord *Attempt, UINT8 Type, const std::string &Name,
                   const std::string &Secret, const std::string &ReverseName = "",
                   const std::string &ReverseSecret = "") {
    Attempt->AuthenticationType = IScsiAuthChap;
    IScsiChapSettings &C = Attempt->AuthConfigData;
    C.CHAPType = Type;
    strncpy(C.CHAPName, Name.c_str(), sizeof(C.CHAPName) - 1);
    strncpy(C.CHAPSecret, Secret.c_str(), sizeof(C.CHAPSecret) - 1);
    strncpy(C.ReverseCHAPName, ReverseName.c_str(), sizeof(C.ReverseCHAPName) - 1);
    strncpy(C.ReverseCHAPSecret, ReverseSecret.c_str(), sizeof(C.ReverseCHAPSecret) - 1);
  }

  // The iBFT copies the service holds.
  std::vector<Bytes> Published() const {
    std::vector<Bytes> Found;
    EFI_ACPI_SDT_HEADER *Table = nullptr;
    UINTN Key = 0;
    for (UINTN Index = 0; Acpi->Get(Index, &Table, &Key) == EFI_SUCCESS; Index++) {
      if (memcmp(Table, "iBFT", 4) == 0)
        Found.emplace_back((const uint8_t *)Table, (const uint8_t *)Table + Table->Length);
    }
    return Found;
  }
  // Publishes, then runs the checker on the bytes the driver handed over, next to the
  // root tables of the dump.
  CheckResult PublishAndCheck(Bytes *Handed = nullptr) {
    gHanded.clear();
    IScsiInstallIbft();
    EXPECT_EQ(gHanded.size(), 1u);
    EXPECT_EQ(Published().size(), 1u);
    if (gHanded.size() != 1) return {};
    std::string Error;
    EXPECT_TRUE(Acpi->Dump(Dir.string(), Error)) << Error;
    std::ofstream((Dir / "iBFT.bin").string(), std::ios::binary | std::ios::trunc)
        .write((const char *)gHanded[0].data(), (std::streamsize)gHanded[0].size());
    if (Handed != nullptr) *Handed = gHanded[0];
    return RunChecker(Dir.string());
  }

  TarnwickPlatform Platform;
  std::unique_ptr<host_services::AcpiTables> Acpi;
  std::unique_ptr<FakeNic> Nic;
  std::filesystem::path Dir;
};

TEST_F(IbftTest, OneSessionAtTheOffsetsOfTheLayout) {
  IScsiNicInfo *Info = AddNic();
  AddAttempt(1, Info, "iqn.2026-01.org.zorn:target");
  Bytes T;
  CheckResult R = PublishAndCheck(&T);
  ASSERT_EQ(R.Status, 0) << R.Faults;
  ASSERT_EQ(T.size(), kIbftLength);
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
  EXPECT_EQ(U16(T, 62), 0);
  EXPECT_EQ(U16(T, 64), 0);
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
  EXPECT_EQ(R.Field("pairs.1.nic.index"), "<absent>");
  // The service holds the same bytes.
  EXPECT_EQ(Published()[0], T);
}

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
    Attempt->AuthenticationType = C.Auth;
    CheckResult R = PublishAndCheck();
    ASSERT_EQ(R.Status, 0) << R.Faults;
    EXPECT_EQ(R.Field("pairs.0.target.chap_type"), C.Published);
    EXPECT_EQ(R.Field("pairs.0.target.chap_name"), C.Name);
    EXPECT_EQ(R.Field("pairs.0.target.chap_secret"), C.Secret);
    EXPECT_EQ(R.Field("pairs.0.target.reverse_chap_name"), C.ReverseName);
    EXPECT_EQ(R.Field("pairs.0.target.reverse_chap_secret"), C.ReverseSecret);
  }
}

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
    S.PrefixLength = Ipv6 ? 64 : 0;
    CheckResult R = PublishAndCheck();
    ASSERT_EQ(R.Status, 0) << R.Faults;
    EXPECT_EQ(R.Field("pairs.0.nic.address"), C.Initiator);
    EXPECT_EQ(R.Field("pairs.0.nic.prefix"), C.Prefix);
    EXPECT_EQ(R.Field("pairs.0.nic.origin"), C.Origin);
    EXPECT_EQ(R.Field("pairs.0.target.address"), C.Target);
  }
}

TEST_F(IbftTest, BootSessionFirstThenTheOthersThatGoIntoTheTable) {
  IScsiNicInfo *Info = AddNic();
  for (UINT8 Index = 1; Index <= 5; Index++)
    AddAttempt(Index, Info, "iqn.2026-01.org.zorn:t" + std::to_string(Index));
  mPrivate->BootAttemptIndex = 3;
  IScsiFindAttemptByIndex(2)->InIbft = FALSE;                          // not logged in
  IScsiFindAttemptByIndex(4)->AuthenticationType = IScsiAuthKerberos;  // never described
  CheckResult R = PublishAndCheck();
  ASSERT_EQ(R.Status, 0) << R.Faults;
  EXPECT_EQ(R.Field("pairs.0.target.name"), "iqn.2026-01.org.zorn:t3");
  EXPECT_EQ(R.Field("pairs.1.target.name"), "iqn.2026-01.org.zorn:t1");
  EXPECT_EQ(R.Field("pairs.2.target.name"), "iqn.2026-01.org.zorn:t5");
  EXPECT_EQ(R.Field("pairs.3.target.name"), "<absent>");
  // Only the first pair is boot selected; a third pair makes the control 10 + 4 x 3 long.
  EXPECT_EQ(R.Field("pairs.0.nic.flags"), "7");
  EXPECT_EQ(R.Field("pairs.1.nic.flags"), "5");
  EXPECT_EQ(R.Field("pairs.1.target.flags"), "1");
  EXPECT_EQ(R.Field("pairs.2.target.nic_index"), "2");

  // With multipath on only the attempts enabled for it are described.
  mPrivate->MultipathOn = TRUE;
  mPrivate->MultipathAttemptCount = 2;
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
  std::string Name(223, 'i');
  Name.replace(0, 4, "iqn.");
  mPrivate->InitiatorNameSize = 224;
  memcpy(mPrivate->InitiatorName, Name.c_str(), 224);
  IScsiNicInfo *Info = AddNic();
  for (UINT8 Index = 1; Index <= 8; Index++) AddAttempt(Index, Info, "");
  mPrivate->BootAttemptIndex = 6;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Long);
    for (UINT8 Index = 1; Index <= 8; Index++) {
      IScsiAttemptRecord *Attempt = IScsiFindAttemptByIndex(Index);
      std::string Long(C.Long, (char)('a' + Index));
      Long.replace(0, 4, "iqn.");
      strncpy(Attempt->SessionConfigData.TargetName, Long.c_str(),
              sizeof(Attempt->SessionConfigData.TargetName));
      Chap(Attempt, IScsiChapMutual, std::string(std::min<size_t>(C.Long, 126), 'u'), "0123456789abcdef",
           std::string(std::min<size_t>(C.Long, 126), 'r'), "fedcba9876543210");
    }
    Bytes T;
    CheckResult R = PublishAndCheck(&T);
    // No string reaches into a structure and nothing lies outside them (the checker).
    ASSERT_EQ(R.Status, 0) << R.Faults;
    EXPECT_EQ(R.Field("pairs." + std::to_string(C.Pairs - 1) + ".target.chap_type"), "2");
    EXPECT_EQ(R.Field("pairs." + std::to_string(C.Pairs) + ".target.index"), "<absent>");
    EXPECT_EQ(std::to_string(U16(T, 50)), C.ControlLength);
    // The boot session stays; the ones later in the list are left out.
    EXPECT_EQ(R.Field("pairs.0.target.name")[4], 'a' + 6);
    EXPECT_EQ(R.Field("pairs.1.target.name")[4], 'a' + 1);
    EXPECT_EQ(R.Field("initiator.name"), Name);
  }
}

TEST_F(IbftTest, ReplacedByKeyAndGoneAfterStopOfTheOnlyController) {
  IScsiNicInfo *Info = AddNic();
  AddAttempt(1, Info, "iqn.2026-01.org.zorn:target");
  IScsiInstallIbft();
  IScsiInstallIbft();
  ASSERT_EQ(Published().size(), 1u);
  // Stop forgets the controller and its attempts, then publishes again.
  ASSERT_EQ(IScsiForgetNic(Nic->Handle), EFI_SUCCESS);
  gHanded.clear();
  IScsiInstallIbft();
  EXPECT_TRUE(gHanded.empty());
  EXPECT_TRUE(Published().empty());
}

TEST_F(IbftTest, OemIdsFromTheXsdtElseTheRsdt) {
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
    gHanded.clear();
    IScsiInstallIbft();
    ASSERT_EQ(gHanded.size(), 1u);
    EXPECT_EQ(std::string((const char *)&gHanded[0][16], 8), C.OemTableId);
    EXPECT_EQ(std::string((const char *)&gHanded[0][10], 6),
              C.WithXsdt && C.Revision >= 2 ? "XSDTID" : "RSDTID");
  }
  Rsdp->Revision = 2;
  Rsdp->XsdtAddress = XsdtAddress;
}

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

TEST(IbftStrings, PlacedDownwardAndNeverBelowTheFloor) {
  uint8_t Buffer[16];
  memset(Buffer, 0xAA, sizeof(Buffer));
  UINT8 *Heap = Buffer + 16;
  ASSERT_EQ(IScsiIbftPlaceString(&Heap, Buffer + 4, "abcde", 5), EFI_SUCCESS);
  EXPECT_EQ(Heap, Buffer + 10);
  EXPECT_EQ(std::string((const char *)Heap), "abcde");
  // Six bytes are left above the floor: a string of six and its NUL do not fit.
  EXPECT_EQ(IScsiIbftPlaceString(&Heap, Buffer + 4, "123456", 6), EFI_BUFFER_TOO_SMALL);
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
         T[256 + 37] = 0;
         T = Fixed(T);
       }},
      {"empty pair slots",
       [&](Bytes &T) {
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
         T[16] = 'Q';
         T = Fixed(T);
       }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Bytes T = Good;
    C.Break(T);
    std::ofstream((Dir / "iBFT.bin").string(), std::ios::binary | std::ios::trunc)
        .write((const char *)T.data(), (std::streamsize)T.size());
    CheckResult R = RunChecker(Dir.string());
    EXPECT_EQ(R.Status, 1);
    EXPECT_NE(R.Faults.find(C.What), std::string::npos) << R.Faults;
  }
}

}  // namespace
