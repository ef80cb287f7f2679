// Huffman codes of at most 16 bits, built from exact symbol frequencies, with canonical
// code values.
#include "HuffmanCode.h"

#include "CompressorState.h"

namespace compressor {

namespace {

State &S = gState;

// The inputs of one build, plus the number of live entries in S.Heap. The heap is 1-based: entry i
// has its children at 2i and 2i + 1.
struct Build {
  INT32 SymbolCount;
  UINT16 *Frequency;
  UINT8 *Lengths;
  INT32 HeapSize;
};

// Restores the min-heap by frequency below Index. Smaller children move up into the gap and the
// moving entry is stored once, at the end.
VOID SiftDown(Build &B, INT32 Index) {
  INT32 Moving = S.Heap[Index];
  INT32 Child = 0;
  while ((Child = 2 * Index) <= B.HeapSize) {
    // The size test comes first because the last parent may have no right child.
    if (Child < B.HeapSize && B.Frequency[S.Heap[Child]] > B.Frequency[S.Heap[Child + 1]]) Child++;
    if (B.Frequency[Moving] <= B.Frequency[S.Heap[Child]]) break;
    S.Heap[Index] = S.Heap[Child];
    Index = Child;
  }
  S.Heap[Index] = Moving;
}

// Counts the leaves per depth (depths beyond 16 count at 16) without recursion.
VOID CountDepths(const Build &B, INT32 Root) {
  for (INT32 Depth = 0; Depth <= kMaxCodeBits; Depth++) S.DepthCount[Depth] = 0;
  // Each inner node taken off puts two back, so the stack never holds more entries than the tree
  // has leaves.
  INT32 Stack[2 * kCharLenSymbols];
  UINT8 Depths[2 * kCharLenSymbols];
  INT32 Top = 0;
  Stack[Top] = Root;
  Depths[Top++] = 0;
  while (Top > 0) {
    Top--;
    INT32 Node = Stack[Top];
    INT32 Depth = Depths[Top];
    if (Node < B.SymbolCount) {
      S.DepthCount[Depth < kMaxCodeBits ? Depth : kMaxCodeBits]++;
      continue;
    }
    // Stops at 255 so that the depth fits its byte; past 16 the exact value no longer matters.
    INT32 Below = Depth < 255 ? Depth + 1 : 255;
    Stack[Top] = S.TreeRight[Node];
    Depths[Top++] = (UINT8)Below;
    Stack[Top] = S.TreeLeft[Node];
    Depths[Top++] = (UINT8)Below;
  }
}

// Lengths from the depth counts, limited to 16 bits; LeafOrder lists the leaves as they
// left the heap (rarest first), which take the longest codes.
VOID AssignLengths(Build &B, INT32 Root, CONST UINT16 *LeafOrder) {
  CountDepths(B, Root);
  // A leaf at depth d counts as 2^(16 - d), so a complete code adds up to 65536. Counting deeper
  // leaves at 16 pushes the sum above that.
  UINT32 Sum = 0;
  for (INT32 Depth = kMaxCodeBits; Depth > 0; Depth--)
    Sum += (UINT32)S.DepthCount[Depth] << (kMaxCodeBits - Depth);
  // Each round lowers the sum by exactly one and keeps the number of leaves. With depth 14 the
  // deepest in use below 16, a leaf there (4) becomes two at depth 15 (2 + 2), the second standing
  // for the leaf dropped from depth 16 (1).
  while (Sum != (1u << kMaxCodeBits)) {
    S.DepthCount[kMaxCodeBits]--;
    for (INT32 Depth = kMaxCodeBits - 1; Depth > 0; Depth--) {
      if (S.DepthCount[Depth] != 0) {
        S.DepthCount[Depth]--;
        S.DepthCount[Depth + 1] += 2;
        break;
      }
    }
    Sum--;
  }
  INT32 Next = 0;
  for (INT32 Depth = kMaxCodeBits; Depth > 0; Depth--) {
    for (INT32 Count = S.DepthCount[Depth]; Count > 0; Count--) B.Lengths[LeafOrder[Next++]] = (UINT8)Depth;
  }
}

}  // namespace

// Within a length, codes rise in symbol order. Lengths 2, 2, 1 give Start[1] = 0 and Start[2] = (0
// + 1) << 1 = 2, so the codes are 10, 11 and 0. Entries of Codes whose length is 0 are not
// written.
VOID CanonicalCodes(INT32 SymbolCount, CONST UINT8 *Lengths, UINT16 *Codes) {
  UINT16 Count[kMaxCodeBits + 1] = {};
  for (INT32 Symbol = 0; Symbol < SymbolCount; Symbol++) Count[Lengths[Symbol]]++;
  UINT16 Start[kMaxCodeBits + 2] = {};
  Start[1] = 0;
  for (INT32 Length = 1; Length <= kMaxCodeBits; Length++)
    Start[Length + 1] = (UINT16)((Start[Length] + Count[Length]) << 1);
  for (INT32 Symbol = 0; Symbol < SymbolCount; Symbol++) {
    if (Lengths[Symbol] != 0) Codes[Symbol] = Start[Lengths[Symbol]]++;
  }
}

INT32 BuildHuffmanCode(INT32 SymbolCount, UINT16 *Frequency, UINT8 *Lengths, UINT16 *Codes) {
  Build B{SymbolCount, Frequency, Lengths, 0};
  // Makes the result 0 when no symbol is in use.
  S.Heap[1] = 0;
  for (INT32 Symbol = 0; Symbol < SymbolCount; Symbol++) {
    Lengths[Symbol] = 0;
    if (Frequency[Symbol] != 0) S.Heap[++B.HeapSize] = Symbol;
  }
  if (B.HeapSize < 2) {
    Codes[S.Heap[1]] = 0;
    return S.Heap[1];
  }
  for (INT32 Index = B.HeapSize / 2; Index >= 1; Index--) SiftDown(B, Index);

  // The code array records the leaves as they leave the heap until the codes replace it.
  UINT16 *LeafOrder = Codes;
  INT32 Recorded = 0;
  // Inner nodes are numbered from SymbolCount up to at most 2 * SymbolCount - 2, which is why
  // Frequency needs 2 * SymbolCount - 1 entries.
  INT32 NextNode = SymbolCount;
  INT32 Root = 0;
  do {
    INT32 First = S.Heap[1];
    if (First < SymbolCount) LeafOrder[Recorded++] = (UINT16)First;
    // The last heap entry fills the gap at the top, and sifting it down brings up the second
    // rarest node.
    S.Heap[1] = S.Heap[B.HeapSize--];
    SiftDown(B, 1);
    INT32 Second = S.Heap[1];
    if (Second < SymbolCount) LeafOrder[Recorded++] = (UINT16)Second;
    Root = NextNode++;
    // The frequencies must add up to no more than 65535, or a wrapped weight would sort as a rare
    // one.
    Frequency[Root] = (UINT16)(Frequency[First] + Frequency[Second]);
    // The new node overwrites Second at the top, so each round shrinks the heap by one.
    S.Heap[1] = Root;
    SiftDown(B, 1);
    S.TreeLeft[Root] = (UINT16)First;
    S.TreeRight[Root] = (UINT16)Second;
  } while (B.HeapSize > 1);
  // Has to run before CanonicalCodes, which overwrites the leaf order kept in Codes. Frequencies
  // 1, 1, 2 get lengths 2, 2, 1.
  AssignLengths(B, Root, LeafOrder);
  CanonicalCodes(SymbolCount, Lengths, Codes);
  return Root;
}

}  // namespace compressor
