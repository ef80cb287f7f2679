// Sets of HII tokens: the value goes into its variable at VariableOffset. A variable that
// does not exist yet is created with the defaults of every HII token naming it.
#include <Library/BaseLib/Unaligned.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PoolOwner.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "Corvath.h"

namespace {

// Used only when a variable is created and the token's head names no attributes of its own.
constexpr UINT32 kDefaultAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The head is copied out because its offset in the database need not be aligned. Valid only for
// tokens that pass IsHii.
PcdVariableHead HeadOf(CONST UINT8 *Db, UINTN Local) {
  PcdVariableHead Head;
  MemCopyUnchecked(&Head, Db + (PcdLocalTokenGet(Db, Local) & PCD_TOKEN_OFFSET_MASK), sizeof(Head));
  return Head;
}

BOOLEAN IsHii(CONST UINT8 *Db, UINTN Local) {
  UINT32 Kind = PcdLocalTokenGet(Db, Local) & PCD_TOKEN_KIND_MASK;
  return Kind == PCD_KIND_HII || Kind == PCD_KIND_HII_STRING;
}

// The variable name of a head as aligned pool text; its length in characters in *Length.
CHAR16 *NameOf(CONST UINT8 *Db, CONST PcdVariableHead &Head, UINTN *Length) {
  // Counts 16-bit characters bytewise, since the text may be unaligned, and copies the terminator
  // too. The caller owns the copy; HiiWrite holds it in a PoolPtr, so each return path frees it.
  CONST UINT8 *Bytes = Db + PcdHeaderOf(Db)->StringTableOffset + Head.NameOffset;
  UINTN Count = 0;
  while (Bytes[2 * Count] != 0 || Bytes[2 * Count + 1] != 0) Count++;
  CHAR16 *Name = (CHAR16 *)PoolAllocateCopy(2 * (Count + 1), Bytes);
  ASSERT(Name != NULL);
  *Length = Count;
  return Name;
}

// For a plain HII token DefaultOffset leads to the value itself. For a string token it leads to a
// 32-bit offset into the string table, so one more step is needed to reach the text.
CONST UINT8 *DefaultOf(CONST UINT8 *Db, UINTN Local, CONST PcdVariableHead &Head) {
  CONST UINT8 *Default = Db + Head.DefaultOffset;
  if ((PcdLocalTokenGet(Db, Local) & PCD_TOKEN_KIND_MASK) == PCD_KIND_HII_STRING) {
    Default = Db + PcdHeaderOf(Db)->StringTableOffset + LoadU32Unaligned((CONST UINT32 *)Default);
  }
  return Default;
}

// Calls Visit(Db, Local, Head) for every HII token of both databases naming the variable.
template <typename F>
VOID ForEachSibling(CONST CHAR16 *Name, UINTN NameLength, CONST EFI_GUID *Vendor, F Visit) {
  corvath::State &St = corvath::S();
  UINT8 *Databases[2] = {St.PreMemory, St.Boot};
  for (UINT8 *Db : Databases) {
    for (UINTN Local = 0; Local < PcdHeaderOf(Db)->TokenCount; Local++) {
      if (!IsHii(Db, Local)) continue;
      PcdVariableHead Head = HeadOf(Db, Local);
      CONST EFI_GUID *Guid = (CONST EFI_GUID *)(Db + PcdHeaderOf(Db)->GuidTableOffset + 16 * Head.GuidIndex);
      EFI_GUID Other;
      MemCopyUnchecked(&Other, Guid, sizeof(Other));
      if (!CompareGuid(&Other, Vendor)) continue;
      CONST UINT8 *Bytes = Db + PcdHeaderOf(Db)->StringTableOffset + Head.NameOffset;
      // The terminator is part of the comparison, so a name that merely starts with the wanted one
      // does not match: for "Setup" 12 bytes are compared, and "SetupData" differs in the last
      // character.
      if (MemCompare(Bytes, Name, 2 * (NameLength + 1)) != 0) continue;
      Visit(Db, Local, Head);
    }
  }
}

}  // namespace

