// Simple network lookup, media detection and IPv6 address tests.
#include <Library/BaseMemoryLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/NetLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// Reads the media state of an interface that is initialised now.
VOID ReadMediaAfterInitialize(EFI_SIMPLE_NETWORK_PROTOCOL *Snp, BOOLEAN *MediaPresent) {
  *MediaPresent = Snp->Mode->MediaPresent;
}

// An initialised interface: note the receive filters, take it down and up again, read
// the media state and restore the filters.
EFI_STATUS ReinitializeAndRestore(EFI_SIMPLE_NETWORK_PROTOCOL *Snp, BOOLEAN *MediaPresent) {
  // Mode is the driver's live record, and taking the interface down may change it, so the filter
  // settings are copied out before the shutdown.
  EFI_SIMPLE_NETWORK_MODE *Mode = Snp->Mode;
  UINT32 Setting = Mode->ReceiveFilterSetting;
  UINT32 Mask = Mode->ReceiveFilterMask;
  UINT32 MCastCount = Mode->MCastFilterCount;
  // The mode record holds at most MAX_MCAST_FILTER_CNT entries; a larger count
  // would read past it.
  if (MCastCount > MAX_MCAST_FILTER_CNT) {
    return EFI_DEVICE_ERROR;
  }
  EFI_MAC_ADDRESS *MCastFilter = NULL;
  if (MCastCount != 0) {
    // The address list needs its own copy for the same reason: the array inside Mode may no longer
    // hold it when the filters are restored.
    MCastFilter = static_cast<EFI_MAC_ADDRESS *>(
        PoolAllocateCopy(MCastCount * sizeof(EFI_MAC_ADDRESS), Mode->MCastFilter));
    // clang-format off
    ASSERT (MCastFilter != ((void *) 0));
    // clang-format on
    if (MCastFilter == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  // With no multicast addresses to restore, the driver is asked to reset its list instead of being
  // given one.
  BOOLEAN ResetMCastFilter = MCastCount == 0 ? TRUE : FALSE;

  // The order follows the interface's states: initialised, started, stopped and back up. The first
  // error skips all later steps and is returned, with *MediaPresent left unwritten unless only the
  // filter restore failed.
  EFI_STATUS Status = Snp->Shutdown(Snp);
  if (!EFI_ERROR(Status)) {
    Status = Snp->Stop(Snp);
  }
  if (!EFI_ERROR(Status)) {
    Status = Snp->Start(Snp);
  }
  if (!EFI_ERROR(Status)) {
    Status = Snp->Initialize(Snp, 0, 0);
  }
  if (!EFI_ERROR(Status)) {
    ReadMediaAfterInitialize(Snp, MediaPresent);
    // The second argument enables filters and the third disables them. The exclusive or gives the
    // supported bits that were off: with Mask 0x1F and Setting 0x05, 0x1A is disabled.
    Status = Snp->ReceiveFilters(Snp, Setting, Setting ^ Mask, ResetMCastFilter, MCastCount, MCastFilter);
  }
  if (MCastFilter != NULL) {
    PoolFree(MCastFilter);
  }
  return Status;
}

}  // namespace

extern "C" {

// Tries the handle itself first, then its device path, which is how a child device finds the
// interface of the adapter beneath it. A null Snp is allowed when only the handle is wanted.
EFI_HANDLE EFIAPI LocateSnpForHandle(EFI_HANDLE Controller, EFI_SIMPLE_NETWORK_PROTOCOL **Snp OPTIONAL) {
  VOID *Interface = NULL;
  EFI_HANDLE Handle = Controller;
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, &Interface))) {
    EFI_DEVICE_PATH_PROTOCOL *DevicePath = GetHandleDevicePath(Controller);
    if (DevicePath == NULL) {
      return NULL;
    }
    Handle = NULL;
    // Picks the handle whose path is the longest leading part of this one. The call moves
    // DevicePath on to the unmatched remainder, which is harmless because only the local pointer
    // changes.
    if (EFI_ERROR(gBS->LocateDevicePath(&gEfiSimpleNetworkProtocolGuid, &DevicePath, &Handle))) {
      return NULL;
    }
    if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiSimpleNetworkProtocolGuid, &Interface))) {
      return NULL;
    }
  }
  if (Snp != NULL) {
    *Snp = static_cast<EFI_SIMPLE_NETWORK_PROTOCOL *>(Interface);
  }
  return Handle;
}

