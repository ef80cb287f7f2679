/*
 * Builds structure tables in memory, installs the SMBIOS protocol over them on a host platform and
 * compares what its GetNext walk returns with the records put in. Install and Walk are the two
 * halves of that path: one turns raw bytes into a protocol, the other turns the protocol back into
 * type and handle pairs. The last test goes through a file instead, writing dump bytes and reading
 * them back.
 */
#include <HostPlatform/Platform.h>
#include <gtest/gtest.h>

#include "SmbiosProtocol.h"

namespace {

using host_smbios::AppendStructure;

EFI_SMBIOS_PROTOCOL *Install(host::Platform &P, const std::vector<uint8_t> &Structures) {
  host_smbios::SmbiosTables Tables;
  Tables.Structures = Structures;
  EFI_SMBIOS_PROTOCOL *Smbios = nullptr;
  EXPECT_EQ(host_smbios::InstallSmbiosProtocol(P.BootServices(), Tables, &Smbios), EFI_SUCCESS);
  return Smbios;
}

// Handle is both the cursor and the result: the reserved value asks for the first record, and
// GetNext replaces it with the handle found. The end of the walk must set it back to the reserved
// value, so the same variable could start another walk.
std::vector<std::pair<UINT8, UINT16>> Walk(EFI_SMBIOS_PROTOCOL *S, EFI_SMBIOS_TYPE *Type = nullptr) {
  std::vector<std::pair<UINT8, UINT16>> Seen;
  EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TABLE_HEADER *Record = nullptr;
  while (S->GetNext(S, &Handle, Type, &Record, nullptr) == EFI_SUCCESS)
    Seen.push_back({Record->Type, Handle});
  EXPECT_EQ(Handle, SMBIOS_HANDLE_PI_RESERVED);
  return Seen;
}

TEST(SmbiosProtocol, WalksWholeRecordsOnlyAndFiltersByType) {
  host::Platform P;
  std::vector<uint8_t> T;
  AppendStructure(T, 0, 0x10, {1, 2}, {"Zorn", "1.0"});
  AppendStructure(T, 4, 0x20, {}, {});
  AppendStructure(T, 4, 0x21, {7}, {"CPU"});
  AppendStructure(T, 127, 0x30, {}, {});
  AppendStructure(T, 1, 0x40, {}, {});  // after the end-of-table structure
  EFI_SMBIOS_PROTOCOL *S = Install(P, T);
  ASSERT_NE(S, nullptr);
  // Install leaves both entry points empty, so this version does not come from the tables passed
  // in.
  EXPECT_EQ(S->MajorVersion, 3);
  using Seen = std::vector<std::pair<UINT8, UINT16>>;
  EXPECT_EQ(Walk(S), (Seen{{0, 0x10}, {4, 0x20}, {4, 0x21}, {127, 0x30}}));
  EFI_SMBIOS_TYPE Processor = 4;
  EXPECT_EQ(Walk(S, &Processor), (Seen{{4, 0x20}, {4, 0x21}}));

  // A formatted length beyond the table, and a string area without its two zero bytes,
  // end the walk before them.
  struct Case {
    const char *Name;
    std::vector<uint8_t> Tail;
  } Cases[] = {{"length past the table", {1, 0x40, 0x50, 0, 1, 2}},
               {"length below the header", {1, 2, 0x50, 0, 0, 0}},
               {"unended strings", {1, 4, 0x50, 0, 'a', 'b', 0}}};
  // Each tail follows one good record, so exactly one result shows that the walk kept the good
  // record and stopped at the bad one. The first tail declares 0x40 bytes but has six; the second
  // declares 2, less than the four-byte header.
  for (const Case &C : Cases) {
    std::vector<uint8_t> Bad;
    AppendStructure(Bad, 0, 0x10, {}, {"ok"});
    Bad.insert(Bad.end(), C.Tail.begin(), C.Tail.end());
    EXPECT_EQ(Walk(Install(P, Bad)).size(), 1u) << C.Name;
  }
  EXPECT_EQ(S->Add(S, nullptr, nullptr, nullptr), EFI_UNSUPPORTED);
}

TEST(SmbiosProtocol, DumpFileBytesReadBack) {
  std::vector<uint8_t> T;
  AppendStructure(T, 1, 0x100, {1}, {"Product"});
  std::vector<uint8_t> File = host_smbios::DumpFileBytes(T);
  std::string Path = testing::TempDir() + "smbios-dump.bin";
  FILE *Out = fopen(Path.c_str(), "wb");
  ASSERT_NE(Out, nullptr);
  fwrite(File.data(), 1, File.size(), Out);
  fclose(Out);
  host_smbios::SmbiosTables Read;
  std::string Error;
  ASSERT_TRUE(host_smbios::ReadDumpFile(Path, Read, Error)) << Error;
  EXPECT_EQ(Read.Structures, T);
}

}  // namespace
