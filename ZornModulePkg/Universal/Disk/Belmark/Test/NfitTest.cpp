// NFIT growing and shrinking over tables that others may have shaped: ACPI interfaces
// scripted in process, each installed table kept in a buffer of exactly its length (so
// that the sanitizer build sees any read past it).
#include <HostDevices/MachineDevices.h>
#include <HostPlatform/Platform.h>
#include <Library/UefiBootServicesTableLib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "Belmark.h"

namespace {

using Bytes = std::vector<uint8_t>;
using belmark::RamDiskPrivate;

// Tables live in a map by key, and the driver reaches them through the two interfaces.
// GetAcpiTable receives no interface pointer, so the callbacks find the fake through gSelf, which
// has to be set before the driver is called.
struct FakeAcpi {
  EFI_ACPI_TABLE_PROTOCOL Table{InstallTable, UninstallTable};
  EFI_ACPI_SDT_PROTOCOL Sdt{};
  // The driver is handed pointers into these buffers. They stay put while other tables come and
  // go, and are freed when their own table is uninstalled.
  std::map<UINTN, std::unique_ptr<Bytes>> Installed;  // by key, in key order
  std::vector<UINTN> Uninstalled;
  // Keys are not reused, so a table that is replaced comes back under a new, higher key and moves
  // to the end of the order.
  UINTN NextKey = 1;

