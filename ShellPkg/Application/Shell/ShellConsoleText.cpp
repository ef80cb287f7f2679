/*
 * Prints formatted text with colour escapes on the console and asks the user for a key. PrintAt
 * formats into a pool buffer and hands it to WriteColored, which writes it piece by piece and
 * changes the attribute at each escape. The two prompt functions show a string from the shell
 * core's HII package, then read keys and echo them through PrintAt.
 */
#include "ShellConsoleText.h"

#include <Library/BaseLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "ShellInfo.h"

namespace shell_console {

namespace {

// The formatted text of one PrintAt call holds at most this many characters.
constexpr UINTN kPrintCharacters = 8000;

EFI_STATUS WriteText(CHAR16 *Text) {
  if (*Text == 0) return EFI_SUCCESS;
  return gST->ConOut->OutputString(gST->ConOut, Text);
}

// Writes Text, switching the console attribute at each colour escape.
EFI_STATUS WriteColored(CHAR16 *Text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = gST->ConOut;
  UINTN Original = (UINTN)Out->Mode->Attribute;
  // Keeps only the background bits, so the escapes change the text colour alone.
  UINTN Background = Original & 0x70;
  EFI_STATUS Status = EFI_SUCCESS;
  CHAR16 *Piece = Text;
  for (CHAR16 *Walk = Text; *Walk != 0; Walk++) {
    if (Walk[0] != u'%') continue;
    UINTN Attribute;
    switch (Walk[1]) {
      case u'N':
        Attribute = Original;
        break;
      case u'E':
        Attribute = EFI_YELLOW | Background;
        break;
      case u'H':
        Attribute = EFI_WHITE | Background;
        break;
      case u'B':
        Attribute = EFI_LIGHTBLUE | Background;
        break;
      case u'V':
        Attribute = EFI_LIGHTGREEN | Background;
        break;
      default:
        // Continues the outer loop: a percent before any other character is ordinary text.
        continue;
    }
    *Walk = 0;
    Status = WriteText(Piece);
    if (EFI_ERROR(Status)) return Status;
    Out->SetAttribute(Out, Attribute);
    Walk++;
    Piece = Walk + 1;
  }
  // The attribute is not restored at the end, so text that switches colour has to finish with
  // "%N".
  return WriteText(Piece);
}

EFI_STATUS ReadOneKey(EFI_INPUT_KEY *Key) {
  for (;;) {
    UINTN Index = 0;
    EFI_STATUS Status = gBS->WaitForEvent(1, &gST->ConIn->WaitForKey, &Index);
    if (EFI_ERROR(Status)) return Status;
    Status = gST->ConIn->ReadKeyStroke(gST->ConIn, Key);
    // The event can fire without a key to read; EFI_NOT_READY then means waiting again.
    if (Status != EFI_NOT_READY) return Status;
  }
}

}  // namespace

EFI_STATUS EFIAPI PrintAt(INTN Column, INTN Row, CONST CHAR16 *Format, ...) {
  if (Format == nullptr) return EFI_INVALID_PARAMETER;
  // The colour escapes pass through the print engine as "%%" pairs.
  UINTN FormatLength = StrLen(Format);
  // Worst case, in which every character is doubled, plus the terminator.
  UINTN EscapedSize = (2 * FormatLength + 1) * sizeof(CHAR16);
  CHAR16 *Escaped = (CHAR16 *)PoolAlloc(EscapedSize);
  CHAR16 *Text = (CHAR16 *)PoolAlloc(kPrintCharacters * sizeof(CHAR16));
  if (Text == nullptr || Escaped == nullptr) {
    if (Text != nullptr) PoolFree(Text);
    if (Escaped != nullptr) PoolFree(Escaped);
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Used = 0;
  for (UINTN Index = 0; Index < FormatLength; Index++) {
    CHAR16 Next = Format[Index + 1];
    if (Format[Index] == u'%' &&
        (Next == u'N' || Next == u'E' || Next == u'H' || Next == u'B' || Next == u'V')) {
      // "%Hhi%N" becomes "%%Hhi%%N", which the print engine turns back into "%Hhi%N" for
      // WriteColored.
      Escaped[Used++] = u'%';
    }
    Escaped[Used++] = Format[Index];
  }
  Escaped[Used] = 0;
  VA_LIST Marker;
  VA_START(Marker, Format);
  WideFormatToBuffer(Text, kPrintCharacters * sizeof(CHAR16), Escaped, Marker);
  VA_END(Marker);
  PoolFree(Escaped);
  EFI_STATUS Status = EFI_SUCCESS;
  // Passing -1 for both leaves the cursor where it is.
  if (Column != -1 || Row != -1)
    Status = gST->ConOut->SetCursorPosition(gST->ConOut, (UINTN)Column, (UINTN)Row);
  if (!EFI_ERROR(Status)) Status = WriteColored(Text);
  PoolFree(Text);
  return Status;
}

// Shows a string of the shell core's package in the best language; a string that
// cannot be fetched shows nothing.
EFI_STATUS ShowCoreString(EFI_STRING_ID Id) {
  if (gShellInfoObject.HiiHandle == nullptr) return EFI_SUCCESS;
  CHAR16 *Text = HiiStringFetch(gShellInfoObject.HiiHandle, Id, nullptr);
  if (Text == nullptr) return EFI_SUCCESS;
  // Passed as an argument rather than as the format, so a "%d" in the string prints as it stands,
  // while colour escapes still work.
  EFI_STATUS Status = PrintAt(-1, -1, u"%s", Text);
  PoolFree(Text);
  return Status;
}

EFI_STATUS WaitForEnter(EFI_STRING_ID Prompt) {
  EFI_STATUS Status = ShowCoreString(Prompt);
  if (EFI_ERROR(Status)) return Status;
  EFI_INPUT_KEY Key{};
  do {
    Status = ReadOneKey(&Key);
    // Leaves on a failed read, which would otherwise repeat without ever delivering the Enter key.
    if (EFI_ERROR(Status)) break;
    PrintAt(-1, -1, u"%c", Key.UnicodeChar);
  } while (Key.UnicodeChar != CHAR_CARRIAGE_RETURN);
  PrintAt(-1, -1, u"\r\n");
  return Status;
}

EFI_STATUS AskQuitOrContinue(EFI_STRING_ID Prompt, BOOLEAN *Quit) {
  *Quit = FALSE;
  EFI_STATUS Status = ShowCoreString(Prompt);
  if (EFI_ERROR(Status)) return Status;
  EFI_INPUT_KEY Key{};
  Status = ReadOneKey(&Key);
  // After a failed read *Quit keeps the FALSE set at the start.
  if (!EFI_ERROR(Status)) {
    PrintAt(-1, -1, u"%c", Key.UnicodeChar);
    *Quit = (Key.UnicodeChar == u'q' || Key.UnicodeChar == u'Q');
  }
  PrintAt(-1, -1, u"\r\n");
  return Status;
}

}  // namespace shell_console
