// reconnect: disconnect, then connect, on the same command line.
#include "Driver1Commands.h"
#include "Driver1Common.h"

namespace {

const ShellOptionSpec kReconnectOptions[] = {{u"-r", OptionFlag}, {nullptr, OptionTableEnd}};

SHELL_STATUS Reconnect(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ListLink *List = nullptr;
  SHELL_STATUS Result = Driver1ParseOptions(kReconnectOptions, u"reconnect", &List);
  if (Result != SHELL_SUCCESS) return Result;
  BOOLEAN All = OptionIsPresent(List, u"-r");
  ReleaseArgumentList(List);
  Result = RunCommandDisconnect(ImageHandle, SystemTable);
  if (Result != SHELL_SUCCESS) return Result;
  if (All) {
    for (CONST CHAR16 *Name : kConsoleVariables) ConnectFromConsoleVariable(Name);
  }
  return RunCommandConnect(ImageHandle, SystemTable);
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandReconnect(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  SHELL_STATUS Result = Driver1Begin();
  if (Result != SHELL_SUCCESS) return Result;
  // Connect takes the child word too while this runs; cleared again on every path.
  mInReconnect = TRUE;
  Result = Reconnect(ImageHandle, SystemTable);
  mInReconnect = FALSE;
  return Result;
}
