// The text readers: decimal, hexadecimal, byte strings, GUIDs, IPv4 and IPv6, each
// with its accept and refuse lists.
#include <Library/BaseLib.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "FakeMachine.h"

namespace {

// EndOffset counts CHAR16 units from the start of the text. Only the decimal test compares it; the
// hexadecimal rows leave it 0.
struct NumberCase {
  const char16_t *Text;
  EFI_STATUS Status;
  UINTN Value;
  UINTN EndOffset;
};

class DecimalReader : public ::testing::TestWithParam<NumberCase> {};

TEST_P(DecimalReader, ValueAndEnd) {
  const NumberCase &Case = GetParam();
  CHAR16 *End = nullptr;
  // A preset that no row expects, so a Value that is never written shows up, on overflow too.
  UINTN Value = 12345;
  EXPECT_EQ(DecimalStringToUintnChecked(Case.Text, &End, &Value), Case.Status);
  EXPECT_EQ(Value, Case.Value);
  EXPECT_EQ((UINTN)(End - Case.Text), Case.EndOffset);
}

// The end is where reading stopped: " 0012ab" has one blank and four digits, so 5. Text without
// digits is a success with value 0. On overflow the value is MAX_UINTN and the end stays on the
// digit that no longer fits: the first 19 digits of 18446744073709551616 fit, the twentieth does
// not.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecimalReader,
    ::testing::Values(NumberCase{u" 0012ab", EFI_SUCCESS, 12, 5}, NumberCase{u"", EFI_SUCCESS, 0, 0},
                      NumberCase{u"abc", EFI_SUCCESS, 0, 0}, NumberCase{u"\t 000", EFI_SUCCESS, 0, 5},
                      NumberCase{u"42", EFI_SUCCESS, 42, 2},
                      NumberCase{u"18446744073709551615", EFI_SUCCESS, MAX_UINTN, 20},
                      NumberCase{u"18446744073709551616", EFI_UNSUPPORTED, MAX_UINTN, 19},
                      NumberCase{u"99999999999999999999", EFI_UNSUPPORTED, MAX_UINTN, 19}));

class HexReader : public ::testing::TestWithParam<NumberCase> {};

TEST_P(HexReader, Value) {
  const NumberCase &Case = GetParam();
  UINTN Value = 12345;
  EXPECT_EQ(HexStringToUintnChecked(Case.Text, &Value), Case.Status);
  EXPECT_EQ(Value, Case.Value);
}

// The prefix needs a zero before the x: "x1F" reads as 0, while "00x10" gives 16 because further
// leading zeros are allowed. Reading ends at the first character that is no hex digit, as with the
// g in " \t0X1fg". Sixteen F digits fill 64 bits; a seventeenth significant digit overflows.
INSTANTIATE_TEST_SUITE_P(Cases, HexReader,
                         ::testing::Values(NumberCase{u"0x1F", EFI_SUCCESS, 31, 0},
                                           NumberCase{u"1f", EFI_SUCCESS, 31, 0},
                                           NumberCase{u"x1F", EFI_SUCCESS, 0, 0},
                                           NumberCase{u" \t0X1fg", EFI_SUCCESS, 31, 0},
                                           NumberCase{u"00x10", EFI_SUCCESS, 16, 0},
                                           NumberCase{u"FFFFFFFFFFFFFFFF", EFI_SUCCESS, MAX_UINTN, 0},
                                           NumberCase{u"10000000000000000", EFI_UNSUPPORTED, MAX_UINTN, 0},
                                           NumberCase{u"", EFI_SUCCESS, 0, 0}));

