// The platform services on a platform of the test's own: configuration tokens through
// both interfaces, the host bridge seen through ports 0xCF8/0xCFC (and at 0xB0000000 for
// the 0x29C0 bridge), ACPI copies, keys and root tables, random numbers.
#include <HostPlatform/Platform.h>
#include <Protocol/Rng.h>
#include <Services.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using namespace host_services;

// A failed lookup marks the test as failed but does not stop it, so a test that must not go on
// checks the pointer itself.
template <typename T>
T *Locate(host::Platform &P, EFI_GUID &Guid) {
  T *Interface = nullptr;
  EXPECT_EQ(P.BootServices()->LocateProtocol(&Guid, nullptr, (VOID **)&Interface), EFI_SUCCESS);
  return Interface;
}

// The result belongs to P and must not be used after P is gone. A failed installation is reported
// with its Error text, but the test goes on.
Services *Install(host::Platform &P, const ServicesConfig &Config = {}) {
  Services *S = nullptr;
  std::string Error;
  EXPECT_EQ(InstallServices(P, Config, &S, Error), EFI_SUCCESS) << Error;
  return S;
}

// The PCI configuration routine of the images: the address to 0xCF8, the data at
// 0xCFC + (register & 3).
uint32_t ConfigRead(host::Platform &P, uint8_t Device, uint8_t Function, uint8_t Register, uint8_t Width) {
  HOST_MACHINE_MODEL *M = P.MachineModel();
  // Bit 31 enables the access, and the low two register bits are left to the data port. Device 1,
  // function 3, register 0x80 gives address 0x80000B80 and port 0xCFC; register 2 of device 0
  // gives 0x80000000 and port 0xCFE.
  M->PortOut(M->Context, 0xCF8, 4, 0x80000000u | (Device << 11) | (Function << 8) | (Register & 0xFC));
  return M->PortIn(M->Context, (UINT16)(0xCFC + (Register & 3)), Width);
}
void ConfigWrite(host::Platform &P, uint8_t Device, uint8_t Function, uint8_t Register, uint8_t Width,
                 uint32_t Value) {
  HOST_MACHINE_MODEL *M = P.MachineModel();
  // The address port must be written first, since it selects the register that the data write
  // reaches.
  M->PortOut(M->Context, 0xCF8, 4, 0x80000000u | (Device << 11) | (Function << 8) | (Register & 0xFC));
  M->PortOut(M->Context, (UINT16)(0xCFC + (Register & 3)), Width, Value);
}

// Builds a table from a signature, a length and revision 1. Fill also covers the rest of the
// header, including the checksum byte, so the bytes do not in general add up to 0 and the
// installed copy has to be corrected.
std::vector<uint8_t> Table(const char *Signature, uint32_t Length, uint8_t Fill = 0) {
  std::vector<uint8_t> Bytes(Length, Fill);
  memcpy(Bytes.data(), Signature, 4);
  memcpy(Bytes.data() + 4, &Length, 4);
  Bytes[8] = 1;
  return Bytes;
}

// ACPI checksums are sums modulo 256: a table or pointer structure is valid when its bytes add up
// to 0.
uint8_t Sum(const void *Bytes, size_t Size) {
  uint8_t Total = 0;
  for (size_t Index = 0; Index < Size; Index++)
    Total = (uint8_t)(Total + static_cast<const uint8_t *>(Bytes)[Index]);
  return Total;
}

