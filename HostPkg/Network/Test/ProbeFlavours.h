// NetProbe in the image flavours a test runs it in: the host one always, the efi one
// when it was built (or ZORN_REQUIRE_EFI_IMAGES=1 asks for it, so that a missing image
// fails).
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace net_test {

struct Flavour {
  std::string Name, Probe;
};

inline void PrintTo(const Flavour &F, std::ostream *Out) {
  *Out << F.Name;
}

inline std::vector<Flavour> ProbeFlavours(const char *HostProbe, const char *EfiProbe) {
  std::vector<Flavour> List = {{"host", HostProbe}};
  std::ifstream Efi(EfiProbe);
  const char *Required = getenv("ZORN_REQUIRE_EFI_IMAGES");
  if (Efi.good() || (Required != nullptr && strcmp(Required, "1") == 0)) List.push_back({"efi", EfiProbe});
  return List;
}

}  // namespace net_test
