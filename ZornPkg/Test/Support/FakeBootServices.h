// A boot-services and runtime-services table for unit tests of library code: pool
// allocation backed by the host heap, with failure injection and leak accounting.
// Installs itself as gST/gBS/gRT/gImageHandle; the destructor puts the old ones back.
#pragma once

#include <Uefi.h>

#include <cstddef>
#include <set>

namespace zorn_test {

class FakeBootServices {
 public:
  FakeBootServices();
  ~FakeBootServices();
  FakeBootServices(const FakeBootServices &) = delete;
  FakeBootServices &operator=(const FakeBootServices &) = delete;

  EFI_BOOT_SERVICES BootServices{};
  EFI_RUNTIME_SERVICES RuntimeServices{};
  EFI_SYSTEM_TABLE SystemTable{};

  // The next FailAllocationsAfter allocations succeed, then all fail (-1: never fail).
  long FailAllocationsAfter = -1;
  // FreePool answers this status (and frees nothing) when it is an error.
  EFI_STATUS FreePoolStatus = EFI_SUCCESS;

  std::set<void *> LivePool;
  size_t Allocations = 0;
  size_t Frees = 0;

  static FakeBootServices *Current;

 private:
  EFI_HANDLE SavedImageHandle_;
  EFI_SYSTEM_TABLE *SavedSt_;
  EFI_BOOT_SERVICES *SavedBs_;
  EFI_RUNTIME_SERVICES *SavedRt_;
};

}  // namespace zorn_test
