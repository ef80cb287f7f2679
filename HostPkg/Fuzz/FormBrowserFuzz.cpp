// Arbitrary forms packages shown by the stand-in form browser: the package is registered
// as it is (its header's length set to the input's size, so the database keeps it) and
// opened with SendForm through a display that leaves at once. A package the browser
// refuses must give EFI_INVALID_PARAMETER without any form drawn; every opcode a drawn
// read of the browser past its copy of the package is a sanitizer report.
#include <HostDevices/HiiServices.h>
#include <HostFormBrowser/FormBrowser.h>

#include <cstring>
#include <vector>

#include "FakeBootServices.h"
#include "FakeMachine.h"
#include "FuzzCheck.h"

namespace {

struct Display {
  static inline size_t Shown = 0;
  static inline unsigned Sum = 0;
  static EFI_STATUS EFIAPI ShowForm(FormDisplayForm *Form, FormDisplayUserInput *Input) {
    Shown++;
    // Every byte of every statement shown is read, as a display engine would.
    for (LIST_ENTRY *L = Form->Items.ForwardLink; L != &Form->Items; L = L->ForwardLink) {
      auto *S = reinterpret_cast<FormDisplayStatement *>(reinterpret_cast<uint8_t *>(L) -
                                                         OFFSET_OF(FormDisplayStatement, Link));
      const uint8_t *Op = reinterpret_cast<const uint8_t *>(S->OpCode);
      for (size_t I = 0; I < (Op[1] & 0x7FU); I++) Sum += Op[I];
    }
    Input->Request = ActionExit;
    return EFI_SUCCESS;
  }
  static VOID EFIAPI EndDisplay() {}
  static UINTN EFIAPI ConfirmSave() { return ActionDiscard; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size > 0xFFFF) return 0;
  zorn_test::FakeMachine Machine;
  zorn_test::FakeBootServices Services;
  host_devices::HiiServices Hii{&Services.BootServices};
  host_form_browser::FormBrowser Browser{&Services.BootServices};
  EFI_HANDLE Handle = Services.NewHandle();
  Services.InstallProtocol(Handle, gEfiHiiDatabaseProtocolGuid, Hii.Database());
  FormDisplayProtocol Protocol = {Display::ShowForm, Display::EndDisplay, Display::ConfirmSave};
  Services.InstallProtocol(Services.NewHandle(), gFormDisplayProtocolGuid, &Protocol);
  Browser.Install(nullptr);

  // The list: header, one forms package holding the input, the end package.
  std::vector<uint8_t> List(20, 0);
  uint32_t Header = static_cast<uint32_t>(4 + Size) | (EFI_HII_PACKAGE_FORMS << 24);
  List.insert(List.end(), reinterpret_cast<uint8_t *>(&Header), reinterpret_cast<uint8_t *>(&Header) + 4);
  List.insert(List.end(), Data, Data + Size);
  List.insert(List.end(), {4, 0, 0, EFI_HII_PACKAGE_END});
  uint32_t Length = static_cast<uint32_t>(List.size());
  std::memcpy(List.data() + 16, &Length, 4);
  EFI_HII_HANDLE HiiHandle = nullptr;
  if (EFI_ERROR(Hii.Database()->NewPackageList(
          Hii.Database(), reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data()), nullptr, &HiiHandle)))
    return 0;

  Display::Shown = 0;
  EFI_BROWSER_ACTION_REQUEST Request = 0;
  EFI_STATUS Status =
      Browser.Protocol()->SendForm(Browser.Protocol(), &HiiHandle, 1, nullptr, 0, nullptr, &Request);
  if (Status == EFI_INVALID_PARAMETER)
    FuzzCheck(Display::Shown == 0, "FormBrowserFuzz", "a refused package was drawn");
  Hii.Database()->RemovePackageList(Hii.Database(), HiiHandle);
  return 0;
}
