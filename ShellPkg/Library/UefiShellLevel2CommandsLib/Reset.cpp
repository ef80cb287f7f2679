// reset: restarts or powers off the platform, optionally asking the firmware to stop in
// its setup screens on the next start.
#include <Library/BaseLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "CommandSteps.h"

namespace {

CONST CHAR16 kReset[] = u"reset";

const ShellOptionSpec kResetOptions[] = {{u"-w", OptionValue},
                                         {u"-s", OptionValue},
                                         {u"-c", OptionValue},
                                         {u"-fwui", OptionFlag},
                                         {nullptr, OptionTableEnd}};

constexpr UINT64 kBootToFirmwareUi = 0x1;  // EFI_OS_INDICATIONS_BOOT_TO_FW_UI

// Sets the boot-to-setup bit of "OsIndications" when the firmware supports it. FALSE
// when support cannot be read or the request cannot be written (no reset then).
BOOLEAN RequestFirmwareSetup() {
  EFI_GUID Global = EFI_GLOBAL_VARIABLE;
  UINT64 Supported = 0;
  UINTN Size = sizeof(Supported);
  if (EFI_ERROR(gRT->GetVariable((CHAR16 *)u"OsIndicationsSupported", &Global, nullptr, &Size, &Supported)) ||
      Size != sizeof(Supported)) {
    return FALSE;
  }
  if ((Supported & kBootToFirmwareUi) == 0) return TRUE;
  UINT64 Indications = 0;
  Size = sizeof(Indications);
  if (EFI_ERROR(gRT->GetVariable((CHAR16 *)u"OsIndications", &Global, nullptr, &Size, &Indications)) ||
      Size != sizeof(Indications)) {
    Indications = 0;
  }
  Indications |= kBootToFirmwareUi;
  UINT32 Attributes =
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  return !EFI_ERROR(
      gRT->SetVariable((CHAR16 *)u"OsIndications", &Global, Attributes, sizeof(Indications), &Indications));
}

// Reset data: the text with its terminator, or nothing.
VOID ResetWith(EFI_RESET_TYPE Kind, CONST CHAR16 *Text) {
  UINTN Size = Text != nullptr ? StrSize(Text) : 0;
  gRT->ResetSystem(Kind, EFI_SUCCESS, Size, (VOID *)Text);
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandReset(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ListLink *List = nullptr;
  SHELL_STATUS Status = StartLevel2Command(kReset, kResetOptions, FALSE, &List);
  if (Status != SHELL_SUCCESS) return Status;
  ArgumentListScope ListScope(List);

  if (PositionalArgument(List, 1) != nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_TOO_MANY, mLevel2HiiHandle, kReset);
    return SHELL_INVALID_PARAMETER;
  }
  BOOLEAN Warm = OptionIsPresent(List, u"-w");
  BOOLEAN Shutdown = OptionIsPresent(List, u"-s");
  BOOLEAN Cold = OptionIsPresent(List, u"-c");
  // The kinds conflict before anything is written, so a refused line changes nothing.
  if ((Warm && (Shutdown || Cold)) || (Shutdown && Cold)) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_TOO_MANY, mLevel2HiiHandle, kReset);
    return SHELL_INVALID_PARAMETER;
  }
  if (OptionIsPresent(List, u"-fwui") && !RequestFirmwareSetup()) return SHELL_UNSUPPORTED;

  if (Warm) {
    ResetWith(EfiResetWarm, OptionValueText(List, u"-w"));
  } else if (Shutdown) {
    CONST CHAR16 *Text = OptionValueText(List, u"-s");
    PrintColored(-1, -1, u"Reset with %s (%d bytes)", Text != nullptr ? Text : u"",
                 Text != nullptr ? StrSize(Text) : 0);
    ResetWith(EfiResetShutdown, Text);
  } else {
    ResetWith(EfiResetCold, OptionValueText(List, u"-c"));
  }
  return SHELL_SUCCESS;
}
