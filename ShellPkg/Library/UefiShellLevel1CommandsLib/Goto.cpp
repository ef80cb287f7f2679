// "goto": moves the running script to a label line, searching forwards and then from
// the top; a label inside a loop that opens after the "goto" is not reached.
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>

#include "Level1Commands.h"

using namespace level1;

namespace {

// Builds a label from the single argument by putting a colon before it, then has SeekScriptTag
// move the running script to that label. Once the script has moved, the records of loops that the
// jump has left are released. Wrong argument counts, lack of memory and an unknown label are kept
// in Result, so these paths all reach the release of the argument list.
CONST ShellOptionSpec kNoOptions[] = {{nullptr, OptionTableEnd}};

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandGoto(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (!PrepareCommand()) return SHELL_DEVICE_ERROR;
  if (!ScriptIsActive()) {
    PrintHiiMessage(-1, -1, nullptr, STR_LEVEL1_NOT_IN_SCRIPT, mLevel1HiiHandle, u"Goto");
    return SHELL_UNSUPPORTED;
  }
  ListLink *Arguments = nullptr;
  CHAR16 *Problem = nullptr;
  EFI_STATUS Status = ParseCommandOptions(kNoOptions, &Arguments, &Problem, FALSE);
  if (EFI_ERROR(Status)) {
    if (Status == EFI_VOLUME_CORRUPTED && Problem != nullptr) {
      PrintHiiMessage(-1, -1, nullptr, STR_LEVEL1_UNKNOWN_FLAG, mLevel1HiiHandle, u"goto", Problem);
    }
    if (Problem != nullptr) PoolFree(Problem);
    ASSERT(Status == EFI_VOLUME_CORRUPTED);
    return SHELL_INVALID_PARAMETER;
  }
  SHELL_STATUS Result = SHELL_SUCCESS;
  UINTN Count = CountPositionalArguments(Arguments);
  if (Count > 2) {
    PrintHiiMessage(-1, -1, nullptr, STR_LEVEL1_TOO_MANY, mLevel1HiiHandle, u"goto");
    Result = SHELL_INVALID_PARAMETER;
  } else if (Count < 2) {
    PrintHiiMessage(-1, -1, nullptr, STR_LEVEL1_TOO_FEW, mLevel1HiiHandle, u"goto");
    Result = SHELL_INVALID_PARAMETER;
  } else {
    CONST CHAR16 *Name = PositionalArgument(Arguments, 1);
    // StrSize already counts the terminator, so the extra character is for the colon: "end" needs
    // 8 bytes, Size is 10, and the copy after the colon may use 10 / 2 - 1 = 4 characters.
    UINTN Size = StrSize(Name) + sizeof(CHAR16);
    auto *Label = (CHAR16 *)PoolAllocZeroed(Size);
    if (Label == nullptr) {
      Result = SHELL_OUT_OF_RESOURCES;
    } else {
      Label[0] = u':';
      WideCopyChecked(Label + 1, Size / sizeof(CHAR16) - 1, Name);
      // The search is bounded: it stops before the "goto" line after wrapping once.
      if (!SeekScriptTag(SeekDirection::Next, u"endfor", u"for", Label, RunningScript(), FALSE, FALSE,
                         TRUE)) {
        PrintHiiMessage(-1, -1, nullptr, STR_LEVEL1_NO_MATCHING, mLevel1HiiHandle, Label, u"Goto",
                        (INT32)ActiveLineNumber());
        Result = SHELL_NOT_FOUND;
      } else {
        // This must follow the search, because the active line is now the label's line. A loop
        // whose lines include it keeps its record; one that does not loses it.
        ReleaseLoopsLeftBy(RunningScript(), RunningScript()->ActiveLine);
      }
      // Freed only here because the message above still prints it.
      PoolFree(Label);
    }
  }
  ReleaseArgumentList(Arguments);
  return Result;
}
