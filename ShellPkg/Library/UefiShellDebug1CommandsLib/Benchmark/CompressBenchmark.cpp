// CompressBenchmark FILE...: per file, the compressed size, the compressor's speed and
// the host decompressor's speed (median of five runs each), after checking the round
// trip.
#include <HostDevices/Decompress.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../Compress/Compress.h"
#include "FakeBootServices.h"
#include "FakeMachine.h"

namespace {

// Sorting the five times and taking the one at index 2 keeps a single slow run, such as the first
// with cold caches, from shifting the result.
double MedianSeconds(const std::function<void()> &Work) {
  std::vector<double> Times;
  for (int Run = 0; Run < 5; Run++) {
    auto Start = std::chrono::steady_clock::now();
    Work();
    Times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count());
  }
  std::sort(Times.begin(), Times.end());
  return Times[2];
}

}  // namespace

int main(int Argc, char **Argv) {
  zorn_test::FakeMachine Machine;
  zorn_test::FakeBootServices Services;
  std::printf("%-28s %12s %12s %8s %14s %14s\n", "file", "bytes", "compressed", "ratio", "compress MB/s",
              "decompress MB/s");
  for (int Index = 1; Index < Argc; Index++) {
    std::ifstream In(Argv[Index], std::ios::binary);
    std::ostringstream Buffer;
    Buffer << In.rdbuf();
    std::string Data = Buffer.str();
    UINT64 Size = 0;
    // A sizing call: with no room given, the coder stores nothing but still counts its bytes, and
    // the count comes back in Size.
    CompressIntoStream(Data.data(), Data.size(), nullptr, &Size);
    std::vector<uint8_t> Packed(Size);
    double Compress = MedianSeconds([&] {
      // Set again for each run, because the call takes the size by pointer and writes the result
      // there.
      UINT64 Room = Packed.size();
      CompressIntoStream(Data.data(), Data.size(), Packed.data(), &Room);
    });
    std::vector<uint8_t> Out(Data.size());
    double Decompress = MedianSeconds(
        [&] { host_devices::DecompressBuffer(Packed.data(), Packed.size(), Out.data(), Out.size()); });
    // The timed runs drop their status, so one more untimed run supplies the status and output for
    // the check.
    EFI_STATUS Status = host_devices::DecompressBuffer(Packed.data(), Packed.size(), Out.data(), Out.size());
    bool Same =
        !EFI_ERROR(Status) && (Data.empty() || std::memcmp(Out.data(), Data.data(), Data.size()) == 0);
    // Both speeds are measured in uncompressed bytes, with a megabyte as 1,000,000 bytes.
    double Megabytes = Data.size() / 1e6;
    // The ratio is compressed to original size, so 0.250 means a quarter; an empty file shows 0
    // instead of dividing by zero.
    std::printf("%-28s %12zu %12zu %8.3f %14.1f %14.1f%s\n", Argv[Index], Data.size(), Packed.size(),
                Data.empty() ? 0.0 : (double)Packed.size() / Data.size(), Megabytes / Compress,
                Megabytes / Decompress, Same ? "" : "  ROUND TRIP FAILED");
  }
  return 0;
}
