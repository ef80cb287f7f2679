// The SMBIOS viewer's shared state and its structure printer. Structures are read
// through SmbiosStructure, whose accessors never read past the formatted area (the
// Length byte) or past the end of the table the structure lies in.
#pragma once

#include "../Debug1Commands.h"

// Display levels.
enum SmbiosDisplayLevel : UINT8 {
  SHOW_NONE = 0,
  SHOW_OUTLINE = 1,
  SHOW_NORMAL = 2,
  SHOW_DETAIL = 3,
  SHOW_ALL = 4
};

#pragma pack(push, 1)
struct SmbiosStructureHeader {
  UINT8 Type;
  UINT8 Length;
  UINT16 Handle;
};
#pragma pack(pop)
static_assert(sizeof(SmbiosStructureHeader) == 4);

// One structure as the walk found it: the formatted area (Length bytes) is inside the
// table, and so is the string set that follows it up to its two NULs.
struct SmbiosStructure {
  CONST UINT8 *Data;
  UINT8 Length;         // the formatted area, header included
  UINTN StringsLength;  // the string set, both closing NULs included

  UINT8 Type() const { return Data[0]; }
  UINT16 Handle() const { return (UINT16)(Data[2] | Data[3] << 8); }
  // TRUE when Size bytes at Offset lie inside the formatted area.
  BOOLEAN Has(UINTN Offset, UINTN Size) const { return Offset + Size <= Length; }
  UINT8 Byte(UINTN Offset) const { return Has(Offset, 1) ? Data[Offset] : 0; }
  UINT16 Word(UINTN Offset) const {
    return Has(Offset, 2) ? (UINT16)(Data[Offset] | Data[Offset + 1] << 8) : 0;
  }
  UINT32 Dword(UINTN Offset) const {
    return Has(Offset, 4) ? (UINT32)Word(Offset) | (UINT32)Word(Offset + 2) << 16 : 0;
  }
  UINT64 Qword(UINTN Offset) const {
    return Has(Offset, 8) ? (UINT64)Dword(Offset) | (UINT64)Dword(Offset + 4) << 32 : 0;
  }
  // String Number (from 1) of the set, or null (0, or beyond the set).
  CONST CHAR8 *String(UINT8 Number) const;
};

// Measures the structure at Cursor against the table end: FALSE when its header, its
// formatted area or its string set does not end inside [Cursor, End).
BOOLEAN SmbiosMeasureStructure(CONST UINT8 *Cursor, CONST UINT8 *End, SmbiosStructure *Structure);

extern UINT8 mSmbiosDisplayLevel;
extern UINT8 mSmbiosMajorVersion;
extern UINT8 mSmbiosMinorVersion;

// TRUE when Size bytes from Address lie inside the structure table being viewed.
BOOLEAN SmbiosInsideTable(CONST UINT8 *Address, UINTN Size);

// TRUE when the memory map describes all Size bytes from Address as memory (not as
// memory-mapped I/O, and not left out of the map).
BOOLEAN SmbiosRangeIsMemory(UINT64 Address, UINTN Size);

// Prints one structure, field by field (the type's decoder after a common header).
EFI_STATUS PrintSmbiosStructure(CONST SmbiosStructure &Structure);
