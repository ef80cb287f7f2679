/*
 * Replaces the protocol members of a boot services table with functions over a handle database of
 * its own. They reach it through Db and Current and look things up with Find and FindInterface.
 * Open records live inside the interface they refer to and vanish with it. Arrays handed to
 * callers come from the gBS pool and are theirs to free. The destructor clears Current but leaves
 * the table members in place, so protocol calls through the table need a live database.
 */
#include "FakeHandleDatabase.h"

#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include <algorithm>
#include <cstring>

namespace zorn_test {

FakeHandleDatabase *FakeHandleDatabase::Current = nullptr;

namespace {

FakeHandleDatabase &Db() {
  return *FakeHandleDatabase::Current;
}

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0;
}

template <typename T>
T *PoolArray(size_t Count) {
  VOID *Buffer = nullptr;
  // A count of zero still asks for one byte, so an empty result is a real buffer the caller can
  // free and null means failure only.
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Count == 0 ? 1 : Count * sizeof(T), &Buffer))) {
    return nullptr;
  }
  return static_cast<T *>(Buffer);
}

EFI_STATUS EFIAPI FakeInstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE,
                                               VOID *Interface) {
  return Db().Install(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI FakeUninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface) {
  return Db().Uninstall(Handle, Protocol, Interface);
}

// Takes GUID and interface pairs up to a null GUID. When *Handle is null, the first Install
// creates the handle and stores it there, so later pairs land on the same one. The first failure
// ends the loop, and pairs installed before it stay.
EFI_STATUS EFIAPI FakeInstallMultiple(EFI_HANDLE *Handle, ...) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  VA_LIST Marker;
  VA_START(Marker, Handle);
  EFI_STATUS Status = EFI_SUCCESS;
  for (;;) {
    EFI_GUID *Guid = VA_ARG(Marker, EFI_GUID *);
    if (Guid == nullptr) break;
    VOID *Interface = VA_ARG(Marker, VOID *);
    Status = Db().Install(Handle, Guid, Interface);
    if (EFI_ERROR(Status)) break;
  }
  VA_END(Marker);
  return Status;
}

// Interfaces removed before a failure stay removed. Once the last one goes, so does the handle,
// and a further pair gets EFI_NOT_FOUND.
EFI_STATUS EFIAPI FakeUninstallMultiple(EFI_HANDLE Handle, ...) {
  VA_LIST Marker;
  VA_START(Marker, Handle);
  EFI_STATUS Status = EFI_SUCCESS;
  for (;;) {
    EFI_GUID *Guid = VA_ARG(Marker, EFI_GUID *);
    if (Guid == nullptr) break;
    VOID *Interface = VA_ARG(Marker, VOID *);
    Status = Db().Uninstall(Handle, Guid, Interface);
    if (EFI_ERROR(Status)) break;
  }
  VA_END(Marker);
  return Status;
}

EFI_STATUS EFIAPI FakeOpenProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE Agent,
                                   EFI_HANDLE Controller, UINT32 Attributes) {
  auto *Found = Db().FindInterface(Handle, Protocol);
  if (Found == nullptr) return EFI_UNSUPPORTED;
  if (Interface != nullptr) *Interface = Found->Pointer;
  return Db().Open(Handle, Protocol, Agent, Controller, Attributes);
}

