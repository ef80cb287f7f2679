// The protocol database of FakeBootServices and the boot services over it: the
// HandleProtocol/LocateProtocol/LocateDevicePath/(un)install members every fake table
// carries, and the driver-model and event members EnableDriverModel adds.
#include <Library/UefiBootServicesTableLib.h>

#include <algorithm>
#include <cstring>

#include "FakeBootServices.h"

namespace zorn_test {

namespace {

// The callbacks get no context argument, so the table's owner is found through Current, which must
// be set before one of them runs.
FakeBootServices &Db() {
  return *FakeBootServices::Current;
}

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0;
}

// Pool memory for a result list that the caller releases with FreePool. A count of 0 still asks
// for one byte, so an empty result has a real buffer to free; nullptr means the allocation failed.
template <typename T>
T *PoolArray(size_t Count) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Count == 0 ? 1 : Count * sizeof(T), &Buffer))) {
    return nullptr;
  }
  return static_cast<T *>(Buffer);
}

EFI_STATUS EFIAPI FakeHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  auto *Found = Db().FindProtocol(Handle, Protocol);
  *Interface = Found == nullptr ? nullptr : Found->Interface;
  return Found == nullptr ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeLocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  for (const auto &Entry : Db().Protocols) {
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
  return Db().Install(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI FakeUninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface) {
  return Db().Uninstall(Handle, Protocol, Interface);
}

// Size of a device path without its end node; -1 when it is malformed.
long PathBodySize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const uint8_t *Node = reinterpret_cast<const uint8_t *>(Path);
  long Size = 0;
  for (int Guard = 0; Guard < 4096; Guard++) {
    // The node length is two bytes, low byte first: 0x04, 0x01 gives 4 + 256 = 260. It includes
    // the 4-byte node header, so a smaller value is malformed, and a length of 0 would never move
    // on.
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
  // Starts below 0 so that a handle whose device path is only an end node, size 0, can still match
  // as the weakest candidate.
  long BestSize = -1;
  EFI_HANDLE Best = nullptr;
  for (const auto &Entry : Db().Protocols) {
    if (!SameGuid(Entry.Guid, *Protocol)) continue;
    VOID *Path = nullptr;
    if (FakeHandleProtocol(Entry.Handle, &DevicePathGuid, &Path) != EFI_SUCCESS) continue;
    long Size = PathBodySize(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path));
    // Only a strictly longer match replaces the best one, so the first installed handle wins a
    // tie. For a wanted size of 18, candidates of 12 and then 18 bytes both pass here, and one of
    // 24 is too long to be a leading part.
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
  // Both outputs stay untouched when nothing matched. Otherwise the path moves on by BestSize: 12
  // of 18 bytes matched leave the last 6, and a full match leaves the end node.
  if (Best == nullptr) return EFI_NOT_FOUND;
  *Device = Best;
  *DevicePath =
      reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<uint8_t *>(*DevicePath) + BestSize);
  return EFI_SUCCESS;
}

// Applies Apply to each (GUID, interface) pair of a null-ended argument list, up to
// the first failure, and answers the last status.
template <typename F>
EFI_STATUS EachProtocolPair(VA_LIST &Marker, F Apply) {
  EFI_STATUS Status = EFI_SUCCESS;
  for (;;) {
    // The GUID is tested before its interface is read, since the ending null has no partner. A
    // null interface is an ordinary value and does not end the list.
    EFI_GUID *Guid = VA_ARG(Marker, EFI_GUID *);
    if (Guid == nullptr) break;
    VOID *Interface = VA_ARG(Marker, VOID *);
    Status = Apply(Guid, Interface);
    if (EFI_ERROR(Status)) break;
  }
  return Status;
}

