// The form's text parsers: dotted-decimal addresses, DNS lists and mask contiguity.
#include <HostPlatform/Platform.h>
#include <Ip4Common.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The list parser allocates its answer from pool.
class Ip4FormParse : public ::testing::Test {
 protected:
  void SetUp() override { UefiBootServicesTableLibConstructor(P.FirmwareHandle(), P.SystemTable()); }
  host::Platform P;
};

// An empty part between dots counts as zero, so "10..0.1" reads as 10, 0, 0, 1, giving 0x0A000001
// with the first part in the top byte. One trailing dot is tolerated, two are not.
TEST_F(Ip4FormParse, Addresses) {
  struct Case {
    const char16_t *Text;
    bool Parses;
    IP4_ADDR Value;
  } Cases[] = {
      {u"10.0.0.1", true, 0x0A000001},
      {u"10..0.1", true, 0x0A000001},
      {u"10.0.0.1.", true, 0x0A000001},
      {u"10.0.0", false, 0},
      {u"1.2.3.4.5", false, 0},
      {u"256.0.0.1", false, 0},
      {u"10.0.0.1..", false, 0},
      {u"10.0.0.a", false, 0},
      {u"", false, 0},
      {u"255.255.255.255", true, 0xFFFFFFFF},
      {u"10.0.0.1 ", false, 0},
  };
  for (const Case &C : Cases) {
    IP4_ADDR Value = 0;
    EFI_STATUS Status = Ip4FormAddressParse(reinterpret_cast<const CHAR16 *>(C.Text), 16, &Value);
    EXPECT_EQ(Status == EFI_SUCCESS, C.Parses)
        << std::string(C.Text, C.Text + std::char_traits<char16_t>::length(C.Text));
    if (C.Parses) EXPECT_EQ(Value, C.Value);
  }
  // Only the field's characters are read: a text running over its end is cut there.
  const char16_t Long[] = u"10.0.0.1999";
  IP4_ADDR Value = 0;
  EXPECT_EQ(Ip4FormAddressParse(reinterpret_cast<const CHAR16 *>(Long), 8, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0x0A000001u);
}

TEST_F(Ip4FormParse, DnsLists) {
  struct Case {
    const char16_t *Text;
    bool Parses;
    size_t Count;
  } Cases[] = {
      {u"", true, 0},
      {u"192.0.2.53", true, 1},
      {u"192.0.2.53 198.51.100.53", true, 2},
      {u" 192.0.2.53", false, 0},
      {u"192.0.2.53  198.51.100.53", false, 0},
      {u"192.0.2.53 10.0.0", false, 0},
  };
  for (const Case &C : Cases) {
    EFI_IPv4_ADDRESS *List = nullptr;
    UINTN Count = 0;
    EFI_STATUS Status = Ip4FormDnsListParse(reinterpret_cast<const CHAR16 *>(C.Text), 255, &List, &Count);
    EXPECT_EQ(Status == EFI_SUCCESS, C.Parses);
    EXPECT_EQ(Count, C.Count);
    // The caller owns the list; empty or refused text may leave it null.
    if (List != nullptr) PoolFree(List);
  }
}

// One bits may be followed only by zero bits. All ones and all zeros both qualify, while
// 0xFFFFFF01 fails because bit 0 is set below seven zeros.
TEST_F(Ip4FormParse, MaskContiguity) {
  EXPECT_TRUE(Ip4FormMaskContiguous(0xFFFFFF00));
  EXPECT_TRUE(Ip4FormMaskContiguous(0xFFFFFFFF));
  EXPECT_TRUE(Ip4FormMaskContiguous(0));
  EXPECT_FALSE(Ip4FormMaskContiguous(0xFF00FF00));
  EXPECT_FALSE(Ip4FormMaskContiguous(0xFFFFFF01));
}

}  // namespace
