// The per-type printers of SMBIOS structures and the value tables they decode with.
#pragma once

#include "SmbiosViewInternal.h"

// The text of a structure type (the header's "Structure Type:" line).
VOID PrintStructureTypeText(UINT8 Type);
// The fields of a structure of type 0 to 44.
EFI_STATUS PrintSmbiosType(UINT8 Type, CONST SmbiosStructure &Structure);

// Field forms over one structure. A field is printed only when its bytes lie inside the
// structure's formatted area (the Length byte), so no field is read past it.
class FieldPrinter {
 public:
  explicit FieldPrinter(CONST SmbiosStructure &Structure) : S(Structure) {}

  // The viewed table's version is at least Major.Minor.
  BOOLEAN Version(UINT8 Major, UINT8 Minor) const;
  BOOLEAN Above(UINTN Offset) const { return S.Length > Offset; }

  VOID String(CONST CHAR8 *Name, UINTN Offset) const;
  VOID Hex8(CONST CHAR8 *Name, UINTN Offset) const;
  VOID Hex16(CONST CHAR8 *Name, UINTN Offset) const;
  VOID Hex32(CONST CHAR8 *Name, UINTN Offset) const;
  VOID Hex64(CONST CHAR8 *Name, UINTN Offset) const;
  VOID Dec8(CONST CHAR8 *Name, UINTN Offset) const;
  VOID Dec16(CONST CHAR8 *Name, UINTN Offset) const;
  VOID Dec32(CONST CHAR8 *Name, UINTN Offset) const;
  VOID Dump(CONST CHAR8 *Name, UINTN Offset, UINTN Count) const;
  // A label message and the text of the byte at Offset.
  VOID Table(EFI_STRING_ID Label, CONST struct SmbiosTable &Table, UINTN Offset) const;
  // A label message and the names of the bits of the Size-byte field at Offset.
  VOID Bits(EFI_STRING_ID Label, CONST struct SmbiosTable &Table, UINTN Offset, UINTN Size) const;
  VOID Message(EFI_STRING_ID Id) const;

  CONST SmbiosStructure &S;
};

// The printers by type range.
VOID PrintTypes0To9(UINT8 Type, CONST FieldPrinter &P);
EFI_STATUS PrintTypes10To44(UINT8 Type, CONST FieldPrinter &P);

// 2 to the power Exponent when it fits 32 bits; FALSE for a field too large to shift.
BOOLEAN PowerOfTwo(UINTN Exponent, UINT32 *Value);
