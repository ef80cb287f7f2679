// The host decompressor on streams built bit by bit: valid blocks decode, and every kind
// of damage is refused with EFI_INVALID_PARAMETER.
#include <HostDevices/Decompress.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Most-significant-bit-first writer; Stream() gives the header and the closing byte.
class StreamWriter {
 public:
  StreamWriter &Bits(int Count, uint32_t Value) {
    for (int Bit = Count - 1; Bit >= 0; Bit--) {
      if (Used_ % 8 == 0) Data_.push_back(0);
      if ((Value >> Bit) & 1) Data_.back() |= (uint8_t)(0x80 >> (Used_ % 8));
      Used_++;
    }
    return *this;
  }
  // A block whose three codes are single symbols (so symbols take no bits).
  StreamWriter &SingleSymbolBlock(uint16_t Count, uint32_t CharLen, uint32_t PositionBits) {
    return Bits(16, Count).Bits(5, 0).Bits(5, 0).Bits(9, 0).Bits(9, CharLen).Bits(4, 0).Bits(4, PositionBits);
  }
  Bytes Stream(uint32_t OriginalSize) const {
    Bytes Body = Data_;
    Body.push_back(0);
    Bytes Out;
    for (uint32_t Value : {(uint32_t)Body.size(), OriginalSize})
      for (int Shift = 0; Shift < 32; Shift += 8) Out.push_back((uint8_t)(Value >> Shift));
    Out.insert(Out.end(), Body.begin(), Body.end());
    return Out;
  }

 private:
  Bytes Data_;
  size_t Used_ = 0;
};

EFI_STATUS Decode(const Bytes &Stream, Bytes &Out) {
  uint32_t Original = 0, Scratch = 0;
  EFI_STATUS Status = host_devices::DecompressGetInfo(Stream.data(), Stream.size(), &Original, &Scratch);
  if (EFI_ERROR(Status)) return Status;
  Out.assign(Original, 0xCC);
  return host_devices::DecompressBuffer(Stream.data(), Stream.size(), Out.data(), Out.size());
}

// "a" as a literal block, then a block with one match of length 3 at distance 1.
StreamWriter FourAs() {
  StreamWriter W;
  W.SingleSymbolBlock(1, 'a', 0);
  W.SingleSymbolBlock(1, 256, 0);
  return W;
}

