// devices: every controller with its kind, driver counts and name.
#include <Library/HandleParsingLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Protocol/DriverConfiguration.h>
#include <Protocol/DriverDiagnostics.h>

#include "Driver1Commands.h"
#include "Driver1Common.h"

namespace {

// Walks the whole handle database and prints a row for each handle that has a name and at least
// one parent, driver or child. RunCommandDevices checks the options, then calls Summarise per
// handle to get the counts and flags that fill the row. The option list, language string and
// handle array live until the end of the command and are released there.
const ShellOptionSpec kDevicesOptions[] = {
    {u"-sfo", OptionFlag}, {u"-l", OptionValue}, {nullptr, OptionTableEnd}};

struct DeviceSummary {
  CHAR16 Type;
  BOOLEAN Configuration;
  BOOLEAN Diagnostics;
  UINTN Parents;
  UINTN Drivers;
  UINTN Children;
};

// Starts from a zeroed summary, because the results of the two count-only calls are not checked.
// Passing nullptr for the buffer asks for the count alone.
DeviceSummary Summarise(EFI_HANDLE Handle) {
  DeviceSummary S{};
  CollectChildControllers(Handle, &S.Children, nullptr);
  CollectRelatedHandles(nullptr, Handle, RelationParent, &S.Parents, nullptr);
  EFI_HANDLE *Drivers = nullptr;
  if (!EFI_ERROR(CollectRelatedHandles(nullptr, Handle, RelationDriverBinding | RelationDeviceDriver,
                                       &S.Drivers, &Drivers)) &&
      Drivers != nullptr) {
    // The flags describe the drivers attached to the controller, not the handle itself, and one
    // driver with the protocol is enough.
    for (UINTN I = 0; I < S.Drivers; I++) {
      if (Driver1HandleHas(Drivers[I], &gEfiDriverConfigurationProtocolGuid)) S.Configuration = TRUE;
      if (Driver1HandleHas(Drivers[I], &gEfiDriverDiagnosticsProtocolGuid) ||
          Driver1HandleHas(Drivers[I], &gEfiDriverDiagnostics2ProtocolGuid)) {
        S.Diagnostics = TRUE;
      }
    }
    PoolFree(Drivers);
  }
  // No parent gives R even when there are children; one parent and no child gives D; one parent
  // and two children gives B.
  S.Type = S.Parents == 0 ? u'R' : (S.Children == 0 ? u'D' : u'B');
  return S;
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandDevices(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  SHELL_STATUS Result = Driver1Begin();
  if (Result != SHELL_SUCCESS) return Result;
  ListLink *List = nullptr;
  Result = Driver1ParseOptions(kDevicesOptions, u"devices", &List);
  if (Result != SHELL_SUCCESS) return Result;

  if (OptionIsPresent(List, u"-l") && OptionValueText(List, u"-l") == nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_NO_VALUE, mDriver1HiiHandle, u"devices", u"-l");
    ReleaseArgumentList(List);
    return SHELL_INVALID_PARAMETER;
  }
  // The command name counts as the first positional argument, so a count of 1 means nothing extra
  // was typed.
  if (CountPositionalArguments(List) > 1) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_TOO_MANY, mDriver1HiiHandle, u"devices");
    ReleaseArgumentList(List);
    return SHELL_INVALID_PARAMETER;
  }
  CHAR8 *Language = Driver1AsciiLanguage(OptionValueText(List, u"-l"));
  BOOLEAN Sfo = OptionIsPresent(List, u"-sfo");
  if (Sfo) {
    PrintHiiMessage(-1, -1, Language, STR_GEN_SFO_HEADER, mDriver1HiiHandle, u"devices");
  } else {
    PrintHiiMessage(-1, -1, Language, STR_DEVICES_HEADER_LINES, mDriver1HiiHandle);
  }
  EFI_HANDLE *Handles = HandlesWithProtocol(nullptr);
  for (UINTN I = 0; Handles != nullptr && Handles[I] != nullptr; I++) {
    CHAR16 *Name = Driver1DeviceName(Handles[I], kNameByComponentOrPath, Language);
    DeviceSummary S = Summarise(Handles[I]);
    if (Name != nullptr && (S.Parents != 0 || S.Drivers != 0 || S.Children != 0)) {
      PrintHiiMessage(-1, -1, Language, Sfo ? STR_DEVICES_ITEM_LINE_SFO : STR_DEVICES_ITEM_LINE,
                      mDriver1HiiHandle, IndexOfHandle(Handles[I]), S.Type,
                      Sfo ? (S.Configuration ? u'Y' : u'N') : (S.Configuration ? u'X' : u'-'),
                      Sfo ? (S.Diagnostics ? u'Y' : u'N') : (S.Diagnostics ? u'X' : u'-'), S.Parents,
                      S.Drivers, S.Children, Name);
    }
    if (Name != nullptr) PoolFree(Name);
    // Leaves by break, not return, so that the releases below still run.
    if (BreakKeyPressed()) {
      Result = SHELL_ABORTED;
      break;
    }
  }
  if (Handles != nullptr) PoolFree(Handles);
  if (Language != nullptr) PoolFree(Language);
  ReleaseArgumentList(List);
  return Result;
}
