/*
 * Checks the dump reader against small files built byte by byte, and the default tables by walking
 * them. Dump makes the image, WriteTemp puts it on disk, and ReadDumpFile is given the path; each
 * test case removes its file afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "SmbiosTables.h"

namespace {

// mkstemp creates the file under a unique name, and the stream then reopens it by that name. The
// caller unlinks it.
std::string WriteTemp(const std::vector<uint8_t> &Bytes) {
  char Name[] = "/tmp/smbios-dump-XXXXXX";
  int Fd = mkstemp(Name);
  EXPECT_GE(Fd, 0);
  close(Fd);
  std::ofstream(Name, std::ios::binary).write((const char *)Bytes.data(), (std::streamsize)Bytes.size());
  return Name;
}

// The fourth character of Anchor picks the layout, so Anchor needs at least four: "_SM3_" puts the
// length at 6 and a four-byte table size at 0x0C, anything else the length at 5 and a two-byte
// size at 0x16. The table is filled with 0x11 so that it differs from zero padding.
std::vector<uint8_t> Dump(const char *Anchor, uint8_t Length, uint32_t Declared, size_t TableBytes) {
  std::vector<uint8_t> B(0x20 + TableBytes, 0x11);
  std::memset(B.data(), 0, 0x20);
  std::memcpy(B.data(), Anchor, std::strlen(Anchor));
  if (Anchor[3] == '3') {
    B[6] = Length;
    std::memcpy(&B[0x0C], &Declared, 4);
  } else {
    B[5] = Length;
    B[0x16] = (uint8_t)Declared;
    B[0x17] = (uint8_t)(Declared >> 8);
  }
  return B;
}

TEST(SmbiosDump, ReadsBothFormsAndRefusesOthers) {
  host_smbios::SmbiosTables T;
  std::string Error;
  std::string Path = WriteTemp(Dump("_SM3_", 0x18, 8, 6));
  ASSERT_TRUE(host_smbios::ReadDumpFile(Path, T, Error)) << Error;
  EXPECT_TRUE(T.EntryPoint32.empty());
  EXPECT_EQ(T.EntryPoint64.size(), 0x18u);
  // Zero-filled up to the declared length.
  EXPECT_EQ(T.Structures, (std::vector<uint8_t>{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0, 0}));
  unlink(Path.c_str());

  // The file has 10 table bytes but declares 4: the surplus is kept, not cut off.
  Path = WriteTemp(Dump("_SM_", 0x1F, 4, 10));
  ASSERT_TRUE(host_smbios::ReadDumpFile(Path, T, Error)) << Error;
  EXPECT_EQ(T.EntryPoint32.size(), 0x1Fu);
  EXPECT_EQ(T.Structures.size(), 10u);
  unlink(Path.c_str());

  // The last case declares an entry point of 0x40 bytes, which would run into the table at 0x20.
  struct Case {
    const char *Why;
    std::vector<uint8_t> Bytes;
  } Bad[] = {{"short", std::vector<uint8_t>(10, 0)},
             {"no anchor", Dump("_XX_", 0x1F, 0, 4)},
             {"32-bit length too small", Dump("_SM_", 0x10, 0, 4)},
             {"64-bit length past the entry area", Dump("_SM3_", 0x40, 0, 4)}};
  for (const Case &C : Bad) {
    Path = WriteTemp(C.Bytes);
    EXPECT_FALSE(host_smbios::ReadDumpFile(Path, T, Error)) << C.Why;
    EXPECT_FALSE(Error.empty());
    unlink(Path.c_str());
  }
  EXPECT_FALSE(host_smbios::ReadDumpFile("/nonexistent/dump", T, Error));
}

TEST(SmbiosDump, DefaultTablesEndWithTheEndStructure) {
  host_smbios::SmbiosTables T = host_smbios::DefaultTables();
  ASSERT_FALSE(T.EntryPoint32.empty());
  ASSERT_FALSE(T.EntryPoint64.empty());
  // Walk: every structure's length and double-NUL string set stay inside the table.
  size_t At = 0, Count = 0;
  uint8_t LastType = 0;
  while (At + 4 <= T.Structures.size()) {
    LastType = T.Structures[At];
    // The strings start after the formatted length and end with two zero bytes. A four-byte
    // structure without strings has them at At + 4, so the next one starts at At + 6.
    size_t End = At + T.Structures[At + 1];
    while (End + 1 < T.Structures.size() && !(T.Structures[End] == 0 && T.Structures[End + 1] == 0)) End++;
    At = End + 2;
    Count++;
  }
  // Equality also catches a missing terminator: the scan then stops at the last byte and At ends
  // one past the size.
  EXPECT_EQ(At, T.Structures.size());
  EXPECT_EQ(LastType, 127);
  // The 32-bit entry point holds the structure count as a little-endian 16-bit value at 0x1C.
  EXPECT_EQ(Count, (size_t)(T.EntryPoint32[0x1C] | T.EntryPoint32[0x1D] << 8));
}

}  // namespace
