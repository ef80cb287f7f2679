// "getmtc": shows the platform's next monotonic count.
#include <Library/UefiBootServicesTableLib.h>

#include "Level3Commands.h"

namespace {

// Parses against an empty option table, refuses extra arguments, then asks the boot services for
// the count and prints it.
CONST ShellOptionSpec kNoOptions[] = {{nullptr, OptionTableEnd}};

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandGetmtc(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ListLink *Arguments = nullptr;
  SHELL_STATUS Status = level3::ParseArguments(u"getmtc", kNoOptions, FALSE, &Arguments);
  if (Status != SHELL_SUCCESS) return Status;
  UINTN Count = CountPositionalArguments(Arguments);
  // Released as soon as the count is taken, so none of the returns below has to do it.
  ReleaseArgumentList(Arguments);
  if (Count > 1) {
    PrintHiiMessage(-1, -1, nullptr, STR_L3_TOO_MANY, mLevel3HiiHandle, u"getmtc");
    return SHELL_INVALID_PARAMETER;
  }
  UINT64 Counter = 0;
  EFI_STATUS Read = gBS->GetNextMonotonicCount(&Counter);
  // Tested before the general error check, which would otherwise turn it into SHELL_DEVICE_ERROR.
  if (Read == EFI_SECURITY_VIOLATION) return SHELL_SECURITY_VIOLATION;
  if (EFI_ERROR(Read)) return SHELL_DEVICE_ERROR;
  PrintHiiMessage(-1, -1, nullptr, STR_GETMTC_COUNT, mLevel3HiiHandle, Counter);
  return SHELL_SUCCESS;
}
