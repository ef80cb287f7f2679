// Driver and controller names through the component-name interfaces.
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>

#include "Nesslin.h"

namespace nesslin {

// Asks a driver for its own name or a controller's name in a language it supports. Both name
// functions first come here for the interface and the best language, then call the driver with
// them. The older protocol is handled through the version 2 type, as the two share a member layout
// and differ in their language codes. The language string is pool memory that the caller frees.
EFI_STATUS ComponentNameAndLanguage(EFI_GUID *ProtocolGuid, EFI_HANDLE DriverHandle,
                                    EFI_COMPONENT_NAME2_PROTOCOL **Interface, CHAR8 **Language) {
  EFI_COMPONENT_NAME2_PROTOCOL *Name = NULL;
  EFI_STATUS Status = gBS->OpenProtocol(DriverHandle, ProtocolGuid, reinterpret_cast<VOID **>(&Name), NULL,
                                        NULL, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  if (Name == NULL || Name->SupportedLanguages == NULL) return EFI_UNSUPPORTED;
  // The older interface speaks ISO 639-2 ("Lang"), version 2 RFC 4646 ("PlatformLang").
  BOOLEAN Iso639 = CompareGuid(ProtocolGuid, &gEfiComponentNameProtocolGuid);
  zorn::PoolPtr<CHAR8[]> Variable;
  ReadVariableAlloc(Iso639 ? u"Lang" : u"PlatformLang", &gEfiGlobalVariableGuid,
                    reinterpret_cast<VOID **>(Variable.out()), NULL);
  // The user's language is tried before the default; without the variable an empty string takes
  // its place. The typed NULL ends the variable argument list at full pointer width.
  CHAR8 *Best = PickBestLanguage(Name->SupportedLanguages, Iso639, Variable ? Variable.get() : "",
                                 Iso639 ? "eng" : "en-US", static_cast<CONST CHAR8 *>(NULL));
  if (Best == NULL) return EFI_UNSUPPORTED;
  *Interface = Name;
  *Language = Best;
  return EFI_SUCCESS;
}

EFI_STATUS DriverDisplayName(EFI_GUID *ProtocolGuid, EFI_HANDLE DriverHandle, CHAR16 **Name) {
  EFI_COMPONENT_NAME2_PROTOCOL *Interface = NULL;
  zorn::PoolPtr<CHAR8[]> Language;
  EFI_STATUS Status = ComponentNameAndLanguage(ProtocolGuid, DriverHandle, &Interface, Language.out());
  if (EFI_ERROR(Status)) return Status;
  // Language is freed on return, while the name written to Name remains the driver's and must not
  // be freed.
  return Interface->GetDriverName(Interface, Language.get(), Name);
}

EFI_STATUS ControllerDisplayName(EFI_GUID *ProtocolGuid, EFI_HANDLE DriverHandle, EFI_HANDLE Controller,
                                 EFI_HANDLE Child, CHAR16 **Name) {
  EFI_COMPONENT_NAME2_PROTOCOL *Interface = NULL;
  zorn::PoolPtr<CHAR8[]> Language;
  EFI_STATUS Status = ComponentNameAndLanguage(ProtocolGuid, DriverHandle, &Interface, Language.out());
  if (EFI_ERROR(Status)) return Status;
  // A NULL Child asks for the name of the controller itself.
  return Interface->GetControllerName(Interface, Controller, Child, Language.get(), Name);
}

}  // namespace nesslin
