// Console text helpers of the shell core: coloured printing at a position and the two
// one-key prompts (ENTER to continue; quit or continue). They write to the system
// table's console output and read the system table's console input.
#pragma once

#include <Uefi.h>

namespace shell_console {

// Shell core string 6: the pager prompt of the history listing.
inline constexpr CONST CHAR16 *kEnterToContinuePrompt = u"%NPress ENTER to continue:%E";
// Shell core string 7: the page-break prompt of the console logger.
inline constexpr CONST CHAR16 *kQuitOrContinuePrompt = u"%NPress ENTER to continue or 'Q' break:%E";

// Formats the text and writes it at (Column, Row), or at the cursor when both are -1.
// The colour escapes %N (attribute at the start of the call), %E (yellow), %H (white),
// %B (light blue) and %V (light green) switch the attribute between the pieces.
EFI_STATUS EFIAPI PrintAt(INTN Column, INTN Row, CONST CHAR16 *Format, ...);

// Shows Prompt and waits for ENTER.
EFI_STATUS WaitForEnter(CONST CHAR16 *Prompt);

// Shows Prompt and reads one key: Q or q sets *Quit, any other key clears it.
EFI_STATUS AskQuitOrContinue(CONST CHAR16 *Prompt, BOOLEAN *Quit);

}  // namespace shell_console
