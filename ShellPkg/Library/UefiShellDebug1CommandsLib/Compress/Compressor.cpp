// CompressIntoStream: the header, the LZ77 loop with one-step lazy matching, and the
// work memory of one call.
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>

#include "Compress.h"
#include "CompressorState.h"

namespace compressor {

// InsertPosition, the coder and the Huffman builder all work on this one object, so its fields
// carry the state from step to step.
State gState;

namespace {

State &S = gState;

// Skips null entries, so a half-finished AllocateCompressorMemory can be undone here too. Scalars
// such as StreamBytes survive, and CompressIntoStream still reads them afterwards.
VOID ReleaseCompressorMemory() {
  VOID **Arrays[] = {(VOID **)&S.Text,       (VOID **)&S.NodeDepth,  (VOID **)&S.NodeChildren,
                     (VOID **)&S.NodeNewest, (VOID **)&S.NodeParent, (VOID **)&S.ChainPrev,
                     (VOID **)&S.ChainNext,  (VOID **)&S.Symbols};
  for (VOID **Array : Arrays) {
    if (*Array != nullptr) PoolFree(*Array);
    *Array = nullptr;
  }
}

// On FALSE the arrays obtained so far stay in S, and the caller has to release them.
BOOLEAN AllocateCompressorMemory() {
  S.Text = (UINT8 *)PoolAllocZeroed(kTextSize);
  S.NodeDepth = (UINT8 *)PoolAllocZeroed(kNodeCount);
  S.NodeChildren = (UINT8 *)PoolAllocZeroed(kNodeCount);
  S.NodeNewest = (INT32 *)PoolAllocZeroed(kNodeCount * sizeof(INT32));
  S.NodeParent = (INT32 *)PoolAllocZeroed(kLinkCount * sizeof(INT32));
  S.ChainPrev = (INT32 *)PoolAllocZeroed(kLinkCount * sizeof(INT32));
  S.ChainNext = (INT32 *)PoolAllocZeroed(kChainCount * sizeof(INT32));
  if (S.Text == nullptr || S.NodeDepth == nullptr || S.NodeChildren == nullptr || S.NodeNewest == nullptr ||
      S.NodeParent == nullptr || S.ChainPrev == nullptr || S.ChainNext == nullptr)
    return FALSE;
  // The symbol buffer shrinks by a tenth per failed try, down to 4096 bytes.
  S.SymbolBufferSize = kSymbolBufferFirstSize;
  // The sizes tried run 16384, 14742, 13266 and so on; 4131 is the last, since the next step gives
  // 3717.
  while ((S.Symbols = (UINT8 *)PoolAllocZeroed(S.SymbolBufferSize)) == nullptr) {
    S.SymbolBufferSize = S.SymbolBufferSize / 10 * 9;
    if (S.SymbolBufferSize < kSymbolBufferLeast) return FALSE;
  }
  S.Symbols[0] = 0;
  return TRUE;
}

// Low byte first, as the two header sizes are stored.
VOID PutUint32(UINT32 Value) {
  for (UINTN Index = 0; Index < 4; Index++) PutByte(Value >> (8 * Index));
}

// The LZ77 loop: each position's match is compared with the next position's before it
// is taken (one-step lazy matching).
BOOLEAN Encode() {
  // Fills the upper half of the text plus 256 bytes of lookahead. The lower half stays zero until
  // the window first slides.
  S.BytesAhead = (INT32)ReadSourceChunk(S.Text + kWindowSize, kWindowSize + kMaxMatch);
  S.MatchLength = 0;
  S.Cursor = kWindowSize;
  InsertPosition();
  // A match can run on into bytes past the end of the input, so its length is cut to what is left.
  if (S.MatchLength > S.BytesAhead) S.MatchLength = S.BytesAhead;
  while (S.BytesAhead > 0) {
    INT32 PreviousLength = S.MatchLength;
    INT32 PreviousStart = S.MatchStart;
    if (!AdvancePosition()) return FALSE;
    if (S.MatchLength > S.BytesAhead) S.MatchLength = S.BytesAhead;
    // The cursor is already one past the position being decided. If the new match is longer, or
    // the old one is under 3 bytes, the old position goes out as a literal and the new match waits
    // for the next round.
    if (S.MatchLength > PreviousLength || PreviousLength < kMinMatch) {
      QueueSymbol(S.Text[S.Cursor - 1], 0);
      continue;
    }
    // Length 3 becomes symbol 256 and length 256 becomes 509. The position is the distance less
    // one: a match at 8196 for position 8200 gives 8201 - 8196 - 2 = 3. The mask keeps this right
    // when the window has just slid: 8192 - 16379 - 2 = -8189, which also masks to 3.
    QueueSymbol((UINT32)(PreviousLength + (256 - kMinMatch)),
                (UINT32)(S.Cursor - PreviousStart - 2) & (kWindowSize - 1));
    // One advance was made before the decision, so a match of length 3 needs two more. Each must
    // go through AdvancePosition to enter the skipped strings into the tree.
    while (--PreviousLength > 0) {
      if (!AdvancePosition()) return FALSE;
    }
    if (S.MatchLength > S.BytesAhead) S.MatchLength = S.BytesAhead;
  }
  return TRUE;
}

}  // namespace

}  // namespace compressor

extern "C" EFI_STATUS EFIAPI CompressIntoStream(CONST VOID *Source, UINT64 SourceSize, VOID *Destination,
                                                UINT64 *DestinationSize) {
  using namespace compressor;
  if (DestinationSize == nullptr || (Source == nullptr && SourceSize != 0)) return EFI_INVALID_PARAMETER;
  // The header holds 32-bit sizes.
  if (SourceSize > 0xFFFFFFFFu) return EFI_INVALID_PARAMETER;
  // Must come before the allocations: the null pointers it leaves are what make a release after a
  // partial failure possible.
  MemClear(&S, sizeof(S));
  S.Source = (CONST UINT8 *)Source;
  S.SourceEnd = S.Source + SourceSize;
  S.Destination = (UINT8 *)Destination;
  S.DestinationCapacity = Destination != nullptr ? *DestinationSize : 0;
  // Reserves the 8 header bytes, since both sizes are known only after encoding.
  PutUint32(0);
  PutUint32(0);

  if (!AllocateCompressorMemory()) {
    ReleaseCompressorMemory();
    return EFI_OUT_OF_RESOURCES;
  }
  InitTree();
  InitCoder();
  if (!Encode()) {
    ReleaseCompressorMemory();
    return EFI_OUT_OF_RESOURCES;
  }
  FlushBlock();
  // Seven zero bits complete a partly filled last byte, and add no whole byte if none was pending.
  EmitBits(7, 0);
  ReleaseCompressorMemory();

  // The closing zero byte, when there is room; it is counted in CompressedSize.
  if (S.WriteOffset < S.DestinationCapacity) S.Destination[S.WriteOffset] = 0;
  // Back to the start, to overwrite the two placeholders with the compressed and the original
  // size.
  S.WriteOffset = 0;
  PutUint32(S.StreamBytes + 1);
  PutUint32(S.SourceBytes);
  // Saved before *DestinationSize is overwritten. The needed size is 8 header bytes, the stream
  // and the closing zero, so at least 9, and a measuring call always ends in EFI_BUFFER_TOO_SMALL.
  UINT64 Given = Destination != nullptr ? *DestinationSize : 0;
  *DestinationSize = (UINT64)S.StreamBytes + 9;
  return *DestinationSize > Given ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
}
