// Console output: formatting, the colour escapes, HII messages and the search-and-
// replace copy the print worker protects the escapes with.
#include <Library/ShellLib.h>

#include "FoundationLibs.h"

namespace {

// The foreground colours of the escapes, each shown on the starting background.
UINTN EscapeForeground(CHAR16 Letter) {
  switch (Letter) {
    case u'E':
      return EFI_YELLOW;
    case u'H':
      return EFI_WHITE;
    case u'B':
      return EFI_LIGHTBLUE;
    case u'V':
      return EFI_LIGHTGREEN;
    default:
      return MAX_UINTN;
  }
}

// "%N" or a colour escape at Text.
BOOLEAN IsEscape(CONST CHAR16 *Text) {
  return Text[0] == u'%' && (Text[1] == u'N' || EscapeForeground(Text[1]) != MAX_UINTN);
}

// The print worker's buffers (the escaped format and the formatted text), kept for every
// print instead of taken from the pool each time: a listing prints a line or two per
// entry. A print made while another is writing (a console that prints on its own, such
// as a page prompt) takes pool buffers as before.
CHAR16 mProtectedBuffer[SHELL_PRINT_BUFFER_SIZE / sizeof(CHAR16)];
CHAR16 mFormattedBuffer[SHELL_PRINT_BUFFER_SIZE / sizeof(CHAR16)];
BOOLEAN mPrintBuffersInUse = FALSE;

}  // namespace

extern "C" EFI_STATUS EFIAPI ReplaceAllIntoCopy(CONST CHAR16 *Source, CHAR16 *Destination,
                                                UINTN DestinationSize, CONST CHAR16 *Search,
                                                CONST CHAR16 *Replacement, BOOLEAN SkipAfterCaret) {
  if (Source == nullptr || Destination == nullptr || Search == nullptr || Replacement == nullptr ||
      *Source == 0 || *Search == 0) {
    return EFI_INVALID_PARAMETER;
  }
  CHAR16 *ReplacementCopy = (CHAR16 *)PoolAllocateCopy(StrSize(Replacement), Replacement);
  if (ReplacementCopy == nullptr) return EFI_OUT_OF_RESOURCES;
  MemClear(Destination, DestinationSize);

  UINTN SearchLength = StrLen(Search);
  UINTN ReplacementLength = StrLen(ReplacementCopy);
  UINTN Written = 0;  // characters in Destination
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINTN Index = 0; Source[Index] != 0;) {
    BOOLEAN Hit = WideCompareN(Source + Index, Search, SearchLength) == 0 &&
                  !(SkipAfterCaret && Index > 0 && Source[Index - 1] == u'^');
    CONST CHAR16 *Piece = Hit ? ReplacementCopy : Source + Index;
    UINTN PieceLength = Hit ? ReplacementLength : 1;
    if ((Written + 1 + PieceLength) * sizeof(CHAR16) > DestinationSize) {
      Status = EFI_BUFFER_TOO_SMALL;
      break;
    }
    MemCopy(Destination + Written, Piece, PieceLength * sizeof(CHAR16));
    Written += PieceLength;
    Destination[Written] = 0;
    Index += Hit ? SearchLength : 1;
  }
  PoolFree(ReplacementCopy);
  return Status;
}

