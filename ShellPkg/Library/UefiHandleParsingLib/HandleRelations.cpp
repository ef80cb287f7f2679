// Shell handle numbers, handle lists by protocol, the relations between drivers,
// controllers, parents and children, and drivers' names.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/ComponentName.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/DriverConfiguration.h>
#include <Protocol/DriverDiagnostics.h>

#include "HandleParsingInternal.h"

namespace {

// One numbered handle. Entries come from the pool and belong to mHandleIndexList, which frees them
// in ReleaseHandleNumbers or when IndexOfHandle finds the handle gone. Handle turns null once
// HandleOfIndex finds it gone; the entry then stays behind, matching no lookup.
struct HandleIndexEntry {
  ListLink Link;
  EFI_HANDLE Handle;
  UINTN Index;
};

ListLink mHandleIndexList = INITIALIZE_LIST_HEAD_VARIABLE(mHandleIndexList);
// The next number to give out. Zero means that no numbering has been made, which makes the lookups
// build one first; given numbers start at 1, so 0 is free to mean "no handle".
UINTN mNextHandleIndex = 0;

// Does Handle still stand in the database?
BOOLEAN HandleIsLive(EFI_HANDLE Handle) {
  // Only the status counts here: the call fails for a handle that the database no longer holds.
  // The protocol list it allocates is of no use and is freed at once.
  EFI_GUID **Protocols = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->ProtocolsPerHandle(Handle, &Protocols, &Count))) return FALSE;
  if (Protocols != nullptr) gBS->FreePool(Protocols);
  return TRUE;
}

// The counter advances even when the allocation fails, and the loop in NumberAllHandles relies on
// that to reach its end and to keep numbers in step with positions in the handle buffer.
VOID AppendIndexEntry(EFI_HANDLE Handle) {
  HandleIndexEntry *Entry = static_cast<HandleIndexEntry *>(PoolAllocZeroed(sizeof(HandleIndexEntry)));
  if (Entry != nullptr) {
    Entry->Handle = Handle;
    Entry->Index = mNextHandleIndex;
    ListAppend(&mHandleIndexList, &Entry->Link);
  }
  // A number whose entry could not be made names no handle.
  mNextHandleIndex++;
}

// Ors Bits into the relation word of every handle equal to Handle.
VOID MarkHandle(EFI_HANDLE *Handles, UINTN *Types, UINTN Count, EFI_HANDLE Handle, UINTN Bits) {
  // A handle that is not in the array, such as one created after the array was taken, is passed
  // over without an error.
  for (UINTN I = 0; I < Count; I++) {
    if (Handles[I] == Handle) Types[I] |= Bits;
  }
}

// The relation bits a handle earns by carrying Protocol itself.
UINTN OwnBits(CONST EFI_GUID *Protocol) {
  // The older and the newer GUID of a driver protocol give the same bit, so callers need not care
  // which one a driver installed. An unlisted protocol gives 0, which changes nothing when it is
  // ORed in.
  if (CompareGuid(Protocol, &gEfiLoadedImageProtocolGuid)) return RelationImage;
  if (CompareGuid(Protocol, &gEfiDriverBindingProtocolGuid)) return RelationDriverBinding;
  if (CompareGuid(Protocol, &gEfiDriverConfiguration2ProtocolGuid) ||
      CompareGuid(Protocol, &gEfiDriverConfigurationProtocolGuid)) {
    return RelationDriverConfiguration;
  }
  if (CompareGuid(Protocol, &gEfiDriverDiagnostics2ProtocolGuid) ||
      CompareGuid(Protocol, &gEfiDriverDiagnosticsProtocolGuid)) {
    return RelationDriverDiagnostics;
  }
  if (CompareGuid(Protocol, &gEfiComponentName2ProtocolGuid) ||
      CompareGuid(Protocol, &gEfiComponentNameProtocolGuid)) {
    return RelationComponentName;
  }
  if (CompareGuid(Protocol, &gEfiDevicePathProtocolGuid)) return RelationDevice;
  return 0;
}

}  // namespace

