// smbiosview: the SMBIOS tables that the configuration table announces (the 32-bit
// "_SM_" one, then the 64-bit "_SM3_" one): their entry points, statistics and
// structures. Every structure is measured against its table's end before it is read,
// and a damaged one ends the walk with a message.
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiLib.h>

#include "SmbiosViewInternal.h"

UINT8 mSmbiosDisplayLevel = SHOW_DETAIL;
// The version bytes of the entry point being viewed. ViewStructures sets both before it prints a
// structure, because FieldPrinter::Version compares against them.
UINT8 mSmbiosMajorVersion = 0;
UINT8 mSmbiosMinorVersion = 0;

namespace {

// The table whose structures are being printed.
CONST UINT8 *mViewedTableStart = nullptr;
// One past the last byte of the viewed table. SmbiosInsideTable uses the pair to check addresses,
// and rejects everything while the start is still null.
CONST UINT8 *mViewedTableEnd = nullptr;

EFI_GUID kSmbiosTableGuid = {0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
EFI_GUID kSmbios3TableGuid = {0xF2FD1544, 0x9794, 0x4A2C, {0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94}};

// Marks both the end of a walk and the absence of a handle, so a structure that really carries
// 0xFFFF cannot be reached by its handle.
constexpr UINT16 kNoHandle = 0xFFFF;
// Stands for no type filter, which means that type 0xFE cannot be asked for on its own.
constexpr UINT8 kAnyType = 0xFE;
// StructureByHandle returns 0 on success. Its callers end the walk on any other result; the
// difference from kDamaged is that damage has already been reported.
constexpr UINT8 kNotFound = 0x83;
constexpr UINT8 kDamaged = 0x84;

const ShellOptionSpec kSmbiosOptions[] = {{u"-t", OptionValue},
                                          {u"-h", OptionValue},
                                          {u"-s", OptionFlag},
                                          {u"-a", OptionFlag},
                                          {nullptr, OptionTableEnd}};

struct SmbiosStatisticsRecord {
  // Counts from 1, while the record's place in the array counts from 0.
  UINT16 Index;
  UINT8 Type;
  UINT16 Handle;
  UINT16 Offset;
  // Covers the formatted area and the strings after it, not just the structure's own length byte.
  UINT16 Length;
};

// One table as the view walks it.
struct TableView {
  // Selects the entry point layout, since the same facts lie at different offsets in the two
  // forms.
  BOOLEAN Is64;
  CONST UINT8 *EntryPoint;
  CONST UINT8 *Start;
  // One past the last byte. For the 64-bit table it starts as the maximum size and MeasureTable64
  // pulls it in to the end-of-table structure.
  CONST UINT8 *End;
  UINTN Count;  // structures the walk and the statistics may visit
  // Owned by the view: BuildStatistics allocates it and Run frees it. The pointers above only
  // refer to the firmware's tables.
  SmbiosStatisticsRecord *Statistics;
  UINTN StatisticsCount;  // records filled: the walk may end before Count at the table's end
};

// Reads the bytes one by one in little-endian order, so P needs no alignment: the bytes 0x34, 0x12
// give 0x1234.
UINT16 Get16(CONST UINT8 *P) {
  return (UINT16)(P[0] | P[1] << 8);
}
// The halves are widened before the shift, so the upper one is not shifted as a signed int.
UINT32 Get32(CONST UINT8 *P) {
  return (UINT32)Get16(P) | (UINT32)Get16(P + 2) << 16;
}
UINT64 Get64(CONST UINT8 *P) {
  return (UINT64)Get32(P) | (UINT64)Get32(P + 4) << 32;
}

VOID Message(EFI_STRING_ID Id) {
  PrintHiiMessage(-1, -1, nullptr, Id, mDebug1HiiHandle);
}

VOID Rule(UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) PrintToConsole(u"=");
  PrintToConsole(u"\n");
}

CONST CHAR16 *DisplayLevelName(UINT8 Level) {
  static CONST CHAR16 *const kNames[] = {u"SHOW_NONE", u"SHOW_OUTLINE", u"SHOW_NORMAL", u"SHOW_DETAIL",
                                         u"SHOW_ALL"};
  return Level < ARRAY_SIZE(kNames) ? kNames[Level] : u"";
}

// Anchors in an entry point have no terminator, so one is added here; Destination needs Count + 1
// bytes.
VOID CopyAnchorText(CHAR8 *Destination, CONST UINT8 *Source, UINTN Count) {
  MemCopy(Destination, Source, Count);
  Destination[Count] = 0;
}

// Why a structure could not be measured, for the damage message.
CONST CHAR8 *DamageReason(CONST UINT8 *Cursor, CONST UINT8 *End) {
  // Repeats the tests of SmbiosMeasureStructure in the same order, so the two must change
  // together. The length byte is read only once the header is known to fit, and the last reason is
  // what remains when the other tests pass.
  if ((UINTN)(End - Cursor) < sizeof(SmbiosStructureHeader)) return "its header runs past the table's end";
  if (Cursor[1] < sizeof(SmbiosStructureHeader)) return "its length is below 4";
  if ((UINTN)(End - Cursor) < Cursor[1]) return "its formatted area runs past the table's end";
  return "its strings do not end in two zero bytes inside the table";
}

VOID ReportDamage(CONST TableView &Table, CONST UINT8 *Cursor) {
  PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_DAMAGED_STRUCTURE, mDebug1HiiHandle,
                  (UINTN)(Cursor - Table.Start), DamageReason(Cursor, Table.End));
}

