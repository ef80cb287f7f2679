// The protocol database: handles, interfaces, opens, notifications, device-path search
// and the driver-binding connection model.
#include <Protocol/DriverBinding.h>

#include <algorithm>
#include <cstring>

#include "Core.h"

namespace host {

namespace {

// The value reads as the letters from its lowest byte up (0x48 is 'H'), so a little-endian memory
// dump shows the word in reading order. Core::Install stores it in each HandleRec it creates.
constexpr uint64_t kHandleSignature = 0x454C444E4148ull;  // "HANDLE"

// Only native interfaces are accepted. A null *Handle asks Core::Install for a new handle, and a
// null Interface is passed on as it is, since some protocols are mere markers without an interface
// structure.
EFI_STATUS EFIAPI InstallProtocolInterfaceService(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                                  EFI_INTERFACE_TYPE Type, VOID *Interface) {
  if (Handle == nullptr || Protocol == nullptr || Type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return gCore->Install(Handle, *Protocol, Interface);
}

EFI_STATUS EFIAPI UninstallProtocolInterfaceService(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface) {
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  return gCore->Uninstall(Handle, *Protocol, Interface);
}

// Swaps the interface pointer in place, so the handle and its GUID entry survive. The drivers
// using the old interface are stopped first, and connected again once the new pointer is stored.
EFI_STATUS EFIAPI ReinstallProtocolInterfaceService(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *OldInterface,
                                                    VOID *NewInterface) {
  Core &C = *gCore;
  if (!C.IsHandle(Handle) || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  InterfaceEntry *Entry = C.FindInterface(Handle, *Protocol);
  if (Entry == nullptr || Entry->Interface != OldInterface) return EFI_NOT_FOUND;
  EFI_STATUS Status = C.DisconnectDrivers(Handle, *Entry);
  if (EFI_ERROR(Status)) {
    // Some drivers may already have stopped before one refused. Connecting again gives them a
    // chance to resume on the old interface, which is still in place.
    C.Connect(Handle, nullptr, nullptr, true, 0);
    return EFI_ACCESS_DENIED;
  }
  // Stopping drivers runs their own code, which may uninstall protocols, so the entry is looked up
  // again instead of trusting the earlier pointer.
  Entry = C.FindInterface(Handle, *Protocol);
  if (Entry == nullptr) return EFI_NOT_FOUND;
  Entry->Interface = NewInterface;
  // The new pointer must be stored before this: a notification or a driver's Supported that looks
  // the protocol up has to find the new interface. The result of the connect that follows is
  // ignored, because having no driver to start is not a failure here.
  C.NotifyRegistrations(*Protocol, Handle);
  C.Connect(Handle, nullptr, nullptr, true, 0);
  return EFI_SUCCESS;
}

// Opens in the name of FirmwareHandle with no controller, so repeated calls for one interface
// share a single open entry whose count rises. DisconnectDrivers drops such entries, so they do
// not block an uninstall.
EFI_STATUS EFIAPI HandleProtocolService(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  return BsOpenProtocol(Handle, Protocol, Interface, gCore->FirmwareHandle, nullptr,
                        EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

EFI_STATUS EFIAPI RegisterProtocolNotifyService(EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  Core &C = *gCore;
  if (Protocol == nullptr || Registration == nullptr || !C.IsEvent(Event)) return EFI_INVALID_PARAMETER;
  // The address of the new element becomes the caller's key. The container must therefore keep its
  // elements in place as it grows, or keys handed out earlier would stop matching in
  // FindRegistration.
  C.Registrations.push_back({*Protocol, Event, {}});
  *Registration = &C.Registrations.back();
  return EFI_SUCCESS;
}

// Compares the key with the addresses of the known registrations and never dereferences it, so an
// arbitrary pointer gives null instead of a bad read.
Registration *FindRegistration(void *Key) {
  for (Registration &Reg : gCore->Registrations) {
    if (&Reg == Key) return &Reg;
  }
  return nullptr;
}

// The handles a search selects, in creation order.
EFI_STATUS SelectHandles(EFI_LOCATE_SEARCH_TYPE Type, EFI_GUID *Protocol, VOID *Key,
                         std::vector<EFI_HANDLE> &Out) {
  Core &C = *gCore;
  switch (Type) {
    case AllHandles:
      // Protocol and Key are ignored for this search type.
      for (HandleRec *Handle : C.Handles) Out.push_back(Handle);
      break;
    case ByProtocol:
      if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
      for (HandleRec *Handle : C.Handles) {
        if (C.FindInterface(Handle, *Protocol) != nullptr) Out.push_back(Handle);
      }
      break;
    case ByRegisterNotify: {
      // This search changes state: each handle it looks at leaves the pending queue. Callers that
      // may still fail for lack of space have to check that before calling.
      Registration *Reg = FindRegistration(Key);
      if (Reg == nullptr) return EFI_INVALID_PARAMETER;
      // One handle per call, in the order the installs happened.
      while (!Reg->Pending.empty()) {
        EFI_HANDLE Handle = Reg->Pending.front();
        Reg->Pending.pop_front();
        // A queued handle may have been destroyed, or may have lost the protocol, since its
        // install. With A (gone) and B pending, A is dropped and B is returned by the same call.
        if (C.IsHandle(Handle) && C.FindInterface(Handle, Reg->Guid) != nullptr) {
          Out.push_back(Handle);
          break;
        }
      }
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  return Out.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateHandleService(EFI_LOCATE_SEARCH_TYPE Type, EFI_GUID *Protocol, VOID *Key,
                                      UINTN *BufferSize, EFI_HANDLE *Buffer) {
  // A null Buffer is accepted with a size of zero, which is how a caller asks for the size. Three
  // handles of 8 bytes then give EFI_BUFFER_TOO_SMALL and a size of 24, and a second call with
  // that size gets the handles.
  if (BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr)) return EFI_INVALID_PARAMETER;
  if (Type == ByRegisterNotify) {
    // Peek first: a notify search consumes the handle only when it is returned.
    Registration *Reg = FindRegistration(Key);
    if (Reg == nullptr) return EFI_INVALID_PARAMETER;
    // Checked before SelectHandles because that call removes the handle from the queue. A notify
    // search yields at most one handle, so once there is room for one, the general size check
    // further down cannot fail and lose it.
    if (*BufferSize < sizeof(EFI_HANDLE)) {
      bool Any = false;
      for (EFI_HANDLE Handle : Reg->Pending) Any = Any || gCore->IsHandle(Handle);
      if (!Any) return EFI_NOT_FOUND;
      *BufferSize = sizeof(EFI_HANDLE);
      return EFI_BUFFER_TOO_SMALL;
    }
  }
  std::vector<EFI_HANDLE> Found;
  EFI_STATUS Status = SelectHandles(Type, Protocol, Key, Found);
  if (EFI_ERROR(Status)) return Status;
  UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  *BufferSize = Needed;
  memcpy(Buffer, Found.data(), Needed);
  return EFI_SUCCESS;
}

// Allocates the result from pool, and the caller frees it. Count and Buffer are cleared before the
// search, so a failed search leaves zero and null rather than old values.
EFI_STATUS EFIAPI LocateHandleBufferService(EFI_LOCATE_SEARCH_TYPE Type, EFI_GUID *Protocol, VOID *Key,
                                            UINTN *Count, EFI_HANDLE **Buffer) {
  if (Count == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *Count = 0;
  *Buffer = nullptr;
  std::vector<EFI_HANDLE> Found;
  EFI_STATUS Status = SelectHandles(Type, Protocol, Key, Found);
  if (EFI_ERROR(Status)) return Status;
  void *Memory = nullptr;
  Status = gCore->AllocPool(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE), &Memory);
  if (EFI_ERROR(Status)) return EFI_OUT_OF_RESOURCES;
  memcpy(Memory, Found.data(), Found.size() * sizeof(EFI_HANDLE));
  *Buffer = static_cast<EFI_HANDLE *>(Memory);
  *Count = Found.size();
  return EFI_SUCCESS;
}

// Without a key, the first handle in creation order that carries the protocol supplies the
// interface. With a key, the next pending handle of that registration does, and is consumed by the
// call.
EFI_STATUS EFIAPI LocateProtocolService(EFI_GUID *Protocol, VOID *Key, VOID **Interface) {
  Core &C = *gCore;
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  std::vector<EFI_HANDLE> Found;
  EFI_STATUS Status = Key == nullptr ? SelectHandles(ByProtocol, Protocol, nullptr, Found)
                                     : SelectHandles(ByRegisterNotify, nullptr, Key, Found);
  // Every search failure becomes EFI_NOT_FOUND here, including a key that matches no registration,
  // which SelectHandles reports as an invalid parameter.
  if (EFI_ERROR(Status)) return EFI_NOT_FOUND;
  // The interface is chosen by the Protocol argument, not by the GUID stored in the registration.
  // If the two differ and the handle lacks Protocol, the lookup ends in EFI_NOT_FOUND.
  InterfaceEntry *Entry = C.FindInterface(Found.front(), *Protocol);
  if (Entry == nullptr) return EFI_NOT_FOUND;
  *Interface = Entry->Interface;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateDevicePathService(EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **Path,
                                          EFI_HANDLE *Device) {
  if (Protocol == nullptr || Path == nullptr || *Path == nullptr || Device == nullptr)
    return EFI_INVALID_PARAMETER;
  return gCore->LocateDevicePath(*Protocol, Path, Device);
}

// Matches whole values, not single bits, so a mix such as BY_DRIVER with BY_CHILD_CONTROLLER is
// refused. BsOpenProtocol relies on this when it compares Attributes with == after the check.
bool ValidOpenAttributes(UINT32 Attributes) {
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      return true;
    default:
      return false;
  }
}

EFI_STATUS EFIAPI OpenProtocolInformationService(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                 EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **Buffer, UINTN *Count) {
  Core &C = *gCore;
  if (Buffer == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  *Buffer = nullptr;
  *Count = 0;
  if (!C.IsHandle(Handle) || Protocol == nullptr) return EFI_NOT_FOUND;
  InterfaceEntry *Entry = C.FindInterface(Handle, *Protocol);
  if (Entry == nullptr) return EFI_NOT_FOUND;
  size_t Items = Entry->Opens.size();
  void *Memory = nullptr;
  // An interface without opens still gets memory for one entry, so success always gives the caller
  // a buffer to free, with a count of zero.
  if (EFI_ERROR(C.AllocPool(EfiBootServicesData,
                            (Items == 0 ? 1 : Items) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY),
                            &Memory))) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *Out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(Memory);
  for (size_t Index = 0; Index < Items; Index++) {
    const OpenEntry &Open = Entry->Opens[Index];
    Out[Index] = {Open.Agent, Open.Controller, Open.Attributes, Open.Count};
  }
  *Buffer = Out;
  *Count = Items;
  return EFI_SUCCESS;
}

// Only the array is allocated. Its elements point at the GUIDs inside the handle's own interface
// entries, so the caller frees the array alone, and an element is valid only until that protocol
// is uninstalled.
EFI_STATUS EFIAPI ProtocolsPerHandleService(EFI_HANDLE Handle, EFI_GUID ***Buffer, UINTN *Count) {
  Core &C = *gCore;
  if (!C.IsHandle(Handle) || Buffer == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  auto *Rec = static_cast<HandleRec *>(Handle);
  void *Memory = nullptr;
  if (EFI_ERROR(C.AllocPool(EfiBootServicesData, Rec->Interfaces.size() * sizeof(EFI_GUID *), &Memory))) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *Out = static_cast<EFI_GUID **>(Memory);
  size_t Index = 0;
  for (InterfaceEntry &Entry : Rec->Interfaces) Out[Index++] = &Entry.Guid;
  *Buffer = Out;
  *Count = Index;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConnectControllerService(EFI_HANDLE Controller, EFI_HANDLE *DriverImages,
                                           EFI_DEVICE_PATH_PROTOCOL *Remaining, BOOLEAN Recursive) {
  return gCore->Connect(Controller, DriverImages, Remaining, Recursive != 0, 0);
}

EFI_STATUS EFIAPI DisconnectControllerService(EFI_HANDLE Controller, EFI_HANDLE Driver, EFI_HANDLE Child) {
  return gCore->Disconnect(Controller, Driver, Child);
}

struct GuidPair {
  EFI_GUID *Guid;
  void *Interface;
};

// Reads the GUID and interface pairs of a variable argument list up to its null GUID.
std::vector<GuidPair> CollectGuidPairs(VA_LIST Args) {
  std::vector<GuidPair> Pairs;
  for (;;) {
    EFI_GUID *Guid = VA_ARG(Args, EFI_GUID *);
    // Only a null GUID ends the list, and no interface argument is read after it. A null interface
    // is an ordinary value, so it must not be taken for the end.
    if (Guid == nullptr) break;
    void *Interface = VA_ARG(Args, void *);
    Pairs.push_back({Guid, Interface});
  }
  return Pairs;
}

// Installs all pairs or none. The pairs are gathered into a vector first because they are walked
// twice, once for the device path check and once to install, and again in reverse when undoing.
EFI_STATUS EFIAPI InstallMultipleService(EFI_HANDLE *Handle, ...) {
  Core &C = *gCore;
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  VA_LIST Args;
  VA_START(Args, Handle);
  std::vector<GuidPair> Pairs = CollectGuidPairs(Args);
  VA_END(Args);
  // A device path that is already on a handle is not installed a second time.
  for (const GuidPair &Pair : Pairs) {
    if (*Pair.Guid == gEfiDevicePathProtocolGuid && Pair.Interface != nullptr) {
      auto *Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Pair.Interface);
      EFI_HANDLE Found = nullptr;
      // The search moves Path past the part that matched. If an end node is left, a handle already
      // covers the whole first instance; if, say, only the parent device matched, Path stops at
      // the next node and the install goes on.
      if (!EFI_ERROR(C.LocateDevicePath(gEfiDevicePathProtocolGuid, &Path, &Found)) &&
          Path->Type == END_DEVICE_PATH_TYPE) {
        return EFI_ALREADY_STARTED;
      }
    }
  }
  // At TPL_NOTIFY, events with a notify level of TPL_NOTIFY or below wait until the level drops,
  // so their functions do not run on a half-installed set. Both outcomes must reach the Restore
  // below.
  EFI_TPL Old = C.Raise(TPL_NOTIFY);
  // Works on a copy, so the caller's handle changes only on success. The first Install turns a
  // null Target into a new handle, and the later pairs land on that same handle.
  EFI_HANDLE Target = *Handle;
  size_t Done = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  for (; Done < Pairs.size(); Done++) {
    Status = C.Install(&Target, *Pairs[Done].Guid, Pairs[Done].Interface);
    if (EFI_ERROR(Status)) break;
  }
  if (EFI_ERROR(Status)) {
    // Undoes in reverse, starting below the pair that failed. If pair 2 fails, pairs 1 and 0 are
    // uninstalled; for a handle created by this call, removing the last one deletes the handle as
    // well.
    while (Done > 0) {
      Done--;
      C.Uninstall(Target, *Pairs[Done].Guid, Pairs[Done].Interface);
    }
  } else {
    *Handle = Target;
  }
  C.Restore(Old);
  return Status;
}

EFI_STATUS EFIAPI UninstallMultipleService(EFI_HANDLE Handle, ...) {
  Core &C = *gCore;
  VA_LIST Args;
  VA_START(Args, Handle);
  std::vector<GuidPair> Pairs = CollectGuidPairs(Args);
  VA_END(Args);
  size_t Done = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  // Done counts the pairs already removed. The failing pair is not among them, so the undo loop
  // below starts with the one before it.
  for (; Done < Pairs.size(); Done++) {
    Status = C.Uninstall(Handle, *Pairs[Done].Guid, Pairs[Done].Interface);
    if (EFI_ERROR(Status)) break;
  }
  if (EFI_ERROR(Status)) {
    // All or nothing: put back what went.
    EFI_HANDLE Target = C.IsHandle(Handle) ? Handle : nullptr;
    while (Done > 0) {
      Done--;
      C.Install(&Target, *Pairs[Done].Guid, Pairs[Done].Interface);
    }
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// Lists the driver bindings with the highest Version first. The sort is stable, so equal versions
// stay in creation order: versions 10, 20, 10 become 20, then the two 10s as they were.
std::vector<std::pair<EFI_HANDLE, EFI_DRIVER_BINDING_PROTOCOL *>> AllBindings() {
  Core &C = *gCore;
  std::vector<std::pair<EFI_HANDLE, EFI_DRIVER_BINDING_PROTOCOL *>> Out;
  for (HandleRec *Handle : C.Handles) {
    if (InterfaceEntry *Entry = C.FindInterface(Handle, gEfiDriverBindingProtocolGuid)) {
      Out.push_back({Handle, static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(Entry->Interface)});
    }
  }
  std::stable_sort(Out.begin(), Out.end(),
                   [](const auto &A, const auto &B) { return A.second->Version > B.second->Version; });
  return Out;
}

}  // namespace

// Checks the handle before casting it, so callers may pass one that has just been destroyed and
// get null. Install allows one entry per GUID on a handle, so the first match is the only one.
InterfaceEntry *Core::FindInterface(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  if (!IsHandle(Handle)) return nullptr;
  for (InterfaceEntry &Entry : static_cast<HandleRec *>(Handle)->Interfaces) {
    if (Entry.Guid == Guid) return &Entry;
  }
  return nullptr;
}

// Queues the handle on every matching registration before signalling anything, so a notify
// function that searches with its key finds the handle. The events are collected first because
// such a function may add registrations while the list would still be being walked.
void Core::NotifyRegistrations(const EFI_GUID &Guid, EFI_HANDLE Handle) {
  std::vector<EFI_EVENT> ToSignal;
  for (Registration &Reg : Registrations) {
    if (Reg.Guid == Guid) {
      Reg.Pending.push_back(Handle);
      ToSignal.push_back(Reg.Event);
    }
  }
  for (EFI_EVENT Event : ToSignal) BsSignalEvent(Event);
}

// Creates a handle when *Handle is null, otherwise adds to the existing one. A GUID already
// present on the handle is refused, even with a different interface pointer.
EFI_STATUS Core::Install(EFI_HANDLE *Handle, const EFI_GUID &Guid, void *Interface) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  HandleRec *Rec = nullptr;
  if (*Handle != nullptr) {
    if (!IsHandle(*Handle)) return EFI_INVALID_PARAMETER;
    Rec = static_cast<HandleRec *>(*Handle);
    if (FindInterface(Rec, Guid) != nullptr) return EFI_INVALID_PARAMETER;
  } else {
    Rec = new HandleRec{kHandleSignature, {}};
    // Handles keeps creation order, which the searches and AllBindings depend on, while
    // LiveHandles is a second record of the same handles. Uninstall has to remove a handle from
    // both.
    Handles.push_back(Rec);
    LiveHandles.insert(Rec);
    *Handle = Rec;
  }
  // The entry is added before the notification, so whoever is signalled can already look the
  // interface up.
  Rec->Interfaces.push_back({Guid, Interface, {}});
  NotifyRegistrations(Guid, Rec);
  return EFI_SUCCESS;
}

// Clears the way for removing or replacing an interface. Success means that no opens are left;
// EFI_ACCESS_DENIED means that a driver, child or exclusive open remains.
EFI_STATUS Core::DisconnectDrivers(EFI_HANDLE Handle, InterfaceEntry &Entry) {
  // Stop every driver that holds the interface, then drop the plain opens.
  for (int Round = 0; Round < 64; Round++) {
    EFI_HANDLE Agent = nullptr;
    for (const OpenEntry &Open : Entry.Opens) {
      if (Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) {
        Agent = Open.Agent;
        break;
      }
    }
    if (Agent == nullptr) break;
    if (EFI_ERROR(Disconnect(Handle, Agent, nullptr))) break;
  }
  auto &Opens = Entry.Opens;
  // Opens made by HandleProtocol, GetProtocol or a test carry no duty to close them, so they are
  // discarded instead of blocking the caller.
  Opens.erase(std::remove_if(Opens.begin(), Opens.end(),
                             [](const OpenEntry &Open) {
                               return (Open.Attributes & (EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL |
                                                          EFI_OPEN_PROTOCOL_GET_PROTOCOL |
                                                          EFI_OPEN_PROTOCOL_TEST_PROTOCOL)) != 0;
                             }),
              Opens.end());
  return Opens.empty() ? EFI_SUCCESS : EFI_ACCESS_DENIED;
}

// The interface pointer must match the installed one, not just the GUID. Removing the last
// interface destroys the handle, so callers must check IsHandle before using it again.
EFI_STATUS Core::Uninstall(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface) {
  if (!IsHandle(Handle)) return EFI_INVALID_PARAMETER;
  InterfaceEntry *Entry = FindInterface(Handle, Guid);
  if (Entry == nullptr || Entry->Interface != Interface) return EFI_NOT_FOUND;
  if (EFI_ERROR(DisconnectDrivers(Handle, *Entry))) {
    // Drivers that did stop before the refusal get a chance to start again, since the interface
    // stays installed.
    Connect(Handle, nullptr, nullptr, true, 0);
    return EFI_ACCESS_DENIED;
  }
  auto *Rec = static_cast<HandleRec *>(Handle);
  Rec->Interfaces.remove_if([&](const InterfaceEntry &Item) { return Item.Guid == Guid; });
  // Opens that this handle made on other handles as a controller or agent stay with them;
  // a handle with no interfaces is gone.
  if (Rec->Interfaces.empty()) {
    Handles.erase(std::find(Handles.begin(), Handles.end(), Rec));
    LiveHandles.erase(Rec);
    delete Rec;
  }
  return EFI_SUCCESS;
}

// Finds the handle with Guid whose device path is the longest leading part of *Path, then moves
// *Path to what remains. With a wanted path of 12 and 8 byte nodes, a handle covering 12 bytes
// loses to one covering 20, and *Path then points at the end node.
EFI_STATUS Core::LocateDevicePath(const EFI_GUID &Guid, EFI_DEVICE_PATH_PROTOCOL **Path, EFI_HANDLE *Device) {
  const uint8_t *Wanted = reinterpret_cast<const uint8_t *>(*Path);
  size_t WantedSize = DevicePathSize(*Path);
  if (WantedSize == 0) return EFI_INVALID_PARAMETER;
  // The length of the instance (up to the first end node).
  size_t WantedInstance = 0;
  while (WantedInstance < WantedSize) {
    const uint8_t *Node = Wanted + WantedInstance;
    if (Node[0] == END_DEVICE_PATH_TYPE) break;
    // A node stores its length in bytes 2 and 3, low byte first: 0x0C and 0x00 give 12, the
    // distance to the next node.
    WantedInstance += Node[2] | (Node[3] << 8);
  }
  EFI_HANDLE Best = nullptr;
  size_t BestSize = 0;
  bool Found = false;
  for (HandleRec *Handle : Handles) {
    if (FindInterface(Handle, Guid) == nullptr) continue;
    InterfaceEntry *PathEntry = FindInterface(Handle, gEfiDevicePathProtocolGuid);
    if (PathEntry == nullptr || PathEntry->Interface == nullptr) continue;
    auto *Own = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(PathEntry->Interface);
    size_t OwnSize = DevicePathSize(Own);
    // An end node alone takes 4 bytes, so anything shorter is not a usable path.
    if (OwnSize < 4) continue;
    size_t OwnInstance = 0;
    const uint8_t *OwnBytes = reinterpret_cast<const uint8_t *>(Own);
    while (OwnInstance < OwnSize && OwnBytes[OwnInstance] != END_DEVICE_PATH_TYPE) {
      OwnInstance += OwnBytes[OwnInstance + 2] | (OwnBytes[OwnInstance + 3] << 8);
    }
    // Both lengths leave out the end node, so a shorter path can match as a prefix. Testing the
    // length first also keeps memcmp within the wanted path.
    if (OwnInstance > WantedInstance || memcmp(OwnBytes, Wanted, OwnInstance) != 0) continue;
    // The match must end on a node boundary of the wanted path.
    size_t Offset = 0;
    while (Offset < OwnInstance) Offset += Wanted[Offset + 2] | (Wanted[Offset + 3] << 8);
    if (Offset != OwnInstance) continue;
    // Strictly longer wins, so among equal matches the earliest created handle is kept. Found is
    // separate from BestSize because a path holding only an end node matches with length 0.
    if (!Found || OwnInstance > BestSize) {
      Best = Handle;
      BestSize = OwnInstance;
      Found = true;
    }
  }
  if (!Found) {
    // A handle with the protocol but no device path matches the empty path.
    return EFI_NOT_FOUND;
  }
  *Device = Best;
  *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(Wanted + BestSize));
  return EFI_SUCCESS;
}

// Offers the controller to each candidate driver and starts those that support it, then does the
// same for its children if Recursive is set. The status tells only whether a driver started on
// this controller; results from children are not passed up.
EFI_STATUS Core::Connect(EFI_HANDLE Controller, EFI_HANDLE *DriverImages, EFI_DEVICE_PATH_PROTOCOL *Remaining,
                         bool Recursive, int Depth) {
  if (!IsHandle(Controller)) return EFI_INVALID_PARAMETER;
  // Bounds the recursion, which would not end by itself if child opens formed a cycle.
  if (Depth > 32) return EFI_SUCCESS;
  // Candidates: the drivers named by the caller first, then every binding by version.
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> Order;
  if (DriverImages != nullptr) {
    for (EFI_HANDLE *Item = DriverImages; *Item != nullptr; Item++) {
      if (InterfaceEntry *Entry = FindInterface(*Item, gEfiDriverBindingProtocolGuid)) {
        Order.push_back(static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(Entry->Interface));
      }
    }
  }
  for (auto &Binding : AllBindings()) {
    // A driver the caller named keeps its place at the front and is not listed twice.
    if (std::find(Order.begin(), Order.end(), Binding.second) == Order.end()) Order.push_back(Binding.second);
  }
  bool Started = false;
  std::set<EFI_DRIVER_BINDING_PROTOCOL *> Tried;
  for (bool Again = true; Again;) {
    Again = false;
    for (EFI_DRIVER_BINDING_PROTOCOL *Binding : Order) {
      if (Tried.count(Binding) || !IsHandle(Controller)) continue;
      if (Binding->Supported(Binding, Controller, Remaining) == EFI_SUCCESS) {
        // Marked before Start, so each binding is started at most once per call, even if Start
        // fails; this is what ends the outer loop. A binding whose Supported refused stays
        // unmarked and is asked again: if A refuses, B starts, then A gets another chance on what
        // B installed.
        Tried.insert(Binding);
        if (Binding->Start(Binding, Controller, Remaining) == EFI_SUCCESS) {
          Started = true;
          Again = true;  // a start may make others applicable
          break;
        }
      }
    }
  }
  if (Recursive && IsHandle(Controller)) {
    // The children are copied out first because connecting them runs driver code that can change
    // the lists being walked. A child that opened several interfaces is connected once.
    std::vector<EFI_HANDLE> Children;
    for (InterfaceEntry &Entry : static_cast<HandleRec *>(Controller)->Interfaces) {
      for (const OpenEntry &Open : Entry.Opens) {
        if ((Open.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) &&
            std::find(Children.begin(), Children.end(), Open.Controller) == Children.end()) {
          Children.push_back(Open.Controller);
        }
      }
    }
    for (EFI_HANDLE Child : Children) Connect(Child, nullptr, nullptr, true, Depth + 1);
  }
  return Started ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Stops the drivers that hold the controller, or only Driver when it is given. With no such driver
// there is nothing to do and the result is success. Failures do not end the loop, and the last one
// is returned.
EFI_STATUS Core::Disconnect(EFI_HANDLE Controller, EFI_HANDLE Driver, EFI_HANDLE Child) {
  if (!IsHandle(Controller)) return EFI_INVALID_PARAMETER;
  if (Driver != nullptr && !IsHandle(Driver)) return EFI_INVALID_PARAMETER;
  if (Child != nullptr && !IsHandle(Child)) return EFI_INVALID_PARAMETER;
  // The drivers that manage the controller.
  std::vector<EFI_HANDLE> Agents;
  for (InterfaceEntry &Entry : static_cast<HandleRec *>(Controller)->Interfaces) {
    for (const OpenEntry &Open : Entry.Opens) {
      if ((Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && (Driver == nullptr || Open.Agent == Driver) &&
          std::find(Agents.begin(), Agents.end(), Open.Agent) == Agents.end()) {
        Agents.push_back(Open.Agent);
      }
    }
  }
  EFI_STATUS Result = EFI_SUCCESS;
  for (EFI_HANDLE Agent : Agents) {
    InterfaceEntry *BindingEntry = FindInterface(Agent, gEfiDriverBindingProtocolGuid);
    if (BindingEntry == nullptr) {
      Result = EFI_DEVICE_ERROR;
      continue;
    }
    auto *Binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(BindingEntry->Interface);
    std::vector<EFI_HANDLE> Children;
    // The Stop of an earlier agent may have destroyed the controller, so it is checked again
    // before its interfaces are read.
    if (IsHandle(Controller)) {
      for (InterfaceEntry &Entry : static_cast<HandleRec *>(Controller)->Interfaces) {
        for (const OpenEntry &Open : Entry.Opens) {
          if ((Open.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) && Open.Agent == Agent &&
              std::find(Children.begin(), Children.end(), Open.Controller) == Children.end()) {
            Children.push_back(Open.Controller);
          }
        }
      }
    }
    EFI_STATUS Status = EFI_SUCCESS;
    bool StopController = true;
    if (Child != nullptr) {
      // The child belongs to another driver, so this one is left running.
      if (std::find(Children.begin(), Children.end(), Child) == Children.end()) continue;
      Status = Binding->Stop(Binding, Controller, 1, &Child);
      // The driver lets go of the controller only when its last child went. With children A and B,
      // stopping A leaves the driver in place; with A alone, a second Stop with no children
      // follows.
      StopController = !EFI_ERROR(Status) && Children.size() == 1;
    } else if (!Children.empty()) {
      Status = Binding->Stop(Binding, Controller, Children.size(), Children.data());
      StopController = !EFI_ERROR(Status);
    }
    // Stop with a count of zero releases the controller itself, so it comes after the children and
    // is skipped if stopping them failed.
    if (StopController && IsHandle(Controller)) Status = Binding->Stop(Binding, Controller, 0, nullptr);
    if (EFI_ERROR(Status)) Result = Status;
  }
  return Result;
}

EFI_STATUS EFIAPI BsHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  return HandleProtocolService(Handle, Protocol, Interface);
}

// Checks the request against the opens already recorded, then records it. Agent and Controller are
// validated only for the attributes that need them, which lets HandleProtocolService pass a null
// controller.
EFI_STATUS EFIAPI BsOpenProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE Agent,
                                 EFI_HANDLE Controller, UINT32 Attributes) {
  Core &C = *gCore;
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  if (Interface == nullptr && Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_INVALID_PARAMETER;
  if (!C.IsHandle(Handle) || !ValidOpenAttributes(Attributes)) return EFI_INVALID_PARAMETER;
  bool NeedsAgent = (Attributes & (EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER | EFI_OPEN_PROTOCOL_BY_DRIVER |
                                   EFI_OPEN_PROTOCOL_EXCLUSIVE)) != 0;
  bool NeedsController =
      (Attributes & (EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER | EFI_OPEN_PROTOCOL_BY_DRIVER)) != 0;
  if (NeedsAgent && !C.IsHandle(Agent)) return EFI_INVALID_PARAMETER;
  if (NeedsController && !C.IsHandle(Controller)) return EFI_INVALID_PARAMETER;
  if (Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER && Handle == Controller)
    return EFI_INVALID_PARAMETER;
  InterfaceEntry *Entry = C.FindInterface(Handle, *Protocol);
  if (Entry == nullptr) {
    // A test open does not write *Interface, whether or not the protocol is there, since its
    // caller may pass null.
    if (Interface != nullptr && Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *Interface = nullptr;
    return EFI_UNSUPPORTED;
  }
  bool Exclusive = false;
  bool ByDriver = false;
  for (const OpenEntry &Open : Entry->Opens) {
    // The same driver asking again with the same attributes still gets the interface, but no
    // second open is recorded and no count rises.
    if (Open.Agent == Agent && (Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) &&
        (Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && Open.Attributes == Attributes) {
      *Interface = Entry->Interface;
      return EFI_ALREADY_STARTED;
    }
    Exclusive = Exclusive || (Open.Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0;
    ByDriver = ByDriver || (Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
  }
  if (Attributes == EFI_OPEN_PROTOCOL_BY_DRIVER) {
    // One driver at a time: an open by another driver or an exclusive open blocks this one. Plain
    // opens such as GET_PROTOCOL do not.
    if (Exclusive || ByDriver) return EFI_ACCESS_DENIED;
  } else if (Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) {
    if (Exclusive) return EFI_ACCESS_DENIED;
    if (ByDriver) {
      // An exclusive open takes the interface from the drivers that hold it.
      std::vector<EFI_HANDLE> Holders;
      for (const OpenEntry &Open : Entry->Opens) {
        if (Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) Holders.push_back(Open.Agent);
      }
      for (EFI_HANDLE Holder : Holders) C.Disconnect(Handle, Holder, nullptr);
      Entry = C.FindInterface(Handle, *Protocol);
      if (Entry == nullptr) return EFI_UNSUPPORTED;
      for (const OpenEntry &Open : Entry->Opens) {
        if (Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) return EFI_ACCESS_DENIED;
      }
    }
  }
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    bool Counted = false;
    for (OpenEntry &Open : Entry->Opens) {
      // The same agent, controller and attributes share one entry: two identical GET_PROTOCOL
      // opens leave one entry with a count of 2. A difference in any of the three adds a new
      // entry.
      if (Open.Agent == Agent && Open.Controller == Controller && Open.Attributes == Attributes) {
        Open.Count++;
        Counted = true;
        break;
      }
    }
    if (!Counted) Entry->Opens.push_back({Agent, Controller, Attributes, 1});
    *Interface = Entry->Interface;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsCloseProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE Agent,
                                  EFI_HANDLE Controller) {
  Core &C = *gCore;
  if (!C.IsHandle(Handle) || Protocol == nullptr || !C.IsHandle(Agent)) return EFI_INVALID_PARAMETER;
  if (Controller != nullptr && !C.IsHandle(Controller)) return EFI_INVALID_PARAMETER;
  InterfaceEntry *Entry = C.FindInterface(Handle, *Protocol);
  if (Entry == nullptr) return EFI_NOT_FOUND;
  size_t Before = Entry->Opens.size();
  // Removes every entry of this agent and controller, whatever its attributes or count, so one
  // close ends several identical opens. Controller must equal the one used to open, null included.
  Entry->Opens.erase(std::remove_if(Entry->Opens.begin(), Entry->Opens.end(),
                                    [&](const OpenEntry &Open) {
                                      return Open.Agent == Agent && Open.Controller == Controller;
                                    }),
                     Entry->Opens.end());
  return Entry->Opens.size() == Before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// Only stores function pointers. The services read gCore when they are called, so it has to be set
// before the first call through the table.
void RegisterProtocolServices(EFI_BOOT_SERVICES &Bs) {
  Bs.InstallProtocolInterface = InstallProtocolInterfaceService;
  Bs.ReinstallProtocolInterface = ReinstallProtocolInterfaceService;
  Bs.UninstallProtocolInterface = UninstallProtocolInterfaceService;
  Bs.HandleProtocol = HandleProtocolService;
  Bs.RegisterProtocolNotify = RegisterProtocolNotifyService;
  Bs.LocateHandle = LocateHandleService;
  Bs.LocateDevicePath = LocateDevicePathService;
  Bs.OpenProtocol = BsOpenProtocol;
  Bs.CloseProtocol = BsCloseProtocol;
  Bs.OpenProtocolInformation = OpenProtocolInformationService;
  Bs.ProtocolsPerHandle = ProtocolsPerHandleService;
  Bs.LocateHandleBuffer = LocateHandleBufferService;
  Bs.LocateProtocol = LocateProtocolService;
  Bs.ConnectController = ConnectControllerService;
  Bs.DisconnectController = DisconnectControllerService;
  Bs.InstallMultipleProtocolInterfaces = InstallMultipleService;
  Bs.UninstallMultipleProtocolInterfaces = UninstallMultipleService;
}

}  // namespace host