EFI_STATUS EFIAPI FakeInstallMultiple(EFI_HANDLE *Handle, ...) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  VA_LIST Marker;
  VA_START(Marker, Handle);
  // The lambda passes the caller's Handle pointer on, so when *Handle is null the first pair
  // creates the handle and the later pairs land on the same one.
  EFI_STATUS Status = EachProtocolPair(
      Marker, [&](EFI_GUID *Guid, VOID *Interface) { return Db().Install(Handle, Guid, Interface); });
  VA_END(Marker);
  return Status;
}

EFI_STATUS EFIAPI FakeUninstallMultiple(EFI_HANDLE Handle, ...) {
  VA_LIST Marker;
  VA_START(Marker, Handle);
  EFI_STATUS Status = EachProtocolPair(
      Marker, [&](EFI_GUID *Guid, VOID *Interface) { return Db().Uninstall(Handle, Guid, Interface); });
  VA_END(Marker);
  return Status;
}

EFI_STATUS EFIAPI FakeOpenProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE Agent,
                                   EFI_HANDLE Controller, UINT32 Attributes) {
  // Cleared first so that a failed open leaves no old pointer behind; Interface may be null when
  // the caller only wants the open recorded or tested.
  if (Interface != nullptr) *Interface = nullptr;
  auto *Found = Db().FindProtocol(Handle, Protocol);
  if (Found == nullptr) return EFI_UNSUPPORTED;
  if (Interface != nullptr) *Interface = Found->Interface;
  return Db().Open(Handle, Protocol, Agent, Controller, Attributes);
}