TEST(Pcd, TokensThroughBothInterfaces) {
  host::Platform P;
  ServicesConfig Config;
  Config.Tokens = {{0x20, 800, 4}, {0x1F, 1, 1}};
  Install(P, Config);
  auto *Native = Locate<PCD_PROTOCOL>(P, gPcdProtocolGuid);
  auto *Pi = Locate<EFI_PCD_PROTOCOL>(P, gEfiPcdProtocolGuid);
  ASSERT_NE(Native, nullptr);
  ASSERT_NE(Pi, nullptr);
  // This token is not in Config.Tokens; its value comes from Config.HostBridge, which defaults to
  // the 0x1237 bridge.
  EXPECT_EQ(Native->Get16(kHostBridgeToken), 0x1237);
  EXPECT_EQ(Native->GetSize(kHostBridgeToken), 2u);
  EXPECT_EQ(Native->Get32(0x20), 800u);
  EXPECT_TRUE(Native->GetBool(0x1F));
  EXPECT_EQ(Native->Set32(0x20, 1024), EFI_SUCCESS);
  EXPECT_EQ(Native->Get32(0x20), 1024u);
  // A write of the wrong width or to no token changes nothing.
  EXPECT_EQ(Native->Set16(0x20, 7), EFI_INVALID_PARAMETER);
  // Two different refusals: token 0x20 exists but is 4 bytes wide, while 0x77 does not exist at
  // all.
  EXPECT_EQ(Native->Set32(0x77, 7), EFI_NOT_FOUND);
  EXPECT_EQ(Native->Get32(0x20), 1024u);
  // Get32 has no status to return, so an unknown token reads as 0.
  EXPECT_EQ(Native->Get32(0x77), 0u);
  // The walk over the number-only tokens, in order, ending with 0.
  UINTN Token = 0;
  std::vector<UINTN> Walk;
  while (Native->GetNextToken(nullptr, &Token) == EFI_SUCCESS) Walk.push_back(Token);
  // Ascending by number, although Config names 0x20 before 0x1F, and the configured tokens appear
  // once each.
  EXPECT_EQ(Walk, (std::vector<UINTN>{0xA, 0x1B, 0x1C, 0x1F, 0x20, 0x21, 0x22}));
  EXPECT_EQ(Token, 0u);
  (void)Pi;
}

// The front page application's tokens are there without options, at their widths, and
// every accepted set reaches the debug log.
TEST(Pcd, FrontPageTokensHaveDefaultsAndSetsAreLogged) {
  host::Platform P;
  ServicesConfig Config;
  Config.Tokens = {{0x1C, 480, 4}};
  Install(P, Config);
  auto *Native = Locate<PCD_PROTOCOL>(P, gPcdProtocolGuid);
  ASSERT_NE(Native, nullptr);
  EXPECT_EQ(Native->Get32(0x1B), 800u);
  // The other tokens keep their defaults when one of them is given.
  EXPECT_EQ(Native->Get32(0x1C), 480u) << "an option replaces the default";
  EXPECT_FALSE(Native->GetBool(0x1F));
  EXPECT_EQ(Native->GetSize(0x1F), 1u);
  EXPECT_EQ(Native->Get16(0x22), 5u);
  EXPECT_EQ(Native->GetSize(0x22), 2u);
  EXPECT_EQ(Native->Set32(0x21, 768), EFI_SUCCESS);
  // Token 0x21 is 4 bytes wide, so a 2-byte set is refused and must leave no log line.
  EXPECT_EQ(Native->Set16(0x21, 1), EFI_INVALID_PARAMETER);
  // The log gives the value in hexadecimal: 768 is 0x300.
  EXPECT_NE(P.DebugLog().find("[host] pcd set 0x21 = 0x300 (4 bytes)"), std::string::npos) << P.DebugLog();
  EXPECT_EQ(P.DebugLog().find("pcd set 0x21 = 0x1"), std::string::npos) << "a refused set is not logged";
}

// The callback type carries no context pointer, so NoteSet records into this shared list; a test
// has to clear it before use.
std::vector<std::pair<UINTN, uint32_t>> gSets;
VOID EFIAPI NoteSet(CONST EFI_GUID *, UINTN Token, VOID *Data, UINTN Size) {
  uint32_t Value = 0;
  // Copies at most 4 bytes. A narrower token fills the low bytes and the rest stay 0 from the
  // initialisation.
  memcpy(&Value, Data, Size < 4 ? Size : 4);
  gSets.push_back({Token, Value});
}

TEST(Pcd, CallbacksRunOnEverySetUntilCancelled) {
  host::Platform P;
  ServicesConfig Config;
  Config.Tokens = {{0x21, 600, 4}};
  Install(P, Config);
  auto *Native = Locate<PCD_PROTOCOL>(P, gPcdProtocolGuid);
  gSets.clear();
  EXPECT_EQ(Native->CallbackOnSet(nullptr, 0x21, NoteSet), EFI_SUCCESS);
  // A callback can only be attached to a token that exists.
  EXPECT_EQ(Native->CallbackOnSet(nullptr, 0x99, NoteSet), EFI_NOT_FOUND);
  Native->Set32(0x21, 768);
  EXPECT_EQ(Native->CancelCallback(nullptr, 0x21, NoteSet), EFI_SUCCESS);
  // The first cancel removed the registration, so a second one finds nothing to cancel.
  EXPECT_EQ(Native->CancelCallback(nullptr, 0x21, NoteSet), EFI_INVALID_PARAMETER);
  Native->Set32(0x21, 1080);
  // Only the set made while the callback was registered is recorded: 768 is there, the later 1080
  // is not.
  EXPECT_EQ(gSets, (std::vector<std::pair<UINTN, uint32_t>>{{0x21, 768}}));
}

