/*
 * Stands in for the firmware's boot and runtime services, backed by the heap and ordinary
 * containers. The constructor fills the tables with the functions below and points the library
 * globals at them, and the destructor restores the saved globals. The service functions have no
 * object argument, so they reach the instance through Current; only one instance can serve at a
 * time. Tests steer failures through public fields such as FailAllocationsAfter and
 * FreePoolStatus, and read the records afterwards.
 */
#include "FakeBootServices.h"

#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <cstdlib>
#include <cstring>

namespace zorn_test {

FakeBootServices *FakeBootServices::Current = nullptr;

namespace {

EFI_STATUS EFIAPI FakeAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  FakeBootServices *Self = FakeBootServices::Current;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // A positive value is the number of allocations that may still succeed: with 2, two go through
  // and the third fails here.
  if (Self->FailAllocationsAfter == 0) return EFI_OUT_OF_RESOURCES;
  // Subtracting from the limit avoids an overflow in PoolBytes + Size. With a limit of 100 and 60
  // in use, 40 bytes fit and 41 do not.
  if (Size > Self->PoolLimit || Self->PoolBytes > Self->PoolLimit - Size) return EFI_OUT_OF_RESOURCES;
  if (Self->FailAllocationsAfter > 0) Self->FailAllocationsAfter--;
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  if (*Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  Self->LivePool.insert(*Buffer);
  Self->PoolSizes[*Buffer] = Size;
  Self->PoolBytes += Size;
  Self->Allocations++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFreePool(VOID *Buffer) {
  FakeBootServices *Self = FakeBootServices::Current;
  if (EFI_ERROR(Self->FreePoolStatus)) return Self->FreePoolStatus;
  // An unknown or already freed pointer is refused here, before it can reach std::free.
  if (Self->LivePool.erase(Buffer) == 0) return EFI_INVALID_PARAMETER;
  auto Sized = Self->PoolSizes.find(Buffer);
  if (Sized != Self->PoolSizes.end()) {
    Self->PoolBytes -= Sized->second;
    Self->PoolSizes.erase(Sized);
  }
  std::free(Buffer);
  Self->Frees++;
  return EFI_SUCCESS;
}

std::string GuidKey(const EFI_GUID &Guid) {
  // The length is given explicitly because a GUID may contain zero bytes, which would otherwise
  // end the string.
  return std::string(reinterpret_cast<const char *>(&Guid), 16);
}

EFI_STATUS EFIAPI FakeGetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes,
                                  UINTN *DataSize, VOID *Data) {
  FakeBootServices *Self = FakeBootServices::Current;
  Self->GetVariableCalls++;
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  // A forced error comes before the lookup, so it applies whether or not the variable exists.
  if (EFI_ERROR(Self->GetVariableStatus)) return Self->GetVariableStatus;
  const FakeBootServices::VariableValue *Value = Self->FindVariable(VariableName, *VendorGuid);
  if (Value == nullptr) return EFI_NOT_FOUND;
  // This answers a size query: a 10-byte value asked for with size 0 sets *DataSize to 10 and
  // copies nothing.
  if (*DataSize < Value->Data.size()) {
    *DataSize = Value->Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(Data, Value->Data.data(), Value->Data.size());
  *DataSize = Value->Data.size();
  if (Attributes != nullptr) *Attributes = Value->Attributes;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeSetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes,
                                  UINTN DataSize, VOID *Data) {
  if (VariableName == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  FakeBootServices *Self = FakeBootServices::Current;
  auto Key = std::make_pair(std::u16string(VariableName), GuidKey(*VendorGuid));
  // A size or attributes of 0 means deletion, which reports not found if there was no such
  // variable.
  if (DataSize == 0 || Attributes == 0) {
    return Self->Variables.erase(Key) != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  Self->SetVariable(VariableName, *VendorGuid, Data, DataSize, Attributes);
  return EFI_SUCCESS;
}

}  // namespace

void FakeBootServices::SetVariable(const std::u16string &Name, const EFI_GUID &Guid, const void *Data,
                                   size_t Size, uint32_t Attributes) {
  const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
  // The bytes are copied, so the caller's buffer may go away afterwards. Setting an existing name
  // and GUID replaces the value.
  Variables[{Name, GuidKey(Guid)}] = {Attributes, std::vector<uint8_t>(Bytes, Bytes + Size)};
}

const FakeBootServices::VariableValue *FakeBootServices::FindVariable(const std::u16string &Name,
                                                                      const EFI_GUID &Guid) const {
  auto Found = Variables.find({Name, GuidKey(Guid)});
  return Found == Variables.end() ? nullptr : &Found->second;
}

void FakeBootServices::AddConfigurationTable(const EFI_GUID &Guid, void *Table) {
  ConfigTable_.push_back({Guid, Table});
  // Both fields are refreshed after each addition, because a growing vector may move its entries
  // and leave the old pointer dangling.
  SystemTable.NumberOfTableEntries = ConfigTable_.size();
  SystemTable.ConfigurationTable = ConfigTable_.data();
}

FakeBootServices::FakeBootServices()
    : SavedImageHandle_(gImageHandle), SavedSt_(gST), SavedBs_(gBS), SavedRt_(gRT) {
  Current = this;
  BootServices.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  BootServices.AllocatePool = FakeAllocatePool;
  BootServices.FreePool = FakeFreePool;
  InstallProtocolServices();
  RuntimeServices.GetVariable = FakeGetVariable;
  RuntimeServices.SetVariable = FakeSetVariable;
  RuntimeServices.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  SystemTable.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  SystemTable.BootServices = &BootServices;
  SystemTable.RuntimeServices = &RuntimeServices;
  // The object's own address serves as a non-null image handle.
  gImageHandle = this;
  gST = &SystemTable;
  gBS = &BootServices;
  gRT = &RuntimeServices;
}

FakeBootServices::~FakeBootServices() {
  // Buffers that a test left behind are released here without any report, so leak checks on
  // LivePool must come before destruction.
  for (void *Buffer : LivePool) std::free(Buffer);
  gImageHandle = SavedImageHandle_;
  gST = SavedSt_;
  gBS = SavedBs_;
  gRT = SavedRt_;
  Current = nullptr;
}

}  // namespace zorn_test
