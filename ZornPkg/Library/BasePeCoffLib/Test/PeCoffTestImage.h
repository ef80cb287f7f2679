// Small PE32+ and TE images built in memory: a code section holding one 64-bit pointer
// into itself and a relocation section with its DIR64 fixup, so loading and relocating
// them shows in their bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace pe_coff_test {

constexpr uint32_t kPeOffset = 0x40;
constexpr uint32_t kOptional = kPeOffset + 24;
constexpr uint32_t kSections = kOptional + 240;  // PE32+ optional header, 16 directories
constexpr uint32_t kAlign = 0x1000;
constexpr uint64_t kImageBase = 0x10000000;
constexpr uint32_t kPointerRva = 0x1010;  // holds ImageBase + kTargetRva
constexpr uint32_t kTargetRva = 0x1020;
constexpr uint32_t kEntryRva = 0x1000;
constexpr uint32_t kRelocRva = 0x2000;

template <typename T>
inline void Put(std::vector<uint8_t> &Image, size_t Offset, T Value) {
  std::memcpy(Image.data() + Offset, &Value, sizeof(Value));
}
template <typename T>
inline T Get(const uint8_t *Image, size_t Offset) {
  T Value;
  std::memcpy(&Value, Image + Offset, sizeof(Value));
  return Value;
}

inline size_t SectionHeader(uint32_t Index) {
  return kSections + Index * 40;
}

// Relocation entries of the block for page 0x1000 (type << 12 | offset).
inline std::vector<uint8_t> MakePe(const std::vector<uint16_t> &Entries = {0xA010, 0x0000}) {
  std::vector<uint8_t> Image(0x3000, 0);
  Put<uint16_t>(Image, 0, 0x5A4D);
  Put<uint32_t>(Image, 0x3C, kPeOffset);
  Put<uint32_t>(Image, kPeOffset, 0x00004550);
  Put<uint16_t>(Image, kPeOffset + 4, 0x8664);
  Put<uint16_t>(Image, kPeOffset + 6, 2);
  Put<uint16_t>(Image, kPeOffset + 20, 240);
  Put<uint16_t>(Image, kPeOffset + 22, 0x0022);
  Put<uint16_t>(Image, kOptional, 0x20B);
  Put<uint32_t>(Image, kOptional + 16, kEntryRva);
  Put<uint32_t>(Image, kOptional + 20, 0x1000);
  Put<uint64_t>(Image, kOptional + 24, kImageBase);
  Put<uint32_t>(Image, kOptional + 32, kAlign);
  Put<uint32_t>(Image, kOptional + 36, kAlign);
  Put<uint32_t>(Image, kOptional + 56, 0x3000);
  Put<uint32_t>(Image, kOptional + 60, 0x1000);
  Put<uint16_t>(Image, kOptional + 68, 10);
  Put<uint32_t>(Image, kOptional + 108, 16);
  uint32_t RelocSize = 8 + 2 * (uint32_t)Entries.size();
  Put<uint32_t>(Image, kOptional + 112 + 5 * 8, kRelocRva);
  Put<uint32_t>(Image, kOptional + 112 + 5 * 8 + 4, RelocSize);
  const char *Names[2] = {".text", ".reloc"};
  for (uint32_t Index = 0; Index < 2; Index++) {
    size_t Header = SectionHeader(Index);
    std::memcpy(Image.data() + Header, Names[Index], std::strlen(Names[Index]));
    Put<uint32_t>(Image, Header + 8, Index == 0 ? 0x1000 : RelocSize);
    Put<uint32_t>(Image, Header + 12, 0x1000 * (Index + 1));
    Put<uint32_t>(Image, Header + 16, 0x1000);
    Put<uint32_t>(Image, Header + 20, 0x1000 * (Index + 1));
  }
  Image[kEntryRva] = 0xC3;
  Put<uint64_t>(Image, kPointerRva, kImageBase + kTargetRva);
  Put<uint32_t>(Image, kRelocRva, 0x1000);
  Put<uint32_t>(Image, kRelocRva + 4, RelocSize);
  for (size_t Index = 0; Index < Entries.size(); Index++) {
    Put<uint16_t>(Image, kRelocRva + 8 + 2 * Index, Entries[Index]);
  }
  return Image;
}

// The TE form of a PE image from MakePe: the headers up to the section table replaced
// by the 40-byte TE header; every later offset moves down by StrippedSize - 40.
inline std::vector<uint8_t> MakeTe(const std::vector<uint8_t> &Pe) {
  const uint16_t Stripped = (uint16_t)kSections;
  std::vector<uint8_t> Te(40, 0);
  Put<uint16_t>(Te, 0, 0x5A56);
  Put<uint16_t>(Te, 2, Get<uint16_t>(Pe.data(), kPeOffset + 4));
  Te[4] = (uint8_t)Get<uint16_t>(Pe.data(), kPeOffset + 6);
  Te[5] = (uint8_t)Get<uint16_t>(Pe.data(), kOptional + 68);
  Put<uint16_t>(Te, 6, Stripped);
  Put<uint32_t>(Te, 8, Get<uint32_t>(Pe.data(), kOptional + 16));
  Put<uint32_t>(Te, 12, Get<uint32_t>(Pe.data(), kOptional + 20));
  Put<uint64_t>(Te, 16, Get<uint64_t>(Pe.data(), kOptional + 24));
  Put<uint32_t>(Te, 24, Get<uint32_t>(Pe.data(), kOptional + 112 + 40));
  Put<uint32_t>(Te, 28, Get<uint32_t>(Pe.data(), kOptional + 112 + 44));
  Te.insert(Te.end(), Pe.begin() + kSections, Pe.end());
  return Te;
}

constexpr uint32_t kTeAdjust = kSections - 40;

}  // namespace pe_coff_test
