// The steps every level-3 handler begins with.
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>

#include "Level3Commands.h"

namespace level3 {

SHELL_STATUS ParseArguments(CONST CHAR16 *CommandName, CONST ShellOptionSpec *Table,
                            BOOLEAN AllowSignedNumbers, ListLink **Arguments) {
  return CommandLineParse(CommandName, Table, AllowSignedNumbers, STR_L3_UNKNOWN_FLAG, mLevel3HiiHandle,
                          Arguments);
}

}  // namespace level3
