// The support drivers' routines: the table checksum, the zero test, the GUID table scan and
// the checked ASCII append, each as a table of outcomes.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FakeMachine.h"

namespace {

TEST(TableChecksum8, MakesTheTableSumToZero) {
  zorn_test::FakeMachine Machine;
  std::vector<uint8_t> Table = {0x4E, 0x46, 0x49, 0x54, 0x28, 0x00, 0x00, 0x00, 0x01, 0x00 /* checksum */,
                                0xFF};
  // The checksum byte is still 0 here. The other bytes add up to 0x59 modulo 0x100, so the result
  // is 0x100 - 0x59 = 0xA7.
  UINT8 Byte = TableChecksum8(Table.data(), Table.size());
  Table[9] = Byte;
  uint8_t Sum = 0;
  for (uint8_t B : Table) Sum += B;
  EXPECT_EQ(Sum, 0);
  EXPECT_EQ(TableChecksum8(Table.data(), Table.size()), 0) << "a correct checksum gives 0";
  EXPECT_EQ(TableChecksum8(Table.data(), 0), 0);
  EXPECT_TRUE(Machine.Assertions.empty());
  TableChecksum8(nullptr, 4);
  EXPECT_EQ(Machine.Assertions.size(), 1u);
}

TEST(BufferIsAllZero, LooksAtExactlyFortyBytes) {
  // One byte more than the routine looks at, so that both sides of the boundary, bytes 39 and 40,
  // can be tested.
  uint8_t Buffer[41] = {};
  EXPECT_TRUE(BufferIsAllZero(Buffer));
  Buffer[40] = 1;
  EXPECT_TRUE(BufferIsAllZero(Buffer)) << "byte 40 is outside";
  Buffer[39] = 1;
  EXPECT_FALSE(BufferIsAllZero(Buffer));
}

TEST(GuidTableScan, FindsWholeEntriesOnly) {
  zorn_test::FakeMachine Machine;
  alignas(16) EFI_GUID Table[3] = {{1, 0, 0, {}}, {2, 0, 0, {}}, {3, 0, 0, {}}};
  EFI_GUID Two = {2, 0, 0, {}}, Three = {3, 0, 0, {}}, Four = {4, 0, 0, {}};
  // Length is in bytes and an entry takes 16. 47 bytes hold two whole entries, so the third is not
  // found although only its last byte is missing; 32 bytes still include the second.
  struct Case {
    UINTN Length;
    const EFI_GUID *Wanted;
    const void *Found;
  } Cases[] = {
      {48, &Two, &Table[1]}, {48, &Three, &Table[2]}, {48, &Four, nullptr},
      {0, &Two, nullptr},    {47, &Three, nullptr},   {32, &Two, &Table[1]},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(GuidTableScan(Table, C.Length, C.Wanted), C.Found) << C.Length;
  }
  EXPECT_TRUE(Machine.Assertions.empty());
  // Two bytes in, the table is no longer aligned for a GUID, while the 16 bytes scanned still lie
  // inside the array.
  GuidTableScan((uint8_t *)Table + 2, 16, &Two);
  EXPECT_EQ(Machine.Assertions.size(), 1u) << "an unaligned table";
}

// Each row gives the starting text, the claimed size and the text expected afterwards. "ab" and
// "cde" need 2 + 3 + 1 = 6 bytes, so size 6 succeeds and size 5 is refused with the destination
// unchanged.
TEST(AsciiAppendChecked, Outcomes) {
  struct Case {
    const char *Name;
    const char *Start;  // nullptr: a null destination
    UINTN Size;
    const char *Source;
    EFI_STATUS Status;
    const char *After;
    bool Asserts;
  } Cases[] = {
      {"appends", "ab", 8, "cde", EFI_SUCCESS, "abcde", false},
      {"fills exactly", "ab", 6, "cde", EFI_SUCCESS, "abcde", false},
      {"empty source", "ab", 3, "", EFI_SUCCESS, "ab", false},
      {"one too long", "ab", 5, "cde", EFI_BUFFER_TOO_SMALL, "ab", true},
      {"no terminator within size", "abcd", 4, "e", EFI_BAD_BUFFER_SIZE, "abcd", true},
      {"size 0", "ab", 0, "c", EFI_INVALID_PARAMETER, "ab", true},
      {"size above the limit", "ab", 1000001, "c", EFI_INVALID_PARAMETER, "ab", true},
      {"null destination", nullptr, 8, "c", EFI_INVALID_PARAMETER, nullptr, true},
      {"null source", "ab", 8, nullptr, EFI_INVALID_PARAMETER, "ab", true},
  };
  for (const Case &C : Cases) {
    // A new FakeMachine for each row, so its assertion flag reflects that call alone.
    zorn_test::FakeMachine Machine;
    std::vector<char> Buffer(16, 'X');
    // The terminator is copied only when it lies within the claimed size. For "abcd" with size 4
    // the byte after the text stays 'X', so the routine finds no terminator.
    if (C.Start != nullptr)
      memcpy(Buffer.data(), C.Start, strlen(C.Start) + (C.Size > strlen(C.Start) ? 1 : 0));
    CHAR8 *Destination = C.Start == nullptr ? nullptr : Buffer.data();
    // Sizes that pass the limit are cut to the real buffer. A size above the limit goes through
    // unchanged, because the limit check is what that row tests.
    UINTN Size = C.Size > Buffer.size() && C.Size <= 1000000 ? Buffer.size() : C.Size;
    EXPECT_EQ(AsciiAppendChecked(Destination, Size, C.Source), C.Status) << C.Name;
    // Compares only the expected letters, since bytes behind them may still be 'X'. The null
    // destination has no text to compare.
    if (C.After != nullptr) EXPECT_EQ(std::string(Buffer.data(), strlen(C.After)), C.After) << C.Name;
    EXPECT_EQ(!Machine.Assertions.empty(), C.Asserts) << C.Name;
  }
  // The source inside the destination's range is refused.
  zorn_test::FakeMachine Machine;
  char Overlap[16] = "abc";
  // The source "bc" lies within the 16 bytes claimed for the destination, so appending would
  // overwrite the text being read.
  EXPECT_EQ(AsciiAppendChecked(Overlap, sizeof(Overlap), Overlap + 1), EFI_ACCESS_DENIED);
  EXPECT_STREQ(Overlap, "abc");
}

}  // namespace
