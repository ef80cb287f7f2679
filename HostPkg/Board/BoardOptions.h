// The board's memory-map ranges: the firmware's own set and the parser of the
// "--memory-range TYPE,BASE,PAGES[,ATTR]" option.
#pragma once

#include <Uefi.h>

#include <string>
#include <vector>

namespace host_board {

struct MemoryRangeSpec {
  EFI_MEMORY_TYPE Type = EfiReservedMemoryType;
  uint64_t Base = 0;
  uint64_t Pages = 0;
  uint64_t Attribute = 0;
};

// The ranges a firmware of this machine reports besides its free memory and allocations.
const std::vector<MemoryRangeSpec> &DefaultMemoryRanges();
// Base must be page aligned and Pages not 0; ATTR defaults to uncached (EFI_MEMORY_UC).
bool ParseMemoryRange(const std::string &Text, MemoryRangeSpec &Range, std::string &Error);

}  // namespace host_board
