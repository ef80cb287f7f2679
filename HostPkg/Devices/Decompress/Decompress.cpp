// Decoder of the UEFI compression format. Each block: a 16-bit symbol count; the
// code-length code; the char-and-length code lengths (coded with it); the position code
// lengths; then the symbols. Codes are canonical; a code that is no complete prefix
// code, a count past its alphabet, a match reaching before the output's start or past
// OriginalSize, or a read past the stream's end makes the whole input invalid.
#include <HostDevices/Decompress.h>

#include <array>
#include <cstring>
#include <memory>

namespace host_devices {

namespace {

constexpr size_t kHeaderSize = 8;
constexpr int kMaxCodeLength = 16;
constexpr int kFastBits = 12;
constexpr int kCharLenAlphabet = 510;
constexpr int kPositionAlphabet = 14;
constexpr int kLengthAlphabet = 19;
// Reported to callers as the scratch size; the decoder's tables are its own.
constexpr uint32_t kScratchSize = 4096;

uint32_t Le32(const uint8_t *Bytes) {
  return (uint32_t)Bytes[0] | (uint32_t)Bytes[1] << 8 | (uint32_t)Bytes[2] << 16 | (uint32_t)Bytes[3] << 24;
}

// Most-significant-bit-first reader over the stream bytes; reading past the end is
// remembered and makes the decode fail.
class BitReader {
 public:
  BitReader(const uint8_t *Data, size_t Size) : Data_(Data), Size_(Size) {}

  uint32_t Peek(int Count) {
    while (Filled_ < Count) {
      uint64_t Byte = Position_ < Size_ ? Data_[Position_] : 0;
      Position_++;
      Bits_ |= Byte << (56 - Filled_);
      Filled_ += 8;
    }
    return Count == 0 ? 0 : (uint32_t)(Bits_ >> (64 - Count));
  }
  void Skip(int Count) {
    Bits_ <<= Count;
    Filled_ -= Count;
    Consumed_ += (uint64_t)Count;
    if (Consumed_ > (uint64_t)Size_ * 8) Overrun_ = true;
  }
  uint32_t Read(int Count) {
    uint32_t Value = Peek(Count);
    Skip(Count);
    return Value;
  }
  bool Overrun() const { return Overrun_; }

 private:
  const uint8_t *Data_;
  size_t Size_;
  size_t Position_ = 0;
  uint64_t Bits_ = 0;
  int Filled_ = 0;
  uint64_t Consumed_ = 0;
  bool Overrun_ = false;
};

// A canonical prefix code: a 12-bit lookup table for short codes, a search by length for
// the rest, or a single symbol that takes no bits.
class PrefixCode {
 public:
  // A code with one symbol and no bits.
  void SetSingle(int Symbol) { Single_ = Symbol; }

  // False when the lengths do not form a complete prefix code.
  bool Build(const uint8_t *Lengths, int Count) {
    Single_ = -1;
    std::array<uint32_t, kMaxCodeLength + 1> PerLength{};
    for (int Symbol = 0; Symbol < Count; Symbol++) {
      if (Lengths[Symbol] > kMaxCodeLength) return false;
      PerLength[Lengths[Symbol]]++;
    }
    uint32_t Kraft = 0;
    for (int Length = 1; Length <= kMaxCodeLength; Length++)
      Kraft += PerLength[Length] << (kMaxCodeLength - Length);
    if (Kraft != (1u << kMaxCodeLength)) return false;
    uint32_t Code = 0;
    uint32_t Index = 0;
    for (int Length = 1; Length <= kMaxCodeLength; Length++) {
      First_[Length] = Code;
      Start_[Length] = Index;
      Count_[Length] = PerLength[Length];
      Code = (Code + PerLength[Length]) << 1;
      Index += PerLength[Length];
    }
    std::array<uint32_t, kMaxCodeLength + 1> Fill = Start_;
    for (int Symbol = 0; Symbol < Count; Symbol++)
      if (Lengths[Symbol] != 0) Sorted_[Fill[Lengths[Symbol]]++] = (uint16_t)Symbol;
    Fast_.fill(0);
    for (int Length = 1; Length <= kFastBits; Length++) {
      for (uint32_t N = 0; N < Count_[Length]; N++) {
        uint32_t Symbol = Sorted_[Start_[Length] + N];
        uint32_t First = (First_[Length] + N) << (kFastBits - Length);
        for (uint32_t Entry = 0; Entry < (1u << (kFastBits - Length)); Entry++)
          Fast_[First + Entry] = (uint16_t)(Symbol << 5 | (uint32_t)Length);
      }
    }
    return true;
  }