// One close drops the records of this agent and controller whatever their attributes and Count, so
// three identical opens are undone by a single call. EFI_NOT_FOUND means the protocol is absent or
// that pair has no record.
EFI_STATUS EFIAPI FakeCloseProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE Agent,
                                    EFI_HANDLE Controller) {
  auto *Found = Db().FindProtocol(Handle, Protocol);
  if (Found == nullptr) return EFI_NOT_FOUND;
  auto &Opens = Found->Opens;
  auto Before = Opens.size();
  Opens.erase(std::remove_if(Opens.begin(), Opens.end(),
                             [&](const auto &R) { return R.Agent == Agent && R.Controller == Controller; }),
              Opens.end());
  return Opens.size() == Before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeOpenProtocolInformation(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                              EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **Entries, UINTN *Count) {
  auto *Found = Db().FindProtocol(Handle, Protocol);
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
  if (!Db().KnownHandle(Handle)) return EFI_INVALID_PARAMETER;
  std::vector<EFI_GUID *> Guids;
  for (auto &Entry : Db().Protocols) {
    // The list holds pointers to the GUIDs inside the database entries, not copies, so they are
    // good only while those entries stay installed.
    if (Entry.Handle == Handle) Guids.push_back(&Entry.Guid);
  }
  auto *List = PoolArray<EFI_GUID *>(Guids.size());
  if (List == nullptr) return EFI_OUT_OF_RESOURCES;
  std::copy(Guids.begin(), Guids.end(), List);
  *Buffer = List;
  *Count = Guids.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeLocateHandle(EFI_LOCATE_SEARCH_TYPE Search, EFI_GUID *Protocol, VOID *,
                                   UINTN *BufferSize, EFI_HANDLE *Buffer) {
  if (BufferSize == nullptr || (Search == ByProtocol && Protocol == nullptr)) return EFI_INVALID_PARAMETER;
  if (Search == ByRegisterNotify) return EFI_UNSUPPORTED;
  auto Found = Db().HandlesWith(Search, Protocol);
  if (Found.empty()) return EFI_NOT_FOUND;
  UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
  // The size test comes before the null test so that a caller can ask for the size with
  // *BufferSize 0 and no buffer. Three handles of 8 bytes each report 24.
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
  *Count = 0;
  *Buffer = nullptr;
  auto Found = Db().HandlesWith(Search, Protocol);
  if (Found.empty()) return EFI_NOT_FOUND;
  auto *List = PoolArray<EFI_HANDLE>(Found.size());
  if (List == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memcpy(List, Found.data(), Found.size() * sizeof(EFI_HANDLE));
  *Count = Found.size();
  *Buffer = List;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeCreateEvent(UINT32 Type, EFI_TPL, EFI_EVENT_NOTIFY Notify, VOID *Context,
                                  EFI_EVENT *Event) {
  if (Event == nullptr) return EFI_INVALID_PARAMETER;
  *Event = Db().NewEvent(Type, Notify, Context);
  return EFI_SUCCESS;
}

// Signals counts each call, while Signalled is one flag: two signals before a check are seen as
// one.
EFI_STATUS EFIAPI FakeSignalEvent(EFI_EVENT Event) {
  if (Event == nullptr) return EFI_INVALID_PARAMETER;
  auto *E = FakeBootServices::EventOf(Event);
  E->Signals++;
  E->Signalled = true;
  // The notify function runs inside this call, after the flag is set. An event whose type lacks
  // EVT_NOTIFY_SIGNAL keeps its function, but it is not called here.
  if (E->Notify != nullptr && (E->Type & EVT_NOTIFY_SIGNAL) != 0) E->Notify(Event, E->Context);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeCheckEvent(EFI_EVENT Event) {
  auto *E = FakeBootServices::EventOf(Event);
  if (E == nullptr) return EFI_INVALID_PARAMETER;
  if (!E->Signalled) return EFI_NOT_READY;
  E->Signalled = false;
  return EFI_SUCCESS;
}

// Answers at once with the first event; it neither waits for a signal nor clears one.
EFI_STATUS EFIAPI FakeWaitForEvent(UINTN Count, EFI_EVENT *Events, UINTN *Index) {
  if (Count == 0 || Events == nullptr || Index == nullptr) return EFI_INVALID_PARAMETER;
  *Index = 0;
  return EFI_SUCCESS;
}

// Events live as long as the fake, so late checks of a closed event stay harmless.
EFI_STATUS EFIAPI FakeCloseEvent(EFI_EVENT Event) {
  auto *E = FakeBootServices::EventOf(Event);
  if (E == nullptr) return EFI_INVALID_PARAMETER;
  // The Closed flag keeps a second close from lowering LiveEvents again.
  if (!E->Closed) Db().LiveEvents--;
  E->Closed = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeCalculateCrc32(VOID *Data, UINTN Size, UINT32 *Crc) {
  if (Data == nullptr || Size == 0 || Crc == nullptr) return EFI_INVALID_PARAMETER;
  *Crc = FakeBootServices::Crc32(Data, Size);
  return EFI_SUCCESS;
}

}  // namespace

void FakeBootServices::InstallProtocolServices() {
  BootServices.HandleProtocol = FakeHandleProtocol;
  BootServices.LocateProtocol = FakeLocateProtocol;
  BootServices.LocateDevicePath = FakeLocateDevicePath;
  BootServices.InstallProtocolInterface = FakeInstallProtocolInterface;
  BootServices.UninstallProtocolInterface = FakeUninstallProtocolInterface;
}

void FakeBootServices::EnableDriverModel() {
  EFI_BOOT_SERVICES &Bs = BootServices;
  Bs.InstallMultipleProtocolInterfaces = FakeInstallMultiple;
  Bs.UninstallMultipleProtocolInterfaces = FakeUninstallMultiple;
  Bs.OpenProtocol = FakeOpenProtocol;
  Bs.CloseProtocol = FakeCloseProtocol;
  Bs.OpenProtocolInformation = FakeOpenProtocolInformation;
  Bs.ProtocolsPerHandle = FakeProtocolsPerHandle;
  Bs.LocateHandle = FakeLocateHandle;
  Bs.LocateHandleBuffer = FakeLocateHandleBuffer;
  EnableEvents();
}

void FakeBootServices::EnableEvents() {
  EFI_BOOT_SERVICES &Bs = BootServices;
  Bs.CreateEvent = FakeCreateEvent;
  Bs.SignalEvent = FakeSignalEvent;
  Bs.CheckEvent = FakeCheckEvent;
  Bs.WaitForEvent = FakeWaitForEvent;
  Bs.CloseEvent = FakeCloseEvent;
}

void FakeBootServices::EnableCrc32() {
  BootServices.CalculateCrc32 = FakeCalculateCrc32;
}

// CRC-32 in its reflected form, one bit at a time, starting from all ones and inverted at the end.
// The nine characters 123456789 give 0xCBF43926, and no bytes give 0.
UINT32 FakeBootServices::Crc32(const void *Data, size_t Size) {
  UINT32 Crc = 0xFFFFFFFFu;
  const auto *Bytes = static_cast<const UINT8 *>(Data);
  for (size_t Index = 0; Index < Size; Index++) {
    Crc ^= Bytes[Index];
    // 0u - (Crc & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // applied without a branch: 2 becomes 1, and 1 becomes 0xEDB88320.
    for (int Bit = 0; Bit < 8; Bit++) Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1u)));
  }
  return ~Crc;
}

// Takes out the event members as well, even when a separate EnableEvents call had set them.
// CalculateCrc32 and the basic protocol members stay, and the database and the events are not
// cleared.
void FakeBootServices::DisableDriverModel() {
  EFI_BOOT_SERVICES &Bs = BootServices;
  Bs.InstallMultipleProtocolInterfaces = nullptr;
  Bs.UninstallMultipleProtocolInterfaces = nullptr;
  Bs.OpenProtocol = nullptr;
  Bs.CloseProtocol = nullptr;
  Bs.OpenProtocolInformation = nullptr;
  Bs.ProtocolsPerHandle = nullptr;
  Bs.LocateHandle = nullptr;
  Bs.LocateHandleBuffer = nullptr;
  Bs.CreateEvent = nullptr;
  Bs.SignalEvent = nullptr;
  Bs.CheckEvent = nullptr;
  Bs.WaitForEvent = nullptr;
  Bs.CloseEvent = nullptr;
}

// The handle is the address of its own slot in HandleStore_, which makes it unique. It is not in
// HandleOrder, and so not known, until a protocol is installed on it.
EFI_HANDLE FakeBootServices::NewHandle() {
  HandleStore_.emplace_back(0);
  return &HandleStore_.back();
}

bool FakeBootServices::KnownHandle(EFI_HANDLE Handle) const {
  return std::find(HandleOrder.begin(), HandleOrder.end(), Handle) != HandleOrder.end();
}

FakeBootServices::ProtocolEntry *FakeBootServices::FindProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid) {
  if (Guid == nullptr) return nullptr;
  for (auto &Entry : Protocols) {
    if (Entry.Handle == Handle && SameGuid(Entry.Guid, *Guid)) return &Entry;
  }
  return nullptr;
}

// The outer loop runs over handles, so each is listed at most once, in the order of their first
// installs. A null GUID matches nothing unless Search is AllHandles.
std::vector<EFI_HANDLE> FakeBootServices::HandlesWith(EFI_LOCATE_SEARCH_TYPE Search,
                                                      const EFI_GUID *Guid) const {
  std::vector<EFI_HANDLE> Out;
  for (EFI_HANDLE Handle : HandleOrder) {
    bool Carries = Search == AllHandles;
    for (const auto &Entry : Protocols) {
      Carries = Carries || (Guid != nullptr && Entry.Handle == Handle && SameGuid(Entry.Guid, *Guid));
    }
    if (Carries) Out.push_back(Handle);
  }
  return Out;
}

// Keeps the rule that HandleOrder lists a handle once while it has entries in Protocols. A second
// entry for the same GUID is not refused here; Install does that in strict mode.
void FakeBootServices::InstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface) {
  if (!KnownHandle(Handle)) HandleOrder.push_back(Handle);
  Protocols.push_back({Handle, Guid, Interface, {}});
}

