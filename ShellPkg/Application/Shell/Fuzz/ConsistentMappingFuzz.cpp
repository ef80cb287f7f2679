// Feeds arbitrary device paths of block devices to the consistent-mapping serialisers:
// the table of hardware paths and a name for every device. Each name is terminated pool
// memory ending in ":", and nothing stays allocated.
//
// Input: up to four paths, each with a one-byte length; a path is used only when its
// nodes lie inside its bytes and it ends properly, as a device path from a driver does.
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "FakeMachine.h"
#include "MappingTestPlatform.h"
#include "ShellMappings.h"

namespace {

void Check(bool Condition, const char *What) {
  if (!Condition) {
    std::fprintf(stderr, "ConsistentMappingFuzz: %s\n", What);
    std::abort();
  }
}

bool WellFormed(const shell_test::Bytes &Path) {
  size_t At = 0;
  while (At + 4 <= Path.size()) {
    size_t Length = Path[At + 2] | Path[At + 3] << 8;
    if (Length < 4 || Length > Path.size() - At) return false;
    if (Path[At] == END_DEVICE_PATH_TYPE && Path[At + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      return Length == 4 && At + 4 == Path.size();
    At += Length;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  std::vector<shell_test::Bytes> Paths;
  size_t At = 0;
  while (At < Size && Paths.size() < 4) {
    size_t Length = Data[At++];
    if (Length > Size - At) Length = Size - At;
    shell_test::Bytes Path(Data + At, Data + At + Length);
    At += Length;
    if (WellFormed(Path)) Paths.push_back(Path);
  }
  if (Paths.empty()) return 0;
  zorn_test::FakeMachine Machine;
  {
    shell_test::Platform P;
    for (auto &Path : Paths) P.AddBlockDevice(Path);
    EFI_DEVICE_PATH_PROTOCOL **Table = nullptr;
    if (!EFI_ERROR(BuildConsistentMapTable(&Table))) {
      for (auto &Path : Paths) {
        CHAR16 *Name = MakeConsistentMapName(shell_test::Dp(Path), Table);
        if (Name != nullptr) {
          size_t Length = 0;
          while (Name[Length] != 0) Length++;
          Check(Length >= 2 && Name[Length - 1] == u':', "a name without its colon");
          PoolFree(Name);
        }
      }
      FreeConsistentMapTable(Table);
    }
    Check(P.Fake.LivePool.empty(), "leaked pool");
  }
  return 0;
}