EFI_STATUS EFIAPI FakeHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  auto *Found = Db().FindInterface(Handle, Protocol);
  if (Found == nullptr || Interface == nullptr) return EFI_UNSUPPORTED;
  *Interface = Found->Pointer;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeCloseProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE Agent,
                                    EFI_HANDLE Controller) {
  auto *Found = Db().FindInterface(Handle, Protocol);
  if (Found == nullptr) return EFI_NOT_FOUND;
  auto &Opens = Found->Opens;
  auto Before = Opens.size();
  // Drops the records of this agent and controller whatever their attributes and count, so one
  // close ends an open made three times.
  Opens.erase(std::remove_if(Opens.begin(), Opens.end(),
                             [&](const auto &R) { return R.Agent == Agent && R.Controller == Controller; }),
              Opens.end());
  return Opens.size() == Before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeOpenProtocolInformation(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                              EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **Entries, UINTN *Count) {
  auto *Found = Db().FindInterface(Handle, Protocol);
  if (Found == nullptr) return EFI_NOT_FOUND;
  auto *Buffer = PoolArray<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY>(Found->Opens.size());
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  for (size_t I = 0; I < Found->Opens.size(); I++) {
    const auto &R = Found->Opens[I];
    Buffer[I] = {R.Agent, R.Controller, R.Attributes, R.Count};
  }
  *Entries = Buffer;
  *Count = Found->Opens.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***Buffer, UINTN *Count) {
  auto *H = Db().Find(Handle);
  if (H == nullptr || Handle == Db().FailProtocolsPerHandle) return EFI_INVALID_PARAMETER;
  auto *List = PoolArray<EFI_GUID *>(H->Interfaces.size());
  if (List == nullptr) return EFI_OUT_OF_RESOURCES;
  // The array points at GUIDs inside the database, so its entries hold only until this handle's
  // interfaces change; the caller frees the array alone.
  for (size_t I = 0; I < H->Interfaces.size(); I++) List[I] = &H->Interfaces[I].Guid;
  *Buffer = List;
  *Count = H->Interfaces.size();
  return EFI_SUCCESS;
}

std::vector<EFI_HANDLE> Matching(EFI_LOCATE_SEARCH_TYPE Search, const EFI_GUID *Protocol) {
  std::vector<EFI_HANDLE> Out;
  for (auto &H : Db().Handles) {
    // AllHandles ignores Protocol; other search types become a protocol lookup, where a null GUID
    // matches nothing.
    if (Search == AllHandles || Db().FindInterface(H.get(), Protocol) != nullptr) Out.push_back(H.get());
  }
  return Out;
}

EFI_STATUS EFIAPI FakeLocateHandle(EFI_LOCATE_SEARCH_TYPE Search, EFI_GUID *Protocol, VOID *,
                                   UINTN *BufferSize, EFI_HANDLE *Buffer) {
  if (BufferSize == nullptr || (Search == ByProtocol && Protocol == nullptr)) return EFI_INVALID_PARAMETER;
  if (Search == ByRegisterNotify) return EFI_UNSUPPORTED;
  auto Found = Matching(Search, Protocol);
  if (Found.empty()) return EFI_NOT_FOUND;
  UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
  // The size is checked before Buffer, so a call with size 0 and a null buffer learns what is
  // needed: 3 handles of 8 bytes give 24.
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(Buffer, Found.data(), Needed);
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Search, EFI_GUID *Protocol, VOID *,
                                         UINTN *Count, EFI_HANDLE **Buffer) {
  if (Count == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  auto Found = Matching(Search, Protocol);
  if (Found.empty()) return EFI_NOT_FOUND;
  auto *List = PoolArray<EFI_HANDLE>(Found.size());
  if (List == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memcpy(List, Found.data(), Found.size() * sizeof(EFI_HANDLE));
  *Count = Found.size();
  *Buffer = List;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeLocateProtocol(EFI_GUID *Protocol, VOID *, VOID **Interface) {
  // The search goes in handle creation order, so the oldest handle carrying the protocol answers,
  // even if a newer one got it earlier.
  for (auto &H : Db().Handles) {
    if (auto *Found = Db().FindInterface(H.get(), Protocol)) {
      *Interface = Found->Pointer;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

}  // namespace

FakeHandleDatabase::FakeHandleDatabase(FakeBootServices &Services) : Services_(Services) {
  Current = this;
  EFI_BOOT_SERVICES &Bs = Services_.BootServices;
  Bs.InstallProtocolInterface = FakeInstallProtocolInterface;
  Bs.UninstallProtocolInterface = FakeUninstallProtocolInterface;
  Bs.InstallMultipleProtocolInterfaces = FakeInstallMultiple;
  Bs.UninstallMultipleProtocolInterfaces = FakeUninstallMultiple;
  Bs.HandleProtocol = FakeHandleProtocol;
  Bs.OpenProtocol = FakeOpenProtocol;
  Bs.CloseProtocol = FakeCloseProtocol;
  Bs.OpenProtocolInformation = FakeOpenProtocolInformation;
  Bs.ProtocolsPerHandle = FakeProtocolsPerHandle;
  Bs.LocateHandle = FakeLocateHandle;
  Bs.LocateHandleBuffer = FakeLocateHandleBuffer;
  Bs.LocateProtocol = FakeLocateProtocol;
}

FakeHandleDatabase::~FakeHandleDatabase() {
  Current = nullptr;
}

// Compares addresses without reading through H, so a foreign or null handle is simply not found.
// Each Handle is held by its own pointer, so its address stays the same as the list grows.
FakeHandleDatabase::Handle *FakeHandleDatabase::Find(EFI_HANDLE H) {
  for (auto &Entry : Handles) {
    if (Entry.get() == H) return Entry.get();
  }
  return nullptr;
}

// The result points into the handle's interface list; installing or uninstalling on that handle
// can leave it dangling.
FakeHandleDatabase::Interface *FakeHandleDatabase::FindInterface(EFI_HANDLE H, const EFI_GUID *Guid) {
  auto *Found = Find(H);
  if (Found == nullptr || Guid == nullptr) return nullptr;
  for (auto &I : Found->Interfaces) {
    if (SameGuid(I.Guid, *Guid)) return &I;
  }
  return nullptr;
}

EFI_STATUS FakeHandleDatabase::Install(EFI_HANDLE *H, EFI_GUID *Guid, VOID *Pointer) {
  if (H == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  Handle *Target = nullptr;
  if (*H == nullptr) {
    Handles.push_back(std::make_unique<Handle>());
    Target = Handles.back().get();
    *H = Target;
  } else {
    Target = Find(*H);
    if (Target == nullptr) return EFI_INVALID_PARAMETER;
  }
  // A fresh handle has no interfaces yet, so this refusal only hits an existing one and leaves no
  // empty handle behind.
  if (FindInterface(Target, Guid) != nullptr) return EFI_INVALID_PARAMETER;
  Target->Interfaces.push_back({*Guid, Pointer, {}});
  return EFI_SUCCESS;
}

EFI_STATUS FakeHandleDatabase::Uninstall(EFI_HANDLE H, EFI_GUID *Guid, VOID *Pointer) {
  auto *Target = Find(H);
  auto *Found = FindInterface(H, Guid);
  // The pointer must be the one installed. A non-null Found also proves that Target is not null.
  if (Found == nullptr || Found->Pointer != Pointer) return EFI_NOT_FOUND;
  for (auto &R : Found->Opens) {
    // Only opens by a driver hold the interface in place; other records are dropped along with it.
    if ((R.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) return EFI_ACCESS_DENIED;
  }
  Target->Interfaces.erase(Target->Interfaces.begin() + (Found - Target->Interfaces.data()));
  // Removing the last interface ends the handle, so Target must not be used after this.
  if (Target->Interfaces.empty()) RemoveHandle(H);
  return EFI_SUCCESS;
}

EFI_STATUS FakeHandleDatabase::Open(EFI_HANDLE H, EFI_GUID *Protocol, EFI_HANDLE Agent,
                                      EFI_HANDLE Controller, UINT32 Attributes) {
  auto *Found = FindInterface(H, Protocol);
  if (Found == nullptr) return EFI_UNSUPPORTED;
  // A test open only answers whether the protocol is there and leaves no record.
  if (Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_SUCCESS;
  for (auto &R : Found->Opens) {
    // All three must agree to share a record: a second open with other attributes gets its own,
    // with count 1.
    if (R.Agent == Agent && R.Controller == Controller && R.Attributes == Attributes) {
      R.Count++;
      return EFI_SUCCESS;
    }
  }
  Found->Opens.push_back({Agent, Controller, Attributes, 1});
  return EFI_SUCCESS;
}

EFI_HANDLE FakeHandleDatabase::NewHandle(std::initializer_list<std::pair<EFI_GUID *, VOID *>> Protocols) {
  EFI_HANDLE H = nullptr;
  // H starts null, so the first pair creates the handle and the rest join it; an empty list
  // returns null.
  for (auto &[Guid, Pointer] : Protocols) Install(&H, Guid, Pointer);
  return H;
}

VOID FakeHandleDatabase::RemoveHandle(EFI_HANDLE H) {
  // Open records are not consulted: the handle and its interfaces are destroyed at once. An
  // unknown handle changes nothing.
  Handles.erase(std::remove_if(Handles.begin(), Handles.end(), [&](const auto &E) { return E.get() == H; }),
                Handles.end());
}

}  // namespace zorn_test
