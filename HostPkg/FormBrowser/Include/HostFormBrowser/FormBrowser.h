// A stand-in for the platform's setup form browser (host only, never a deliverable):
// EFI_FORM_BROWSER2_PROTOCOL and the browser's extension interface, drawing through
// the display engine's FormDisplayProtocol. See HostPkg/README.md for its contract.
#pragma once

#include <Protocol/FormBrowser2.h>
#include <Protocol/FormDisplay.h>
#include <Uefi.h>

#include <memory>

// The event group of the forms' refresh event: signalling any event of the group has the
// display hand the form shown back, and the browser shows it again.
inline EFI_GUID gHostFormRefreshGroupGuid = {
    0x3C5E7A91, 0x2B4D, 0x4F68, {0x9A, 0x1C, 0x5E, 0x7F, 0x80, 0x92, 0xA3, 0xB4}};

namespace host_form_browser {

struct BrowserState;

class FormBrowser {
 public:
  explicit FormBrowser(EFI_BOOT_SERVICES *Bs);
  ~FormBrowser();
  FormBrowser(const FormBrowser &) = delete;
  FormBrowser &operator=(const FormBrowser &) = delete;

  // Installs both interfaces on *Handle (a new handle when null).
  EFI_STATUS Install(EFI_HANDLE *Handle);

  EFI_FORM_BROWSER2_PROTOCOL *Protocol();
  FormBrowserExtensionProtocol *Extension();
  // TRUE once a submitted change of a question flagged reset-required was saved.
  bool ResetRequired() const;

 private:
  std::unique_ptr<BrowserState> State_;
  EFI_HANDLE Handle_ = nullptr;
};

}  // namespace host_form_browser