  int Decode(BitReader &Reader) const {
    if (Single_ >= 0) return Single_;
    uint32_t Entry = Fast_[Reader.Peek(kFastBits)];
    if (Entry != 0) {
      Reader.Skip((int)(Entry & 31));
      return (int)(Entry >> 5);
    }
    uint32_t Bits = Reader.Peek(kMaxCodeLength);
    for (int Length = kFastBits + 1; Length <= kMaxCodeLength; Length++) {
      uint32_t Code = Bits >> (kMaxCodeLength - Length);
      if (Code - First_[Length] < Count_[Length]) {
        Reader.Skip(Length);
        return Sorted_[Start_[Length] + (Code - First_[Length])];
      }
    }
    return -1;  // unreachable for a complete code
  }

 private:
  int Single_ = -1;
  std::array<uint16_t, 1u << kFastBits> Fast_{};
  std::array<uint32_t, kMaxCodeLength + 1> First_{}, Start_{}, Count_{};
  std::array<uint16_t, kCharLenAlphabet> Sorted_{};
};

// The lengths of the code-length or position code: a count, 3-bit lengths (7 and more
// as unary continuations), and for the code-length code a 2-bit zero skip after the
// third entry. A count of 0 gives a single symbol.
bool ReadSmallCode(BitReader &Reader, int Alphabet, int CountBits, int SkipAfter, PrefixCode &Code) {
  uint32_t Count = Reader.Read(CountBits);
  if (Count == 0) {
    uint32_t Symbol = Reader.Read(CountBits);
    if (Symbol >= (uint32_t)Alphabet) return false;
    Code.SetSingle((int)Symbol);
    return !Reader.Overrun();
  }
  if (Count > (uint32_t)Alphabet) return false;
  uint8_t Lengths[kLengthAlphabet] = {};
  uint32_t Index = 0;
  while (Index < Count) {
    uint32_t Length = Reader.Read(3);
    if (Length == 7) {
      while (Reader.Read(1) == 1) {
        if (++Length > (uint32_t)kMaxCodeLength) return false;
      }
    }
    if (Reader.Overrun()) return false;
    Lengths[Index++] = (uint8_t)Length;
    if ((int)Index == SkipAfter) {
      uint32_t Zeros = Reader.Read(2);
      if (Index + Zeros > Count) return false;
      Index += Zeros;  // those stay 0
    }
  }
  return !Reader.Overrun() && Code.Build(Lengths, Alphabet);
}

bool ReadCharLenCode(BitReader &Reader, const PrefixCode &LengthCode, PrefixCode &Code) {
  uint32_t Count = Reader.Read(9);
  if (Count == 0) {
    uint32_t Symbol = Reader.Read(9);
    if (Symbol >= (uint32_t)kCharLenAlphabet) return false;
    Code.SetSingle((int)Symbol);
    return !Reader.Overrun();
  }
  if (Count > (uint32_t)kCharLenAlphabet) return false;
  uint8_t Lengths[kCharLenAlphabet] = {};
  uint32_t Index = 0;
  while (Index < Count) {
    int Symbol = LengthCode.Decode(Reader);
    if (Symbol < 0 || Reader.Overrun()) return false;
    if (Symbol > 2) {
      Lengths[Index++] = (uint8_t)(Symbol - 2);
      continue;
    }
    uint32_t Zeros = Symbol == 0 ? 1 : Symbol == 1 ? Reader.Read(4) + 3 : Reader.Read(9) + 20;
    if (Index + Zeros > Count) return false;
    Index += Zeros;
  }
  return !Reader.Overrun() && Code.Build(Lengths, kCharLenAlphabet);
}

struct BlockCodes {
  PrefixCode Length, CharLen, Position;
};

}  // namespace

EFI_STATUS DecompressGetInfo(const uint8_t *Source, size_t SourceSize, uint32_t *DestinationSize,
                             uint32_t *ScratchSize) {
  if (Source == nullptr || DestinationSize == nullptr || ScratchSize == nullptr || SourceSize < kHeaderSize)
    return EFI_INVALID_PARAMETER;
  uint64_t Compressed = Le32(Source);
  if (Compressed + kHeaderSize > SourceSize) return EFI_INVALID_PARAMETER;
  *DestinationSize = Le32(Source + 4);
  *ScratchSize = kScratchSize;
  return EFI_SUCCESS;
}

EFI_STATUS DecompressBuffer(const uint8_t *Source, size_t SourceSize, uint8_t *Destination,
                            size_t DestinationSize) {
  uint32_t Original = 0, Scratch = 0;
  EFI_STATUS Status = DecompressGetInfo(Source, SourceSize, &Original, &Scratch);
  if (EFI_ERROR(Status)) return Status;
  if (DestinationSize < Original || (Destination == nullptr && Original != 0)) return EFI_INVALID_PARAMETER;
  BitReader Reader(Source + kHeaderSize, Le32(Source));
  auto Codes = std::make_unique<BlockCodes>();
  uint32_t Produced = 0;
  uint32_t BlockLeft = 0;
  while (Produced < Original) {
    if (BlockLeft == 0) {
      BlockLeft = Reader.Read(16);
      if (BlockLeft == 0 || !ReadSmallCode(Reader, kLengthAlphabet, 5, 3, Codes->Length) ||
          !ReadCharLenCode(Reader, Codes->Length, Codes->CharLen) ||
          !ReadSmallCode(Reader, kPositionAlphabet, 4, -1, Codes->Position))
        return EFI_INVALID_PARAMETER;
    }
    BlockLeft--;
    int Symbol = Codes->CharLen.Decode(Reader);
    if (Symbol < 0 || Reader.Overrun()) return EFI_INVALID_PARAMETER;
    if (Symbol < 256) {
      Destination[Produced++] = (uint8_t)Symbol;
      continue;
    }
    uint32_t Length = (uint32_t)Symbol - 253;
    int Bits = Codes->Position.Decode(Reader);
    if (Bits < 0) return EFI_INVALID_PARAMETER;
    uint32_t Position = Bits <= 1 ? (uint32_t)Bits : (1u << (Bits - 1)) | Reader.Read(Bits - 1);
    if (Reader.Overrun()) return EFI_INVALID_PARAMETER;
    uint32_t Distance = Position + 1;
    if (Distance > Produced || Length > Original - Produced) return EFI_INVALID_PARAMETER;
    uint8_t *Out = Destination + Produced;
    const uint8_t *From = Out - Distance;
    if (Distance >= Length) {
      std::memcpy(Out, From, Length);
    } else {
      for (uint32_t I = 0; I < Length; I++) Out[I] = From[I];
    }
    Produced += Length;
  }
  return EFI_SUCCESS;
}

namespace {

EFI_STATUS EFIAPI GetInfoMember(EFI_DECOMPRESS_PROTOCOL *, VOID *Source, UINT32 SourceSize,
                                UINT32 *DestinationSize, UINT32 *ScratchSize) {
  return DecompressGetInfo((const uint8_t *)Source, SourceSize, DestinationSize, ScratchSize);
}

EFI_STATUS EFIAPI DecompressMember(EFI_DECOMPRESS_PROTOCOL *, VOID *Source, UINT32 SourceSize,
                                   VOID *Destination, UINT32 DestinationSize, VOID *Scratch,
                                   UINT32 ScratchSize) {
  if (Scratch == nullptr || ScratchSize < kScratchSize) return EFI_INVALID_PARAMETER;
  return DecompressBuffer((const uint8_t *)Source, SourceSize, (uint8_t *)Destination, DestinationSize);
}

}  // namespace

EFI_DECOMPRESS_PROTOCOL *DecompressProtocol() {
  static EFI_DECOMPRESS_PROTOCOL Protocol = {GetInfoMember, DecompressMember};
  return &Protocol;
}

}  // namespace host_devices
