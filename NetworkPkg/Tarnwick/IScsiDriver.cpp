// The driver's load and unload, and its two bindings.
#include "IScsiDriver.h"

#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/Tcp4.h>
#include <Protocol/Tcp6.h>

#include "IScsiAttempt.h"
#include "IScsiForm.h"
#include "IScsiLibRoutines.h"

namespace {

// Loads and unloads the iSCSI driver and forwards its IPv4 and IPv6 bindings to shared routines
// that take the IP version. The entry installs the bindings and the initiator name, creates the
// driver-wide record, notes which attempt variables exist, and then builds the form, the attempt
// slots and the keywords. A failure part way removes what was installed so far and puts the
// variables back. Unload disconnects the managed controllers before it frees the form and removes
// the protocols.
CONST CHAR16 kInitialAttemptOrder[] = u"InitialAttemptOrder";

EFI_STATUS EFIAPI Ip4Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                               EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  return IScsiDriverSupported(This, Controller, Remaining, 4);
}
EFI_STATUS EFIAPI Ip6Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                               EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  return IScsiDriverSupported(This, Controller, Remaining, 6);
}
// A controller that is already started is reported as success, here and in Ip6Start.
EFI_STATUS EFIAPI Ip4Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                           EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_STATUS Status = IScsiDriverStart(This, Controller, 4);
  return Status == EFI_ALREADY_STARTED ? EFI_SUCCESS : Status;
}
EFI_STATUS EFIAPI Ip6Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                           EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_STATUS Status = IScsiDriverStart(This, Controller, 6);
  return Status == EFI_ALREADY_STARTED ? EFI_SUCCESS : Status;
}
EFI_STATUS EFIAPI Ip4Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Count,
                          EFI_HANDLE *Children) {
  return IScsiDriverStop(This, Controller, Count, Children, 4);
}
EFI_STATUS EFIAPI Ip6Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Count,
                          EFI_HANDLE *Children) {
  return IScsiDriverStop(This, Controller, Count, Children, 6);
}

// Placeholder getter: it ignores its arguments, writes no data and returns an error, as does the
// setter below.
EFI_STATUS EFIAPI AuthInfoGet(EFI_AUTHENTICATION_INFO_PROTOCOL *, EFI_HANDLE, VOID **) {
  return EFI_DEVICE_ERROR;
}
EFI_STATUS EFIAPI AuthInfoSet(EFI_AUTHENTICATION_INFO_PROTOCOL *, EFI_HANDLE, VOID *) {
  return EFI_UNSUPPORTED;
}

// Whether this image installed the authentication-info stub (another image may offer
// the interface; then there is nothing of ours to remove at unload).
BOOLEAN gStubInstalled = FALSE;

// What the attempt variables were before the entry made the default slots: a failed
// entry puts them back exactly.
struct AttemptSnapshot {
  // Indexed by attempt number, which starts at 1; element 0 stays FALSE and unused.
  BOOLEAN Existed[kIScsiMaxAttempts + 1];
  UINT8 *InitialOrder;  // pool, null when the variable was absent
  UINTN InitialOrderSize;
};

// Formats into a buffer of the driver-wide record, for example "Attempt 3". The next call
// overwrites the text, and mPrivate must exist, so this works only between IScsiPrivateInit and
// the freeing of that record.
CHAR16 *AttemptName(UINT8 Index) {
  WideFormat(mPrivate->PortString, sizeof(mPrivate->PortString), u"Attempt %d", (UINTN)Index);
  return mPrivate->PortString;
}

// Asks with size 0: EFI_BUFFER_TOO_SMALL means the variable has data. Any other result, errors
// included, counts as absent.
BOOLEAN AttemptExists(UINT8 Index) {
  UINTN Size = 0;
  return gRT->GetVariable(AttemptName(Index), &gEfiIScsiInitiatorNameProtocolGuid, nullptr, &Size, nullptr) ==
         EFI_BUFFER_TOO_SMALL;
}

// Must run before IScsiCreateAttempts, or the new slots would look as if they had been there
// before. The order buffer it stores belongs to the caller.
VOID TakeSnapshot(AttemptSnapshot *Snapshot) {
  MemClear(Snapshot, sizeof(*Snapshot));
  for (UINT8 Index = 1; Index <= kIScsiMaxAttempts; Index++) Snapshot->Existed[Index] = AttemptExists(Index);
  Snapshot->InitialOrder = IScsiReadOrderVariable(kInitialAttemptOrder, &Snapshot->InitialOrderSize);
}