extern "C" EFI_STATUS EFIAPI WriteToStdOut(CONST CHAR16 *String) {
  if (String == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Size = StrLen(String) * sizeof(CHAR16);
  if (Size == 0) return EFI_SUCCESS;
  if (mShellParameters != nullptr && mShellProtocol != nullptr) {
    return mShellProtocol->WriteFile(mShellParameters->StdOut, &Size, (VOID *)String);
  }
  if (mEfiShellInterface != nullptr && mEfiShellInterface->StdOut != nullptr) {
    // Without redirection words that interface's standard output counts characters.
    if (mEfiShellInterface->RedirArgc == 0) Size /= sizeof(CHAR16);
    return mEfiShellInterface->StdOut->Write(mEfiShellInterface->StdOut, &Size, (VOID *)String);
  }
  // No shell to write through. The report names the condition as FALSE expands.
  // clang-format off
  ASSERT(((BOOLEAN)(0==1)));
  // clang-format on
  return EFI_UNSUPPORTED;
}

extern "C" EFI_STATUS EFIAPI ShellPrintWorker(INT32 Column, INT32 Row, CONST CHAR16 *Format, VA_LIST Marker) {
  if (Format == nullptr) return EFI_INVALID_PARAMETER;
  if (*Format == 0) return EFI_SUCCESS;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = gST->ConOut;
  UINTN Original = (UINTN)ConOut->Mode->Attribute;
  UINTN Background = (Original >> 4) & 0x7;

  // The print engine would take the escapes (%N, %E, %H, %B, %V) for conversions: each is
  // doubled first so that the engine turns it back into itself. One pass doubles them all
  // (no doubled text can form another escape), and a format without one is used as it is.
  UINTN Length = 0;
  UINTN Escapes = 0;
  for (; Format[Length] != 0; Length++) {
    if (IsEscape(Format + Length)) Escapes++;
  }
  // The escaped format and the formatted text each fit the print buffer, as before.
  EFI_STATUS Status =
      (Length + Escapes + 1) * sizeof(CHAR16) > SHELL_PRINT_BUFFER_SIZE ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
  ASSERT_EFI_ERROR(Status);
  if (EFI_ERROR(Status)) return Status;
  BOOLEAN OwnBuffers = !mPrintBuffersInUse;
  if (OwnBuffers) mPrintBuffersInUse = TRUE;  // no pool buffer is taken below
  CHAR16 *Protected = nullptr;
  CONST CHAR16 *From = Format;
  if (Escapes != 0) {
    Protected = OwnBuffers ? mProtectedBuffer : (CHAR16 *)PoolAlloc((Length + Escapes + 1) * sizeof(CHAR16));
    if (Protected == nullptr) return EFI_OUT_OF_RESOURCES;
    UINTN Written = 0;
    for (UINTN Index = 0; Index < Length; Index++) {
      if (IsEscape(Format + Index)) {
        Protected[Written++] = u'%';
        Protected[Written++] = u'%';
        Protected[Written++] = Format[++Index];
      } else {
        Protected[Written++] = Format[Index];
      }
    }
    Protected[Written] = 0;
    From = Protected;
  }
  auto *Formatted = OwnBuffers ? mFormattedBuffer : (CHAR16 *)PoolAlloc(SHELL_PRINT_BUFFER_SIZE);
  if (Formatted == nullptr) {
    if (Protected != nullptr) PoolFree(Protected);
    return EFI_OUT_OF_RESOURCES;
  }
  Formatted[0] = 0;
  UINTN Shown = WideFormatToBuffer(Formatted, SHELL_PRINT_BUFFER_SIZE, From, Marker);
  if (Shown < SHELL_PRINT_BUFFER_SIZE / sizeof(CHAR16)) Formatted[Shown] = 0;
  if (Protected != nullptr && !OwnBuffers) PoolFree(Protected);

  if (Column != -1 && Row != -1) ConOut->SetCursorPosition(ConOut, (UINTN)Column, (UINTN)Row);

  for (CHAR16 *Walker = Formatted; *Walker != 0;) {
    CHAR16 *Percent = Walker;
    while (*Percent != 0 && *Percent != u'%') Percent++;
    if (Percent != Walker) {
      CHAR16 Saved = *Percent;
      *Percent = 0;
      Status = WriteToStdOut(Walker);
      *Percent = Saved;
      if (EFI_ERROR(Status)) break;
    }
    if (*Percent == 0) break;
    if (Percent != Formatted && Percent[-1] == u'^') {
      // "^%" shows a plain "%": the caret already written is overwritten.
      ConOut->SetCursorPosition(ConOut, (UINTN)(ConOut->Mode->CursorColumn - 1),
                                (UINTN)ConOut->Mode->CursorRow);
      Status = WriteToStdOut(u"%");
      if (EFI_ERROR(Status)) break;
      Walker = Percent + 1;
      continue;
    }
    CHAR16 Letter = Percent[1];
    if (Letter == u'N') {
      ConOut->SetAttribute(ConOut, Original);
      Walker = Percent + 2;
    } else if (EscapeForeground(Letter) != MAX_UINTN) {
      ConOut->SetAttribute(ConOut, Background * 16 + EscapeForeground(Letter));
      Walker = Percent + 2;
    } else {
      Status = WriteToStdOut(u"%");
      if (EFI_ERROR(Status)) break;
      Walker = Percent + 1;
    }
  }

  ConOut->SetAttribute(ConOut, Original);
  if (OwnBuffers) {
    mPrintBuffersInUse = FALSE;
  } else {
    PoolFree(Formatted);
  }
  return Status;
}

extern "C" EFI_STATUS EFIAPI PrintColored(INT32 Column, INT32 Row, CONST CHAR16 *Format, ...) {
  if (Format == nullptr) return EFI_INVALID_PARAMETER;
  VA_LIST Marker;
  VA_START(Marker, Format);
  EFI_STATUS Status = ShellPrintWorker(Column, Row, Format, Marker);
  VA_END(Marker);
  return Status;
}

extern "C" EFI_STATUS EFIAPI PrintHiiMessage(INT32 Column, INT32 Row, CONST CHAR8 *Language,
                                             EFI_STRING_ID StringId, EFI_HII_HANDLE HiiHandle, ...) {
  if (HiiHandle == nullptr || StringId == 0) return EFI_DEVICE_ERROR;
  CHAR16 *Format = HiiStringFetch(HiiHandle, StringId, Language);
  if (Format == nullptr) return EFI_DEVICE_ERROR;
  VA_LIST Marker;
  VA_START(Marker, HiiHandle);
  EFI_STATUS Status = ShellPrintWorker(Column, Row, Format, Marker);
  VA_END(Marker);
  PoolFree(Format);
  return Status;
}