TEST(NumberReaders, RefusedArgumentsAreReported) {
  zorn_test::FakeMachine Machine;
  UINTN Value = 7;
  EXPECT_EQ(DecimalStringToUintnChecked(nullptr, nullptr, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HexStringToUintnChecked(nullptr, &Value), EFI_INVALID_PARAMETER);
  // All digits are valid, so this text is refused for its length. Unlike an overflow, a refused
  // argument leaves Value alone, hence the 7 below.
  std::u16string Long(PcdMaximumUnicodeStringLength + 1, u'1');
  EXPECT_EQ(DecimalStringToUintnChecked(Long.c_str(), nullptr, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Value, 7u);
  EXPECT_EQ(Machine.Assertions.size(), 3u);
}

TEST(HexTextToBytes, ChecksInOrderThenConverts) {
  zorn_test::FakeMachine Machine;
  UINT8 Bytes[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // The first five calls each break one check, and some break later ones too, so the recorded
  // conditions show the order. The first has a null text, a null buffer and an odd length, and
  // only the null text is reported.
  EXPECT_EQ(HexTextToBytes(nullptr, 3, nullptr, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HexTextToBytes(u"00", 3, nullptr, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HexTextToBytes(u"00", PcdMaximumUnicodeStringLength + 2, Bytes, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HexTextToBytes(u"000", 3, Bytes, 0), EFI_INVALID_PARAMETER);
  // Four digits make 2 bytes, but room for only 1 is offered.
  EXPECT_EQ(HexTextToBytes(u"0000", 4, Bytes, 1), EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(Machine.Assertions.size(), 5u);
  EXPECT_NE(Machine.Assertions[0].find("(String != ((void *) 0))"), std::string::npos);
  EXPECT_NE(Machine.Assertions[1].find("(Buffer != ((void *) 0))"), std::string::npos);
  EXPECT_NE(Machine.Assertions[2].find("(Length <= PcdMaximumUnicodeStringLength)"), std::string::npos);
  EXPECT_NE(Machine.Assertions[3].find("((Length % 2) == 0)"), std::string::npos);
  EXPECT_NE(Machine.Assertions[4].find("(MaxBufferSize >= Length / 2)"), std::string::npos);
  // The first pair is valid but must not be stored, as Bytes[0] shows below. The whole text is
  // checked before anything is written.
  EXPECT_EQ(HexTextToBytes(u"0a0g", 4, Bytes, 4), EFI_UNSUPPORTED);
  EXPECT_EQ(HexTextToBytes(u"0a", 4, Bytes, 4), EFI_UNSUPPORTED);  // the terminator is no digit
  EXPECT_EQ(Bytes[0], 0xEE);
  // Length decides how much is read: the fifth character is ignored, and Bytes[2] keeps its old
  // value.
  EXPECT_EQ(HexTextToBytes(u"0aFf7", 4, Bytes, 2), EFI_SUCCESS);
  EXPECT_EQ(Bytes[0], 0x0A);
  EXPECT_EQ(Bytes[1], 0xFF);
  EXPECT_EQ(Bytes[2], 0xEE);
  // Bad digits return a status without a report, so the count is still the five from above.
  EXPECT_EQ(Machine.Assertions.size(), 5u);
}

struct TextCase {
  const char16_t *Text;
  EFI_STATUS Status;
};
// Prints the text of a failing row. Narrowing each unit to char loses nothing here because the
// rows are plain ASCII.
std::ostream &operator<<(std::ostream &Out, const TextCase &Case) {
  for (const char16_t *C = Case.Text; *C; C++) Out << (char)*C;
  return Out;
}

class GuidReader : public ::testing::TestWithParam<TextCase> {};

TEST_P(GuidReader, AcceptsOnlyTheRegistryForm) {
  EFI_GUID Guid;
  // The fill makes a partial write visible: after a refusal Data1 must still hold 0xEE in every
  // byte.
  std::memset(&Guid, 0xEE, sizeof(Guid));
  EXPECT_EQ(TextToGuid(GetParam().Text, &Guid), GetParam().Status);
  if (GetParam().Status == EFI_SUCCESS) {
    const EFI_GUID Expected = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}};
    EXPECT_EQ(std::memcmp(&Guid, &Expected, sizeof(Guid)), 0);
  } else {
    EXPECT_EQ(Guid.Data1, 0xEEEEEEEEu);
  }
}

// The text must have 8-4-4-4-12 digits with a dash in each gap; either letter case is accepted.
// Whatever follows the last digit is ignored, so " and more" passes. The refused rows have one
// digit too few, a wrong separator, a dash in the wrong place or a character that is no hex digit.
INSTANTIATE_TEST_SUITE_P(Cases, GuidReader,
                         ::testing::Values(TextCase{u"12345678-9abc-DEF0-0102-030405060708", EFI_SUCCESS},
                                           TextCase{u"12345678-9ABC-def0-0102-030405060708 and more",
                                                    EFI_SUCCESS},
                                           TextCase{u"12345678-9abc-DEF0-0102-03040506070", EFI_UNSUPPORTED},
                                           TextCase{u"12345678_9abc-DEF0-0102-030405060708", EFI_UNSUPPORTED},
                                           TextCase{u"1234567-89abc-DEF0-0102-030405060708", EFI_UNSUPPORTED},
                                           TextCase{u"12345678-9abc-DEF0-0102+030405060708", EFI_UNSUPPORTED},
                                           TextCase{u"g2345678-9abc-DEF0-0102-030405060708", EFI_UNSUPPORTED},
                                           TextCase{u"", EFI_UNSUPPORTED}));

TEST(GuidReader, NullTextIsReported) {
  zorn_test::FakeMachine Machine;
  EFI_GUID Guid;
  EXPECT_EQ(TextToGuid(nullptr, &Guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Machine.Assertions.size(), 1u);
}

// Sized for IPv6. IPv4 rows fill the first four bytes, and bytes a row does not list are zero.
struct AddressCase {
  const char16_t *Text;
  EFI_STATUS Status;
  std::array<UINT8, 16> Bytes;
};
std::ostream &operator<<(std::ostream &Out, const AddressCase &Case) {
  for (const char16_t *C = Case.Text; *C; C++) Out << (char)*C;
  return Out;
}

class Ipv4Reader : public ::testing::TestWithParam<AddressCase> {};

TEST_P(Ipv4Reader, AcceptAndRefuse) {
  EFI_IPv4_ADDRESS Address = {{0xEE, 0xEE, 0xEE, 0xEE}};
  EXPECT_EQ(TextToIpv4Address(GetParam().Text, &Address), GetParam().Status);
  // The address is compared only after a success; nothing is expected of it after a refusal.
  if (GetParam().Status == EFI_SUCCESS) {
    EXPECT_EQ(std::memcmp(Address.Addr, GetParam().Bytes.data(), 4), 0);
  }
}

const EFI_STATUS kBad = EFI_INVALID_PARAMETER;

// Numbers are decimal even with leading zeros, and each must fit in a byte. A prefix after the
// slash may be empty or repeated, but every one given must be at most 32: "/24/8" passes and
// "/24/33" does not. Blanks, signs and a fifth number are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ipv4Reader,
    ::testing::Values(AddressCase{u"1.2.3.4", EFI_SUCCESS, {1, 2, 3, 4}},
                      AddressCase{u"001.2.3.4", EFI_SUCCESS, {1, 2, 3, 4}},
                      AddressCase{u"1.2.3.4/24", EFI_SUCCESS, {1, 2, 3, 4}},
                      AddressCase{u"1.2.3.4/", EFI_SUCCESS, {1, 2, 3, 4}},
                      AddressCase{u"10.0.0.1/24/8", EFI_SUCCESS, {10, 0, 0, 1}},
                      AddressCase{u"255.255.255.255", EFI_SUCCESS, {255, 255, 255, 255}},
                      AddressCase{u"0.0.0.0/32", EFI_SUCCESS, {0, 0, 0, 0}}, AddressCase{u"1.2.3", kBad, {}},
                      AddressCase{u"256.1.1.1", kBad, {}}, AddressCase{u"1.2.3.256", kBad, {}},
                      AddressCase{u"1.2.3.4/33", kBad, {}}, AddressCase{u"1.2.3.4 ", kBad, {}},
                      AddressCase{u" 1.2.3.4", kBad, {}}, AddressCase{u"1..2.3", kBad, {}},
                      AddressCase{u"1.2.3.4.5", kBad, {}}, AddressCase{u"1.2.3.4/x", kBad, {}},
                      AddressCase{u"1.2.3.4/24/33", kBad, {}}, AddressCase{u"1.2.3.-4", kBad, {}},
                      AddressCase{u"99999999999999999999.1.1.1", kBad, {}}, AddressCase{u"", kBad, {}}));

TEST(Ipv4Reader, PlainFormRefusesAnySuffix) {
  EFI_IPv4_ADDRESS Address = {};
  EXPECT_EQ(TextToIpv4AddressNoPrefix(u"192.168.1.20", &Address), EFI_SUCCESS);
  EXPECT_EQ(Address.Addr[0], 192);
  EXPECT_EQ(Address.Addr[3], 20);
  // The same text is accepted by TextToIpv4Address; here even a bare slash is too much.
  EXPECT_EQ(TextToIpv4AddressNoPrefix(u"1.2.3.4/24", &Address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TextToIpv4AddressNoPrefix(u"1.2.3.4/", &Address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TextToIpv4AddressNoPrefix(u"1.2.3", &Address), EFI_INVALID_PARAMETER);
}

class Ipv6Reader : public ::testing::TestWithParam<AddressCase> {};

TEST_P(Ipv6Reader, AcceptAndRefuse) {
  EFI_IPv6_ADDRESS Address;
  // The fill proves that the zeros "::" stands for are really written: for "::" all 16 bytes must
  // change from 0xEE to 0.
  std::memset(&Address, 0xEE, sizeof(Address));
  EXPECT_EQ(TextToIpv6Address(GetParam().Text, &Address), GetParam().Status);
  if (GetParam().Status == EFI_SUCCESS) {
    EXPECT_EQ(std::memcmp(Address.Addr, GetParam().Bytes.data(), 16), 0);
  }
}

// Each group gives two bytes, high byte first, and "::" fills the gap up to 16 bytes: "1:2::7:8"
// has four groups, so four zero groups go in between. It may appear once and must stand for at
// least one group, so "1:2:3:4:5:6:7::8" is refused. A group has at most four digits. The prefix
// goes up to 128 and, unlike in the IPv4 reader, must not be empty after the slash.
INSTANTIATE_TEST_SUITE_P(
    Cases, Ipv6Reader,
    ::testing::Values(
        AddressCase{u"::", EFI_SUCCESS, {}}, AddressCase{u"1::", EFI_SUCCESS, {0, 1}},
        AddressCase{u"::1", EFI_SUCCESS, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        AddressCase{u"1:2:3:4:5:6:7:8", EFI_SUCCESS, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
        AddressCase{u"fe80::1/64", EFI_SUCCESS, {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        AddressCase{u"1:2::7:8", EFI_SUCCESS, {0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 8}},
        AddressCase{u"ABCD:ef01::", EFI_SUCCESS, {0xAB, 0xCD, 0xEF, 0x01}},
        AddressCase{u"::/128", EFI_SUCCESS, {}},
        AddressCase{u"1:2:3:4:5:6:7:8/0", EFI_SUCCESS, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
        AddressCase{u":1", kBad, {}}, AddressCase{u"1:::2", kBad, {}}, AddressCase{u"1::2::3", kBad, {}},
        AddressCase{u"1:2:3:4:5:6:7::8", kBad, {}}, AddressCase{u"1:2:3:4:5:6:7:8:", kBad, {}},
        AddressCase{u"12345::", kBad, {}}, AddressCase{u"1.2.3.4", kBad, {}},
        AddressCase{u"1:2:3:4:5:6:7", kBad, {}}, AddressCase{u"1:2:3:4:5:6:7:8:9", kBad, {}},
        AddressCase{u"fe80::1/129", kBad, {}}, AddressCase{u"fe80::1/", kBad, {}},
        AddressCase{u"1::2 ", kBad, {}}, AddressCase{u"1:/64", kBad, {}}, AddressCase{u"", kBad, {}},
        AddressCase{u"g::", kBad, {}}));

}  // namespace