// Unlike Uninstall, this matches whatever interface is installed, ignores open records and reports
// nothing when the entry is absent.
void FakeBootServices::UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  for (auto It = Protocols.begin(); It != Protocols.end(); ++It) {
    if (It->Handle == Handle && SameGuid(It->Guid, Guid)) {
      Protocols.erase(It);
      break;
    }
  }
  // A handle with another protocol left keeps its place. The last removal drops it, and a later
  // install would put it at the end of the order.
  for (const auto &Entry : Protocols) {
    if (Entry.Handle == Handle) return;
  }
  HandleOrder.erase(std::remove(HandleOrder.begin(), HandleOrder.end(), Handle), HandleOrder.end());
}

EFI_STATUS FakeBootServices::Install(EFI_HANDLE *Handle, const EFI_GUID *Guid, void *Interface) {
  if (Handle == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  // A null *Handle asks for a new handle, which skips the strict checks. In strict mode a given
  // handle must already carry some protocol, so one fresh from NewHandle is refused, and so is a
  // GUID the handle already has.
  if (*Handle == nullptr) {
    *Handle = NewHandle();
  } else if (StrictInstall && (!KnownHandle(*Handle) || FindProtocol(*Handle, Guid) != nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  InstallProtocol(*Handle, *Guid, Interface);
  return EFI_SUCCESS;
}

EFI_STATUS FakeBootServices::Uninstall(EFI_HANDLE Handle, const EFI_GUID *Guid, void *Interface) {
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  auto Found = std::find_if(Protocols.begin(), Protocols.end(), [&](const ProtocolEntry &Entry) {
    return Entry.Handle == Handle && SameGuid(Entry.Guid, *Guid) && Entry.Interface == Interface;
  });
  if (Found == Protocols.end()) return EFI_NOT_FOUND;
  for (auto &R : Found->Opens) {
    // Checked before the erase: a by-driver open blocks the removal and leaves everything in
    // place, while other kinds of open records vanish with the entry.
    if ((R.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) return EFI_ACCESS_DENIED;
  }
  Protocols.erase(Found);
  for (const auto &Entry : Protocols) {
    if (Entry.Handle == Handle) return EFI_SUCCESS;
  }
  HandleOrder.erase(std::remove(HandleOrder.begin(), HandleOrder.end(), Handle), HandleOrder.end());
  return EFI_SUCCESS;
}

EFI_STATUS FakeBootServices::Open(EFI_HANDLE Handle, const EFI_GUID *Guid, EFI_HANDLE Agent,
                                  EFI_HANDLE Controller, UINT32 Attributes) {
  auto *Found = FindProtocol(Handle, Guid);
  if (Found == nullptr) return EFI_UNSUPPORTED;
  // A test open only asks whether the protocol is there, so it leaves no record.
  if (Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_SUCCESS;
  for (auto &R : Found->Opens) {
    if (R.Agent == Agent && R.Controller == Controller && R.Attributes == Attributes) {
      // Repeats of the same agent, controller and attributes share a record: two equal opens leave
      // one with Count 2, while other attributes start a second.
      R.Count++;
      return EFI_SUCCESS;
    }
  }
  Found->Opens.push_back({Agent, Controller, Attributes, 1});
  return EFI_SUCCESS;
}

void FakeBootServices::RemoveHandle(EFI_HANDLE Handle) {
  Protocols.remove_if([&](const ProtocolEntry &Entry) { return Entry.Handle == Handle; });
  HandleOrder.erase(std::remove(HandleOrder.begin(), HandleOrder.end(), Handle), HandleOrder.end());
}

EFI_EVENT FakeBootServices::NewEvent(UINT32 Type, EFI_EVENT_NOTIFY Notify, void *Context) {
  // Each event has its own allocation, so the EFI_EVENT handed out stays valid as Events grows.
  Events.push_back(std::make_unique<Event>());
  Event &E = *Events.back();
  E.Type = Type;
  E.Notify = Notify;
  E.Context = Context;
  LiveEvents++;
  return &E;
}

}  // namespace zorn_test
