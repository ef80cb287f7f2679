// The network controllers the probe images work on: the first one, and every one
// connected again (which starts the iSCSI driver on each).
#pragma once

#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SimpleNetwork.h>

namespace tarnwick_probe {

inline EFI_HANDLE FirstNic() {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(
          gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleNetworkProtocolGuid, nullptr, &Count, &Handles)))
    return nullptr;
  zorn::PoolPtr<EFI_HANDLE[]> Owned(Handles);
  return Count == 0 ? nullptr : Handles[0];
}

inline VOID ConnectEveryNic() {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(
          gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleNetworkProtocolGuid, nullptr, &Count, &Handles)))
    return;
  zorn::PoolPtr<EFI_HANDLE[]> Owned(Handles);
  for (UINTN I = 0; I < Count; I++) gBS->ConnectController(Handles[I], nullptr, nullptr, TRUE);
}

}  // namespace tarnwick_probe
