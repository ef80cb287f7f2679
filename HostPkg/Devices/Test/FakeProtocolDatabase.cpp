/*
 * Emulates the protocol and event part of the UEFI boot services in memory, so that tests can
 * install, look up and remove interfaces without firmware. The constructor puts the functions of
 * the unnamed namespace into the boot services table, and callers reach them through that table.
 * As these functions receive no database argument, they find the live one through Current, which
 * must be set before a call. Installs and uninstalls change Handles, and the lookups read it,
 * partly through Find and HandlesWith.
 */
#include "FakeProtocolDatabase.h"

#include <Protocol/DevicePath.h>

#include <cstring>

namespace host_devices_test {

FakeProtocolDatabase *FakeProtocolDatabase::Current = nullptr;

namespace {

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0;
}

EFI_STATUS Install(EFI_HANDLE *Handle, EFI_GUID *Guid, void *Interface) {
  FakeProtocolDatabase *Db = FakeProtocolDatabase::Current;
  if (*Handle == nullptr) {
    // A null handle asks for a new one. The address of a fresh one-byte allocation serves as its
    // unique value, and HandleStore keeps that allocation alive.
    Db->HandleStore.emplace_back(new char(0));
    *Handle = Db->HandleStore.back().get();
  } else if (Db->Handles.count(*Handle) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  auto &List = Db->Handles[*Handle];
  for (auto &E : List) {
    // One handle holds a GUID at most once; HandlesWith relies on this to list a handle no more
    // than once.
    if (SameGuid(E.Guid, *Guid)) return EFI_INVALID_PARAMETER;
  }
  List.push_back({*Guid, Interface});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InstallMultiple(EFI_HANDLE *Handle, ...) {
  VA_LIST Args;
  VA_START(Args, Handle);
  EFI_STATUS Status = EFI_SUCCESS;
  for (;;) {
    auto *Guid = VA_ARG(Args, EFI_GUID *);
    if (Guid == nullptr) break;
    void *Interface = VA_ARG(Args, void *);
    Status = Install(Handle, Guid, Interface);
    // The first failure ends the loop and becomes the result, so the pairs after it are not
    // installed.
    if (EFI_ERROR(Status)) break;
  }
  VA_END(Args);
  return Status;
}

EFI_STATUS EFIAPI UninstallMultiple(EFI_HANDLE Handle, ...) {
  FakeProtocolDatabase *Db = FakeProtocolDatabase::Current;
  VA_LIST Args;
  VA_START(Args, Handle);
  EFI_STATUS Status = EFI_SUCCESS;
  auto It = Db->Handles.find(Handle);
  for (;;) {
    auto *Guid = VA_ARG(Args, EFI_GUID *);
    if (Guid == nullptr) break;
    void *Interface = VA_ARG(Args, void *);
    if (It == Db->Handles.end()) {
      Status = EFI_INVALID_PARAMETER;
      continue;
    }
    auto &List = It->second;
    bool Found = false;
    for (auto E = List.begin(); E != List.end(); ++E) {
      if (SameGuid(E->Guid, *Guid) && E->Interface == Interface) {
        List.erase(E);
        Found = true;
        break;
      }
    }
    if (!Found) Status = EFI_NOT_FOUND;
  }
  VA_END(Args);
  // The entry goes only after the loop, since List refers to it. A handle left without interfaces
  // is no longer known, and Install then refuses it.
  if (It != Db->Handles.end() && It->second.empty()) Db->Handles.erase(It);
  return Status;
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, EFI_GUID *Guid, void **Interface) {
  void *Found = FakeProtocolDatabase::Current->Find(Handle, *Guid);
  // An unknown handle, a missing GUID and an interface installed as null look the same here, and
  // *Interface stays untouched.
  if (Found == nullptr) return EFI_UNSUPPORTED;
  *Interface = Found;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, EFI_GUID *Guid, void **Interface, EFI_HANDLE, EFI_HANDLE,
                               UINT32) {
  return HandleProtocol(Handle, Guid, Interface);
}

EFI_STATUS EFIAPI LocateProtocol(EFI_GUID *Guid, void *, void **Interface) {
  for (auto &[Handle, List] : FakeProtocolDatabase::Current->Handles) {
    for (auto &E : List) {
      if (SameGuid(E.Guid, *Guid)) {
        *Interface = E.Interface;
        return EFI_SUCCESS;
      }
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, EFI_GUID *Guid, void *, UINTN *Count,
                                     EFI_HANDLE **Buffer) {
  FakeProtocolDatabase *Db = FakeProtocolDatabase::Current;
  std::vector<EFI_HANDLE> Found;
  if (Type == AllHandles) {
    for (auto &[Handle, List] : Db->Handles) Found.push_back(Handle);
  } else {
    Found = Db->HandlesWith(*Guid);
  }
  if (Found.empty()) return EFI_NOT_FOUND;
  void *Out = nullptr;
  // The array comes from AllocatePool of the same table, so the caller owns it and gives it back
  // with FreePool.
  EFI_STATUS Status = Db->Bs()->AllocatePool(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE), &Out);
  if (EFI_ERROR(Status)) return Status;
  std::memcpy(Out, Found.data(), Found.size() * sizeof(EFI_HANDLE));
  *Count = Found.size();
  *Buffer = static_cast<EFI_HANDLE *>(Out);
  return EFI_SUCCESS;
}

size_t NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // The length is stored as two bytes, low byte first: {0x14, 0x00} gives 20 and {0x04, 0x01}
  // gives 260.
  return Node->Length[0] | (Node->Length[1] << 8);
}
bool IsEnd(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == END_DEVICE_PATH_TYPE;
}

// The handle with Guid whose device path is the longest prefix of *Path.
EFI_STATUS EFIAPI LocateDevicePath(EFI_GUID *Guid, EFI_DEVICE_PATH_PROTOCOL **Path, EFI_HANDLE *Device) {
  FakeProtocolDatabase *Db = FakeProtocolDatabase::Current;
  if (Path == nullptr || *Path == nullptr || Device == nullptr) return EFI_INVALID_PARAMETER;
  size_t Best = 0;
  EFI_HANDLE BestHandle = nullptr;
  // Matched is kept apart from Best because a path made of an end node alone matches with a length
  // of 0.
  bool Matched = false;
  for (EFI_HANDLE Handle : Db->HandlesWith(*Guid)) {
    auto *Own = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Db->Find(Handle, gEfiDevicePathProtocolGuid));
    if (Own == nullptr) continue;
    size_t Size = 0;
    const auto *A = reinterpret_cast<const UINT8 *>(Own);
    const auto *B = reinterpret_cast<const UINT8 *>(*Path);
    bool Prefix = true;
    while (!IsEnd(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(A + Size))) {
      auto *NodeA = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(A + Size);
      auto *NodeB = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(B + Size);
      size_t Len = NodeLength(NodeA);
      // The end test on NodeB comes first so that the walk does not run past the end of the
      // searched path. Equal lengths then bound the memcmp.
      if (IsEnd(NodeB) || NodeLength(NodeB) != Len || std::memcmp(NodeA, NodeB, Len) != 0) {
        Prefix = false;
        break;
      }
      Size += Len;
    }
    // On equal length the handle seen later wins. With prefixes of 20 and 44 bytes the second is
    // kept, and *Path moves 44 bytes on, to the part the chosen handle does not cover.
    if (Prefix && (!Matched || Size >= Best)) {
      Matched = true;
      Best = Size;
      BestHandle = Handle;
    }
  }
  if (!Matched) return EFI_NOT_FOUND;
  *Device = BestHandle;
  *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(*Path) + Best);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL, EFI_EVENT_NOTIFY Notify, void *Context,
                              EFI_EVENT *Event) {
  auto &Events = FakeProtocolDatabase::Current->Events;
  // Each event has its own allocation, so the pointer given out stays valid when the vector grows.
  Events.push_back(std::make_unique<FakeEvent>(FakeEvent{Type, Notify, Context}));
  *Event = Events.back().get();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) {
  auto *E = static_cast<FakeEvent *>(Event);
  E->Signals++;
  // The callback runs at once, inside the signal call, and only for events made with
  // EVT_NOTIFY_SIGNAL; Signals counts the others as well.
  if (E->Notify != nullptr && (E->Type & EVT_NOTIFY_SIGNAL) != 0) E->Notify(Event, E->Context);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT) {
  // The event is not destroyed, so a test can still read its Signals after the close.
  return EFI_SUCCESS;
}

}  // namespace