// The timer library's start-up on each bridge: the id at 00:00.0 offset 2, then the PM
// base and enable bit of the bridge's ACPI function, written and read back.
struct BridgeCase {
  uint16_t Id;
  // Where the ACPI function sits on bus 0, and the mask of its enable bit within a one-byte
  // register.
  uint8_t PmDevice, PmFunction, EnableRegister, EnableBit;
  // Base goes into the 32-bit register at 0x40; Kept masks the old bits that survive that write.
  uint32_t Base, Kept;
};

// Each BridgeCase runs as a test of its own with its own platform, so the register writes of one
// bridge cannot reach the other.
class ChipsetTest : public ::testing::TestWithParam<BridgeCase> {};

TEST_P(ChipsetTest, TimerStartUpSeesTheBridgeAndKeepsThePmBase) {
  const BridgeCase &C = GetParam();
  host::Platform P;
  ServicesConfig Config;
  Config.HostBridge = C.Id;
  std::string Error;
  Services *S = nullptr;
  // Called directly and not through Install, because under the address sanitizer a failure is the
  // expected result for one bridge.
  EFI_STATUS Status = InstallServices(P, Config, &S, Error);
#if defined(__SANITIZE_ADDRESS__) || (defined(__has_feature) && __has_feature(address_sanitizer))
  // The sanitizer's shadow gap covers 0xB0000000: the 0x29C0 bridge cannot be mapped there.
  if (C.Id == kQ35HostBridge) {
    EXPECT_EQ(Status, EFI_DEVICE_ERROR);
    // Skipping returns from the test body, so nothing below runs without an installed bridge.
    GTEST_SKIP() << Error;
  }
#endif
  ASSERT_EQ(Status, EFI_SUCCESS) << Error;
  // Register 2 is the upper half of the first dword, so this read goes through port 0xCFE and also
  // checks that the data port honours the byte offset.
  EXPECT_EQ(ConfigRead(P, 0, 0, 2, 2), C.Id);
  EXPECT_EQ(ConfigRead(P, 0, 0, 0, 2), 0x8086u);
  EXPECT_EQ(Locate<PCD_PROTOCOL>(P, gPcdProtocolGuid)->Get16(kHostBridgeToken), C.Id);
  // Nothing answers at another function; disabled addresses read all ones.
  EXPECT_EQ(ConfigRead(P, 5, 0, 0, 4), 0xFFFFFFFFu);
  HOST_MACHINE_MODEL *M = P.MachineModel();
  // Bit 31 is clear here, so the data port has no configuration register to answer for.
  M->PortOut(M->Context, 0xCF8, 4, 0x00000000);
  EXPECT_EQ(M->PortIn(M->Context, 0xCFC, 4), 0xFFFFFFFFu);
  // The identity is read-only.
  ConfigWrite(P, 0, 0, 0, 4, 0);
  EXPECT_EQ(ConfigRead(P, 0, 0, 2, 2), C.Id);

  // The bit has to start clear, or finding it set at the end would not show that the write did it.
  ASSERT_EQ(ConfigRead(P, C.PmDevice, C.PmFunction, C.EnableRegister, 1) & C.EnableBit, 0u);
  uint32_t Old = ConfigRead(P, C.PmDevice, C.PmFunction, 0x40, 4);
  // A read-modify-write: for the 0x1237 bridge the mask 0xFFFF003F clears bits 6 to 15 before
  // 0xB000 is put in.
  ConfigWrite(P, C.PmDevice, C.PmFunction, 0x40, 4, (Old & C.Kept) | C.Base);
  uint8_t Enable = (uint8_t)ConfigRead(P, C.PmDevice, C.PmFunction, C.EnableRegister, 1);
  // Writes back the byte just read with one bit added, so the register's other bits keep their
  // values. The enable bit goes in after the base it enables.
  ConfigWrite(P, C.PmDevice, C.PmFunction, C.EnableRegister, 1, Enable | C.EnableBit);
  // An exact match also means that the bits preserved by Kept read as 0.
  EXPECT_EQ(ConfigRead(P, C.PmDevice, C.PmFunction, 0x40, 4), C.Base);
  EXPECT_NE(ConfigRead(P, C.PmDevice, C.PmFunction, C.EnableRegister, 1) & C.EnableBit, 0u);
  // The base was written through the ports and is read here through memory, so both ways must
  // reach the same registers. Device 31, function 0, register 0x40 lies at 0xB0000000 + 0xF8000 +
  // 0x40 = 0xB00F8040.
  if (C.Id == kQ35HostBridge) {
    // The same space memory-mapped at 0xB0000000 + (device << 15) + (function << 12).
    auto *Ecam = reinterpret_cast<volatile uint8_t *>(kEcamBase);
    uint16_t Id = 0;
    memcpy(&Id, (const void *)(Ecam + 2), 2);
    EXPECT_EQ(Id, C.Id);
    uint32_t Base = 0;
    memcpy(&Base, (const void *)(Ecam + (C.PmDevice << 15) + (C.PmFunction << 12) + 0x40), 4);
    EXPECT_EQ(Base, C.Base);
  }
}

