#include "FakeBootServices.h"

#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <cstdlib>

namespace zorn_test {

FakeBootServices *FakeBootServices::Current = nullptr;

namespace {

EFI_STATUS EFIAPI FakeAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  FakeBootServices *Self = FakeBootServices::Current;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (Self->FailAllocationsAfter == 0) return EFI_OUT_OF_RESOURCES;
  if (Self->FailAllocationsAfter > 0) Self->FailAllocationsAfter--;
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  if (*Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  Self->LivePool.insert(*Buffer);
  Self->Allocations++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFreePool(VOID *Buffer) {
  FakeBootServices *Self = FakeBootServices::Current;
  if (EFI_ERROR(Self->FreePoolStatus)) return Self->FreePoolStatus;
  if (Self->LivePool.erase(Buffer) == 0) return EFI_INVALID_PARAMETER;
  std::free(Buffer);
  Self->Frees++;
  return EFI_SUCCESS;
}

}  // namespace

FakeBootServices::FakeBootServices()
    : SavedImageHandle_(gImageHandle), SavedSt_(gST), SavedBs_(gBS), SavedRt_(gRT) {
  Current = this;
  BootServices.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  BootServices.AllocatePool = FakeAllocatePool;
  BootServices.FreePool = FakeFreePool;
  RuntimeServices.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  SystemTable.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  SystemTable.BootServices = &BootServices;
  SystemTable.RuntimeServices = &RuntimeServices;
  gImageHandle = this;
  gST = &SystemTable;
  gBS = &BootServices;
  gRT = &RuntimeServices;
}

FakeBootServices::~FakeBootServices() {
  for (void *Buffer : LivePool) std::free(Buffer);
  gImageHandle = SavedImageHandle_;
  gST = SavedSt_;
  gBS = SavedBs_;
  gRT = SavedRt_;
  Current = nullptr;
}

}  // namespace zorn_test
