// disconnect: stops drivers on controllers.
#include <Library/HandleParsingLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/DriverBinding.h>

#include "Driver1Commands.h"
#include "Driver1Common.h"

namespace {

// Detaches drivers from controllers, either everywhere with -r or for one device, optionally
// narrowed to a driver and a child. RunCommandDisconnect parses the arguments and sends -r to
// DisconnectEverything; otherwise it turns up to three words into handles, makes a single
// DisconnectController call and maps its status to a shell status.
const ShellOptionSpec kDisconnectOptions[] = {
    {u"-r", OptionFlag}, {u"-nc", OptionFlag}, {nullptr, OptionTableEnd}};

// Results of the single calls are dropped, so a handle that refuses doesn't stop the sweep, and
// the function reports success regardless.
SHELL_STATUS DisconnectEverything(BOOLEAN ConnectConsoles) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) {
    for (UINTN I = 0; I < Count; I++) gBS->DisconnectController(Handles[I], nullptr, nullptr);
    PoolFree(Handles);
  }
  // The sweep takes the console drivers away as well, so the console devices are connected again
  // unless -nc was given.
  if (ConnectConsoles) {
    for (CONST CHAR16 *Name : kConsoleVariables) ConnectFromConsoleVariable(Name);
  }
  return SHELL_SUCCESS;
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandDisconnect(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  SHELL_STATUS Result = Driver1Begin();
  if (Result != SHELL_SUCCESS) return Result;
  ListLink *List = nullptr;
  Result = Driver1ParseOptions(kDisconnectOptions, u"disconnect", &List);
  if (Result != SHELL_SUCCESS) return Result;

  UINTN Count = CountPositionalArguments(List);
  if (OptionIsPresent(List, u"-r")) {
    if (Count > 1) {
      PrintHiiMessage(-1, -1, nullptr, STR_GEN_TOO_MANY, mDriver1HiiHandle, u"disconnect");
      Result = SHELL_INVALID_PARAMETER;
    } else {
      Result = DisconnectEverything(!OptionIsPresent(List, u"-nc"));
    }
    ReleaseArgumentList(List);
    return Result;
  }
  if (OptionIsPresent(List, u"-nc") || Count < 2) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_TOO_FEW, mDriver1HiiHandle, u"disconnect");
    ReleaseArgumentList(List);
    return SHELL_INVALID_PARAMETER;
  }
  // Four is the command name plus device, driver and child.
  if (Count > 4) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_TOO_MANY, mDriver1HiiHandle, u"disconnect");
    ReleaseArgumentList(List);
    return SHELL_INVALID_PARAMETER;
  }
  // Device, driver and child.
  EFI_HANDLE Handles[3] = {};
  // Position 0 is the command name, hence I + 1. The loop stops at the first word that is not a
  // handle.
  for (UINTN I = 0; I < 3 && Result == SHELL_SUCCESS; I++) {
    CONST CHAR16 *Word = PositionalArgument(List, I + 1);
    // A missing word leaves its handle null, which DisconnectController takes as all drivers or
    // all children.
    if (Word == nullptr) continue;
    if (EFI_ERROR(HandleFromWord(Word, &Handles[I]))) {
      PrintHiiMessage(-1, -1, nullptr, STR_GEN_INV_HANDLE, mDriver1HiiHandle, u"disconnect", Word);
      Result = SHELL_INVALID_PARAMETER;
    }
  }
  // A driver handle must carry the Driver Binding protocol; this is checked before anything is
  // disconnected.
  if (Result == SHELL_SUCCESS && Handles[1] != nullptr &&
      !Driver1HandleHas(Handles[1], &gEfiDriverBindingProtocolGuid)) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_HANDLE_NOT, mDriver1HiiHandle, u"disconnect",
                    IndexOfHandle(Handles[1]), u"driver handle");
    Result = SHELL_INVALID_PARAMETER;
  }
  if (Result == SHELL_SUCCESS) {
    EFI_STATUS Status = gBS->DisconnectController(Handles[0], Handles[1], Handles[2]);
    // Handles not given show as 0.
    PrintHiiMessage(-1, -1, nullptr, STR_3P_RESULT, mDriver1HiiHandle, u"Disconnect",
                    IndexOfHandle(Handles[0]), IndexOfHandle(Handles[1]), IndexOfHandle(Handles[2]), Status);
    // The two specific errors are tested before the general one, which would otherwise turn them
    // into "not found".
    if (Status == EFI_SECURITY_VIOLATION) {
      Result = SHELL_SECURITY_VIOLATION;
    } else if (Status == EFI_INVALID_PARAMETER) {
      Result = SHELL_INVALID_PARAMETER;
    } else if (EFI_ERROR(Status)) {
      Result = SHELL_NOT_FOUND;
    }
  }
  ReleaseArgumentList(List);
  return Result;
}
