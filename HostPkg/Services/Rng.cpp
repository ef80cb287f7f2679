/*
 * Offers the host's getrandom() as a random number protocol that supports the raw algorithm alone,
 * and removes it again at platform teardown.
 */
#include "Rng.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace host_services {

namespace {

EFI_STATUS EFIAPI GetInfo(EFI_RNG_PROTOCOL *This, UINTN *Size, EFI_RNG_ALGORITHM *List) {
  if (This == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  // Checked before List, so a caller can ask for the needed size with Size 0 and a null List.
  if (*Size < sizeof(EFI_RNG_ALGORITHM)) {
    *Size = sizeof(EFI_RNG_ALGORITHM);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (List == nullptr) return EFI_INVALID_PARAMETER;
  *List = gEfiRngAlgorithmRaw;
  *Size = sizeof(EFI_RNG_ALGORITHM);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetRng(EFI_RNG_PROTOCOL *This, EFI_RNG_ALGORITHM *Algorithm, UINTN Length, UINT8 *Value) {
  if (This == nullptr || Value == nullptr || Length == 0) return EFI_INVALID_PARAMETER;
  // A null algorithm means the default, which here is the raw one.
  if (Algorithm != nullptr && memcmp(Algorithm, &gEfiRngAlgorithmRaw, sizeof(EFI_GUID)) != 0)
    return EFI_UNSUPPORTED;
  UINTN Done = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues until Length bytes are there.
  while (Done < Length) {
    ssize_t Got = getrandom(Value + Done, Length - Done, 0);
    if (Got < 0 && errno == EINTR) continue;
    if (Got <= 0) return EFI_DEVICE_ERROR;
    Done += (UINTN)Got;
  }
  return EFI_SUCCESS;
}

EFI_RNG_PROTOCOL gRng = {GetInfo, GetRng};

}  // namespace

EFI_STATUS InstallRng(host::Platform &P) {
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status =
      P.BootServices()->InstallMultipleProtocolInterfaces(&Handle, &gEfiRngProtocolGuid, &gRng, nullptr);
  if (!EFI_ERROR(Status)) {
    // Handle is captured by value, as the local is gone by teardown.
    P.AtTeardown([&P, Handle]() {
      P.BootServices()->UninstallMultipleProtocolInterfaces(Handle, &gEfiRngProtocolGuid, &gRng, nullptr);
    });
  }
  return Status;
}

}  // namespace host_services