// The structure with *Handle: on success it is in *Found and *Handle becomes the handle
// of the next structure (0xFFFF at the table's end). A structure that cannot be measured
// is reported and ends the walk (kDamaged).
UINT8 StructureByHandle(CONST TableView &Table, UINT16 *Handle, SmbiosStructure *Found) {
  SmbiosStructure Here;
  // Asking for 0xFFFF finds nothing but puts the first structure's handle in *Handle, provided
  // that structure can be measured.
  if (*Handle == kNoHandle) {
    if (SmbiosMeasureStructure(Table.Start, Table.End, &Here)) *Handle = Here.Handle();
    return kNotFound;
  }
  // Each call searches from the table's start, so with duplicate handles the first one is found
  // every time. Callers bound their loops by Table.Count, which ends the walk even if a repeated
  // handle leads it back.
  CONST UINT8 *Cursor = Table.Start;
  while (Cursor < Table.End) {
    if (!SmbiosMeasureStructure(Cursor, Table.End, &Here)) {
      ReportDamage(Table, Cursor);
      *Handle = kNoHandle;
      return kDamaged;
    }
    // The next structure begins right after this one's strings. A measured structure has at least
    // 4 header bytes and 2 zero bytes, so the cursor always advances.
    CONST UINT8 *Next = Cursor + Here.Length + Here.StringsLength;
    if (Here.Handle() == *Handle) {
      *Found = Here;
      SmbiosStructure After;
      *Handle =
          Next < Table.End && SmbiosMeasureStructure(Next, Table.End, &After) ? After.Handle() : kNoHandle;
      // A damaged structure after this one is reported when the walk reaches it.
      if (Next < Table.End && *Handle == kNoHandle &&
          (UINTN)(Table.End - Next) >= sizeof(SmbiosStructureHeader))
        *Handle = Get16(Next + 2);
      return 0;
    }
    Cursor = Next;
  }
  *Handle = kNoHandle;
  return kNotFound;
}

// Reads the handle from the header without measuring the structure. A damaged first structure thus
// still starts the walk, and StructureByHandle then reports it.
UINT16 FirstHandle(CONST TableView &Table) {
  return (UINTN)(Table.End - Table.Start) >= sizeof(SmbiosStructureHeader) ? Get16(Table.Start + 2)
                                                                           : kNoHandle;
}

// The statistics records, one per structure the walk reaches; FALSE when memory fails.
BOOLEAN BuildStatistics(TableView &Table) {
  // Asks for at least one record, so that a null pointer means failed memory and not an empty
  // table.
  Table.Statistics = (SmbiosStatisticsRecord *)PoolAllocZeroed((Table.Count != 0 ? Table.Count : 1) *
                                                               sizeof(SmbiosStatisticsRecord));
  if (Table.Statistics == nullptr) return FALSE;
  UINT16 Handle = FirstHandle(Table);
  UINT32 Offset = 0;
  Table.StatisticsCount = 0;
  for (UINTN Index = 1; Index <= Table.Count && Handle != kNoHandle; Index++) {
    SmbiosStructure Found;
    // Found is the structure that Handle named on entry; Handle already names the next one
    // afterwards. Damage ends the records here but is no failure, so those already filled remain
    // usable.
    if (StructureByHandle(Table, &Handle, &Found) != 0) break;
    UINTN Length = Found.Length + Found.StringsLength;
    Table.Statistics[Index - 1] = {(UINT16)Index, Found.Type(), Found.Handle(), (UINT16)Offset,
                                   (UINT16)Length};
    Table.StatisticsCount = Index;
    Offset += (UINT32)Length;
  }
  return TRUE;
}

