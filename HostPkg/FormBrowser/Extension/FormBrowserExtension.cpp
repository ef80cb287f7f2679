// Sets the stand-in form browser up on every zorn-host platform; "--form-browser off"
// leaves it out (an image then finds no form browser, as on a platform without one).
#include <HostFormBrowser/FormBrowser.h>
#include <HostPlatform/Extension.h>
#include <HostPlatform/Platform.h>

namespace {

bool gEnabled = true;

host::ExtensionRegistrar gFormBrowser(
    {"form-browser",
     {{"form-browser", "on|off", "the stand-in setup form browser (on by default)",
       [](const std::string &Value, std::string &Error) {
         if (Value != "on" && Value != "off") {
           Error = "--form-browser takes on or off";
           return false;
         }
         gEnabled = Value == "on";
         return true;
       }}},
     [](host::Platform &P) -> EFI_STATUS {
       if (!gEnabled) return EFI_SUCCESS;
       // Images may hold the interfaces until the very end; the browser goes with the
       // platform.
       auto *Browser = new host_form_browser::FormBrowser(P.BootServices());
       EFI_STATUS Status = Browser->Install(nullptr);
       P.AtTeardown([Browser] { delete Browser; });
       return Status;
     }});

}  // namespace
