// Bounded string copies and the readers that turn text into numbers, bytes, GUIDs and
// IP addresses. Each routine checks its constraints in a fixed order; the first that
// fails is reported through ReportAssertionAndHalt and, when execution continues, its
// status is returned with the output untouched.
#pragma once

#include <Base.h>
#include <Library/BaseLib/StringRoutines.h>

extern "C" {
// Characters before the terminator, or MaxSize when none of the first MaxSize
// characters is the terminator; 0 for a null string or a MaxSize of 0. Reads no
// further than MaxSize characters.
UINTN EFIAPI StrnLenS(CONST CHAR16 *String, UINTN MaxSize);
UINTN EFIAPI AsciiStrnLenS(CONST CHAR8 *String, UINTN MaxSize);

// TRUE when the byte ranges [Str1, Str1 + 2 x Size1) and [Str2, Str2 + 2 x Size2)
// share no byte (sizes in characters).
BOOLEAN EFIAPI InternalSafeStringNoStrOverlap(CHAR16 *Str1, UINTN Size1, CHAR16 *Str2, UINTN Size2);
// TRUE when the byte ranges [Base1, Base1 + Size1) and [Base2, Base2 + Size2) share a
// byte (sizes in bytes).
BOOLEAN EFIAPI InternalSafeStringIsOverlap(VOID *Base1, UINTN Size1, VOID *Base2, UINTN Size2);

// DestMax: size of Destination in characters, terminator included. Length: the most
// characters taken from Source.
EFI_STATUS EFIAPI WideCopyChecked(CHAR16 *Destination, UINTN DestMax, CONST CHAR16 *Source);
EFI_STATUS EFIAPI WideCopyNChecked(CHAR16 *Destination, UINTN DestMax, CONST CHAR16 *Source, UINTN Length);
EFI_STATUS EFIAPI WideAppendChecked(CHAR16 *Destination, UINTN DestMax, CONST CHAR16 *Source);
EFI_STATUS EFIAPI WideAppendNChecked(CHAR16 *Destination, UINTN DestMax, CONST CHAR16 *Source, UINTN Length);
// Widens each byte of Source to one unit of Destination, with the checks of
// WideCopyChecked.
EFI_STATUS EFIAPI AsciiToWideChecked(CONST CHAR8 *Source, CHAR16 *Destination, UINTN DestMax);
// The name some images use for AsciiToWideChecked.
EFI_STATUS EFIAPI AsciiToWideCopy(CONST CHAR8 *Source, CHAR16 *Destination, UINTN DestMax);

// Decimal text (after blanks and leading zeros) to a UINTN. EndPointer (optional)
// receives the first character not read. Overflow: the value becomes all ones and the
// result EFI_UNSUPPORTED.
EFI_STATUS EFIAPI DecimalStringToUintnChecked(CONST CHAR16 *String, CHAR16 **EndPointer, UINTN *Data);
// Hexadecimal text, with an optional "0x" / "0X" prefix after blanks and zeros.
EFI_STATUS EFIAPI HexStringToUintnChecked(CONST CHAR16 *String, UINTN *Data);
// Length hexadecimal characters to Length / 2 bytes, high half first.
EFI_STATUS EFIAPI HexTextToBytes(CONST CHAR16 *String, UINTN Length, UINT8 *Buffer, UINTN MaxBufferSize);
// The 36-character form 8-4-4-4-12; what follows character 35 is not examined.
EFI_STATUS EFIAPI TextToGuid(CONST CHAR16 *String, EFI_GUID *Guid);
// D.D.D.D with optional "/P" prefix suffixes (P at most 32, not stored).
EFI_STATUS EFIAPI TextToIpv4Address(CONST CHAR16 *String, EFI_IPv4_ADDRESS *Address);
// D.D.D.D only: any "/" suffix is EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI TextToIpv4AddressNoPrefix(CONST CHAR16 *String, EFI_IPv4_ADDRESS *Address);
// Up to eight groups with one optional "::" and an optional "/P" (P at most 128).
EFI_STATUS EFIAPI TextToIpv6Address(CONST CHAR16 *String, EFI_IPv6_ADDRESS *Address);
}
