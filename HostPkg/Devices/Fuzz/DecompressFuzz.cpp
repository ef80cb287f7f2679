// Any bytes given to the decompressor: a status, never a read or write out of bounds.
#include <HostDevices/Decompress.h>

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  uint32_t Original = 0, Scratch = 0;
  if (EFI_ERROR(host_devices::DecompressGetInfo(Data, Size, &Original, &Scratch))) return 0;
  if (Original > (16u << 20)) return 0;
  std::vector<uint8_t> Out(Original);
  host_devices::DecompressBuffer(Data, Size, Out.data(), Out.size());
  return 0;
}
