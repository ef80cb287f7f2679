// Replays a fuzz target's seed corpus: every regular file of each directory argument
// (and each file argument) is fed to LLVMFuzzerTestOneInput once, in name order.
// Used in the builds without libFuzzer, where the fuzz targets run as plain tests.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size);

int main(int argc, char **argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> Inputs;
  for (int Index = 1; Index < argc; Index++) {
    fs::path Argument(argv[Index]);
    if (fs::is_directory(Argument)) {
      for (const fs::directory_entry &Entry : fs::directory_iterator(Argument)) {
        if (Entry.is_regular_file()) Inputs.push_back(Entry.path());
      }
    } else if (fs::is_regular_file(Argument)) {
      Inputs.push_back(Argument);
    } else {
      std::fprintf(stderr, "no such corpus: %s\n", argv[Index]);
      return 2;
    }
  }
  std::sort(Inputs.begin(), Inputs.end());
  if (Inputs.empty()) {
    std::fprintf(stderr, "the corpus holds no input\n");
    return 2;
  }
  for (const fs::path &Input : Inputs) {
    std::ifstream File(Input, std::ios::binary);
    std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
    // Copied to a buffer of exactly the input's size so that ASan sees overreads.
    uint8_t *Data = new uint8_t[Bytes.size() ? Bytes.size() : 1];
    std::copy(Bytes.begin(), Bytes.end(), Data);
    LLVMFuzzerTestOneInput(Data, Bytes.size());
    delete[] Data;
  }
  std::printf("%zu seed inputs ran\n", Inputs.size());
  return 0;
}
