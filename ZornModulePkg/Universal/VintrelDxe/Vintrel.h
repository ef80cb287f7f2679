// The display engine's module state and the routines its sources share.
#pragma once

#include <Library/CustomizedDisplayLib.h>
#include <Protocol/FormDisplay.h>
#include <Protocol/HiiPopup.h>
#include <Uefi.h>

#include "EngineStrings.h"
#include "FormLayout.h"

#define FORM_DISPLAY_DRIVER_SIGNATURE SIGNATURE_32('F', 'D', 'D', 'V')

struct FormDisplayDriver {
  UINTN Signature;
  EFI_HANDLE Handle;
  FormDisplayProtocol FormDisplay;
};

// Engine string ids that are fetched when used rather than kept.
inline constexpr UINTN EngineStringCount = STR_ENGINE_POPUP_INFO + 1;

extern "C" {
extern FormDisplayDriver gDisplayDriver;
extern EFI_HII_POPUP_PROTOCOL gHiiPopup;
// The engine's string package.
extern EFI_HII_HANDLE gEngineHiiHandle;
// The form and user input of the ShowForm call under way.
extern FormDisplayForm *gFormData;
extern FormDisplayUserInput *gUserInput;
// The regions of the form under way, recomputed at each ShowForm.
extern FormLayout gLayout;
// The form last left: its HiiHandle and form set.
extern EFI_HII_HANDLE gLastFormHandle;
extern EFI_GUID gLastFormSetGuid;
// TRUE until the first ShowForm after start or after EndDisplay has cleared the screen.
extern BOOLEAN gFirstDisplay;

// The image entry's work: every step but the table library constructor.
EFI_STATUS EFIAPI VintrelInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The loaded image's Unload: both interfaces go first; when they cannot, the image stays.
EFI_STATUS EFIAPI VintrelUnload(EFI_HANDLE ImageHandle);

EFI_STATUS EFIAPI EngineShowForm(FormDisplayForm *FormData, FormDisplayUserInput *UserInput);
VOID EFIAPI EngineEndDisplay(VOID);
UINTN EFIAPI EngineConfirmSave(VOID);
EFI_STATUS EFIAPI EngineCreatePopup(EFI_HII_POPUP_PROTOCOL *This, EFI_HII_POPUP_STYLE PopupStyle,
                                    EFI_HII_POPUP_TYPE PopupType, EFI_HII_HANDLE HiiHandle,
                                    EFI_STRING_ID Message, EFI_HII_POPUP_SELECTION *UserSelection);
}

// A string kept since entry (never null: "!" stands in for a missing one, "" before
// entry).
CONST CHAR16 *EngineText(EFI_STRING_ID Id);
// Loads the kept strings; EFI_OUT_OF_RESOURCES when memory runs out.
EFI_STATUS LoadEngineStrings();
VOID FreeEngineStrings();

// The browser's status message before a form (Outcome); nothing when it is 0.
VOID BrowserStatusMessage(FormDisplayForm *FormData, FormDisplayUserInput *UserInput);

// Registers the browser hot keys with the browser's extension, once: now when it is
// installed, else when it appears.
EFI_STATUS WatchBrowserExtension();
VOID StopWatchingBrowserExtension();

// The next line of String from *Index that fits in LineWidth display columns: wrapped at
// the last blank that fits (else at the last character that fits, or after one character
// when none does), or ended by CR, LF, CR LF or LF CR. *Line is a new string that starts
// with the glyph mark in force at its start; *Index moves past the line and the blank or
// break that ended it, and *GlyphWidth (1 or 2) to the width in force there. Returns the
// characters consumed; 0 (and no line) at the end of the text or for a width of 0.
UINT16 CutDisplayLine(CONST CHAR16 *String, UINTN LineWidth, UINTN *GlyphWidth, UINTN *Index, CHAR16 **Line);

// Question values.
// The bytes FormatNumber writes into, terminator included.
inline constexpr UINTN NumberTextBytes = 42;
// The value's number: one byte for kinds 0 and 4, two for 1, four for 2, three for a
// time, eight for any other.
UINT64 ValueAsUint64(const QuestionValue *Value);
// A numeric opcode's step for the size in its flags; 0 when the opcode is too short.
UINT64 NumericStep(CONST EFI_IFR_OP_HEADER *OpCode);
// The numeric's value as its display bits ask (signed, unsigned or hexadecimal, upper
// case) into NumberTextBytes bytes; EFI_UNSUPPORTED for display bits 0x30.
EFI_STATUS FormatNumber(const FormDisplayStatement *Statement, CHAR16 *Buffer);
// Result < 0, 0 or > 0. Strings by their texts in HiiHandle; time, date, buffer and
// reference values by their bytes; numbers by their order; other pairs EFI_UNSUPPORTED.
EFI_STATUS CompareQuestionValues(const QuestionValue *Value1, const QuestionValue *Value2, INTN *Result,
                                 EFI_HII_HANDLE HiiHandle);
// The first option of the statement whose value equals Value, or null.
QuestionOption *FindOptionForValue(FormDisplayStatement *Statement, const QuestionValue *Value,
                                   EFI_HII_HANDLE HiiHandle);
// Appends the narrow mark and Piece to the text in Buffer (BufferSize characters), cut
// to fit.
VOID AppendMarked(CHAR16 *Buffer, UINTN BufferSize, CONST CHAR16 *Piece);

// Set when a value was corrected and handed back, so that the next display keeps the
// highlight.
extern BOOLEAN gRestoreHighlight;
// The value column's text of a question that is not selected, in a new buffer of Size
// characters (null and EFI_SUCCESS for a question without a value text). Field picks
// the part of a date or time. A one-of whose value matches no option shows the mismatch
// dialog, hands the first option's value back through the user input and answers
// EFI_NOT_FOUND; with SkipErrors it shows the first option instead. An ordered list
// shows the elements that have an option.
EFI_STATUS QuestionValueText(FormDisplayStatement *Statement, UINTN Field, EFI_HII_HANDLE HiiHandle,
                             UINTN Size, BOOLEAN SkipErrors, CHAR16 **Text);