FakeProtocolDatabase::FakeProtocolDatabase() {
  Current = this;
  EFI_BOOT_SERVICES &B = Base.BootServices;
  B.InstallMultipleProtocolInterfaces = InstallMultiple;
  B.UninstallMultipleProtocolInterfaces = UninstallMultiple;
  B.HandleProtocol = HandleProtocol;
  B.OpenProtocol = OpenProtocol;
  B.LocateProtocol = LocateProtocol;
  B.LocateHandleBuffer = LocateHandleBuffer;
  B.LocateDevicePath = LocateDevicePath;
  B.CreateEvent = CreateEvent;
  B.SignalEvent = SignalEvent;
  B.CloseEvent = CloseEvent;
}

FakeProtocolDatabase::~FakeProtocolDatabase() {
  Current = nullptr;
}

void *FakeProtocolDatabase::Find(EFI_HANDLE Handle, const EFI_GUID &Guid) const {
  auto It = Handles.find(Handle);
  if (It == Handles.end()) return nullptr;
  for (auto &E : It->second) {
    if (SameGuid(E.Guid, Guid)) return E.Interface;
  }
  return nullptr;
}

std::vector<EFI_HANDLE> FakeProtocolDatabase::HandlesWith(const EFI_GUID &Guid) const {
  std::vector<EFI_HANDLE> Out;
  for (auto &[Handle, List] : Handles) {
    for (auto &E : List) {
      if (SameGuid(E.Guid, Guid)) Out.push_back(Handle);
    }
  }
  return Out;
}

}  // namespace host_devices_test
