// A decoder of the UEFI compressed format, written for the tests from the format's
// description alone (it shares nothing with the compressor or with the platform's
// decompressor), so that a fault both of those make the same way still shows.
//
// The format: a header of two little-endian 32-bit sizes (the compressed bit stream's
// bytes, then the original size), then the bit stream, read from the most significant
// bit of each byte on. The stream is a sequence of blocks; each block holds
//   - a 16-bit count of the codes in the block;
//   - the code lengths of the "extra" set (19 symbols): a 5-bit count n; n == 0 means a
//     single symbol given in the next 5 bits (coded in zero bits); otherwise n lengths,
//     each 3 bits, where 7 goes on with one more for every following 1 bit (ended by a
//     0 bit); after the third length a 2-bit count of lengths that are zero;
//   - the code lengths of the character-and-length set (510 symbols): a 9-bit count n;
//     n == 0 means a single symbol in the next 9 bits; otherwise n entries coded with
//     the extra set: 0 is one zero length, 1 is 3 + (4 bits) zeros, 2 is 20 + (9 bits)
//     zeros, and c > 2 is a length of c - 2;
//   - the code lengths of the position set (14 symbols): a 4-bit count, then as for the
//     extra set but without the 2-bit zero run;
//   - the codes: a character-and-length symbol below 256 is that byte; a symbol c from
//     256 on copies c - 253 bytes from an earlier position, given by a position symbol
//     p: the distance back is p for p < 2, else 2^(p-1) plus (p - 1) more bits; the copy
//     starts distance + 1 bytes before the end of the output.
// Each set's code is the canonical Huffman code of its lengths (shorter codes first,
// symbols in order within one length); the lengths must make a complete code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace compressed_format {

class BitReader {
 public:
  BitReader(const uint8_t *Data, size_t Size) : Data(Data), Size(Size) {}
  // Bits past the end read as zero and are counted, so that a stream that runs short is
  // caught at the end.
  uint32_t Bits(unsigned Count) {
    uint32_t Value = 0;
    for (unsigned Index = 0; Index < Count; Index++) Value = (Value << 1) | Bit();
    return Value;
  }
  uint32_t Bit() {
    size_t Byte = Position / 8;
    uint32_t Value = Byte < Size ? (Data[Byte] >> (7 - Position % 8)) & 1 : 0;
    Position++;
    return Value;
  }
  bool Overrun() const { return Position > Size * 8; }

 private:
  const uint8_t *Data;
  size_t Size;
  size_t Position = 0;
};

// A canonical Huffman code over a set of symbols, or a single symbol coded in no bits.
class Code {
 public:
  bool Build(const std::vector<unsigned> &Lengths, std::string &Error) {
    Single = -1;
    Count.assign(17, 0);
    for (unsigned Length : Lengths) {
      if (Length > 16) {
        Error = "a code length above 16";
        return false;
      }
      Count[Length]++;
    }
    // Complete: the codes of every length fill the code space exactly.
    uint64_t Space = 0;
    for (unsigned Length = 1; Length <= 16; Length++) Space += (uint64_t)Count[Length] << (16 - Length);
    if (Space != (1u << 16)) {
      Error = "code lengths that do not make a complete code";
      return false;
    }
    // Codes of one length are consecutive numbers from First[Length], given to the
    // symbols of that length in symbol order (Sorted, from Offset[Length] on).
    First.assign(17, 0);
    Offset.assign(17, 0);
    uint32_t Next = 0;
    unsigned Taken = 0;
    for (unsigned Length = 1; Length <= 16; Length++) {
      First[Length] = Next;
      Offset[Length] = Taken;
      Next = (Next + Count[Length]) << 1;
      Taken += Count[Length];
    }
    Sorted.clear();
    for (unsigned Length = 1; Length <= 16; Length++)
      for (size_t Symbol = 0; Symbol < Lengths.size(); Symbol++)
        if (Lengths[Symbol] == Length) Sorted.push_back((unsigned)Symbol);
    return true;
  }
  void BuildSingle(unsigned Symbol) { Single = (int)Symbol; }
  // The next symbol; false when no code matches (impossible for a complete code).
  bool Decode(BitReader &In, unsigned &Symbol) const {
    if (Single >= 0) {
      Symbol = (unsigned)Single;
      return true;
    }
    uint32_t Value = 0;
    for (unsigned Length = 1; Length <= 16; Length++) {
      Value = (Value << 1) | In.Bit();
      if (Value >= First[Length] && Value - First[Length] < Count[Length]) {
        Symbol = Sorted[Offset[Length] + (Value - First[Length])];
        return true;
      }
    }
    return false;
  }

 private:
  std::vector<unsigned> Count, Offset, Sorted;
  std::vector<uint32_t> First;
  int Single = -1;
};

constexpr unsigned kExtraSymbols = 19, kCharSymbols = 510, kPositionSymbols = 14;