VOID PrintEntryPoint32(CONST UINT8 *E) {
  // Holds the longest anchor, five characters, and its terminator.
  CHAR8 Anchor[6];
  Message(STR_SMBIOS_EPS_TITLE);
  CopyAnchorText(Anchor, E, 4);
  PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_EPS_ANCHOR, mDebug1HiiHandle, Anchor);
  PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_EPS_CHECKSUM, mDebug1HiiHandle, E[4]);
  PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_EPS_LENGTH, mDebug1HiiHandle, E[5]);
  PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_EPS_VERSION, mDebug1HiiHandle, E[6], E[7]);
  PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_EPS_COUNT, mDebug1HiiHandle, Get16(E + 0x1C));
  PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_EPS_MAX_SIZE, mDebug1HiiHandle, Get16(E + 8));
  PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_EPS_ADDRESS, mDebug1HiiHandle, (UINTN)Get32(E + 0x18));
  PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_EPS_TABLE_LENGTH, mDebug1HiiHandle, Get16(E + 0x16));
  PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_EPS_REVISION, mDebug1HiiHandle, E[0x0A]);
  PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_EPS_BCD_REVISION, mDebug1HiiHandle, E[0x1E]);
  CopyAnchorText(Anchor, E + 0x10, 5);
  PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_EPS_INTER_ANCHOR, mDebug1HiiHandle, Anchor);
  PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_EPS_INTER_CHECKSUM, mDebug1HiiHandle, E[0x15]);
  Message(STR_SMBIOS_EPS_FORMATTED_AREA);
  // The five bytes from 0x0B to 0x0F, directly before the intermediate anchor at 0x10.
  PrintHexRows(2, 0, 5, (VOID *)(E + 0x0B));
  PrintToConsole(u"\n");
}

// The anchor "_SM3_" is one character longer than "_SM_", so the checksum, length and version
// bytes each lie one place later than in PrintEntryPoint32. This form has no structure count to
// print; MeasureTable64 counts the structures instead.
VOID PrintEntryPoint64(CONST UINT8 *E) {
  CHAR8 Anchor[6];
  Message(STR_SMBIOS_EPS3_TITLE);
  CopyAnchorText(Anchor, E, 5);
  PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_EPS_ANCHOR, mDebug1HiiHandle, Anchor);
  PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_EPS_CHECKSUM, mDebug1HiiHandle, E[5]);
  PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_EPS_LENGTH, mDebug1HiiHandle, E[6]);
  PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_EPS_VERSION, mDebug1HiiHandle, E[7], E[8]);
  PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_EPS_DOCREV, mDebug1HiiHandle, E[9]);
  PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_EPS_TABLE_MAX_SIZE, mDebug1HiiHandle, Get32(E + 0x0C));
  PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_EPS_ADDRESS, mDebug1HiiHandle, (UINTN)Get64(E + 0x10));
  PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_EPS_REVISION, mDebug1HiiHandle, E[0x0A]);
  PrintToConsole(u"\n");
}

// Measures the 64-bit table: the structures up to and including the end-of-table one
// must lie within the entry point's maximum size.
BOOLEAN MeasureTable64(TableView &Table, UINT32 MaxSize) {
  CONST UINT8 *Cursor = Table.Start;
  UINTN Count = 0;
  for (;;) {
    SmbiosStructure Here;
    if (!SmbiosMeasureStructure(Cursor, Table.End, &Here)) {
      // Bytes left over mean a structure that cannot be measured. A cursor exactly at the end
      // means that every structure was sound but none had type 127.
      if (Cursor < Table.End) {
        ReportDamage(Table, Cursor);
      } else {
        PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_NO_END_OF_TABLE, mDebug1HiiHandle, MaxSize);
      }
      return FALSE;
    }
    Cursor += Here.Length + Here.StringsLength;
    Count++;
    if (Here.Type() == 127) break;
  }
  // Cuts the table after the end-of-table structure, so later walks do not run into the unused
  // rest of the maximum size.
  Table.End = Cursor;
  Table.Count = Count;
  return TRUE;
}