TEST(Decompress, ReadsBlocksLiteralsAndMatches) {
  Bytes Out;
  ASSERT_EQ(Decode(FourAs().Stream(4), Out), EFI_SUCCESS);
  EXPECT_EQ(std::string(Out.begin(), Out.end()), "aaaa");
  // The one-byte stream as the compressor writes it.
  Bytes One = {8, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 6, 0x10, 0, 0};
  ASSERT_EQ(Decode(One, Out), EFI_SUCCESS);
  EXPECT_EQ(Out, Bytes{'a'});
  uint32_t Size = 9, Scratch = 0;
  Bytes Empty = {8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(host_devices::DecompressGetInfo(Empty.data(), Empty.size(), &Size, &Scratch), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u);
  EXPECT_NE(Scratch, 0u);
}

TEST(Decompress, CanonicalCodesWithLengthEscapesAndZeroRuns) {
  // The code-length code has symbols 0 (one zero length) and 4 (length 2), one bit
  // each, its lengths written with the 2-bit zero skip after the third entry; the
  // char-and-length code gives 'A' to 'D' two bits each, so they decode canonically.
  StreamWriter W;
  W.Bits(16, 4);
  // Code-length lengths 1, 0, 0, (one zero skipped), 1.
  W.Bits(5, 5).Bits(3, 1).Bits(3, 0).Bits(3, 0).Bits(2, 1).Bits(3, 1);
  // Char-and-length lengths: 65 zero lengths, then four of length 2 ('A' to 'D').
  W.Bits(9, 69);
  for (int I = 0; I < 65; I++) W.Bits(1, 0);
  for (int I = 0; I < 4; I++) W.Bits(1, 1);
  // Position code: single symbol 0.
  W.Bits(4, 0).Bits(4, 0);
  // D C B A: codes 11 10 01 00.
  W.Bits(2, 3).Bits(2, 2).Bits(2, 1).Bits(2, 0);
  Bytes Out;
  ASSERT_EQ(Decode(W.Stream(4), Out), EFI_SUCCESS);
  EXPECT_EQ(std::string(Out.begin(), Out.end()), "DCBA");
}

TEST(Decompress, DamagedStreamsAreRefused) {
  Bytes Good = FourAs().Stream(4);
  Bytes Truncated = Good;
  Truncated.resize(Good.size() - 3);
  Bytes CutStream = Good;
  CutStream[0] = 2;  // the header claims a shorter bit stream than the blocks need
  StreamWriter BeforeStart;
  BeforeStart.SingleSymbolBlock(1, 256, 2).Bits(1, 1);
  StreamWriter OverSubscribed;
  OverSubscribed.Bits(16, 1).Bits(5, 3).Bits(3, 1).Bits(3, 1).Bits(3, 1).Bits(2, 0);
  StreamWriter Incomplete;
  Incomplete.Bits(16, 1).Bits(5, 1).Bits(3, 1);
  StreamWriter SymbolOutOfRange;
  SymbolOutOfRange.Bits(16, 1).Bits(5, 0).Bits(5, 0).Bits(9, 0).Bits(9, 510);
  StreamWriter CountPastAlphabet;
  CountPastAlphabet.Bits(16, 1).Bits(5, 0).Bits(5, 0).Bits(9, 511);
  StreamWriter LengthTooLong;
  LengthTooLong.Bits(16, 1).Bits(5, 1).Bits(3, 7).Bits(10, 0x3FF);
  StreamWriter EmptyBlock;
  EmptyBlock.Bits(16, 0).Bits(5, 0).Bits(5, 0).Bits(9, 0).Bits(9, 'a').Bits(4, 0).Bits(4, 0);

  struct Case {
    const char *Why;
    Bytes Stream;
  } Cases[] = {
      {"shorter than the header", Bytes{8, 0, 0, 0, 1}},
      {"compressed size past the input", Truncated},
      {"bit stream ends inside a block", CutStream},
      {"match before the start of the output", BeforeStart.Stream(3)},
      {"match past the original size", FourAs().Stream(3)},
      {"code lengths over-subscribed", OverSubscribed.Stream(1)},
      {"code lengths incomplete", Incomplete.Stream(1)},
      {"single symbol outside the alphabet", SymbolOutOfRange.Stream(1)},
      {"length count past the alphabet", CountPastAlphabet.Stream(1)},
      {"code length above 16", LengthTooLong.Stream(1)},
      {"empty block while output is due", EmptyBlock.Stream(1)},
  };
  for (const Case &C : Cases) {
    Bytes Out;
    EXPECT_EQ(Decode(C.Stream, Out), EFI_INVALID_PARAMETER) << C.Why;
  }
  // A destination smaller than the original size is refused before anything is written.
  Bytes Small(2, 0);
  EXPECT_EQ(host_devices::DecompressBuffer(Good.data(), Good.size(), Small.data(), Small.size()),
            EFI_INVALID_PARAMETER);
}

TEST(Decompress, ProtocolChecksTheScratchBuffer) {
  EFI_DECOMPRESS_PROTOCOL *P = host_devices::DecompressProtocol();
  Bytes Stream = FourAs().Stream(4);
  UINT32 Size = 0, Scratch = 0;
  ASSERT_EQ(P->GetInfo(P, Stream.data(), (UINT32)Stream.size(), &Size, &Scratch), EFI_SUCCESS);
  Bytes Out(Size), Work(Scratch);
  EXPECT_EQ(
      P->Decompress(P, Stream.data(), (UINT32)Stream.size(), Out.data(), Size, Work.data(), Scratch - 1),
      EFI_INVALID_PARAMETER);
  EXPECT_EQ(P->Decompress(P, Stream.data(), (UINT32)Stream.size(), Out.data(), Size, Work.data(), Scratch),
            EFI_SUCCESS);
}

}  // namespace
