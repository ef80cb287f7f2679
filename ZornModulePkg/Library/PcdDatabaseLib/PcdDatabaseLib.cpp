// The one reader of the configuration database format. Offsets inside the image are
// trusted (the image comes from the module's own file and the build checks it); what the
// reader guards against is what would otherwise loop or write outside the database.
#include <Library/BaseLib/Unaligned.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PcdDatabaseLib.h>

namespace {

CONST PcdDatabaseHeader *Header(CONST UINT8 *Database) {
  return PcdHeaderOf(Database);
}

// Goes through the unaligned loader, so callers may pass an address of any alignment.
UINT32 U32At(CONST UINT8 *Address) {
  return LoadU32Unaligned(reinterpret_cast<CONST UINT32 *>(Address));
}

// Tokens without an ex-map entry, which hold the first numbers of their database. With 10 tokens
// of which 4 are in the ex map the result is 6. ExTokenCount must not exceed TokenCount.
UINTN NumberOnlyCount(CONST UINT8 *Database) {
  return (UINTN)Header(Database)->TokenCount - Header(Database)->ExTokenCount;
}

CONST PcdExTokenEntry *ExMap(CONST UINT8 *Database) {
  return reinterpret_cast<CONST PcdExTokenEntry *>(Database + Header(Database)->ExTokenMapOffset);
}

// Index is not checked against GuidCount; callers pass indexes taken from the image or bounded by
// their own loop.
CONST EFI_GUID *GuidAt(CONST UINT8 *Database, UINTN Index) {
  return reinterpret_cast<CONST EFI_GUID *>(Database + Header(Database)->GuidTableOffset + 16 * Index);
}

// The terminator is not counted, so callers add room for it themselves.
UINTN AsciiLength(CONST CHAR8 *Text) {
  UINTN Length = 0;
  while (Text[Length] != 0) Length++;
  return Length;
}

// Offset counts from the start of the string table, not from the start of the image.
CONST CHAR8 *StringAt(CONST UINT8 *Database, UINT32 Offset) {
  return reinterpret_cast<CONST CHAR8 *>(Database + Header(Database)->StringTableOffset + Offset);
}

// The HII path: the default place, refreshed from the variable when it holds the bytes.
VOID *HiiValueAddress(UINT8 *Database, UINTN LocalIndex, UINT32 Entry, UINTN Size,
                      CONST PcdReaderHooks *Hooks) {
  PcdVariableHead Head;
  // For HII tokens the entry's offset leads to a variable head, not to the value. It is copied out
  // so that its fields can be read whatever its alignment.
  MemCopyUnchecked(&Head, Database + (Entry & PCD_TOKEN_OFFSET_MASK), sizeof(Head));
  UINT8 *StringTable = Database + Header(Database)->StringTableOffset;
  UINT8 *Default = Database + Head.DefaultOffset;
  // The string form takes one more hop: its default slot holds an offset into the string table,
  // and the value's bytes are there.
  if ((Entry & PCD_TOKEN_KIND_MASK) == PCD_KIND_HII_STRING) {
    Default = StringTable + U32At(Default);
  }
  // The name sits in the string table at an arbitrary offset: copy it out aligned.
  CONST UINT8 *NameBytes = StringTable + Head.NameOffset;
  // Counts 16-bit characters byte by byte, since the name may start at an odd address. It ends at
  // a pair of zero bytes.
  UINTN NameLength = 0;
  while (NameBytes[2 * NameLength] != 0 || NameBytes[2 * NameLength + 1] != 0) NameLength++;
  CHAR16 NameBuffer[128];
  CONST CHAR16 *Name = reinterpret_cast<CONST CHAR16 *>(NameBytes);
  // An even address is used in place. The limit leaves room for the terminator: 127 characters and
  // their zero fill the 128 places exactly.
  if (((UINTN)NameBytes & 1) != 0 && NameLength < 128) {
    MemCopyUnchecked(NameBuffer, NameBytes, 2 * (NameLength + 1));
    Name = NameBuffer;
  }
  EFI_GUID Vendor;
  MemCopyUnchecked(&Vendor, GuidAt(Database, Head.GuidIndex), sizeof(Vendor));
  VOID *Data = NULL;
  UINTN DataSize = 0;
  // Without a hook, or when the hook fails, the bytes already in the database stand. A successful
  // read overwrites them in place, so the database must be writable and a later failed read
  // returns the last copied value.
  if (Hooks != NULL && Hooks->ReadVariable != NULL &&
      !EFI_ERROR(Hooks->ReadVariable(Hooks->Context, Name, &Vendor, &Data, &DataSize))) {
    if (Size != 0) {
      // A fixed-size value is taken whole or not at all. With VariableOffset 4 and Size 4 the
      // variable needs at least 8 bytes; a shorter one leaves the default.
      if ((UINTN)Head.VariableOffset + Size <= DataSize) {
        MemCopyUnchecked(Default, (UINT8 *)Data + Head.VariableOffset, Size);
      }
    } else if (Head.VariableOffset <= DataSize) {
      // Size 0 marks a pointer token, which takes what fits. With offset 2, 10 bytes of data and a
      // MaxSize of 6, 8 bytes are available and 6 are copied. A shorter variable leaves the tail
      // of the old value, and CurrentSize is not touched.
      UINTN MaxSize = PcdSizeEntryGet(Database, LocalIndex)->MaxSize;
      UINTN Available = DataSize - Head.VariableOffset;
      MemCopyUnchecked(Default, (UINT8 *)Data + Head.VariableOffset,
                       Available < MaxSize ? Available : MaxSize);
    }
  }
  return Default;
}

// Every ex-map entry across the databases, in walk order.
struct ExCursor {
  CONST UINT8 *CONST *Databases;
  UINTN Count;
  UINTN Db = 0;
  UINTN Entry = 0;
  // Does not move past a valid entry; it only carries the position over databases that are used up
  // or have no ex map. Calling it twice in a row is therefore harmless.
  BOOLEAN Next() {
    while (Db < Count) {
      if (Entry < Header(Databases[Db])->ExTokenCount) return TRUE;
      Db++;
      Entry = 0;
    }
    return FALSE;
  }
  CONST PcdExTokenEntry &Current() const { return ExMap(Databases[Db])[Entry]; }
  CONST EFI_GUID *Space() const { return GuidAt(Databases[Db], Current().GuidIndex); }
  VOID Step() { Entry++; }
};

}  // namespace

