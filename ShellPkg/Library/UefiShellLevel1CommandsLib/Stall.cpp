// "stall": waits a number of microseconds.
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "Level1Commands.h"

using namespace level1;

namespace {

// Turns one numeric argument into a wait, after checking the options and the argument count. Each
// outcome past option parsing sets Result and falls through to a single release of the argument
// list.
CONST ShellOptionSpec kNoOptions[] = {{nullptr, OptionTableEnd}};

// The wait is made of slices so that a break key ends a long one.
constexpr UINT64 kSliceMicroseconds = 1000000;

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandStall(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (!PrepareCommand()) return SHELL_DEVICE_ERROR;
  ListLink *Arguments = nullptr;
  CHAR16 *Problem = nullptr;
  EFI_STATUS Status = ParseCommandOptions(kNoOptions, &Arguments, &Problem, FALSE);
  if (EFI_ERROR(Status)) {
    if (Status == EFI_VOLUME_CORRUPTED && Problem != nullptr) {
      PrintHiiMessage(-1, -1, nullptr, STR_LEVEL1_UNKNOWN_FLAG, mLevel1HiiHandle, u"stall", Problem);
    }
    if (Problem != nullptr) PoolFree(Problem);
    ASSERT(Status == EFI_VOLUME_CORRUPTED);
    return SHELL_INVALID_PARAMETER;
  }
  SHELL_STATUS Result = SHELL_SUCCESS;
  // The count includes the command name at position 0, so exactly 2 means one number was given.
  UINTN Count = CountPositionalArguments(Arguments);
  UINT64 Microseconds = 0;
  if (Count > 2) {
    PrintHiiMessage(-1, -1, nullptr, STR_LEVEL1_TOO_MANY, mLevel1HiiHandle, u"stall");
    Result = SHELL_INVALID_PARAMETER;
  } else if (Count < 2) {
    PrintHiiMessage(-1, -1, nullptr, STR_LEVEL1_TOO_FEW, mLevel1HiiHandle, u"stall");
    Result = SHELL_INVALID_PARAMETER;
  } else if (EFI_ERROR(ParseNumberText(PositionalArgument(Arguments, 1), &Microseconds, FALSE, FALSE))) {
    PrintHiiMessage(-1, -1, nullptr, STR_LEVEL1_INVALID_ARG, mLevel1HiiHandle, u"stall",
                    PositionalArgument(Arguments, 1));
    Result = SHELL_INVALID_PARAMETER;
  } else {
    // For 2500000 the slices are 1000000, 1000000 and 500000, with the break key polled after the
    // first two. A wait of 0 still calls Stall once.
    do {
      // The cap also keeps the cast to UINTN lossless where that type has 32 bits.
      UINT64 Slice = Microseconds < kSliceMicroseconds ? Microseconds : kSliceMicroseconds;
      if (EFI_ERROR(gBS->Stall((UINTN)Slice))) {
        PrintHiiMessage(-1, -1, nullptr, STR_LEVEL1_STALL_FAILED, mLevel1HiiHandle, u"stall");
        Result = SHELL_DEVICE_ERROR;
        break;
      }
      Microseconds -= Slice;
      // Not polled after the last slice, so a wait that has fully elapsed reports success.
      if (Microseconds != 0 && BreakKeyPressed()) {
        Result = SHELL_ABORTED;
        break;
      }
    } while (Microseconds != 0);
  }
  // Released last because the invalid-argument message still reads its text through the list.
  ReleaseArgumentList(Arguments);
  return Result;
}