EFI_STATUS EFIAPI DetectMediaThroughSnp(EFI_HANDLE Controller, BOOLEAN *MediaPresent) {
  ASSERT(MediaPresent != NULL);
  if (MediaPresent == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = NULL;
  if (LocateSnpForHandle(Controller, &Snp) == NULL || Snp == NULL || Snp->Mode == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SIMPLE_NETWORK_MODE *Mode = Snp->Mode;
  if (!Mode->MediaPresentSupported) {
    return EFI_UNSUPPORTED;
  }
  UINT32 InterruptStatus = 0;
  // The interrupt bits are not used. The call is made because it gives the driver the chance to
  // refresh Mode->MediaPresent, which is read next.
  EFI_STATUS Status = Snp->GetStatus(Snp, &InterruptStatus, NULL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Mode->MediaPresent) {
    *MediaPresent = TRUE;
    return EFI_SUCCESS;
  }
  // A negative answer may be stale, as drivers can sense the link during Initialize. Each state
  // therefore gets its own way of initialising again and returning to where it was.
  switch (Mode->State) {
    case EfiSimpleNetworkInitialized:
      return ReinitializeAndRestore(Snp, MediaPresent);
    case EfiSimpleNetworkStarted:
      // Shutdown takes an initialised interface back to started, the state it was found in. Any
      // Initialize error is reported as EFI_DEVICE_ERROR.
      if (EFI_ERROR(Snp->Initialize(Snp, 0, 0))) {
        return EFI_DEVICE_ERROR;
      }
      ReadMediaAfterInitialize(Snp, MediaPresent);
      Snp->Shutdown(Snp);
      return EFI_SUCCESS;
    case EfiSimpleNetworkStopped:
      Status = Snp->Start(Snp);
      if (EFI_ERROR(Status)) {
        Snp->Stop(Snp);
        return Status;
      }
      // Start has succeeded by now, so both outcomes go on to the Stop below; Shutdown is needed
      // only if Initialize worked.
      if (EFI_ERROR(Snp->Initialize(Snp, 0, 0))) {
        Status = EFI_DEVICE_ERROR;
      } else {
        ReadMediaAfterInitialize(Snp, MediaPresent);
        Snp->Shutdown(Snp);
        Status = EFI_SUCCESS;
      }
      Snp->Stop(Snp);
      return Status;
    default:
      return EFI_DEVICE_ERROR;
  }
}

// *MediaState is set to EFI_SUCCESS before anything is asked and keeps that value on later errors,
// so callers must check the returned status before they trust it.
EFI_STATUS EFIAPI NetMediaPresentQuery(EFI_HANDLE Controller, UINT64 Timeout, EFI_STATUS *MediaState) {
  ASSERT(MediaState != NULL);
  if (MediaState == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *MediaState = EFI_SUCCESS;
  EFI_HANDLE SnpHandle = LocateSnpForHandle(Controller, NULL);
  if (SnpHandle == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  VOID *Interface = NULL;
  // The adapter's information is looked up on the handle that carries the network interface, which
  // may not be Controller itself.
  if (!EFI_ERROR(gBS->HandleProtocol(SnpHandle, &gEfiAdapterInformationProtocolGuid, &Interface))) {
    EFI_ADAPTER_INFORMATION_PROTOCOL *Aip = static_cast<EFI_ADAPTER_INFORMATION_PROTOCOL *>(Interface);
    VOID *Block = NULL;
    UINTN BlockSize = 0;
    EFI_STATUS Status = Aip->GetInformation(Aip, &gEfiAdapterInfoMediaStateGuid, &Block, &BlockSize);
    if (!EFI_ERROR(Status)) {
      // A block too small for the media-state record is a broken answer.
      if (Block == NULL || BlockSize < sizeof(EFI_ADAPTER_INFO_MEDIA_STATE)) {
        if (Block != NULL) {
          PoolFree(Block);
        }
        return EFI_DEVICE_ERROR;
      }
      *MediaState = static_cast<EFI_ADAPTER_INFO_MEDIA_STATE *>(Block)->MediaState;
      // GetInformation allocates the block and the caller frees it, so the state is copied out
      // first.
      PoolFree(Block);
      return EFI_SUCCESS;
    }
    if (Block != NULL) {
      PoolFree(Block);
    }
    // Only EFI_UNSUPPORTED, an adapter that does not report this kind of information, leads on to
    // the network interface; any other error is final.
    if (Status != EFI_UNSUPPORTED) {
      return Status;
    }
  }
  BOOLEAN MediaPresent = TRUE;
  // Takes Controller and repeats the lookup itself. If this interface cannot report media either,
  // its EFI_UNSUPPORTED goes back to the caller.
  EFI_STATUS Status = DetectMediaThroughSnp(Controller, &MediaPresent);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *MediaState = MediaPresent ? EFI_SUCCESS : EFI_NO_MEDIA;
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI Ip6AddressIsLinkLocal(CONST EFI_IPv6_ADDRESS *Ip6) {
  // clang-format off
  ASSERT (Ip6 != ((void *) 0));
  // clang-format on
  if (Ip6 == NULL) {
    return FALSE;
  }
  if (Ip6->Addr[0] != 0xFE || Ip6->Addr[1] != 0x80) {
    return FALSE;
  }
  // Bytes 2 to 7 must be zero as well, so the whole 64-bit prefix is compared: FE80::1 passes, but
  // FE80:0:0:1::1 fails at byte 7. The last eight bytes are not examined.
  for (UINTN Index = 2; Index < 8; Index++) {
    if (Ip6->Addr[Index] != 0) {
      return FALSE;
    }
  }
  return TRUE;
}

// A null pointer gives FALSE, so it is not taken for the unspecified address. All 16 bytes count:
// ::1 fails only at the last.
BOOLEAN EFIAPI Ip6AddressIsZero(CONST EFI_IPv6_ADDRESS *Ip6) {
  // clang-format off
  ASSERT (Ip6 != ((void *) 0));
  // clang-format on
  if (Ip6 == NULL) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < sizeof(Ip6->Addr); Index++) {
    if (Ip6->Addr[Index] != 0) {
      return FALSE;
    }
  }
  return TRUE;
}

}  // extern "C"
