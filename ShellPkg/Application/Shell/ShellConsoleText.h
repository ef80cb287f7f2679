// Console text helpers of the shell core: coloured printing at a position and the two
// one-key prompts (ENTER to continue; quit or continue). They write to the system
// table's console output and read the system table's console input.
#pragma once

#include <Uefi.h>
#include <Uefi/UefiHii.h>

namespace shell_console {

// Formats the text and writes it at (Column, Row), or at the cursor when both are -1.
// The colour escapes %N (attribute at the start of the call), %E (yellow), %H (white),
// %B (light blue) and %V (light green) switch the attribute between the pieces.
EFI_STATUS EFIAPI PrintAt(INTN Column, INTN Row, CONST CHAR16 *Format, ...);

// Shows the shell core's string Prompt (from its string package) and waits for ENTER.
EFI_STATUS WaitForEnter(EFI_STRING_ID Prompt);

// Shows the shell core's string Prompt and reads one key: Q or q sets *Quit, any
// other key clears it.
EFI_STATUS AskQuitOrContinue(EFI_STRING_ID Prompt, BOOLEAN *Quit);

}  // namespace shell_console