// Deletes the slots this load created and gives "InitialAttemptOrder" its old value
// (or removes it), so that the next load creates the slots again. Slots that existed
// before, configured or not, are never touched.
VOID RestoreSnapshot(AttemptSnapshot *Snapshot) {
  for (UINT8 Index = 1; Index <= kIScsiMaxAttempts; Index++) {
    if (Snapshot->Existed[Index] || !AttemptExists(Index)) continue;
    // Size 0 deletes the variable.
    gRT->SetVariable(AttemptName(Index), &gEfiIScsiInitiatorNameProtocolGuid, 0, 0, nullptr);
  }
  UINTN Size = 0;
  zorn::PoolPtr<UINT8[]> Now(IScsiReadOrderVariable(kInitialAttemptOrder, &Size));
  // Same needs both values absent or both present, equal sizes and equal bytes. The Size == 0 test
  // keeps null pointers away from MemCompare, and an unchanged value is not written again.
  BOOLEAN Same = (Now.get() == nullptr) == (Snapshot->InitialOrder == nullptr) &&
                 Size == Snapshot->InitialOrderSize &&
                 (Size == 0 || MemCompare(Now.get(), Snapshot->InitialOrder, Size) == 0);
  if (!Same) {
    // If the variable was absent before, attributes 0 and size 0 delete it; otherwise the old
    // bytes are written back.
    gRT->SetVariable(const_cast<CHAR16 *>(kInitialAttemptOrder), &gIScsiConfigGuid,
                     Snapshot->InitialOrder == nullptr ? 0 : kIScsiVariableAttributes,
                     Snapshot->InitialOrder == nullptr ? 0 : Snapshot->InitialOrderSize,
                     Snapshot->InitialOrder);
  }
}

// The flags say how far the entry got: Name for the initiator name, Ip6 for the second binding.
// The IPv4 binding goes in first, so it is removed on each call, and last.
VOID UninstallBindings(EFI_HANDLE ImageHandle, BOOLEAN Ip6, BOOLEAN Name) {
  if (Name)
    gBS->UninstallMultipleProtocolInterfaces(ImageHandle, &gEfiIScsiInitiatorNameProtocolGuid,
                                             &gIScsiInitiatorName, nullptr);
  if (Ip6)
    UninstallDriverModelProtocols(&gIScsiIp6DriverBinding, &gIScsiComponentName, &gIScsiComponentName2);
  UninstallDriverModelProtocols(&gIScsiIp4DriverBinding, &gIScsiComponentName, &gIScsiComponentName2);
}

}  // namespace

// Both handles start out null. IScsiFormInit and the unload use DriverBindingHandle, so they must
// come after the install calls in the entry.
EFI_DRIVER_BINDING_PROTOCOL gIScsiIp4DriverBinding = {Ip4Supported,        Ip4Start, Ip4Stop,
                                                      kIScsiDriverVersion, nullptr,  nullptr};
EFI_DRIVER_BINDING_PROTOCOL gIScsiIp6DriverBinding = {Ip6Supported,        Ip6Start, Ip6Stop,
                                                      kIScsiDriverVersion, nullptr,  nullptr};
EFI_AUTHENTICATION_INFO_PROTOCOL gIScsiAuthenticationInfo = {AuthInfoGet, AuthInfoSet};