// Each base lies wholly within the bits its mask clears: 0xB000 within bits 6 to 15, 0x600 within
// bits 7 to 15. A base with bits outside that range could mix with kept ones.
INSTANTIATE_TEST_SUITE_P(Bridges, ChipsetTest,
                         ::testing::Values(BridgeCase{0x1237, 1, 3, 0x80, 0x01, 0xB000, 0xFFFF003F},
                                           BridgeCase{0x29C0, 31, 0, 0x44, 0x80, 0x600, 0xFFFF007F}));

TEST(Services, OptionsRefuseWhatTheMachineCannotBe) {
  uint16_t Id = 0;
  std::string Error;
  EXPECT_TRUE(ParseHostBridge("0x29c0", Id, Error));
  EXPECT_EQ(Id, 0x29C0);
  // A well-formed number, but not one of the two known bridges.
  EXPECT_FALSE(ParseHostBridge("0x1234", Id, Error));
  ServicesConfig::Token Token;
  EXPECT_TRUE(ParseTokenSpec("0x22=640:2", Token, Error));
  EXPECT_EQ(Token.Number, 0x22u);
  EXPECT_EQ(Token.Value, 640u);
  EXPECT_EQ(Token.Size, 2u);
  // In order: no value, a value over the 65535 that 2 bytes hold, a width that is not 1, 2, 4 or
  // 8, token 0 (which starts and ends the token walk), a token that is no number, and a negative
  // value.
  for (const char *Bad : {"0x22", "0x22=70000:2", "0x22=1:3", "0=1", "x=1", "0x22=-1"})
    EXPECT_FALSE(ParseTokenSpec(Bad, Token, Error)) << Bad;
}

// Root tables as the iSCSI initiator reads them: the RSDP under both GUIDs, revision 2,
// both checksums; RSDT and XSDT list the installed copies.
const EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *RsdpOf(host::Platform &P, const EFI_GUID &Guid) {
  EFI_SYSTEM_TABLE *St = P.SystemTable();
  for (UINTN Index = 0; Index < St->NumberOfTableEntries; Index++) {
    // GUIDs are compared as raw bytes; when no entry matches, the result is null and the caller
    // has to check for it.
    if (memcmp(&St->ConfigurationTable[Index].VendorGuid, &Guid, sizeof(Guid)) == 0)
      return static_cast<const EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *>(
          St->ConfigurationTable[Index].VendorTable);
  }
  return nullptr;
}

