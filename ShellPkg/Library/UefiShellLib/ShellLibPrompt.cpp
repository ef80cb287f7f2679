// Prompts that wait for a key: yes/no, quit/continue, enter, and free text.
#include <Library/ShellLib.h>

#include "FoundationLibs.h"

namespace {

// Folds only a to z, so q and Q give the same answer; digits, control characters and accented
// letters pass through unchanged.
CHAR16 Upper(CHAR16 Char) {
  return (Char >= u'a' && Char <= u'z') ? (CHAR16)(Char - u'a' + u'A') : Char;
}

// The answer a key gives for a prompt kind; ResponseNone when the key is not one of
// the kind's keys.
ShellPromptResponse AnswerFor(ShellPromptKind Kind, EFI_INPUT_KEY Key) {
  CHAR16 Char = Upper(Key.UnicodeChar);
  switch (Kind) {
    case PromptQuitContinue:
      // Any key but Q continues, even one with no character, so this kind takes its answer from
      // the first key read.
      return Char == u'Q' ? ResponseQuit : ResponseContinue;
    case PromptEnterContinue:
      return Key.UnicodeChar == CHAR_CARRIAGE_RETURN ? ResponseContinue : ResponseNone;
    case PromptYesNoAllCancel:
      // The case order builds the key sets by falling through: A counts for the first kind only, C
      // for the first two, Y and N for all three. Moving a case changes which keys a kind accepts.
      if (Char == u'A') return ResponseAll;
      [[fallthrough]];
    case PromptYesNoCancel:
      if (Char == u'C') return ResponseCancel;
      [[fallthrough]];
    case PromptYesNo:
      if (Char == u'Y') return ResponseYes;
      if (Char == u'N') return ResponseNo;
      return ResponseNone;
    default:
      return ResponseNone;
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI AskForResponse(ShellPromptKind Kind, CONST CHAR16 *Prompt, VOID **Response) {
  UINT32 *Answer = nullptr;
  CHAR16 *Typed = nullptr;
  UINTN TypedSize = 0;
  // A kind without keys of its own would wait for ever.
  if (Kind > PromptEnterContinue) {
    if (Response != nullptr) *Response = nullptr;
    return EFI_INVALID_PARAMETER;
  }
  // The answer is allocated before the prompt is printed, so running out of memory returns with
  // nothing shown. Free text starts without a buffer and gets one with its first character.
  if (Kind != PromptFreeText) {
    Answer = (UINT32 *)PoolAlloc(sizeof(UINT32));
    if (Answer == nullptr) {
      if (Response != nullptr) *Response = nullptr;
      return EFI_OUT_OF_RESOURCES;
    }
    *Answer = ResponseNone;
  }
  if (Prompt != nullptr) PrintColored(-1, -1, u"%s", Prompt);

  EFI_STATUS Status = EFI_SUCCESS;
  for (;;) {
    if (Kind != PromptQuitContinue && BreakKeyPressed()) {
      Status = EFI_ABORTED;
      break;
    }
    UINTN EventIndex = 0;
    gBS->WaitForEvent(1, &gST->ConIn->WaitForKey, &EventIndex);
    EFI_INPUT_KEY Key = {};
    // Status takes the result of each read, so a read error ends the wait and is returned, with
    // the answer still ResponseNone.
    Status = gST->ConIn->ReadKeyStroke(gST->ConIn, &Key);
    if (EFI_ERROR(Status)) break;
    if (Kind != PromptYesNoAllCancel || (Key.UnicodeChar >= 0x20 && Key.UnicodeChar <= 0x7F)) {
      PrintColored(-1, -1, u"%c", (UINTN)Key.UnicodeChar);
    }
    if (Kind == PromptFreeText) {
      // Enter is tested before appending, so the carriage return stays out of the text, and Enter
      // alone leaves Typed null.
      if (Key.UnicodeChar == CHAR_CARRIAGE_RETURN) break;
      CHAR16 One[2] = {Key.UnicodeChar, 0};
      if (One[0] != 0 && AppendGrowString(&Typed, &TypedSize, One, 1) == nullptr) {
        TypedSize = 0;
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      continue;
    }
    ShellPromptResponse Given = AnswerFor(Kind, Key);
    if (Given != ResponseNone) {
      *Answer = Given;
      break;
    }
  }

  // The caller owns the pool buffer it gets here, also after a break or a read error. Without a
  // place for it, the buffer is freed here.
  if (Response != nullptr) {
    *Response = (Kind == PromptFreeText) ? (VOID *)Typed : (VOID *)Answer;
  } else {
    if (Answer != nullptr) PoolFree(Answer);
    if (Typed != nullptr) PoolFree(Typed);
  }
  PrintColored(-1, -1, u"\r\n");
  return Status;
}

extern "C" EFI_STATUS EFIAPI AskForResponseHii(ShellPromptKind Kind, EFI_STRING_ID StringId,
                                               EFI_HII_HANDLE HiiHandle, VOID **Response) {
  // A null handle or a zero id means no prompt text, but the wait for a key still takes place.
  CHAR16 *Prompt =
      (HiiHandle != nullptr && StringId != 0) ? HiiStringFetch(HiiHandle, StringId, nullptr) : nullptr;
  EFI_STATUS Status = AskForResponse(Kind, Prompt, Response);
  if (Prompt != nullptr) PoolFree(Prompt);
  return Status;
}
