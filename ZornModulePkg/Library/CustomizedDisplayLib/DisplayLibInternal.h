// State the routines of the customized display library share.
#pragma once

#include <Library/CustomizedDisplayLib.h>

#include "DisplayLibStrings.h"

// The strings fetched at construction, indexed by id (2 to 19; 0 and 1 unused).
inline constexpr UINTN DisplayLibStringCount = STR_SAVE_PROMPT + 1;
extern "C" CHAR16 *gDisplayLibText[DisplayLibStringCount];

// 1000 blanks and a terminator: the source of every blank fill.
inline constexpr UINTN SpaceBufferLength = 1000;
extern "C" CHAR16 *gSpaceBuffer;

// The library's text for Id, never null (an empty string before construction).
CONST CHAR16 *LibText(UINTN Id);

// The screen size of the console's current mode.
VOID CurrentModeSize(UINTN *Columns, UINTN *Rows);

// Prints Text at (Column, Row) cut to at most Columns display columns, then blanks up to
// PadTo columns. Returns the columns printed.
UINTN PrintClipped(UINTN Column, UINTN Row, CONST CHAR16 *Text, UINTN Columns, UINTN PadTo);
// Prints Count copies of Character from (Column, Row) in one output.
VOID PutRepeated(UINTN Column, UINTN Row, CHAR16 Character, UINTN Count);
