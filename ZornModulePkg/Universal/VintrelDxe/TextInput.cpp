// String and password entry in the input frame: a box centred in the statement area
// with the prompt above one input line. A password shows one "*" per character, and
// every buffer that held one is cleared before it is freed.
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiBootServicesTableLib.h>

#include "QuestionInput.h"
#include "Vintrel.h"

namespace {

constexpr UINTN InputLineAttribute = 0x07;
constexpr UINTN TextAttribute = 0x70;

struct FrameGeometry {
  UINTN Start;  // the left border is at Start + 1
  UINTN Top;    // the prompt's row; the input line is Top + 2
  UINTN Width;
  UINTN Inner;  // columns of the input line inside the borders
};

UINTN DisplayWidth(CONST CHAR16 *Text) {
  return GetStringWidth(Text) / sizeof(CHAR16) - 1;
}

VOID SetAttribute(UINTN Attribute) {
  gST->ConOut->SetAttribute(gST->ConOut, Attribute);
}

// The box and its four lines: empty, the prompt, the input line, empty.
VOID InputFrame(const FrameGeometry &G, CONST CHAR16 *Prompt) {
  UINTN Left = gLayout.Left;
  UINTN AreaWidth = gLayout.Right - gLayout.Left;
  UINTN First = G.Start + 1;
  UINTN Last = G.Start + G.Width + 1;
  SetAttribute(DIALOG_ATTRIBUTE);
  BlankRows(First, Last + 1, G.Top - 1, G.Top + 4, DIALOG_ATTRIBUTE);
  for (UINTN Column = First; Column <= Last; Column++) {
    PutChar(Column, G.Top - 1,
            Column == First  ? BOXDRAW_DOWN_RIGHT
            : Column == Last ? BOXDRAW_DOWN_LEFT
                             : BOXDRAW_HORIZONTAL);
    PutChar(Column, G.Top + 4,
            Column == First  ? BOXDRAW_UP_RIGHT
            : Column == Last ? BOXDRAW_UP_LEFT
                             : BOXDRAW_HORIZONTAL);
  }
  for (UINTN Row = G.Top; Row < G.Top + 4; Row++) {
    PutChar(First, Row, BOXDRAW_VERTICAL);
    PutChar(Last, Row, BOXDRAW_VERTICAL);
  }
  UINTN PromptWidth = DisplayWidth(Prompt);
  UINTN Inside = G.Width > 0 ? G.Width - 1 : 0;
  UINTN Column = AreaWidth > PromptWidth ? Left + 1 + (AreaWidth - PromptWidth) / 2 : First + 1;
  if (PromptWidth <= Inside) {
    PutText(Column, G.Top + 1, Prompt);
  } else {
    // A prompt wider than the box is cut to it.
    for (UINTN I = 0; I < Inside && Prompt[I] != 0; I++) PutChar(First + 1 + I, G.Top + 1, Prompt[I]);
  }
  BlankRows(First + 1, Last, G.Top + 2, G.Top + 2, InputLineAttribute);
}

// The input line: the part of the text around the cursor that fits, and the cursor.
VOID DrawInputLine(const FrameGeometry &G, CONST CHAR16 *Text, UINTN Length, UINTN Cursor, BOOLEAN Password) {
  UINTN Offset = Length > G.Inner ? Length - G.Inner : 0;
  if (Cursor < Offset) Offset = Cursor;
  BlankRows(G.Start + 2, G.Start + 2 + G.Inner, G.Top + 2, G.Top + 2, InputLineAttribute);
  SetAttribute(TextAttribute);
  for (UINTN I = Offset; I < Length && I - Offset < G.Inner; I++)
    PutChar(G.Start + 2 + (I - Offset), G.Top + 2, Password ? u'*' : Text[I]);
  UINTN Column = G.Start + 2 + (Cursor - Offset);
  if (Column >= G.Start + 2 + G.Inner) Column = G.Start + 1 + G.Inner;
  gST->ConOut->SetCursorPosition(gST->ConOut, Column, G.Top + 2);
}

// A message with "Press ENTER to continue", shown until ENTER.
VOID PressEnterDialog(EFI_STRING_ID Message) {
  CONST CHAR16 *Empty = EngineText(STR_ENGINE_EMPTY_LINE);
  EFI_INPUT_KEY Key = {};
  do {
    ShowDialog(&Key, Empty, EngineText(Message), EngineText(STR_ENGINE_PRESS_ENTER), Empty, NULL);
  } while (Key.UnicodeChar != CHAR_CARRIAGE_RETURN);
}

UINT16 ReadU16(CONST UINT8 *Bytes) {
  return (UINT16)(Bytes[0] | Bytes[1] << 8);
}

// The bytes of the question's text value: its buffer, or the scalar for a question
// too small for one.
UINTN TextValue(const FormDisplayStatement *S, CONST UINT8 **Bytes) {
  if (S->Value.Data != NULL) {
    *Bytes = S->Value.Data;
    return S->Value.DataSize;
  }
  *Bytes = reinterpret_cast<CONST UINT8 *>(&S->Value.Scalar);
  return sizeof(S->Value.Scalar.u64);
}

// The typed text as the new value: a new buffer of the question's size (the browser
// takes it over) and the id of the text in the form's strings.
EFI_STATUS HandText(const MenuOption *Option, CONST CHAR16 *Text, FormDisplayUserInput *UserInput) {
  const FormDisplayStatement *S = Option->Statement;
  UINTN Length = StrLen(Text);
  UINTN Size = S->Value.Data != NULL ? S->Value.DataSize : (Length + 1) * sizeof(CHAR16);
  UINT8 *Data = static_cast<UINT8 *>(PoolAllocZeroed(Size > 0 ? Size : 1));
  if (Data == NULL) return EFI_OUT_OF_RESOURCES;
  UINTN Bytes = Length * sizeof(CHAR16);
  MemCopy(Data, Text, Bytes < Size ? Bytes : Size);
  EFI_STRING_ID Id = UserInput->NewValue.Scalar.string;
  UserInput->NewValue = {};
  UserInput->NewValue.Kind = S->Value.Kind;
  UserInput->NewValue.DataSize = (UINT16)Size;
  UserInput->NewValue.Data = Data;
  UserInput->NewValue.Scalar.string = HiiStringStore(Option->Handle, Id, Text);
  return EFI_SUCCESS;
}

// A text buffer that is cleared before it is freed.
class SecretBuffer {
 public:
  explicit SecretBuffer(UINTN Characters)
      : Text(static_cast<CHAR16 *>(PoolAllocZeroed(Characters * sizeof(CHAR16)))), Size(Characters) {}
  ~SecretBuffer() {
    if (Text == NULL) return;
    MemClear(Text, Size * sizeof(CHAR16));
    PoolFree(Text);
  }
  SecretBuffer(const SecretBuffer &) = delete;
  SecretBuffer &operator=(const SecretBuffer &) = delete;
  VOID Clear() { MemClear(Text, Size * sizeof(CHAR16)); }
  CHAR16 *Text;
  UINTN Size;
};

}  // namespace

