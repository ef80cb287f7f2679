// Speed of the network buffers and routes (a benchmark, not a test): the checksum over
// 1,500-byte and 64 KiB packets in three windows, and cached route lookups.
#include <Ip4Route.h>
#include <Library/NetBuffer.h>
#include <benchmark/benchmark.h>

#include <vector>

#include "FakeBootServices.h"

namespace {

// The last window takes the remainder: 65536 bytes split into 21845, 21845 and 21846. The second
// window then starts at an odd offset, so the sum has to cope with 16-bit words that straddle two
// windows.
void BM_Checksum(benchmark::State &State) {
  zorn_test::FakeBootServices Fake;
  size_t Size = (size_t)State.range(0);
  std::vector<uint8_t> Data(Size, 0x5A);
  size_t Third = Size / 3;
  NetFragment Table[3] = {{(UINT32)Third, Data.data()},
                          {(UINT32)Third, Data.data() + Third},
                          {(UINT32)(Size - 2 * Third), Data.data() + 2 * Third}};
  // The windows point into Data, which the vector keeps and frees itself; the release callback
  // therefore does nothing, and Data must outlive Nbuf.
  NetBuffer *Nbuf = PacketBufferFromFragments(
      Table, 3, 0, 0, [](VOID *) EFIAPI {}, nullptr);
  for (auto _ : State) benchmark::DoNotOptimize(PacketBufferChecksum(Nbuf));
  State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)Size);
  PacketBufferFree(Nbuf);
}
BENCHMARK(BM_Checksum)->Arg(1500)->Arg(65536);

void BM_CachedRouteLookup(benchmark::State &State) {
  zorn_test::FakeBootServices Fake;
  Ip4RoutingTable *Table = Ip4RoutingTableNew();
  // Adds 64 routes with a 16-bit prefix; N = 2 gives 0x0A020000 through 0x0A000003. The default
  // route follows.
  for (UINT32 N = 0; N < 64; N++)
    Ip4RoutingTableInsert(Table, 0x0A000000 | N << 16, 0xFFFF0000, 0x0A000001 + N);
  Ip4RoutingTableInsert(Table, 0, 0, 0x0AFFFFFE);
  UINT32 I = 0;
  // Destinations repeat after 32 rounds, for example 0x0A030005 for I = 3, so later lookups can be
  // met from the cache. Each round also gives back the reference it got, and that release is part
  // of the time measured.
  for (auto _ : State) {
    Ip4CachedRoute *R =
        Ip4RouteLookup(Table, 0x0A000000 | (I++ % 32) << 16 | 5, 0x0A000002, 0xFFFFFF00, FALSE);
    benchmark::DoNotOptimize(R->NextHop);
    Ip4CachedRouteRelease(R);
  }
  State.SetItemsProcessed((int64_t)State.iterations());
  Ip4RoutingTableRelease(Table);
}
BENCHMARK(BM_CachedRouteLookup);

}  // namespace

BENCHMARK_MAIN();
