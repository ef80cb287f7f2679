// The volume reader behind --fv and the HOB-list check behind --hob-list: a small volume
// read back, and each out-of-bounds field refused.
#include <gtest/gtest.h>

#include <cstring>

#include "FirmwareVolume.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A volume (erase polarity 1) with one file of one RAW section holding Body.
Bytes OneFileVolume(const Bytes &Body) {
  // Zero-filled, so header fields not set below, such as the checksum, stay 0.
  Bytes V(0x48, 0);
  uint64_t Length = 0x200;
  memcpy(&V[0x20], &Length, 8);
  memcpy(&V[0x28], "_FVH", 4);
  uint32_t Attributes = 0x800;
  memcpy(&V[0x2C], &Attributes, 4);
  uint16_t Header = 0x48;
  memcpy(&V[0x30], &Header, 2);
  Bytes File(24, 0);
  File[0] = 0x11;  // name 00000011-...
  File[18] = 0x07;
  // The size covers both headers: three body bytes give 24 + 4 + 3 = 31.
  uint32_t Size = 24 + 4 + (uint32_t)Body.size();
  File[20] = (uint8_t)Size;
  File[21] = (uint8_t)(Size >> 8);
  // Only the low byte of the section size is written, so Body may hold at most 251 bytes.
  File.insert(File.end(), {(uint8_t)(4 + Body.size()), 0, 0, 0x19});
  File.insert(File.end(), Body.begin(), Body.end());
  V.insert(V.end(), File.begin(), File.end());
  // 0xFF is the erased state under polarity 1, so the rest of the volume reads as free space.
  V.resize(Length, 0xFF);
  return V;
}

TEST(FirmwareVolume, ReadsFilesAndRefusesFieldsOutOfBounds) {
  std::vector<host_services::VolumeFile> Files;
  std::string Error;
  ASSERT_TRUE(host_services::ParseVolume(OneFileVolume({1, 2, 3}), Files, Error)) << Error;
  ASSERT_EQ(Files.size(), 1u);
  EXPECT_EQ(Files[0].Name.Data1, 0x11u);
  ASSERT_EQ(Files[0].Sections.size(), 1u);
  EXPECT_EQ(Files[0].Sections[0].first, 0x19);
  EXPECT_EQ(Files[0].Sections[0].second, (Bytes{1, 2, 3}));

  struct Case {
    const char *What;
    size_t Offset;
    uint8_t Value;
  } Cases[] = {
      {"signature", 0x28, 'x'},
      {"volume length past the file", 0x21, 0x10},
      {"header length past the volume", 0x31, 0x10},
      {"file size past the volume", 0x48 + 22, 0x01},
      {"section size past the file", 0x48 + 25, 0x10},
      {"section shorter than its header", 0x48 + 24, 0x02},
  };
  // Each case damages one byte of a fresh volume, so a refusal can come from that field alone.
  // Writing 0x10 at 0x21 turns the length 0x200 into 0x1000, and 0x10 at 0x48 + 25 turns the
  // section size 7 into 0x1007.
  for (const Case &C : Cases) {
    Bytes Bad = OneFileVolume({1, 2, 3});
    Bad[C.Offset] = C.Value;
    EXPECT_FALSE(host_services::ParseVolume(Bad, Files, Error)) << C.What;
  }
  EXPECT_FALSE(host_services::ParseVolume(Bytes(0x20, 0), Files, Error)) << "shorter than a header";
}

}  // namespace
