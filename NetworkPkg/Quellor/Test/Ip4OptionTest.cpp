// IPv4 options: the checks of received and outgoing option areas, and the options a
// later fragment's header keeps.
#include <Ip4Option.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

// Each area is checked as received and as outgoing, and only source routes may differ. A received
// route must be used up: with length 7, pointer 8 is just past its single address. A route to be
// sent must still start at pointer 4, so length 11 with pointer 8, one address used and one left,
// fails both ways. Bytes after an end option are not examined.
TEST(Ip4OptionTest, WellFormedTable) {
  struct Case {
    const char *Name;
    std::vector<UINT8> Options;
    bool Received, Sent;
  };
  const Case Cases[] = {
      {"no-operations then end", {0x01, 0x01, 0x00}, true, true},
      {"end then anything", {0x00, 0xFF, 0xFF, 0xFF}, true, true},
      {"router alert", {0x94, 0x04, 0x00, 0x00}, true, true},
      {"length byte missing", {0x94}, false, false},
      {"length 1", {0x94, 0x01, 0x00, 0x00}, false, false},
      {"length beyond the area", {0x94, 0x08, 0x00, 0x00}, false, false},
      {"record route of length 4", {0x07, 0x04, 0x04, 0x00}, false, false},
      {"record route, pointer not a multiple of 4", {0x07, 0x07, 0x05, 0, 0, 0, 0, 0}, false, false},
      {"record route, pointer past its end", {0x07, 0x07, 0x0C, 0, 0, 0, 0, 0}, false, false},
      {"record route, room left", {0x07, 0x07, 0x04, 0, 0, 0, 0, 0}, true, true},
      {"record route, pointer byte outside", {0x01, 0x07, 0x02}, false, false},
      {"strict source route used up", {0x89, 0x07, 0x08, 10, 0, 0, 1, 0}, true, false},
      {"strict source route to be sent, pointer 8",
       {0x89, 0x0B, 0x08, 10, 0, 0, 1, 10, 0, 0, 2, 0},
       false,
       false},
      {"loose source route to be sent", {0x83, 0x07, 0x04, 10, 0, 0, 1, 0}, false, true},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(Ip4OptionsWellFormed(C.Options.data(), (UINT32)C.Options.size(), TRUE), C.Received) << C.Name;
    EXPECT_EQ(Ip4OptionsWellFormed(C.Options.data(), (UINT32)C.Options.size(), FALSE), C.Sent) << C.Name;
  }
}

// Later fragments keep options whose type has the top bit set, such as 0x83 and 0x94, and drop
// 0x07. No-operations stay although that bit is clear. The result is filled with zeros to a
// multiple of 4: two kept bytes of 0x01 become four.
TEST(Ip4OptionTest, FragmentCopiesTable) {
  struct Case {
    const char *Name;
    std::vector<UINT8> Options;
    bool First;
    std::vector<UINT8> Kept;
  };
  const Case Cases[] = {
      {"first fragment keeps all",
       {0x07, 0x07, 0x04, 0, 0, 0, 0, 0x00},
       true,
       {0x07, 0x07, 0x04, 0, 0, 0, 0, 0}},
      {"record route dropped later", {0x07, 0x07, 0x04, 0, 0, 0, 0, 0x00}, false, {}},
      {"loose source route copied",
       {0x83, 0x07, 0x04, 10, 0, 0, 1, 0x00},
       false,
       {0x83, 0x07, 0x04, 10, 0, 0, 1, 0}},
      {"no-operations kept, end added", {0x01, 0x07, 0x03, 0x04, 0x01}, false, {0x01, 0x01, 0x00, 0x00}},
      {"router alert copied", {0x94, 0x04, 0x00, 0x00}, false, {0x94, 0x04, 0x00, 0x00}},
      {"nothing", {}, false, {}},
  };
  for (const Case &C : Cases) {
    UINT32 Length = 0;
    // The first call passes no buffer and only learns the length needed; when nothing is kept, it
    // succeeds at once with 0.
    EFI_STATUS Status =
        Ip4OptionsForFragment(C.Options.data(), (UINT32)C.Options.size(), C.First, nullptr, &Length);
    if (C.Kept.empty()) {
      EXPECT_EQ(Status, EFI_SUCCESS) << C.Name;
      EXPECT_EQ(Length, 0u) << C.Name;
      continue;
    }
    EXPECT_EQ(Status, EFI_BUFFER_TOO_SMALL) << C.Name;
    ASSERT_EQ(Length, C.Kept.size()) << C.Name;
    // The 0xEE fill shows that the padding zeros are written by the call.
    std::vector<UINT8> Buffer(Length, 0xEE);
    ASSERT_EQ(
        Ip4OptionsForFragment(C.Options.data(), (UINT32)C.Options.size(), C.First, Buffer.data(), &Length),
        EFI_SUCCESS)
        << C.Name;
    EXPECT_EQ(Buffer, C.Kept) << C.Name;
  }
  // A header is at most 60 bytes, 20 of them fixed, which leaves 40 for options. 44 no-operations
  // are otherwise well formed, so size alone is at fault.
  std::vector<UINT8> TooMany(44, 0x01);
  UINT32 Length = 64;
  EXPECT_EQ(Ip4OptionsForFragment(TooMany.data(), 44, TRUE, nullptr, &Length), EFI_INVALID_PARAMETER);
}

}  // namespace
