/*
 * Prints formatted lines to the console, parses the probe's words and finds the first handle that
 * carries a protocol. The parsers keep no state. Print needs gST, so it works only after the boot
 * services library's constructor has run.
 */
#include "ProbeText.h"

#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>

VOID EFIAPI Print(CONST CHAR16 *Format, ...) {
  CHAR16 Line[256];
  VA_LIST Marker;
  VA_START(Marker, Format);
  WideFormatToBuffer(Line, sizeof(Line), Format, Marker);
  VA_END(Marker);
  gST->ConOut->OutputString(gST->ConOut, Line);
}

BOOLEAN Equal(CONST CHAR16 *A, CONST CHAR16 *B) {
  while (*A != 0 && *A == *B) {
    A++;
    B++;
  }
  return *A == *B;
}

// Decimal digits, read up to seven of them (no count the probe takes is larger).
UINTN Number(CONST CHAR16 *Text) {
  UINTN Value = 0;
  for (CONST CHAR16 *P = Text; *P >= u'0' && *P <= u'9' && Value < 1000000; P++)
    Value = Value * 10 + (UINTN)(*P - u'0');
  return Value;
}

BOOLEAN Address(CONST CHAR16 *Text, EFI_IPv4_ADDRESS &Ip) {
  for (UINTN Part = 0; Part < 4; Part++) {
    UINTN Value = 0, Digits = 0;
    while (*Text >= u'0' && *Text <= u'9' && Digits < 4) {
      Value = Value * 10 + (UINTN)(*Text++ - u'0');
      Digits++;
    }
    if (Digits == 0 || Value > 255) return FALSE;
    Ip.Addr[Part] = (UINT8)Value;
    if (Part < 3 && *Text++ != u'.') return FALSE;
  }
  return *Text == 0;
}

EFI_HANDLE FirstHandle(EFI_GUID *Guid) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, Guid, nullptr, &Count, &Handles)) || Count == 0)
    return nullptr;
  EFI_HANDLE First = Handles[0];
  gBS->FreePool(Handles);
  return First;
}