EFI_STRING_ID gPasswordStringId = 0;
EFI_HII_HANDLE gPasswordStringHandle = NULL;

VOID ForgetPasswordString() {
  if (gPasswordStringId != 0 && gPasswordStringHandle != NULL)
    HiiStringStore(gPasswordStringHandle, gPasswordStringId, u"");
  gPasswordStringId = 0;
  gPasswordStringHandle = NULL;
}

EFI_STATUS ReadText(CONST CHAR16 *Prompt, CHAR16 *Text, UINTN Capacity, UINTN Minimum, UINTN Maximum,
                    BOOLEAN Password) {
  if (Text == NULL || Capacity == 0) return EFI_INVALID_PARAMETER;
  if (Maximum > Capacity - 1) Maximum = Capacity - 1;
  UINTN AreaWidth = gLayout.Right - gLayout.Left;
  if (AreaWidth < 5) return EFI_DEVICE_ERROR;
  FrameGeometry G;
  UINTN MaxLen = Maximum + 1;
  UINTN PromptWidth = DisplayWidth(Prompt);
  G.Width = PromptWidth > MaxLen ? PromptWidth : MaxLen;
  if (AreaWidth < G.Width + 2) G.Width = AreaWidth - 2;
  G.Start = gLayout.Left + (AreaWidth - 2 - G.Width) / 2;
  UINTN ST = gLayout.StatementTop;
  UINTN SB = gLayout.StatementBottom;
  G.Top = SB > ST + 6 ? ST + (SB - 6 - ST) / 2 : ST;
  if (G.Top == 0) G.Top = 1;
  G.Inner = G.Width - 1;

  BOOLEAN WasVisible = gST->ConOut->Mode->CursorVisible;
  zorn::ScopeExit Restore([&] {
    SetAttribute(EFI_LIGHTGRAY | EFI_BACKGROUND_BLACK);
    gST->ConOut->EnableCursor(gST->ConOut, WasVisible);
  });
  InputFrame(G, Prompt);
  gST->ConOut->EnableCursor(gST->ConOut, TRUE);
  UINTN Length = StrnLenS(Text, Capacity);
  if (Length > Maximum) Length = Maximum;
  Text[Length] = 0;
  UINTN Cursor = Length;
  for (;;) {
    DrawInputLine(G, Text, Length, Cursor, Password);
    EFI_INPUT_KEY Key = {};
    ReadKeyWaiting(&Key);
    if (Key.UnicodeChar == 0) {
      // Scan keys edit or move; the others put nothing into the text.
      switch (Key.ScanCode) {
        case SCAN_ESC:
          return EFI_DEVICE_ERROR;
        case SCAN_DELETE:
          if (Cursor < Length) {
            MemCopy(Text + Cursor, Text + Cursor + 1, (Length - Cursor) * sizeof(CHAR16));
            Length--;
          }
          break;
        case SCAN_LEFT:
          if (Cursor > 0) Cursor--;
          break;
        case SCAN_RIGHT:
          if (Cursor < Length) Cursor++;
          break;
        default:
          break;
      }
      continue;
    }
    if (Key.UnicodeChar == CHAR_CARRIAGE_RETURN) {
      if (Length >= Minimum) return EFI_SUCCESS;
      PressEnterDialog(STR_ENGINE_NOT_ENOUGH_CHARACTERS);
      return EFI_DEVICE_ERROR;
    }
    if (Key.UnicodeChar == CHAR_BACKSPACE) {
      if (Cursor > 0) {
        MemCopy(Text + Cursor - 1, Text + Cursor, (Length - Cursor + 1) * sizeof(CHAR16));
        Cursor--;
        Length--;
      }
      continue;
    }
    // Control characters are not text.
    if (Key.UnicodeChar < 0x20 || Length >= Maximum) continue;
    MemCopy(Text + Cursor + 1, Text + Cursor, (Length - Cursor + 1) * sizeof(CHAR16));
    Text[Cursor++] = Key.UnicodeChar;
    Length++;
  }
}

