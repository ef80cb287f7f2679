// The field forms of the structure printer.
#include <Library/UefiLib.h>

#include "SmbiosPrinters.h"
#include "ValueTables.h"

// The minor number counts only when the majors are equal: a 3.0 table satisfies Version(2, 8),
// while a 2.7 table satisfies Version(2, 6) but not Version(3, 0). ViewStructures sets the version
// before it prints structures.
BOOLEAN FieldPrinter::Version(UINT8 Major, UINT8 Minor) const {
  return mSmbiosMajorVersion > Major || (mSmbiosMajorVersion == Major && mSmbiosMinorVersion >= Minor);
}

VOID FieldPrinter::String(CONST CHAR8 *Name, UINTN Offset) const {
  if (!S.Has(Offset, 1)) return;
  // The field holds the number of a string, not its text. Number 0 or a number past the last
  // string yields nullptr, which is printed as an empty value after the name.
  CONST CHAR8 *Text = S.String(S.Byte(Offset));
  PrintToConsole(u"%a: %a\n", Name, Text != nullptr ? Text : "");
}

VOID FieldPrinter::Hex8(CONST CHAR8 *Name, UINTN Offset) const {
  if (S.Has(Offset, 1)) PrintToConsole(u"%a: 0x%x\n", Name, S.Byte(Offset));
}
VOID FieldPrinter::Hex16(CONST CHAR8 *Name, UINTN Offset) const {
  if (S.Has(Offset, 2)) PrintToConsole(u"%a: 0x%x\n", Name, S.Word(Offset));
}
VOID FieldPrinter::Hex32(CONST CHAR8 *Name, UINTN Offset) const {
  if (S.Has(Offset, 4)) PrintToConsole(u"%a: 0x%x\n", Name, S.Dword(Offset));
}
VOID FieldPrinter::Hex64(CONST CHAR8 *Name, UINTN Offset) const {
  if (S.Has(Offset, 8)) PrintToConsole(u"%a: 0x%lx\n", Name, S.Qword(Offset));
}
VOID FieldPrinter::Dec8(CONST CHAR8 *Name, UINTN Offset) const {
  if (S.Has(Offset, 1)) PrintToConsole(u"%a: %d\n", Name, S.Byte(Offset));
}
VOID FieldPrinter::Dec16(CONST CHAR8 *Name, UINTN Offset) const {
  if (S.Has(Offset, 2)) PrintToConsole(u"%a: %d\n", Name, S.Word(Offset));
}
VOID FieldPrinter::Dec32(CONST CHAR8 *Name, UINTN Offset) const {
  if (S.Has(Offset, 4)) PrintToConsole(u"%a: %d\n", Name, S.Dword(Offset));
}

VOID FieldPrinter::Dump(CONST CHAR8 *Name, UINTN Offset, UINTN Count) const {
  // All Count bytes must lie in the formatted area; otherwise nothing is printed, not even a
  // shortened dump.
  if (!S.Has(Offset, Count)) return;
  PrintHiiMessage(-1, -1, nullptr, STR_SMB_125, mDebug1HiiHandle);
  PrintToConsole(u"%a", Name);
  PrintHiiMessage(-1, -1, nullptr, STR_SMB_126, mDebug1HiiHandle, Count);
  PrintHexRows(0, 0, Count, (VOID *)(S.Data + Offset));
}

VOID FieldPrinter::Table(EFI_STRING_ID Label, CONST SmbiosTable &T, UINTN Offset) const {
  if (S.Has(Offset, 1)) ShowValue(Label, T, S.Byte(Offset));
}

VOID FieldPrinter::Bits(EFI_STRING_ID Label, CONST SmbiosTable &T, UINTN Offset, UINTN Size) const {
  if (!S.Has(Offset, Size)) return;
  // Size should be 1, 2 or 4, since any size other than 1 or 2 is read as a Dword.
  UINT32 Value = Size == 1 ? S.Byte(Offset) : Size == 2 ? S.Word(Offset) : S.Dword(Offset);
  ShowBits(Label, T, Value);
}

VOID FieldPrinter::Message(EFI_STRING_ID Id) const {
  PrintHiiMessage(-1, -1, nullptr, Id, mDebug1HiiHandle);
}

BOOLEAN PowerOfTwo(UINTN Exponent, UINT32 *Value) {
  // Exponent 31 still fits and gives 0x80000000. From 32 on the shift would be undefined, so
  // *Value is left unwritten and the caller must test the result.
  if (Exponent > 31) return FALSE;
  *Value = 1u << Exponent;
  return TRUE;
}