// Each failure after the first install undoes the steps before it, so a new step needs its own
// undo on the later error paths.
EFI_STATUS IScsiDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = IScsiLibraryStartup(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (!EFI_ERROR(
          gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded))))
    Loaded->Unload = IScsiDriverUnload;

  // One copy of the driver runs at a time.
  VOID *Running = nullptr;
  // The initiator name protocol marks a running copy. The search has to come before this image
  // installs its own, which it would otherwise find.
  if (!EFI_ERROR(gBS->LocateProtocol(&gEfiIScsiInitiatorNameProtocolGuid, nullptr, &Running)))
    return EFI_ACCESS_DENIED;

  Status = InstallDriverModelProtocols(ImageHandle, SystemTable, &gIScsiIp4DriverBinding, ImageHandle,
                                       &gIScsiComponentName, &gIScsiComponentName2);
  if (EFI_ERROR(Status)) return Status;
  // A handle can hold one instance of a protocol, and ImageHandle already carries the IPv4
  // binding, so null is passed to put this one on a handle of its own.
  Status = InstallDriverModelProtocols(ImageHandle, SystemTable, &gIScsiIp6DriverBinding, nullptr,
                                       &gIScsiComponentName, &gIScsiComponentName2);
  if (EFI_ERROR(Status)) {
    UninstallBindings(ImageHandle, FALSE, FALSE);
    return Status;
  }
  EFI_HANDLE Handle = ImageHandle;
  Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiIScsiInitiatorNameProtocolGuid,
                                                  &gIScsiInitiatorName, nullptr);
  if (EFI_ERROR(Status)) {
    UninstallBindings(ImageHandle, TRUE, FALSE);
    return Status;
  }
  Status = IScsiPrivateInit(ImageHandle);
  if (EFI_ERROR(Status)) {
    UninstallBindings(ImageHandle, TRUE, TRUE);
    // Whatever the cause, a failed init is reported as EFI_OUT_OF_RESOURCES.
    return EFI_OUT_OF_RESOURCES;
  }

  AttemptSnapshot Snapshot;
  // Placed after IScsiPrivateInit, whose record holds the name buffer, and before the slots are
  // created.
  TakeSnapshot(&Snapshot);
  // Takes ownership of the order buffer so that it is freed on each way out; RestoreSnapshot still
  // reads it through the raw pointer.
  zorn::PoolPtr<UINT8[]> SnapshotOrder(Snapshot.InitialOrder);
  Status = IScsiFormInit(gIScsiIp4DriverBinding.DriverBindingHandle);
  if (EFI_ERROR(Status)) {
    Status = EFI_OUT_OF_RESOURCES;
  } else {
    Status = IScsiCreateAttempts(kIScsiMaxAttempts);
    // Keywords are built after the slots exist. A failure of IScsiCreateAttempts keeps its own
    // status, while form and keyword failures become EFI_OUT_OF_RESOURCES.
    if (!EFI_ERROR(Status) && EFI_ERROR(IScsiFormBuildKeywords())) Status = EFI_OUT_OF_RESOURCES;
  }
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "IScsiDriverEntry: %r: the driver is not loaded\n", Status));
    // Has to come before IScsiFormUnload: the variable names are formatted in the driver-wide
    // record which that call frees.
    RestoreSnapshot(&Snapshot);
    IScsiFormUnload();  // frees the driver-wide record too
    UninstallBindings(ImageHandle, TRUE, TRUE);
    return Status;
  }

  VOID *AuthInfo = nullptr;
  // The stub goes in only when no image offers the interface. A failed install does not fail the
  // load; it just leaves gStubInstalled FALSE.
  if (gBS->LocateProtocol(&gEfiAuthenticationInfoProtocolGuid, nullptr, &AuthInfo) == EFI_NOT_FOUND) {
    Handle = ImageHandle;
    gStubInstalled = !EFI_ERROR(gBS->InstallMultipleProtocolInterfaces(
        &Handle, &gEfiAuthenticationInfoProtocolGuid, &gIScsiAuthenticationInfo, nullptr));
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IScsiDriverUnload(EFI_HANDLE ImageHandle) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;
  // The handle buffer comes from pool and belongs to the caller; the owner frees it on the early
  // returns too.
  zorn::PoolPtr<EFI_HANDLE[]> Owned(Handles);
  struct Binding {
    EFI_DRIVER_BINDING_PROTOCOL *Protocol;
    EFI_GUID *Tcp;
  } Bindings[] = {{&gIScsiIp4DriverBinding, &gEfiTcp4ProtocolGuid},
                  {&gIScsiIp6DriverBinding, &gEfiTcp6ProtocolGuid}};
  // Each binding is paired with its TCP protocol, so a controller managed over both IP versions is
  // disconnected once for each.
  for (const Binding &B : Bindings) {
    for (UINTN I = 0; I < Count; I++) {
      // An error here means this binding does not manage the handle, so it is skipped.
      if (EFI_ERROR(IScsiHandleIsManaged(Handles[I], B.Protocol->DriverBindingHandle, B.Tcp))) continue;
      Status = gBS->DisconnectController(Handles[I], B.Protocol->DriverBindingHandle, nullptr);
      // Stops before anything is freed, so the driver stays loaded with its records; controllers
      // disconnected earlier in the loop are not reconnected.
      if (EFI_ERROR(Status)) return Status;
    }
  }
  IScsiFormUnload();
  // The stub is removed only when this image installed it: an unload that ended here
  // would leave bindings whose records are gone.
  if (gStubInstalled) {
    Status = gBS->UninstallMultipleProtocolInterfaces(ImageHandle, &gEfiAuthenticationInfoProtocolGuid,
                                                      &gIScsiAuthenticationInfo, nullptr);
    if (EFI_ERROR(Status)) return Status;
    gStubInstalled = FALSE;
  }
  IScsiFreeControllerNames();
  // Both flags are TRUE because a completed entry has installed both bindings and the name.
  UninstallBindings(ImageHandle, TRUE, TRUE);
  return EFI_SUCCESS;
}
