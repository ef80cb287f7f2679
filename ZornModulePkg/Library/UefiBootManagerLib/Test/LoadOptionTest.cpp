/*
 * Tests the load option library on parsing stored variables, building and parsing variable names,
 * and serializing a record. The variables are put together byte by byte, so the parser is checked
 * against a layout that does not come from the library. The same builder supplies the expected
 * bytes for the serializer, which ties both directions to one layout. Name tests need no variable
 * data, and only the serializer test sets up device-path utilities.
 */
#include <Library/DevicePathLib.h>
#include <Library/LoadOptionLib.h>
#include <Library/MemoryAllocationLib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FakeBootServices.h"
#include "FakeDevicePath.h"
#include "FakeMachine.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first, as the variable stores its 16-bit fields and characters.
void Put16(Bytes &B, uint16_t V) {
  B.push_back((uint8_t)V);
  B.push_back((uint8_t)(V >> 8));
}

// Attributes, the path length field, a description and a path (raw node bytes).
Bytes Option(uint32_t Attributes, uint16_t PathLength, const std::u16string &Description, const Bytes &Path,
             const Bytes &Optional = {}, bool Terminate = true) {
  Bytes B;
  for (int I = 0; I < 4; I++) B.push_back((uint8_t)(Attributes >> (8 * I)));
  // PathLength is written as given, not taken from Path, so a case can make the two disagree.
  Put16(B, PathLength);
  for (char16_t C : Description) Put16(B, C);
  if (Terminate) Put16(B, 0);
  B.insert(B.end(), Path.begin(), Path.end());
  B.insert(B.end(), Optional.begin(), Optional.end());
  return B;
}

// The smallest valid path: an end node alone, 4 bytes long.
const Bytes kEnd = {0x7F, 0xFF, 4, 0};
// A vendor-ish media node of 8 bytes, then the end node.
const Bytes kPath = {0x04, 0x04, 8, 0, u'a', 0, 0, 0, 0x7F, 0xFF, 4, 0};

// The first three cases are valid and the others break one rule or another. Nodes are bounded by
// the list length, not by the variable: a 12-byte node in an 8-byte list fails although its bytes
// are present, and an end node just after the list does not count. A node shorter than its 4-byte
// header fails too.
TEST(LoadOption, ValidityRules) {
  struct Case {
    const char *Why;
    Bytes Data;
    bool Valid;
  } Cases[] = {
      {"path and optional data", Option(1, 12, u"Disk", kPath, {9, 8, 7}), true},
      {"end node only", Option(1, 4, u"", kEnd), true},
      // The list may be longer than the path it holds; the optional data follows the list.
      {"list longer than the path", Option(1, 16, u"D", kPath, {0, 0, 0, 0, 9}), true},
      {"list longer than the variable", Option(1, 14, u"D", kPath), false},
      {"six bytes", Bytes{1, 0, 0, 0, 4, 0}, false},
      {"description not terminated", Option(1, 4, u"Disk", {}, {}, false), false},
      {"path length 0", Option(1, 0, u"Disk", kEnd), false},
      {"path length past the end", Option(1, 16, u"Disk", kPath), false},
      {"node of length 0", Option(1, 8, u"D", {0x04, 0x04, 0, 0, 0x7F, 0xFF, 4, 0}), false},
      {"node of length 2", Option(1, 8, u"D", {0x04, 0x04, 2, 0, 0x7F, 0xFF, 4, 0}), false},
      {"node past the list length", Option(1, 8, u"D", {0x04, 0x04, 12, 0, 0x7F, 0xFF, 4, 0, 0, 0, 0, 0}),
       false},
      {"no end node inside the list", Option(1, 8, u"D", {0x04, 0x04, 8, 0, 0, 0, 0, 0, 0x7F, 0xFF, 4, 0}),
       false},
  };
  for (const Case &C : Cases) {
    LoadOptionView View{};
    EXPECT_EQ(LoadOptionParse(C.Data.data(), C.Data.size(), &View), C.Valid) << C.Why;
  }
  // The path starts at 4 (attributes) + 2 (length) + 10 ("Disk" and its terminator) = 16, and the
  // optional data at 16 + 12 = 28. Attributes 0x101 has a bit in the second byte, so reading just
  // one byte would show.
  Bytes Data = Option(0x101, 12, u"Disk", kPath, {9, 8, 7});
  LoadOptionView View{};
  ASSERT_TRUE(LoadOptionParse(Data.data(), Data.size(), &View));
  EXPECT_EQ(View.Attributes, 0x101u);
  EXPECT_EQ(View.DescriptionSize, 10u);
  EXPECT_EQ(View.FilePathListLength, 12u);
  EXPECT_EQ((const uint8_t *)View.FilePath - Data.data(), 16);
  ASSERT_EQ(View.OptionalDataSize, 3u);
  EXPECT_EQ(View.OptionalData[0], 9);
}

