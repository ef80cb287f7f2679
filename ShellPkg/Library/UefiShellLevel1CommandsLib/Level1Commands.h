// The Level1 command library's shared declarations: its HII handle, string ids,
// command handlers, and the script-line search and script-variable routines that the
// script-control commands share.
#pragma once

#include <Library/ShellCommandLib.h>
#include <Library/ShellLib.h>
#include <ShellBase.h>
#include <ShellScriptRecord.h>

#include "Level1Strings.h"

extern "C" {
// The HII handle of this library's string package.
extern EFI_HII_HANDLE mLevel1HiiHandle;
SHELL_STATUS EFIAPI RunCommandStall(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandFor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandGoto(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandIf(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandShift(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandExit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandElse(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandEndif(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
SHELL_STATUS EFIAPI RunCommandEndfor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
}

namespace level1 {

enum class SeekDirection { Next, Previous };

// Attaches the shell library and picks the collation instance; FALSE when either fails
// (an internal error, asserted).
BOOLEAN PrepareCommand();
// TRUE while a script runs (the shell interface's BatchIsActive).
BOOLEAN ScriptIsActive();
// The record of the innermost running script, or null.
ShellScriptFile *RunningScript();
// The number of the running script's active line, or 0.
UINTN ActiveLineNumber();
// Equal without regard to case, through the collation instance.
BOOLEAN SameWord(CONST CHAR16 *First, CONST CHAR16 *Second);

// Walks the script's lines from the one next to (or before) ActiveLine, counting the
// nesting of IncrementTag/DecrementTag by each line's first word; TRUE when the line
// sought was found, and then (unless FindOnly) ActiveLine is that line or, with
// MovePast, the one after it in Direction (null: the end of the script). With
// WrapAround the walk goes on from the first line up to ActiveLine.
BOOLEAN SeekScriptTag(SeekDirection Direction, CONST CHAR16 *DecrementTag, CONST CHAR16 *IncrementTag,
                      CONST CHAR16 *Label, ShellScriptFile *Script, BOOLEAN MovePast, BOOLEAN FindOnly,
                      BOOLEAN WrapAround);
// Matched when *Text begins with Prefix (case ignored); then *Text moves past the prefix
// and the blanks after it. EFI_OUT_OF_RESOURCES when the working copy fails.
EFI_STATUS ConsumePrefix(CONST CHAR16 **Text, CONST CHAR16 *Prefix, BOOLEAN *Matched);
// For a FALSE condition, moves ActiveLine past the block (after its "else" or "endif").
EFI_STATUS SkipFalseBranch(BOOLEAN Result);

BOOLEAN ScriptVariableExists(CONST CHAR16 *Name, ListLink *List);
EFI_STATUS SetScriptVariable(CONST CHAR16 *Name, CONST CHAR16 *Value, ListLink *List);
BOOLEAN RemoveScriptVariable(CONST CHAR16 *Name, ListLink *List);

// After a jump to Target: every running "for" loop whose lines do not hold Target is
// left, and is released as if it had ended (its record, and its variable when the loop
// made it), so a later loop can use the same variable.
VOID ReleaseLoopsLeftBy(ShellScriptFile *Script, CONST ShellScriptLine *Target);

}  // namespace level1
