// The explorer in process on the host platform: one volume over a scratch directory, the
// stand-in form browser and a scripted display whose steps pick statements by their
// shown prompt, type names and leave, and that records every listing it was shown.
#pragma once

#include <HostDevices/MachineDevices.h>
#include <HostFormBrowser/FormBrowser.h>
#include <HostFormBrowser/ShownForm.h>
#include <HostPlatform/Platform.h>
#include <Library/DevicePathLib.h>
#include <Library/FileExplorerLib.h>
#include <Library/HiiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiHiiServicesLib.h>
#include <Protocol/FormDisplay.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace explorer_test {

namespace fs = std::filesystem;

using Shown = host_form_browser::ShownForm;

// One display: fills Input from what is shown; false when the step cannot be done.
using Step = std::function<bool(const Shown &, FormDisplayUserInput *)>;

class ExplorerSession {
 public:
  explicit ExplorerSession(const std::string &VolumeOptions = "");
  ~ExplorerSession();

  fs::path Root() const { return Directory; }
  void Write(const fs::path &Name, const std::string &Bytes = "x");
  // Runs ExplorerChooseFile with the steps; the returned path as text ("" for none).
  EFI_STATUS Choose(const CHAR16 *FileType, EXPLORER_CHOOSE_HANDLER Handler, std::vector<Step> Steps,
                    std::string *PathText);
  host::Platform &Platform() { return P; }
  uint64_t OpenHandles() const { return Devices.FileSystems[0]->Count().OpenHandles; }

  std::vector<Shown> Displays;  // every display of the last Choose
  std::vector<Step> Script;
  size_t Next = 0;
  unsigned SaveQuestions = 0;  // ConfirmSave calls

  // Steps.
  static Step Pick(const std::string &Prompt);
  static Step PickVolume();                   // the first volume of the list
  static Step Type(const std::string &Text);  // into the only string question shown
  // Into the string question Id that keeps its value in a varstore.
  static Step TypeStored(uint16_t Id, const std::string &Text);
  static Step Leave();  // ESC: leave the form

 private:
  fs::path Directory;
  host::Platform P;
  host_devices::MachineDevices Devices;
  host_form_browser::FormBrowser *Browser = nullptr;
  FormDisplayProtocol Display{};
  HOST_MACHINE_MODEL *SavedModel = nullptr;
};

}  // namespace explorer_test
