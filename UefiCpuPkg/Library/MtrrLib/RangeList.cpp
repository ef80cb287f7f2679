// Setting the type of one range in a sorted, gap-free address map.
#include "MtrrInternal.h"

namespace mtrr {

RETURN_STATUS RangeListSetType(MemoryRange *Ranges, UINT32 *Count, UINT32 Capacity, UINT64 Base,
                               UINT64 Length, UINT32 Type) {
  UINT64 End = Base + Length;  // the caller keeps End within the map
  UINT32 Start = *Count, Last = *Count;
  for (UINT32 Index = 0; Index < *Count; Index++) {
    UINT64 REnd = Ranges[Index].BaseAddress + Ranges[Index].Length;
    if (Start == *Count && Base >= Ranges[Index].BaseAddress && Base < REnd) Start = Index;
    if (End - 1 >= Ranges[Index].BaseAddress && End - 1 < REnd) Last = Index;
  }
  ASSERT_TEXT(Start != *Count && Last != *Count, "StartIndex != *Count && EndIndex != *Count");
  if (Start == *Count || Last == *Count) return EFI_INVALID_PARAMETER;
  if (Start == Last && Ranges[Start].Type == Type) return EFI_ALREADY_STARTED;

  // The replaced entries Start..Last become: the head of Start, the new range, the tail
  // of Last; the new range takes in a neighbour of its type that it touches.
  MemoryRange Head = Ranges[Start];
  MemoryRange Tail = Ranges[Last];
  UINT64 NewBase = Base, NewEnd = End;
  UINT32 First = Start, Stop = Last + 1;  // [First, Stop) is replaced
  MemoryRange Pieces[3];
  UINT32 PieceCount = 0;
  if (Head.BaseAddress < Base) {
    if (Head.Type == Type) {
      NewBase = Head.BaseAddress;
    } else {
      Pieces[PieceCount++] = {Head.BaseAddress, Base - Head.BaseAddress, Head.Type};
    }
  } else if (First > 0 && Ranges[First - 1].Type == Type) {
    First--;
    NewBase = Ranges[First].BaseAddress;
  }
  UINT64 TailEnd = Tail.BaseAddress + Tail.Length;
  BOOLEAN KeepTail = FALSE;
  if (TailEnd > End) {
    if (Tail.Type == Type) {
      NewEnd = TailEnd;
    } else {
      KeepTail = TRUE;
    }
  } else if (Stop < *Count && Ranges[Stop].Type == Type) {
    NewEnd = Ranges[Stop].BaseAddress + Ranges[Stop].Length;
    Stop++;
  }
  Pieces[PieceCount++] = {NewBase, NewEnd - NewBase, Type};
  if (KeepTail) Pieces[PieceCount++] = {End, TailEnd - End, Tail.Type};

  UINT32 NewCount = *Count - (Stop - First) + PieceCount;
  if (NewCount > Capacity) return EFI_OUT_OF_RESOURCES;
  UINT32 Moved = *Count - Stop;
  UINT32 Dest = First + PieceCount;
  if (Dest > Stop) {
    for (UINT32 Index = Moved; Index-- > 0;) Ranges[Dest + Index] = Ranges[Stop + Index];
  } else {
    for (UINT32 Index = 0; Index < Moved; Index++) Ranges[Dest + Index] = Ranges[Stop + Index];
  }
  for (UINT32 Index = 0; Index < PieceCount; Index++) Ranges[First + Index] = Pieces[Index];
  *Count = NewCount;
  return EFI_SUCCESS;
}

}  // namespace mtrr