// The extra set (CountBits 5, zero run after the third) or the position set (4, none).
bool ReadSmallSet(BitReader &In, unsigned Symbols, unsigned CountBits, bool ZeroRun, Code &Out,
                  std::string &Error) {
  unsigned Count = In.Bits(CountBits);
  if (Count == 0) {
    unsigned Symbol = In.Bits(CountBits);
    if (Symbol >= Symbols) {
      Error = "a single symbol outside its set";
      return false;
    }
    Out.BuildSingle(Symbol);
    return true;
  }
  if (Count > Symbols) {
    Error = "more code lengths than symbols";
    return false;
  }
  std::vector<unsigned> Lengths(Symbols, 0);
  unsigned Index = 0;
  while (Index < Count) {
    unsigned Length = In.Bits(3);
    if (Length == 7) {
      while (In.Bit() == 1) {
        if (++Length > 16) {
          Error = "a code length above 16";
          return false;
        }
      }
    }
    Lengths[Index++] = Length;
    if (ZeroRun && Index == 3) {
      unsigned Zeros = In.Bits(2);
      if (Index + Zeros > Count) {
        Error = "a zero run past the count";
        return false;
      }
      Index += Zeros;  // already zero
    }
  }
  return Out.Build(Lengths, Error);
}

bool ReadCharSet(BitReader &In, const Code &Extra, Code &Out, std::string &Error) {
  unsigned Count = In.Bits(9);
  if (Count == 0) {
    unsigned Symbol = In.Bits(9);
    if (Symbol >= kCharSymbols) {
      Error = "a single character symbol outside its set";
      return false;
    }
    Out.BuildSingle(Symbol);
    return true;
  }
  if (Count > kCharSymbols) {
    Error = "more character lengths than symbols";
    return false;
  }
  std::vector<unsigned> Lengths(kCharSymbols, 0);
  unsigned Index = 0;
  while (Index < Count) {
    unsigned Entry = 0;
    if (!Extra.Decode(In, Entry)) {
      Error = "no extra-set code matches";
      return false;
    }
    if (Entry <= 2) {
      unsigned Zeros = Entry == 0 ? 1 : Entry == 1 ? In.Bits(4) + 3 : In.Bits(9) + 20;
      if (Index + Zeros > Count) {
        Error = "a zero run past the character count";
        return false;
      }
      Index += Zeros;
    } else {
      Lengths[Index++] = Entry - 2;
    }
  }
  return Out.Build(Lengths, Error);
}

// Decodes Stream (header included); false with Error set on anything the format forbids.
inline bool Decode(const std::string &Stream, std::string &Out, std::string &Error) {
  Out.clear();
  if (Stream.size() < 8) {
    Error = "no header";
    return false;
  }
  auto Le32 = [&](size_t At) {
    return (uint32_t)(uint8_t)Stream[At] | (uint32_t)(uint8_t)Stream[At + 1] << 8 |
           (uint32_t)(uint8_t)Stream[At + 2] << 16 | (uint32_t)(uint8_t)Stream[At + 3] << 24;
  };
  uint32_t CompressedSize = Le32(0), OriginalSize = Le32(4);
  if (CompressedSize != Stream.size() - 8) {
    Error = "the header's compressed size is " + std::to_string(CompressedSize) + ", the stream holds " +
            std::to_string(Stream.size() - 8);
    return false;
  }
  BitReader In(reinterpret_cast<const uint8_t *>(Stream.data()) + 8, CompressedSize);
  Code Extra, Chars, Positions;
  unsigned Left = 0;  // codes left in the block
  while (Out.size() < OriginalSize) {
    if (Left == 0) {
      Left = In.Bits(16);
      if (Left == 0) {
        Error = "a block of no codes";
        return false;
      }
      if (!ReadSmallSet(In, kExtraSymbols, 5, true, Extra, Error) || !ReadCharSet(In, Extra, Chars, Error) ||
          !ReadSmallSet(In, kPositionSymbols, 4, false, Positions, Error))
        return false;
    }
    Left--;
    unsigned Symbol = 0;
    if (!Chars.Decode(In, Symbol)) {
      Error = "no character code matches";
      return false;
    }
    if (Symbol < 256) {
      Out += (char)Symbol;
    } else {
      size_t Length = Symbol - 253;
      unsigned P = 0;
      if (!Positions.Decode(In, P)) {
        Error = "no position code matches";
        return false;
      }
      size_t Distance = P < 2 ? P : ((size_t)1 << (P - 1)) + In.Bits(P - 1);
      if (Distance + 1 > Out.size()) {
        Error = "a copy from before the start, at output byte " + std::to_string(Out.size());
        return false;
      }
      if (Out.size() + Length > OriginalSize) {
        Error = "a copy past the original size";
        return false;
      }
      size_t From = Out.size() - Distance - 1;
      for (size_t Index = 0; Index < Length; Index++) Out += Out[From + Index];
    }
    if (In.Overrun()) {
      Error = "the bit stream ends inside a code";
      return false;
    }
  }
  if (Left != 0) {
    Error = std::to_string(Left) + " codes of the last block left over";
    return false;
  }
  return true;
}

}  // namespace compressed_format
