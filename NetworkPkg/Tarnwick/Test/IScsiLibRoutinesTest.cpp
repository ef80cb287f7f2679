// The driver's own number, address and copy routines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "IScsiLibRoutines.h"
#include "TarnwickFixture.h"

namespace {

// Leading blanks and zeros are skipped and parsing stops at the first character that is no digit,
// which is still a success. On overflow the value is all ones and the end pointer stays at the
// digit that did not fit: 19 for the twenty digits of 2^64, one more than the largest value.
TEST(IScsiLibRoutines, HexAndDecimalNumbers) {
  struct Case {
    const char *Text;
    bool Hex;
    EFI_STATUS Status;
    UINT64 Value;
    size_t End;  // characters used
  } Cases[] = {
      {"0x1F", true, EFI_SUCCESS, 31, 4},
      {"0xG", true, EFI_SUCCESS, 0, 2},  // stops at the G
      {" \t00aBc", true, EFI_SUCCESS, 0xABC, 7},
      {"x12", true, EFI_SUCCESS, 0, 0},  // an "x" only counts after a zero
      {"FFFFFFFFFFFFFFFF", true, EFI_SUCCESS, ~0ull, 16},
      {"10000000000000000", true, EFI_UNSUPPORTED, ~0ull, 16},
      {"  0042z", false, EFI_SUCCESS, 42, 6},
      {"18446744073709551615", false, EFI_SUCCESS, ~0ull, 20},
      {"18446744073709551616", false, EFI_UNSUPPORTED, ~0ull, 19},
      {"0x5", false, EFI_SUCCESS, 0, 1},
  };
  for (const Case &C : Cases) {
    // Neither 7 nor the null end pointer is an expected result, so a routine that leaves its
    // outputs unset is noticed.
    UINT64 Value = 7;
    CHAR8 *End = nullptr;
    EFI_STATUS Status =
        C.Hex ? AsciiHexToNumberS(C.Text, &End, &Value) : AsciiDecimalToNumberS(C.Text, &End, &Value);
    EXPECT_EQ(Status, C.Status) << C.Text;
    EXPECT_EQ(Value, C.Value) << C.Text;
    EXPECT_EQ((size_t)(End - C.Text), C.End) << C.Text;
  }
}

// An address may be followed by a prefix length within the range of its family, so /33 and /129
// are refused, as is a trailing blank. In IPv6 a single "::" fills up the missing groups:
// 2001:db8::5:6 gets four zero groups to make eight. Without it exactly eight groups are needed.
TEST(IScsiLibRoutines, AddressTexts) {
  struct Case {
    const char *Text;
    bool Good;
    uint8_t Bytes[4];
  } V4[] = {{"10.0.0.1/24", true, {10, 0, 0, 1}},
            {"192.168.1.10", true, {192, 168, 1, 10}},
            {"1.2.3", false, {}},
            {"1.2.3.256", false, {}},
            {"1.2.3.4/33", false, {}},
            {"1.2.3.4 ", false, {}},
            {"1..2.3", false, {}}};
  for (const Case &C : V4) {
    EFI_IPv4_ADDRESS A{};
    EXPECT_EQ(AsciiTextToIpv4Address(C.Text, &A) == EFI_SUCCESS, C.Good) << C.Text;
    if (C.Good) {
      EXPECT_EQ(memcmp(A.Addr, C.Bytes, 4), 0) << C.Text;
    }
  }
  struct Case6 {
    const char *Text;
    bool Good;
    const char *Hex;  // the 16 bytes
  } V6[] = {{"fe80::1", true, "fe800000000000000000000000000001"},
            {"::", true, "00000000000000000000000000000000"},
            {"2001:db8::5:6/64", true, "20010db8000000000000000000050006"},
            {"1:2:3:4:5:6:7:8", true, "00010002000300040005000600070008"},
            {"1::2::3", false, nullptr},
            {"1:2:3:4:5:6:7", false, nullptr},
            {"1:2:3:4:5:6:7:8:9", false, nullptr},
            {"12345::1", false, nullptr},
            {"1:", false, nullptr},
            {"::1/129", false, nullptr},
            {"g::1", false, nullptr}};
  for (const Case6 &C : V6) {
    EFI_IPv6_ADDRESS A{};
    EXPECT_EQ(AsciiTextToIpv6Address(C.Text, &A) == EFI_SUCCESS, C.Good) << C.Text;
    if (C.Good) {
      // 32 digits and a NUL. Each step writes two digits and a NUL that the next step overwrites.
      char Hex[33];
      for (int I = 0; I < 16; I++) snprintf(Hex + 2 * I, 3, "%02x", A.Addr[I]);
      EXPECT_STREQ(Hex, C.Hex) << C.Text;
    }
  }
}

// The size counts the NUL: "seven.." needs all 8 bytes, "eight..." would need 9.
TEST(IScsiLibRoutines, CheckedCopies) {
  CHAR8 Buffer[8];
  EXPECT_EQ(AsciiCopyS(Buffer, sizeof(Buffer), "seven.."), EFI_SUCCESS);
  EXPECT_STREQ(Buffer, "seven..");
  EXPECT_EQ(AsciiCopyS(Buffer, sizeof(Buffer), "eight..."), EFI_BUFFER_TOO_SMALL);
  // The source lies inside the destination, and an overlap is refused.
  EXPECT_EQ(AsciiCopyS(Buffer, sizeof(Buffer), Buffer + 2), EFI_ACCESS_DENIED);
  EXPECT_EQ(AsciiCopyS(nullptr, 4, "a"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WideToAsciiCopyS(u"abc", Buffer, sizeof(Buffer)), EFI_SUCCESS);
  EXPECT_STREQ(Buffer, "abc");
  // U+0100 does not fit in an 8-bit character, so the copy fails instead of cutting it down.
  EXPECT_EQ(WideToAsciiCopyS(u"a\u0100", Buffer, sizeof(Buffer)), EFI_INVALID_PARAMETER);
  // The result is the difference of the first two bytes that differ, here -1. A length of zero
  // compares equal whatever the buffers hold.
  EXPECT_EQ(MemCompareUnchecked("abc", "abd", 3), 'c' - 'd');
  EXPECT_EQ(MemCompareUnchecked("abc", "xyz", 0), 0);
}

// The last argument goes with the form of the language list: TRUE for three-letter codes run
// together, FALSE for codes separated by semicolons. A code has to match a whole entry, so "fr" is
// not found in "en;fr-FR".
TEST(IScsiLibRoutines, NameTables) {
  tarnwick_test::TarnwickPlatform Platform;
  IScsiNameTableEntry *Table = nullptr;
  // Taken before the first entry is added, so the comparison at the end covers the table and all
  // its strings.
  size_t Live = Platform.P->LivePoolAllocations();
  EXPECT_EQ(AddNameStringToTable("eng", "engfra", &Table, u"iSCSI Driver", TRUE), EFI_SUCCESS);
  EXPECT_EQ(AddNameStringToTable("fra", "engfra", &Table, u"Pilote iSCSI", TRUE), EFI_SUCCESS);
  EXPECT_EQ(AddNameStringToTable("eng", "engfra", &Table, u"Again", TRUE), EFI_ALREADY_STARTED);
  EXPECT_EQ(AddNameStringToTable("deu", "engfra", &Table, u"Treiber", TRUE), EFI_UNSUPPORTED);
  EXPECT_EQ(AddNameStringToTable("en", "en;fr-FR", &Table, u"iSCSI Driver", FALSE), EFI_SUCCESS);
  EXPECT_EQ(AddNameStringToTable("fr", "en;fr-FR", &Table, u"x", FALSE), EFI_UNSUPPORTED);
  EXPECT_EQ(AddNameStringToTable("fr-FR", "en;fr-FR", &Table, u"", FALSE), EFI_INVALID_PARAMETER);
  ASSERT_NE(Table, nullptr);
  EXPECT_STREQ(Table[0].Language, "eng");
  EXPECT_EQ(std::u16string(Table[1].Name), u"Pilote iSCSI");
  EXPECT_STREQ(Table[2].Language, "en");
  // A null language ends the table. It sits right after the three successful additions, so the
  // refused ones left no entry.
  EXPECT_EQ(Table[3].Language, nullptr);
  FreeNameStringTable(Table);
  EXPECT_EQ(Platform.P->LivePoolAllocations(), Live);
}

}  // namespace
