/*
 * Supplies a fixed table of firmware memory ranges and turns option text into one further range of
 * the same form. Parsing splits the text at commas, converts each field through one strict number
 * reader, then checks the values together. The result is written only after every check has
 * passed; on failure the caller's range stays untouched and the error text names the rejected
 * input.
 */
#include "BoardOptions.h"

#include <cerrno>
#include <cstdlib>

namespace host_board {

namespace {

bool ParseNumber(const std::string &Text, uint64_t &Value) {
  // strtoull accepts a leading minus and wraps the value, so "-4096" would turn into a huge
  // number; signs are refused first.
  if (Text.empty() || Text[0] == '-' || Text[0] == '+') return false;
  errno = 0;
  char *End = nullptr;
  // Base 0 takes the radix from the prefix, so "16" and "0x10" give the same value.
  Value = std::strtoull(Text.c_str(), &End, 0);
  // A set errno reports overflow, and End short of the terminator reports trailing text or no
  // digits at all, as with "x".
  return errno == 0 && End != nullptr && *End == '\0';
}

}  // namespace

const std::vector<MemoryRangeSpec> &DefaultMemoryRanges() {
  static const std::vector<MemoryRangeSpec> Ranges = {
      {EfiReservedMemoryType, 0xA0000, 0x60, EFI_MEMORY_UC},  // the legacy video and ROM hole
      {EfiRuntimeServicesCode, 0xBF000000, 0x10, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
      {EfiRuntimeServicesData, 0xBF010000, 0x20, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
      {EfiACPIReclaimMemory, 0xBFF00000, 0x10, EFI_MEMORY_WB},
      {EfiACPIMemoryNVS, 0xBFF10000, 0x10, EFI_MEMORY_WB},
      {(EFI_MEMORY_TYPE)0x70000001, 0xBE000000, 0x8, EFI_MEMORY_WB},  // an OEM range
      {(EFI_MEMORY_TYPE)0x80000002, 0xBE008000, 0x4, EFI_MEMORY_WB},  // an operating-system range
      {EfiMemoryMappedIO, 0xFEC00000, 0x1, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME},
      {EfiMemoryMappedIO, 0xFED00000, 0x1, EFI_MEMORY_UC},
      {EfiMemoryMappedIOPortSpace, 0xFFC00000, 0x10, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME},
  };
  return Ranges;
}

bool ParseMemoryRange(const std::string &Text, MemoryRangeSpec &Range, std::string &Error) {
  std::vector<std::string> Fields;
  size_t Start = 0;
  // Empty fields are kept, so "1,,2" yields three fields and fails in ParseNumber rather than
  // shifting PAGES into BASE.
  while (true) {
    size_t Comma = Text.find(',', Start);
    Fields.push_back(Text.substr(Start, Comma == std::string::npos ? std::string::npos : Comma - Start));
    if (Comma == std::string::npos) break;
    Start = Comma + 1;
  }
  uint64_t Type = 0, Base = 0, Pages = 0, Attribute = EFI_MEMORY_UC;
  if (Fields.size() < 3 || Fields.size() > 4 || !ParseNumber(Fields[0], Type) ||
      !ParseNumber(Fields[1], Base) || !ParseNumber(Fields[2], Pages) ||
      (Fields.size() == 4 && !ParseNumber(Fields[3], Attribute))) {
    Error = "bad memory range " + Text + " (TYPE,BASE,PAGES[,ATTR])";
    return false;
  }
  // The page cap keeps Pages * 4096 within 2^52, so only the addition can wrap: 0xFFFFFFFFFFFFF000
  // plus 2 pages comes to 0x1000, which is below Base and is refused.
  if (Type > 0xFFFFFFFFull || (Base & EFI_PAGE_MASK) != 0 || Pages == 0 || Pages > (1ull << 40) ||
      Base + Pages * EFI_PAGE_SIZE < Base) {
    Error = "bad memory range " + Text + " (a 32-bit type, a page-aligned base, 1 or more pages)";
    return false;
  }
  Range = {(EFI_MEMORY_TYPE)Type, Base, Pages, Attribute};
  return true;
}

}  // namespace host_board