TEST(LoadOption, NamesUseFourUpperCaseDigits) {
  zorn_test::FakeMachine Machine;
  CHAR16 Name[32];
  ASSERT_EQ(LoadOptionVariableName(LoadOptionTypeBoot, 0xA, Name, sizeof(Name)), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Name), u"Boot000A");
  ASSERT_EQ(LoadOptionVariableName(LoadOptionTypePlatformRecovery, 0xBEEF, Name, sizeof(Name)), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Name), u"PlatformRecoveryBEEF");
  // 0x10000 would need a fifth digit.
  EXPECT_EQ(LoadOptionVariableName(LoadOptionTypeBoot, 0x10000, Name, sizeof(Name)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LoadOptionVariableName(LoadOptionTypeMax, 1, Name, sizeof(Name)), EFI_INVALID_PARAMETER);
  // The size is in bytes: "Driver0001" and its terminator take 22, so 8 is too small.
  EXPECT_EQ(LoadOptionVariableName(LoadOptionTypeDriver, 1, Name, 8), EFI_BUFFER_TOO_SMALL);

  // Both start at values other than the expected ones, so the parser has to write them.
  UINT32 Type = 9;
  UINTN Number = 0;
  // Lower-case digits are accepted here, though names are built with upper-case ones.
  EXPECT_TRUE(LoadOptionNameParse(u"Driver00fe", &Type, &Number));
  EXPECT_EQ(Type, (UINT32)LoadOptionTypeDriver);
  EXPECT_EQ(Number, 0xFEu);
  // These have no digits, too few, too many, a non-hex digit, a prefix in the wrong case, and a
  // word in place of the number.
  for (const char16_t *Bad : {u"Boot", u"Boot001", u"Boot00001", u"Boot00G1", u"boot0001", u"BootOrder"})
    EXPECT_FALSE(LoadOptionNameParse(Bad, &Type, &Number));
}

TEST(LoadOption, SerializeWritesTheStoredLayout) {
  zorn_test::FakeMachine Machine;
  zorn_test::FakeBootServices Services;
  zorn_test::FakeDevicePathProtocols Paths;
  // This library global points at a local object, so it is cleared at the end of the test, before
  // Paths goes away.
  mDevicePathLibDevicePathUtilities = &Paths.Utilities;
  Bytes Path = kPath;
  uint8_t Extra[] = {1, 2};
  LoadOptionRecord Record{};
  Record.OptionType = LoadOptionTypeBoot;
  Record.Attributes = LOAD_OPTION_ACTIVE;
  Record.FilePath = (EFI_DEVICE_PATH_PROTOCOL *)Path.data();
  Record.OptionalData = Extra;
  Record.OptionalDataSize = 2;
  VOID *Data = nullptr;
  UINTN Size = 0;
  ASSERT_EQ(LoadOptionRecordSerialize(&Record, &Data, &Size), EFI_SUCCESS);
  // The record sets no description, which is stored as a lone terminator: 4 + 2 + 2 + 12 + 2 = 22
  // bytes in all.
  Bytes Expected = Option(1, 12, u"", kPath, {1, 2});
  EXPECT_EQ(Bytes((uint8_t *)Data, (uint8_t *)Data + Size), Expected);
  // The serialized buffer comes from the pool and belongs to the caller.
  PoolFree(Data);
  Record.FilePath = nullptr;
  EXPECT_EQ(LoadOptionRecordSerialize(&Record, &Data, &Size), EFI_INVALID_PARAMETER);
  mDevicePathLibDevicePathUtilities = nullptr;
}

}  // namespace
