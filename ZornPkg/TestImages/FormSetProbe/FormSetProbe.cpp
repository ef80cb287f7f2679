// Shows the form set named by the load option (a GUID in text form) from every package
// list of the HII database with SendForm, and prints SendForm's status and the action
// request on the debug port. Returns SendForm's status.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/FormBrowser2.h>
#include <Protocol/LoadedImage.h>

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = UefiBootServicesTableLibConstructor(ImageHandle, SystemTable);
  if (!EFI_ERROR(Status)) Status = UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  UefiHiiServicesLibConstructor(ImageHandle, SystemTable);

  // The last word of the load options is the form set's GUID.
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded);
  if (EFI_ERROR(Status) || Loaded->LoadOptions == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Chars = Loaded->LoadOptionsSize / sizeof(CHAR16);
  CONST CHAR16 *Options = static_cast<CONST CHAR16 *>(Loaded->LoadOptions);
  while (Chars > 0 && (Options[Chars - 1] == 0 || Options[Chars - 1] == u' ')) Chars--;
  UINTN Start = Chars;
  while (Start > 0 && Options[Start - 1] != u' ') Start--;
  CHAR16 Text[37];
  if (Chars - Start != 36) return EFI_INVALID_PARAMETER;
  MemCopy(Text, Options + Start, 36 * sizeof(CHAR16));
  Text[36] = 0;
  EFI_GUID FormSet;
  if (EFI_ERROR(TextToGuid(Text, &FormSet))) return EFI_INVALID_PARAMETER;

  EFI_FORM_BROWSER2_PROTOCOL *Browser = nullptr;
  Status = gBS->LocateProtocol(&gEfiFormBrowser2ProtocolGuid, nullptr, (VOID **)&Browser);
  if (EFI_ERROR(Status)) return Status;
  zorn::PoolPtr<EFI_HII_HANDLE> Handles(HiiHandleList());
  if (!Handles) return EFI_NOT_FOUND;
  UINTN Count = 0;
  while (Handles.get()[Count] != nullptr) Count++;
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  Status = Browser->SendForm(Browser, Handles.get(), Count, &FormSet, 0, nullptr, &Request);
  DEBUG((DEBUG_INFO, "FormSetProbe: SendForm %r, action request %d\n", Status, (INT32)Request));
  return Status;
}
