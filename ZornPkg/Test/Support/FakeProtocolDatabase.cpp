/*
 * Puts fake driver-model and event functions into the boot-services table of a FakeBootServices
 * for as long as one FakeProtocolDatabase object lives. The functions are plain EFIAPI callbacks
 * without a context argument, so they reach shared state through two static pointers,
 * FakeProtocolDatabase::Current and FakeBootServices::Current. Protocol lookups go back through
 * gBS->HandleProtocol, so gBS must already point at a table that carries it. Events come from
 * NewEvent, stay owned by the object, and hold a flag that signalling sets and a successful check
 * clears.
 */
#include "FakeProtocolDatabase.h"

#include <Library/UefiBootServicesTableLib.h>

#include <cstring>

namespace zorn_test {

FakeProtocolDatabase *FakeProtocolDatabase::Current = nullptr;

namespace {

bool SameGuid(const EFI_GUID &First, const EFI_GUID &Second) {
  return std::memcmp(&First, &Second, sizeof(EFI_GUID)) == 0;
}

EFI_STATUS EFIAPI FakeOpenProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE Agent,
                                   EFI_HANDLE Controller, UINT32 Attributes) {
  if (Interface != nullptr) *Interface = nullptr;
  // The entry is found by the table's own lookup. A failure of whatever kind is answered as
  // EFI_UNSUPPORTED, and Agent, Controller and Attributes are not recorded.
  EFI_STATUS Status = gBS->HandleProtocol(Handle, Protocol, Interface);
  return EFI_ERROR(Status) ? EFI_UNSUPPORTED : Status;
}

EFI_STATUS EFIAPI FakeCloseProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE Agent,
                                    EFI_HANDLE Controller) {
  // Counted before the lookup, so a close that ends in EFI_NOT_FOUND counts too.
  FakeProtocolDatabase::Current->CloseProtocolCalls++;
  VOID *Interface = nullptr;
  return EFI_ERROR(gBS->HandleProtocol(Handle, Protocol, &Interface)) ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol,
                                         VOID *SearchKey, UINTN *Count, EFI_HANDLE **Buffer) {
  if (Count == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> Found;
  for (auto &Entry : FakeBootServices::Current->Protocols) {
    if (SearchType == AllHandles || (Protocol != nullptr && SameGuid(Entry.Guid, *Protocol))) {
      bool Seen = false;
      // A handle with several matching entries is listed once: with AllHandles, entries on A, B, A
      // give A, B.
      for (EFI_HANDLE Handle : Found) Seen = Seen || Handle == Entry.Handle;
      if (!Seen) Found.push_back(Entry.Handle);
    }
  }
  *Count = 0;
  *Buffer = nullptr;
  if (Found.empty()) return EFI_NOT_FOUND;
  VOID *Memory = nullptr;
  // The list is copied to pool because the caller releases it with FreePool.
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
  // A successful check uses the signal up, so a second check answers EFI_NOT_READY until the next
  // signal.
  Fake->Signalled = false;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeSignalEvent(EFI_EVENT Event) {
  if (Event == nullptr) return EFI_INVALID_PARAMETER;
  static_cast<FakeEvent *>(Event)->Signalled = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeWaitForEvent(UINTN Count, EFI_EVENT *Events, UINTN *Index) {
  if (Count == 0 || Events == nullptr || Index == nullptr) return EFI_INVALID_PARAMETER;
  *Index = 0;
  return EFI_SUCCESS;
}

}  // namespace

FakeProtocolDatabase::FakeProtocolDatabase(FakeBootServices &Services) : Services_(Services) {
  Current = this;
  Services.BootServices.OpenProtocol = FakeOpenProtocol;
  Services.BootServices.CloseProtocol = FakeCloseProtocol;
  Services.BootServices.LocateHandleBuffer = FakeLocateHandleBuffer;
  Services.BootServices.CheckEvent = FakeCheckEvent;
  Services.BootServices.SignalEvent = FakeSignalEvent;
  Services.BootServices.WaitForEvent = FakeWaitForEvent;
}

FakeProtocolDatabase::~FakeProtocolDatabase() {
  Services_.BootServices.OpenProtocol = nullptr;
  Services_.BootServices.CloseProtocol = nullptr;
  Services_.BootServices.LocateHandleBuffer = nullptr;
  Services_.BootServices.CheckEvent = nullptr;
  Services_.BootServices.SignalEvent = nullptr;
  Services_.BootServices.WaitForEvent = nullptr;
  Current = nullptr;
}

EFI_EVENT FakeProtocolDatabase::NewEvent() {
  Events_.emplace_back(new FakeEvent());
  return Events_.back().get();
}

}  // namespace zorn_test
