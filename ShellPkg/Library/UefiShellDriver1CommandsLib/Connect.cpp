// connect: connects drivers to controllers.
#include <Library/HandleParsingLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DriverBinding.h>

#include "Driver1Commands.h"
#include "Driver1Common.h"

// Connects drivers to controllers, choosing the scope from the words given: all devices with a
// device path, one device, one driver against all handles, or one device with one driver. The
// command checks options and turns words into handles, then ConnectHandles picks the case from
// which handles are null and ConnectEach runs the list cases. With -c the console variables supply
// the devices instead. This flag is shared state that raises the limit on words from three to four
// while it is TRUE.
BOOLEAN mInReconnect = FALSE;

namespace {

// The null entry ends the table and must stay last.
const ShellOptionSpec kConnectOptions[] = {
    {u"-c", OptionFlag}, {u"-r", OptionFlag}, {nullptr, OptionTableEnd}};

// Connects every handle of the list (with DriverList, or all drivers) and prints a line
// for each that connected. TRUE when one did.
BOOLEAN ConnectEach(EFI_HANDLE *Handles, EFI_HANDLE *DriverList, BOOLEAN Recursive) {
  BOOLEAN Any = FALSE;
  for (UINTN I = 0; Handles != nullptr && Handles[I] != nullptr; I++) {
    EFI_STATUS Status = gBS->ConnectController(Handles[I], DriverList, nullptr, Recursive);
    // A handle that refuses is skipped without a message, since most handles in a broad sweep are
    // expected to have nothing to connect. The list ends at its first null entry, and a null list
    // yields FALSE.
    if (EFI_ERROR(Status)) continue;
    Any = TRUE;
    PrintHiiMessage(-1, -1, nullptr, STR_HANDLE_RESULT, mDriver1HiiHandle, u"Connect",
                    IndexOfHandle(Handles[I]), Status);
  }
  return Any;
}

// The order of the cases matters. A lone handle is tested for driver binding before it is treated
// as a device, so the third case is left with a lone device that is not a driver.
SHELL_STATUS ConnectHandles(EFI_HANDLE Device, EFI_HANDLE Driver, BOOLEAN Recursive) {
  BOOLEAN Connected = FALSE;
  BOOLEAN OutOfMemory = FALSE;
  if (Device == nullptr && Driver == nullptr) {
    EFI_HANDLE *Handles = HandlesWithProtocol(&gEfiDevicePathProtocolGuid);
    Connected = ConnectEach(Handles, nullptr, Recursive);
    if (Handles != nullptr) PoolFree(Handles);
  } else if (Device != nullptr && Driver == nullptr &&
             Driver1HandleHas(Device, &gEfiDriverBindingProtocolGuid)) {
    // One driver: every controller that accepts it.
    EFI_HANDLE *DriverList = static_cast<EFI_HANDLE *>(PoolAllocZeroed(2 * sizeof(EFI_HANDLE)));
    if (DriverList == nullptr) {
      OutOfMemory = TRUE;
    } else {
      // ConnectController expects a list that ends in null; the zeroed second entry is that end.
      DriverList[0] = Device;
      EFI_HANDLE *Handles = HandlesWithProtocol(nullptr);
      Connected = ConnectEach(Handles, DriverList, Recursive);
      if (Handles != nullptr) PoolFree(Handles);
      PoolFree(DriverList);
    }
  } else if (Driver == nullptr) {
    EFI_STATUS Status = gBS->ConnectController(Device, nullptr, nullptr, Recursive);
    if (!EFI_ERROR(Status)) {
      Connected = TRUE;
      PrintHiiMessage(-1, -1, nullptr, STR_HANDLE_RESULT, mDriver1HiiHandle, u"Connect",
                      IndexOfHandle(Device), Status);
    }
  } else {
    EFI_HANDLE DriverList[2] = {Driver, nullptr};
    EFI_STATUS Status = gBS->ConnectController(Device, DriverList, nullptr, Recursive);
    Connected = !EFI_ERROR(Status);
    // With an explicit pair the result is printed on failure too, unlike the other cases, which
    // print successes alone.
    PrintHiiMessage(-1, -1, nullptr, STR_HANDLE_RESULT, mDriver1HiiHandle, u"Connect", IndexOfHandle(Device),
                    Status);
  }
  if (!Connected || OutOfMemory) {
    PrintHiiMessage(-1, -1, nullptr, STR_CONNECT_NONE, mDriver1HiiHandle);
    return SHELL_DEVICE_ERROR;
  }
  return SHELL_SUCCESS;
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandConnect(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  SHELL_STATUS Result = Driver1Begin();
  if (Result != SHELL_SUCCESS) return Result;
  ListLink *List = nullptr;
  Result = Driver1ParseOptions(kConnectOptions, u"connect", &List);
  if (Result != SHELL_SUCCESS) return Result;

  UINTN Count = CountPositionalArguments(List);
  BOOLEAN Consoles = OptionIsPresent(List, u"-c");
  BOOLEAN Recursive = OptionIsPresent(List, u"-r");
  // The count includes the command word: 3 means connect, device and driver. So -c allows no
  // handle and -r allows one at most, and the two flags exclude each other.
  if (Count > (mInReconnect ? 4u : 3u) || (Consoles && Count > 1) || (Recursive && Count > 2) ||
      (Recursive && Consoles)) {
    PrintHiiMessage(-1, -1, nullptr, STR_GEN_TOO_MANY, mDriver1HiiHandle, u"connect");
    Result = SHELL_INVALID_PARAMETER;
  } else if (Consoles) {
    EFI_STATUS Failure = EFI_SUCCESS;
    for (CONST CHAR16 *Name : kConsoleVariables) {
      EFI_STATUS Status = ConnectFromConsoleVariable(Name);
      // All the variables are tried even after one fails, and the first failure is kept, so a
      // single failing variable makes the command report a device error.
      if (!EFI_ERROR(Failure)) Failure = Status;
    }
    Result = EFI_ERROR(Failure) ? SHELL_DEVICE_ERROR : SHELL_SUCCESS;
  } else {
    // Both words are examined before the command ends on a bad one.
    EFI_HANDLE Handles[2] = {};
    for (UINTN I = 0; I < 2; I++) {
      CONST CHAR16 *Word = PositionalArgument(List, I + 1);
      // A missing word leaves its handle null, which is what ConnectHandles uses to choose its
      // case.
      if (Word == nullptr) continue;
      if (EFI_ERROR(HandleFromWord(Word, &Handles[I]))) {
        PrintHiiMessage(-1, -1, nullptr, STR_GEN_INV_HANDLE, mDriver1HiiHandle, u"connect", Word);
        Result = SHELL_INVALID_PARAMETER;
      }
    }
    // The second word has to name a driver. The first may be either kind, so it is not checked for
    // driver binding here.
    if (Result == SHELL_SUCCESS && Handles[1] != nullptr &&
        !Driver1HandleHas(Handles[1], &gEfiDriverBindingProtocolGuid)) {
      PrintHiiMessage(-1, -1, nullptr, STR_GEN_INV_HANDLE, mDriver1HiiHandle, u"connect",
                      PositionalArgument(List, 2));
      Result = SHELL_INVALID_PARAMETER;
    }
    if (Result == SHELL_SUCCESS) Result = ConnectHandles(Handles[0], Handles[1], Recursive);
  }
  ReleaseArgumentList(List);
  return Result;
}
