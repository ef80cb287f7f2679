/*
 * Runs the explorer library against a temporary host directory exposed as a volume, with scripted
 * answers in place of a user. The constructor sets up the platform, volume, browser and display
 * protocol before it starts the library. Choose then loads a list of steps and calls
 * ExplorerChooseFile; for each form displayed, ShowForm records it and lets the next step fill in
 * the input. The display callbacks reach the session through one global, so sessions must not
 * overlap.
 */
#include "ExplorerSession.h"

#include <HostPlatform/Platform.h>
#include <Library/HostMachineSeam.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

// A namespace-scope const is local to its source file in C++; the extern "C" makes this one
// linkable from others.
extern "C" CONST EFI_GUID gFileExplorerVendorGuid = {
    0x5A6F726E, 0x4578, 0x706C, {0x6F, 0x72, 0x65, 0x72, 0x54, 0x65, 0x73, 0x74}};

namespace explorer_test {

namespace {

ExplorerSession *gSession = nullptr;

EFI_STATUS EFIAPI ShowForm(FormDisplayForm *Form, FormDisplayUserInput *Input) {
  Shown View = host_form_browser::CaptureShownForm(Form);
  gSession->Displays.push_back(View);
  // The size test guards the index: with three steps, a fourth display fails the test here. Next
  // advances before the step runs, so a step that returns false still counts as used. Requesting
  // an exit keeps a failed script from waiting for further input.
  if (gSession->Next >= gSession->Script.size() || !gSession->Script[gSession->Next++](View, Input)) {
    ADD_FAILURE() << "display " << gSession->Displays.size() << " of form " << View.FormId << " has no step";
    Input->Request = ActionExit;
  }
  return EFI_SUCCESS;
}
VOID EFIAPI EndDisplay() {}
UINTN EFIAPI ConfirmSave() {
  // Choose does not reset this count, so it adds up over the session.
  gSession->SaveQuestions++;
  return ActionDiscard;
}

}  // namespace

ExplorerSession::ExplorerSession(const std::string &VolumeOptions) {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char Template[] = "/tmp/explorer-XXXXXX";
  Directory = mkdtemp(Template);
  gST = P.SystemTable();
  gBS = P.BootServices();
  gRT = P.RuntimeServices();
  gImageHandle = P.FirmwareHandle();
  SavedModel = gHostMachineModel;
  gHostMachineModel = P.MachineModel();
  // Cleared here and in the destructor, so that no protocol pointer is carried from one session's
  // platform to the next.
  mDevicePathLibDevicePathUtilities = nullptr;
  mDevicePathToText = nullptr;
  host_devices::VolumeSpec Spec;
  std::string Error;
  EXPECT_TRUE(host_devices::ParseVolumeSpec(Directory.string() + VolumeOptions, Spec, Error)) << Error;
  Devices.Volumes.push_back(Spec);
  EXPECT_EQ(Devices.Install(P.BootServices()), EFI_SUCCESS) << Devices.Error;
  Browser = new host_form_browser::FormBrowser(P.BootServices());
  EXPECT_EQ(Browser->Install(nullptr), EFI_SUCCESS);
  Display = {ShowForm, EndDisplay, ConfirmSave};
  EFI_HANDLE DisplayHandle = nullptr;
  EXPECT_EQ(P.InstallProtocol(&DisplayHandle, gFormDisplayProtocolGuid, &Display), EFI_SUCCESS);
  // The HII library goes first because the explorer stores its strings through it.
  UefiHiiServicesLibConstructor(gImageHandle, gST);
  EXPECT_EQ(FileExplorerLibConstructor(gImageHandle, gST), EFI_SUCCESS);
  gSession = this;
}

ExplorerSession::~ExplorerSession() {
  // The library shuts down while the browser still exists.
  FileExplorerLibDestructor(gImageHandle, gST);
  gSession = nullptr;
  delete Browser;
  gHostMachineModel = SavedModel;
  mDevicePathLibDevicePathUtilities = nullptr;
  mDevicePathToText = nullptr;
  gHiiDatabase = nullptr;
  gHiiString = nullptr;
  gHiiConfigRouting = nullptr;
  std::error_code Ignored;
  // A directory without owner permissions could not be emptied. The error code overloads keep a
  // failed cleanup from throwing out of the destructor.
  fs::permissions(Directory, fs::perms::owner_all, fs::perm_options::add, Ignored);
  fs::remove_all(Directory, Ignored);
}

void ExplorerSession::Write(const fs::path &Name, const std::string &Bytes) {
  fs::create_directories((Directory / Name).parent_path());
  std::ofstream(Directory / Name, std::ios::binary) << Bytes;
}

EFI_STATUS ExplorerSession::Choose(const CHAR16 *FileType, EXPLORER_CHOOSE_HANDLER Handler,
                                   std::vector<Step> Steps, std::string *PathText) {
  Displays.clear();
  Script = std::move(Steps);
  Next = 0;
  EFI_DEVICE_PATH_PROTOCOL *File = nullptr;
  EFI_STATUS Status = ExplorerChooseFile(nullptr, FileType, Handler, &File);
  // Together with the check in ShowForm, this makes the script match the displays exactly, neither
  // short nor long.
  EXPECT_EQ(Next, Script.size()) << "steps left over";
  if (PathText != nullptr) {
    // An empty text therefore tells the caller that no path came back.
    PathText->clear();
    if (File != nullptr) {
      CHAR16 *Text = DevicePathAsText(File, FALSE, FALSE);
      if (Text != nullptr) {
        *PathText = host::Utf8FromUcs2(std::u16string(reinterpret_cast<char16_t *>(Text)));
        gBS->FreePool(Text);
      }
    }
  }
  if (File != nullptr) gBS->FreePool(File);
  return Status;
}

// The prompt must match in full, so a directory "sub" is picked as "<sub>". Statements with
// question id 0 are passed over even when their text matches.
Step ExplorerSession::Pick(const std::string &Prompt) {
  return [Prompt](const Shown &View, FormDisplayUserInput *Input) {
    for (size_t I = 0; I < View.Prompts.size(); I++) {
      if (View.Prompts[I] == Prompt && View.QuestionIds[I] != 0) {
        Input->Chosen = View.Statements[I];
        return true;
      }
    }
    ADD_FAILURE() << "no question \"" << Prompt << "\" on form " << View.FormId;
    return false;
  };
}

Step ExplorerSession::PickVolume() {
  return [](const Shown &View, FormDisplayUserInput *Input) {
    for (size_t I = 0; I < View.Prompts.size(); I++) {
      // Only the start is compared, as the device path after the bracket varies; a volume with a
      // label of its own does not match.
      if (View.Prompts[I].rfind("NO VOLUME LABEL, [", 0) == 0) {
        Input->Chosen = View.Statements[I];
        return true;
      }
    }
    ADD_FAILURE() << "no volume entry";
    return false;
  };
}

Step ExplorerSession::Type(const std::string &Text) {
  return [Text](const Shown &View, FormDisplayUserInput *Input) {
    for (size_t I = 0; I < View.Statements.size(); I++) {
      const uint8_t *Op = reinterpret_cast<const uint8_t *>(View.Statements[I]->OpCode);
      if (Op[0] != EFI_IFR_STRING_OP) continue;
      // As an engine does: the typed text becomes a new string of the form's package list.
      std::u16string Wide = host::Ucs2FromUtf8(Text);
      // Id 0 asks for a new string, and a result of 0 means it could not be stored.
      EFI_STRING_ID Id = HiiStringStore(View.Handle, 0, reinterpret_cast<const CHAR16 *>(Wide.c_str()));
      if (Id == 0) return false;
      Input->Chosen = View.Statements[I];
      Input->NewValue.Kind = EFI_IFR_TYPE_STRING;
      Input->NewValue.Scalar.string = Id;
      return true;
    }
    ADD_FAILURE() << "no string question on form " << View.FormId;
    return false;
  };
}

// Unlike Type, this selects the question by id and hands over the characters themselves, not a
// string id.
Step ExplorerSession::TypeStored(uint16_t Id, const std::string &Text) {
  return [Id, Text](const Shown &View, FormDisplayUserInput *Input) {
    for (size_t I = 0; I < View.Statements.size(); I++) {
      if (View.QuestionIds[I] != Id) continue;
      std::u16string Wide = host::Ucs2FromUtf8(Text);
      // The terminator is counted: "ab.txt" takes 7 * 2 = 14 bytes.
      size_t Size = (Wide.size() + 1) * sizeof(char16_t);
      // The engine's buffer passes to the browser, which frees it.
      VOID *Data = nullptr;
      if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Data))) return false;
      std::memcpy(Data, Wide.c_str(), Size);
      Input->Chosen = View.Statements[I];
      Input->NewValue.Kind = EFI_IFR_TYPE_STRING;
      Input->NewValue.Data = static_cast<UINT8 *>(Data);
      Input->NewValue.DataSize = static_cast<UINT16>(Size);
      return true;
    }
    ADD_FAILURE() << "no question " << Id << " on form " << View.FormId;
    return false;
  };
}

Step ExplorerSession::Leave() {
  return [](const Shown &, FormDisplayUserInput *Input) {
    Input->Request = ActionFormExit;
    return true;
  };
}

}  // namespace explorer_test
