// "cls": clears the screen, optionally setting the background and foreground colours;
// "-sfo" reports the console attribute instead.
#include <Library/BaseLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "Level3Commands.h"

namespace {

// Parses the command line first, then reads the current console attribute, which both the report
// and the colour path need. From there control takes one of three ways: report the attribute,
// clear the screen as it is, or check the given colours, set them and clear. A refused argument
// prints a message and leaves the screen untouched. After a successful parse, every way falls
// through to the single release of the argument list at the end, with Status carrying the result.
CONST ShellOptionSpec kClsOptions[] = {{u"-sfo", OptionFlag}, {nullptr, OptionTableEnd}};

BOOLEAN IsDigit(CHAR16 Char) {
  return Char >= u'0' && Char <= u'9';
}

// A colour number: at most MaxLength characters starting with a digit, at most Limit.
BOOLEAN ReadColour(CONST CHAR16 *Text, UINTN MaxLength, UINT64 Limit, UINT64 *Value) {
  // Scanning one character past MaxLength is enough to spot longer text: "12" with MaxLength 1
  // measures 2 and is refused.
  if (Text == nullptr || !IsDigit(Text[0]) || StrnLenS(Text, MaxLength + 1) > MaxLength) return FALSE;
  // *Value is written before the limit is checked, so callers may use it only after TRUE.
  return !EFI_ERROR(ParseNumberText(Text, Value, FALSE, FALSE)) && *Value <= Limit;
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandCls(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ListLink *Arguments = nullptr;
  SHELL_STATUS Status = level3::ParseArguments(u"cls", kClsOptions, FALSE, &Arguments);
  if (Status != SHELL_SUCCESS) return Status;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = gST->ConOut;
  UINTN Attribute = (UINTN)ConOut->Mode->Attribute;
  // The count includes the command name itself, so 1 means a bare "cls" and 3 means both colours.
  UINTN Count = CountPositionalArguments(Arguments);
  if (OptionIsPresent(Arguments, u"-sfo")) {
    if (Count > 1) {
      PrintHiiMessage(-1, -1, nullptr, STR_L3_TOO_MANY, mLevel3HiiHandle, u"cls");
      Status = SHELL_INVALID_PARAMETER;
    } else {
      PrintHiiMessage(-1, -1, nullptr, STR_L3_SFO_HEADER, mLevel3HiiHandle, u"cls");
      PrintHiiMessage(-1, -1, nullptr, STR_CLS_ATTRIBUTE_SFO, mLevel3HiiHandle, (INT32)Attribute,
                      (INT32)(Attribute & 0x0F), (INT32)((Attribute >> 4) & 0x07));
    }
  } else if (Count == 1) {
    ConOut->ClearScreen(ConOut);
  } else if (Count > 3) {
    PrintHiiMessage(-1, -1, nullptr, STR_L3_TOO_MANY, mLevel3HiiHandle, u"cls");
    Status = SHELL_INVALID_PARAMETER;
  } else {
    UINT64 Background = 0;
    // Without a second colour the present foreground stays: "cls 1" under attribute 7 gives 7 | 16
    // = 23.
    UINT64 Foreground = Attribute & 0x0F;
    CONST CHAR16 *BackgroundText = PositionalArgument(Arguments, 1);
    CONST CHAR16 *ForegroundText = PositionalArgument(Arguments, 2);
    if (!ReadColour(BackgroundText, 1, 7, &Background)) {
      PrintHiiMessage(-1, -1, nullptr, STR_L3_INVALID_ARG, mLevel3HiiHandle, u"cls", BackgroundText);
      Status = SHELL_INVALID_PARAMETER;
    } else if (ForegroundText != nullptr && !ReadColour(ForegroundText, 2, 15, &Foreground)) {
      PrintHiiMessage(-1, -1, nullptr, STR_L3_INVALID_ARG, mLevel3HiiHandle, u"cls", ForegroundText);
      Status = SHELL_INVALID_PARAMETER;
    } else {
      // The background goes above the four foreground bits: "cls 2 14" gives 14 | 32 = 46. The
      // attribute is set before clearing because ClearScreen fills with the background then
      // selected.
      ConOut->SetAttribute(ConOut, (UINTN)(Foreground | (Background << 4)));
      ConOut->ClearScreen(ConOut);
    }
  }
  ReleaseArgumentList(Arguments);
  return Status;
}
