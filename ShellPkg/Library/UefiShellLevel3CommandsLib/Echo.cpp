// "echo": prints its words, or switches the echoing of script lines ("-on", "-off").
#include <Library/MemoryAllocationLib.h>

#include "Level3Commands.h"

namespace {

// The handler tests its cases in a fixed order: "-on" wins over "-off", either one wins over
// words, and a bare "echo" reports the present state. Words are joined into one pool buffer,
// printed once and freed.
CONST ShellOptionSpec kEchoOptions[] = {
    {u"-on", OptionFlag}, {u"-off", OptionFlag}, {nullptr, OptionTableEnd}};

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandEcho(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ListLink *Arguments = nullptr;
  // Signed numbers are words here, so a negative number is echoed.
  SHELL_STATUS Status = level3::ParseArguments(u"echo", kEchoOptions, TRUE, &Arguments);
  if (Status != SHELL_SUCCESS) return Status;
  if (OptionIsPresent(Arguments, u"-on")) {
    ShellCommandSetEchoState(TRUE);
  } else if (OptionIsPresent(Arguments, u"-off")) {
    ShellCommandSetEchoState(FALSE);
  } else if (CountPositionalArguments(Arguments) > 1) {
    CHAR16 *Text = nullptr;
    UINTN Size = 0;
    BOOLEAN Ok = TRUE;
    // Position 0 is the command name, so the words start at 1; the loop ends at the first missing
    // position or failed append.
    for (UINTN Position = 1; Ok; Position++) {
      CONST CHAR16 *Word = PositionalArgument(Arguments, Position);
      if (Word == nullptr) break;
      // The blank goes before each word except the first, so "echo a   b" prints "a b".
      if (Position > 1) Ok = AppendGrowString(&Text, &Size, u" ", 0) != nullptr;
      if (Ok) Ok = AppendGrowString(&Text, &Size, Word, 0) != nullptr;
    }
    // Text is passed as an argument of "%s", so percent signs typed by the user are not read as
    // format codes.
    if (Ok && Text != nullptr) PrintColored(-1, -1, u"%s\r\n", Text);
    if (Text != nullptr) PoolFree(Text);
  } else {
    PrintHiiMessage(-1, -1, nullptr, ShellCommandGetEchoState() ? STR_ECHO_ON : STR_ECHO_OFF,
                    mLevel3HiiHandle);
  }
  ReleaseArgumentList(Arguments);
  return SHELL_SUCCESS;
}