extern "C" {

BOOLEAN EFIAPI PcdImageValid(CONST VOID *Database) {
  CONST PcdDatabaseHeader *H = reinterpret_cast<CONST PcdDatabaseHeader *>(Database);
  // The null test comes first, so the signature and version are read only from a real address.
  return Database != NULL && CompareGuid(&H->Signature, &gPcdDatabaseSignatureGuid) &&
         H->FormatVersion == PCD_DATABASE_FORMAT_VERSION;
}

// LocalIndex counts from 0 within this one database and is not checked. The entry packs the kind,
// the datum size and an offset.
UINT32 EFIAPI PcdLocalTokenGet(CONST UINT8 *Database, UINTN LocalIndex) {
  return U32At(Database + Header(Database)->TokenTableOffset + 4 * LocalIndex);
}

// The size table has 4-byte entries for pointer tokens alone, so the place is found by counting
// the pointer tokens before this one. For datum sizes 4, 0, 1, 0 and LocalIndex 3 that count is 1,
// giving the entry at byte 4. The result means something only if the token itself is a pointer.
PcdSizeEntry *EFIAPI PcdSizeEntryGet(UINT8 *Database, UINTN LocalIndex) {
  UINTN Pointers = 0;
  for (UINTN Index = 0; Index < LocalIndex; Index++) {
    if (PCD_DATUM_TYPE(PcdLocalTokenGet(Database, Index)) == 0) Pointers++;
  }
  return reinterpret_cast<PcdSizeEntry *>(Database + Header(Database)->SizeTableOffset + 4 * Pointers);
}

UINTN EFIAPI PcdTokenSize(UINT8 *Database, UINTN LocalIndex) {
  UINT32 Entry = PcdLocalTokenGet(Database, LocalIndex);
  UINTN Datum = PCD_DATUM_TYPE(Entry);
  if (Datum != 0) return Datum;
  PcdSizeEntry *Sizes = PcdSizeEntryGet(Database, LocalIndex);
  // VPD tokens report their maximum because PcdPointerSizeUpdate refuses to set a current size for
  // them.
  return (Entry & PCD_TOKEN_KIND_MASK) == PCD_KIND_VPD ? Sizes->MaxSize : Sizes->CurrentSize;
}

// Size must equal the token's datum size, which is 0 for a pointer token. The kind then decides
// whether the slot holds the value itself, an offset to it, or a variable head.
VOID *EFIAPI PcdValueAddress(UINT8 *Database, UINTN LocalIndex, UINTN Size, CONST PcdReaderHooks *Hooks) {
  UINT32 Entry = PcdLocalTokenGet(Database, LocalIndex);
  UINTN Datum = PCD_DATUM_TYPE(Entry);
  if (Size != Datum) {
    // A fixed-size read of another size, or a pointer read of a fixed-size token.
    ASSERT(Size == Datum);
    return NULL;
  }
  UINT8 *At = Database + (Entry & PCD_TOKEN_OFFSET_MASK);
  UINT32 Kind = Entry & PCD_TOKEN_KIND_MASK;
  if (Kind == PCD_KIND_DATA) return At;
  if (Kind == PCD_KIND_STRING) return Database + Header(Database)->StringTableOffset + U32At(At);
  if (Kind == PCD_KIND_VPD) {
    // The slot holds an offset from a base that the hook supplies: base 0x10000 and offset 0x40
    // give 0x10040. A base of 0 counts as having none.
    UINT64 Base = (Hooks != NULL && Hooks->VpdBase != NULL) ? Hooks->VpdBase(Hooks->Context) : 0;
    ASSERT(Base != 0);
    if (Base == 0) return NULL;
    return (VOID *)(UINTN)(Base + U32At(At));
  }
  // The mask keeps the top two bits, so the lower kind bit that marks the string form does not
  // matter here. HiiValueAddress tells the two forms apart.
  if ((Kind & 0xC0000000u) == PCD_KIND_HII) return HiiValueAddress(Database, LocalIndex, Entry, Size, Hooks);
  ASSERT(FALSE);
  return NULL;
}

EFI_STATUS EFIAPI PcdPointerSizeUpdate(UINT8 *Database, UINTN LocalIndex, UINTN *Size) {
  UINT32 Entry = PcdLocalTokenGet(Database, LocalIndex);
  // Each condition is asserted and then tested, so the call is still refused where ASSERT returns.
  ASSERT(PCD_DATUM_TYPE(Entry) == 0);
  if (PCD_DATUM_TYPE(Entry) != 0) return EFI_INVALID_PARAMETER;
  ASSERT((Entry & PCD_TOKEN_KIND_MASK) != PCD_KIND_VPD);
  if ((Entry & PCD_TOKEN_KIND_MASK) == PCD_KIND_VPD) return EFI_INVALID_PARAMETER;
  PcdSizeEntry *Sizes = PcdSizeEntryGet(Database, LocalIndex);
  UINT16 MaxSize = LoadU16Unaligned(&Sizes->MaxSize);
  // Too large a request stores nothing and hands the limit back through Size. A size that passes
  // is at most MaxSize, so the cast to 16 bits below loses nothing.
  if (*Size > MaxSize) {
    *Size = MaxSize;
    return EFI_INVALID_PARAMETER;
  }
  StoreU16Unaligned(&Sizes->CurrentSize, (UINT16)*Size);
  return EFI_SUCCESS;
}

INTN EFIAPI PcdGuidIndexFind(CONST UINT8 *Database, CONST EFI_GUID *Guid) {
  for (UINTN Index = 0; Index < Header(Database)->GuidCount; Index++) {
    if (MemCompare(GuidAt(Database, Index), Guid, sizeof(EFI_GUID)) == 0) return (INTN)Index;
  }
  return -1;
}

// Returns 0 when the space or the number is unknown, so 0 cannot serve as a token number. The GUID
// is turned into a table index once, and the entries are then compared by that index.
UINTN EFIAPI PcdExTokenLookup(CONST UINT8 *Database, CONST EFI_GUID *Guid, UINTN ExTokenNumber) {
  INTN GuidIndex = PcdGuidIndexFind(Database, Guid);
  if (GuidIndex < 0) return 0;
  for (UINTN Index = 0; Index < Header(Database)->ExTokenCount; Index++) {
    PcdExTokenEntry Entry;
    MemCopyUnchecked(&Entry, &ExMap(Database)[Index], sizeof(Entry));
    if (Entry.ExTokenNumber == ExTokenNumber && Entry.GuidIndex == (UINTN)GuidIndex) return Entry.TokenNumber;
  }
  return 0;
}

// Zero starts the walk, and zero with EFI_NOT_FOUND ends it. With first numbers 1 and 11 and
// number-only counts 3 and 2, it gives 1, 2, 3, 11, 12. A number outside these ranges also returns
// EFI_NOT_FOUND but is left unchanged.
EFI_STATUS EFIAPI PcdNumberedTokenNext(CONST UINT8 *CONST *Databases, CONST UINTN *FirstNumber, UINTN Count,
                                       UINTN *TokenNumber) {
  UINTN Db = 0;
  if (*TokenNumber != 0) {
    for (Db = 0; Db < Count; Db++) {
      UINTN First = FirstNumber[Db];
      if (*TokenNumber >= First && *TokenNumber < First + NumberOnlyCount(Databases[Db])) break;
    }
    if (Db == Count) return EFI_NOT_FOUND;
    if (*TokenNumber + 1 < FirstNumber[Db] + NumberOnlyCount(Databases[Db])) {
      *TokenNumber += 1;
      return EFI_SUCCESS;
    }
    Db++;
  }
  // Reached at the start and after the last number of a database; databases without number-only
  // tokens are passed over.
  for (; Db < Count; Db++) {
    if (NumberOnlyCount(Databases[Db]) != 0) {
      *TokenNumber = FirstNumber[Db];
      return EFI_SUCCESS;
    }
  }
  *TokenNumber = 0;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PcdExTokenNext(CONST UINT8 *CONST *Databases, UINTN Count, CONST EFI_GUID *Guid,
                                 UINTN *ExTokenNumber) {
  BOOLEAN Known = FALSE;
  // Looks through each GUID table first, so an unknown space is refused before the walk.
  for (UINTN Db = 0; Db < Count; Db++) {
    if (PcdGuidIndexFind(Databases[Db], Guid) >= 0) Known = TRUE;
  }
  if (!Known) return EFI_NOT_FOUND;
  ExCursor Cursor{Databases, Count};
  BOOLEAN Passed = *ExTokenNumber == 0;
  for (; Cursor.Next(); Cursor.Step()) {
    if (MemCompare(Cursor.Space(), Guid, sizeof(EFI_GUID)) != 0) continue;
    UINT32 Number = LoadU32Unaligned(&Cursor.Current().ExTokenNumber);
    if (Passed) {
      *ExTokenNumber = Number;
      return EFI_SUCCESS;
    }
    // Set after the test above, so the given number is not returned again and the next one in the
    // same space is, even from a later database. If the number is never met, ExTokenNumber keeps
    // its value; after the last it becomes 0.
    if (Number == *ExTokenNumber) Passed = TRUE;
  }
  if (!Passed) return EFI_NOT_FOUND;
  *ExTokenNumber = 0;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PcdTokenSpaceNext(CONST UINT8 *CONST *Databases, UINTN Count, CONST EFI_GUID **Guid) {
  ASSERT(Guid != NULL);
  if (Guid == NULL) return EFI_INVALID_PARAMETER;
  // Spaces in order of first appearance; the one after *Guid is the answer.
  BOOLEAN Passed = *Guid == NULL;
  ExCursor Cursor{Databases, Count};
  for (; Cursor.Next(); Cursor.Step()) {
    CONST EFI_GUID *Space = Cursor.Space();
    BOOLEAN SeenBefore = FALSE;
    // A second cursor replays the entries before the current one, which finds repeats without any
    // storage. Spaces A, B, A, C are reported as A, B, C.
    ExCursor Earlier{Databases, Count};
    for (; Earlier.Next() && !(Earlier.Db == Cursor.Db && Earlier.Entry == Cursor.Entry); Earlier.Step()) {
      if (MemCompare(Earlier.Space(), Space, sizeof(EFI_GUID)) == 0) {
        SeenBefore = TRUE;
        break;
      }
    }
    if (SeenBefore) continue;
    if (Passed) {
      *Guid = Space;
      return EFI_SUCCESS;
    }
    // Compares contents, not addresses, so the caller may pass its own copy of a GUID. The pointer
    // handed back points into a database and lasts as long as that does.
    if (MemCompare(Space, *Guid, sizeof(EFI_GUID)) == 0) Passed = TRUE;
  }
  *Guid = NULL;
  return EFI_NOT_FOUND;
}

// Returns 0 when the database has no names. Otherwise the size covers the terminator, and the dot
// for a full name: a space of 4 and a name of 6 characters need 12 bytes.
UINTN EFIAPI PcdTokenNameSize(CONST UINT8 *Database, UINTN LocalIndex, BOOLEAN SpaceOnly) {
  if (Header(Database)->NameTableOffset == 0) return 0;
  PcdNameEntry Entry;
  MemCopyUnchecked(&Entry, Database + Header(Database)->NameTableOffset + sizeof(Entry) * LocalIndex,
                   sizeof(Entry));
  UINTN Space = AsciiLength(StringAt(Database, Entry.TokenSpaceNameOffset));
  if (SpaceOnly) return Space + 1;
  return Space + AsciiLength(StringAt(Database, Entry.TokenNameOffset)) + 2;
}

// Writes no terminator, so the buffer must be zeroed beforehand and be as large as
// PcdTokenNameSize says. Call it only when that size is not 0.
VOID EFIAPI PcdTokenNameWrite(CONST UINT8 *Database, UINTN LocalIndex, BOOLEAN SpaceOnly, CHAR8 *Buffer) {
  PcdNameEntry Entry;
  MemCopyUnchecked(&Entry, Database + Header(Database)->NameTableOffset + sizeof(Entry) * LocalIndex,
                   sizeof(Entry));
  CONST CHAR8 *Space = StringAt(Database, Entry.TokenSpaceNameOffset);
  UINTN SpaceLength = AsciiLength(Space);
  MemCopyUnchecked(Buffer, Space, SpaceLength);
  if (SpaceOnly) return;
  Buffer[SpaceLength] = '.';
  CONST CHAR8 *Name = StringAt(Database, Entry.TokenNameOffset);
  MemCopyUnchecked(Buffer + SpaceLength + 1, Name, AsciiLength(Name));
}

EFI_PCD_TYPE EFIAPI PcdTokenInfoType(CONST UINT8 *Database, UINTN LocalIndex) {
  UINT32 Entry = PcdLocalTokenGet(Database, LocalIndex);
  switch (PCD_DATUM_TYPE(Entry)) {
    case 1:
      // A one-byte token is told from a BOOLEAN only by this flag in its entry.
      return (Entry & PCD_TOKEN_BOOLEAN) != 0 ? EFI_PCD_TYPE_BOOL : EFI_PCD_TYPE_8;
    case 2:
      return EFI_PCD_TYPE_16;
    case 4:
      return EFI_PCD_TYPE_32;
    case 8:
      return EFI_PCD_TYPE_64;
    case 0:
      return EFI_PCD_TYPE_PTR;
    default:
      ASSERT(FALSE);
      return EFI_PCD_TYPE_8;
  }
}

EFI_STATUS EFIAPI PcdSkuApply(UINT8 *Database, CONST UINT8 *AllSkuImage, UINTN Length, UINT64 SkuId) {
  CONST PcdDatabaseHeader *Image = PcdHeaderOf(AllSkuImage);
  // Deltas may also reach the zeroed area that follows the image in memory.
  UINTN Limit = (UINTN)Header(Database)->ImageLength + Header(Database)->ZeroedAreaLength;
  // Records start at the next multiple of 8 after the image: a length of 0x105 gives 0x108.
  UINTN Offset = ((UINTN)Image->ImageLength + 7) & ~(UINTN)7;
  // The first test keeps the subtraction in the second from wrapping.
  while (Offset < Length && Length - Offset >= sizeof(PcdSkuDelta)) {
    PcdSkuDelta Record;
    MemCopyUnchecked(&Record, AllSkuImage + Offset, sizeof(Record));
    // A record shorter than its header or longer than the image would walk in place or
    // past the end.
    if (Record.Length < sizeof(PcdSkuDelta) || Record.Length > Length - Offset) break;
    if (Record.SkuId == SkuId && Record.ReferenceSkuId == 0) {
      // Each delta is four bytes, the new byte on top and its offset in the low 24 bits:
      // 0xAB000010 stores 0xAB at 0x10. One that aims past Limit is skipped and the rest still
      // apply.
      for (UINTN At = sizeof(PcdSkuDelta); At + 4 <= Record.Length; At += 4) {
        UINT32 Delta = U32At(AllSkuImage + Offset + At);
        UINTN Target = Delta & 0xFFFFFF;
        if (Target < Limit) Database[Target] = (UINT8)(Delta >> 24);
      }
      return EFI_SUCCESS;
    }
    Offset = (Offset + Record.Length + 7) & ~(UINTN)7;
  }
  return EFI_NOT_FOUND;
}

// The table is a 64-bit count followed by that many 64-bit ids. SKU 0 gets no special treatment;
// it is supported only if listed.
BOOLEAN EFIAPI PcdSkuSupported(CONST UINT8 *Database, UINT64 SkuId) {
  CONST UINT8 *Table = Database + Header(Database)->SkuTableOffset;
  UINT64 Count = LoadU64Unaligned(reinterpret_cast<CONST UINT64 *>(Table));
  for (UINT64 Index = 0; Index < Count; Index++) {
    if (LoadU64Unaligned(reinterpret_cast<CONST UINT64 *>(Table + 8 + 8 * Index)) == SkuId) return TRUE;
  }
  return FALSE;
}
}