VOID PrintStatistics(CONST TableView &Table) {
  PrintToConsole(u"\n");
  Rule(60);
  if (Table.Is64)
    PrintEntryPoint64(Table.EntryPoint);
  else
    PrintEntryPoint32(Table.EntryPoint);
  Rule(60);
  // The entry point's count is only a bound: the records end where the table does.
  for (UINTN Index = 0; Index < Table.StatisticsCount; Index++) {
    CONST SmbiosStatisticsRecord &R = Table.Statistics[Index];
    PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_STAT_INDEX, mDebug1HiiHandle, R.Index);
    PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_STAT_TYPE, mDebug1HiiHandle, R.Type);
    PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_STAT_HANDLE, mDebug1HiiHandle, R.Handle);
    PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_STAT_OFFSET, mDebug1HiiHandle, R.Offset);
    PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_STAT_LENGTH, mDebug1HiiHandle, R.Length);
    PrintToConsole(u"\n");
  }
}

// The structures of one table: all of them or the one with StartHandle, filtered by
// type. FALSE when the execution break ended the walk.
BOOLEAN ViewStructures(CONST TableView &Table, UINT8 QueryType, BOOLEAN Single, UINT16 StartHandle) {
  CONST UINT8 *E = Table.EntryPoint;
  if (Table.Is64) {
    PrintEntryPoint64(E);
    mSmbiosMajorVersion = E[7];
    mSmbiosMinorVersion = E[8];
  } else {
    PrintEntryPoint32(E);
    mSmbiosMajorVersion = E[6];
    mSmbiosMinorVersion = E[7];
  }
  Rule(57);
  // Set before any structure is printed, so that SmbiosInsideTable answers for this table and not
  // for one viewed earlier.
  mViewedTableStart = Table.Start;
  mViewedTableEnd = Table.End;
  Message(STR_SMBIOS_QUERY_TITLE);
  if (QueryType == kAnyType)
    Message(STR_SMBIOS_QUERY_ANY_TYPE);
  else
    PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_QUERY_TYPE, mDebug1HiiHandle, QueryType);
  if (!Single)
    Message(STR_SMBIOS_QUERY_ANY_HANDLE);
  else
    PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_QUERY_HANDLE, mDebug1HiiHandle, StartHandle);
  Message(STR_SMBIOS_SHOW_TYPE);
  PrintToConsole(u"%s\n\n", DisplayLevelName(mSmbiosDisplayLevel));
  UINT16 Handle = StartHandle;
  for (UINTN Counter = 0; Counter < Table.Count && Handle != kNoHandle; Counter++) {
    SmbiosStructure Found;
    // A handle this table lacks just ends the loop and still counts as success, so Run goes on to
    // the other table.
    if (StructureByHandle(Table, &Handle, &Found) != 0) break;
    // The index printed below still counts the structures skipped here, because Counter advances
    // for them too. Handle has already moved on, so continuing does not repeat the structure.
    if (QueryType != kAnyType && QueryType != Found.Type()) continue;
    PrintToConsole(u"\n");
    Rule(57);
    PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_STRUCT_TYPE_HANDLE, mDebug1HiiHandle, Found.Type(),
                    Found.Handle());
    UINTN Length = Found.Length + Found.StringsLength;
    PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_STRUCT_INDEX_LENGTH, mDebug1HiiHandle, Counter, Length);
    PrintHiiMessage(-1, -1, nullptr, STR_SMBIOS_STRUCT_ADDRESS, mDebug1HiiHandle, Found.Data);
    PrintHexRows(0, 0, Length, (VOID *)Found.Data);
    PrintSmbiosStructure(Found);
    PrintToConsole(u"\n");
    if (Single) break;
    // Polled only after a printed structure. FALSE becomes SHELL_NOT_FOUND in ShowTable, which
    // also keeps Run from starting on the 64-bit table.
    if (BreakKeyPressed()) return FALSE;
  }
  PrintToConsole(u"\n");
  Rule(57);
  return TRUE;
}

// The query of one command line.
struct Query {
  UINT8 Type;
  BOOLEAN Single;
  UINT16 Handle;  // with Single
  BOOLEAN Statistics;
};

