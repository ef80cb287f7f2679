// Grouping the BBS entries of a boot order by device kind, so that the page lists each
// kind under one heading.
#include <Library/BootManagerUiLib.h>

extern "C" BOOLEAN EFIAPI BbsGroupOrder(UINT16 *Order, UINT8 *Kinds, UINTN Count) {
  // Where the next entry of each kind goes: just after the last one seen (0: none yet).
  UINTN Next[BBS_KIND_COUNT] = {};
  BOOLEAN Moved = FALSE;
  for (UINTN Index = 0; Index < Count; Index++) {
    UINT8 Kind = Kinds[Index];
    if (Kind == BBS_KIND_NONE) continue;
    if (Kind >= BBS_KIND_COUNT) Kind = BBS_KIND_COUNT - 1;
    if (Next[Kind] == 0) {
      Next[Kind] = Index + 1;
      continue;
    }
    UINTN Target = Next[Kind];
    if (Target != Index) {
      UINT16 Option = Order[Index];
      UINT8 OptionKind = Kinds[Index];
      for (UINTN Shift = Index; Shift > Target; Shift--) {
        Order[Shift] = Order[Shift - 1];
        Kinds[Shift] = Kinds[Shift - 1];
      }
      Order[Target] = Option;
      Kinds[Target] = OptionKind;
      Moved = TRUE;
    }
    // Every group that starts at or after the insertion point moves one place on.
    for (UINTN Other = 0; Other < BBS_KIND_COUNT; Other++) {
      if (Next[Other] != 0 && Next[Other] >= Target) Next[Other]++;
    }
  }
  return Moved;
}