// Reads the 64-bit list and checks the 32-bit one against it on the way. Both addresses are taken
// from the RSDP on each call, so a call after an install or uninstall sees the current tables.
// Rsdp must not be null.
std::vector<uint64_t> XsdtEntries(const EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *Rsdp) {
  auto *Xsdt = reinterpret_cast<const uint8_t *>(Rsdp->XsdtAddress);
  uint32_t Length = 0;
  memcpy(&Length, Xsdt + 4, 4);
  EXPECT_EQ(Sum(Xsdt, Length), 0);
  auto *Rsdt = reinterpret_cast<const uint8_t *>((uintptr_t)Rsdp->RsdtAddress);
  uint32_t RsdtLength = 0;
  memcpy(&RsdtLength, Rsdt + 4, 4);
  EXPECT_EQ(Sum(Rsdt, RsdtLength), 0);
  // Both tables have a 36-byte header, followed by 4-byte entries in the RSDT and 8-byte entries
  // in the XSDT. Two tables give lengths 44 and 52: (44 - 36) * 2 = 16 = 52 - 36.
  EXPECT_EQ((RsdtLength - 36) * 2, Length - 36);
  std::vector<uint64_t> Entries((Length - 36) / 8);
  // The entries start at offset 36, which is not a multiple of 8, so they are copied out and not
  // read through a uint64_t pointer. An empty vector may have a null data pointer, hence the
  // guard.
  if (!Entries.empty()) memcpy(Entries.data(), Xsdt + 36, Entries.size() * 8);
  for (size_t Index = 0; Index < Entries.size(); Index++) {
    uint32_t Narrow = 0;
    memcpy(&Narrow, Rsdt + 36 + 4 * Index, 4);
    // Equal only if the full address fits in 32 bits, so this also requires each table to lie
    // below 4 GiB.
    EXPECT_EQ(Narrow, Entries[Index]);
  }
  return Entries;
}

TEST(Acpi, CopiesUnderKeysListedInTheRootTables) {
  host::Platform P;
  ServicesConfig Config;
  Config.Oem = {"OEMID1", "TABLEID8"};
  Install(P, Config);
  auto *Rsdp = RsdpOf(P, gEfiAcpi20TableGuid);
  ASSERT_NE(Rsdp, nullptr);
  EXPECT_EQ(RsdpOf(P, gEfiAcpi10TableGuid), Rsdp);
  EXPECT_EQ(Rsdp->Revision, 2);
  // The first 20 bytes are the ACPI 1.0 part with a checksum of its own; the second sum covers all
  // 36 bytes, including the extended checksum.
  EXPECT_EQ(Sum(Rsdp, 20), 0);
  EXPECT_EQ(Sum(Rsdp, 36), 0);
  EXPECT_EQ(memcmp(Rsdp->OemId, "OEMID1", 6), 0);
  auto *Xsdt = reinterpret_cast<const EFI_ACPI_DESCRIPTION_HEADER *>(Rsdp->XsdtAddress);
  EXPECT_EQ(memcmp(Xsdt->OemId, "OEMID1", 6), 0);
  EXPECT_EQ(memcmp(&Xsdt->OemTableId, "TABLEID8", 8), 0);
  // With nothing installed, the root tables are bare 36-byte headers that must still add up to 0.
  EXPECT_TRUE(XsdtEntries(Rsdp).empty());

  auto *Acpi = Locate<EFI_ACPI_TABLE_PROTOCOL>(P, gEfiAcpiTableProtocolGuid);
  // The 0x5A fill gives the iBFT a recognisable body and a checksum byte that was never computed.
  std::vector<uint8_t> Ibft = Table("iBFT", 2048, 0x5A), Nfit = Table("NFIT", 96);
  UINTN IbftKey = 0, NfitKey = 0;
  ASSERT_EQ(Acpi->InstallAcpiTable(Acpi, Ibft.data(), Ibft.size(), &IbftKey), EFI_SUCCESS);
  ASSERT_EQ(Acpi->InstallAcpiTable(Acpi, Nfit.data(), Nfit.size(), &NfitKey), EFI_SUCCESS);
  EXPECT_NE(IbftKey, NfitKey);
  // A copy: the caller's buffer may go; the copy's checksum is made right.
  std::vector<uint64_t> Entries = XsdtEntries(Rsdp);
  // Entries follow the order of installation, so the iBFT is first and the NFIT second.
  ASSERT_EQ(Entries.size(), 2u);
  auto *Copy = reinterpret_cast<const uint8_t *>(Entries[0]);
  EXPECT_NE(Copy, Ibft.data());
  EXPECT_LT(Entries[0], 1ull << 32);
  // Wiping the caller's buffer shows that the installed table does not depend on it; byte 100
  // below lies past the header and must still hold the fill.
  Ibft.assign(Ibft.size(), 0);
  EXPECT_EQ(memcmp(Copy, "iBFT", 4), 0);
  EXPECT_EQ(Copy[100], 0x5A);
  EXPECT_EQ(Sum(Copy, 2048), 0);

  auto *Sdt = Locate<EFI_ACPI_SDT_PROTOCOL>(P, gEfiAcpiSdtProtocolGuid);
  EFI_ACPI_SDT_HEADER *Found = nullptr;
  EFI_ACPI_TABLE_VERSION Version = 0;
  UINTN Key = 0;
  // The index counts from 0 in installation order, so 1 is the NFIT and 2 is past the end. The key
  // returned is the one that InstallAcpiTable gave out.
  ASSERT_EQ(Sdt->GetAcpiTable(1, &Found, &Version, &Key), EFI_SUCCESS);
  EXPECT_EQ(memcmp(&Found->Signature, "NFIT", 4), 0);
  EXPECT_EQ(Key, NfitKey);
  EXPECT_EQ(Sdt->GetAcpiTable(2, &Found, &Version, &Key), EFI_NOT_FOUND);

  // Uninstall by key: once, then the key is unknown.
  EXPECT_EQ(Acpi->UninstallAcpiTable(Acpi, IbftKey), EFI_SUCCESS);
  EXPECT_EQ(Acpi->UninstallAcpiTable(Acpi, IbftKey), EFI_NOT_FOUND);
  Entries = XsdtEntries(Rsdp);
  ASSERT_EQ(Entries.size(), 1u);
  // The root tables shrink on uninstall and the NFIT moves up to the first entry.
  EXPECT_EQ(memcmp(reinterpret_cast<const void *>(Entries[0]), "NFIT", 4), 0);
}

