// The key loop of a drawn form: reads keys, moves the highlight with its scrolling,
// selects statements and leaves with the user's choice in the user input.
#pragma once

#include "FormDraw.h"

// Walks from *Position up or down (the position first) summing the heights passed.
// Stops at a selectable record (the rows before it are returned) or where the next
// record would pass Gap (the sum; StayOnScreen stops at the record before it). -1 with
// *Position at the last record examined when the list ends.
INTN FindNextSelectable(const FormView &View, BOOLEAN Upward, MenuOption **Position, UINTN Gap,
                        BOOLEAN StayOnScreen);

// The highlight moves of the loop on the view; each ends with the view's current and
// top records set (not yet saved or drawn). *Full is set when the list scrolled.
// MoveDown answers TRUE when the Down is to be repeated from the new current record.
VOID MoveUp(FormView &View, BOOLEAN *Full);
BOOLEAN MoveDown(FormView &View, BOOLEAN *Full);
VOID MovePageUp(FormView &View);
VOID MovePageDown(FormView &View, BOOLEAN *Full);

// Runs the keys until the user chooses; the choice is in UserInput.
EFI_STATUS RunFormKeys(FormView &View, HelpView &Help, FormDisplayForm *FormData,
                       FormDisplayUserInput *UserInput);

// Edits the current question; EFI_SUCCESS leaves the new
// value in the user input. Direction: 0 typing, 3 one step up, 4 one step down.
EFI_STATUS ProcessQuestion(MenuOption *Option, FormDisplayUserInput *UserInput, UINT16 Direction);

// Asks before a hot key whose action discards, loads defaults, submits, resets or exits;
// TRUE when confirmed or when the action needs no question.
BOOLEAN ConfirmHotKey(UINT32 Action);
