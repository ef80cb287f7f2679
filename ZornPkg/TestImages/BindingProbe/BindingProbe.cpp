// Installs a driver binding on its own image handle and stays resident. Supported
// never claims a controller; it counts its calls in the volatile variable
// "BindingProbeSupported" (a UINT32) under the GUID below, so the caller can see that
// the driver was offered controllers.
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/DriverBinding.h>

namespace {

EFI_GUID kProbeVariableGuid = {0x3C1E6B52, 0x8D47, 0x4F0A, {0x9E, 0x21, 0x5B, 0x7C, 0x0D, 0x93, 0xA4, 0x16}};

EFI_RUNTIME_SERVICES *mRuntime = nullptr;
UINT32 mSupportedCalls = 0;

EFI_STATUS EFIAPI ProbeSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  mSupportedCalls++;
  mRuntime->SetVariable((CHAR16 *)u"BindingProbeSupported", &kProbeVariableGuid,
                        EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                        sizeof(mSupportedCalls), &mSupportedCalls);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ProbeStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                             EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ProbeStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                            EFI_HANDLE *ChildHandleBuffer) {
  return EFI_SUCCESS;
}

EFI_DRIVER_BINDING_PROTOCOL mBinding = {ProbeSupported, ProbeStart, ProbeStop, 0x10, nullptr, nullptr};

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  mRuntime = SystemTable->RuntimeServices;
  mBinding.ImageHandle = ImageHandle;
  mBinding.DriverBindingHandle = ImageHandle;
  EFI_HANDLE Handle = ImageHandle;
  return gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDriverBindingProtocolGuid, &mBinding, nullptr);
}
