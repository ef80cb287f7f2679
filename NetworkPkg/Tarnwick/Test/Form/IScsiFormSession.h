// The configuration form in process: the host platform with its HII services and keyword
// handler, the stand-in form browser with a scripted display, the attempt slots, one or
// more controllers, and every pop-up text recorded.
#pragma once

#include <HostDevices/MachineDevices.h>
#include <HostFormBrowser/FormBrowser.h>
#include <HostFormBrowser/ShownForm.h>
#include <Library/HiiLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Protocol/FormDisplay.h>
#include <Protocol/HiiConfigKeyword.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../TarnwickFixture.h"
#include "IScsiConfigForms.h"
#include "IScsiForm.h"
#include "IScsiFormInternal.h"

namespace tarnwick_form_test {

using Shown = host_form_browser::ShownForm;

using Step = std::function<bool(const Shown &, FormDisplayUserInput *)>;

class FormSession {
 public:
  // Nics: the MAC address of each controller to register (index 1, 2, ...).
  explicit FormSession(std::vector<std::vector<uint8_t>> Nics = {{0x0A, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
                       bool WithName = true);
  ~FormSession();

  // Runs the form set from form 1 with the steps; every step must be used.
  EFI_STATUS Run(std::vector<Step> Steps);
  // Keywords through the platform's keyword handler: "KEYWORD=VALUE" text in, status out.
  EFI_STATUS SetKeyword(const std::string &Keyword, const std::u16string &Text);
  EFI_STATUS SetKeywordNumber(const std::string &Keyword, uint64_t Value, unsigned Width);
  // The value of a keyword as text (strings) or number; the status of GetData.
  EFI_STATUS GetKeyword(const std::string &Keyword, std::u16string *Text, uint64_t *Number = nullptr,
                        bool *ReadOnly = nullptr);
  // A configuration of Blocks (offset, bytes) routed to the form's RouteConfig.
  EFI_STATUS Route(const std::vector<std::pair<size_t, std::vector<uint8_t>>> &Blocks);
  // The whole buffer through the form's ExtractConfig.
  EFI_STATUS Extract(IScsiConfigIfrNvData *Data);

  std::vector<uint8_t> Variable(const std::u16string &Name, const EFI_GUID &Guid);
  IScsiAttemptRecord Attempt(uint8_t Index);  // the stored record (zeros when absent)
  std::vector<uint8_t> Order() { return Variable(u"AttemptOrder", gIScsiConfigGuid); }

  // Steps.
  static Step Pick(const std::string &Prompt);
  static Step PickId(uint16_t Id);
  static Step TypeText(uint16_t Id, const std::u16string &Text);
  static Step SetNumber(uint16_t Id, uint64_t Value, uint8_t Type);
  static Step Leave();
  // Checks the shown form, then does Next.
  static Step Expect(std::function<void(const Shown &)> Check, Step Next);

  std::vector<Shown> Displays;
  std::vector<Step> Script;
  size_t Next = 0;
  std::vector<std::u16string> Popups;
  tarnwick_test::TarnwickPlatform Platform;
  std::vector<std::unique_ptr<tarnwick_test::FakeNic>> Nics;

 private:
  host_devices::MachineDevices Devices;
  std::unique_ptr<host_form_browser::FormBrowser> Browser;
  FormDisplayProtocol Display{};
  EFI_HANDLE DisplayHandle = nullptr;
};

std::u16string U16(const std::string &Text);
std::string U8(const std::u16string &Text);
std::u16string FieldText(const CHAR16 *Field, size_t Chars);

}  // namespace tarnwick_form_test
