// The browser's status message shown before a form: the message of the failing
// statement, the browser's own text or the engine's text for the status, in a dialog
// that waits for ENTER, for one of two keys, or for a countdown.
#include <Library/BaseLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "Vintrel.h"

namespace {

// Turns the outcome of a form into one dialog and returns when the user or the countdown ends it.
// BrowserStatusMessage takes the text from the focused statement's opcode, else from the form,
// else from the outcome table, whose row also selects the dialog. Only the two-key dialogs write
// an answer into the user input. The countdown shares one Countdown between its timer
// notification, which draws the seconds, and the loop that reads keys.
constexpr UINT32 OutcomeSaveFailed = 0x80000001;
constexpr UINT32 OutcomeBrowserError = 0x80000002;
constexpr UINT32 OutcomeFormNotFound = 0x80000003;
constexpr UINT32 OutcomeFormSuppressed = 0x80000004;
constexpr UINT32 OutcomeDevicePathFailed = 0x80000005;
constexpr UINT32 OutcomeInconsistent = 0x80000006;
constexpr UINT32 OutcomeWarning = 0x80000007;
constexpr UINT32 OutcomeNoSubmit = 0x80000008;
constexpr UINT32 OutcomeReconnectRequired = 0x80000009;
constexpr UINT32 OutcomeReconnectFailed = 0x8000000A;
constexpr UINT32 OutcomeReconnectConfirm = 0x8000000B;

constexpr UINT8 WarningIfOpCode = 0x63;
constexpr UINT64 OneSecond = 10000000;  // 100 ns units

enum class DialogKind { Enter, DiscardOrGoTo, DiscardOrCheck, DiscardOrSave };

struct OutcomeRow {
  UINT32 Outcome;
  EFI_STRING_ID Message;
  DialogKind Kind;
};

// RowOf falls back to the row at index 1, so the browser error must stay second.
constexpr OutcomeRow mOutcomes[] = {
    {OutcomeSaveFailed, STR_ENGINE_SAVE_FAILED, DialogKind::DiscardOrGoTo},
    {OutcomeBrowserError, STR_ENGINE_BROWSER_ERROR, DialogKind::Enter},
    {OutcomeFormNotFound, STR_ENGINE_FORM_NOT_FOUND, DialogKind::Enter},
    {OutcomeFormSuppressed, STR_ENGINE_FORM_SUPPRESSED, DialogKind::Enter},
    {OutcomeDevicePathFailed, STR_ENGINE_DEVICE_PATH_FAILED, DialogKind::Enter},
    {OutcomeInconsistent, STR_ENGINE_BROWSER_ERROR, DialogKind::Enter},
    {OutcomeWarning, STR_ENGINE_BROWSER_ERROR, DialogKind::Enter},
    {OutcomeNoSubmit, STR_ENGINE_NO_SUBMIT_IF_FAILED, DialogKind::DiscardOrCheck},
    {OutcomeReconnectRequired, STR_ENGINE_RECONNECT_REQUIRED, DialogKind::Enter},
    {OutcomeReconnectFailed, STR_ENGINE_RECONNECT_FAILED, DialogKind::Enter},
    {OutcomeReconnectConfirm, STR_ENGINE_RECONNECT_CONFIRM, DialogKind::DiscardOrSave},
};

const OutcomeRow &RowOf(UINT32 Outcome) {
  for (const OutcomeRow &Row : mOutcomes) {
    if (Row.Outcome == Outcome) return Row;
  }
  return mOutcomes[1];  // any other status: the browser met an error
}

// Reads byte by byte, low byte first, so the address needs no alignment: 09 00 gives 9.
UINT16 ReadU16(CONST UINT8 *Bytes) {
  return (UINT16)(Bytes[0] | (Bytes[1] << 8));
}

// Setting bit 0x20 makes ASCII letters lower case, so 'D' (0x44) and 'd' (0x64) match. Only the
// first character of the key text counts, and an empty text matches no key.
BOOLEAN SameLetter(CHAR16 Typed, CONST CHAR16 *Text) {
  return Text[0] != 0 && (CHAR16)(Typed | 0x20) == (CHAR16)(Text[0] | 0x20);
}

VOID EnterDialog(CONST CHAR16 *Message) {
  CONST CHAR16 *Empty = EngineText(STR_ENGINE_EMPTY_LINE);
  EFI_INPUT_KEY Key = {};
  // Any key but ENTER shows the dialog again.
  do {
    ShowDialog(&Key, Empty, Message, EngineText(STR_ENGINE_PRESS_ENTER), Empty, NULL);
  } while (Key.UnicodeChar != CHAR_CARRIAGE_RETURN);
}

// The first key sets ActionDiscard, the second ActionGoTo.
VOID ChoiceDialog(CONST CHAR16 *Message, EFI_STRING_ID Prompt, EFI_STRING_ID FirstKey,
                  EFI_STRING_ID SecondKey, FormDisplayUserInput *UserInput) {
  CONST CHAR16 *Empty = EngineText(STR_ENGINE_EMPTY_LINE);
  for (;;) {
    EFI_INPUT_KEY Key = {};
    ShowDialog(&Key, Empty, Message, EngineText(Prompt), Empty, NULL);
    UINT32 Request = 0;
    // The first key is tested first, so it wins if a translation gives both keys the same letter.
    if (SameLetter(Key.UnicodeChar, EngineText(FirstKey))) {
      Request = ActionDiscard;
    } else if (SameLetter(Key.UnicodeChar, EngineText(SecondKey))) {
      Request = ActionGoTo;
    } else {
      continue;
    }
    // Without a user input the choice still closes the dialog, but is not recorded.
    if (UserInput != NULL) UserInput->Request = Request;
    return;
  }
}

// Lives on the stack of CountdownDialog, so the timer that points to it must be closed before that
// function returns.
struct Countdown {
  EFI_EVENT WaitEvent;
  EFI_EVENT TimerEvent;  // null once the countdown closed it
  UINTN Remaining;
  CONST CHAR16 *Message;
};

// UEFI requires a notification function for an event of type EVT_NOTIFY_WAIT, even when there is
// nothing to do.
VOID EFIAPI EmptyNotify(EFI_EVENT Event, VOID *Context) {}

// Each second: the dialog with the seconds left; at 0 the timer goes and the wait ends.
VOID EFIAPI WarningCountdownNotify(EFI_EVENT Event, VOID *Context) {
  Countdown *C = static_cast<Countdown *>(Context);
  // With 3 seconds, the calls at 0, 1 and 2 seconds show 3, 2 and 1, and the call at 3 seconds
  // ends the wait.
  if (C->Remaining != 0) {
    CHAR16 Count[8];
    WideFormat(Count, sizeof(Count), u"%d", (INT32)C->Remaining);
    CONST CHAR16 *Empty = EngineText(STR_ENGINE_EMPTY_LINE);
    // No key is passed, since the loop in CountdownDialog reads the keyboard.
    ShowDialog(NULL, Empty, C->Message, EngineText(STR_ENGINE_PRESS_ENTER), Empty, Count, NULL);
    C->Remaining--;
    return;
  }
  if (C->TimerEvent != NULL) {
    gBS->CloseEvent(C->TimerEvent);
    // Tells CountdownDialog that the event is gone, so that it is not closed twice.
    C->TimerEvent = NULL;
  }
  gBS->SignalEvent(C->WaitEvent);
}

// The warning dialog for Seconds seconds, or until ENTER.
VOID CountdownDialog(CONST CHAR16 *Message, UINTN Seconds) {
  Countdown C = {NULL, NULL, Seconds, Message};
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, EmptyNotify, NULL, &C.WaitEvent))) {
    // Without its events the message still appears, but waits for ENTER with no time limit.
    EnterDialog(Message);
    return;
  }
  if (EFI_ERROR(gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, WarningCountdownNotify, &C,
                                 &C.TimerEvent))) {
    gBS->CloseEvent(C.WaitEvent);
    EnterDialog(Message);
    return;
  }
  // Draws the first number at once instead of after the first second. The notification closes the
  // timer itself if Seconds is 0, hence the test before it is started.
  gBS->SignalEvent(C.TimerEvent);
  if (C.TimerEvent != NULL) gBS->SetTimer(C.TimerEvent, TimerPeriodic, OneSecond);
  for (;;) {
    EFI_INPUT_KEY Key = {};
    EFI_STATUS Status = gST->ConIn->ReadKeyStroke(gST->ConIn, &Key);
    // Keys are read before waiting, so one already typed counts. Index 0 is the end of the
    // countdown, while index 1 only means that a key can be read.
    if (Status == EFI_NOT_READY) {
      EFI_EVENT Events[2] = {C.WaitEvent, gST->ConIn->WaitForKey};
      UINTN Index = 0;
      gBS->WaitForEvent(2, Events, &Index);
      if (Index == 0) break;
      continue;
    }
    if (!EFI_ERROR(Status) && Key.UnicodeChar == CHAR_CARRIAGE_RETURN) break;
  }
  // After ENTER the timer is still running and must stop before C goes out of scope.
  if (C.TimerEvent != NULL) gBS->CloseEvent(C.TimerEvent);
  gBS->CloseEvent(C.WaitEvent);
}

}  // namespace

