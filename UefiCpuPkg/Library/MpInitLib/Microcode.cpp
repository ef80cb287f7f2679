// Microcode patch selection: walks a patch area and picks the newest patch that fits a
// processor's signature and platform id. Damaged patches (impossible length, wrong
// header version, bad checksum) are stepped over in 1 KiB steps, as the area's
// patches start on 1 KiB boundaries.
#include "MpInitLibInternal.h"

namespace {

constexpr UINT32 kStep = 1024;

UINT32 Sum32(CONST UINT8 *Data, UINT32 Length) {
  UINT32 Sum = 0;
  for (UINT32 Index = 0; Index + 4 <= Length; Index += 4) {
    UINT32 Word;
    __builtin_memcpy(&Word, Data + Index, 4);
    Sum += Word;
  }
  return Sum;
}

// TRUE when the extended table of the patch (Length bytes, checksum Sum) holds an entry
// for Signature and FlagBit whose adjusted checksum is zero.
bool ExtendedTableFits(CONST CPU_MICROCODE_HEADER *Header, UINT32 Length, UINT32 Sum, UINT32 Signature,
                       UINT32 FlagBit) {
  UINT32 DataSize = Header->DataSize == 0 ? 2000 : Header->DataSize;
  UINT64 TableAt = sizeof(CPU_MICROCODE_HEADER) + (UINT64)DataSize;
  if (TableAt + sizeof(CPU_MICROCODE_EXTENDED_TABLE_HEADER) > Length) return false;
  auto *Bytes = reinterpret_cast<CONST UINT8 *>(Header);
  CPU_MICROCODE_EXTENDED_TABLE_HEADER Table;
  __builtin_memcpy(&Table, Bytes + TableAt, sizeof(Table));
  UINT64 TableLength = sizeof(CPU_MICROCODE_EXTENDED_TABLE_HEADER) +
                       (UINT64)Table.ExtendedSignatureCount * sizeof(CPU_MICROCODE_EXTENDED_TABLE);
  if (TableAt + TableLength > Length) return false;
  if (Sum32(Bytes + TableAt, (UINT32)TableLength) != 0) return false;
  for (UINT32 Index = 0; Index < Table.ExtendedSignatureCount; Index++) {
    CPU_MICROCODE_EXTENDED_TABLE Entry;
    __builtin_memcpy(&Entry, Bytes + TableAt + sizeof(Table) + (UINT64)Index * sizeof(Entry), sizeof(Entry));
    if (Entry.ProcessorSignature != Signature || (Entry.ProcessorFlag & FlagBit) == 0) continue;
    UINT32 Adjusted = Sum - Header->ProcessorSignature - Header->ProcessorFlags - Header->Checksum +
                      Entry.ProcessorSignature + Entry.ProcessorFlag + Entry.ProcessorChecksum;
    if (Adjusted == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" UINT32 EFIAPI MicrocodePatchLength(CONST CPU_MICROCODE_HEADER *Header) {
  return Header->DataSize == 0 ? 2048 : Header->TotalSize;
}

extern "C" UINTN EFIAPI MicrocodePatchFind(UINTN Area, UINT64 Size, UINT32 Signature, UINT8 PlatformId,
                                           UINT32 *Revision) {
  UINTN Found = 0;
  UINT32 FlagBit = PlatformId < 32 ? 1u << PlatformId : 0;
  UINT64 Offset = 0;
  while (Offset + sizeof(CPU_MICROCODE_HEADER) <= Size) {
    auto *Header = reinterpret_cast<CONST CPU_MICROCODE_HEADER *>(Area + Offset);
    UINT32 Length = MicrocodePatchLength(Header);
    bool LengthOk = Length >= sizeof(CPU_MICROCODE_HEADER) && (Length & 3) == 0 && Length <= Size - Offset &&
                    (Header->DataSize == 0 || Header->DataSize <= Length - sizeof(CPU_MICROCODE_HEADER));
    if (!LengthOk || Header->HeaderVersion != 1) {
      Offset += kStep;
      continue;
    }
    UINT32 Sum = Sum32(reinterpret_cast<CONST UINT8 *>(Header), Length);
    if (Sum != 0) {  // a damaged patch: its length cannot be trusted either
      Offset += kStep;
      continue;
    }
    if (Header->UpdateRevision > *Revision) {
      bool Fits = Header->ProcessorSignature == Signature && (Header->ProcessorFlags & FlagBit) != 0;
      if (!Fits) Fits = ExtendedTableFits(Header, Length, Sum, Signature, FlagBit);
      if (Fits) {
        Found = Area + (UINTN)Offset;
        *Revision = Header->UpdateRevision;
      }
    }
    Offset += Length;
  }
  return Found;
}