// Table must already have its bounds and count. The records made here stay with Table on every
// path, and Run frees them after both tables.
SHELL_STATUS ShowTable(TableView &Table, CONST Query &Q) {
  if (!BuildStatistics(Table)) {
    Message(STR_SMBIOS_OUT_OF_MEMORY);
    return SHELL_NOT_FOUND;
  }
  if (Q.Statistics) {
    PrintStatistics(Table);
    return SHELL_SUCCESS;
  }
  UINT16 Start = Q.Single ? Q.Handle : FirstHandle(Table);
  return ViewStructures(Table, Q.Type, Q.Single, Start) ? SHELL_SUCCESS : SHELL_NOT_FOUND;
}

SHELL_STATUS Run(ListLink *Arguments) {
  if (CountPositionalArguments(Arguments) > 1) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_TOO_MANY, mDebug1HiiHandle, u"smbiosview");
    return SHELL_INVALID_PARAMETER;
  }
  CONST CHAR16 *Names[] = {u"-t", u"-h"};
  for (CONST CHAR16 *Name : Names) {
    // Checked before any option is used, so the conversions of -t and -h further down have a text
    // to work on.
    if (OptionIsPresent(Arguments, Name) && OptionValueText(Arguments, Name) == nullptr) {
      PrintHiiMessage(-1, -1, nullptr, STR_D1_MISSING_FLAG_VALUE, mDebug1HiiHandle, u"smbiosview", Name);
      return SHELL_INVALID_PARAMETER;
    }
  }
  UINTN Given = 0;
  CONST CHAR16 *Exclusive[] = {u"-t", u"-h", u"-s", u"-a"};
  for (CONST CHAR16 *Name : Exclusive)
    if (OptionIsPresent(Arguments, Name)) Given++;
  // The options exclude one another, so a single handle is never combined with a type filter in
  // ViewStructures.
  if (Given > 1) {
    PrintHiiMessage(-1, -1, nullptr, STR_D1_TOO_MANY, mDebug1HiiHandle, u"smbiosview");
    return SHELL_INVALID_PARAMETER;
  }

  VOID *EntryPoint32 = nullptr, *EntryPoint64 = nullptr;
  // A failed lookup counts as an absent table, whatever it left in the pointer. Only when both are
  // absent does the command give up.
  if (EFI_ERROR(ConfigTableEntryByGuid(&kSmbiosTableGuid, &EntryPoint32))) EntryPoint32 = nullptr;
  if (EFI_ERROR(ConfigTableEntryByGuid(&kSmbios3TableGuid, &EntryPoint64))) EntryPoint64 = nullptr;
  if (EntryPoint32 == nullptr && EntryPoint64 == nullptr) {
    Message(STR_SMBIOS_NO_TABLE);
    return SHELL_NOT_FOUND;
  }

  Query Q = {kAnyType, FALSE, kNoHandle, OptionIsPresent(Arguments, u"-s")};
  if (OptionIsPresent(Arguments, u"-t"))
    Q.Type = (UINT8)TextToUnsignedOrAllOnes(OptionValueText(Arguments, u"-t"));
  if (OptionIsPresent(Arguments, u"-a")) mSmbiosDisplayLevel = SHOW_ALL;
  if (OptionIsPresent(Arguments, u"-h")) {
    Q.Single = TRUE;
    Q.Handle = (UINT16)TextToUnsignedOrAllOnes(OptionValueText(Arguments, u"-h"));
  }

  SHELL_STATUS Result = SHELL_SUCCESS;
  // Zeroed so that the clean-up loop finds a null Statistics for a table that was never shown.
  TableView Tables[2] = {};
  if (EntryPoint32 != nullptr) {
    CONST UINT8 *E = (CONST UINT8 *)EntryPoint32;
    // The anchor is checked before any other field is read. Nothing has been allocated yet, so
    // returning directly leaves nothing to free; the 64-bit branch below sets Result instead, as
    // the first table may own records by then.
    if (MemCompare(E, "_SM_", 4) != 0) {
      Message(STR_SMBIOS_DAMAGED);
      return SHELL_NOT_FOUND;
    }
    CONST UINT8 *Start = (CONST UINT8 *)(UINTN)Get32(E + 0x18);
    Tables[0] = {FALSE, E, Start, Start + Get16(E + 0x16), Get16(E + 0x1C), nullptr, 0};
    Result = ShowTable(Tables[0], Q);
  }
  // Skipped when the first table failed or was broken off. Damage met while walking the first
  // table does not count as failure, so the 64-bit one is still shown.
  if (Result == SHELL_SUCCESS && EntryPoint64 != nullptr) {
    CONST UINT8 *E = (CONST UINT8 *)EntryPoint64;
    if (MemCompare(E, "_SM3_", 5) != 0) {
      Message(STR_SMBIOS_DAMAGED);
      Result = SHELL_NOT_FOUND;
    } else {
      UINT32 MaxSize = Get32(E + 0x0C);
      CONST UINT8 *Start = (CONST UINT8 *)(UINTN)Get64(E + 0x10);
      // The count is 0 and the end only an upper bound until MeasureTable64 fills in the real
      // ones, so it has to run before ShowTable.
      Tables[1] = {TRUE, E, Start, Start + MaxSize, 0, nullptr, 0};
      Result = MeasureTable64(Tables[1], MaxSize) ? ShowTable(Tables[1], Q) : SHELL_NOT_FOUND;
    }
  }
  for (TableView &T : Tables)
    if (T.Statistics != nullptr) PoolFree(T.Statistics);
  return Result;
}

}  // namespace

