// Locates the HII protocols into globals for the HII library and its users.
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>

extern "C" {

// Null until the constructor has run, and null afterwards for a protocol that the platform does
// not offer.
EFI_HII_DATABASE_PROTOCOL *gHiiDatabase = NULL;
EFI_HII_STRING_PROTOCOL *gHiiString = NULL;
EFI_HII_CONFIG_ROUTING_PROTOCOL *gHiiConfigRouting = NULL;

}  // extern "C"

namespace {

// Turns a failed lookup into NULL, so the caller can store the result without looking at a status.
template <typename T>
T *Locate(EFI_BOOT_SERVICES *BootServices, EFI_GUID *Guid) {
  VOID *Interface = NULL;
  if (EFI_ERROR(BootServices->LocateProtocol(Guid, NULL, &Interface))) {
    return NULL;
  }
  return static_cast<T *>(Interface);
}

}  // namespace

// Succeeds even when a protocol is absent, so an image linked with this library still starts; code
// using the globals has to check them for NULL. Each run overwrites all three, so a second run
// drops pointers from the first.
extern "C" EFI_STATUS EFIAPI UefiHiiServicesLibConstructor(EFI_HANDLE ImageHandle,
                                                           EFI_SYSTEM_TABLE *SystemTable) {
  ASSERT(SystemTable != NULL && SystemTable->BootServices != NULL);
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  gHiiDatabase = Locate<EFI_HII_DATABASE_PROTOCOL>(BootServices, &gEfiHiiDatabaseProtocolGuid);
  gHiiString = Locate<EFI_HII_STRING_PROTOCOL>(BootServices, &gEfiHiiStringProtocolGuid);
  gHiiConfigRouting =
      Locate<EFI_HII_CONFIG_ROUTING_PROTOCOL>(BootServices, &gEfiHiiConfigRoutingProtocolGuid);
  return EFI_SUCCESS;
}