TEST(Acpi, RefusesTablesWhoseLengthIsNotTheirSize) {
  host::Platform P;
  Install(P);
  auto *Acpi = Locate<EFI_ACPI_TABLE_PROTOCOL>(P, gEfiAcpiTableProtocolGuid);
  UINTN Key = 0;
  std::vector<uint8_t> T = Table("SSDT", 64);
  // The header says 64 bytes, so a size of 63 disagrees with it; a size of 4 does not even reach
  // the end of the length field.
  EXPECT_EQ(Acpi->InstallAcpiTable(Acpi, T.data(), 63, &Key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Acpi->InstallAcpiTable(Acpi, T.data(), 4, &Key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Acpi->InstallAcpiTable(Acpi, nullptr, 64, &Key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Acpi->InstallAcpiTable(Acpi, T.data(), 64, nullptr), EFI_INVALID_PARAMETER);
  // Length and size agree at 20 here, but that is less than the 36-byte table header.
  std::vector<uint8_t> Short = Table("SSDT", 20);
  EXPECT_EQ(Acpi->InstallAcpiTable(Acpi, Short.data(), Short.size(), &Key), EFI_INVALID_PARAMETER);
  std::vector<uint8_t> Huge = Table("SSDT", 64);
  // The header claims far more than the 64 bytes that the caller passes.
  uint32_t Lie = 0x7FFFFFFF;
  memcpy(Huge.data() + 4, &Lie, 4);
  EXPECT_EQ(Acpi->InstallAcpiTable(Acpi, Huge.data(), Huge.size(), &Key), EFI_INVALID_PARAMETER);
}

// The FADT names the FACS and DSDT, which the root tables do not list; a second FADT
// is refused.
TEST(Acpi, FadtPointsAtFacsAndDsdt) {
  host::Platform P;
  Install(P);
  auto *Acpi = Locate<EFI_ACPI_TABLE_PROTOCOL>(P, gEfiAcpiTableProtocolGuid);
  // The FADT is 244 bytes long so that it has room for the 64-bit pointers at offsets 132 and 140.
  // They are handed in as 0, so any address found there was filled in by the installation.
  std::vector<uint8_t> Facs = Table("FACS", 64), Dsdt = Table("DSDT", 40), Fadt = Table("FACP", 244);
  UINTN Key = 0;
  ASSERT_EQ(Acpi->InstallAcpiTable(Acpi, Facs.data(), Facs.size(), &Key), EFI_SUCCESS);
  ASSERT_EQ(Acpi->InstallAcpiTable(Acpi, Dsdt.data(), Dsdt.size(), &Key), EFI_SUCCESS);
  ASSERT_EQ(Acpi->InstallAcpiTable(Acpi, Fadt.data(), Fadt.size(), &Key), EFI_SUCCESS);
  EXPECT_EQ(Acpi->InstallAcpiTable(Acpi, Fadt.data(), Fadt.size(), &Key), EFI_ACCESS_DENIED);
  std::vector<uint64_t> Entries = XsdtEntries(RsdpOf(P, gEfiAcpi20TableGuid));
  // Three tables were installed, but only the FADT is listed; the other two are reached through
  // it.
  ASSERT_EQ(Entries.size(), 1u);
  auto *Copy = reinterpret_cast<const uint8_t *>(Entries[0]);
  uint64_t XDsdt = 0, XFacs = 0;
  memcpy(&XFacs, Copy + 132, 8);
  memcpy(&XDsdt, Copy + 140, 8);
  EXPECT_EQ(memcmp(reinterpret_cast<const void *>(XFacs), "FACS", 4), 0);
  EXPECT_EQ(memcmp(reinterpret_cast<const void *>(XDsdt), "DSDT", 4), 0);
  // The sum covers the filled-in pointers as well, so the checksum has to be computed after them.
  EXPECT_EQ(Sum(Copy, 244), 0);
}

TEST(Acpi, DumpWritesEveryTableAtTeardown) {
  // The process id keeps test runs in parallel from sharing a directory.
  std::filesystem::path Dir =
      std::filesystem::temp_directory_path() / ("zorn-acpi-" + std::to_string(getpid()));
  std::filesystem::create_directories(Dir);
  {
    // The inner scope destroys the platform before the checks below, since the files are written
    // only at teardown.
    host::Platform P;
    ServicesConfig Config;
    Config.DumpAcpiDir = Dir.string();
    Install(P, Config);
    auto *Acpi = Locate<EFI_ACPI_TABLE_PROTOCOL>(P, gEfiAcpiTableProtocolGuid);
    UINTN Key = 0;
    // Two tables with one signature: the second must get a name of its own, SSDT-2.bin, and not
    // overwrite the first.
    for (int Copy = 0; Copy < 2; Copy++) {
      std::vector<uint8_t> T = Table("SSDT", 48);
      ASSERT_EQ(Acpi->InstallAcpiTable(Acpi, T.data(), T.size(), &Key), EFI_SUCCESS);
    }
  }
  for (const char *Name : {"RSDP.bin", "RSDT.bin", "XSDT.bin", "SSDT.bin", "SSDT-2.bin"})
    EXPECT_TRUE(std::filesystem::exists(Dir / Name)) << Name;
  // A 36-byte header and two 8-byte entries.
  EXPECT_EQ(std::filesystem::file_size(Dir / "XSDT.bin"), 36u + 16u);
  std::filesystem::remove_all(Dir);
}

TEST(Rng, RawBytesFromTheHost) {
  host::Platform P;
  Install(P);
  auto *Rng = Locate<EFI_RNG_PROTOCOL>(P, gEfiRngProtocolGuid);
  UINTN Size = 0;
  // The usual two-step query: the first call has no room and sets Size to what is needed, and the
  // second passes that Size with a buffer for one algorithm.
  EXPECT_EQ(Rng->GetInfo(Rng, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EFI_RNG_ALGORITHM Algorithm;
  ASSERT_EQ(Rng->GetInfo(Rng, &Size, &Algorithm), EFI_SUCCESS);
  EXPECT_EQ(memcmp(&Algorithm, &gEfiRngAlgorithmRaw, sizeof(Algorithm)), 0);
  uint8_t A[32] = {}, B[32] = {};
  // A null algorithm asks for the default one; naming the raw algorithm has to work too.
  ASSERT_EQ(Rng->GetRNG(Rng, nullptr, sizeof(A), A), EFI_SUCCESS);
  ASSERT_EQ(Rng->GetRNG(Rng, &Algorithm, sizeof(B), B), EFI_SUCCESS);
  // Two random 32-byte blocks are practically never equal, while two buffers left unfilled would
  // both still be 0.
  EXPECT_NE(memcmp(A, B, sizeof(A)), 0);
  // Any GUID that names no random number algorithm would do.
  EFI_GUID Other = gPcdProtocolGuid;
  EXPECT_EQ(Rng->GetRNG(Rng, &Other, sizeof(A), A), EFI_UNSUPPORTED);
}

}  // namespace
