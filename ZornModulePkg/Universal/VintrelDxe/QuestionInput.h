// Editing a selected question: the routines behind ProcessQuestion, one per kind of
// input, and the typed access to the elements of an ordered list.
#pragma once

#include "MenuOption.h"

// Adjust directions of ProcessQuestion: typing, one step up ('+'), one step down ('-').
inline constexpr UINT16 AdjustNone = 0;
inline constexpr UINT16 AdjustIncrease = 3;
inline constexpr UINT16 AdjustDecrease = 4;

// A numeric, or a field of a date or time: typing into an empty field (Direction 0) or
// one step. EFI_SUCCESS with the new value in UserInput->NewValue; EFI_DEVICE_ERROR on
// ESC; EFI_UNSUPPORTED for a step of 0 or a display the engine cannot show;
// EFI_INVALID_PARAMETER for an opcode too short for its limits.
EFI_STATUS NumericInput(MenuOption *Option, FormDisplayUserInput *UserInput, UINT16 Direction);

// The input frame: Prompt above an input line, the text edited in Text (Capacity
// characters, terminator included) between Minimum and Maximum characters; a password
// shows one "*" per character. EFI_SUCCESS on ENTER with enough characters;
// EFI_DEVICE_ERROR on ESC or after the "enough characters" message.
EFI_STATUS ReadText(CONST CHAR16 *Prompt, CHAR16 *Text, UINTN Capacity, UINTN Minimum, UINTN Maximum,
                    BOOLEAN Password);
// A string question: edited in the input frame; the text goes to the form's strings.
EFI_STATUS StringInput(MenuOption *Option, FormDisplayUserInput *UserInput);
// A password question: the browser's check first, then the new password twice.
EFI_STATUS PasswordInput(MenuOption *Option, FormDisplayUserInput *UserInput);

// The pop-up of a one-of's options, or of an ordered list's options in its order ('+'
// and '-' move the highlighted one). EFI_SUCCESS with a changed value; EFI_DEVICE_ERROR
// when cancelled or unchanged; EFI_NOT_FOUND when an ordered list's order cannot be
// restored after ESC.
EFI_STATUS SelectionPopup(MenuOption *Option, FormDisplayUserInput *UserInput);

// Elements by IFR value type (types 0 to 3; GetArrayValue answers 0 for the others and
// SetArrayValue ignores them). CopyTypedValue copies a value of the type (type 4 as one
// byte).
UINT64 GetArrayValue(CONST UINT8 *Array, UINT8 Type, UINTN Index);
VOID SetArrayValue(UINT8 *Array, UINT8 Type, UINTN Index, UINT64 Value);
VOID CopyTypedValue(VOID *Destination, CONST VOID *Source, UINT8 Type);
// The bytes of one element of the type (1 for types above 3).
UINTN TypeWidth(UINT8 Type);

// A new password reaches the browser as a string of the form's package list; it is
// blanked at the next display, once the browser has applied it.
VOID ForgetPasswordString();