// The size is compared with the bytes that remain, not added to Address, so a huge Size cannot
// overflow. An Address equal to the end passes only with Size 0.
BOOLEAN SmbiosInsideTable(CONST UINT8 *Address, UINTN Size) {
  return mViewedTableStart != nullptr && Address >= mViewedTableStart && Address <= mViewedTableEnd &&
         Size <= (UINTN)(mViewedTableEnd - Address);
}

// *Structure is written only on success and points into the table, without copying. A length byte
// of 4 followed by the bytes "A", 0, "B", 0, 0 gives Length 4 and StringsLength 5, so the next
// structure starts 9 bytes on.
BOOLEAN SmbiosMeasureStructure(CONST UINT8 *Cursor, CONST UINT8 *End, SmbiosStructure *Structure) {
  if (Cursor >= End || (UINTN)(End - Cursor) < sizeof(SmbiosStructureHeader)) return FALSE;
  UINT8 Length = Cursor[1];
  if (Length < sizeof(SmbiosStructureHeader) || (UINTN)(End - Cursor) < Length) return FALSE;
  // The string set ends with two zero bytes (an empty set is just those two).
  CONST UINT8 *Strings = Cursor + Length;
  // P + 1 must stay below End because each step reads two bytes. The search starts at the first
  // string byte, so zeros in the formatted area do not end the set early.
  for (CONST UINT8 *P = Strings; P + 1 < End; P++) {
    if (P[0] == 0 && P[1] == 0) {
      *Structure = {Cursor, Length, (UINTN)(P + 2 - Strings)};
      return TRUE;
    }
  }
  return FALSE;
}

// Numbers start at 1, and 0 means no string. For the bytes "A", 0, "B", 0, 0, number 2 skips "A"
// and returns "B", and number 3 meets the closing zero and returns nullptr. The result points into
// the table and must not be freed.
CONST CHAR8 *SmbiosStructure::String(UINT8 Number) const {
  if (Number == 0) return nullptr;
  CONST CHAR8 *Text = (CONST CHAR8 *)(Data + Length);
  CONST CHAR8 *End = Text + StringsLength;
  for (UINT8 Count = 1;; Count++) {
    // Tested before the closing zero is looked for, so number 1 of an empty set returns an empty
    // text and not nullptr. Count reaches any UINT8 Number before it could wrap.
    if (Count == Number) return Text;
    while (Text < End && *Text != 0) Text++;
    Text++;
    if (Text >= End || *Text == 0) return nullptr;
  }
}

extern "C" SHELL_STATUS EFIAPI RunCommandSmbiosview(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ListLink *Arguments = nullptr;
  SHELL_STATUS Result = Debug1ParseCommandLine(u"smbiosview", kSmbiosOptions, FALSE, &Arguments);
  if (Result != SHELL_SUCCESS) return Result;
  // Run has several early returns, so the argument list is released here, where each of them ends
  // up.
  Result = Run(Arguments);
  ReleaseArgumentList(Arguments);
  return Result;
}
