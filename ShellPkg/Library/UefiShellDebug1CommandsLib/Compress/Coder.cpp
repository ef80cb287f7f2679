// The compressor's coder: symbols are queued with their frequencies, and each block is
// sent with its three Huffman codes (code-length, char-and-length, position) through
// the most-significant-bit-first bit writer.
#include <Library/BaseMemoryLib.h>

#include "CompressorState.h"
#include "HuffmanCode.h"

namespace compressor {

namespace {

State &S = gState;

// Zero lengths after the last non-zero one are not sent.
INT32 UsedCount(CONST UINT8 *Lengths, INT32 Count) {
  while (Count > 0 && Lengths[Count - 1] == 0) Count--;
  return Count;
}

UINT32 BitLength(UINT32 Value) {
  UINT32 Bits = 0;
  while (Value != 0) {
    Value >>= 1;
    Bits++;
  }
  return Bits;
}

// Frequencies of the code-length symbols over the char-and-length lengths, with the
// zero-run rules that WriteCharLenLengths uses.
VOID CountLengthFrequencies() {
  for (INT32 Symbol = 0; Symbol < kLengthSymbols; Symbol++) S.LengthFrequency[Symbol] = 0;
  INT32 Count = UsedCount(S.CharLenLengths, kCharLenSymbols);
  INT32 Index = 0;
  while (Index < Count) {
    INT32 Length = S.CharLenLengths[Index++];
    if (Length != 0) {
      S.LengthFrequency[Length + 2]++;
      continue;
    }
    INT32 Run = 1;
    while (Index < Count && S.CharLenLengths[Index] == 0) {
      Index++;
      Run++;
    }
    if (Run <= 2) {
      S.LengthFrequency[0] = (UINT16)(S.LengthFrequency[0] + Run);
    } else if (Run <= 18) {
      S.LengthFrequency[1]++;
    } else if (Run == 19) {
      S.LengthFrequency[0]++;
      S.LengthFrequency[1]++;
    } else {
      S.LengthFrequency[2]++;
    }
  }
}

// The lengths of a small code (code-length or position): the count, then each length
// (up to 6 in 3 bits, longer ones as ones ended by a zero); with SkipAfter 3, a 2-bit
// count of the zero lengths at indices 3 to 5 follows the third length.
VOID WriteSmallCodeLengths(INT32 Count, INT32 CountBits, INT32 SkipAfter) {
  Count = UsedCount(S.SmallLengths, Count);
  EmitBits(CountBits, (UINT32)Count);
  INT32 Index = 0;
  while (Index < Count) {
    INT32 Length = S.SmallLengths[Index++];
    if (Length <= 6)
      EmitBits(3, (UINT32)Length);
    else
      EmitBits(Length - 3, (1u << (Length - 3)) - 2);
    if (Index == SkipAfter) {
      while (Index < 6 && S.SmallLengths[Index] == 0) Index++;
      EmitBits(2, (UINT32)(Index - 3) & 3);
    }
  }
}

VOID EmitLengthSymbol(INT32 Symbol) {
  EmitBits(S.SmallLengths[Symbol], S.SmallCodes[Symbol]);
}

VOID WriteCharLenLengths() {
  INT32 Count = UsedCount(S.CharLenLengths, kCharLenSymbols);
  EmitBits(kCharLenCountBits, (UINT32)Count);
  INT32 Index = 0;
  while (Index < Count) {
    INT32 Length = S.CharLenLengths[Index++];
    if (Length != 0) {
      EmitLengthSymbol(Length + 2);
      continue;
    }
    INT32 Run = 1;
    while (Index < Count && S.CharLenLengths[Index] == 0) {
      Index++;
      Run++;
    }
    if (Run <= 2) {
      for (INT32 Zero = 0; Zero < Run; Zero++) EmitLengthSymbol(0);
    } else if (Run <= 18) {
      EmitLengthSymbol(1);
      EmitBits(4, (UINT32)(Run - 3));
    } else if (Run == 19) {
      EmitLengthSymbol(0);
      EmitLengthSymbol(1);
      EmitBits(4, 15);
    } else {
      EmitLengthSymbol(2);
      EmitBits(kCharLenCountBits, (UINT32)(Run - 20));
    }
  }
}

VOID EmitPosition(UINT32 Position) {
  UINT32 Bits = BitLength(Position);
  EmitBits(S.SmallLengths[Bits], S.SmallCodes[Bits]);
  if (Bits > 1) EmitBits((INT32)Bits - 1, Position & (0xFFFFu >> (17 - Bits)));
}

}  // namespace

VOID PutByte(UINT32 Byte) {
  if (S.WriteOffset < S.DestinationCapacity) S.Destination[S.WriteOffset] = (UINT8)Byte;
  S.WriteOffset++;
}

VOID EmitBits(INT32 Count, UINT32 Bits) {
  if (Count == 0) return;
  if (Count < S.FreeBits) {
    S.FreeBits -= Count;
    S.PendingByte |= Bits << S.FreeBits;
    return;
  }
  Count -= S.FreeBits;
  PutByte(S.PendingByte | (Bits >> Count));
  S.StreamBytes++;
  if (Count < 8) {
    S.FreeBits = 8 - Count;
    S.PendingByte = (Bits << S.FreeBits) & 0xFF;
  } else {
    PutByte(Bits >> (Count - 8));
    S.StreamBytes++;
    S.FreeBits = 16 - Count;
    S.PendingByte = (Bits << S.FreeBits) & 0xFF;
  }
}

VOID InitCoder() {
  MemClear(S.CharLenFrequency, sizeof(S.CharLenFrequency));
  MemClear(S.PositionFrequency, sizeof(S.PositionFrequency));
  S.SymbolFill = 0;
  S.FlagMask = 0;
  S.FlagIndex = 0;
  S.FreeBits = 8;
  S.PendingByte = 0;
}

VOID QueueSymbol(UINT32 Symbol, UINT32 Position) {
  S.FlagMask >>= 1;
  if (S.FlagMask == 0) {
    // A new group of eight; a block goes out first when a full group might not fit.
    S.FlagMask = 0x80;
    if (S.SymbolFill >= S.SymbolBufferSize - 24) {
      FlushBlock();
      S.SymbolFill = 0;
    }
    S.FlagIndex = S.SymbolFill++;
    S.Symbols[S.FlagIndex] = 0;
  }
  S.Symbols[S.SymbolFill++] = (UINT8)Symbol;
  S.CharLenFrequency[Symbol]++;
  if (Symbol >= 256) {
    S.Symbols[S.FlagIndex] |= (UINT8)S.FlagMask;
    S.Symbols[S.SymbolFill++] = (UINT8)(Position >> 8);
    S.Symbols[S.SymbolFill++] = (UINT8)Position;
    S.PositionFrequency[BitLength(Position)]++;
  }
}

VOID FlushBlock() {
  INT32 Root = BuildHuffmanCode(kCharLenSymbols, S.CharLenFrequency, S.CharLenLengths, S.CharLenCodes);
  UINT32 BlockSize = S.CharLenFrequency[Root];
  EmitBits(16, BlockSize);
  if (Root >= kCharLenSymbols) {
    CountLengthFrequencies();
    INT32 LengthRoot = BuildHuffmanCode(kLengthSymbols, S.LengthFrequency, S.SmallLengths, S.SmallCodes);
    if (LengthRoot >= kLengthSymbols) {
      WriteSmallCodeLengths(kLengthSymbols, kLengthCountBits, 3);
    } else {
      EmitBits(kLengthCountBits, 0);
      EmitBits(kLengthCountBits, (UINT32)LengthRoot);
    }
    WriteCharLenLengths();
  } else {
    EmitBits(kLengthCountBits, 0);
    EmitBits(kLengthCountBits, 0);
    EmitBits(kCharLenCountBits, 0);
    EmitBits(kCharLenCountBits, (UINT32)Root);
  }
  // The position code shares the small length and code arrays, so it is built only now.
  INT32 PositionRoot = BuildHuffmanCode(kPositionSymbols, S.PositionFrequency, S.SmallLengths, S.SmallCodes);
  if (PositionRoot >= kPositionSymbols) {
    WriteSmallCodeLengths(kPositionSymbols, kPositionCountBits, -1);
  } else {
    EmitBits(kPositionCountBits, 0);
    EmitBits(kPositionCountBits, (UINT32)PositionRoot);
  }

  UINT32 Read = 0;
  UINT32 Flags = 0;
  for (UINT32 Index = 0; Index < BlockSize; Index++) {
    if (Index % 8 == 0)
      Flags = S.Symbols[Read++];
    else
      Flags <<= 1;
    if ((Flags & 0x80) != 0) {
      UINT32 Symbol = (UINT32)S.Symbols[Read++] + 256;
      EmitBits(S.CharLenLengths[Symbol], S.CharLenCodes[Symbol]);
      UINT32 Position = (UINT32)S.Symbols[Read] << 8 | S.Symbols[Read + 1];
      Read += 2;
      EmitPosition(Position);
    } else {
      UINT32 Symbol = S.Symbols[Read++];
      EmitBits(S.CharLenLengths[Symbol], S.CharLenCodes[Symbol]);
    }
  }
  MemClear(S.CharLenFrequency, sizeof(S.CharLenFrequency));
  MemClear(S.PositionFrequency, sizeof(S.PositionFrequency));
}

}  // namespace compressor
