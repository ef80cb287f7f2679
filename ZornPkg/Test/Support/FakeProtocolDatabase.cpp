#include "FakeProtocolDatabase.h"

#include <Library/UefiBootServicesTableLib.h>

#include <cstring>

namespace zorn_test {

FakeProtocolDatabase *FakeProtocolDatabase::Current = nullptr;

namespace {

bool SameGuid(const EFI_GUID &First, const EFI_GUID &Second) {
  return std::memcmp(&First, &Second, sizeof(EFI_GUID)) == 0;
}

std::string GuidKey(const EFI_GUID *Guid) { return std::string(reinterpret_cast<const char *>(Guid), 16); }

FakeProtocolDatabase::Entry *Find(EFI_HANDLE Handle, const EFI_GUID *Guid) {
  for (auto &Entry : FakeProtocolDatabase::Current->Entries) {
    if ((Handle == nullptr || Entry.Handle == Handle) && SameGuid(Entry.Guid, *Guid)) return &Entry;
  }
  return nullptr;
}

EFI_STATUS EFIAPI FakeHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  if (Handle == nullptr || Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  auto *Entry = Find(Handle, Protocol);
  *Interface = Entry != nullptr ? Entry->Interface : nullptr;
  return Entry != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FakeOpenProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE Agent,
                                   EFI_HANDLE Controller, UINT32 Attributes) {
  return FakeHandleProtocol(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI FakeCloseProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE Agent,
                                    EFI_HANDLE Controller) {
  FakeProtocolDatabase::Current->CloseProtocolCalls++;
  return Find(Handle, Protocol) != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FakeLocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  auto *Entry = Find(nullptr, Protocol);
  *Interface = Entry != nullptr ? Entry->Interface : nullptr;
  return Entry != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FakeLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                         UINTN *Count, EFI_HANDLE **Buffer) {
  if (Count == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> Found;
  for (auto &Entry : FakeProtocolDatabase::Current->Entries) {
    if (SearchType == AllHandles || (Protocol != nullptr && SameGuid(Entry.Guid, *Protocol))) {
      bool Seen = false;
      for (EFI_HANDLE Handle : Found) Seen = Seen || Handle == Entry.Handle;
      if (!Seen) Found.push_back(Entry.Handle);
    }
  }
  *Count = 0;
  *Buffer = nullptr;
  if (Found.empty()) return EFI_NOT_FOUND;
  VOID *Memory = nullptr;
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE), &Memory);
  if (EFI_ERROR(Status)) return Status;
  std::memcpy(Memory, Found.data(), Found.size() * sizeof(EFI_HANDLE));
  *Buffer = static_cast<EFI_HANDLE *>(Memory);
  *Count = Found.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeCheckEvent(EFI_EVENT Event) {
  auto *Fake = static_cast<FakeEvent *>(Event);
  if (Fake == nullptr) return EFI_INVALID_PARAMETER;
  if (!Fake->Signalled) return EFI_NOT_READY;
  Fake->Signalled = false;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeSignalEvent(EFI_EVENT Event) {
  if (Event == nullptr) return EFI_INVALID_PARAMETER;
  static_cast<FakeEvent *>(Event)->Signalled = true;
  return EFI_SUCCESS;
}

// Time does not pass in tests: a wait returns at once with the first event.
EFI_STATUS EFIAPI FakeWaitForEvent(UINTN Count, EFI_EVENT *Events, UINTN *Index) {
  if (Count == 0 || Events == nullptr || Index == nullptr) return EFI_INVALID_PARAMETER;
  *Index = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeGetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *Size, VOID *Data) {
  if (Name == nullptr || Guid == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  auto It = FakeProtocolDatabase::Current->Variables.find({std::u16string(Name), GuidKey(Guid)});
  if (It == FakeProtocolDatabase::Current->Variables.end()) return EFI_NOT_FOUND;
  if (*Size < It->second.size()) {
    *Size = It->second.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  *Size = It->second.size();
  if (Data != nullptr) std::memcpy(Data, It->second.data(), It->second.size());
  if (Attributes != nullptr) *Attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  return EFI_SUCCESS;
}

}  // namespace

FakeProtocolDatabase::FakeProtocolDatabase(FakeBootServices &Services) : Services_(Services) {
  Current = this;
  Services.BootServices.HandleProtocol = FakeHandleProtocol;
  Services.BootServices.OpenProtocol = FakeOpenProtocol;
  Services.BootServices.CloseProtocol = FakeCloseProtocol;
  Services.BootServices.LocateProtocol = FakeLocateProtocol;
  Services.BootServices.LocateHandleBuffer = FakeLocateHandleBuffer;
  Services.BootServices.CheckEvent = FakeCheckEvent;
  Services.BootServices.SignalEvent = FakeSignalEvent;
  Services.BootServices.WaitForEvent = FakeWaitForEvent;
  Services.RuntimeServices.GetVariable = FakeGetVariable;
}

FakeProtocolDatabase::~FakeProtocolDatabase() {
  Services_.BootServices.HandleProtocol = nullptr;
  Services_.BootServices.OpenProtocol = nullptr;
  Services_.BootServices.CloseProtocol = nullptr;
  Services_.BootServices.LocateProtocol = nullptr;
  Services_.BootServices.LocateHandleBuffer = nullptr;
  Services_.BootServices.CheckEvent = nullptr;
  Services_.BootServices.SignalEvent = nullptr;
  Services_.BootServices.WaitForEvent = nullptr;
  Services_.RuntimeServices.GetVariable = nullptr;
  Current = nullptr;
}

EFI_HANDLE FakeProtocolDatabase::NewHandle() {
  Handles_.emplace_back(new char(0));
  return Handles_.back().get();
}

void FakeProtocolDatabase::Install(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface) {
  Entries.push_back({Handle, Guid, Interface});
}

void FakeProtocolDatabase::Uninstall(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  for (auto It = Entries.begin(); It != Entries.end(); ++It) {
    if (It->Handle == Handle && SameGuid(It->Guid, Guid)) {
      Entries.erase(It);
      return;
    }
  }
}

EFI_EVENT FakeProtocolDatabase::NewEvent() {
  Events_.emplace_back(new FakeEvent());
  return Events_.back().get();
}

void FakeProtocolDatabase::SetVariable(const std::u16string &Name, const EFI_GUID &Guid, const std::string &Bytes) {
  Variables[{Name, GuidKey(&Guid)}] = Bytes;
}

}  // namespace zorn_test