namespace corvath {

// Variables are written whole, so a set reads the variable, replaces the token's bytes and writes
// everything back. If the variable is absent, the contents are built from defaults first.
EFI_STATUS HiiWrite(UINT8 *Database, UINTN Local, CONST VOID *Data, UINTN Size) {
  PcdVariableHead Head = HeadOf(Database, Local);
  UINTN NameLength = 0;
  zorn::PoolPtr<CHAR16[]> Name(NameOf(Database, Head, &NameLength));
  if (Name.get() == NULL) return EFI_OUT_OF_RESOURCES;
  EFI_GUID Vendor;
  MemCopyUnchecked(&Vendor, Database + PcdHeaderOf(Database)->GuidTableOffset + 16 * Head.GuidIndex,
                   sizeof(Vendor));
  // The end of the token's value within the variable. With VariableOffset 8 and Size 2 it is 10;
  // an existing variable of 6 bytes then grows to 10, with bytes 6 and 7 zero.
  UINTN Needed = (UINTN)Head.VariableOffset + Size;
  UINTN VariableSize = 0;
  EFI_STATUS Status = gRT->GetVariable(Name.get(), &Vendor, NULL, &VariableSize, NULL);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    UINTN BufferSize = VariableSize > Needed ? VariableSize : Needed;
    // Zeroed: bytes between the old end and VariableOffset of an enlarged variable.
    zorn::PoolPtr<UINT8[]> Buffer((UINT8 *)PoolAllocZeroed(BufferSize));
    ASSERT(Buffer.get() != NULL);
    if (Buffer.get() == NULL) return EFI_OUT_OF_RESOURCES;
    UINT32 Attributes = 0;
    // VariableSize still holds the size from the first query and is at most BufferSize. The old
    // attributes are fetched as well, for a head that names none.
    Status = gRT->GetVariable(Name.get(), &Vendor, &Attributes, &VariableSize, Buffer.get());
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) return Status;
    // After the read, which would otherwise overwrite the new value. The other bytes of the
    // variable keep their contents.
    MemCopyUnchecked(Buffer.get() + Head.VariableOffset, Data, Size);
    return gRT->SetVariable(Name.get(), &Vendor, Head.Attributes != 0 ? Head.Attributes : Attributes,
                            BufferSize, Buffer.get());
  }
  // Only EFI_NOT_FOUND leads to creation; any other status goes back to the caller with nothing
  // written.
  if (Status != EFI_NOT_FOUND) return Status;
  // First pass: the largest end over all the tokens sharing the variable. With Needed 4 and a
  // sibling at offset 8 of size 4, Total becomes 12.
  UINTN Total = Needed;
  ForEachSibling(Name.get(), NameLength, &Vendor, [&](UINT8 *Db, UINTN L, CONST PcdVariableHead &H) {
    UINTN End = (UINTN)H.VariableOffset + PcdTokenSize(Db, L);
    if (End > Total) Total = End;
  });
  zorn::PoolPtr<UINT8[]> Buffer((UINT8 *)PoolAllocZeroed(Total));
  ASSERT(Buffer.get() != NULL);
  if (Buffer.get() == NULL) return EFI_OUT_OF_RESOURCES;
  // The second pass visits the same tokens as the first, so each default ends within Total. Gaps
  // between the tokens stay 0.
  ForEachSibling(Name.get(), NameLength, &Vendor, [&](UINT8 *Db, UINTN L, CONST PcdVariableHead &H) {
    MemCopyUnchecked(Buffer.get() + H.VariableOffset, DefaultOf(Db, L, H), PcdTokenSize(Db, L));
  });
  // Must follow the defaults: the token being set is one of the visited tokens, and its default
  // would otherwise replace the new value.
  MemCopyUnchecked(Buffer.get() + Head.VariableOffset, Data, Size);
  return gRT->SetVariable(Name.get(), &Vendor, Head.Attributes != 0 ? Head.Attributes : kDefaultAttributes,
                          Total, Buffer.get());
}

}  // namespace corvath
