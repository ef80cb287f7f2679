// Arbitrary sequences of network-buffer operations (reserve, trim, fragment, clone,
// duplicate, from list, free) checked byte for byte against a flat copy of each packet;
// nothing may be left in pool at the end.
//
// Input: a stream of operation bytes, each followed by the bytes it takes: the operation
// (low 3 bits) and a packet choice (high bits), then one length byte and, for fragments,
// an offset byte.
#include <Library/NetBuffer.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FakeBootServices.h"
#include "FakeMachine.h"

namespace {

// Pairs a buffer with the flat bytes it must hold. Each operation is applied to both sides, so the
// model must change by exactly what the library reports it did. Nbuf stands for one reference,
// given back by PacketBufferFree.
struct Packet {
  NetBuffer *Nbuf;
  std::vector<uint8_t> Model;
};

// Runs when the last reference to a joined packet's vector goes. The list head was allocated with
// new, so it is deleted after the buffers on it.
VOID EFIAPI FreeHeld(VOID *Argument) {
  auto *List = static_cast<ListLink *>(Argument);
  PacketBufferFreeList(List);
  delete List;
}

void Check(const Packet &P) {
  // One spare byte keeps data() non-null for an empty packet, since PacketBufferCopyOut asserts on
  // its destination.
  std::vector<uint8_t> Out(P.Nbuf->TotalSize + 1);
  if (P.Nbuf->TotalSize != P.Model.size() ||
      PacketBufferCopyOut(P.Nbuf, P.Nbuf->TotalSize, Out.data()) != P.Model.size())
    abort();
  for (size_t I = 0; I < P.Model.size(); I++) {
    if (Out[I] != P.Model[I]) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  zorn_test::FakeBootServices Fake;
  zorn_test::FakeMachine Machine;
  std::vector<Packet> Live;
  size_t At = 0;
  // Past the end of the input this yields 0, so an operation cut short still runs with zero
  // arguments.
  auto Next = [&]() -> uint8_t { return At < Size ? Data[At++] : 0; };
  while (At < Size && Live.size() < 64) {
    uint8_t Op = Next();
    uint32_t Len = Next();
    if (Live.empty() || (Op & 7) == 0) {
      NetBuffer *Nbuf = PacketBufferAlloc(Len + 1);
      if (Nbuf == nullptr) break;
      // Splits the block into head and tail room: Len 9 gives a 10-byte block with 5 bytes on each
      // side.
      PacketBufferReserveHead(Nbuf, (Len + 1) / 2);
      Live.push_back({Nbuf, {}});
      continue;
    }
    // The reference holds only until the next push_back, which may move the storage of Live, so
    // every case builds its new entry from P first.
    Packet &P = Live[(Op >> 3) % Live.size()];
    // Writing into reserved space is limited to a sole owner of a single pool block. With a shared
    // vector the new bytes could land in data another packet still shows.
    bool Plain = P.Nbuf->BlockOpNum == 1 && P.Nbuf->Vector->Free == nullptr && P.Nbuf->Vector->RefCnt == 1;
    switch (Op & 7) {
      case 1:
      case 2:
        if (Plain && Len != 0) {
          if (UINT8 *Where = PacketBufferReserveSpace(P.Nbuf, Len, (Op & 7) == 1)) {
            for (uint32_t I = 0; I < Len; I++) Where[I] = (uint8_t)(At + I);
            if ((Op & 7) == 1) {
              P.Model.insert(P.Model.begin(), Where, Where + Len);
            } else {
              P.Model.insert(P.Model.end(), Where, Where + Len);
            }
          }
        }
        break;
      case 3: {
        // Cut is what was really removed: Len 200 on a 50-byte packet gives 50, which keeps the
        // erase and resize within the model.
        UINT32 Cut = PacketBufferTrim(P.Nbuf, Len, (Op & 0x80) != 0);
        if (Op & 0x80) {
          P.Model.erase(P.Model.begin(), P.Model.begin() + Cut);
        } else {
          P.Model.resize(P.Model.size() - Cut);
        }
        break;
      }
      case 4: {
        uint32_t Offset = Next();
        NetBuffer *F = PacketBufferGetFragment(P.Nbuf, Offset, Len, (Op & 0x80) ? 60 : 0);
        // Restates the bounds of PacketBufferGetFragment on the model; success and refusal must
        // both agree.
        bool Fits = Len != 0 && Offset <= P.Model.size() && Len <= P.Model.size() - Offset;
        if ((F != nullptr) != Fits) abort();
        if (F != nullptr)
          Live.push_back({F, std::vector<uint8_t>(P.Model.begin() + Offset, P.Model.begin() + Offset + Len)});
        break;
      }
      case 5:
        Live.push_back({PacketBufferClone(P.Nbuf), P.Model});
        break;
      case 6:
        if (!P.Model.empty()) Live.push_back({PacketBufferDuplicate(P.Nbuf, Len), P.Model});
        break;
      case 7: {
        if (P.Model.empty()) break;
        auto *Held = new ListLink;
        ListInit(Held);
        NetBuffer *Clone = PacketBufferClone(P.Nbuf);
        ListAppend(Held, &Clone->List);
        std::vector<uint8_t> Model = P.Model;
        // The joined packet points into the clone's blocks, so the clone and its list head must
        // live until FreeHeld runs.
        NetBuffer *Joined = PacketBufferFromList(Held, FreeHeld, Held);
        if (Joined == nullptr) abort();
        Live.push_back({Joined, Model});
        break;
      }
    }
    for (const Packet &Q : Live) {
      if (Q.Nbuf == nullptr) abort();
      Check(Q);
    }
    // Dropping the oldest packet leaves its clones and fragments as the holders of the shared
    // vector; the next round reads their bytes again.
    if ((Op & 0x40) && Live.size() > 1) {
      PacketBufferFree(Live.front().Nbuf);
      Live.erase(Live.begin());
    }
  }
  for (Packet &P : Live) PacketBufferFree(P.Nbuf);
  if (!Fake.LivePool.empty() || !Machine.Assertions.empty()) abort();
  return 0;
}