VOID hp::ReleaseHandleNumbers() {
  if (mNextHandleIndex != 0) {
    while (!IsListEmpty(&mHandleIndexList)) {
      ListLink *L = GetFirstNode(&mHandleIndexList);
      // The link lies inside the entry, so it has to leave the list before the entry's memory is
      // freed.
      ListUnlink(L);
      PoolFree(BASE_CR(L, HandleIndexEntry, Link));
    }
  }
  ListInit(&mHandleIndexList);
  // Back to the "not numbered" state: the next HandleOfIndex or IndexOfHandle numbers the database
  // again, and a handle may then get a different number than before.
  mNextHandleIndex = 0;
}

extern "C" {

// Numbers follow the order of the handle buffer. With three handles they get 1, 2 and 3, and the
// counter ends at 4, ready for the first handle that IndexOfHandle meets later.
EFI_STATUS EFIAPI NumberAllHandles(VOID) {
  hp::ReleaseHandleNumbers();
  // Set before the handles are fetched, so if that fails the counter stays at 1: the numbering
  // then counts as made but empty, and HandleOfIndex(1) returns null.
  mNextHandleIndex = 1;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;
  while (mNextHandleIndex <= Count) AppendIndexEntry(Handles[mNextHandleIndex - 1]);
  // The entries hold copies of the handle values, so the buffer is no longer needed.
  gBS->FreePool(Handles);
  return EFI_SUCCESS;
}

EFI_HANDLE EFIAPI HandleOfIndex(UINTN Index) {
  if (mNextHandleIndex == 0) NumberAllHandles();
  // Numbers at or above the counter have not been given out, so the list need not be walked.
  if (Index >= mNextHandleIndex) return nullptr;
  for (ListLink *L = GetFirstNode(&mHandleIndexList); !ListIsHead(&mHandleIndexList, L);
       L = ListNext(&mHandleIndexList, L)) {
    HandleIndexEntry *Entry = BASE_CR(L, HandleIndexEntry, Link);
    // A number whose handle was found gone keeps its entry with a null handle; the walk passes it
    // and ends in null.
    if (Entry->Index != Index || Entry->Handle == nullptr) continue;
    if (HandleIsLive(Entry->Handle)) return Entry->Handle;
    Entry->Handle = nullptr;  // gone from the database: its number names nothing from now on
    return nullptr;
  }
  return nullptr;
}

// Gives the handle's number, and numbers a live handle on the spot if it has none, so asking can
// change the shared list. The result 0 stands for a null handle, one that is gone, or lack of
// memory.
UINTN EFIAPI IndexOfHandle(EFI_HANDLE Handle) {
  if (Handle == nullptr) return 0;
  if (mNextHandleIndex == 0) NumberAllHandles();
  for (ListLink *L = GetFirstNode(&mHandleIndexList); !ListIsHead(&mHandleIndexList, L);
       L = ListNext(&mHandleIndexList, L)) {
    HandleIndexEntry *Entry = BASE_CR(L, HandleIndexEntry, Link);
    if (Entry->Handle != Handle) continue;
    if (HandleIsLive(Handle)) return Entry->Index;
    // A dead handle loses its entry altogether. Its number is not given out again within this
    // numbering, because the counter only moves up until ReleaseHandleNumbers resets it.
    ListUnlink(&Entry->Link);
    PoolFree(Entry);
    return 0;
  }
  // Checked before an entry is made, so that a stale or invalid value does not use up a number.
  if (!HandleIsLive(Handle)) return 0;
  HandleIndexEntry *Entry = static_cast<HandleIndexEntry *>(PoolAllocZeroed(sizeof(HandleIndexEntry)));
  if (Entry == nullptr) return 0;
  Entry->Handle = Handle;
  // The counter moves only after the allocation has succeeded, so a failure here leaves no gap.
  Entry->Index = mNextHandleIndex++;
  ListAppend(&mHandleIndexList, &Entry->Link);
  return Entry->Index;
}

// Returns a pool array ended by a null handle, which the caller frees. A null Protocol asks for
// the whole database. No match and lack of memory both give null.
EFI_HANDLE *EFIAPI HandlesWithProtocol(CONST EFI_GUID *Protocol) {
  EFI_LOCATE_SEARCH_TYPE Search = Protocol != nullptr ? ByProtocol : AllHandles;
  UINTN Size = 0;
  // A call with no room asks for the size in bytes. Any status other than "too small", such as
  // "not found", means there is nothing to list.
  EFI_STATUS Status = gBS->LocateHandle(Search, const_cast<EFI_GUID *>(Protocol), nullptr, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return nullptr;
  EFI_HANDLE *List = static_cast<EFI_HANDLE *>(PoolAllocZeroed(Size + sizeof(EFI_HANDLE)));
  if (List == nullptr) return nullptr;
  // The database may change between the two calls. If it grew beyond the buffer, this call fails
  // and the result is null; if it shrank, Size comes back smaller.
  Status = gBS->LocateHandle(Search, const_cast<EFI_GUID *>(Protocol), nullptr, &Size, List);
  if (EFI_ERROR(Status)) {
    PoolFree(List);
    return nullptr;
  }
  // Size is in bytes and now tells what was really written: with 8-byte handles, 24 bytes put the
  // terminator in slot 3.
  List[Size / sizeof(EFI_HANDLE)] = nullptr;
  return List;
}

// Works in three passes: add up the space for each protocol's handles, fetch them one group after
// another into a single array, then drop the repeats. The GUID list must end with a null pointer,
// and so does the result, which the caller frees.
EFI_HANDLE *EFIAPI HandlesWithAnyProtocol(CONST EFI_GUID **ProtocolGuids) {
  if (ProtocolGuids == nullptr) return nullptr;
  UINTN TotalSize = sizeof(EFI_HANDLE);
  for (CONST EFI_GUID **G = ProtocolGuids; *G != nullptr; G++) {
    UINTN Size = 0;
    if (gBS->LocateHandle(ByProtocol, const_cast<EFI_GUID *>(*G), nullptr, &Size, nullptr) ==
        EFI_BUFFER_TOO_SMALL) {
      TotalSize += Size;
    }
  }
  // Only the terminator's slot was counted, so none of the protocols has a handle.
  if (TotalSize == sizeof(EFI_HANDLE)) return nullptr;
  EFI_HANDLE *List = static_cast<EFI_HANDLE *>(PoolAllocZeroed(TotalSize));
  if (List == nullptr) return nullptr;
  // Counted in bytes, not handles, because LocateHandle takes and returns byte sizes.
  UINTN Filled = 0;
  // The last slot stays null, so each call gets the space before it.
  UINTN Space = TotalSize - sizeof(EFI_HANDLE);
  for (CONST EFI_GUID **G = ProtocolGuids; *G != nullptr; G++) {
    // The room left goes in and the bytes used come out. A group that no longer fits makes the
    // call fail and is left out, while later groups are still tried.
    UINTN Size = Space - Filled;
    if (!EFI_ERROR(
            gBS->LocateHandle(ByProtocol, const_cast<EFI_GUID *>(*G), nullptr, &Size,
                              reinterpret_cast<EFI_HANDLE *>(reinterpret_cast<UINT8 *>(List) + Filled)))) {
      Filled += Size;
    }
  }
  // A handle that carries several of the protocols was fetched once for each; the first occurrence
  // stays. For A B A C, the second A is found at J = 2 and the rest moves down, giving A B C.
  for (UINTN I = 0; List[I] != nullptr; I++) {
    for (UINTN J = I + 1; List[J] != nullptr;) {
      if (List[J] == List[I]) {
        // The shift copies the closing null down as well. J stays where it is, because an
        // unchecked handle has just moved into that slot.
        for (UINTN K = J; List[K] != nullptr; K++) List[K] = List[K + 1];
      } else {
        J++;
      }
    }
  }
  return List;
}

// On success the caller owns two parallel arrays: HandleType[i] holds the relation bits of
// HandleBuffer[i]. Without a controller the records are read from the driver's side; without a
// driver they cover whichever drivers use the controller; with both, children are limited to that
// driver's. On failure both arrays come back null and the count zero.
EFI_STATUS EFIAPI ComputeHandleRelations(EFI_HANDLE DriverBindingHandle, EFI_HANDLE ControllerHandle,
                                         UINTN *HandleCount, EFI_HANDLE **HandleBuffer, UINTN **HandleType) {
  ASSERT(DriverBindingHandle != nullptr || ControllerHandle != nullptr);
  ASSERT(HandleCount != nullptr && HandleBuffer != nullptr && HandleType != nullptr);
  // Repeats the assertions as a run-time check, for builds in which ASSERT does nothing.
  if ((DriverBindingHandle == nullptr && ControllerHandle == nullptr) || HandleCount == nullptr ||
      HandleBuffer == nullptr || HandleType == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *HandleCount = 0;
  *HandleBuffer = nullptr;
  *HandleType = nullptr;

  EFI_STATUS Status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, HandleCount, HandleBuffer);
  if (EFI_ERROR(Status)) {
    *HandleCount = 0;
    *HandleBuffer = nullptr;
    return Status;
  }
  UINTN Count = *HandleCount;
  EFI_HANDLE *Handles = *HandleBuffer;
  // Must start at zero, since bits are only ever ORed in, from several protocols and records and
  // in no fixed order.
  UINTN *Types = static_cast<UINTN *>(PoolAllocZeroed(Count * sizeof(UINTN)));
  if (Types == nullptr) {
    gBS->FreePool(Handles);
    *HandleBuffer = nullptr;
    *HandleCount = 0;
    return EFI_OUT_OF_RESOURCES;
  }
  *HandleType = Types;

  // Count stands for "not in the list". MarkDriver then does nothing, so a driver handle missing
  // from the database is not an error.
  UINTN DriverPosition = Count;
  if (DriverBindingHandle != nullptr) {
    for (UINTN I = 0; I < Count; I++) {
      if (Handles[I] == DriverBindingHandle) {
        DriverPosition = I;
        break;
      }
    }
  }
  auto MarkDriver = [&](UINTN Bits) {
    if (DriverPosition < Count) Types[DriverPosition] |= Bits;
  };

  for (UINTN H = 0; H < Count; H++) {
    EFI_GUID **Protocols = nullptr;
    UINTN ProtocolCount = 0;
    // A handle may vanish after the list was taken; it keeps its place in the arrays but gains no
    // bits of its own.
    if (EFI_ERROR(gBS->ProtocolsPerHandle(Handles[H], &Protocols, &ProtocolCount))) continue;
    // The controller is a controller whether or not anything opened its protocols.
    if (ControllerHandle != nullptr && Handles[H] == ControllerHandle)
      Types[H] |= RelationController | RelationDevice;
    for (UINTN P = 0; P < ProtocolCount; P++) {
      Types[H] |= OwnBits(Protocols[P]);

      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Records = nullptr;
      UINTN RecordCount = 0;
      if (EFI_ERROR(gBS->OpenProtocolInformation(Handles[H], Protocols[P], &Records, &RecordCount))) continue;
      for (UINTN R = 0; R < RecordCount; R++) {
        CONST EFI_OPEN_PROTOCOL_INFORMATION_ENTRY &Rec = Records[R];
        BOOLEAN ByDriver = (Rec.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
        // In a by-child record, AgentHandle is the driver and ControllerHandle the child, while
        // the handle being walked is the parent. If driver D opens bus B for child K, then asking
        // about B marks D as bus driver and K as child, and asking about K marks B as parent.
        BOOLEAN ByChild = (Rec.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0;
        if (ControllerHandle == nullptr) {
          // A driver's view: the controllers it manages and the children it made.
          if (Rec.AgentHandle != DriverBindingHandle) continue;
          if (ByDriver) {
            Types[H] |= RelationController | RelationDevice;
            MarkDriver(RelationDeviceDriver);
          }
          if (ByChild) {
            Types[H] |= RelationController | RelationDevice;
            // A driver that makes children counts as a device driver as well, so a search for
            // device drivers alone also finds bus drivers.
            MarkDriver(RelationBusDriver | RelationDeviceDriver);
            MarkHandle(Handles, Types, Count, Rec.ControllerHandle, RelationChild | RelationDevice);
          }
        } else if (Handles[H] == ControllerHandle) {
          Types[H] |= RelationController | RelationDevice;
          if (DriverBindingHandle == nullptr) {
            if (ByDriver) MarkHandle(Handles, Types, Count, Rec.AgentHandle, RelationDeviceDriver);
            if (ByChild) {
              MarkHandle(Handles, Types, Count, Rec.AgentHandle, RelationBusDriver | RelationDeviceDriver);
              MarkHandle(Handles, Types, Count, Rec.ControllerHandle, RelationChild | RelationDevice);
            }
          } else {
            if (ByDriver && Rec.AgentHandle == DriverBindingHandle) MarkDriver(RelationDeviceDriver);
            if (ByChild) {
              // Only this driver's children are marked, which lets CollectChildControllers gather
              // children driver by driver. The opening agent is marked as a bus driver whichever
              // driver it is.
              if (Rec.AgentHandle == DriverBindingHandle) {
                MarkHandle(Handles, Types, Count, Rec.ControllerHandle, RelationChild | RelationDevice);
              }
              MarkHandle(Handles, Types, Count, Rec.AgentHandle, RelationBusDriver | RelationDeviceDriver);
            }
          }
        } else if (ByChild && Rec.ControllerHandle == ControllerHandle) {
          // The controller is a child opened from this handle: this handle is its parent.
          Types[H] |= RelationParent | RelationDevice;
        }
      }
      if (Records != nullptr) gBS->FreePool(Records);
    }
    if (Protocols != nullptr) gBS->FreePool(Protocols);
  }
  return EFI_SUCCESS;
}

// Keeps the handles that have all bits of Mask: with RelationChild | RelationDevice, a handle that
// is only a device does not match. A null buffer pointer asks for the count alone. The returned
// array ends with a null handle and is the caller's to free.
EFI_STATUS EFIAPI CollectRelatedHandles(EFI_HANDLE DriverBindingHandle, EFI_HANDLE ControllerHandle,
                                        UINTN Mask, UINTN *MatchingHandleCount,
                                        EFI_HANDLE **MatchingHandleBuffer) {
  ASSERT(DriverBindingHandle != nullptr || ControllerHandle != nullptr);
  if ((DriverBindingHandle == nullptr && ControllerHandle == nullptr) || MatchingHandleCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *MatchingHandleCount = 0;
  if (MatchingHandleBuffer != nullptr) *MatchingHandleBuffer = nullptr;
  // Children are looked up for one driver at a time; CollectChildControllers is the way to get
  // them for a controller across its drivers.
  if ((Mask & RelationChild) != 0 && DriverBindingHandle == nullptr) return EFI_INVALID_PARAMETER;

  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  UINTN *Types = nullptr;
  EFI_STATUS Status = ComputeHandleRelations(DriverBindingHandle, ControllerHandle, &Count, &Handles, &Types);
  if (EFI_ERROR(Status)) return Status;

  UINTN Matches = 0;
  for (UINTN I = 0; I < Count; I++) {
    if ((Types[I] & Mask) == Mask) Matches++;
  }
  if (Matches == 0) {
    Status = EFI_NOT_FOUND;
  } else if (MatchingHandleBuffer != nullptr) {
    // One slot more than needed; the zeroed memory makes it the terminator.
    EFI_HANDLE *Result = static_cast<EFI_HANDLE *>(PoolAllocZeroed((Matches + 1) * sizeof(EFI_HANDLE)));
    if (Result == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      UINTN N = 0;
      for (UINTN I = 0; I < Count; I++) {
        if ((Types[I] & Mask) == Mask) Result[N++] = Handles[I];
      }
      *MatchingHandleBuffer = Result;
    }
  }
  // The count and the buffer agree on return.
  if (!EFI_ERROR(Status)) *MatchingHandleCount = Matches;
  // The two arrays come from different allocators: the handles from boot services, the relation
  // words from the pool library.
  gBS->FreePool(Handles);
  PoolFree(Types);
  return Status;
}

EFI_STATUS EFIAPI CollectChildControllers(EFI_HANDLE ControllerHandle, UINTN *MatchingHandleCount,
                                          EFI_HANDLE **MatchingHandleBuffer) {
  if (ControllerHandle == nullptr || MatchingHandleCount == nullptr) return EFI_INVALID_PARAMETER;
  *MatchingHandleCount = 0;
  if (MatchingHandleBuffer != nullptr) *MatchingHandleBuffer = nullptr;

  UINTN DriverCount = 0;
  EFI_HANDLE *Drivers = nullptr;
  // Both bits are required, so only agents that carry the driver binding protocol themselves are
  // asked for children. If there are none, the "not found" status goes back to the caller.
  EFI_STATUS Status = CollectRelatedHandles(
      nullptr, ControllerHandle, RelationDriverBinding | RelationDeviceDriver, &DriverCount, &Drivers);
  if (EFI_ERROR(Status)) return Status;

  // The list of all handles serves only as a buffer of sufficient size: its length is counted,
  // then its slots are overwritten with children from the front.
  EFI_HANDLE *Result = HandlesWithProtocol(nullptr);
  if (Result == nullptr) {
    PoolFree(Drivers);
    return EFI_NOT_FOUND;
  }
  UINTN Capacity = 0;
  while (Result[Capacity] != nullptr) Capacity++;

  UINTN Found = 0;
  for (UINTN D = 0; D < DriverCount; D++) {
    UINTN ChildCount = 0;
    EFI_HANDLE *Children = nullptr;
    // A driver without children reports "not found", which is normal for a plain device driver, so
    // the search moves on to the next.
    if (EFI_ERROR(CollectRelatedHandles(Drivers[D], ControllerHandle, RelationChild | RelationDevice,
                                        &ChildCount, &Children))) {
      continue;
    }
    for (UINTN C = 0; C < ChildCount; C++) {
      BOOLEAN Known = FALSE;
      // Several drivers may report the same child; it is kept once.
      for (UINTN K = 0; K < Found && !Known; K++) Known = Result[K] == Children[C];
      // Children are handles of the database, so they fit; the check keeps a handle that
      // appeared since the list was taken from running past its end.
      if (!Known && Found < Capacity) Result[Found++] = Children[C];
    }
    PoolFree(Children);
  }
  PoolFree(Drivers);

  *MatchingHandleCount = Found;
  // Drivers without children are a success with a count of zero and no buffer, unlike a controller
  // without drivers.
  if (MatchingHandleBuffer == nullptr || Found == 0) {
    PoolFree(Result);
    return EFI_SUCCESS;
  }
  Result[Found] = nullptr;
  *MatchingHandleBuffer = Result;
  return EFI_SUCCESS;
}

CHAR16 *EFIAPI DriverNameOfHandle(EFI_HANDLE Handle, CONST CHAR8 *Language) {
  // The newer protocol is tried first; the older one is used when the newer is absent or gives no
  // name.
  EFI_GUID *Protocols[] = {&gEfiComponentName2ProtocolGuid, &gEfiComponentNameProtocolGuid};
  for (EFI_GUID *Protocol : Protocols) {
    // One pointer type serves both, since the two protocols have the same member layout.
    EFI_COMPONENT_NAME2_PROTOCOL *Name = nullptr;
    if (EFI_ERROR(gBS->OpenProtocol(Handle, Protocol, reinterpret_cast<VOID **>(&Name), gImageHandle, nullptr,
                                    EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
        Name == nullptr) {
      continue;
    }
    // The chosen language is a pool string needed only for the call below. The name, by contrast,
    // is the driver's own pointer passed on without a copy.
    CHAR8 *Chosen = PickDriverLanguage(Name->SupportedLanguages, Language);
    CHAR16 *DriverName = nullptr;
    EFI_STATUS Status = Name->GetDriverName(Name, Chosen, &DriverName);
    if (Chosen != nullptr) PoolFree(Chosen);
    if (!EFI_ERROR(Status) && DriverName != nullptr) return DriverName;
  }
  return nullptr;
}

}  // extern "C"