// An outcome of 0 shows nothing and leaves the user input as it was.
VOID BrowserStatusMessage(FormDisplayForm *FormData, FormDisplayUserInput *UserInput) {
  UINT32 Outcome = FormData->Outcome;
  if (Outcome == 0) return;
  CONST UINT8 *Op = NULL;
  UINTN OpLength = 0;
  if (FormData->Focus != NULL && FormData->Focus->OpCode != NULL) {
    Op = reinterpret_cast<CONST UINT8 *>(FormData->Focus->OpCode);
    OpLength = FormData->Focus->OpCode->Length;
  }
  // Declared at this level because Message may point into it until the dialog has closed.
  zorn::PoolString Fetched;
  UINTN Timeout = 0;
  // A warning-if without its opcode is the browser's own error: the table's message.
  if (Op != NULL && OpLength >= 4 &&
      ((Outcome == OutcomeWarning && Op[0] == WarningIfOpCode && OpLength >= 5) ||
       (Outcome == OutcomeBrowserError && Op[0] == EFI_IFR_NO_SUBMIT_IF_OP) ||
       (Outcome == OutcomeInconsistent && Op[0] == EFI_IFR_INCONSISTENT_IF_OP))) {
    // The string id lies in bytes 2 and 3, and a warning-if has its seconds in byte 4: 63 05 09 00
    // 03 shows string 9 for 3 seconds. The length tests above cover these reads.
    Fetched.reset(FetchText(ReadU16(Op + 2), FormData->HiiHandle));
    if (Outcome == OutcomeWarning) Timeout = Op[4];
  }
  const OutcomeRow &Row = RowOf(Outcome);
  CONST CHAR16 *Message = Fetched                       ? Fetched.get()
                          : FormData->ErrorText != NULL ? FormData->ErrorText
                                                        : EngineText(Row.Message);
  switch (Row.Kind) {
    case DialogKind::DiscardOrGoTo:
      ChoiceDialog(Message, STR_ENGINE_DISCARD_OR_GOTO, STR_ENGINE_KEY_DISCARD, STR_ENGINE_KEY_GOTO,
                   UserInput);
      return;
    case DialogKind::DiscardOrCheck:
      ChoiceDialog(Message, STR_ENGINE_DISCARD_OR_CHECK, STR_ENGINE_KEY_DISCARD, STR_ENGINE_KEY_CHECK,
                   UserInput);
      return;
    case DialogKind::DiscardOrSave:
      // No is passed as the first key, so it requests ActionDiscard and Yes requests ActionGoTo.
      ChoiceDialog(Message, STR_ENGINE_SAVE_OR_DISCARD, STR_ENGINE_KEY_NO, STR_ENGINE_KEY_YES, UserInput);
      return;
    case DialogKind::Enter:
      // A warning with a timeout of 0 waits for ENTER like the other messages.
      if (Outcome == OutcomeWarning && Timeout != 0) {
        CountdownDialog(Message, Timeout);
      } else {
        EnterDialog(Message);
      }
      return;
  }
}
