// What NetProbe's action files share: a line on the console, words compared, decimal
// and dotted IPv4 text read, the first handle with a protocol.
#pragma once

#include <Uefi.h>

VOID EFIAPI Print(CONST CHAR16 *Format, ...);
BOOLEAN Equal(CONST CHAR16 *A, CONST CHAR16 *B);
UINTN Number(CONST CHAR16 *Text);
BOOLEAN Address(CONST CHAR16 *Text, EFI_IPv4_ADDRESS &Ip);
EFI_HANDLE FirstHandle(EFI_GUID *Guid);