EFI_STATUS StringInput(MenuOption *Option, FormDisplayUserInput *UserInput) {
  const FormDisplayStatement *S = Option->Statement;
  CONST UINT8 *Op = reinterpret_cast<CONST UINT8 *>(S->OpCode);
  if (S->OpCode->Length < 15) return EFI_INVALID_PARAMETER;
  CONST UINT8 *Bytes = NULL;
  UINTN Size = TextValue(S, &Bytes);
  // The text never outgrows the question's bytes.
  UINTN Maximum = Op[14] < Size / sizeof(CHAR16) ? Op[14] : Size / sizeof(CHAR16);
  zorn::PoolString Text = zorn::PoolAllocArray<CHAR16>(Size / sizeof(CHAR16) + 1);
  if (!Text) return EFI_OUT_OF_RESOURCES;
  MemCopy(Text.get(), Bytes, Size & ~(UINTN)1);
  EFI_STATUS Status = ReadText(EngineText(STR_ENGINE_ENTER_DATA), Text.get(), Size / sizeof(CHAR16) + 1,
                               Op[13], Maximum, FALSE);
  if (EFI_ERROR(Status)) return Status;
  return HandText(Option, Text.get(), UserInput);
}

EFI_STATUS PasswordInput(MenuOption *Option, FormDisplayUserInput *UserInput) {
  FormDisplayStatement *S = Option->Statement;
  CONST UINT8 *Op = reinterpret_cast<CONST UINT8 *>(S->OpCode);
  if (S->OpCode->Length < 17) return EFI_INVALID_PARAMETER;
  UINTN Minimum = ReadU16(Op + 13);
  UINTN Maximum = ReadU16(Op + 15);
  if (S->Value.Data != NULL && Maximum > S->Value.DataSize / sizeof(CHAR16))
    Maximum = S->Value.DataSize / sizeof(CHAR16);
  auto Check = [&](CHAR16 *Password) {
    return S->CheckPassword != NULL ? S->CheckPassword(gFormData, S, Password) : EFI_UNSUPPORTED;
  };
  SecretBuffer Typed(Maximum + 1);
  if (Typed.Text == NULL) return EFI_OUT_OF_RESOURCES;

  // Paths that cannot or need not change the password hand back no value.
  EFI_STATUS Status = Check(Typed.Text);
  if (Status == EFI_NOT_AVAILABLE_YET) return Status;
  if (Status == EFI_UNSUPPORTED) {
    PressEnterDialog(STR_ENGINE_NOT_INTERACTIVE);
    return Status;
  }
  if (EFI_ERROR(Status)) {
    // A password is set: the old one first.
    Status = ReadText(EngineText(STR_ENGINE_ENTER_PASSWORD), Typed.Text, Typed.Size, Minimum, Maximum, TRUE);
    if (EFI_ERROR(Status)) return Status;
    Status = Check(Typed.Text);
    if (Status == EFI_NOT_READY) {
      PressEnterDialog(STR_ENGINE_PASSWORD_INCORRECT);
      return Status;
    }
    if (EFI_ERROR(Status)) return Status;
  }

  Typed.Clear();
  Status =
      ReadText(EngineText(STR_ENGINE_ENTER_NEW_PASSWORD), Typed.Text, Typed.Size, Minimum, Maximum, TRUE);
  if (EFI_ERROR(Status)) {
    Check(NULL);
    return Status;
  }
  SecretBuffer Confirmed(Maximum + 1);
  if (Confirmed.Text == NULL) {
    Check(NULL);
    return EFI_OUT_OF_RESOURCES;
  }
  Status = ReadText(EngineText(STR_ENGINE_CONFIRM_PASSWORD), Confirmed.Text, Confirmed.Size, Minimum, Maximum,
                    TRUE);
  if (EFI_ERROR(Status)) {
    Check(NULL);
    return Status;
  }
  if (WideCompare(Typed.Text, Confirmed.Text) != 0) {
    Check(NULL);
    PressEnterDialog(STR_ENGINE_PASSWORD_MISMATCH);
    return EFI_INVALID_PARAMETER;
  }
  Status = HandText(Option, Typed.Text, UserInput);
  if (EFI_ERROR(Status)) return Status;
  // The browser reads the new password from the form's strings while it applies the
  // value; the next display blanks that string again.
  ForgetPasswordString();
  gPasswordStringId = UserInput->NewValue.Scalar.string;
  gPasswordStringHandle = Option->Handle;
  return EFI_SUCCESS;
}
