// The PPI database: installed PPIs, callback and dispatch notifications, and the order in
// which notification functions run. The lists hold pointers to the callers' descriptors.
#include <Library/AssertText.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PeiServicesTablePointerLib.h>

#include "PeiCore.h"

namespace {

// Records PPIs and notifications in growing pointer arrays and calls the notification functions
// whose GUID matches. Callback notifications run inside the install or register call that creates
// the match, while dispatch ones wait for RunDispatchNotifications, which uses the NotifiedCount
// marks to tell which pairs have been handled. Both workers add a whole list first, roll the
// counts back on failure and notify only after success. Since the arrays hold the callers'
// descriptors and not copies, a descriptor must stay valid for as long as it is listed.
enum class NotifyKind { Callback, Dispatch };

// Makes room for one more entry: a new zeroed pool block Step entries larger, the old
// entries copied (the old block stays allocated, as all pool does).
template <typename T>
EFI_STATUS GrowList(CorePrivateData *Private, T ***Entries, UINTN *Capacity, UINTN Count, UINTN Step) {
  // A list that starts zeroed has a capacity of 0, so its first entry allocates too.
  if (Count < *Capacity) {
    return EFI_SUCCESS;
  }
  UINTN NewCapacity = *Capacity + Step;
  T **Block = NULL;
  EFI_STATUS Status = PeiAllocatePool(ServicesOf(Private), NewCapacity * sizeof(T *), (VOID **)&Block);
  if (EFI_ERROR(Status)) {
    Block = NULL;
  }
  ASSERT_TEXT(Block != NULL, "TempPtr != ((void *) 0)");
  if (Block == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Slots past Count read as NULL until they are filled.
  MemClear(Block, NewCapacity * sizeof(T *));
  if (Count != 0) {
    MemCopyUnchecked(Block, *Entries, Count * sizeof(T *));
  }
  *Entries = Block;
  *Capacity = NewCapacity;
  return EFI_SUCCESS;
}

EFI_PEI_NOTIFY_DESCRIPTOR *NotifyAt(CorePrivateData *Private, NotifyKind Kind, UINTN Index) {
  return Kind == NotifyKind::Callback ? Private->CallbackNotifies.Entries[Index]
                                      : Private->DispatchNotifies.Entries[Index];
}

// Calls every notification of [NotifyStart, NotifyEnd) whose GUID matches a PPI of
// [PpiStart, PpiEnd), notifications outermost. Both ranges are fixed when the run starts;
// the entries are read afresh, as a notification function may grow the lists.
VOID RunNotifications(CorePrivateData *Private, NotifyKind Kind, UINTN NotifyStart, UINTN NotifyEnd,
                      UINTN PpiStart, UINTN PpiEnd) {
  // The order is visible to modules: with notifications 0 and 1 and PPIs 4 and 5 all of one GUID,
  // the calls go 0-4, 0-5, 1-4, 1-5. An empty range on either side makes no call.
  for (UINTN NotifyIndex = NotifyStart; NotifyIndex < NotifyEnd; NotifyIndex++) {
    for (UINTN PpiIndex = PpiStart; PpiIndex < PpiEnd; PpiIndex++) {
      EFI_PEI_NOTIFY_DESCRIPTOR *Notify = NotifyAt(Private, Kind, NotifyIndex);
      EFI_PEI_PPI_DESCRIPTOR *Ppi = Private->Ppis.Entries[PpiIndex];
      if (!CompareGuid(Notify->Guid, Ppi->Guid)) {
        continue;
      }
      DEBUG(
          (DEBUG_INFO, "Notify: PPI Guid: %g, Peim notify entry point: %p\n", Notify->Guid, Notify->Notify));
      // The services pointer is fetched for each call and not taken from Private, so the function
      // receives whatever pointer is stored at that moment.
      Notify->Notify((EFI_PEI_SERVICES **)FetchPeiServicesPointer(), Notify, Ppi->Ppi);
    }
  }
}

}  // namespace

// Adds one descriptor, or with Single FALSE the list up to its terminating flag, as all or
// nothing. A list without that flag would be read past its end.
EFI_STATUS InstallPpiWorker(CorePrivateData *Private, CONST EFI_PEI_PPI_DESCRIPTOR *PpiList, BOOLEAN Single) {
  if (PpiList == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // Serves both as the rollback point and as the start of the range of new PPIs.
  UINTN OldCount = Private->Ppis.Count;
  for (CONST EFI_PEI_PPI_DESCRIPTOR *Descriptor = PpiList;; Descriptor++) {
    if ((Descriptor->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0) {
      // Lowering the count is the whole undo: pointers beyond it are ignored and later
      // overwritten, and a grown block is kept. No callback has run yet, so nobody was told of the
      // dropped entries.
      Private->Ppis.Count = OldCount;
      DEBUG((DEBUG_ERROR, "ERROR -> InstallPpi: %g %p\n", Descriptor->Guid, Descriptor->Ppi));
      return EFI_INVALID_PARAMETER;
    }
    EFI_STATUS Status = GrowList(Private, &Private->Ppis.Entries, &Private->Ppis.Capacity,
                                 Private->Ppis.Count, PPI_LIST_GROWTH);
    if (EFI_ERROR(Status)) {
      Private->Ppis.Count = OldCount;
      return Status;
    }
    DEBUG((DEBUG_INFO, "Install PPI: %g\n", Descriptor->Guid));
    Private->Ppis.Entries[Private->Ppis.Count++] = (EFI_PEI_PPI_DESCRIPTOR *)Descriptor;
    if (Single || (Descriptor->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      break;
    }
  }
  // Runs after the whole list is recorded, so a callback for its first PPI can already locate its
  // last. With 5 PPIs present and 2 added, the range is [5, 7).
  RunNotifications(Private, NotifyKind::Callback, 0, Private->CallbackNotifies.Count, OldCount,
                   Private->Ppis.Count);
  return EFI_SUCCESS;
}

// Files each descriptor in the callback or the dispatch list by its flags, all or nothing like
// InstallPpiWorker. One with neither flag is refused and undoes the entries added before it.
EFI_STATUS RegisterNotifyWorker(CorePrivateData *Private, CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList,
                                BOOLEAN Single) {
  if (NotifyList == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN OldCallbackCount = Private->CallbackNotifies.Count;
  UINTN OldDispatchCount = Private->DispatchNotifies.Count;
  for (CONST EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor = NotifyList;; Descriptor++) {
    EFI_STATUS Status = EFI_INVALID_PARAMETER;
    // Tested first, so a descriptor carrying both flags is treated as a callback.
    if ((Descriptor->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0) {
      PeiCallbackNotifyList &List = Private->CallbackNotifies;
      Status = GrowList(Private, &List.Entries, &List.Capacity, List.Count, CALLBACK_NOTIFY_LIST_GROWTH);
      if (!EFI_ERROR(Status)) {
        List.Entries[List.Count++] = (EFI_PEI_NOTIFY_DESCRIPTOR *)Descriptor;
      }
    } else if ((Descriptor->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH) != 0) {
      PeiDispatchNotifyList &List = Private->DispatchNotifies;
      Status = GrowList(Private, &List.Entries, &List.Capacity, List.Count, DISPATCH_NOTIFY_LIST_GROWTH);
      if (!EFI_ERROR(Status)) {
        List.Entries[List.Count++] = (EFI_PEI_NOTIFY_DESCRIPTOR *)Descriptor;
      }
    } else {
      DEBUG((DEBUG_ERROR, "ERROR -> NotifyPpi: %g %p\n", Descriptor->Guid, Descriptor->Notify));
    }
    if (EFI_ERROR(Status)) {
      // Both counts go back, as one input list may have added to either.
      Private->CallbackNotifies.Count = OldCallbackCount;
      Private->DispatchNotifies.Count = OldDispatchCount;
      return Status;
    }
    DEBUG((DEBUG_INFO, "Register PPI Notify: %g\n", Descriptor->Guid));
    if (Single || (Descriptor->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      break;
    }
  }
  // New callbacks are matched with the PPIs installed earlier, so a module may register after the
  // PPI has appeared. New dispatch entries are only recorded here.
  RunNotifications(Private, NotifyKind::Callback, OldCallbackCount, Private->CallbackNotifies.Count, 0,
                   Private->Ppis.Count);
  return EFI_SUCCESS;
}

// Makes each pairing of a listed notification and a listed PPI come up once. Say 2 of 3
// notifications and 4 of 5 PPIs are marked: notification 2 first meets PPIs 0 to 3, then
// notifications 0 to 2 meet PPI 4. The outer loop repeats because the functions called may install
// or register more.
VOID RunDispatchNotifications(CorePrivateData *Private) {
  PeiDispatchNotifyList &Notifies = Private->DispatchNotifies;
  PeiPpiList &Ppis = Private->Ppis;
  while (Notifies.NotifiedCount != Notifies.Count || Ppis.NotifiedCount != Ppis.Count) {
    // New notifications against the PPIs every notification has already seen...
    while (Notifies.NotifiedCount != Notifies.Count) {
      // Taken before the run, so entries added during it stay above the mark and are handled in
      // the next round.
      UINTN Count = Notifies.Count;
      RunNotifications(Private, NotifyKind::Dispatch, Notifies.NotifiedCount, Count, 0, Ppis.NotifiedCount);
      Notifies.NotifiedCount = Count;
    }
    // ...then every seen notification against the new PPIs.
    while (Ppis.NotifiedCount != Ppis.Count) {
      UINTN Count = Ppis.Count;
      RunNotifications(Private, NotifyKind::Dispatch, 0, Notifies.NotifiedCount, Ppis.NotifiedCount, Count);
      Ppis.NotifiedCount = Count;
    }
  }
}

EFI_STATUS EFIAPI PeiInstallPpi(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  CorePrivateData *Private = CoreFromServices(PeiServices);
  if (Private == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  return InstallPpiWorker(Private, PpiList, FALSE);
}

// Finds the old entry by its descriptor's address, not its GUID, and reuses the slot, so the
// instance numbering of the other entries is kept unless the GUID changes. Only callback
// notifications hear of the change; NotifiedCount is untouched, so dispatch ones already run for
// this slot are not run again.
EFI_STATUS EFIAPI PeiReInstallPpi(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                  CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi) {
  CorePrivateData *Private = CoreFromServices(PeiServices);
  if (Private == NULL || OldPpi == NULL || NewPpi == NULL ||
      (NewPpi->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN Index = 0; Index < Private->Ppis.Count; Index++) {
    if (Private->Ppis.Entries[Index] != OldPpi) {
      continue;
    }
    Private->Ppis.Entries[Index] = (EFI_PEI_PPI_DESCRIPTOR *)NewPpi;
    DEBUG((DEBUG_INFO, "Reinstall PPI: %g\n", NewPpi->Guid));
    RunNotifications(Private, NotifyKind::Callback, 0, Private->CallbackNotifies.Count, Index, Index + 1);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// Instances count from 0 in list order: for Instance 2 the first two matches are passed over and
// the third is returned. Either output may be NULL, and on failure neither is written.
EFI_STATUS EFIAPI PeiLocatePpi(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Guid, UINTN Instance,
                               EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi) {
  CorePrivateData *Private = CoreFromServices(PeiServices);
  if (Private == NULL || Guid == NULL) {
    return EFI_NOT_FOUND;
  }
  for (UINTN Index = 0; Index < Private->Ppis.Count; Index++) {
    EFI_PEI_PPI_DESCRIPTOR *Entry = Private->Ppis.Entries[Index];
    if (!CompareGuid(Entry->Guid, Guid)) {
      continue;
    }
    if (Instance != 0) {
      Instance--;
      continue;
    }
    if (PpiDescriptor != NULL) {
      *PpiDescriptor = Entry;
    }
    if (Ppi != NULL) {
      *Ppi = Entry->Ppi;
    }
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PeiNotifyPpi(CONST EFI_PEI_SERVICES **PeiServices,
                               CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList) {
  CorePrivateData *Private = CoreFromServices(PeiServices);
  if (Private == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  return RegisterNotifyWorker(Private, NotifyList, FALSE);
}