  FakeAcpi() { Sdt.GetAcpiTable = GetTable; }
  static FakeAcpi *gSelf;
  static EFI_STATUS EFIAPI InstallTable(EFI_ACPI_TABLE_PROTOCOL *, VOID *Buffer, UINTN Size, UINTN *Key) {
    const uint8_t *From = static_cast<const uint8_t *>(Buffer);
    *Key = gSelf->NextKey++;
    // The table is copied, so the caller may free or change its buffer afterwards.
    gSelf->Installed[*Key] = std::make_unique<Bytes>(From, From + Size);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI UninstallTable(EFI_ACPI_TABLE_PROTOCOL *, UINTN Key) {
    if (gSelf->Installed.erase(Key) == 0) return EFI_NOT_FOUND;
    gSelf->Uninstalled.push_back(Key);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetTable(UINTN Index, EFI_ACPI_SDT_HEADER **Table, EFI_ACPI_TABLE_VERSION *Version,
                                    UINTN *Key) {
    // Index is a position in key order, not a key, so it shifts when an earlier table is
    // uninstalled. EFI_NOT_FOUND past the last table is what ends an enumeration.
    auto It = gSelf->Installed.begin();
    for (UINTN I = 0; I < Index && It != gSelf->Installed.end(); I++) ++It;
    if (It == gSelf->Installed.end()) return EFI_NOT_FOUND;
    *Table = reinterpret_cast<EFI_ACPI_SDT_HEADER *>(It->second->data());
    *Version = 2;
    *Key = It->first;
    return EFI_SUCCESS;
  }
  const Bytes *Nfit() const {
    for (const auto &[Key, Table] : Installed)
      if (memcmp(Table->data(), "NFIT", 4) == 0) return Table.get();
    return nullptr;
  }
};
FakeAcpi *FakeAcpi::gSelf = nullptr;

// Used both in the ranges built here and as the disk's type, so that a published range can be
// compared byte for byte.
const EFI_GUID kType = {0x77AB535A, 0x45FC, 0x624B, {0x55, 0x60, 0xF7, 0xB2, 0x81, 0xD1, 0xF9, 0x6E}};

// The 36-byte ACPI header and 4 reserved bytes; structures start at offset 40. The checksum at
// byte 9 stays 0.
Bytes Header(uint32_t Length) {
  Bytes H(40, 0);
  memcpy(H.data(), "NFIT", 4);
  memcpy(H.data() + 4, &Length, 4);
  H[8] = 1;
  return H;
}
// A range structure has type 0, its own length at byte 2, the type GUID at 16, the base at 32 and
// the length at 40.
Bytes Range(uint64_t Base, uint64_t Length) {
  Bytes R(56, 0);
  R[2] = 56;
  memcpy(R.data() + 16, &kType, 16);
  memcpy(R.data() + 32, &Base, 8);
  memcpy(R.data() + 40, &Length, 8);
  return R;
}
// A structure of another type (a region mapping, 48 bytes).
Bytes Other() {
  // At 48 bytes it is shorter than a range, so a walk has to step by each structure's own length
  // to reach what follows.
  Bytes O(48, 0x33);
  O[0] = 1;
  O[1] = 0;
  O[2] = 48;
  O[3] = 0;
  return O;
}
// The first part must be a header: the total length is written over its length field, so callers
// pass Header(0).
Bytes Join(std::vector<Bytes> Parts) {
  Bytes All;
  for (const Bytes &Part : Parts) All.insert(All.end(), Part.begin(), Part.end());
  uint32_t Length = (uint32_t)All.size();
  memcpy(All.data() + 4, &Length, 4);
  return All;
}
// The sum wraps at 256; a table with a correct checksum adds up to 0.
uint8_t Sum(const Bytes &Table) {
  uint8_t S = 0;
  for (uint8_t B : Table) S = (uint8_t)(S + B);
  return S;
}

class Nfit : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeAcpi::gSelf = &Acpi;
    UefiBootServicesTableLibConstructor(P.FirmwareHandle(), P.SystemTable());
    belmark::gAcpi = {&Acpi.Table, &Acpi.Sdt, 0, FALSE};
    belmark::gDriver = {};
    Disk.Signature = belmark::RamDiskSignature;
    Disk.TypeGuid = kType;
  }
  // Goes straight to the fake, so the table counts as one the driver did not install.
  void Install(const Bytes &Table) {
    UINTN Key;
    FakeAcpi::InstallTable(nullptr, (VOID *)Table.data(), Table.size(), &Key);
  }
  host::Platform P;
  FakeAcpi Acpi;
  RamDiskPrivate Disk{};
};
TEST_F(Nfit, RemovingARangeDropsOnlyItsFirstStructure) {
  // Another party's structure, the disk's range and its twin (same range, other parent).
  Install(Join({Header(0), Other(), Range(0x10000, 0x4000), Range(0x10000, 0x4000), Range(0x90000, 0x1000)}));
  Disk.StartingAddr = 0x10000;
  Disk.Size = 0x4000;
  // Set by hand because the disk was not published through the driver.
  Disk.InNfit = TRUE;
  EXPECT_EQ(belmark::RamDiskUnpublishNfit(&Disk), EFI_SUCCESS);
  const Bytes *Table = Acpi.Nfit();
  ASSERT_NE(Table, nullptr);
  // One of the twins is gone: 40 + 48 + 3 * 56 = 256 bytes become 200.
  Bytes Expected = Join({Header(0), Other(), Range(0x10000, 0x4000), Range(0x90000, 0x1000)});
  // The checksum is taken over from the result here and verified through the sum below.
  Expected[9] = (*Table)[9];
  EXPECT_EQ(*Table, Expected);
  EXPECT_EQ(Sum(*Table), 0);
  EXPECT_FALSE(Disk.InNfit);
}

TEST_F(Nfit, TablesWithoutTheRangeAreLeftAlone) {
  struct Case {
    const char *Name;
    Bytes Table;
  };
  Bytes Overlong = Join({Header(0), Other(), Range(0x10000, 0x4000)});
  // The table has 40 + 48 + 56 = 144 bytes, but this structure would end at 240. The matching
  // range behind it must not be found.
  Overlong[40 + 2] = 200;  // the first structure claims more than the table holds
  Bytes Cut = Join({Header(0), Range(0x10000, 0x4000)});
  // The range needs bytes 40 to 95. Its base and length end at byte 87 and still match, so only
  // its own length shows that it is cut.
  Cut.resize(90);  // the range runs past the table's end
  uint32_t CutLength = 90;
  memcpy(Cut.data() + 4, &CutLength, 4);
  const Case Cases[] = {
      {"another range only", Join({Header(0), Range(0x20000, 0x4000)})},
      {"same base, other length", Join({Header(0), Range(0x10000, 0x8000)})},
      {"a structure longer than the table", Overlong},
      {"a range cut by the table's end", Cut},
  };
  for (const Case &C : Cases) {
    Acpi.Installed.clear();
    Acpi.Uninstalled.clear();
    Install(C.Table);
    Disk.StartingAddr = 0x10000;
    Disk.Size = 0x4000;
    Disk.InNfit = TRUE;
    EXPECT_EQ(belmark::RamDiskUnpublishNfit(&Disk), EFI_NOT_FOUND) << C.Name;
    // The original must stay installed; swapping it for an identical copy would fail here.
    EXPECT_TRUE(Acpi.Uninstalled.empty()) << C.Name;
    ASSERT_NE(Acpi.Nfit(), nullptr) << C.Name;
    EXPECT_EQ(*Acpi.Nfit(), C.Table) << C.Name;
  }
}

TEST_F(Nfit, ADiskInReservedMemoryGrowsAnotherPartysTable) {
  Install(Join({Header(0), Other()}));
  VOID *Memory = nullptr;
  // The type matters: the disk is published because its address lies in reserved memory.
  ASSERT_EQ(gBS->AllocatePool(EfiReservedMemoryType, 0x3000, &Memory), EFI_SUCCESS);
  Disk.StartingAddr = (UINT64)(uintptr_t)Memory;
  Disk.Size = 0x3000;
  EXPECT_EQ(belmark::RamDiskPublishNfit(&Disk), EFI_SUCCESS);
  EXPECT_TRUE(Disk.InNfit);
  const Bytes *Table = Acpi.Nfit();
  ASSERT_NE(Table, nullptr);
  // The new range goes behind the structures already there, so the table grows from 88 to 144
  // bytes.
  Bytes Expected = Join({Header(0), Other(), Range(Disk.StartingAddr, 0x3000)});
  Expected[9] = (*Table)[9];
  EXPECT_EQ(*Table, Expected);
  EXPECT_EQ(Sum(*Table), 0);
  // The table was there: no SSDT of ours came with it.
  EXPECT_EQ(Acpi.Installed.size(), 1u);
  gBS->FreePool(Memory);
}

// The ACPI interfaces are present as in the other tests, so the memory type alone decides. Neither
// an NFIT nor another table may appear.
TEST_F(Nfit, ADiskOutsideReservedMemoryIsNotPublished) {
  VOID *Memory = nullptr;
  ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, 0x3000, &Memory), EFI_SUCCESS);
  Disk.StartingAddr = (UINT64)(uintptr_t)Memory;
  Disk.Size = 0x3000;
  EXPECT_EQ(belmark::RamDiskPublishNfit(&Disk), EFI_NOT_FOUND);
  EXPECT_FALSE(Disk.InNfit);
  EXPECT_TRUE(Acpi.Installed.empty());
  gBS->FreePool(Memory);
}

}  // namespace
