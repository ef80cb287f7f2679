// The compressor's match finder: every string of the window sits in a suffix tree, so
// the longest earlier match of the current string is found by one walk down the tree
// (from the previous string's node when that one had a long match).
//
// Node numbers: 0 is none; 1..8191 are internal nodes from a free list; 8192 + b is the
// root for first byte b; a leaf is the text index (8192..16383) of its string. The
// children of node q whose edge begins with byte b are chained from slot
// q + 16 b + 16384 of ChainNext.
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>

#include "CompressorState.h"

namespace compressor {

namespace {

State &S = gState;

INT32 ChainHead(INT32 Node, UINT8 Byte) {
  return Node + ((INT32)Byte << (kWindowBits - 9)) + 2 * kWindowSize;
}

INT32 FindChildNode(INT32 Node, UINT8 Byte) {
  INT32 Child = S.ChainNext[ChainHead(Node, Byte)];
  // The walk ends at 0 (none) because that entry's parent is set to Node first.
  S.NodeParent[kNone] = Node;
  while (S.NodeParent[Child] != Node) Child = S.ChainNext[Child];
  return Child;
}

VOID LinkChildNode(INT32 Node, UINT8 Byte, INT32 Child) {
  INT32 Head = ChainHead(Node, Byte);
  INT32 Old = S.ChainNext[Head];
  S.ChainNext[Head] = Child;
  S.ChainNext[Child] = Old;
  S.ChainPrev[Old] = Child;
  S.ChainPrev[Child] = Head;
  S.NodeParent[Child] = Node;
  S.NodeChildren[Node]++;
}

// Puts Replacement into Old's place in Old's sibling chain.
VOID TakeChainPlace(INT32 Old, INT32 Replacement) {
  INT32 Before = S.ChainPrev[Old];
  S.ChainPrev[Replacement] = Before;
  S.ChainNext[Before] = Replacement;
  INT32 After = S.ChainNext[Old];
  S.ChainNext[Replacement] = After;
  S.ChainPrev[After] = Replacement;
}

// Splits the edge into Old at depth MatchLength: a new internal node takes Old's place
// with Old and the current string as its children.
VOID SplitNode(INT32 Old) {
  INT32 New = S.FreeNodes;
  S.FreeNodes = S.ChainNext[New];
  S.NodeChildren[New] = 0;
  TakeChainPlace(Old, New);
  S.NodeParent[New] = S.NodeParent[Old];
  S.NodeDepth[New] = (UINT8)S.MatchLength;
  S.NodeNewest[New] = S.Cursor;
  LinkChildNode(New, S.Text[S.MatchStart + S.MatchLength], Old);
  LinkChildNode(New, S.Text[S.Cursor + S.MatchLength], S.Cursor);
}

INT32 Unwrapped(INT32 Position) {
  return Position >= S.Cursor ? Position - kWindowSize : Position;
}

// Removes the leaf of the string that leaves the window; an internal node left with a
// single child is removed too, its child taking its place.
VOID DeleteLeaf(INT32 Leaf) {
  if (S.NodeParent[Leaf] == kNone) return;
  INT32 Before = S.ChainPrev[Leaf];
  INT32 After = S.ChainNext[Leaf];
  S.ChainNext[Before] = After;
  S.ChainPrev[After] = Before;
  INT32 Node = S.NodeParent[Leaf];
  S.NodeParent[Leaf] = kNone;
  if (Node >= kWindowSize) return;
  if (--S.NodeChildren[Node] > 1) return;

  INT32 Start = Unwrapped(S.NodeNewest[Node] & ~kRecompute);
  INT32 Newest = Start;
  INT32 Up = S.NodeParent[Node];
  INT32 Value = 0;
  while (((Value = S.NodeNewest[Up]) & kRecompute) != 0) {
    Value = Unwrapped(Value & ~kRecompute);
    if (Value > Newest) Newest = Value;
    S.NodeNewest[Up] = Newest | kWindowSize;
    Up = S.NodeParent[Up];
  }
  if (Up < kWindowSize) {
    Value = Unwrapped(Value);
    if (Value > Newest) Newest = Value;
    S.NodeNewest[Up] = Newest | kWindowSize | kRecompute;
  }

  INT32 Remaining = FindChildNode(Node, S.Text[Start + S.NodeDepth[Node]]);
  Before = S.ChainPrev[Remaining];
  After = S.ChainNext[Remaining];
  S.ChainNext[Before] = After;
  S.ChainPrev[After] = Before;
  TakeChainPlace(Node, Remaining);
  S.NodeParent[Remaining] = S.NodeParent[Node];
  S.NodeParent[Node] = kNone;
  S.ChainNext[Node] = S.FreeNodes;
  S.FreeNodes = Node;
}

}  // namespace

UINT32 ReadSourceChunk(UINT8 *Into, UINT32 Count) {
  UINT64 Left = (UINT64)(S.SourceEnd - S.Source);
  UINT32 Copied = Left < Count ? (UINT32)Left : Count;
  if (Copied != 0) MemCopy(Into, S.Source, Copied);
  S.Source += Copied;
  S.SourceBytes += Copied;
  return Copied;
}

VOID InitTree() {
  for (INT32 Root = kWindowSize; Root <= kWindowSize + 255; Root++) {
    S.NodeDepth[Root] = 1;
    S.NodeNewest[Root] = kNone;
  }
  for (INT32 Leaf = kWindowSize; Leaf < 2 * kWindowSize; Leaf++) S.NodeParent[Leaf] = kNone;
  S.FreeNodes = 1;
  for (INT32 Node = 1; Node < kWindowSize - 1; Node++) S.ChainNext[Node] = Node + 1;
  S.ChainNext[kWindowSize - 1] = kNone;
  for (INT32 Head = 2 * kWindowSize; Head < kChainCount; Head++) S.ChainNext[Head] = kNone;
}

VOID InsertPosition() {
  INT32 Node = 0, Child = 0;
  if (S.MatchLength >= 4) {
    // The previous string matched at MatchStart; this one shares at least
    // MatchLength - 1 bytes with the string after it: start from that string's node.
    S.MatchLength--;
    Child = (S.MatchStart + 1) | kWindowSize;
    while ((Node = S.NodeParent[Child]) == kNone) Child = S.ChainNext[Child];
    while (S.NodeDepth[Node] >= S.MatchLength) {
      Child = Node;
      Node = S.NodeParent[Node];
    }
    INT32 Up = Node;
    while ((S.NodeNewest[Up] & kRecompute) != 0) {
      S.NodeNewest[Up] = S.Cursor;
      Up = S.NodeParent[Up];
    }
    if (Up < kWindowSize) S.NodeNewest[Up] = S.Cursor | kRecompute;
  } else {
    Node = (INT32)S.Text[S.Cursor] + kWindowSize;
    UINT8 Second = S.Text[S.Cursor + 1];
    Child = FindChildNode(Node, Second);
    if (Child == kNone) {
      LinkChildNode(Node, Second, S.Cursor);
      S.MatchLength = 1;
      return;
    }
    S.MatchLength = 2;
  }

  for (;;) {
    INT32 Limit = 0;
    if (Child >= kWindowSize) {
      Limit = kMaxMatch;
      S.MatchStart = Child;
    } else {
      Limit = S.NodeDepth[Child];
      S.MatchStart = S.NodeNewest[Child] & ~kRecompute;
    }
    if (S.MatchStart >= S.Cursor) S.MatchStart -= kWindowSize;
    while (S.MatchLength < Limit) {
      if (S.Text[S.Cursor + S.MatchLength] != S.Text[S.MatchStart + S.MatchLength]) {
        SplitNode(Child);
        return;
      }
      S.MatchLength++;
    }
    if (S.MatchLength >= kMaxMatch) break;
    S.NodeNewest[Child] = S.Cursor;
    Node = Child;
    UINT8 Next = S.Text[S.Cursor + S.MatchLength];
    Child = FindChildNode(Node, Next);
    if (Child == kNone) {
      LinkChildNode(Node, Next, S.Cursor);
      return;
    }
    S.MatchLength++;
  }
  // A full-length match: the current string replaces the old leaf, which points at its
  // replacement for later walks that start from it.
  TakeChainPlace(Child, S.Cursor);
  S.NodeParent[S.Cursor] = Node;
  S.NodeParent[Child] = kNone;
  S.ChainNext[Child] = S.Cursor;
}

BOOLEAN AdvancePosition() {
  S.BytesAhead--;
  S.Cursor++;
  if (S.Cursor == 2 * kWindowSize) {
    UINT8 *Moved = (UINT8 *)PoolAlloc(kWindowSize + kMaxMatch);
    if (Moved == nullptr) {
      S.OutOfMemory = TRUE;
      return FALSE;
    }
    MemCopy(Moved, S.Text + kWindowSize, kWindowSize + kMaxMatch);
    MemCopy(S.Text, Moved, kWindowSize + kMaxMatch);
    PoolFree(Moved);
    S.BytesAhead += (INT32)ReadSourceChunk(S.Text + kWindowSize + kMaxMatch, kWindowSize);
    S.Cursor = kWindowSize;
  }
  DeleteLeaf(S.Cursor);
  InsertPosition();
  return TRUE;
}

}  // namespace compressor
