// A bench for the boot table in the test's process: the host platform with its ACPI table
// service (OEM ids "ZOEMID"/"ZORNXSDT"), a controller's NIC record and logged-in attempts
// as Start leaves them, and the bytes the driver hands to the service.
#pragma once

#include <AcpiTables.h>
#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "IScsiAttempt.h"
#include "IScsiIbft.h"
#include "IScsiIbftChecker.h"
#include "TarnwickFixture.h"

namespace tarnwick_test {

inline const std::string kIbftInitiator = "iqn.2026-01.org.zorn:initiator";

inline EFI_IP_ADDRESS V4(uint8_t A, uint8_t B, uint8_t C, uint8_t D) {
  EFI_IP_ADDRESS Address{};
  Address.v4 = {{A, B, C, D}};
  return Address;
}

// The service's InstallAcpiTable, wrapped so the bytes as the driver built them are kept
// (the service makes the checksum of its copy right by itself).
inline EFI_ACPI_TABLE_INSTALL_ACPI_TABLE gServiceInstall = nullptr;
inline std::vector<std::vector<uint8_t>> gHanded;
inline EFI_STATUS EFIAPI RecordingInstall(EFI_ACPI_TABLE_PROTOCOL *This, VOID *Buffer, UINTN Size,
                                          UINTN *Key) {
  if (Buffer != nullptr && memcmp(Buffer, "iBFT", 4) == 0)
    gHanded.emplace_back((const uint8_t *)Buffer, (const uint8_t *)Buffer + Size);
  return gServiceInstall(This, Buffer, Size, Key);
}

class IbftBench {
 public:
  IbftBench() {
    Acpi = std::make_unique<host_services::AcpiTables>(*Platform.P,
                                                       host_services::AcpiOem{"ZOEMID", "ZORNXSDT"});
    EXPECT_EQ(Acpi->Install(), EFI_SUCCESS);
    EFI_ACPI_TABLE_PROTOCOL *Table = nullptr;
    EXPECT_EQ(gBS->LocateProtocol(&gEfiAcpiTableProtocolGuid, nullptr, (VOID **)&Table), EFI_SUCCESS);
    gServiceInstall = Table->InstallAcpiTable;
    Table->InstallAcpiTable = RecordingInstall;
    gHanded.clear();
    mPrivate->InitiatorNameSize = kIbftInitiator.size() + 1;
    memcpy(mPrivate->InitiatorName, kIbftInitiator.c_str(), kIbftInitiator.size() + 1);
    Dir = std::filesystem::temp_directory_path() / ("ibft-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(Dir);
  }
  ~IbftBench() {
    // The table this driver installed goes with this test's ACPI service.
    mPrivate->MultipathOn = FALSE;
    mPrivate->SinglePathRemaining = 0;
    IScsiInstallIbft();
    std::filesystem::remove_all(Dir);
  }

  // The controller's NIC record (PCI 2:3.1, VLAN 5 unless given).
  IScsiNicInfo *AddNic(uint16_t Vlan = 5) {
    Nic = std::make_unique<FakeNic>(std::vector<uint8_t>{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, Vlan);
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
  std::vector<std::vector<uint8_t>> Published() const {
    std::vector<std::vector<uint8_t>> Found;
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
  IbftCheckResult PublishAndCheck(std::vector<uint8_t> *Handed = nullptr) {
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
    return RunIbftChecker(Dir.string());
  }

  TarnwickPlatform Platform;
  std::unique_ptr<host_services::AcpiTables> Acpi;
  std::unique_ptr<FakeNic> Nic;
  std::filesystem::path Dir;
};

}  // namespace tarnwick_test
