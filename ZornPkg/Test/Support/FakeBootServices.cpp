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

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0;
}

std::string GuidKey(const EFI_GUID &Guid) {
  return std::string(reinterpret_cast<const char *>(&Guid), 16);
}

EFI_STATUS EFIAPI FakeHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  for (const auto &Entry : FakeBootServices::Current->Protocols) {
    if (Entry.Handle == Handle && SameGuid(Entry.Guid, *Protocol)) {
      *Interface = Entry.Interface;
      return EFI_SUCCESS;
    }
  }
  *Interface = nullptr;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FakeLocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  for (const auto &Entry : FakeBootServices::Current->Protocols) {
    if (SameGuid(Entry.Guid, *Protocol)) {
      *Interface = Entry.Interface;
      return EFI_SUCCESS;
    }
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FakeInstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                               EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  if (Handle == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  if (*Handle == nullptr) *Handle = FakeBootServices::Current->NewHandle();
  FakeBootServices::Current->InstallProtocol(*Handle, *Protocol, Interface);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeUninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface) {
  auto &Protocols = FakeBootServices::Current->Protocols;
  for (auto It = Protocols.begin(); It != Protocols.end(); ++It) {
    if (It->Handle == Handle && SameGuid(It->Guid, *Protocol) && It->Interface == Interface) {
      Protocols.erase(It);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Size of a device path without its end node; -1 when it is malformed.
long PathBodySize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const uint8_t *Node = reinterpret_cast<const uint8_t *>(Path);
  long Size = 0;
  for (int Guard = 0; Guard < 4096; Guard++) {
    unsigned Length = Node[2] | (Node[3] << 8);
    if (Length < 4) return -1;
    if (Node[0] == END_DEVICE_PATH_TYPE) return Size;
    Size += Length;
    Node += Length;
  }
  return -1;
}

// The handle with the protocol whose device path is the longest leading part of the
// given one (whole nodes); the path is moved past that part.
EFI_STATUS EFIAPI FakeLocateDevicePath(EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                       EFI_HANDLE *Device) {
  if (Protocol == nullptr || DevicePath == nullptr || *DevicePath == nullptr || Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  static EFI_GUID DevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
  long Wanted = PathBodySize(*DevicePath);
  if (Wanted < 0) return EFI_INVALID_PARAMETER;
  long BestSize = -1;
  EFI_HANDLE Best = nullptr;
  for (const auto &Entry : FakeBootServices::Current->Protocols) {
    if (!SameGuid(Entry.Guid, *Protocol)) continue;
    VOID *Path = nullptr;
    if (FakeHandleProtocol(Entry.Handle, &DevicePathGuid, &Path) != EFI_SUCCESS) continue;
    long Size = PathBodySize(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path));
    if (Size < 0 || Size > Wanted || Size <= BestSize) continue;
    if (std::memcmp(Path, *DevicePath, Size) != 0) continue;
    // The match must end on a node boundary of the wanted path.
    const uint8_t *Node = reinterpret_cast<const uint8_t *>(*DevicePath);
    long Offset = 0;
    while (Offset < Size) Offset += Node[Offset + 2] | (Node[Offset + 3] << 8);
    if (Offset != Size) continue;
    BestSize = Size;
    Best = Entry.Handle;
  }
  if (Best == nullptr) return EFI_NOT_FOUND;
  *Device = Best;
  *DevicePath =
      reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<uint8_t *>(*DevicePath) + BestSize);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeGetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes,
                                  UINTN *DataSize, VOID *Data) {
  FakeBootServices *Self = FakeBootServices::Current;
  Self->GetVariableCalls++;
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(Self->GetVariableStatus)) return Self->GetVariableStatus;
  const FakeBootServices::VariableValue *Value = Self->FindVariable(VariableName, *VendorGuid);
  if (Value == nullptr) return EFI_NOT_FOUND;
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
  if (DataSize == 0 || Attributes == 0) {
    return Self->Variables.erase(Key) != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  Self->SetVariable(VariableName, *VendorGuid, Data, DataSize, Attributes);
  return EFI_SUCCESS;
}

}  // namespace

EFI_HANDLE FakeBootServices::NewHandle() {
  HandleStore_.emplace_back(0);
  return &HandleStore_.back();
}

void FakeBootServices::InstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface) {
  Protocols.push_back({Handle, Guid, Interface});
}

void FakeBootServices::UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  for (auto It = Protocols.begin(); It != Protocols.end(); ++It) {
    if (It->Handle == Handle && SameGuid(It->Guid, Guid)) {
      Protocols.erase(It);
      return;
    }
  }
}

void FakeBootServices::SetVariable(const std::u16string &Name, const EFI_GUID &Guid, const void *Data,
                                   size_t Size, uint32_t Attributes) {
  const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
  Variables[{Name, GuidKey(Guid)}] = {Attributes, std::vector<uint8_t>(Bytes, Bytes + Size)};
}

const FakeBootServices::VariableValue *FakeBootServices::FindVariable(const std::u16string &Name,
                                                                      const EFI_GUID &Guid) const {
  auto Found = Variables.find({Name, GuidKey(Guid)});
  return Found == Variables.end() ? nullptr : &Found->second;
}

void FakeBootServices::AddConfigurationTable(const EFI_GUID &Guid, void *Table) {
  ConfigTable_.push_back({Guid, Table});
  SystemTable.NumberOfTableEntries = ConfigTable_.size();
  SystemTable.ConfigurationTable = ConfigTable_.data();
}

FakeBootServices::FakeBootServices()
    : SavedImageHandle_(gImageHandle), SavedSt_(gST), SavedBs_(gBS), SavedRt_(gRT) {
  Current = this;
  BootServices.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  BootServices.AllocatePool = FakeAllocatePool;
  BootServices.FreePool = FakeFreePool;
  BootServices.HandleProtocol = FakeHandleProtocol;
  BootServices.LocateProtocol = FakeLocateProtocol;
  BootServices.LocateDevicePath = FakeLocateDevicePath;
  BootServices.InstallProtocolInterface = FakeInstallProtocolInterface;
  BootServices.UninstallProtocolInterface = FakeUninstallProtocolInterface;
  RuntimeServices.GetVariable = FakeGetVariable;
  RuntimeServices.SetVariable = FakeSetVariable;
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
