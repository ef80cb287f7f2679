// The compressor's module-wide work state, shared by its match finder (suffix tree over
// the window) and its coder (symbol buffer, Huffman codes, bit writer).
#pragma once

#include <Uefi.h>

namespace compressor {

constexpr INT32 kWindowBits = 13;
constexpr INT32 kWindowSize = 1 << kWindowBits;  // 8192
constexpr INT32 kMaxMatch = 256;
constexpr INT32 kMinMatch = 3;
constexpr INT32 kMaxCodeBits = 16;
constexpr INT32 kCharLenSymbols = 510;  // bytes, then lengths 3..256 as 256..509
constexpr INT32 kCharLenCountBits = 9;
constexpr INT32 kPositionSymbols = kWindowBits + 1;
constexpr INT32 kPositionCountBits = 4;
constexpr INT32 kLengthSymbols = kMaxCodeBits + 3;
constexpr INT32 kLengthCountBits = 5;
constexpr INT32 kSmallCodeSymbols = kLengthSymbols;  // the larger of the two small alphabets

constexpr INT32 kNone = 0;
constexpr INT32 kRecompute = 0x8000;  // NodeNewest flag: recompute when a leaf below goes
constexpr INT32 kTextSize = 2 * kWindowSize + kMaxMatch;
constexpr INT32 kNodeCount = kWindowSize + 256;  // internal nodes and roots
constexpr INT32 kLinkCount = 2 * kWindowSize;    // internal nodes and leaves
constexpr INT32 kChainCount = 2 * kWindowSize + (kWindowSize + 255) + 16 * 255 + 1;  // 28912
constexpr UINT32 kSymbolBufferFirstSize = 16384;
constexpr UINT32 kSymbolBufferLeast = 4096;

struct State {
  // Source and destination.
  CONST UINT8 *Source;
  CONST UINT8 *SourceEnd;
  UINT8 *Destination;  // may be null (measuring)
  UINT64 DestinationCapacity;
  UINT64 WriteOffset;
  UINT32 StreamBytes;
  UINT32 SourceBytes;
  BOOLEAN OutOfMemory;
  // Bit writer.
  UINT32 PendingByte;
  INT32 FreeBits;
  // Window and match.
  UINT8 *Text;
  INT32 Cursor;
  INT32 BytesAhead;
  INT32 MatchLength;
  INT32 MatchStart;
  // Suffix tree.
  UINT8 *NodeDepth;
  UINT8 *NodeChildren;
  INT32 *NodeNewest;
  INT32 *NodeParent;
  INT32 *ChainPrev;
  INT32 *ChainNext;
  INT32 FreeNodes;
  // Symbol buffer.
  UINT8 *Symbols;
  UINT32 SymbolBufferSize;
  UINT32 SymbolFill;
  UINT32 FlagIndex;
  UINT32 FlagMask;
  // Codes.
  UINT16 CharLenFrequency[2 * kCharLenSymbols - 1];
  UINT16 PositionFrequency[2 * kPositionSymbols - 1];
  UINT16 LengthFrequency[2 * kLengthSymbols - 1];
  UINT8 CharLenLengths[kCharLenSymbols];
  UINT16 CharLenCodes[kCharLenSymbols];
  UINT8 SmallLengths[kSmallCodeSymbols];
  UINT16 SmallCodes[kSmallCodeSymbols];
  UINT16 TreeLeft[2 * kCharLenSymbols - 1];
  UINT16 TreeRight[2 * kCharLenSymbols - 1];
  INT32 Heap[kCharLenSymbols + 1];
  UINT16 DepthCount[kMaxCodeBits + 1];
};

extern State gState;

// Match finder.
VOID InitTree();
VOID InsertPosition();
BOOLEAN AdvancePosition();  // FALSE: out of memory while sliding the window
UINT32 ReadSourceChunk(UINT8 *Into, UINT32 Count);

// Coder.
VOID InitCoder();
VOID QueueSymbol(UINT32 Symbol, UINT32 Position);
VOID FlushBlock();
VOID EmitBits(INT32 Count, UINT32 Bits);
VOID PutByte(UINT32 Byte);

}  // namespace compressor
